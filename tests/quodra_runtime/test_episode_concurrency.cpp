// Episodes end to end on a real session: open with each kind of pre-reset,
// tick the gate, terminate, and read the recording back with readers we did
// not write. Then the openings that used to hang or misfire: concurrent
// openers, an opening the state machine refuses, a Ready passed quickly, a
// reset that nothing can verify, a terminate that arrives after a retake.
#include <gtest/gtest.h>

#include <absl/strings/str_cat.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "quodra_platform/log.hpp"
#include "quodra_runtime/record.hpp"
#include "session_fixture.hpp"

namespace stest {
namespace {

using quodra_fsm::event::SessionEvent;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;

struct Built {
  Session session;
  std::shared_ptr<CallLog> log;
};

Built build_session(std::optional<fs::path> dir, std::optional<ResetSpec> pre = {}, std::optional<ResetSpec> post = {},
                    bool optimistic = false, std::shared_ptr<CallLog> log = nullptr) {
  if (!log) log = std::make_shared<CallLog>();
  SessionBuilder b("e2e");
  b.robot(arm7()).control(fake_robot(log)).pre_reset(std::move(pre)).post_reset(std::move(post));
  if (dir) b.recording_dir(*dir);
  b.reset_verification_optimistic = optimistic;
  auto s = std::move(b).build();
  if (!s) throw std::runtime_error(s.error().display());
  return {*s, log};
}

// ------------------------------------------------------------------ end to end

TEST(EpisodeEndToEnd, PreResetKindsTimesRecording) {
  enum class Pre { None, Hook, FailingHook, UnverifiedOptimistic };
  struct Case {
    const char* name;
    Pre pre;
    bool record;
  };
  std::vector<Case> cases;
  for (bool record : {true, false}) {
    cases.push_back({"no pre-reset", Pre::None, record});
    cases.push_back({"inline hook", Pre::Hook, record});
    cases.push_back({"failing hook", Pre::FailingHook, record});
    cases.push_back({"(true, None) hook, optimistic", Pre::UnverifiedOptimistic, record});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.record ? ", recording" : ", no recording"));
    quodra_test::TempDir tmp;
    const fs::path dir = tmp / "rec";
    auto log = std::make_shared<CallLog>();
    std::optional<ResetSpec> pre;
    if (c.pre == Pre::Hook) pre = hook_spec(log, "pre", {true, true});
    if (c.pre == Pre::FailingHook) pre = hook_spec(log, "pre", {false, std::nullopt});
    if (c.pre == Pre::UnverifiedOptimistic) pre = hook_spec(log, "pre", {true, std::nullopt});
    auto [s, _] = build_session(c.record ? std::optional(dir) : std::nullopt, pre, std::nullopt,
                                c.pre == Pre::UnverifiedOptimistic, log);

    const std::string me = this_thread_name();
    auto ep = s.start_episode_with("stack the cubes", EpisodeOptions{{}, {}, {}, {{"shift", "night"}}});
    std::optional<EpisodeId> id;
    if (c.pre == Pre::FailingHook) {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().display(), "reset failed: the pre-reset hook reported not ok; the episode was aborted");
      id = s.status().episode_id;
    } else {
      ASSERT_TRUE(ep.has_value()) << ep.error().display();
      id = ep->id();
      EXPECT_TRUE(episode_in(s.status(), *id, PhaseKind::Ready));
      EXPECT_EQ(id->view().substr(0, 3), "ep-");
      EXPECT_EQ(id->size(), 3u + 32u);
      const std::vector<double> joints = {0.1, 0.2, 0.3, -1.0, 0.5, 1.0, 0.0};
      for (int i = 0; i < 200; ++i) {
        const auto d = ep->gate(joints, std::span<const double>(joints), 0.04);
        EXPECT_TRUE(d.is<quodra_gate::gate::GateDecision::Pass>());
      }
      EXPECT_TRUE(ep->first_tick_sent());
      EXPECT_EQ(ep->records_dropped(), 0u);
      s.terminate_episode(*id, Outcome::Success, "done");
      EXPECT_TRUE(ep->done());
      EXPECT_EQ(s.status().terminal_outcome, Outcome::Success);
    }
    ASSERT_TRUE(id.has_value());
    // Hooks ran once, on the caller's thread; verbs only ever on the verb thread.
    for (const auto& call : log->calls()) {
      if (call.what.rfind("pre:", 0) == 0) {
        EXPECT_EQ(call.what, "pre:stack the cubes");
        EXPECT_EQ(call.thread, me);
      } else {
        EXPECT_EQ(call.thread, "quodra-verbs") << call.what;
      }
    }
    EXPECT_EQ(log->count("pre:stack the cubes"), c.pre == Pre::None ? 0u : 1u);
    s.shutdown();
    const std::string outcome =
        c.pre == Pre::FailingHook ? "TERMINAL_OUTCOME_ABORT" : "TERMINAL_OUTCOME_SUCCESS";

    if (!c.record) {
      EXPECT_FALSE(fs::exists(dir));
      continue;
    }
    const auto topics = read_topics(dir / (id->str() + ".mcap"));
    ASSERT_TRUE(topics.ok) << topics.error;
    std::vector<std::uint64_t> seqs;
    for (const auto& chunk : topics.messages<pb::ActionChunk>("/quodra/actions")) {
      if (chunk.source_id() == "quodra_sdk.gate") seqs.push_back(chunk.seq());
    }
    std::vector<std::uint64_t> want;
    if (c.pre != Pre::FailingHook) {
      for (std::uint64_t i = 1; i <= 200; ++i) want.push_back(i);
    }
    EXPECT_EQ(seqs, want);

    const auto rec = read_recording(dir);
    ASSERT_TRUE(rec.ok) << rec.error;
    ASSERT_EQ(rec.entries.size(), 1u);
    const auto& e = rec.entries[0];
    EXPECT_EQ(e.line.at("episodeId"), id->str());
    EXPECT_EQ(e.line.at("outcome"), outcome);
    EXPECT_EQ(e.line.at("task"), "stack the cubes");
    EXPECT_EQ(e.line.at("robotId"), "arm7-lab-01");
    EXPECT_EQ(e.line.at("cellId"), "cell-a");
    EXPECT_EQ(e.sidecar.episode_id(), id->str());
    EXPECT_EQ(e.sidecar.session_id(), s.id().str());
    EXPECT_EQ(e.sidecar.task(), "stack the cubes");
    EXPECT_EQ(e.sidecar.task_metadata().at("shift"), "night");
    EXPECT_EQ(e.sidecar.outcome(), c.pre == Pre::FailingHook ? pb::TERMINAL_OUTCOME_ABORT : pb::TERMINAL_OUTCOME_SUCCESS);
    EXPECT_EQ(e.sidecar.recording_mode(), pb::RECORDING_MODE_LOCAL);
    EXPECT_EQ(e.sidecar.robot_description_digest(), record::description_digest(arm7()));
  }
}

// ------------------------------------------------------------------ openings

TEST(EpisodeOpenings, ConcurrentOpenersNeverHang) {
  auto log = std::make_shared<CallLog>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> in_hook{0};
  auto slow = hook_spec(log, "pre", {true, true}, [&] {
    in_hook.fetch_add(1);
    released.wait();
  });
  auto [s, _] = build_session(std::nullopt, slow);
  auto first = std::async(std::launch::async, [&s = s] { return s.start_episode_with("first", {}); });
  ASSERT_TRUE(poll_until([&] { return in_hook.load() == 1; }));
  // The second opener is refused at once, while the first one's hook runs.
  auto second = s.start_episode_with("second", {});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<RuntimeError::EpisodeActive>());
  release.set_value();
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(log->count("pre:first"), 1u);
  EXPECT_EQ(log->count("pre:second"), 0u);
  s.terminate_episode(r->id(), Outcome::Success, "done");

  // Many racing pairs: exactly one of each pair opens.
  for (int round = 0; round < 20; ++round) {
    auto a = std::async(std::launch::async, [&s = s] { return s.start_episode_with("a", {}); });
    auto b = std::async(std::launch::async, [&s = s] { return s.start_episode_with("b", {}); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
    const auto& refused = ra ? rb : ra;
    EXPECT_TRUE(refused.error().is<RuntimeError::EpisodeActive>());
    const auto& opened = ra ? *ra : *rb;
    s.terminate_episode(opened.id(), Outcome::Failure, "next");
  }
  s.shutdown();
}

TEST(EpisodeOpenings, AnOpeningTheStateMachineRefusesGetsEpisodeActiveAndRunsNoHook) {
  auto log = std::make_shared<CallLog>();
  auto [s, _] = build_session(std::nullopt);
  EpisodeOptions with_hook;
  with_hook.pre_reset = std::optional<ResetSpec>(hook_spec(log, "pre", {true, true}));
  for (int round = 0; round < 10; ++round) {
    // An episode the state machine opens by itself, racing the API opening
    // (as a retake's successor does); it is queued first.
    const EpisodeId intruder("ep-intruder-" + std::to_string(round));
    SessionEvent::OpenEpisode open;
    open.episode_id = intruder;
    open.t = s.stamp().mono.get();
    inject(*s.inner(), std::move(open));
    auto r = s.start_episode_with("mine", with_hook);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<RuntimeError::EpisodeActive>());
    // The intruder lives on (the pump reports its absent pre-reset).
    EXPECT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, intruder, PhaseKind::Ready); }));
    // The refused opening left the task context as it was.
    EXPECT_NE(s.inner()->task_context->get().task, "mine");
    inject(*s.inner(), SessionEvent::Terminate{"clean up", s.stamp().mono.get(), Outcome::Abort});
    EXPECT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, intruder, PhaseKind::Terminal); }));
  }
  EXPECT_EQ(log->count("pre:mine"), 0u);
  s.shutdown();
}

TEST(EpisodeOpenings, AReadyPassedQuicklyStillOpens) {
  auto [s, _] = build_session(std::nullopt);
  for (int round = 0; round < 20; ++round) {
    // As soon as the episode is Ready, it is started and ended.
    std::atomic<bool> stop{false};
    std::thread racer([&s = s, &stop] {
      std::optional<EpisodeId> done_for;
      while (!stop.load()) {
        const auto st = s.status();
        if (st.episode_id && st.episode_state && st.episode_state->is(PhaseKind::Ready) && done_for != st.episode_id) {
          done_for = st.episode_id;
          const auto t = s.stamp().mono.get();
          inject(*s.inner(), SessionEvent::Start{t});
          inject(*s.inner(), SessionEvent::Terminate{"raced", t, Outcome::Success});
        }
        std::this_thread::yield();
      }
    });
    auto r = s.start_episode_with("quick", {});
    stop.store(true);
    racer.join();
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().display();
    s.terminate_episode(r->id(), Outcome::Success, "end");
    ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, r->id(), PhaseKind::Terminal); }));
  }
  s.shutdown();
}

TEST(EpisodeOpenings, NothingWaitsForAVerificationNobodyCanGive) {
  auto log = std::make_shared<CallLog>();
  // Blocking verification and a hook that reports success without a verdict.
  auto [s, _] = build_session(std::nullopt, hook_spec(log, "pre", {true, std::nullopt}));
  auto r = s.start_episode_with("unverified", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<RuntimeError::ResetFailed>());
  EXPECT_EQ(r.error().display(),
            "reset failed: pre-reset succeeded without verification, and blocking verification has nothing that can "
            "verify it; the episode was aborted");
  // The episode does not stay live: the next opening works.
  EXPECT_EQ(s.status().episode_state, Phase(Phase::Terminal{Outcome::Abort}));
  EpisodeOptions verified;
  verified.pre_reset = std::optional<ResetSpec>(hook_spec(log, "pre", {true, true}));
  auto next = s.start_episode_with("verified", verified);
  ASSERT_TRUE(next.has_value()) << next.error().display();

  // The same through a remote window completed without a verdict.
  s.terminate_episode(next->id(), Outcome::Success, "done");
  EpisodeOptions remote;
  remote.pre_reset = std::optional<ResetSpec>(window_spec(60 * S));
  auto opening = std::async(std::launch::async, [&s = s, remote] { return s.start_episode_with("remote", remote); });
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) {
    return st.episode_state && st.episode_state->is(PhaseKind::Resetting) && !st.claim_active;
  }));
  reset_window_engage(s, "claim-r", "teleop-1", ActorKind::Teleoperator);
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) { return st.gate_mode == quodra_types::outcome::GateMode::Reset; }));
  reset_window_complete(s, "claim-r", true, std::nullopt);
  auto rr = opening.get();
  ASSERT_FALSE(rr.has_value());
  EXPECT_TRUE(rr.error().is<RuntimeError::ResetFailed>());
  EXPECT_EQ(s.status().episode_state, Phase(Phase::Terminal{Outcome::Abort}));
  s.shutdown();
}

TEST(EpisodeOpenings, AWindowThatTimesOutEndsTheOpening) {
  EpisodeOptions remote;
  remote.pre_reset = std::optional<ResetSpec>(window_spec(30 * MS));
  auto [s, _] = build_session(std::nullopt);
  auto r = s.start_episode_with("nobody comes", remote);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "reset failed: the pre-reset window timed out: nobody completed it within 30000000 ns; the episode was "
            "aborted");
  s.shutdown();
}

// The opener's own bound: a window the state machine cannot close in time
// (its reducer is held up) still ends the opening, at the window's time-out
// plus two seconds, and the episode is aborted once the reducer runs again.
TEST(EpisodeOpenings, AnOpeningOutlivingItsWindowEndsAtTheTimeOutPlusTwoSeconds) {
  const quodra_ingest::clock::FakeClock fake(S);
  SessionBuilder b("e2e");
  b.robot(arm7()).control(fake_robot(std::make_shared<CallLog>()));
  b.clock_for_tests = quodra_runtime::clock::RuntimeClock(fake);
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  Session s = *built;
  EpisodeOptions remote;
  remote.pre_reset = std::optional<ResetSpec>(window_spec(MS));
  auto opening = std::async(std::launch::async, [&s, remote] { return s.start_episode_with("held up", remote); });
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) {
    return st.episode_state && st.episode_state->is(PhaseKind::Resetting);
  }));

  // Every reducer pass reads the mirror first: a predicate that keeps the
  // mirror's lock holds the reducer before it can see a deadline.
  // Nothing here may read the status while the lock is kept.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  auto holder = std::async(std::launch::async, [&s, &holding, &release] {
    s.inner()->mirror->wait_until([&holding, &release](const mirror::Status&) {
      holding = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
  });
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reducer's passes are at most 20 ms apart
  fake.advance(MS + 2 * S + MS);  // past the window's time-out and the opener's grace
  // The opener's wait ends about two seconds (real) after the reducer last
  // woke it; then it waits for its abort to be applied.
  EXPECT_EQ(opening.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
  release = true;
  holder.get();
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = opening.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<RuntimeError::ResetFailed>());
  EXPECT_EQ(r.error().display(),
            "reset failed: the pre-reset window did not close within its time-out of 1000000 ns; the episode was "
            "aborted");
  EXPECT_EQ(s.status().episode_state, Phase(Phase::Terminal{Outcome::Abort}));
  s.shutdown();
}

TEST(EpisodeOpenings, BadMetadataIsRefusedBeforeAnythingIsSent) {
  auto log = std::make_shared<CallLog>();
  auto [s, _] = build_session(std::nullopt, hook_spec(log, "pre", {true, true}));
  EpisodeOptions o;
  o.task_metadata[std::string(129, 'k')] = "v";
  auto r = s.start_episode_with("bad", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "invalid task metadata: expected at most 64 non-empty keys (128 bytes/key, 4096 bytes/value, 16384 bytes "
            "total)");
  EXPECT_TRUE(r.error().is_bad_input());
  EXPECT_EQ(log->count("pre:bad"), 0u);
  EXPECT_FALSE(s.status().episode_id.has_value());
  EXPECT_EQ(s.inner()->task_context->get().task, "");
  s.shutdown();
}

// ------------------------------------------------------------------ terminate

// Engages a claim on a running episode and waits for Intervention(Settle).
void engage(const Session& s, const std::string& claim) {
  grant_and_engage(s, claim, "teleop-1", ActorKind::Teleoperator);
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) {
    return st.episode_state && st.episode_state->is_intervention(quodra_fsm::episode::InterventionStage::Settle);
  }));
}

TEST(Terminate, NeverTerminatesTheSuccessor) {
  auto [s, log] = build_session(std::nullopt);
  auto ep = s.start_episode_with("first", {});
  ASSERT_TRUE(ep.has_value());
  const std::vector<double> joints(7, 0.0);
  ep->gate(joints);
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, ep->id(), PhaseKind::Running); }));
  engage(s, "claim-1");
  // A retake and a terminate for the old episode race; the terminate is
  // queued after the successor's opening.
  const EpisodeId successor("ep-successor");
  inject(*s.inner(), SessionEvent::Retake{ClaimId("claim-1"), successor, s.stamp().mono.get(), ActorKind::Teleoperator});
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return st.episode_id == successor; }));
  inject_for(*s.inner(), ep->id(), SessionEvent::Terminate{"late", s.stamp().mono.get(), Outcome::Failure});
  // The successor (no pre-reset: the pump reports it) reaches Ready and stays.
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, successor, PhaseKind::Ready); }));
  s.terminate_episode(ep->id(), Outcome::Failure, "late too");  // not live: returns at once
  // A round trip through the reducer after both terminates.
  inject(*s.inner(), SessionEvent::FirstGatedAction{s.stamp().mono.get()});
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, successor, PhaseKind::Running); }));
  EXPECT_TRUE(ep->done());
  s.shutdown();
}

// ------------------------------------------------------------------ agent and hosted runs

TEST(AgentAndHosted, RefusedWithoutControlWiring) {
  SessionBuilder b("bare");
  b.robot(arm7());
  auto s = std::move(b).build();
  ASSERT_TRUE(s.has_value());
  auto a = s->run_agent("fold", 5 * S, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().display(),
            "run_agent (an agent invite is a live engage path) requires a registered `hold` verb \u2014 register one in "
            "your Control, or wire the robot's control before inviting an agent");
  auto h = s->start_hosted_episode({});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().display(),
            "a hosted run (a live remote engage path) requires a registered `hold` verb \u2014 register one in your "
            "Control, or wire the robot's control before accepting hosted runs");
  s->shutdown();
}

TEST(AgentAndHosted, AnAgentRunThatNobodyTakesEndsWithAnOutcome) {
  auto [s, _] = build_session(std::nullopt);
  // The invite lapses: the state machine aborts the episode.
  auto r = s.run_agent("fold the towel", 50 * MS, {});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, Outcome::Abort);
  EXPECT_EQ(r->detail, "");
  EXPECT_FALSE(r->recording_ref.has_value());
  s.shutdown();
}

TEST(AgentAndHosted, AHostedEpisodeRuns) {
  auto [s, _] = build_session(std::nullopt);
  auto ep = s.start_hosted_episode({{"run", "7"}});
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  EXPECT_TRUE(episode_in(s.status(), ep->id(), PhaseKind::Running));
  EXPECT_EQ(s.inner()->task_context->get().task, "hosted run");
  s.terminate_episode(ep->id(), Outcome::Success, "done");
  s.shutdown();
}

// A reducer that ends other than by shutdown: every wait on the session
// returns ReducerStopped instead of waiting for ever.
TEST(EpisodeOpenings, AStoppedReducerFailsEveryWaitInsteadOfHanging) {
  auto [s, _] = build_session(std::nullopt);
  // An opening waiting out a remote pre-reset window nobody closes, and a
  // plain wait on the status.
  EpisodeOptions windowed;
  windowed.pre_reset = std::optional<ResetSpec>(window_spec(600 * S));
  auto opener = std::async(std::launch::async, [&s = s, windowed] { return s.start_episode_with("waits", windowed); });
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) {
    return st.episode_state && st.episode_state->is(PhaseKind::Resetting);
  }));
  const EpisodeId live = *s.status().episode_id;
  EXPECT_FALSE(s.episode_done(live));
  auto waiter = std::async(std::launch::async, [&s = s] {
    return s.inner()->mirror->wait_until([](const mirror::Status& st) { return st.claim_generation > 1000; });
  });

  {
    // The reducer is the first thread the session starts.
    std::lock_guard lk(s.inner()->threads.m);
    s.inner()->threads.handles.front().request_stop();
  }
  ASSERT_EQ(opener.wait_for(kPatience), std::future_status::ready);
  auto opened = opener.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is<RuntimeError::ReducerStopped>());
  EXPECT_EQ(opened.error().display(),
            "the session's reducer thread has stopped unexpectedly; shut the session down and build a new one");
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get().reducer_stopped);
  // Nothing moves the episode any more: a loop polling `done` ends.
  EXPECT_TRUE(s.episode_done(live));

  const auto terminated = s.terminate_episode(live, Outcome::Abort, "stop");
  ASSERT_FALSE(terminated.has_value());
  EXPECT_TRUE(terminated.error().is<RuntimeError::ReducerStopped>());
  const auto again = s.start_episode_with("again", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<RuntimeError::ReducerStopped>());
  const auto agent = s.run_agent("go", S, {});
  ASSERT_FALSE(agent.has_value());
  EXPECT_TRUE(agent.error().is<RuntimeError::ReducerStopped>());
  s.shutdown();
  // After shutdown the usual answer holds.
  const auto after = s.start_episode_with("after", {});
  ASSERT_FALSE(after.has_value());
}

// A call waiting on an event whose step fails is answered with that
// failure, and leaves no episode live that nobody holds.
TEST(EpisodeOpenings, EveryCallWaitingOnAFailedStepGetsItsFailure) {
  using Call = std::function<std::optional<RuntimeError>(const Session&)>;
  const auto error_of = [](const auto& r) -> std::optional<RuntimeError> {
    if (r.has_value()) return std::nullopt;
    return r.error();
  };
  const Call open = [&](const Session& s) { return error_of(s.start_episode_with("t", {})); };
  struct Row {
    const char* failing;  // the event whose step throws
    Call call;
    bool opened_first;  // the call is made on a running episode
  };
  const Row rows[] = {
      {"OpenEpisode", open, false},
      {"ResetResult", open, false},
      {"Terminate",
       [&](const Session& s) { return error_of(s.terminate_episode(*s.status().episode_id, Outcome::Success, "")); },
       true},
      {"Start", [&](const Session& s) { return error_of(s.run_agent("go", 60 * S, {})); }, false},
      {"Start", [&](const Session& s) { return error_of(s.start_hosted_episode({})); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failing);
    auto failing = std::make_shared<std::atomic<const char*>>(nullptr);
    SessionBuilder b("e2e");
    b.robot(arm7()).control(fake_robot(std::make_shared<CallLog>()));
    b.before_step_for_tests = [failing](const ack::Injected& in) {
      const char* f = failing->load();
      if (f != nullptr && in.event.name() == f && failing->compare_exchange_strong(f, nullptr)) throw std::bad_alloc();
    };
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Session s = *built;
    std::optional<Episode> held;
    if (r.opened_first) {
      auto ep = s.start_episode_with("first", {});
      ASSERT_TRUE(ep.has_value()) << ep.error().display();
      held.emplace(std::move(*ep));
    }
    failing->store(r.failing);
    auto answer = std::async(std::launch::async, [&] { return r.call(s); });
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    const auto err = answer.get();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is<RuntimeError::StepFailed>());
    EXPECT_EQ(err->display(), absl::StrCat("the session failed to apply the ", r.failing, " event: std::bad_alloc"));
    EXPECT_EQ(failing->load(), nullptr);

    // The session goes on: the live episode (the one held, else none) can
    // be ended, and a new one opened.
    const mirror::Status st = s.status();
    if (held) {
      EXPECT_TRUE(episode_in(st, held->id(), PhaseKind::Ready) || episode_in(st, held->id(), PhaseKind::Running));
      EXPECT_TRUE(s.terminate_episode(held->id(), Outcome::Success, "").has_value());
    } else {
      EXPECT_TRUE(!st.episode_state || st.episode_state->is(PhaseKind::Terminal));
    }
    auto next = s.start_episode_with("next", {});
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_TRUE(s.terminate_episode(next->id(), Outcome::Success, "").has_value());
    s.shutdown();
  }
}

// Keeps the status as it is when the reducer tells of a failed step.
class StatusAtStepFailure final : public quodra_platform::log::Sink {
 public:
  explicit StatusAtStepFailure(std::shared_ptr<mirror::Mirror> mirror) : mirror_(std::move(mirror)) {}
  void write(const quodra_platform::log::Event& e) override {
    if (e.message.find("reducer step failed") == std::string_view::npos) return;
    const mirror::Status st = mirror_->read();
    std::lock_guard lk(m_);
    seen_ = st;
  }
  std::optional<mirror::Status> seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }

 private:
  std::shared_ptr<mirror::Mirror> mirror_;
  mutable std::mutex m_;
  std::optional<mirror::Status> seen_;
};

// A step that fails once its transition was taken: what it applied is
// published before the failure is told, so a termination that took effect
// is answered as applied, and an opening that went live is ended by its
// opener instead of being left live with nobody holding it.
TEST(EpisodeOpenings, AStepThatFailsHalfWayIsToldAfterWhatItApplied) {
  struct Row {
    const char* failing;
    bool opened_first;
    bool call_fails;  // with StepFailed
    // The status when the failure is told shows the step applied.
    std::function<bool(const mirror::Status&, const std::optional<EpisodeId>& held)> applied;
  };
  const Row rows[] = {
      {"Terminate", true, false,
       [](const mirror::Status& st, const std::optional<EpisodeId>& held) {
         return episode_in(st, *held, PhaseKind::Terminal);
       }},
      {"OpenEpisode", false, true,
       [](const mirror::Status& st, const std::optional<EpisodeId>&) {
         return st.episode_id.has_value() && st.episode_state && !st.episode_state->is(PhaseKind::Terminal);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failing);
    auto failing = std::make_shared<std::atomic<const char*>>(nullptr);
    SessionBuilder b("e2e");
    b.robot(arm7()).control(fake_robot(std::make_shared<CallLog>()));
    b.after_transition_for_tests = [failing](const ack::Injected& in) {
      const char* f = failing->load();
      if (f != nullptr && in.event.name() == f && failing->compare_exchange_strong(f, nullptr)) throw std::bad_alloc();
    };
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Session s = *built;
    auto sink = std::make_shared<StatusAtStepFailure>(s.inner()->mirror);
    quodra_platform::log::ScopedSink scoped(sink);
    std::optional<Episode> held;
    std::optional<EpisodeId> held_id;
    if (r.opened_first) {
      auto ep = s.start_episode_with("first", {});
      ASSERT_TRUE(ep.has_value()) << ep.error().display();
      held_id = ep->id();
      held.emplace(std::move(*ep));
    }
    failing->store(r.failing);
    auto answer = std::async(std::launch::async, [&]() -> std::optional<RuntimeError> {
      if (held_id) {
        auto t = s.terminate_episode(*held_id, Outcome::Success, "");
        if (t.has_value()) return std::nullopt;
        return t.error();
      }
      auto o = s.start_episode_with("t", {});
      if (o.has_value()) return std::nullopt;
      return o.error();
    });
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    const auto err = answer.get();
    EXPECT_EQ(failing->load(), nullptr);
    if (r.call_fails) {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->is<RuntimeError::StepFailed>()) << err->display();
    } else {
      EXPECT_FALSE(err.has_value()) << err->display();
    }
    // A termination's caller may return before the failure is logged.
    ASSERT_TRUE(poll_until([&] { return sink->seen().has_value(); }));
    const auto seen = sink->seen();
    EXPECT_TRUE(r.applied(*seen, held_id));
    // No episode is left live: the one held was ended, the one whose
    // opening failed half way was ended by its opener.
    const mirror::Status st = s.status();
    EXPECT_TRUE(!st.episode_state || st.episode_state->is(PhaseKind::Terminal));
    auto next = s.start_episode_with("next", {});
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_TRUE(s.terminate_episode(next->id(), Outcome::Success, "").has_value());
    s.shutdown();
  }
}

}  // namespace
}  // namespace stest
