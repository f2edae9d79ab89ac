// The priority path to the safety verbs: request_hold and request_estop
// raise the verb dispatcher's flags, which the verb thread serves before
// anything queued; refusals come before any flag is touched.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interventions_fixture.hpp"
#include "quodra_runtime/reports.hpp"

namespace {

using namespace ivfix;
using quodra_runtime::verbs::ControlRegistry;
using quodra_runtime::verbs::EstopEntry;
using quodra_runtime::verbs::VerbDispatch;
using quodra_runtime::verbs::VerbOutcome;
using quodra_runtime::verbs::VerbResult;

struct Dispatch {
  std::shared_ptr<NameLog> log = std::make_shared<NameLog>();  // "estop", "hold"
  std::shared_ptr<RecordingSend> send = std::make_shared<RecordingSend>();
  std::pair<Sender<VerbOutcome>, Receiver<VerbOutcome>> outcomes = quodra_platform::channel::unbounded<VerbOutcome>();
  std::unique_ptr<VerbDispatch> verbs;
  std::shared_ptr<Mirror> mirror = Mirror::make();
  FakeClock fake{T0};

  Dispatch() {
    ControlRegistry reg;
    reg.send = send;
    reg.hold = std::make_shared<LoggedUnit>(log, "hold");
    reg.estop = EstopEntry{std::make_shared<LoggedUnit>(log, "estop"), false, std::nullopt};
    verbs = VerbDispatch::spawn(std::move(reg), RuntimeClock(fake), outcomes.first);
  }
  void send_request(std::uint64_t seq) {
    auto c = std::make_shared<quodra_types::action::ActionChunk>();
    c->seq = seq;
    verbs->request(quodra_types::verb::VerbRequest(quodra_types::verb::VerbRequest::Send{std::move(c)}));
  }
};

std::string outcome(const quodra_runtime::reports::Result& r) { return r ? "ok" : r.error().display(); }

// The robot is busy with one send and two more are queued when the
// operator hits e-stop, then hold: the e-stop is called at once, beside the
// send, the hold next; the queued sends never run at all (they were meant
// for the motion that was stopped).
TEST(PriorityRequests, EstopThenHoldGoAheadOfQueuedSends) {
  Dispatch d;
  d.send->block();
  d.send_request(1);
  ASSERT_TRUE(poll_until([&] { return d.send->inside(); }));
  d.send_request(2);
  d.send_request(3);
  EXPECT_EQ(outcome(quodra_runtime::reports::request_estop(*d.mirror, *d.verbs)), "ok");
  // The e-stop does not wait for the send that runs.
  ASSERT_TRUE(poll_until([&] { return d.log->calls().size() == 1; }));
  EXPECT_TRUE(d.send->inside());
  EXPECT_EQ(outcome(quodra_runtime::reports::request_hold("stop now", *d.mirror, *d.verbs)), "ok");
  d.send->release();
  ASSERT_TRUE(poll_until([&] { return d.log->calls().size() == 2; }));
  EXPECT_EQ(d.log->calls(), (std::vector<std::string>{"estop", "hold"}));
  // A marker sent afterwards, once an episode opened after the e-stop,
  // runs; the two stale sends never did.
  d.verbs->gate()->set_send_baseline(d.verbs->gate()->opening_baseline());
  d.send_request(4);
  ASSERT_TRUE(poll_until([&] { return d.send->count() == 2; }));
  const auto sends = d.send->calls();
  EXPECT_EQ(sends[0].chunk.seq, 1u);
  EXPECT_EQ(sends[1].chunk.seq, 4u);
}

TEST(PriorityRequests, RefusalsComeFirstAndTouchNoFlag) {
  struct Case {
    const char* name;
    bool shutdown;
    std::string reason;
    std::string hold;   // outcome of request_hold
    std::string estop;  // outcome of request_estop
  };
  const std::string bad = "invalid hold request: reason must be non-empty and at most 1024 UTF-8 bytes";
  const std::vector<Case> cases = {
      {"live, good reason", false, "operator", "ok", "ok"},
      {"live, 1025-byte reason", false, std::string(1025, 'r'), bad, "ok"},
      {"live, blank reason", false, " \t ", bad, "ok"},
      // While shutdown waits for the verb threads an e-stop is still called.
      {"shutting down, good reason", true, "operator", "the session is shutting down", "ok"},
      {"shutting down, bad reason: the reason is reported first", true, "", bad, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch d;
    d.mirror->update([&](Status& s) { s.shutdown = c.shutdown; });
    EXPECT_EQ(outcome(quodra_runtime::reports::request_hold(c.reason, *d.mirror, *d.verbs)), c.hold);
    EXPECT_EQ(outcome(quodra_runtime::reports::request_estop(*d.mirror, *d.verbs)), c.estop);
    std::vector<std::string> expected;
    if (c.estop == "ok") expected.push_back("estop");
    if (c.hold == "ok") expected.push_back("hold");  // sorted: the two flags may be served in either order
    ASSERT_TRUE(poll_until([&] { return d.log->calls().size() >= expected.size(); }));
    // The e-stop returned: an episode opening now is not an e-stopped one.
    ASSERT_TRUE(poll_until([&] {
      return (d.verbs->gate()->halt_word() & quodra_gate::gate::GateShared::ESTOP_PENDING) == 0;
    }));
    // Queued after the raised flags were served (and after an episode
    // opened since the e-stop), a send runs; by then any flag raised by
    // mistake would have been served too.
    d.verbs->gate()->set_send_baseline(d.verbs->gate()->opening_baseline());
    d.send_request(9);
    ASSERT_TRUE(poll_until([&] { return d.send->count() == 1; }));
    auto calls = d.log->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, expected);
  }
}

}  // namespace
