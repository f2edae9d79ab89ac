// Where the plane's threads meet the API's: inbox waiters against pushes and
// a lost connection, task requests racing a connection loss, hosted runs
// racing local openings, plane chunks racing locally pushed ones through the
// intake locks, and shutdown in the middle of all of it. Run under
// ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "plane_fixture.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/plane_events.hpp"

namespace {

using namespace planefix;
namespace pe = quodra_runtime::plane_events;
using quodra_fsm::episode::PhaseKind;
using quodra_runtime::session::EpisodeOptions;

TEST(PlaneConcurrency, InboxWaitersWakeForPushesAndForALostConnection) {
  pe::PlaneEvents events;
  quodra_runtime::clock::RuntimeClock clock(*quodra_ingest::clock::SessionClock::capture());
  constexpr int kWaiters = 8;
  // All requests are begun before any thread starts, so each inbox entry is outstanding when its
  // event and the loss arrive.
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(events.begin_task("r" + std::to_string(i), "ts", "n").has_value());
  // Two waiters for each index and the main thread: 8 * 2 + 1 = 17 arrivals let everyone go
  // together.
  std::latch ready(kWaiters * 2 + 1);
  std::vector<std::size_t> tasks_seen(kWaiters), updates_seen(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each thread writes only its own element of the counters, and the main thread reads them
    // after the joins, so they need no lock.
    waiters.emplace_back([&, i] {
      ready.arrive_and_wait();
      // Each gets its ACCEPTED, then waits for more: only the lost
      // connection answers that.
      const std::string rid = "r" + std::to_string(i);
      std::uint64_t after = 0;
      // Usually the first round returns the ACCEPTED and the second the loss notice. A slow waiter
      // may get both from one call, and the count of 2 then ends the loop early.
      for (int round = 0; round < 2 && tasks_seen[i] < 2; ++round) {
        auto got = events.wait_tasks(clock, rid, after, 20 * S);
        tasks_seen[i] += got.size();
        // The last sequence seen becomes the cursor, so the next wait does not return the ACCEPTED
        // again and has to wait for something newer.
        if (!got.empty()) after = got.back().sequence();
      }
    });
    waiters.emplace_back([&, i] {
      ready.arrive_and_wait();
      // This waiter waits once, so its result must be the one pushed update and nothing more.
      updates_seen[i] = events.wait_calibrations(clock, "k" + std::to_string(i), 0, 20 * S).size();
    });
  }
  ready.arrive_and_wait();
  std::thread pusher([&] {
    for (int i = 0; i < kWaiters; ++i) {
      pb::TaskSessionEvent e;
      e.set_request_id("r" + std::to_string(i));
      e.set_task_session_id("ts");
      e.set_name("n");
      e.set_kind(pb::TASK_SESSION_EVENT_KIND_ACCEPTED);
      e.set_sequence(1);
      events.push_task(e);
      pb::CalibrationUpdate u;
      u.set_calibration_id("k" + std::to_string(i));
      u.set_kind(pb::CALIBRATION_UPDATE_KIND_ACCEPTED);
      u.set_sequence(1);
      events.push_calibration(u);
    }
  });
  pusher.join();
  // Every ACCEPTED is in before the connection goes.
  ASSERT_TRUE(poll_until([&] {
    for (int i = 0; i < kWaiters; ++i) {
      // A zero timeout looks without blocking. Reading from cursor 0 must not take the event away
      // from its waiter, which still has to count it.
      if (events.wait_tasks(clock, "r" + std::to_string(i), 0, 0).empty()) return false;
    }
    return true;
  }));
  // Sent only after the events are in, so the notice comes second for each request.
  events.unavailable(pe::CONNECTION_LOST);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(tasks_seen[i], 2u) << i;
    EXPECT_EQ(updates_seen[i], 1u) << i;
  }
}

TEST(PlaneConcurrency, EveryTaskRequestBegunAcrossAConnectionLossHearsOfIt) {
  PlaneSession ps({kAllFeatures});
  ASSERT_TRUE(ps.registered());
  // Fewer requests than an inbox keeps (256), so that every notice stays.
  constexpr int kCallers = 3;
  // At most 3 * 40 = 120 requests, well under the inbox limit.
  constexpr int kEach = 40;
  std::atomic<bool> stop{false};
  // One list for each caller, written by that thread alone and read after the joins.
  std::vector<std::vector<std::string>> begun(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach && !stop.load(); ++i) {
        const std::string rid = "c" + std::to_string(c) + "-" + std::to_string(i);
        pb::TaskSessionRequest r;
        r.set_request_id(rid);
        r.set_kind(pb::TASK_SESSION_REQUEST_KIND_HISTORY);
        r.set_task_session_id("ts");
        // Only a request that the session took is recorded; a refused one was never begun and is
        // owed no notice.
        if (ps.session.submit_task_session(r)) begun[c].push_back(rid);
        // The pause spreads each caller's requests over at least 80 ms, so that they can fall on
        // both sides of the loss.
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Wait for real traffic, so that the connection goes while requests are under way.
  ASSERT_TRUE(poll_until([&] { return ps.plane->received("gate").size() >= 20; }));
  // The plane goes for good (a send that fails reconnects at once, and a
  // request begun on a new connection would rightly stay outstanding).
  ps.plane->scenario(R"("gate_refuse": "UNAVAILABLE")");
  ps.plane->close("gate", "OK");
  ps.wait_status([](const Status& s) { return !s.plane_registered; });
  // The callers go on for a little after the status shows the loss, which covers requests made
  // just behind it.
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : callers) t.join();
  // Nothing answered them: each one begun must have heard of the loss.
  std::size_t total = 0;
  for (const auto& rids : begun) {
    for (const auto& rid : rids) {
      ++total;
      const auto got = ps.session.task_session_events(rid, 0, 0);
      // Exactly one event: none would leave a caller waiting, and two would report the same loss
      // twice.
      ASSERT_EQ(got.size(), 1u) << rid;
      EXPECT_EQ(got[0].kind(), pb::TASK_SESSION_EVENT_KIND_UNAVAILABLE) << rid;
    }
  }
  // Without this, the loops above would pass with nothing recorded.
  EXPECT_GT(total, 0u);
}

TEST(PlaneConcurrency, HostedRunsRacingLocalOpeningsNeverHang) {
  PlaneSession ps({{"quodra.v0.hosted.runs"}});
  ASSERT_TRUE(ps.registered());
  constexpr int kRounds = 6;
  std::atomic<int> local_opened{0}, local_refused{0};
  for (int round = 0; round < kRounds; ++round) {
    // A latch works only once, so each round has its own.
    std::latch go(2);
    // Declared outside the thread, so that a locally opened episode lives until the round ends and
    // not just until the opener returns.
    std::optional<quodra_runtime::session::Episode> local;
    std::thread opener([&] {
      go.arrive_and_wait();
      auto ep = ps.session.start_episode_with("local", EpisodeOptions{});
      if (ep) {
        ++local_opened;
        local.emplace(std::move(*ep));
      } else {
        ++local_refused;
        // Losing to the hosted run is the only acceptable reason for a refusal.
        EXPECT_TRUE(ep.error().is<quodra_runtime::RuntimeError::EpisodeActive>()) << ep.error().display();
      }
    });
    go.arrive_and_wait();
    // The ids run from "h0" to "h5". The timeout of 600 s is far longer than the test, so a hosted
    // run should not end by itself in mid-round.
    ps.plane->push("gate", R"({"hosted_run_request": {"request_id": "h)" + std::to_string(round) +
                               R"(", "timeout_ns": 600000000000}})");
    opener.join();
    // The plane keeps the statuses of earlier rounds: round 2 waits for three of them and reads
    // index 2. This counts on one status for each request.
    ASSERT_TRUE(wait_arm(*ps.plane, "hosted_run_status", round + 1));
    const auto answer = received_arm(*ps.plane, "hosted_run_status")[round];
    const std::string kind = answer["kind"].str();
    EXPECT_TRUE(kind == "HOSTED_RUN_STATUS_KIND_ACCEPTED" || kind == "HOSTED_RUN_STATUS_KIND_BUSY") << kind;
    // One episode at a time, whoever won; end it for the next round.
    const auto st = ps.wait_status([](const Status& s) {
      // An episode still in Resetting is passed over, so the one ended below is in another phase.
      return s.episode_id && s.episode_state && !s.episode_state->is(PhaseKind::Resetting);
    });
    ASSERT_TRUE(st.episode_id.has_value());
    ps.session.terminate_episode(*st.episode_id, quodra_fsm::episode::Outcome::Success, "next round");
  }
  // The opener counts one result in each round, so a sum below 6 would mean an attempt went
  // missing.
  EXPECT_EQ(local_opened + local_refused, kRounds);
}

TEST(PlaneConcurrency, PlaneChunksAndLocalChunksShareTheIntakeLocks) {
  PlaneSession ps;
  ASSERT_TRUE(ps.registered());
  auto ep = ps.session.start_episode_with("pick", EpisodeOptions{});
  ASSERT_TRUE(ep.has_value());
  const std::vector<double> own{0, 0, 0};
  ep->gate(own);
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1"));
  // The plane pump drops a chunk that has neither an active claim nor a grant ahead of it, so the
  // race starts only once the claim shows.
  ps.wait_status([](const Status& s) { return s.claim_active; });

  std::atomic<bool> stop{false};
  // Local sequence numbers start at 1000 and only grow, so they never meet the plane's 1 to 50.
  // The thread holds a reference into the session, so it must be joined before ps goes away.
  std::thread local([&] {
    const auto& in = *ps.session.inner();
    for (std::uint64_t seq = 1000; !stop.load(); ++seq) {
      pb::ActionChunk c;
      auto* a = c.add_actions();
      for (int i = 0; i < 3; ++i) a->mutable_joint_position()->add_values(0.5);
      c.set_seq(seq);
      c.set_t_emitted_ns(static_cast<std::int64_t>(seq));
      quodra_runtime::pumps::push_intervention_chunk(c, in.clock, *in.mirror, *in.stream_state, *in.gate_intake,
                                                     *in.action_space, *in.injected);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Calls the gate all the while, so that actions are also taken out while both sources file
  // chunks.
  std::thread ticker([&] {
    while (!stop.load()) {
      ep->gate(own);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 1; i <= 50; ++i) ps.plane->push("gate", chunk_msg({{0.1, 0.2, 0.3}}, static_cast<std::uint64_t>(i)));
  // Shutdown in the middle of it.
  ps.session.shutdown();
  // Set only after shutdown returns, so both threads keep calling into the session during the
  // shutdown and briefly after it.
  stop = true;
  local.join();
  ticker.join();
  // Polled and not checked once, as a thread may take a moment to disappear from the count.
  EXPECT_TRUE(poll_until([] {
    return threads_named("quodra-plane-pump") == 0 && threads_named("quodra-hosted-runs") == 0 &&
           threads_named("quodra-reducer") == 0;
  }));
}

}  // namespace
