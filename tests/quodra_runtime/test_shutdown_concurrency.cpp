// Shutdown from every place it can come from: it returns, a live episode's
// record is closed without an outcome (with its pinned one in the post-reset
// phase), and once the last handle is gone no thread of the session is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <tuple>
#include <thread>

#include "session_fixture.hpp"

namespace stest {
namespace {

using quodra_types::verb::VerbRequest;

enum class Where { Idle, LiveEpisode, BlockingVerb, WaiterInStart, FromResetHook, FromVerb };

struct Case {
  const char* name;
  Where where;
  bool record_left_open;  // an episode was live: its record closes UNSPECIFIED
  // ... unless it was in its post-reset phase: then with the outcome pinned
  const char* outcome = "TERMINAL_OUTCOME_UNSPECIFIED";
};

TEST(Shutdown, FromEverywhere) {
  const std::vector<Case> cases = {
      {"idle", Where::Idle, false},
      {"live episode", Where::LiveEpisode, true},
      {"blocking 300 ms verb", Where::BlockingVerb, false},
      {"waiter in start_episode", Where::WaiterInStart, true},
      {"called from a reset hook", Where::FromResetHook, true, "TERMINAL_OUTCOME_SUCCESS"},
      {"called from a verb", Where::FromVerb, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quodra_test::TempDir tmp;
    const fs::path dir = tmp / "rec";
    auto log = std::make_shared<CallLog>();
    // Hooks and verbs reach the session through a weak reference, as a
    // callable holding the Python session would not keep it alive either.
    auto weak = std::make_shared<std::weak_ptr<SessionInner>>();
    std::atomic<bool> shutdown_returned{false};
    std::string shutdown_thread;
    std::mutex m;
    auto shutdown_here = [weak, &shutdown_returned, &shutdown_thread, &m] {
      if (auto inner = weak->lock()) Session(inner).shutdown();
      {
        std::lock_guard lk(m);
        shutdown_thread = this_thread_name();
      }
      shutdown_returned.store(true);
    };
    std::promise<void> verb_entered;
    std::function<void()> on_hold;
    if (c.where == Where::BlockingVerb) {
      on_hold = [&verb_entered] {
        verb_entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      };
    }
    if (c.where == Where::FromVerb) on_hold = shutdown_here;

    SessionBuilder b("shutdown");
    b.robot(arm7()).control(fake_robot(log, on_hold)).recording_dir(dir);
    if (c.where == Where::FromResetHook) b.post_reset(hook_spec(log, "post", {true, true}, shutdown_here));
    if (c.where == Where::WaiterInStart) b.pre_reset(window_spec(600 * S));
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value()) << built.error().display();
    std::optional<Session> s = *built;
    built = std::unexpected(RuntimeError(RuntimeError::ShuttingDown{}));
    *weak = s->inner();

    std::optional<quodra_types::ids::EpisodeId> live;
    std::future<std::expected<Episode, RuntimeError>> waiter;
    switch (c.where) {
      case Where::Idle:
        s->shutdown();
        break;
      case Where::LiveEpisode: {
        auto ep = s->start_episode_with("live", {});
        ASSERT_TRUE(ep.has_value());
        live = ep->id();
        const std::vector<double> joints(7, 0.0);
        for (int i = 0; i < 5; ++i) ep->gate(joints);
        s->shutdown();
        EXPECT_TRUE(ep->done());
        break;
      }
      case Where::BlockingVerb:
        s->inner()->verbs->request(VerbRequest::Hold{});
        verb_entered.get_future().wait();
        s->shutdown();
        break;
      case Where::WaiterInStart: {
        waiter = std::async(std::launch::async, [&s] { return s->start_episode_with("waiting", {}); });
        ASSERT_TRUE(wait_status(*s, [](const mirror::Status& st) {
          return st.episode_state && st.episode_state->is(PhaseKind::Resetting);
        }));
        live = s->status().episode_id;
        s->shutdown();
        auto r = waiter.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<RuntimeError::ShuttingDown>());
        break;
      }
      case Where::FromResetHook: {
        auto ep = s->start_episode_with("hooked", {});
        ASSERT_TRUE(ep.has_value());
        live = ep->id();
        const std::vector<double> joints(7, 0.0);
        ep->gate(joints);
        ASSERT_TRUE(wait_status(*s, [&](const mirror::Status& st) { return episode_in(st, *live, PhaseKind::Running); }));
        // Enters PostReset; the pump's post-reset hook shuts the session down.
        s->terminate_episode(*live, Outcome::Success, "done");
        ASSERT_TRUE(poll_until([&] { return shutdown_returned.load(); }));
        std::lock_guard lk(m);
        EXPECT_EQ(shutdown_thread, quodra_platform::thread::os_name("quodra-reset-hooks"));
        break;
      }
      case Where::FromVerb:
        s->inner()->verbs->request(VerbRequest::Hold{});
        ASSERT_TRUE(poll_until([&] { return shutdown_returned.load(); }));
        {
          std::lock_guard lk(m);
          EXPECT_EQ(shutdown_thread, "quodra-verbs");
        }
        break;
    }
    EXPECT_TRUE(s->status().shutdown);
    // Operations after shutdown refuse.
    auto after = s->start_episode_with("after", {});
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is<RuntimeError::ShuttingDown>() || after.error().is<RuntimeError::EpisodeActive>());
    // A second shutdown joins nothing and returns.
    s->shutdown();
    s.reset();
    EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());

    const auto rec = read_recording(dir);
    ASSERT_TRUE(rec.ok) << rec.error;
    if (c.record_left_open) {
      ASSERT_EQ(rec.entries.size(), 1u);
      EXPECT_EQ(rec.entries[0].line.at("episodeId"), live->str());
      EXPECT_EQ(rec.entries[0].line.at("outcome"), c.outcome);
      EXPECT_EQ(pb::TerminalOutcome_Name(rec.entries[0].sidecar.outcome()), c.outcome);
      const auto topics = read_topics(dir / (live->str() + ".mcap"));
      EXPECT_TRUE(topics.ok) << topics.error;
    } else {
      EXPECT_TRUE(rec.entries.empty());
    }
  }
}

// A caller gating as fast as it can while the session records: the reducer
// still reaches its shutdown check, so shutdown returns, and the episode's
// file is whole.
TEST(Shutdown, BesideATightGatingLoopWhileRecording) {
  quodra_test::TempDir tmp;
  const fs::path dir = tmp / "rec";
  auto log = std::make_shared<CallLog>();
  SessionBuilder b("shutdown");
  b.robot(arm7()).control(fake_robot(log)).recording_dir(dir);
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  std::optional<Session> s = *built;
  built = std::unexpected(RuntimeError(RuntimeError::ShuttingDown{}));
  auto ep = s->start_episode_with("tight", {});
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  const auto id = ep->id();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  std::thread caller([&] {
    const std::vector<double> joints(7, 0.1);
    while (!stop.load(std::memory_order_relaxed)) {
      ep->gate(joints);
      ticks.fetch_add(1, std::memory_order_relaxed);
    }
  });
  ASSERT_TRUE(poll_until([&] { return ticks.load() >= 2000; }));
  // The bound is for a hang, far beyond the reducer's 20 ms pass: a drain the
  // caller keeps full holds shutdown for as long as the loop runs.
  auto shutdown = std::async(std::launch::async, [&s] { s->shutdown(); });
  const bool returned = shutdown.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  stop.store(true);
  caller.join();
  shutdown.get();
  ASSERT_TRUE(returned) << "shutdown waited for the gating loop to stop";
  ep = std::unexpected(RuntimeError(RuntimeError::ShuttingDown{}));
  s.reset();
  EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());

  const auto rec = read_recording(dir);
  ASSERT_TRUE(rec.ok) << rec.error;
  ASSERT_EQ(rec.entries.size(), 1u);
  EXPECT_EQ(rec.entries[0].line.at("outcome"), "TERMINAL_OUTCOME_UNSPECIFIED");
  const auto topics = read_topics(dir / (id.str() + ".mcap"));
  ASSERT_TRUE(topics.ok) << topics.error;
  const auto chunks = topics.messages<pb::ActionChunk>("/quodra/actions");
  ASSERT_FALSE(chunks.empty());
  // In tick order, none twice.
  for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_LT(chunks[i - 1].seq(), chunks[i].seq());
}

// The session's threads that shutdown joins, the verb thread among them, as
// the system shows them.
std::vector<std::string> joined_threads_left() {
  std::vector<std::string> left;
  for (const auto& n : quodra_threads()) {
    if (n != "quodra-reaper") left.push_back(n);
  }
  return left;
}

// Callers at once, one of them the post-reset hook (a session thread, which
// hands its own join off): every other caller returns only once the
// session's threads, the hook's among them, have ended.
TEST(Shutdown, ConcurrentCallersAllReturnOnceTheThreadsEnded) {
  auto log = std::make_shared<CallLog>();
  auto weak = std::make_shared<std::weak_ptr<SessionInner>>();
  std::promise<void> entered;
  std::atomic<bool> hook_returned{false};
  auto slow_hook = [weak, &entered, &hook_returned] {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto inner = weak->lock()) Session(inner).shutdown();
    hook_returned.store(true);
  };
  SessionBuilder b("shutdown-at-once");
  b.robot(arm7()).control(fake_robot(log)).post_reset(hook_spec(log, "post", {true, true}, slow_hook));
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const Session s = *built;
  *weak = s.inner();
  auto ep = s.start_episode_with("t", {});
  ASSERT_TRUE(ep.has_value());
  const std::vector<double> joints(7, 0.0);
  ep->gate(joints);
  ASSERT_TRUE(wait_status(s, [&](const mirror::Status& st) { return episode_in(st, ep->id(), PhaseKind::Running); }));
  auto terminating = std::async(std::launch::async, [&] { s.terminate_episode(ep->id(), Outcome::Success, "done"); });
  entered.get_future().wait();
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&s] {
      s.shutdown();
      return joined_threads_left();
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), std::vector<std::string>{});
  EXPECT_TRUE(hook_returned.load());
  terminating.get();
}

// Shutdown returns once the verb in progress has returned and the verb
// thread has ended, with every e-stop and hold acknowledged before it
// called, whatever the verb thread was doing.
TEST(Shutdown, WaitsForTheVerbInProgressAndCallsWhatWasAcknowledged) {
  struct Case {
    const char* name;
    bool busy;  // a hold runs until shutdown has begun
    bool estop, hold;
    std::vector<std::string> calls;
    bool hold_shuts_down = false;  // the running hold calls shutdown too
  };
  const std::vector<Case> cases = {
      {"e-stop while a hold runs", true, true, false, {"hold", "estop"}},
      {"e-stop on an idle verb thread", false, true, false, {"estop"}},
      {"hold while a hold runs", true, false, true, {"hold", "hold"}},
      {"only the verb in progress", true, false, false, {"hold"}},
      {"the hold in progress shuts down as well", true, true, false, {"hold", "estop"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CallLog>();
    rtsupport::Latch gate(!c.busy);
    std::atomic<int> holds_returned{0};
    auto weak = std::make_shared<std::weak_ptr<SessionInner>>();
    auto on_hold = [&gate, &holds_returned, weak, &c] {
      gate.wait();
      if (auto inner = weak->lock(); inner && c.hold_shuts_down) Session(inner).shutdown();
      holds_returned.fetch_add(1);
    };
    SessionBuilder b("shutdown-waits");
    b.robot(arm7()).control(fake_robot(log, on_hold));
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value()) << built.error().display();
    const Session s = *built;
    *weak = s.inner();
    if (c.busy) {
      s.inner()->verbs->request(VerbRequest::Hold{});
      ASSERT_TRUE(log->wait_count("hold", 1));
    }
    if (c.estop) {
      ASSERT_TRUE(s.request_estop().has_value());
    }
    if (c.hold) {
      ASSERT_TRUE(s.request_hold("operator").has_value());
    }
    auto shutdown = std::async(std::launch::async, [&] {
      s.shutdown();
      std::vector<std::string> calls;
      for (const auto& call : log->calls()) calls.push_back(call.what);
      return std::tuple(calls, holds_returned.load(), quodra_threads());
    });
    // The verb in progress returns only once shutdown has begun.
    ASSERT_TRUE(wait_status(s, [](const mirror::Status& st) { return st.shutdown; }));
    gate.open();
    const auto [calls, returned, threads] = shutdown.get();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(returned, static_cast<int>(std::ranges::count(c.calls, std::string("hold"))));
    // The verb thread is joined by shutdown, not by the last handle.
    EXPECT_EQ(std::ranges::count(threads, std::string("quodra-verbs")), 0);
    // Nothing more is acknowledged.
    EXPECT_FALSE(s.request_estop().has_value());
    EXPECT_FALSE(s.request_hold("operator").has_value());
  }
}

TEST(Shutdown, DroppingTheLastHandleStopsAndJoins) {
  quodra_test::TempDir tmp;
  auto log = std::make_shared<CallLog>();
  std::optional<quodra_types::ids::EpisodeId> id;
  {
    SessionBuilder b("dropped");
    b.robot(arm7()).control(fake_robot(log)).recording_dir(tmp / "rec");
    auto s = std::move(b).build();
    ASSERT_TRUE(s.has_value());
    auto ep = s->start_episode_with("never shut down", {});
    ASSERT_TRUE(ep.has_value());
    id = ep->id();
    // The episode and the session go out of scope without a shutdown.
  }
  EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());
  const auto rec = read_recording(tmp / "rec");
  ASSERT_TRUE(rec.ok) << rec.error;
  ASSERT_EQ(rec.entries.size(), 1u);
  EXPECT_EQ(rec.entries[0].line.at("episodeId"), id->str());
  EXPECT_EQ(rec.entries[0].line.at("outcome"), "TERMINAL_OUTCOME_UNSPECIFIED");
}

TEST(Shutdown, TheLastHandleDroppedOnASessionThread) {
  auto log = std::make_shared<CallLog>();
  auto holder = std::make_shared<std::optional<Session>>();
  std::atomic<bool> dropped{false};
  // The hold verb lets go of the last handle, on the verb thread.
  auto on_hold = [holder, &dropped] {
    holder->reset();
    dropped.store(true);
  };
  {
    SessionBuilder b("dropped-there");
    b.robot(arm7()).control(fake_robot(log, on_hold));
    auto s = std::move(b).build();
    ASSERT_TRUE(s.has_value());
    *holder = *s;
    s->inner()->verbs->request(VerbRequest::Hold{});
  }
  ASSERT_TRUE(poll_until([&] { return dropped.load(); }));
  EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());
}

}  // namespace
}  // namespace stest
