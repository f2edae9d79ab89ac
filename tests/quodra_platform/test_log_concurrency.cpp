// The logging facade across threads: every event reaches the sink whole and
// in each thread's order, and sinks can be swapped while threads log.
#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_platform/log.hpp"

namespace {

namespace log = quodra_platform::log;

// Runs `body` on a thread whose failures are recorded instead of escaping.
template <class F>
std::thread guarded(std::atomic<int>& failures, F body) {
  // An exception that leaves a thread function ends the process, so it is counted instead. The
  // counter is captured by reference and must outlive the thread; the tests join before it goes
  // out of scope.
  return std::thread([&failures, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const abi::__forced_unwind&) {
      // With glibc, thread cancellation unwinds the stack as this exception. It has to be
      // rethrown, since swallowing it aborts the process.
      throw;
    } catch (...) {
      failures.fetch_add(1);
    }
  });
}

class LogConcurrency : public ::testing::Test {
 protected:
  void TearDown() override { log::clear_sink(); }
};

// Eight threads log 3000 events each through one shared Logger, and the capture is checked after
// they have all been joined.
TEST_F(LogConcurrency, EveryEventArrivesWholeAndInThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  auto sink = std::make_shared<log::CaptureSink>();
  log::install_sink(sink);
  const log::Logger logger("quodra_test::concurrency");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.push_back(guarded(failures, [t, &logger] {
      const std::string name = "thread-" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) logger.warn("tick", {{"thread", name}, {"i", i}});
    }));
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  const auto records = sink->records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the index expected from thread t. Threads may interleave freely, but the events of
  // one thread must count up from 0 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    ASSERT_EQ(r.message, "tick");
    ASSERT_EQ(r.target, "quodra_test::concurrency");
    ASSERT_EQ(r.fields.size(), 2u);
    // Reads the thread number back from the text: "thread-5" without its first seven characters
    // gives 5.
    const int t = std::stoi(r.fields[0].second.substr(std::string("thread-").size()));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(r.fields[1].second, std::to_string(next[t])) << "thread " << t;
    ++next[t];
  }
}

// Four threads log while another cycles through sink a, sink b and no sink at all. How many events
// each sink gets depends on timing, so the checks hold for any interleaving.
TEST_F(LogConcurrency, SinksSwapWhileThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kEach = 4000;
  auto a = std::make_shared<log::CaptureSink>();
  auto b = std::make_shared<log::CaptureSink>(log::Level::Warn);

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(guarded(failures, [t] {
      for (int i = 0; i < kEach; ++i) {
        // Even steps log at Warn and odd ones at Debug, so half of the events are below what sink
        // b accepts.
        log::emit(i % 2 == 0 ? log::Level::Warn : log::Level::Debug, "t", "m", {{"t", t}, {"i", i}});
      }
    }));
  }
  auto swapper = guarded(failures, [&] {
    int n = 0;
    while (!stop.load()) {
      switch (n++ % 3) {
        case 0:
          log::install_sink(a);
          break;
        case 1:
          log::install_sink(b);
          break;
        default:
          log::clear_sink();
      }
    }
  });
  for (auto& th : threads) th.join();
  // Set after the logging threads have been joined, so the swapping goes on for as long as they
  // log.
  stop.store(true);
  swapper.join();
  ASSERT_EQ(failures.load(), 0);

  // Both fields must be present in each record, even when the sink was being replaced during the
  // call.
  for (const auto& r : a->records()) {
    ASSERT_EQ(r.fields.size(), 2u);
  }
  for (const auto& r : b->records()) {
    ASSERT_EQ(r.level, log::Level::Warn);  // b never sees what it did not ask for
    ASSERT_EQ(r.fields.size(), 2u);
  }
  // An upper bound of 16000: events logged with no sink, or at Debug while b was installed, are
  // dropped. A larger sum would mean that an event was delivered twice.
  EXPECT_LE(a->size() + b->size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
