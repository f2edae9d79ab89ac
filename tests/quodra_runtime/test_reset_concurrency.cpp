// Reset phases on a real session: the post-reset hook on the reset-hook
// thread, an opening held back by a post-reset, a retake's successor reset
// by the pump (by a hook, and when the session default is a remote window),
// and a remote pre-reset window engaged and completed as the plane would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quodra_platform/log.hpp"
#include "quodra_runtime/reset_pump.hpp"
#include "session_fixture.hpp"

namespace stest {
namespace {

using quodra_fsm::episode::InterventionStage;
using quodra_fsm::event::SessionEvent;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;
using quodra_types::outcome::GateMode;

Session build(const std::shared_ptr<CallLog>& log, std::optional<ResetSpec> pre, std::optional<ResetSpec> post) {
  SessionBuilder b("resets");
  b.robot(arm7()).control(fake_robot(log)).pre_reset(std::move(pre)).post_reset(std::move(post));
  auto s = std::move(b).build();
  if (!s) throw std::runtime_error(s.error().display());
  return *s;
}

// Opens an episode with its own options and ticks it once (Running).
Episode open_running(const Session& s, EpisodeOptions options = {}, const std::string& task = "task") {
  auto ep = s.start_episode_with(task, std::move(options));
  if (!ep) throw std::runtime_error(ep.error().display());
  const std::vector<double> joints(7, 0.0);
  ep->gate(joints);
  EXPECT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, ep->id(), PhaseKind::Running); }));
  return std::move(*ep);
}

// Claims, engages and retakes the running episode; returns the successor.
EpisodeId retake(const Session& s, const std::string& claim) {
  grant_and_engage(s, claim, "teleop-1", ActorKind::Teleoperator);
  EXPECT_TRUE(wait_status(s, [](const mirror::Status& st) {
    return st.episode_state && st.episode_state->is_intervention(InterventionStage::Settle);
  }));
  const EpisodeId successor("ep-successor-" + claim);
  inject(*s.inner(), SessionEvent::Retake{ClaimId(claim), successor, s.stamp().mono.get(), ActorKind::Teleoperator});
  return successor;
}

TEST(ResetPump, PostResetHookRunsOncePerEpisodeOnTheResetThread) {
  auto log = std::make_shared<CallLog>();
  Session s = build(log, std::nullopt, hook_spec(log, "post", {true, true}));
  for (int i = 1; i <= 2; ++i) {
    const std::string task = "episode " + std::to_string(i);
    Episode ep = open_running(s, {}, task);
    s.terminate_episode(ep.id(), Outcome::Success, "done");
    ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, ep.id(), PhaseKind::Terminal); }));
    EXPECT_EQ(s.status().terminal_outcome, Outcome::Success);
    EXPECT_EQ(log->count("post:" + task), 1u);
  }
  for (const auto& c : log->calls()) {
    if (c.what.rfind("post:", 0) == 0) {
      EXPECT_EQ(c.thread, quodra_platform::thread::os_name("quodra-reset-hooks"));
    }
  }
  s.shutdown();
}

// A session whose episode sits in its post-reset phase: the hook runs until
// let_go(); `terminating` is the terminate that started it (it waits for
// the post-reset too).
struct HeldPostReset {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::promise<void> release;
  Session s;
  Episode ep;
  std::future<void> terminating;

  HeldPostReset()
      : s(build(log, std::nullopt,
                hook_spec(log, "post", {true, true}, [r = release.get_future().share()] { r.wait(); }))),
        ep(open_running(s)) {
    terminating = std::async(std::launch::async, [this] { s.terminate_episode(ep.id(), Outcome::Failure, "done"); });
  }
  HeldPostReset(const HeldPostReset&) = delete;
  HeldPostReset& operator=(const HeldPostReset&) = delete;
  ~HeldPostReset() {
    // A test that stopped early still lets the hook return.
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
  void let_go() {
    release.set_value();
    terminating.get();
  }
};

TEST(ResetPump, AnOpeningWaitsOutThePostReset) {
  HeldPostReset held;
  Session& s = held.s;
  ASSERT_TRUE(held.log->wait_count("post:task", 1));
  EXPECT_TRUE(episode_in(s.status(), held.ep.id(), PhaseKind::PostReset));
  auto next = std::async(std::launch::async, [&s] { return s.start_episode_with("next", {}); });
  // Held back while the post-reset hook runs (the hook cannot return yet).
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(episode_in(s.status(), held.ep.id(), PhaseKind::PostReset));
  held.let_go();
  auto r = next.get();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(episode_in(s.status(), r->id(), PhaseKind::Ready));
  s.shutdown();
}

// An opening withdrawn while it waits out a post-reset sends nothing; one
// that went ahead cannot be withdrawn any more.
TEST(ResetPump, AWithdrawnOpeningOpensNothing) {
  HeldPostReset held;
  Session& s = held.s;
  ASSERT_TRUE(held.log->wait_count("post:task", 1));
  OpeningWithdrawal withdrawal;
  auto next = std::async(std::launch::async, [&s, &withdrawal] { return s.start_episode_with("next", {}, withdrawal); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(withdrawal.withdraw(s));
  EXPECT_TRUE(withdrawal.withdraw(s));  // the same answer again
  ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(next.get().has_value());
  held.let_go();
  ASSERT_TRUE(
      wait_status(s, [&](const mirror::Status& st) { return episode_in(st, held.ep.id(), PhaseKind::Terminal); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.status().episode_id, held.ep.id());

  OpeningWithdrawal late;
  auto opened = s.start_episode_with("late", {}, late);
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().display() : "withdrawn");
  EXPECT_FALSE(late.withdraw(s));
  EXPECT_TRUE(episode_in(s.status(), (*opened)->id(), PhaseKind::Ready));
  s.shutdown();
}

// A withdrawal racing the end of the post-reset: either nothing was opened,
// or the opening went ahead and its episode is the live one.
TEST(ResetPump, AWithdrawalRacingThePostResetsEndIsOneOrTheOther) {
  auto log = std::make_shared<CallLog>();
  std::mutex m;
  std::condition_variable cv;
  bool open_gate = false;
  Session s = build(log, std::nullopt, hook_spec(log, "post", {true, true}, [&] {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open_gate; });
    open_gate = false;
  }));
  const auto open_the_hook = [&] {
    {
      std::lock_guard lk(m);
      open_gate = true;
    }
    cv.notify_all();
  };
  int withdrawn = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string task = "round " + std::to_string(i);
    Episode ep = open_running(s, {}, task);
    // The terminate waits for the post-reset too.
    auto ending = std::async(std::launch::async, [&s, &ep] { s.terminate_episode(ep.id(), Outcome::Success, "done"); });
    ASSERT_TRUE(log->wait_count("post:" + task, 1));
    OpeningWithdrawal withdrawal;
    auto next = std::async(std::launch::async, [&s, &withdrawal] { return s.start_episode_with("next", {}, withdrawal); });
    // Withdrawn before the post-reset ends, as it ends, once it has ended,
    // and once the opening is published.
    bool took_back = false;
    switch (i % 4) {
      case 0:
        took_back = withdrawal.withdraw(s);
        open_the_hook();
        break;
      case 1:
        open_the_hook();
        took_back = withdrawal.withdraw(s);
        break;
      case 2:
        open_the_hook();
        EXPECT_TRUE(wait_status(s, [&](const mirror::Status& st) { return !episode_in(st, ep.id(), PhaseKind::PostReset); }));
        took_back = withdrawal.withdraw(s);
        break;
      default:
        open_the_hook();
        EXPECT_TRUE(poll_until([&] { return s.inner()->opening_watch->view().armed || next.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        took_back = withdrawal.withdraw(s);
        EXPECT_FALSE(took_back);
    }
    auto r = next.get();
    ending.get();
    if (took_back) {
      ++withdrawn;
      EXPECT_FALSE(r.has_value());
      ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, ep.id(), PhaseKind::Terminal); }));
      EXPECT_EQ(s.status().episode_id, ep.id());
    } else {
      ASSERT_TRUE(r && *r) << (r ? r->error().display() : "withdrawn");
      EXPECT_TRUE(episode_in(s.status(), (*r)->id(), PhaseKind::Ready));
      const EpisodeId opened = (*r)->id();
      auto aborting = std::async(std::launch::async, [&s, opened] {
        s.terminate_episode(opened, Outcome::Abort, "keyboard interrupt");
      });
      // Through its post-reset, if it has one.
      while (aborting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) open_the_hook();
      std::lock_guard lk(m);
      open_gate = false;
    }
  }
  // Rounds 0, 4, ... withdraw in time; rounds 3, 7, ... too late.
  EXPECT_GE(withdrawn, 5);
  EXPECT_LE(withdrawn, 15);
  s.shutdown();
}

// An opening made from the session's own reset hook would wait for that
// hook: it is refused at once, from the post-reset hook on the reset-hook
// thread and from a pre-reset hook run inline by the opener.
TEST(ResetPump, AnOpeningFromTheSessionsOwnResetHookIsRefused) {
  auto log = std::make_shared<CallLog>();
  const Session* self = nullptr;
  std::mutex m;
  std::vector<std::string> answers;
  auto reopen = [&] {
    auto r = self->start_episode_with("from a hook", {});
    std::lock_guard lk(m);
    answers.push_back(r ? std::string("opened") : r.error().display());
  };
  Session s = build(log, std::nullopt, hook_spec(log, "post", {true, true}, reopen));
  self = &s;
  EpisodeOptions with_pre;
  with_pre.pre_reset = std::optional<ResetSpec>(hook_spec(log, "pre", {true, true}, reopen));
  Episode ep = open_running(s, std::move(with_pre));
  // Waits through the post-reset, which used to wait for this hook's opening.
  s.terminate_episode(ep.id(), Outcome::Success, "done");
  ASSERT_TRUE(log->wait_count("post:task", 1));
  const std::string why = " hook: the opening would wait for that hook to return; open it once the hook has returned";
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lk(m);
    return answers.size() == 2;
  }));
  EXPECT_EQ(answers, (std::vector<std::string>{"an episode cannot be opened from its session's own pre-reset" + why,
                                               "an episode cannot be opened from its session's own post-reset" + why}));
  // The post-reset ended; the next opening, from outside any hook, goes on.
  auto next = s.start_episode_with("next", {});
  ASSERT_TRUE(next.has_value()) << next.error().display();
  s.shutdown();
}

TEST(ResetPump, ARetakesSuccessorGetsTheDefaultPreResetHook) {
  auto log = std::make_shared<CallLog>();
  Session s = build(log, hook_spec(log, "pre", {true, true}), std::nullopt);
  const std::string me = this_thread_name();
  Episode ep = open_running(s);
  const EpisodeId successor = retake(s, "claim-1");
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, successor, PhaseKind::Ready); }));
  // Once inline for the opening, once by the pump for the successor.
  const auto calls = log->calls();
  std::vector<std::string> pre_threads;
  for (const auto& c : calls) {
    if (c.what.rfind("pre:", 0) == 0) pre_threads.push_back(c.thread);
  }
  EXPECT_EQ(pre_threads, (std::vector<std::string>{me, quodra_platform::thread::os_name("quodra-reset-hooks")}));
  // The successor keeps the claim it was born under.
  EXPECT_TRUE(s.status().claim_active);
  s.shutdown();
}

TEST(ResetPump, ASuccessorIsNotStuckBehindARemoteDefault) {
  auto log = std::make_shared<CallLog>();
  // The session's default pre-reset is a remote window; a retake's
  // successor is opened without one, so it has nothing to wait for.
  Session s = build(log, window_spec(60 * S), std::nullopt);
  EpisodeOptions no_reset;
  no_reset.pre_reset = std::optional<ResetSpec>();
  Episode ep = open_running(s, no_reset);
  const EpisodeId successor = retake(s, "claim-2");
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, successor, PhaseKind::Ready); }));
  s.shutdown();
}

TEST(ResetPump, ARemotePreResetWindowEngagedAndCompleted) {
  auto log = std::make_shared<CallLog>();
  Session s = build(log, window_spec(60 * S), std::nullopt);
  auto opening = std::async(std::launch::async, [&s] { return s.start_episode_with("remote", {}); });
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) {
    return st.episode_state && st.episode_state->is(PhaseKind::Resetting);
  }));
  // What the plane pump sends for a reset claim's GRANT, then its completion.
  reset_window_engage(s, "reset-claim", "teleop-7", ActorKind::Teleoperator);
  ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) { return st.gate_mode == GateMode::Reset; }));
  EXPECT_EQ(s.status().active_claim_id, ClaimId("reset-claim"));
  reset_window_complete(s, "reset-claim", true, true);
  auto r = opening.get();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto st = s.status();
  EXPECT_TRUE(episode_in(st, r->id(), PhaseKind::Ready));
  EXPECT_EQ(st.gate_mode, GateMode::Passthrough);
  EXPECT_FALSE(st.claim_active);
  // No hook ran anywhere for a remote phase.
  EXPECT_TRUE(log->calls().empty());
  s.shutdown();
}

// Passes that throw are logged and the pump goes on: the episode in
// PostReset at the time, and the next one, still get their hooks.
TEST(ResetPump, AFailedPassNeitherEndsThePumpNorStrandsAnEpisode) {
  auto log = std::make_shared<CallLog>();
  auto mirror = mirror::Mirror::make();
  auto [tx, rx] = quodra_platform::channel::unbounded<ack::Injected>();
  auto task = std::make_shared<TaskContextSlot>();
  pumps::ResetPumpConfig c;
  c.reducer = tx;
  c.default_post_reset = hook_spec(log, "post", {true, true});
  c.clock = clock::RuntimeClock(quodra_ingest::clock::FakeClock{});
  c.mirror = mirror;
  c.reset_specs = std::make_shared<ResetSpecsSlot>();
  c.opening_episode = std::make_shared<OpeningEpisodeSlot>();
  c.task_context = task;
  auto failures = std::make_shared<std::atomic<int>>(3);
  c.before_pass_for_tests = [failures] {
    if (failures->fetch_sub(1) > 0) throw std::runtime_error("pass fault");
  };
  auto capture = std::make_shared<quodra_platform::log::CaptureSink>();
  quodra_platform::log::ScopedSink sink(capture);
  auto post_reset = [&](const std::string& id) {
    task->set(TaskContext{"task " + id, {}});
    mirror->update([&](mirror::Status& st) {
      st.episode_id = EpisodeId(id);
      st.episode_state = Phase(Phase::PostReset{});
    });
  };
  post_reset("ep-a");
  auto handle = pumps::spawn_reset_pump(std::move(c));
  for (const std::string id : {"ep-a", "ep-b"}) {
    if (id != "ep-a") post_reset(id);
    auto got = rx.recv_timeout(kPatience);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_TRUE(got->event.is<quodra_fsm::event::SessionEvent::PostResetResult>());
    EXPECT_EQ(got->for_episode, EpisodeId(id));
    EXPECT_EQ(log->count("post:task " + id), 1u);
  }
  EXPECT_FALSE(handle.exited());
  mirror->update([](mirror::Status& st) { st.shutdown = true; });
  handle.join();
  std::size_t logged = 0;
  for (const auto& r : capture->records()) {
    if (r.target != pumps::RESET_PUMP_LOG_TARGET) continue;
    ++logged;
    EXPECT_EQ(r.field("error"), "pass fault");
  }
  EXPECT_EQ(logged, 3u);
}

}  // namespace
}  // namespace stest
