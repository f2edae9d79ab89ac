// The client worker on real time with other threads around it: dropping the
// handle ends the worker promptly in every state, and replayable messages
// from many producers survive a flapping plane exactly once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support_fake.hpp"

namespace {

using namespace cpfake;

// Far above the few milliseconds a drop takes, far below any backoff here.
constexpr auto kPromptDrop = std::chrono::seconds(3);

TEST(ClientConcurrency, DropEndsTheWorkerPromptlyInEveryState) {
  struct Row {
    std::string name;
    std::vector<std::int64_t> schedule_ns;
    std::function<Answer()> answer;
    std::string wait_for;  // the event after which the handle is dropped
  };
  const std::vector<Row> rows = {
      {"in the middle of a 16 s backoff", {16'000'000'000}, [] { return Answer::fail(); }, "Disconnected"},
      {"past the schedule, at the cap", {}, [] { return Answer::fail(); }, "Disconnected"},
      {"waiting for a registration that never comes", {16'000'000'000}, [] { return Answer{}; }, "Connected"},
      {"registered and idle", {16'000'000'000}, [] {
         Answer a;
         a.replies.push_back(registered());
         return a;
       },
       "Registered"},
      {"while a connect call is in progress", {16'000'000'000}, [] {
         Answer a = Answer::fail();
         a.connect_delay = std::chrono::milliseconds(200);
         return a;
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto transport = std::make_shared<FakeTransport>();
    transport->push(row.answer());
    ClientConfig cfg({});
    cfg.backoff_schedule_ns = row.schedule_ns;
    auto client = ControlPlaneClient::spawn(transport, std::move(cfg));
    if (!row.wait_for.empty()) {
      ASSERT_EQ(kinds_until(*client, row.wait_for).back(), row.wait_for);
    }
    client->send(event_msg(1));
    const auto t0 = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPromptDrop);
    EXPECT_EQ(transport.use_count(), 1) << "the worker let go of the transport";
    EXPECT_LE(transport->attempts().size(), 1u) << "no attempt after the drop";
  }
}

// Events can be read from several threads; every event is read once.
TEST(ClientConcurrency, EventsAreReadOnceAcrossReaders) {
  constexpr int kFailures = 200;
  auto transport = std::make_shared<FakeTransport>();
  for (int i = 0; i < kFailures; ++i) transport->push(Answer::fail());
  transport->push(Answer{});  // connects; the plane then stays silent
  ClientConfig cfg({});
  cfg.backoff_schedule_ns = {0};
  cfg.backoff_cap_ns = 0;
  auto client = ControlPlaneClient::spawn(transport, std::move(cfg));

  constexpr int kEvents = kFailures + 1;  // one Disconnected each, then Connected
  std::atomic<int> read{0};
  std::atomic<int> connected{0};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (read.load() < kEvents && std::chrono::steady_clock::now() < deadline) {
        if (auto e = client->recv_event_timeout(std::chrono::milliseconds(2))) {
          ++read;
          if (e->is<PlaneEvent::Connected>()) ++connected;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(read.load(), kEvents);
  EXPECT_EQ(connected.load(), 1);
  EXPECT_FALSE(client->recv_event_timeout(std::chrono::milliseconds(20)).has_value());
}

// Many producers, a plane that keeps dropping the connection in every way a
// connection can end, and in between connect failures: every episode event
// reaches the plane once, in each producer's order.
TEST(ClientConcurrency, ReplayableMessagesSurviveAFlappingPlane) {
  constexpr int kProducers = 4;
  constexpr int kEach = 1500;
  constexpr int kFlaps = 40;

  std::mutex sink_m;
  std::map<int, std::vector<std::int64_t>> by_connection;  // what each connection's plane read
  auto record = [&](int conn, const ClientMsg& m) {
    const auto* g = m.get_if<ClientMsg::Gate>();
    if (!g || !g->msg.has_event()) return;
    std::lock_guard lk(sink_m);
    by_connection[conn].push_back(g->msg.event().t_ns());
  };
  auto total = [&] {
    std::lock_guard lk(sink_m);
    std::size_t n = 0;
    for (auto& [_, v] : by_connection) n += v.size();
    return n;
  };

  auto transport = std::make_shared<FakeTransport>();
  for (int i = 0; i < kFlaps; ++i) {
    if (i % 5 == 4) {
      transport->push(Answer::fail());
      continue;
    }
    Answer a;
    const int take = 30 + (i * 37) % 200;
    a.script = [&, i, take](Peer& p) {
      auto reg = p.next();
      if (!reg) return;
      p.reply(registered());
      // Ends after `take` messages, or sooner when the runtime falls quiet.
      for (int n = 0; n < take; ++n) {
        auto m = p.next(std::chrono::milliseconds(20));
        if (!m) break;
        record(i, *m);
      }
      switch (i % 3) {
        case 0:  // ends cleanly
          p.end();
          return;
        case 1:  // ends, but its outgoing side lags behind
          p.drop_in();
          return;
        default:  // registers again; reads on until the worker lets go
          p.reply(registered());
          while (auto m = p.next(std::chrono::seconds(5))) record(i, *m);
          return;
      }
    };
    transport->push(std::move(a));
  }
  Answer last;  // stays up and reads everything
  last.script = [&](Peer& p) {
    if (!p.next()) return;
    p.reply(registered());
    while (auto m = p.next(std::chrono::seconds(30))) record(kFlaps, *m);
  };
  transport->push(std::move(last));

  ClientConfig cfg({});
  cfg.backoff_schedule_ns = {1'000'000, 2'000'000};
  cfg.backoff_cap_ns = 2'000'000;
  cfg.poll_interval = std::chrono::microseconds(100);
  cfg.offline_capacity = kProducers * kEach * 2;
  // The heartbeats are traffic here, which this plane never answers.
  cfg.heartbeat_ack_timeout = std::chrono::hours(1);
  auto client = ControlPlaneClient::spawn(transport, std::move(cfg));

  std::atomic<bool> stop_reading{false};
  std::thread reader([&] {
    while (!stop_reading) (void)client->recv_event_timeout(std::chrono::milliseconds(5));
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      constexpr int kChunk = kEach / 30;
      for (int i = 0; i < kEach; ++i) {
        client->send(event_msg(std::int64_t{p} * 1'000'000 + i));
        if (i % 10 == 0) client->send(heartbeat_msg(-1));
        if (i % 15 == 0) client->send(proprio_msg(-1, "arm"));
        // Keep pace with the plane so sends interleave with the flapping.
        if (i % kChunk == kChunk - 1) {
          const std::size_t want = std::min<std::size_t>(i / kChunk + 1, kFlaps);
          poll_until([&] { return transport->attempts().size() >= want; });
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  const bool all = poll_until([&] { return total() >= std::size_t{kProducers} * kEach; }, std::chrono::seconds(60));
  stop_reading = true;
  reader.join();
  client.reset();

  ASSERT_TRUE(all) << "received " << total();
  std::vector<std::int64_t> next(kProducers, 0);
  std::lock_guard lk(sink_m);
  for (auto& [conn, tags] : by_connection) {
    for (auto t : tags) {
      const auto p = t / 1'000'000;
      ASSERT_EQ(t % 1'000'000, next[p]) << "producer " << p << " on connection " << conn;
      ++next[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
  EXPECT_GE(transport->attempts().size(), std::size_t{kFlaps} * 3 / 4) << "the plane did flap";
}

}  // namespace
