// A built session on the loopback media plane with a clock the test drives:
// fake verbs that record what they get (the chunks `send` receives, the
// order of every verb call), a running episode, a claim engaged through the
// test hooks, and the recorded gate ticks read back with the PyPI reader.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quodra_ingest/clock.hpp"
#include "quodra_runtime/reducer.hpp"
#include "session_fixture.hpp"

namespace sltest {

using namespace stest;
using quodra_fsm::episode::InterventionStage;
using quodra_gate::gate::GateDecision;
using quodra_types::outcome::GateMode;

inline constexpr std::int64_t T0 = 10 * S;
inline constexpr std::int64_t UNIX0 = 1'700'000'000'000'000'000;
inline constexpr std::int64_t DELAY = PLAYOUT_DELAY_NS;

// What `send` received, and on which thread.
struct SentChunk {
  quodra_types::action::ActionChunk chunk;
  std::string thread;
};

// A `send` that logs the call and keeps the chunk; `block()` keeps the next
// call inside until `release()` (at most the patience bound).
class RecordingSend final : public verbs::SendVerb {
 public:
  explicit RecordingSend(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  verbs::VerbResult send(const quodra_types::action::ActionChunk& c) override {
    {
      std::lock_guard lk(m_);
      chunks_.push_back({c, this_thread_name()});
      inside_ = true;
    }
    log_->add("send");
    hold_.wait();
    std::lock_guard lk(m_);
    inside_ = false;
    return verbs::VerbResult::success();
  }
  std::vector<SentChunk> chunks() const {
    std::lock_guard lk(m_);
    return chunks_;
  }
  bool inside() const {
    std::lock_guard lk(m_);
    return inside_;
  }
  void block() { hold_.close(); }
  void release() { hold_.open(); }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex m_;
  std::vector<SentChunk> chunks_;
  bool inside_ = false;
  Latch hold_{true};
};

inline std::vector<double> values_of(const quodra_gate::gate::OwnedAction& a) {
  return std::vector<double>(a.values.begin(), a.values.end());
}

// The session under test. The clock only moves when the test moves it, so
// the playout delay, a stalled caller and the deadman's second are steps the
// test takes, not waits.
struct LocalRig {
  quodra_ingest::clock::FakeClock fake{T0, UNIX0};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSend> send = std::make_shared<RecordingSend>(log);
  std::optional<quodra_media::LoopbackFarEnd> far;
  quodra_test::TempDir tmp;
  fs::path dir = tmp / "rec";
  pb::RobotDescription robot;
  Session s;

  explicit LocalRig(pb::RobotDescription r = arm7()) : robot(std::move(r)) {
    verbs::ControlRegistry control = fake_robot(log);
    control.send = send;
    auto [media, far_end] = quodra_media::LoopbackMedia::make();
    far.emplace(std::move(far_end));
    SessionBuilder b("local");
    b.robot(robot).control(std::move(control)).recording_dir(dir);
    b.media(std::make_shared<quodra_media::LoopbackMedia>(std::move(media)));
    b.clock_for_tests = clock::RuntimeClock(fake);
    auto built = std::move(b).build();
    if (!built) throw std::runtime_error(built.error().display());
    s = *built;
  }
  ~LocalRig() {
    if (s) s.shutdown();
  }

  std::size_t width() const { return s.inner()->action_space->dims().value_or(0); }
  std::vector<double> zeros() const { return std::vector<double>(width(), 0.0); }

  // An opened episode that the first tick made Running.
  Episode running_episode(const std::string& task = "pick") {
    auto ep = s.start_episode_with(task, {});
    if (!ep) throw std::runtime_error(ep.error().display());
    const auto own = zeros();
    ep->gate(own);
    const auto id = ep->id();
    EXPECT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, id, PhaseKind::Running); }));
    return std::move(*ep);
  }

  static bool settled_under(const mirror::Status& st, const std::string& claim) {
    return st.active_claim_id == quodra_types::ids::ClaimId(claim) && st.episode_state &&
           st.episode_state->is_intervention(InterventionStage::Settle) && st.gate_mode == GateMode::Intervention;
  }

  // A remote claim granted and engaged as the hook does it; waits for Settle.
  void engage(const std::string& claim, const std::string& source = "teleop") {
    grant_and_engage(s, claim, source, source == "teleop" ? ActorKind::Teleoperator : ActorKind::Custom);
    ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return settled_under(st, claim); }));
  }

  // One intervention chunk of (values, offset) steps, each shaped as
  // `_testing_push_chunk` shapes it.
  void push_steps(const std::vector<std::pair<std::vector<double>, std::int64_t>>& steps) {
    std::optional<pb::ActionChunk> chunk;
    for (const auto& [values, offset] : steps) {
      auto one = test_step_chunk(*s.inner()->action_space, values, std::nullopt, std::nullopt, offset, std::nullopt,
                                 [&] { return chunk_seq++; });
      ASSERT_TRUE(one.has_value()) << one.error().display();
      if (!chunk) {
        chunk = std::move(*one);
      } else {
        *chunk->add_actions() = one->actions(0);
      }
    }
    push_intervention_chunk(s, *chunk);
  }
  void push_step(const std::vector<double>& values, std::int64_t offset_ns = 0) { push_steps({{values, offset_ns}}); }
  std::uint64_t chunk_seq = 1;

  // Ticks with the caller's own (zero) action.
  GateDecision tick(Episode& ep) {
    const auto own = zeros();
    return ep.gate(own);
  }
};

// The gate ticks the recording holds, by tick number.
inline std::vector<pb::ActionChunk> recorded_chunks(const fs::path& mcap, std::string_view source) {
  const auto topics = read_topics(mcap);
  EXPECT_TRUE(topics.ok) << topics.error;
  std::vector<pb::ActionChunk> out;
  for (auto& c : topics.messages<pb::ActionChunk>("/quodra/actions")) {
    if (c.source_id() == source) out.push_back(std::move(c));
  }
  return out;
}

inline std::vector<double> joint_values(const pb::ActionChunk& c) {
  if (c.actions_size() != 1 || !c.actions(0).has_joint_position()) return {};
  const auto& v = c.actions(0).joint_position().values();
  return std::vector<double>(v.begin(), v.end());
}

inline bool same_pb(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace sltest
