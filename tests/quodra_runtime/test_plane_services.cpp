// The plane services (named task sessions, workspace artifacts, calibration
// measurements) and the chat inbox: every refusal of a request with its exact
// text, and what the plane sends run through the real client, gRPC transport
// and plane pump into the inboxes, row by row, as callers see it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/strings/str_cat.h>

#include <cmath>
#include <limits>

#include "plane_fixture.hpp"
#include "quodra_runtime/plane_events.hpp"

namespace {

using namespace planefix;
namespace pe = quodra_runtime::plane_events;

// ------------------------------------------------------------------ building requests

pb::TaskSessionRequest task(const std::string& rid, int kind, const std::string& ts = "", const std::string& name = "",
                            const std::string& text = "") {
  // The kind arrives as a plain int and is cast, so a row can send numbers that the constants
  // below do not name, such as 0 or 6. Arguments left out stay empty strings, which is how a row
  // says that a field is absent.
  pb::TaskSessionRequest r;
  r.set_request_id(rid);
  r.set_kind(static_cast<pb::TaskSessionRequestKind>(kind));
  r.set_task_session_id(ts);
  r.set_name(name);
  r.set_text(text);
  return r;
}
pb::WorkspaceArtifactRequest artifact(const std::string& rid, int graphs, const std::string& graph = "g",
                                      const std::string& calibration = "") {
  // The same graph id is added `graphs` times, so the count can be tested apart from the ids; 32
  // copies of "g" are accepted, which shows that duplicates are no reason for refusal. An empty
  // `calibration` adds no name at all rather than an empty one.
  pb::WorkspaceArtifactRequest r;
  r.set_request_id(rid);
  for (int i = 0; i < graphs; ++i) r.add_graph_ids(graph);
  if (!calibration.empty()) r.add_calibration_names(calibration);
  return r;
}
pb::CalibrationMeasurement measurement(std::function<void(pb::CalibrationMeasurement&)> change = {}) {
  // The message starts out valid and `change` runs last, so a row can spoil or clear exactly one
  // field and any refusal is due to that field. Depth is left unset here: it is optional, and the
  // row without depth sends this message as it stands.
  pb::CalibrationMeasurement m;
  m.set_calibration_id("cal-1");
  m.set_sample_id("s-1");
  m.set_camera("wrist");
  m.set_frame_seq(7);
  m.set_t_ns(5);
  m.set_frame_id("wrist_camera");
  m.mutable_point()->set_x(0.1);
  m.mutable_point()->set_y(0.2);
  m.mutable_point()->set_z(0.3);
  if (change) change(m);
  return m;
}

// Numbers handed to task() as its kind. The two just outside this range are refused differently: 6
// gives KIND, while 0 passes as a known kind and then fails with MISMATCH because no operation
// fits it.
constexpr int CREATE = 1, MESSAGE = 2, INTERJECT = 3, INTERRUPT = 4, HISTORY = 5;
// These texts are compared whole with what display() returns, so the part before the colon counts
// as well: bad input is "invalid optional plane request", a missing service is "optional plane
// service unavailable". A change of wording in the runtime has to be made here too.
const std::string BOUNDS = "invalid optional plane request: task request fields exceed their protocol bounds";
const std::string KIND = "invalid optional plane request: unknown task session request kind";
const std::string MISMATCH = "invalid optional plane request: task request fields do not match its operation";
const std::string ARTIFACT_BOUNDS = "invalid optional plane request: workspace artifact request exceeds protocol bounds";
const std::string POINT = "invalid optional plane request: calibration point is required";
const std::string CAL_BOUNDS =
    "invalid optional plane request: calibration measurement is incomplete, non-finite, or out of bounds";
const std::string NO_TASKS = "optional plane service unavailable: this connection did not negotiate named task sessions";
const std::string NO_ARTIFACTS =
    "optional plane service unavailable: this connection did not negotiate workspace artifacts";
const std::string NO_CALIBRATION =
    "optional plane service unavailable: this connection did not negotiate calibration measurements";
// Shares its opening with the missing-service texts, although the service was negotiated: the
// request itself is well formed and just cannot be taken while its id is in use.
const std::string OUTSTANDING = "optional plane service unavailable: this task request_id is already outstanding";

// One call of a plane-service operation; its refusal text, empty when sent.
struct Submit {
  std::string name;
  // Takes the session as an argument so that one row can be run against three sessions:
  // negotiated, bare and offline.
  std::function<std::expected<void, quodra_runtime::RuntimeError>(const Session&)> call;
  std::string refusal;
};

// Success becomes the empty string, so one comparison covers both whether a call was refused and
// with which text.
std::string outcome(const std::expected<void, quodra_runtime::RuntimeError>& r) {
  return r ? std::string() : r.error().display();
}

TEST(PlaneServiceRequests, EveryRefusalWithItsText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The request is captured by value: task() returns a temporary that is gone once the row is
  // built, and the closure is called several times, each call with the same content.
  auto t = [](pb::TaskSessionRequest r) {
    return [r](const Session& s) { return s.submit_task_session(r); };
  };
  auto a = [](pb::WorkspaceArtifactRequest r) {
    return [r](const Session& s) { return s.request_workspace_artifact(r); };
  };
  auto m = [](pb::CalibrationMeasurement r) {
    return [r](const Session& s) { return s.submit_calibration_measurement(r); };
  };
  // Rows run from top to bottom against the same sessions, so order matters: the second "t18" is
  // refused because the row before it left that id outstanding. Accepted task rows therefore need
  // ids of their own. Limits are tried on both sides where a row is accepted at the edge, such as
  // 128 and 129 bytes for a request id or 4096 and 4097 for a text. In the UTF-8 row, the byte e9
  // opens a three-byte sequence that never continues. The blank name ends in U+3000, so blanks
  // reach beyond ASCII.
  const std::vector<Submit> rows = {
      {"request id empty", t(task("", CREATE, "", "n")), BOUNDS},
      {"request id 129 bytes", t(task(std::string(129, 'r'), CREATE, "", "n")), BOUNDS},
      {"request id 128 bytes", t(task(std::string(128, 'r'), CREATE, "", "n")), ""},
      {"task session id 201 bytes", t(task("t1", MESSAGE, std::string(201, 's'), "", "hi")), BOUNDS},
      {"name 201 bytes", t(task("t2", CREATE, "", std::string(201, 'n'))), BOUNDS},
      {"text 4097 bytes", t(task("t3", MESSAGE, "ts", "", std::string(4097, 'x'))), BOUNDS},
      {"text 4096 bytes", t(task("t4", MESSAGE, "ts", "", std::string(4096, 'x'))), ""},
      {"text not UTF-8", t(task("t5", MESSAGE, "ts", "", "caf\xe9")), BOUNDS},
      {"kind 6", t(task("t6", 6, "ts")), KIND},
      {"kind unspecified", t(task("t7", 0, "ts")), MISMATCH},
      {"create with a blank name", t(task("t8", CREATE, "", " \t\u3000")), MISMATCH},
      {"create with a text", t(task("t9", CREATE, "", "n", "x")), MISMATCH},
      {"create", t(task("t10", CREATE, "", "n")), ""},
      {"message without a session", t(task("t11", MESSAGE, "", "", "hi")), MISMATCH},
      {"message of blanks", t(task("t12", MESSAGE, "ts", "", "   ")), MISMATCH},
      {"message", t(task("t13", MESSAGE, "ts", "", "hi")), ""},
      {"interject", t(task("t14", INTERJECT, "ts", "", "stop that")), ""},
      {"interrupt with a text", t(task("t15", INTERRUPT, "ts", "", "x")), MISMATCH},
      {"interrupt", t(task("t16", INTERRUPT, "ts")), ""},
      {"history with a text", t(task("t17", HISTORY, "ts", "", "x")), MISMATCH},
      {"history", t(task("t18", HISTORY, "ts")), ""},
      {"same request id while outstanding", t(task("t18", HISTORY, "ts")), OUTSTANDING},
      {"artifact request id empty", a(artifact("", 1)), ARTIFACT_BOUNDS},
      {"artifact with 33 graphs", a(artifact("a1", 33)), ARTIFACT_BOUNDS},
      {"artifact with 32 graphs", a(artifact("a2", 32)), ""},
      {"artifact with an empty graph id", a(artifact("a3", 1, "")), ARTIFACT_BOUNDS},
      {"artifact with a calibration name of 129 bytes", a(artifact("a4", 0, "g", std::string(129, 'c'))),
       ARTIFACT_BOUNDS},
      {"measurement without point", m(measurement([](auto& x) { x.clear_point(); })), POINT},
      {"measurement with depth 0", m(measurement([](auto& x) { x.set_depth_m(0); })), CAL_BOUNDS},
      {"measurement with infinite depth", m(measurement([&](auto& x) { x.set_depth_m(inf); })), CAL_BOUNDS},
      {"measurement with a NaN coordinate", m(measurement([&](auto& x) { x.mutable_point()->set_y(nan); })),
       CAL_BOUNDS},
      {"measurement before the session began", m(measurement([](auto& x) { x.set_t_ns(-1); })), CAL_BOUNDS},
      {"measurement without frame id", m(measurement([](auto& x) { x.set_frame_id(""); })), CAL_BOUNDS},
      {"measurement with a frame id of 257 bytes",
       m(measurement([](auto& x) { x.set_frame_id(std::string(257, 'f')); })), CAL_BOUNDS},
      {"measurement with a camera of 129 bytes", m(measurement([](auto& x) { x.set_camera(std::string(129, 'c')); })),
       CAL_BOUNDS},
      {"measurement with depth", m(measurement([](auto& x) { x.set_depth_m(0.8); })), ""},
      {"measurement without depth", m(measurement()), ""},
  };

  PlaneSession negotiated({kAllFeatures});
  ASSERT_TRUE(negotiated.registered());
  PlaneSession bare;  // the plane negotiated nothing
  ASSERT_TRUE(bare.registered());
  quodra_runtime::session::SessionBuilder b("proj-1");
  b.robot(robot());
  Session offline = *std::move(b).build();  // no transport at all

  // Counts the rows expected to be sent: seven task requests, one artifact request and two
  // measurements, 10 in all. The plane must have received the same number.
  std::size_t sent = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.call(negotiated.session)), row.refusal);
    sent += row.refusal.empty();
    // Without negotiation only bad input is told apart; the rest is refused
    // as unavailable, and nothing is sent.
    if (row.refusal.empty() || row.refusal == OUTSTANDING) {
      // rfind(prefix, 0) == 0 asks whether the name starts with the prefix. Row names are thus
      // more than labels here: an artifact or measurement row has to begin with that word, or it
      // is held against the text for task sessions.
      const std::string& service = row.name.rfind("artifact", 0) == 0      ? NO_ARTIFACTS
                                   : row.name.rfind("measurement", 0) == 0 ? NO_CALIBRATION
                                                                           : NO_TASKS;
      // The repeated "t18" lands here as well. On these two sessions its first submission was
      // refused, so no id became outstanding and the answer is the missing service, not
      // OUTSTANDING.
      EXPECT_EQ(outcome(row.call(bare.session)), service);
      EXPECT_EQ(outcome(row.call(offline)), service);
    } else {
      EXPECT_EQ(outcome(row.call(bare.session)), row.refusal);
      EXPECT_EQ(outcome(row.call(offline)), row.refusal);
    }
  }
  // What was accepted reached the plane, in order.
  std::size_t got = 0;
  ASSERT_TRUE(poll_until([&] {
    // received() is read afresh on each poll and counted from its start, so the count must go back
    // to zero; otherwise messages seen by an earlier poll would be added again.
    got = 0;
    for (const auto& msg : negotiated.plane->received("gate")) {
      got += msg.has("task_session_request") || msg.has("workspace_artifact_request") ||
             msg.has("calibration_measurement");
    }
    // Uses >= so that a surplus also ends the wait; the equality check that follows then reports
    // it at once instead of after a time-out.
    return got >= sent;
  }));
  EXPECT_EQ(got, sent);
  for (const auto& msg : bare.plane->received("gate")) EXPECT_FALSE(msg.has("task_session_request"));

  // Task requests are refused after shutdown; the other two do not look.
  offline.shutdown();
  negotiated.session.shutdown();
  // The request is well formed and its id is new, which leaves the shutdown as the sole ground for
  // refusal.
  EXPECT_EQ(outcome(negotiated.session.submit_task_session(task("late", CREATE, "", "n"))),
            "the session is shutting down");
  EXPECT_EQ(outcome(negotiated.session.request_workspace_artifact(artifact("late", 1))), "");
}

// ------------------------------------------------------------------ inboxes over the plane

std::string calibration_update(const std::string& id, std::uint64_t seq, int kind = 1, const std::string& extra = "") {
  // `extra` is pasted in just before the closing braces, so it must start with a comma and hold
  // complete JSON members. The other message builders below follow the same rule.
  return R"({"calibration_update": {"calibration_id": )" + q(id) + R"(, "kind": )" + std::to_string(kind) +
         R"(, "sequence": )" + std::to_string(seq) + extra + "}}";
}

// One message from the plane, and whether an inbox keeps it.
struct InboxRow {
  std::string name;
  std::string message;
  // True when the row should raise the count read from the inbox by one, false when the count
  // should stay as it was.
  bool kept;
};

// Pushes `message`, then a calibration update of the sentinel id, and waits
// for the sentinel: the message was handled by then.
struct Pusher {
  // Held by reference, so the session must outlive the Pusher. Use one Pusher per session: the
  // sentinel's sequence starts from 0 here, and a second one would send sequence 1 again, which
  // the inbox drops as not newer, leaving push() to wait in vain.
  PlaneSession& ps;
  std::uint64_t seq = 0;
  void push(const std::string& message) {
    ps.plane->push("gate", message);
    // Raised before each sentinel because an update is kept only if its sequence is above the last
    // one for its id.
    ++seq;
    ps.plane->push("gate", calibration_update("sentinel", seq));
    // Asking for what follows seq - 1 yields just the sentinel sent now: on the third push it asks
    // after 2 and gets 3. The 20 seconds are an upper bound, as the query returns once the update
    // is there.
    ASSERT_EQ(ps.session.calibration_updates("sentinel", seq - 1, 20 * S).size(), 1u);
  }
  // Pushes the rows in order; after each, `held()` is the number kept so far.
  void push_rows(const std::vector<InboxRow>& rows, const std::function<std::size_t()>& held) {
    // A running total, so `held` must count everything kept since the first row. It can query with
    // a zero time-out, since push() has already waited until the row was handled.
    std::size_t kept = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      push(row.message);
      kept += row.kept;
      EXPECT_EQ(held(), kept);
    }
  }
};

std::string task_event(const std::string& rid, int kind, std::uint64_t seq, const std::string& extra = "",
                       const std::string& ts = "ts-1", const std::string& name = "alpha") {
  // The default session id and name are those the tests use for "r1". The name has to agree with
  // the one in the request, as the row with "beta" shows.
  return R"({"task_session_event": {"request_id": )" + q(rid) + R"(, "task_session_id": )" + q(ts) +
         R"(, "name": )" + q(name) + R"(, "kind": )" + std::to_string(kind) + R"(, "sequence": )" +
         std::to_string(seq) + extra + "}}";
}

TEST(PlaneInboxes, TaskSessionEvents) {
  PlaneSession ps({kAllFeatures});
  ASSERT_TRUE(ps.registered());
  // Opens the request that the events below refer to; an event is dropped unless its request id is
  // outstanding.
  ASSERT_TRUE(ps.session.submit_task_session(task("r1", CREATE, "", "alpha")).has_value());
  const std::string text = R"(, "text": "hi", "role": "assistant")";
  // Each row builds on the state left by those before it. A dropped event does not use up its
  // sequence: six rows fail with sequence 1 before "accepted" takes it, and four fail with 3
  // before the text of 16384 bytes does. Gaps are allowed, so 5 may follow 3. Once "done" is kept
  // the request is over, and sequence 6 is dropped although it is higher.
  const std::vector<InboxRow> rows = {
      {"kind 0", task_event("r1", 0, 1), false},
      {"kind 8", task_event("r1", 8, 1), false},
      {"not outstanding", task_event("r-other", 1, 1), false},
      {"no task session id", task_event("r1", 1, 1, "", ""), false},
      {"task session id of 201 bytes", task_event("r1", 1, 1, "", std::string(201, 's')), false},
      {"another name", task_event("r1", 1, 1, "", "ts-1", "beta"), false},
      {"accepted", task_event("r1", 1, 1), true},
      {"sequence not after the last", task_event("r1", 2, 1, text), false},
      {"role system", task_event("r1", 2, 2, R"(, "text": "hi", "role": "system")"), false},
      {"text without text", task_event("r1", 2, 2, R"(, "role": "assistant")"), false},
      {"text with a history cursor", task_event("r1", 2, 2, text + R"(, "history_cursor": 5)"), false},
      {"text", task_event("r1", 2, 2, text), true},
      {"text of 16385 bytes", task_event("r1", 2, 3, R"(, "role": "user", "text": ")" + std::string(16385, 'x') + "\""),
       false},
      {"detail of 1025 bytes", task_event("r1", 1, 3, R"(, "detail": ")" + std::string(1025, 'd') + "\""), false},
      {"history complete with another detail", task_event("r1", 7, 3, R"(, "detail": "history page")"), false},
      {"accepted with a text", task_event("r1", 1, 3, text), false},
      {"text of 16384 bytes", task_event("r1", 2, 3, R"(, "role": "user", "text": ")" + std::string(16384, 'x') + "\""),
       true},
      {"done", task_event("r1", 3, 5), true},
      {"after done", task_event("r1", 2, 6, text), false},
  };
  Pusher p{ps};
  p.push_rows(rows, [&] { return ps.session.task_session_events("r1", 0, 0).size(); });
  auto events = ps.session.task_session_events("r1", 0, 0);
  std::vector<std::uint64_t> seqs;
  for (const auto& e : events) seqs.push_back(e.sequence());
  EXPECT_THAT(seqs, ::testing::ElementsAre(1, 2, 3, 5));
  // The second argument is exclusive: after 2, the events 3 and 5 remain.
  EXPECT_EQ(ps.session.task_session_events("r1", 2, 0).size(), 2u);

  // The id is free again after DONE; a history page ends the request too.
  ASSERT_TRUE(ps.session.submit_task_session(task("r1", HISTORY, "ts-1")).has_value());
  // The empty name matches this time, because the history request was sent without one.
  p.push(task_event("r1", 7, 9, R"(, "detail": "history page complete", "history_cursor": 42)", "ts-1", ""));
  // Events of the first use of "r1" are still held after the id is used again, so the query starts
  // after 5 to see just the new event.
  events = ps.session.task_session_events("r1", 5, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].history_cursor(), 42u);
  // Success is the proof that the history page ended the request; were "r1" still outstanding,
  // this would be refused.
  EXPECT_TRUE(ps.session.submit_task_session(task("r1", HISTORY, "ts-1")).has_value());
}

TEST(PlaneInboxes, CalibrationUpdatesAndRequests) {
  PlaneSession ps({kAllFeatures});
  ASSERT_TRUE(ps.registered());
  // No measurement was submitted, so updates need no earlier request. Sequences are tracked per
  // calibration id, and dropped updates leave them untouched: "k3" fails four times and its
  // sequence 1 is still free for the last row.
  const std::vector<InboxRow> rows = {
      {"k1 #2", calibration_update("k1", 2), true},
      {"k1 #2 again", calibration_update("k1", 2), false},
      {"k1 #1", calibration_update("k1", 1), false},
      {"k1 #3", calibration_update("k1", 3, 3, R"(, "catalog_name": "cat")"), true},
      {"k2 #2 (its own sequence)", calibration_update("k2", 2), true},
      {"k2 #1", calibration_update("k2", 1), false},
      {"no id", calibration_update("", 1), false},
      {"sequence 0", calibration_update("k3", 0), false},
      {"kind 0", calibration_update("k3", 1, 0), false},
      {"kind 5", calibration_update("k3", 1, 5), false},
      {"detail of 1025 bytes",
       calibration_update("k3", 1, 4, R"(, "detail": ")" + std::string(1025, 'd') + "\""), false},
      {"refused", calibration_update("k3", 1, 4, R"(, "detail": "blurry")"), true},
  };
  Pusher p{ps};
  p.push_rows(rows, [&] {
    std::size_t n = 0;
    // Sums the three ids by name, which keeps the sentinel's own updates out of the count.
    for (const char* id : {"k1", "k2", "k3"}) n += ps.session.calibration_updates(id, 0, 0).size();
    return n;
  });
  auto k1 = ps.session.calibration_updates("k1", 0, 0);
  ASSERT_EQ(k1.size(), 2u);
  EXPECT_EQ(k1[1].catalog_name(), "cat");
  EXPECT_EQ(ps.session.calibration_updates("k1", 2, 0).size(), 1u);

  auto request = [](const std::string& sample, const std::string& camera = "wrist") {
    return R"({"calibration_measurement_request": {"calibration_id": "k1", "sample_id": )" + q(sample) +
           R"(, "camera": )" + q(camera) + R"(, "frame_seq": 3, "x": 10, "y": 20}})";
  };
  p.push(request(""));  // dropped: no cursor taken
  p.push(request("s1"));
  p.push(request("s2", std::string(129, 'c')));
  p.push(request("s3"));
  // Cursors are handed out by the inbox as requests are kept, not sent by the plane. Of the four
  // pushed, "s1" gets 1 and "s3" gets 2.
  auto reqs = ps.session.calibration_measurement_requests(0, 0);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].first, 1u);
  EXPECT_EQ(reqs[0].second.sample_id(), "s1");
  EXPECT_EQ(reqs[1].first, 2u);
  EXPECT_EQ(reqs[1].second.x(), 10u);
  // With the last cursor seen, the query waits for the next request.
  std::thread later([&] {
    // The pause makes it likely that the query is already waiting. The result does not hang on it:
    // if "s4" came first, it would still be found as cursor 3, after 2.
    std::this_thread::sleep_for(50ms);
    ps.plane->push("gate", request("s4"));
  });
  reqs = ps.session.calibration_measurement_requests(2, 20 * S);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  later.join();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first, 3u);

  // A lost connection discards them; cursors are not given again.
  ps.plane->close("gate", "OK");
  // The loss is noticed on another thread, so the test waits for the status to show it before it
  // expects the requests to be gone.
  ps.wait_status([](const Status& s) { return !s.plane_registered; });
  EXPECT_TRUE(ps.session.calibration_measurement_requests(0, 0).empty());
  ASSERT_TRUE(ps.registered());
  // Waits until the plane side has a live stream again, so that the push has a connection to
  // travel on.
  ASSERT_TRUE(poll_until([&] { return ps.plane->live("gate") == 1; }));
  ps.plane->push("gate", request("s5"));
  reqs = ps.session.calibration_measurement_requests(0, 20 * S);
  ASSERT_EQ(reqs.size(), 1u);
  // Cursors 1 to 3 went to "s1", "s3" and "s4", and the count continues across the reconnection. A
  // caller that remembers its last cursor therefore does not miss "s5".
  EXPECT_EQ(reqs[0].first, 4u);
  // Updates stay.
  EXPECT_EQ(ps.session.calibration_updates("k1", 0, 0).size(), 2u);
}

TEST(PlaneInboxes, WorkspaceArtifacts) {
  PlaneSession ps({kAllFeatures});
  ASSERT_TRUE(ps.registered());
  auto ready = [](const std::string& rid, const std::string& extra = "") {
    return R"({"workspace_artifact_ready": {"request_id": )" + q(rid) +
           R"(, "artifact_id": "art-1", "size_bytes": 10, "download_ref": "ref")" + extra + "}}";
  };
  // Artifact events carry no sequence and need no request before them, so a repeat is kept as a
  // second event instead of being dropped as a duplicate.
  const std::vector<InboxRow> rows = {
      {"no request id", ready(""), false},
      {"sha256 of 129 bytes", ready("a1", R"(, "sha256": ")" + std::string(129, 'f') + "\""), false},
      {"download ref of 1025 bytes", ready("a1", R"(, "download_ref": ")" + std::string(1025, 'r') + "\""), false},
      {"detail of 1025 bytes", ready("a1", R"(, "detail": ")" + std::string(1025, 'd') + "\""), false},
      {"ready (never asked for)", ready("a1", R"(, "sha256": ")" + std::string(64, 'f') + "\""), true},
      {"ready again", ready("a1"), true},
  };
  Pusher p{ps};
  p.push_rows(rows, [&] { return ps.session.workspace_artifact_events("a1", 0).size(); });
  EXPECT_TRUE(ps.session.workspace_artifact_events("a2", 0).empty());
}

TEST(PlaneInboxes, ChatEvents) {
  PlaneSession ps({kAllFeatures});
  ASSERT_TRUE(ps.registered());
  ASSERT_TRUE(ps.session.submit_chat("c1", "hello").has_value());
  EXPECT_TRUE(wait_arm(*ps.plane, "chat_request", 1));
  auto chat = [](const std::string& rid, int kind, std::uint64_t seq, const std::string& extra = "") {
    return R"({"chat_event": {"request_id": )" + q(rid) + R"(, "kind": )" + std::to_string(kind) +
           R"(, "sequence": )" + std::to_string(seq) + extra + "}}";
  };
  // The sequence rule is the same as for task events: 3 may follow 1, but 2 is then too late.
  // Sequence 4 is tried by three dropped rows and still goes to the text of 16384 bytes, so 1, 3,
  // 4 and 5 are kept.
  const std::vector<InboxRow> rows = {
      {"accepted", chat("c1", 1, 1), true},
      {"text #3", chat("c1", 2, 3, R"(, "text": "a")"), true},
      {"text #2 after #3", chat("c1", 2, 2, R"(, "text": "b")"), false},
      {"another request", chat("c9", 2, 4), false},
      {"kind 6", chat("c1", 6, 4), false},
      {"text of 16385 bytes", chat("c1", 2, 4, R"(, "text": ")" + std::string(16385, 'x') + "\""), false},
      {"text of 16384 bytes", chat("c1", 2, 4, R"(, "text": ")" + std::string(16384, 'x') + "\""), true},
      {"done", chat("c1", 3, 5), true},
      {"after done", chat("c1", 2, 6), false},
  };
  Pusher p{ps};
  p.push_rows(rows, [&] { return ps.session.chat_events("c1", 0, 0).size(); });
  EXPECT_TRUE(ps.session.submit_chat("c2", "again").has_value());
}

TEST(PlaneInboxes, ALostConnectionEndsWhatIsOutstanding) {
  PlaneSession ps({kAllFeatures});
  ASSERT_TRUE(ps.registered());
  ASSERT_TRUE(ps.session.submit_task_session(task("r1", CREATE, "", "alpha")).has_value());
  ASSERT_TRUE(ps.session.submit_task_session(task("r2", MESSAGE, "ts-2", "", "go")).has_value());
  ASSERT_TRUE(ps.session.submit_chat("c1", "hello").has_value());
  Pusher p{ps};
  // Gives "r1" a last sequence of 4 while "r2" has received nothing, so the two notices below must
  // be numbered differently.
  p.push(task_event("r1", 1, 4));

  // A caller waiting on r2 wakes with the notice.
  std::vector<pb::TaskSessionEvent> waited;
  // `waited` is written by this thread and read after join(), so it needs no lock. Should the
  // connection close before the wait begins, the query still finds the notice, since it asks for
  // anything after 0.
  std::thread waiter([&] { waited = ps.session.task_session_events("r2", 0, 20 * S); });
  ps.plane->close("gate", "OK");
  waiter.join();
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].kind(), pb::TASK_SESSION_EVENT_KIND_UNAVAILABLE);
  // No event had come for "r2", so its notice is 0 + 1; its session id is the one given in the
  // request.
  EXPECT_EQ(waited[0].sequence(), 1u);
  EXPECT_EQ(waited[0].task_session_id(), "ts-2");
  EXPECT_EQ(waited[0].detail(), "control-plane connection lost; local controls remain available");
  auto r1 = ps.session.task_session_events("r1", 4, 0);
  // Asking after 4 leaves out the event accepted earlier, so the notice stands alone.
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].sequence(), 5u);  // follows its last accepted sequence
  EXPECT_EQ(r1[0].name(), "alpha");
  auto c1 = ps.session.chat_events("c1", 0, 0);
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_EQ(c1[0].detail(), "chat connection lost; local controls remain available");
  // Both ids are free once the plane is back.
  ASSERT_TRUE(ps.registered());
  EXPECT_TRUE(ps.session.submit_task_session(task("r1", CREATE, "", "alpha")).has_value());
}

// ------------------------------------------------------------------ the inbox itself

pb::CalibrationUpdate accepted(const std::string& id, std::uint64_t sequence) {
  pb::CalibrationUpdate u;
  u.set_calibration_id(id);
  u.set_kind(pb::CALIBRATION_UPDATE_KIND_ACCEPTED);
  u.set_sequence(sequence);
  return u;
}

TEST(PlaneEventsInbox, ARequestBegunAfterItsConnectionWasLostIsRefused) {
  pe::PlaneEvents events;
  // Stands for the connection as the caller saw it. unavailable() makes it stale, and
  // begin_task_on() compares it so that a request cannot slip in after the notices for that
  // connection have been given.
  const auto connection = events.connection();
  events.unavailable(pe::CONNECTION_LOST);  // between the caller's status read and its begin
  auto begun = events.begin_task_on(connection, "r1", "", "n");
  ASSERT_FALSE(begun.has_value());
  // The error is itself optional: empty means that the connection is no longer the same, while a
  // text, as for the repeated id below, gives the actual reason.
  EXPECT_FALSE(begun.error().has_value());
  EXPECT_FALSE(events.pending("r1"));
  // The same request succeeds with a fresh connection value, so the refusal above was due to the
  // stale one and left nothing behind under "r1".
  EXPECT_TRUE(events.begin_task_on(events.connection(), "r1", "", "n").has_value());
  auto again = events.begin_task_on(events.connection(), "r1", "", "n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::string(pe::TASK_OUTSTANDING));
}

TEST(PlaneEventsInbox, SequencesAreRememberedForTheMostRecentlyUpdatedIds) {
  pe::PlaneEvents events;
  auto push = [&](const std::string& id, std::uint64_t sequence) {
    return events.push_calibration(accepted(id, sequence));
  };
  // Exactly as many ids as are remembered, each at sequence 5; then "k1"
  // is updated, and one id more comes.
  for (std::size_t i = 0; i < pe::MAX_CALIBRATION_IDS; ++i) ASSERT_TRUE(push(absl::StrCat("k", i), 5));
  // Moves "k1" to the recent end. With four ids the order would now be k0, k2, k3, k1, and the
  // next new id pushes out "k0".
  ASSERT_TRUE(push("k1", 6));
  ASSERT_TRUE(push("k-new", 5));
  struct Case {
    std::string id;
    std::uint64_t sequence;
    bool kept;
  };
  // Refusals change nothing, so the forgotten id comes last.
  const std::vector<Case> cases = {
      {"k1", 6, false},  // updated just before: still remembered
      {"k2", 5, false},  // remembered: "k0" alone made room for "k-new"
      {"k-new", 5, false},
      {absl::StrCat("k", pe::MAX_CALIBRATION_IDS - 1), 5, false},
      {"k0", 1, true},  // the least recently updated id was forgotten: any sequence is its first
  };
  // Keeping "k0" makes it a new id again and so pushes out another one, in this order "k2"; tried
  // earlier, it would spoil the rows that expect "k2" to be remembered.
  for (const auto& c : cases) EXPECT_EQ(push(c.id, c.sequence), c.kept) << c.id;
}

TEST(PlaneEventsInbox, QueuesKeepTheNewestTwoHundredFiftySix) {
  pe::PlaneEvents events;
  for (std::uint64_t i = 1; i <= 300; ++i) {
    // A push beyond the limit still succeeds: the queue drops its oldest entry instead of refusing
    // the newest.
    ASSERT_TRUE(events.push_calibration(accepted("k", i)));
    pb::WorkspaceArtifactReady a;
    a.set_request_id("a");
    ASSERT_TRUE(events.push_artifact(a));
  }
  quodra_runtime::clock::RuntimeClock clock(quodra_runtime::clock::FakeClock(0));
  auto kept = events.wait_calibrations(clock, "k", 0, 0);
  ASSERT_EQ(kept.size(), 256u);
  // 300 pushed less 256 kept makes 44 dropped, sequences 1 to 44, so the oldest one left is 45.
  EXPECT_EQ(kept.front().sequence(), 45u);
  EXPECT_EQ(events.wait_artifact(clock, "a", 0).size(), 256u);
  // A time-out that passes with nothing to show returns nothing.
  EXPECT_TRUE(events.wait_calibrations(clock, "k", 300, -1).empty());
  // Waits are capped at 30 seconds and shorter ones pass unchanged, so the 20 seconds used in the
  // tests above are not cut.
  EXPECT_EQ(pe::clamp_wait(60 * S), 30 * S);
  EXPECT_EQ(pe::clamp_wait(5), 5);
}

}  // namespace
