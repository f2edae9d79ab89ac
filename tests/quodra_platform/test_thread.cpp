/*
 * Tests named threads: how a full name is shortened for the operating system, that a spawned body
 * runs under that name, and that a body may throw or own move-only data. Each thread is joined
 * before its results are read, which makes plain captured variables enough.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_platform/thread.hpp"

namespace {

namespace qt = quodra_platform::thread;

TEST(NamedThread, OsNameIsTheFirstFifteenBytes) {
  struct Case {
    std::string full, os;
  };
  const std::vector<Case> cases = {
      {"quodra-reducer", "quodra-reducer"},
      {"quodra-tripwire", "quodra-tripwire"},  // exactly 15 bytes
      {"quodra-controlplane-grpc", "quodra-controlp"},
      {"quodra-media-uplink", "quodra-media-up"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qt::os_name(c.full), c.os);
  }
}

TEST(NamedThread, RunsTheBodyUnderItsName) {
  for (const std::string full : {"quodra-controlplane-grpc", "quodra-verbs"}) {
    std::string seen;
    std::thread t = qt::spawn(full, "spawn test", [&seen] { seen = qt::current_os_name(); });
    t.join();
    EXPECT_EQ(seen, qt::os_name(full));
  }
}

TEST(NamedThread, AFailingBodyEndsOnlyItsThread) {
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  // An exception leaving a std::thread's function would terminate the process, so spawn has to
  // catch it. The second body throws an int, which a handler for std::exception alone would miss.
  threads.push_back(qt::spawn("quodra-throws", "spawn test", [&] {
    ++ran;
    throw std::runtime_error("boom");
  }));
  threads.push_back(qt::spawn("quodra-throws", "spawn test", [&] {
    ++ran;
    throw 42;
  }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(NamedThread, BodyOwnsMoveOnlyCaptures) {
  auto p = std::make_unique<int>(7);
  int got = 0;
  // A lambda holding a unique_ptr cannot be copied, so this compiles only while spawn moves the
  // body through.
  std::thread t = qt::spawn("quodra-owner", "spawn test", [q = std::move(p), &got] { got = *q; });
  t.join();
  EXPECT_EQ(got, 7);
}

}  // namespace
