// The client worker against a scripted transport on virtual time: event
// sequences, nonces, replay, gating, backoff delays and offline drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quodra_platform/thread.hpp"
#include "support_fake.hpp"

namespace {

using namespace cpfake;
using Strings = std::vector<std::string>;
using quodra_controlplane::client::ShutdownFlag;
using quodra_platform::channel::unbounded;

constexpr std::int64_t S = 1'000'000'000;
// Virtual time the worker's polls may add to a gap: each poll is 1 µs and
// costs real microseconds, so this stands for seconds of real dawdling.
constexpr std::int64_t kSlack = 500'000'000;

Answer accept(std::vector<std::string> features = {}) {
  Answer a;
  a.replies.push_back(registered(std::move(features)));
  return a;
}

Answer with_replies(std::vector<ServerMsg> replies, bool end = false) {
  Answer a;
  a.replies = std::move(replies);
  a.end_after_replies = end;
  return a;
}

// A client on virtual time over a fake transport. The clock starts paused so
// a test can queue messages before the worker moves past its first sleep.
struct Rig {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(clock);
  std::unique_ptr<ControlPlaneClient> client;

  explicit Rig(std::vector<Answer> answers, ClientConfig config = virtual_config()) {
    for (auto& a : answers) transport->push(std::move(a));
    clock->pause();
    client = ControlPlaneClient::spawn(transport, std::move(config), clock);
  }
  ~Rig() {
    clock->resume();
    client.reset();
  }
  ControlPlaneClient& c() { return *client; }
};

quodra::v0::RegisterRequest expect_register(Peer& p) {
  auto m = p.next();
  EXPECT_TRUE(m && m->is<ClientMsg::Register>()) << (m ? m->kind_name() : "nothing");
  if (m && m->is<ClientMsg::Register>()) return m->get_if<ClientMsg::Register>()->msg;
  return {};
}

std::vector<std::int64_t> next_tags(Peer& p, std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = p.next();
    if (!m) break;
    out.push_back(tag_of(*m));
  }
  return out;
}

std::vector<std::int64_t> gaps_of(const std::vector<Attempt>& log) {
  std::vector<std::int64_t> g;
  for (std::size_t i = 1; i < log.size(); ++i) g.push_back(log[i].at_ns - log[i - 1].at_ns);
  return g;
}

std::vector<std::int64_t> iota_tags(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(ControlPlaneClient, ConfigDefaults) {
  quodra::v0::RegisterRequest t;
  t.set_project("p");
  ClientConfig c(t);
  EXPECT_EQ(c.registration.project(), "p");
  EXPECT_EQ(c.backoff_schedule_ns, (std::vector<std::int64_t>{1 * S, 4 * S, 16 * S}));
  EXPECT_EQ(c.backoff_cap_ns, 16 * S);
  EXPECT_EQ(c.poll_interval, std::chrono::milliseconds(1));
  EXPECT_EQ(c.offline_capacity, 4096u);
  EXPECT_EQ(c.heartbeat_ack_timeout, std::chrono::seconds(2));
  EXPECT_EQ(c.registration_timeout, std::chrono::seconds(10));
}

// A transport that never connects: one Disconnected per attempt, 1 s, 4 s,
// 16 s, 16 s apart; every attempt carries a fresh version 4 nonce in the
// template's copy, and runs on the worker thread.
TEST(ControlPlaneClient, FailingTransportBacksOffWithFreshNonces) {
  quodra::v0::RegisterRequest t;
  t.set_project("proj");
  t.set_session_nonce("stale");
  Rig rig({}, virtual_config(t));
  rig.clock->resume();
  auto log = rig.transport->wait_attempts(6);
  ASSERT_GE(log.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next_kind(rig.c()), "Disconnected");

  const std::vector<std::int64_t> want = {1 * S, 4 * S, 16 * S, 16 * S, 16 * S};
  const auto gaps = gaps_of(log);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(gaps[i], want[i]) << "gap " << i;
    EXPECT_LT(gaps[i], want[i] + kSlack) << "gap " << i;
  }

  std::set<std::string> nonces;
  for (const auto& a : log) {
    const std::string& n = a.request.session_nonce();
    SCOPED_TRACE(n);
    EXPECT_EQ(a.request.project(), "proj");
    ASSERT_EQ(n.size(), 32u);
    EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    }));
    EXPECT_EQ(n[12], '4');
    EXPECT_NE(std::string("89ab").find(n[16]), std::string::npos);
    nonces.insert(n);
    EXPECT_EQ(a.thread_name, quodra_platform::thread::os_name("quodra-controlplane"));
  }
  EXPECT_EQ(nonces.size(), log.size());
}

// An exception out of the transport does not end the worker silently: it is
// a failed attempt (reported, backed off by the counter), the worker goes on,
// and what the runtime sent meanwhile reaches the next connection.
TEST(ControlPlaneClient, AnExceptionInAnAttemptIsAFailedAttempt) {
  Rig rig([] {
    std::vector<Answer> v;
    Answer broken;
    broken.throws = true;
    v.push_back(broken);
    v.push_back(broken);
    v.push_back(accept());
    return v;
  }());
  rig.c().send(event_msg(7));
  rig.clock->resume();
  EXPECT_EQ(kinds_until(rig.c(), "Registered"), (Strings{"Disconnected", "Disconnected", "Connected", "Registered"}));
  const auto gaps = gaps_of(rig.transport->wait_attempts(3));
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_GE(gaps[0], 1 * S);
  EXPECT_GE(gaps[1], 4 * S);
  EXPECT_LT(gaps[1], 4 * S + kSlack);

  auto peer = rig.transport->peer(2);
  expect_register(*peer);
  EXPECT_EQ(next_tags(*peer, 1), (std::vector<std::int64_t>{7}));
  rig.c().send(event_msg(8));
  EXPECT_EQ(next_tags(*peer, 1), (std::vector<std::int64_t>{8}));
}

// Which delay follows which ending, and what the runtime sees meanwhile.
TEST(ControlPlaneClient, CounterTable) {
  quodra::v0::RegisterRequest auth_only;
  auth_only.set_authorization_only(true);

  // Reads Register, refuses further puts, then accepts: the replay fails.
  Answer replay_fails;
  replay_fails.script = [](Peer& p) {
    if (!p.next()) return;
    p.close_out();
    p.reply(registered());
  };

  struct Row {
    std::string name;
    quodra::v0::RegisterRequest tmpl;
    std::vector<Answer> answers;
    std::function<void(Rig&)> offline;  // while the clock is paused
    std::function<void(Rig&)> online;   // after it runs again
    std::vector<std::int64_t> gaps;
    Strings events;  // the first events, in order
    std::function<void(ClientConfig&)> edit = {};
  };
  std::vector<Row> rows;
  rows.push_back({"lost registered connection waits 1 s then 4 s",
                  {},
                  [] {
                    std::vector<Answer> v;
                    v.push_back(with_replies({registered()}, true));
                    return v;
                  }(),
                  nullptr,
                  nullptr,
                  {1 * S, 4 * S},
                  {"Connected", "Registered", "Disconnected", "Disconnected"}});
  rows.push_back({"failed send reconnects at once, then waits 1 s",
                  {},
                  [] {
                    std::vector<Answer> v;
                    v.push_back(accept());
                    v.push_back(Answer::fail());
                    return v;
                  }(),
                  nullptr,
                  [](Rig& r) {
                    kinds_until(r.c(), "Registered");
                    r.transport->peer(0)->close_out();
                    r.c().send(event_msg(1));
                  },
                  {0, 1 * S},
                  {"Disconnected", "Disconnected"}});
  rows.push_back({"repeated registration reconnects at once and is not forwarded",
                  {},
                  [] {
                    std::vector<Answer> v;
                    v.push_back(with_replies({registered(), registered()}));
                    return v;
                  }(),
                  nullptr,
                  nullptr,
                  {0, 1 * S},
                  {"Connected", "Registered", "Disconnected", "Disconnected"}});
  rows.push_back({"gate message before the result abandons by the counter",
                  {},
                  [] {
                    std::vector<Answer> v;
                    v.push_back(Answer::fail());
                    v.push_back(with_replies({gate_server_msg(), registered()}));
                    return v;
                  }(),
                  nullptr,
                  nullptr,
                  {1 * S, 4 * S},
                  {"Disconnected", "Connected", "Disconnected", "Disconnected"}});
  rows.push_back({"rejection waits by the counter",
                  {},
                  [] {
                    std::vector<Answer> v;
                    v.push_back(with_replies({rejected("upgrade_required", "{\"min\":\"2\"}")}, true));
                    return v;
                  }(),
                  nullptr,
                  nullptr,
                  {1 * S, 4 * S},
                  {"Connected", "Rejected", "Disconnected", "Disconnected"}});
  rows.push_back({"refused binding waits by the counter, which acceptance did not reset",
                  auth_only,
                  [] {
                    std::vector<Answer> v;
                    v.push_back(Answer::fail());
                    v.push_back(Answer::fail());
                    v.push_back(accept());
                    return v;
                  }(),
                  nullptr,
                  nullptr,
                  {1 * S, 4 * S, 16 * S},
                  {"Disconnected", "Disconnected", "Connected", "Registered", "Disconnected", "Disconnected"}});
  rows.push_back({"replay failure waits 1 s and counts from 1",
                  {},
                  [&] {
                    std::vector<Answer> v;
                    v.push_back(Answer::fail());
                    v.push_back(Answer::fail());
                    v.push_back(std::move(replay_fails));
                    return v;
                  }(),
                  [](Rig& r) { r.c().send(event_msg(1)); },
                  nullptr,
                  {1 * S, 4 * S, 1 * S, 4 * S},
                  {"Disconnected", "Disconnected", "Connected", "Registered", "Disconnected", "Disconnected"}});

  // Connects, reads the Register, and never answers it.
  auto silent = [] {
    Answer a;
    a.script = [](Peer& p) { (void)p.next(); };
    return a;
  };
  rows.push_back({"a registration left unanswered is given up after its time-out and waits by the counter",
                  {},
                  [&] {
                    std::vector<Answer> v;
                    v.push_back(silent());
                    v.push_back(silent());
                    return v;
                  }(),
                  nullptr,
                  nullptr,
                  {2 * S + 1 * S, 2 * S + 4 * S},
                  {"Connected", "Disconnected", "Connected", "Disconnected", "Disconnected"},
                  [](ClientConfig& c) {
                    c.registration_timeout = std::chrono::seconds(2);
                    c.poll_interval = std::chrono::milliseconds(1);  // 2 s of polls stay cheap
                  }});

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientConfig cfg = virtual_config(row.tmpl);
    if (row.edit) row.edit(cfg);
    Rig rig(std::move(row.answers), std::move(cfg));
    if (row.offline) {
      rig.transport->wait_attempts(1);
      row.offline(rig);
    }
    rig.clock->resume();
    if (row.online) row.online(rig);
    auto log = rig.transport->wait_attempts(row.gaps.size() + 1);
    ASSERT_GE(log.size(), row.gaps.size() + 1);
    const auto gaps = gaps_of(log);
    for (std::size_t i = 0; i < row.gaps.size(); ++i) {
      EXPECT_GE(gaps[i], row.gaps[i]) << "gap " << i;
      EXPECT_LT(gaps[i], row.gaps[i] + kSlack) << "gap " << i;
    }
    std::set<std::string> nonces;
    for (const auto& a : log) nonces.insert(a.request.session_nonce());
    EXPECT_EQ(nonces.size(), log.size()) << "a fresh nonce per attempt";
    {
      Strings seen;
      for (std::size_t i = 0; i < row.events.size(); ++i) seen.push_back(next_kind(rig.c()));
      EXPECT_EQ(seen, row.events);
    }
  }
}

// What the runtime sees for one attempt, and that server messages on a
// registered connection are passed on unchanged and in order.
TEST(ControlPlaneClient, EventSequences) {
  Rig rig([] {
    std::vector<Answer> v;
    v.push_back(with_replies({rejected("upgrade_required", "doc")}, true));
    v.push_back(accept({"quodra.v0.parts"}));
    return v;
  }());
  rig.clock->resume();

  PlaneEvent e = PlaneEvent::Connected{};
  EXPECT_EQ(next_kind(rig.c()), "Connected");
  ASSERT_EQ(next_kind(rig.c(), &e), "Rejected");
  EXPECT_EQ(e.get_if<PlaneEvent::Rejected>()->msg, (RegistrationRejection{"upgrade_required", "doc"}));
  EXPECT_EQ(next_kind(rig.c()), "Disconnected");
  EXPECT_EQ(next_kind(rig.c()), "Connected");
  ASSERT_EQ(next_kind(rig.c(), &e), "Registered");
  EXPECT_EQ(e.get_if<PlaneEvent::Registered>()->msg.accepted_feature_flags(0), "quodra.v0.parts");

  auto peer = rig.transport->peer(1);
  quodra::v0::HeartbeatAck hb;
  hb.set_t_server_unix_ns(42);
  peer->reply(gate_server_msg());
  peer->reply(ServerMsg::HeartbeatAck{hb});
  peer->reply(rejected("registration_failed"));
  ASSERT_EQ(next_kind(rig.c(), &e), "Server");
  EXPECT_TRUE(e.get_if<PlaneEvent::Server>()->msg.is<ServerMsg::Gate>());
  ASSERT_EQ(next_kind(rig.c(), &e), "Server");
  EXPECT_EQ(e.get_if<PlaneEvent::Server>()->msg.get_if<ServerMsg::HeartbeatAck>()->msg.t_server_unix_ns(), 42);
  ASSERT_EQ(next_kind(rig.c(), &e), "Server");
  EXPECT_TRUE(e.get_if<PlaneEvent::Server>()->msg.is<ServerMsg::Rejected>());

  peer->end();
  EXPECT_EQ(next_kind(rig.c()), "Disconnected");
}

// Offline, replayable messages are kept and connection-scoped ones dropped;
// after the next registration the kept ones go first, in the order queued,
// ahead of anything queued after the replay began.
TEST(ControlPlaneClient, ReplaysInOrderAheadOfNewMessages) {
  Rig rig([] {
    std::vector<Answer> v;
    v.push_back(Answer::fail());
    v.push_back(accept({"quodra.v0.parts", "quodra.v0.plane.acks"}));
    return v;
  }());
  rig.transport->wait_attempts(1);
  rig.c().send(event_msg(1));
  rig.c().send(heartbeat_msg(100));
  rig.c().send(proprio_msg(2));
  rig.c().send(proprio_msg(101, "left"));
  rig.c().send(ack_msg(102));
  rig.c().send(event_msg(3));
  rig.clock->resume();
  kinds_until(rig.c(), "Registered");
  rig.c().send(event_msg(4));

  auto peer = rig.transport->peer(1);
  const auto req = expect_register(*peer);
  EXPECT_EQ(req.session_nonce(), rig.transport->attempts()[1].request.session_nonce());
  EXPECT_EQ(next_tags(*peer, 4), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(peer->drain().empty());
}

// A replayable message put after the connection ended, before the worker
// noticed, is kept for the next connection like any other; a message the
// plane already took is not sent twice.
TEST(ControlPlaneClient, MessagesPutAroundTheEndOfAConnectionAreKept) {
  struct Row {
    std::string name;
    std::function<void(Peer&)> end;
  };
  const std::vector<Row> rows = {
      {"teardown lags: puts still succeed", [](Peer& p) { p.drop_in(); }},
      {"puts already fail", [](Peer& p) { p.end(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig([] {
      std::vector<Answer> v;
      v.push_back(accept());
      v.push_back(accept());
      return v;
    }());
    rig.clock->resume();
    kinds_until(rig.c(), "Registered");
    auto first = rig.transport->peer(0);
    expect_register(*first);
    rig.c().send(event_msg(0));
    EXPECT_EQ(next_tags(*first, 1), (std::vector<std::int64_t>{0}));

    rig.clock->pause();
    ASSERT_TRUE(rig.clock->wait_parked());  // the worker stands in a poll
    rig.c().send(event_msg(1));
    rig.c().send(heartbeat_msg(100));
    rig.c().send(event_msg(2));
    rig.c().send(proprio_msg(3));
    row.end(*first);
    rig.clock->resume();

    EXPECT_EQ(kinds_until(rig.c(), "Registered"), (Strings{"Disconnected", "Connected", "Registered"}));
    auto second = rig.transport->peer(1);
    expect_register(*second);
    EXPECT_EQ(next_tags(*second, 3), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(second->drain().empty());
  }
}

// Optional messages go out only when this connection's registration accepted
// their feature by its exact name; a Negotiate answer opens nothing.
TEST(ControlPlaneClient, FeatureGateOnRegisteredConnection) {
  auto describe = [](const ClientMsg& m) -> std::string {
    if (m.is<ClientMsg::Heartbeat>()) return "heartbeat";
    if (const auto* g = m.get_if<ClientMsg::Gate>()) return g->msg.has_ack() ? "ack" : "event";
    if (const auto* o = m.get_if<ClientMsg::Observation>()) return o->msg.proprio().part().empty() ? "default" : "named";
    return std::string(m.kind_name());
  };
  struct Row {
    std::string name;
    std::vector<std::string> accepted;
    std::vector<std::string> negotiated;
    Strings delivered;
  };
  const std::vector<Row> rows = {
      {"nothing accepted", {}, {}, {"default", "heartbeat", "event"}},
      {"parts", {"quodra.v0.parts"}, {}, {"named", "default", "heartbeat", "event"}},
      {"acks", {"quodra.v0.plane.acks"}, {}, {"default", "ack", "heartbeat", "event"}},
      {"case differs", {"Quodra.v0.parts", "QUODRA.V0.PLANE.ACKS"}, {}, {"default", "heartbeat", "event"}},
      {"trailing blank", {"quodra.v0.parts "}, {}, {"default", "heartbeat", "event"}},
      {"negotiated only", {}, {"quodra.v0.parts", "quodra.v0.plane.acks"}, {"default", "heartbeat", "event"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig([&] {
      std::vector<Answer> v;
      v.push_back(accept(row.accepted));
      return v;
    }());
    rig.clock->resume();
    kinds_until(rig.c(), "Registered");
    auto peer = rig.transport->peer(0);
    expect_register(*peer);
    if (!row.negotiated.empty()) {
      quodra::v0::NegotiateResponse n;
      for (const auto& f : row.negotiated) n.add_accepted_feature_flags(f);
      peer->reply(ServerMsg::Negotiated{n});
      EXPECT_EQ(next_kind(rig.c()), "Server");
    }
    rig.c().send(proprio_msg(1, "arm"));
    rig.c().send(proprio_msg(2));
    rig.c().send(ack_msg(3));
    rig.c().send(heartbeat_msg(4));
    rig.c().send(event_msg(99));
    Strings got;
    while (auto m = peer->next()) {
      got.push_back(describe(*m));
      if (got.back() == "event") break;
    }
    EXPECT_EQ(got, row.delivered);
  }
}

// The exact-binding rule: a template naming a customer or workspace, or
// probing authorization only, needs "quodra.v0.connector.binding"; a plane
// that does not grant it gets nothing replayed on that connection.
TEST(ControlPlaneClient, ExactBindingRule) {
  struct Row {
    std::string name;
    std::function<void(quodra::v0::RegisterRequest&)> fill;
    std::vector<std::string> accepted;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"plain template", [](auto&) {}, {}, false},
      {"customer id", [](auto& r) { r.set_customer_id("c"); }, {}, true},
      {"workspace id", [](auto& r) { r.set_workspace_id("w"); }, {}, true},
      {"authorization only", [](auto& r) { r.set_authorization_only(true); }, {}, true},
      {"binding granted", [](auto& r) { r.set_customer_id("c"); }, {"quodra.v0.connector.binding"}, false},
      {"binding misspelt", [](auto& r) { r.set_workspace_id("w"); }, {"quodra.v0.connector.Binding"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quodra::v0::RegisterRequest t;
    row.fill(t);
    Rig rig(
        [&] {
          std::vector<Answer> v;
          v.push_back(Answer::fail());
          v.push_back(accept(row.accepted));
          v.push_back(accept({"quodra.v0.connector.binding"}));
          return v;
        }(),
        virtual_config(t));
    rig.transport->wait_attempts(1);
    rig.c().send(event_msg(1));
    rig.c().send(event_msg(2));
    rig.clock->resume();
    EXPECT_EQ(kinds_until(rig.c(), "Registered"), (Strings{"Disconnected", "Connected", "Registered"}));
    auto peer = rig.transport->peer(1);
    expect_register(*peer);
    if (row.refused) {
      EXPECT_EQ(next_kind(rig.c()), "Disconnected");
      EXPECT_TRUE(peer->drain().empty()) << "nothing replayed on a refused binding";
      EXPECT_EQ(kinds_until(rig.c(), "Registered"), (Strings{"Connected", "Registered"}));
      peer = rig.transport->peer(2);
      expect_register(*peer);
    }
    EXPECT_EQ(next_tags(*peer, 2), (std::vector<std::int64_t>{1, 2}));
  }
}

// Overflow of the offline buffer reaches the runtime as OfflineDropped: at
// the end of the backoff wait, or between Connected and Registered when the
// registration wait dropped.
TEST(ControlPlaneClient, OverflowIsReportedAsOfflineDrops) {
  {
    SCOPED_TRACE("4097 during one backoff");
    Rig rig([] {
      std::vector<Answer> v;
      v.push_back(Answer::fail());
      v.push_back(accept());
      return v;
    }());
    rig.transport->wait_attempts(1);
    for (std::int64_t i = 0; i < 4097; ++i) rig.c().send(event_msg(i));
    rig.clock->resume();
    PlaneEvent e = PlaneEvent::Connected{};
    EXPECT_EQ(next_kind(rig.c()), "Disconnected");
    ASSERT_EQ(next_kind(rig.c(), &e), "OfflineDropped");
    EXPECT_EQ(e.get_if<PlaneEvent::OfflineDropped>()->count, 1u);
    EXPECT_EQ(kinds_until(rig.c(), "Registered"), (Strings{"Connected", "Registered"}));
    auto peer = rig.transport->peer(1);
    expect_register(*peer);
    EXPECT_EQ(next_tags(*peer, 4096), iota_tags(1, 4096));
  }
  {
    SCOPED_TRACE("during the registration wait");
    ClientConfig cfg = virtual_config();
    cfg.offline_capacity = 3;
    Rig rig(
        [] {
          std::vector<Answer> v;
          v.push_back(Answer{});  // connects; the plane answers when told
          return v;
        }(),
        std::move(cfg));
    EXPECT_EQ(next_kind(rig.c()), "Connected");
    ASSERT_TRUE(rig.clock->wait_parked());  // polling for the answer
    for (std::int64_t i = 0; i < 5; ++i) rig.c().send(event_msg(i));
    rig.c().send(proprio_msg(5));  // gives way to the events
    rig.clock->resume();
    auto peer = rig.transport->peer(0);
    expect_register(*peer);
    // Woken, the worker drains the runtime queue before it looks at the
    // answer, so all six are in the buffer by then.
    peer->reply(registered());
    PlaneEvent e = PlaneEvent::Connected{};
    ASSERT_EQ(next_kind(rig.c(), &e), "OfflineDropped");
    EXPECT_EQ(e.get_if<PlaneEvent::OfflineDropped>()->count, 3u);
    EXPECT_EQ(next_kind(rig.c()), "Registered");
    EXPECT_EQ(next_tags(*peer, 3), (std::vector<std::int64_t>{2, 3, 4}));
  }
}

// The backoff wait on its own: the queue is drained even for a zero delay,
// connection-scoped messages are not kept, and the report carries only the
// growth since the previous one.
// The one record of a connection's pings: the ack watchdog times its oldest
// ping, and the runtime takes the plane back only on an ack that answers a
// ping of the registration. A ping is (t_ns, session id), put at t_ns µs.
TEST(UnansweredPings, AnAckAnswersOnlyAPingOfTheRegistrationNotAnsweredBefore) {
  using quodra_controlplane::client::UnansweredPings;
  using std::chrono::microseconds;
  struct Row {
    std::string name;
    std::vector<std::pair<std::int64_t, std::string>> sent;
    std::vector<std::int64_t> echoes;
    std::vector<bool> answers;
    std::optional<std::chrono::nanoseconds> oldest_left;
  };
  const std::vector<Row> rows = {
      {"the oldest ping", {{1, "s"}, {2, "s"}}, {1}, {true}, microseconds(2)},
      {"a newer ping answers the older ones with it", {{1, "s"}, {2, "s"}}, {2, 1}, {true, false}, std::nullopt},
      {"an ack replayed", {{1, "s"}}, {1, 1}, {true, false}, std::nullopt},
      {"an echo of no ping", {{1, "s"}}, {7}, {false}, microseconds(1)},
      {"a ping queued under an earlier registration", {{1, "old"}, {2, "s"}}, {1, 2}, {false, true}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UnansweredPings pings("s");
    for (const auto& [t, session] : row.sent) pings.sent(t, session, microseconds(t));
    std::vector<bool> got;
    for (std::int64_t echo : row.echoes) got.push_back(pings.answered(echo));
    EXPECT_EQ(got, row.answers);
    EXPECT_EQ(pings.oldest(), row.oldest_left);
  }
}

TEST(BackoffDraining, DrainsAtLeastOnceAndReportsGrowth) {
  auto [rt_tx, rt_rx] = unbounded<ClientMsg>();
  auto [ev_tx, ev_rx] = unbounded<PlaneEvent>();
  quodra_controlplane::buffer::OfflineBuffer buf(2);
  ShutdownFlag shutdown;
  VirtualClock clock;

  for (std::int64_t i = 0; i < 3; ++i) (void)rt_tx.send(event_msg(i));
  (void)rt_tx.send(heartbeat_msg(9));
  quodra_controlplane::client::backoff_draining(-5, shutdown, rt_rx, buf, ev_tx, clock);
  EXPECT_EQ(buf.size(), 2u);
  EXPECT_EQ(clock.now().count(), 0);
  auto e = ev_rx.try_recv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->get_if<PlaneEvent::OfflineDropped>()->count, 1u);

  quodra_controlplane::client::backoff_draining(12'000'000, shutdown, rt_rx, buf, ev_tx, clock);
  EXPECT_EQ(clock.now().count(), 12'000'000);
  EXPECT_FALSE(ev_rx.try_recv().has_value()) << "no growth, no report";

  shutdown.set();
  (void)rt_tx.send(event_msg(7));
  quodra_controlplane::client::backoff_draining(16 * S, shutdown, rt_rx, buf, ev_tx, clock);
  EXPECT_EQ(clock.now().count(), 12'000'000) << "a set flag ends the wait at once";
  EXPECT_EQ(buf.dropped(), 2u) << "but the queue is still drained";
}

}  // namespace
