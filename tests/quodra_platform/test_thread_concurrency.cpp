// Joinable named threads: stop flag, exited latch, joins from anywhere
// (the thread itself included), and threads ended by pthread_exit.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_platform/thread.hpp"

namespace {

namespace qt = quodra_platform::thread;
using namespace std::chrono_literals;

// Polls `cond` for up to `limit`; true as soon as it holds.
bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// OS names of this process's live threads that start with `prefix`.
std::vector<std::string> live_threads_named(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// A name unique to one test, as the OS shows it.
std::string os_named(const std::string& full) { return qt::os_name(full); }

TEST(JoinHandle, BodySeesTheStopFlagAndTheLatchFollowsItsEnd) {
  std::atomic<bool> started{false};
  qt::JoinHandle h = qt::spawn_joinable("quodra-jh-stop", "spawn test", [&](qt::StopToken stop) {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(poll_until([&] { return started.load(); }));
  EXPECT_FALSE(h.exited());
  EXPECT_FALSE(h.stop_requested());
  EXPECT_FALSE(h.is_current());
  h.request_stop();
  EXPECT_TRUE(h.stop_requested());
  ASSERT_TRUE(poll_until([&] { return h.exited(); }));
  h.join();
  EXPECT_FALSE(h.joinable());
  h.join();  // a second join does nothing
}

TEST(JoinHandle, CapturesAreReleasedBeforeTheLatch) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> released_when_exited{false};
  qt::JoinHandle h = qt::spawn_joinable("quodra-jh-capture", "spawn test", [p = std::move(owned)] { (void)p; });
  ASSERT_TRUE(poll_until([&] { return h.exited(); }));
  released_when_exited = watch.expired();
  h.join();
  EXPECT_TRUE(released_when_exited.load());
}

TEST(JoinHandle, BodiesThatThrowOrEndByPthreadExitLeaveTheProcessRunning) {
  struct Case {
    std::string name;
    std::function<void()> body;
  };
  const std::vector<Case> cases = {
      {"throws a standard exception", [] { throw std::runtime_error("boom"); }},
      {"throws something else", [] { throw 42; }},
      {"ends by pthread_exit", [] { ::pthread_exit(nullptr); }},
      {"ends by pthread_exit under a handler",
       [] {
         try {
           ::pthread_exit(nullptr);
         } catch (...) {
           throw;  // what a careful caller does with a forced unwind
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> after{false};
    qt::JoinHandle h = qt::spawn_joinable("quodra-jh-end", "spawn test", [&] {
      c.body();
      after = true;
    });
    h.join();
    EXPECT_TRUE(h.exited());
    EXPECT_FALSE(after.load());
    // The plain spawn has the same guard.
    std::thread t = qt::spawn("quodra-t-end", "spawn test", [&] {
      c.body();
      after = true;
    });
    t.join();
    EXPECT_FALSE(after.load());
  }
}

TEST(JoinHandle, JoinFromItsOwnThreadNeverDeadlocksAndTheThreadIsStillJoined) {
  const std::string name = "quodra-self-join";
  auto holder = std::make_shared<qt::JoinHandle>();
  std::atomic<bool> go{false};
  std::atomic<bool> was_current{false};
  std::atomic<bool> returned{false};
  *holder = qt::spawn_joinable(name, "spawn test", [&, holder] {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    was_current = holder->is_current();
    holder->join();  // on itself: handed to the reaper
    returned = true;
  });
  go = true;
  ASSERT_TRUE(poll_until([&] { return returned.load(); }));
  EXPECT_TRUE(was_current.load());
  EXPECT_FALSE(holder->joinable());
  holder.reset();
  // Nothing of ours is left running: neither the thread nor the reaper.
  EXPECT_TRUE(poll_until([&] { return live_threads_named(os_named(name)).empty(); }));
  EXPECT_TRUE(poll_until([&] { return live_threads_named(os_named("quodra-reaper")).empty(); }));
}

TEST(JoinHandle, DroppingTheLastHandleOnItsOwnThreadIsSafe) {
  // The handle's owner lets go of it on the thread the handle holds, as
  // when a session's last reference goes on one of its own threads.
  struct Owner {
    qt::JoinHandle h;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::shared_ptr<Owner>* slot = new std::shared_ptr<Owner>(owner);
  owner->h = qt::spawn_joinable("quodra-self-drop", "spawn test", [&, slot] {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    delete slot;  // the last reference: ~JoinHandle runs here
    done = true;
  });
  owner.reset();
  go = true;
  ASSERT_TRUE(poll_until([&] { return done.load(); }));
  EXPECT_TRUE(poll_until([&] { return live_threads_named(os_named("quodra-self-drop")).empty(); }));
}

TEST(JoinHandle, ManyThreadsJoiningThemselvesAreAllReaped) {
  constexpr int N = 16;
  std::vector<std::shared_ptr<qt::JoinHandle>> handles;
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  for (int i = 0; i < N; ++i) handles.push_back(std::make_shared<qt::JoinHandle>());
  for (int i = 0; i < N; ++i) {
    *handles[i] = qt::spawn_joinable("quodra-many-self", "spawn test", [&, h = handles[i]] {
      while (!go.load()) std::this_thread::sleep_for(1ms);
      h->join();
      ++done;
    });
  }
  go = true;
  ASSERT_TRUE(poll_until([&] { return done.load() == N; }));
  handles.clear();
  EXPECT_TRUE(poll_until([&] { return live_threads_named(os_named("quodra-many-self")).empty(); }));
  // Later hand-overs start a fresh reaper once the last one went idle.
  ASSERT_TRUE(poll_until([&] { return live_threads_named(os_named("quodra-reaper")).empty(); }));
  auto again = std::make_shared<qt::JoinHandle>();
  std::atomic<bool> stored{false};
  std::atomic<bool> ok{false};
  *again = qt::spawn_joinable("quodra-again-self", "spawn test", [&, again] {
    while (!stored.load()) std::this_thread::sleep_for(1ms);
    again->join();
    ok = true;
  });
  stored = true;
  ASSERT_TRUE(poll_until([&] { return ok.load(); }));
  again.reset();
  EXPECT_TRUE(poll_until([&] { return live_threads_named(os_named("quodra-again-self")).empty(); }));
}

TEST(JoinHandle, DestroyingAJoinableHandleJoinsIt) {
  std::atomic<bool> ended{false};
  {
    qt::JoinHandle h = qt::spawn_joinable("quodra-jh-drop", "spawn test", [&] {
      std::this_thread::sleep_for(20ms);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
  // Move-assigning over a held thread joins that one first.
  std::atomic<int> runs{0};
  qt::JoinHandle a = qt::spawn_joinable("quodra-jh-a", "spawn test", [&] {
    std::this_thread::sleep_for(10ms);
    ++runs;
  });
  a = qt::spawn_joinable("quodra-jh-b", "spawn test", [&] { ++runs; });
  EXPECT_GE(runs.load(), 1);
  a.join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(JoinHandle, RunsTheBodyUnderItsName) {
  std::string seen;
  qt::JoinHandle h =
      qt::spawn_joinable("quodra-verb-outcomes", "spawn test", [&] { seen = qt::current_os_name(); });
  h.join();
  EXPECT_EQ(seen, qt::os_name("quodra-verb-outcomes"));
}

}  // namespace
