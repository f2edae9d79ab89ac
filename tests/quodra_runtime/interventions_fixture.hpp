// Shared pieces of the intervention, jog, report and media suites: spaces
// and chunks written in protocol text format, a gate with its intake as the
// session builds it (over a fake clock), the reducer's queue read back as a
// list of events, and a send verb that records what it gets (polling and
// threads come from support.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/descriptors.pb.h"
#include "quodra_fsm/event.hpp"
#include "quodra_gate/gate.hpp"
#include "quodra_gate/record.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_runtime/verbs.hpp"
#include "quodra_types/space.hpp"
#include "support.hpp"

namespace ivfix {

namespace pb = quodra::v0;
using namespace rtsupport;
using namespace std::chrono_literals;
using quodra_fsm::event::RejectionReason;
using quodra_fsm::event::SessionEvent;
using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;
using quodra_runtime::ack::Injected;
using quodra_runtime::clock::FakeClock;
using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::mirror::Mirror;
using quodra_runtime::mirror::Status;
using quodra_types::ids::ClaimId;
using quodra_types::space::ActionSpace;

inline constexpr std::int64_t T0 = 10 * S;  // the fake clock's start
inline constexpr std::int64_t UNIX0 = 1'700'000'000'000'000'000;
inline constexpr std::int64_t DELAY = 20 * MS;  // the session's playout delay

inline ActionSpace space_from(const std::string& text) {
  auto s = ActionSpace::from_pb(pb_text<pb::ActionSpace>(text));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s ? *s : ActionSpace{};
}

// `n` joints named j0..; 100 Hz; `extra` appended to the message text.
inline std::string joint_space_text(std::size_t n, const std::string& kind = "joint_position",
                                    const std::string& extra = "") {
  std::string t = kind + " {";
  for (std::size_t i = 0; i < n; ++i) t += " joints { name: 'j" + std::to_string(i) + "' }";
  return t + " } rate_hz: 100 " + extra;
}
inline ActionSpace joint_space(std::size_t n, const std::string& extra = "") {
  return space_from(joint_space_text(n, "joint_position", extra));
}

// One joint-position action of the given values, offset by `offset_ns`.
inline std::string joint_action(const std::vector<double>& values, std::int64_t offset_ns = 0) {
  std::string t = "actions { joint_position {";
  for (double v : values) t += " values: " + std::to_string(v);
  return t + " } t_offset_ns: " + std::to_string(offset_ns) + " }";
}

// A chunk of `actions` (joint_action texts) with seq and emission time.
inline pb::ActionChunk chunk(const std::vector<std::string>& actions, std::uint64_t seq = 1,
                             std::int64_t t_emitted = 1, const std::string& extra = "") {
  std::string t;
  for (const auto& a : actions) t += a + " ";
  t += "seq: " + std::to_string(seq) + " t_emitted_ns: " + std::to_string(t_emitted) + " " + extra;
  return pb_text<pb::ActionChunk>(t);
}

// The reducer's queue as the test reads it.
class Events {
 public:
  explicit Events(Receiver<Injected> rx) : rx_(std::move(rx)) {}

  // Everything queued so far, in order.
  const std::vector<SessionEvent>& all() {
    while (auto in = rx_.try_recv()) seen_.push_back(std::move(in->event));
    return seen_;
  }
  template <class E>
  std::vector<E> of() {
    std::vector<E> out;
    for (const auto& e : all()) {
      if (const auto* x = e.get_if<E>()) out.push_back(*x);
    }
    return out;
  }
  template <class E>
  std::size_t count() {
    return of<E>().size();
  }
  // Waits until at least `n` events of kind E were queued.
  template <class E>
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    return poll_until([&] { return count<E>() >= n; }, limit);
  }
  void clear() {
    all();
    seen_.clear();
  }

 private:
  Receiver<Injected> rx_;
  std::vector<SessionEvent> seen_;
};

// What one send verb call received, and on which thread.
struct SendCall {
  quodra_types::action::ActionChunk chunk;
  std::string thread;
};

// A send verb that records every chunk; `block` makes it wait until
// released (at most the patience bound), to play a slow robot.
class RecordingSend final : public quodra_runtime::verbs::SendVerb {
 public:
  quodra_runtime::verbs::VerbResult send(const quodra_types::action::ActionChunk& c) override {
    {
      std::lock_guard lk(m_);
      calls_.push_back(SendCall{c, quodra_platform::thread::current_os_name()});
      ++inside_;
    }
    hold_.wait();
    std::lock_guard lk(m_);
    --inside_;
    return quodra_runtime::verbs::VerbResult::success();
  }
  std::vector<SendCall> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard lk(m_);
    return calls_.size();
  }
  void block() { hold_.close(); }
  void release() { hold_.open(); }
  bool inside() const {
    std::lock_guard lk(m_);
    return inside_ > 0;
  }

 private:
  mutable std::mutex m_;
  std::vector<SendCall> calls_;
  int inside_ = 0;
  Latch hold_{true};
};

// The pieces of a session the intervention path runs through, built the way
// the builder builds them: the gate's shared state (1024-step intake, 20 ms
// playout delay), the producer behind its lock, the stream state, the
// mirror, the reducer's queue and one episode's gate over a fake clock.
struct Rig {
  FakeClock fake{T0, UNIX0};
  RuntimeClock clock{fake};
  ActionSpace space;
  std::shared_ptr<quodra_gate::gate::GateShared> gate;
  std::shared_ptr<quodra_runtime::pumps::IntakeProducerLock> producer;
  std::shared_ptr<quodra_runtime::pumps::InterventionStreamState> stream =
      std::make_shared<quodra_runtime::pumps::InterventionStreamState>();
  std::shared_ptr<Mirror> mirror = Mirror::make();
  std::pair<Sender<Injected>, Receiver<Injected>> queue = quodra_platform::channel::unbounded<Injected>();
  Sender<Injected> reducer{queue.first};
  Events events{std::move(queue.second)};
  quodra_gate::record::RecordConsumer records;
  std::optional<quodra_gate::gate::Gate<RuntimeClock>> ticker;

  explicit Rig(ActionSpace s, std::size_t intake_capacity = 1024) : space(std::move(s)) {
    auto [shared, prod] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{},
                                                              intake_capacity, DELAY, space.chunking.replan);
    gate = std::move(shared);
    producer = std::make_shared<quodra_runtime::pumps::IntakeProducerLock>(std::move(prod));
    auto [rtx, rrx] = quodra_gate::record::make_record_ring(quodra_gate::record::RECORD_RING_CAPACITY);
    records = std::move(rrx);
    ticker.emplace(clock, gate, std::move(rtx));
  }

  // Publishes a held claim as the reducer would.
  void claim(const std::string& id, std::uint64_t generation,
             std::optional<quodra_types::provenance::ProvenanceTag> tag = std::nullopt,
             quodra_types::outcome::GateMode mode = quodra_types::outcome::GateMode::Intervention) {
    mirror->update([&](Status& s) {
      s.claim_active = true;
      s.active_claim_id = ClaimId(id);
      s.claim_generation = generation;
      s.provenance = tag;
      s.gate_mode = mode;
    });
  }
  void no_claim(std::uint64_t generation) {
    mirror->update([&](Status& s) {
      s.claim_active = false;
      s.active_claim_id.reset();
      s.claim_generation = generation;
      s.provenance.reset();
      s.gate_mode = quodra_types::outcome::GateMode::Passthrough;
    });
  }

  void intake(const pb::ActionChunk& c, bool ignore_part_names = true, bool ignore_feedforward = false) {
    auto locked = stream->lock();
    quodra_runtime::pumps::intake_intervention_chunk(c, reducer, clock.now(), *producer, space, ignore_part_names,
                                                     ignore_feedforward, mirror->read().claim_generation, locked);
  }
  void push(const pb::ActionChunk& c) {
    quodra_runtime::pumps::push_intervention_chunk(c, clock, *mirror, *stream, *producer, space, reducer);
  }

  quodra_gate::gate::GateDecision tick(std::vector<double> own = {}) {
    if (own.empty()) own.assign(space.dims().value_or(0), 0.0);
    return ticker->gate(own, std::nullopt, std::nullopt);
  }
  // Every record the gate wrote so far.
  std::vector<quodra_gate::record::GateRecord> drain_records() {
    std::vector<quodra_gate::record::GateRecord> out;
    while (auto r = records.try_pop()) out.push_back(std::move(*r));
    return out;
  }
};

// The first value of an action names it in these suites.
inline double id_of(const quodra_gate::gate::OwnedAction& a) { return a.values.empty() ? -1.0 : a.values.front(); }

}  // namespace ivfix
