// The jog suites' session: the intervention rig plus the jog's own parts
// (latest joints, the local claim id, the chunk counter, a deadman) and a
// stand-in for the reducer thread that answers claim events the way the
// state machine does for a local claim (grant, engage into Settle, release)
// and publishes the result to the mirror and the gate plan.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interventions_fixture.hpp"
#include "quodra_runtime/jog.hpp"

namespace ivfix {

using quodra_fsm::episode::InterventionStage;
using quodra_fsm::episode::Phase;
using quodra_runtime::jog::JogDeadman;
using quodra_runtime::jog::JogParts;
using quodra_runtime::jog::JogRequest;
using quodra_runtime::jog::LatestJoints;
using quodra_types::outcome::GateMode;

inline const std::string JOG_CLAIM = "ui-jog-0123456789abcdef0123456789abcdef";

inline quodra_types::provenance::ProvenanceTag jog_tag() {
  using namespace quodra_types::provenance;
  return ProvenanceTag{Provenance::custom("local-ui-jog"),
                       std::make_shared<const ActorRef>(ActorRef{"", "", ActorKind::SiteOperator}), true};
}

// Answers the claim events on the reducer's queue on its own thread; every
// event it takes is kept for the test. While paused it leaves the queue
// alone.
class Responder {
 public:
  Responder(std::shared_ptr<Mirror> mirror, std::shared_ptr<quodra_gate::gate::GateShared> gate)
      : mirror_(std::move(mirror)), gate_(std::move(gate)), queue_(quodra_platform::channel::unbounded<Injected>()) {
    thread_ = quodra_platform::thread::spawn("quodra-test-responder", "spawn responder",
                                             [this, rx = std::move(queue_.second)] {
      while (!stop_.load()) {
        if (paused_.load()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto in = rx.recv_timeout(1ms);
        if (!in) continue;
        // Kept before it is applied: whoever waits on the effect then finds
        // the event too.
        {
          std::lock_guard lk(m_);
          seen_.push_back(in->event);
        }
        apply(in->event);
      }
    });
  }
  ~Responder() {
    stop_.store(true);
    thread_.join();
  }

  const Sender<Injected>& sender() const { return queue_.first; }
  void pause() { paused_.store(true); }
  void resume() { paused_.store(false); }
  // From now on an engage stays in Intervention(Engage) (a slow hold verb)
  // until `settle`, and a claim release is refused there, as the state
  // machine does.
  void hold_in_engage() { engage_holds_.store(true); }
  void settle() {
    const Status s = mirror_->read();
    if (s.active_claim_id) publish_claim(s.active_claim_id, Phase::Intervention{InterventionStage::Settle});
  }

  std::vector<SessionEvent> seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }
  template <class E>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : seen()) n += e.is<E>() ? 1 : 0;
    return n;
  }

 private:
  void publish_claim(const std::optional<ClaimId>& claim, Phase phase) {
    mirror_->update([&](Status& s) {
      if (s.active_claim_id != claim) ++s.claim_generation;
      s.claim_active = claim.has_value();
      s.active_claim_id = claim;
      s.provenance = claim ? std::optional(jog_tag()) : std::nullopt;
      s.episode_state = phase;
      s.gate_mode = phase.is(quodra_fsm::episode::PhaseKind::Intervention) ? GateMode::Intervention
                                                                             : GateMode::Passthrough;
    });
  }
  void apply(const SessionEvent& e) {
    const Status s = mirror_->read();
    if (const auto* g = e.get_if<SessionEvent::ClaimGranted>()) {
      if (!s.claim_active) publish_claim(g->claim_id, s.episode_state.value_or(Phase::Running{}));
    } else if (const auto* en = e.get_if<SessionEvent::Engage>()) {
      if (s.active_claim_id == en->claim_id) {
        gate_->store_plan(quodra_gate::plan::GatePlan::Intervention{jog_tag(), std::nullopt});
        publish_claim(en->claim_id, Phase::Intervention{engage_holds_.load() ? InterventionStage::Engage
                                                                              : InterventionStage::Settle});
      }
    } else if (const auto* r = e.get_if<SessionEvent::Release>()) {
      if (s.active_claim_id == r->claim_id) release();
    } else if (const auto* cr = e.get_if<SessionEvent::ClaimRelease>()) {
      const bool engaging = s.episode_state && s.episode_state->is_intervention(InterventionStage::Engage);
      if (s.active_claim_id == cr->claim_id && !(engage_holds_.load() && engaging)) release();
    }
  }
  void release() {
    gate_->store_plan(quodra_gate::plan::GatePlan::Passthrough{});
    gate_->clear_intake();
    publish_claim(std::nullopt, Phase::Running{});
  }

  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<quodra_gate::gate::GateShared> gate_;
  std::pair<Sender<Injected>, Receiver<Injected>> queue_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> engage_holds_{false};
  mutable std::mutex m_;
  std::vector<SessionEvent> seen_;
};

struct JogRig : Rig {
  LatestJoints latest;
  ClaimId jog_claim{JOG_CLAIM};
  std::atomic<std::uint64_t> jog_chunks{0};
  std::optional<Responder> responder;  // the reducer's stand-in, when started
  std::shared_ptr<JogDeadman> deadman;
  quodra_platform::thread::JoinHandle deadman_thread;

  // `spawn_deadman`: the real deadman thread, expiring into the releases
  // the session wires; else a deadman nobody polls.
  explicit JogRig(ActionSpace s, bool with_responder = true, bool spawn_deadman = true) : Rig(std::move(s)) {
    mirror->update([](Status& st) {
      st.episode_state = Phase::Running{};
      st.gate_mode = GateMode::Passthrough;
    });
    if (with_responder) responder.emplace(mirror, gate);
    const Sender<Injected>& q = queue_sender();
    if (spawn_deadman) {
      auto [d, h] = JogDeadman::spawn(clock, [q, m = mirror, c = clock](const ClaimId& claim) {
        return quodra_runtime::jog::expire_local_jog(q, *m, c, claim);
      });
      deadman = std::move(d);
      deadman_thread = std::move(h);
    } else {
      deadman = std::make_shared<JogDeadman>(clock, [](const ClaimId&) { return false; });
    }
  }
  ~JogRig() {
    if (deadman) deadman->stop();
    deadman_thread.join();
  }

  // Where the jog's events go: the responder when there is one, else the
  // rig's own queue (read back through `events`).
  const Sender<Injected>& queue_sender() const { return responder ? responder->sender() : reducer; }

  JogParts parts() {
    return JogParts{clock, *mirror, queue_sender(), *stream, *producer, latest, space, jog_claim, jog_chunks, *deadman};
  }
};

inline JogRequest joint_jog(std::uint64_t index, double step, std::int8_t direction = 1,
                            std::optional<std::string> part = std::nullopt) {
  return JogRequest{quodra_runtime::jog::JogKind::Joint, index, std::move(part), step, direction};
}

}  // namespace ivfix
