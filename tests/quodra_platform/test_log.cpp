// The logging facade: silent and free without a sink, exact events with one,
// and robust against sinks that throw, log themselves or log while dying.
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_platform/log.hpp"

namespace {

namespace log = quodra_platform::log;
using log::Level;

// A value whose rendering is observable: counts display() calls.
struct Counted {
  // Mutable so that the const display() can still count its calls.
  mutable int calls = 0;
  std::string text = "rendered";
  std::string display() const {
    ++calls;
    return text;
  }
};

// The installed sink is shared by the whole process, so it is cleared on both sides of a test: a
// sink left behind would receive the next test's events.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::clear_sink(); }
  void TearDown() override { log::clear_sink(); }
};

// Covers the three ways to log: emit with a level, the free functions and a Logger. Seven calls
// carry the value, and its counter must still be 0 afterwards.
TEST_F(LogTest, WithoutASinkNothingIsRendered) {
  Counted value;
  const log::Logger logger("quodra_test");
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_FALSE(log::enabled(l)) << log::level_name(l);
    log::emit(l, "quodra_test", "message", {{"value", value}});
  }
  log::warn("free", {{"value", value}});
  logger.error("logger", {{"value", value}});
  EXPECT_EQ(value.calls, 0);
  EXPECT_EQ(log::current_sink(), nullptr);
}

// Sends one event with a field of each supported kind here and one bare event, then compares what
// was captured exactly.
TEST_F(LogTest, InstalledSinkReceivesMessageTargetLevelAndFields) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::install_sink(sink);
  Counted shown;
  const std::string owned = "wrist";
  const log::Logger logger("quodra_runtime::media_uplink");
  // The field kinds are easy to mix up in overload resolution: a string literal converts to bool
  // by a standard conversion, so "literal" must come out as "text" and not "true". The two 64-bit
  // limits show that neither signedness nor width is lost.
  logger.warn("push_frame failed; dropping frame",
              {{"camera", owned},
               {"literal", "text"},
               {"view", std::string_view("a\"b")},
               {"yes", true},
               {"no", false},
               {"neg", -42},
               {"big", std::numeric_limits<std::uint64_t>::max()},
               {"small", std::int64_t{std::numeric_limits<std::int64_t>::min()}},
               {"ratio", 0.25},
               {"error", shown}});
  log::info("no target");

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  const log::Record& r = records[0];
  EXPECT_EQ(r.level, Level::Warn);
  EXPECT_EQ(r.target, "quodra_runtime::media_uplink");
  EXPECT_EQ(r.message, "push_frame failed; dropping frame");
  // Fields are compared as an ordered list of pairs, so they must arrive in the order given at the
  // call.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"camera", "wrist"},
      {"literal", "text"},
      {"view", "a\"b"},
      {"yes", "true"},
      {"no", "false"},
      {"neg", "-42"},
      {"big", "18446744073709551615"},
      {"small", "-9223372036854775808"},
      {"ratio", "0.25"},
      {"error", "rendered"},
  };
  EXPECT_EQ(r.fields, want);
  EXPECT_EQ(r.field("error"), "rendered");
  EXPECT_EQ(r.field("absent"), std::nullopt);
  // Exactly one rendering per delivered event.
  EXPECT_EQ(shown.calls, 1);

  EXPECT_EQ(records[1].level, Level::Info);
  // A free function has no Logger to supply a target, so the target is empty.
  EXPECT_EQ(records[1].target, "");
  EXPECT_EQ(records[1].message, "no target");
  EXPECT_TRUE(records[1].fields.empty());
}

// A sink gets events up to its own level, that level included: a Warn sink takes Error and Warn
// but not Info or Trace.
TEST_F(LogTest, SinkLevelFiltersBeforeRendering) {
  struct Case {
    Level sink_max;
    Level event;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {Level::Warn, Level::Error, true},  {Level::Warn, Level::Warn, true},   {Level::Warn, Level::Info, false},
      {Level::Warn, Level::Trace, false}, {Level::Error, Level::Warn, false}, {Level::Trace, Level::Trace, true},
      {Level::Info, Level::Debug, false}, {Level::Debug, Level::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(log::level_name(c.sink_max)) + " sink, " + std::string(log::level_name(c.event)));
    auto sink = std::make_shared<log::CaptureSink>(c.sink_max);
    log::install_sink(sink);
    Counted value;
    // Three views of one decision must agree: what enabled() answers, whether the sink got the
    // event, and whether the field was rendered.
    EXPECT_EQ(log::enabled(c.event), c.delivered);
    log::emit(c.event, "t", "m", {{"v", value}});
    EXPECT_EQ(sink->size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(value.calls, c.delivered ? 1 : 0);
  }
}

TEST_F(LogTest, ClearingOrReplacingStopsDelivery) {
  auto first = std::make_shared<log::CaptureSink>();
  auto second = std::make_shared<log::CaptureSink>();
  log::install_sink(first);
  log::warn("one");
  log::install_sink(second);
  log::warn("two");
  // Installing a null sink has the same effect as clearing: "three" reaches neither sink and
  // enabled() turns false even for Error.
  log::install_sink(nullptr);
  log::warn("three");
  EXPECT_FALSE(log::enabled(Level::Error));
  log::install_sink(first);
  log::clear_sink();
  log::warn("four");

  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->records()[0].message, "one");
  ASSERT_EQ(second->size(), 1u);
  // take() hands out the records and empties the sink, which the size check below relies on.
  EXPECT_EQ(second->take()[0].message, "two");
  EXPECT_EQ(second->size(), 0u);
}

TEST_F(LogTest, ScopedSinkPutsBackThePreviousSink) {
  auto outer = std::make_shared<log::CaptureSink>();
  log::install_sink(outer);
  {
    auto inner = std::make_shared<log::CaptureSink>(Level::Error);
    log::ScopedSink scoped(inner);
    // Dropped by the inner sink's Error level. It does not fall through to the outer sink either,
    // which ends up with one record.
    log::warn("filtered by the inner sink");
    log::error("inner");
    EXPECT_EQ(inner->size(), 1u);
  }
  log::warn("outer");
  ASSERT_EQ(outer->size(), 1u);
  EXPECT_EQ(outer->records()[0].message, "outer");
  // Trace is enabled again, so the outer sink's level came back along with the sink.
  EXPECT_TRUE(log::enabled(Level::Trace));
}

// Two events, with and without fields, and two writes counted: a throw is swallowed, and the sink
// stays installed for the next event.
TEST_F(LogTest, ThrowingSinkNeverReachesTheCaller) {
  struct Throwing : log::Sink {
    int writes = 0;
    void write(const log::Event&) override {
      ++writes;
      throw std::runtime_error("sink broke");
    }
  };
  auto sink = std::make_shared<Throwing>();
  log::install_sink(sink);
  EXPECT_NO_THROW(log::warn("a", {{"k", 1}}));
  EXPECT_NO_THROW(log::warn("b"));
  EXPECT_EQ(sink->writes, 2);
}

TEST_F(LogTest, SinkMayLogFromWriteAndFromItsDestructor) {
  // Either would deadlock if the facade held its lock around the sink.
  struct Reentrant : log::Sink {
    // Held through a shared pointer of its own so the test can still read the records after this
    // sink is destroyed.
    std::shared_ptr<log::CaptureSink> seen = std::make_shared<log::CaptureSink>();
    int depth = 0;
    void write(const log::Event& e) override {
      seen->write(e);
      // The depth guard stops endless recursion. The outer write sees 0 and logs; the nested write
      // sees 1 and does not. Each write lowers the count again on its way out.
      if (depth++ == 0) log::info("from inside write");
      --depth;
    }
    ~Reentrant() override { log::error("from the destructor"); }
  };
  auto sink = std::make_shared<Reentrant>();
  // Copied out before the move below leaves `sink` null.
  auto seen = sink->seen;
  // Moved, not copied, so the test keeps no reference of its own. Otherwise clear_sink() would not
  // destroy the sink and the destructor would not log inside the test.
  log::install_sink(std::move(sink));
  log::warn("outer");
  log::clear_sink();  // drops the last reference: the destructor logs to no sink

  const auto records = seen->records();
  // Two records, not three: the destructor's message found no sink installed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "outer");
  EXPECT_EQ(records[1].message, "from inside write");
}

}  // namespace
