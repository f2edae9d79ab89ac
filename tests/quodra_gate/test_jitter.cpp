// Intake and jitter buffer: which steps are filed, dropped and played, and when.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "quodra_gate/jitter.hpp"

namespace {

using namespace gate_fixture;
using quodra_gate::jitter::JitterBuffer;
using quodra_types::space::ReplanPolicy;
using quodra_types::time::I64_MAX;

// Scripts of ingests, pops and clears run against a jitter buffer with made-up clock values, so no
// result depends on real time. A step enters with a seq, a planned time, a lane and perhaps a
// chunk epoch; a pop hands out at most one step, chosen between the heads of the two lanes. What
// was popped or filed before decides whether a later step is accepted, so the order of operations
// matters and each case starts from a fresh buffer. The last tests go through GateRig instead,
// where pushed steps wait in a ring until pop_due files them.
constexpr std::int64_t ONE_MS = 1'000'000;
// A step planned at time 0 falls due at exactly DELAY, which is why most scripts pop at that
// instant.
constexpr std::int64_t DELAY = 20 * ONE_MS;

// Script operations.
struct In {  // ingest a step named `id`
  // Travels as the action's only value and is read back with id_of. It is separate from seq, so
  // two steps with the same seq can still be told apart when one of them plays.
  double id;
  std::uint64_t seq;
  std::int64_t time = 0;
  std::uint8_t lane = 1;
  // A step without an epoch is filed whatever chunk the lane is on, and leaves the lane's epoch as
  // it was.
  std::optional<Epoch> epoch = std::nullopt;
};
struct Pop {  // pop at `now`, expecting the step named `id` or nothing
  std::int64_t now;
  std::optional<double> id;
};
struct Clear {};
using Op = std::variant<In, Pop, Clear>;

// The defaults suit the filing and ordering cases; a case names a policy or a delay only where its
// outcome depends on it.
struct Case {
  const char* name;
  std::vector<Op> ops;
  ReplanPolicy replan = ReplanPolicy::Immediate;
  std::int64_t delay = DELAY;
  // With zero tolerance a step is not due even 1 ns early, so the boundary cases can pin the exact
  // instant.
  std::int64_t tolerance = 0;
};

// Runs the script.
void run(const Case& c) {
  // One buffer serves the whole script, because lateness, epochs and the last popped seq must
  // carry from one operation to the next.
  JitterBuffer jb(c.delay, c.replan, 1024, quodra_gate::jitter::TELEOP_PENDING_LIMIT,
                  quodra_gate::jitter::CHUNK_PENDING_LIMIT, c.tolerance);
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    // Scripts repeat the same kinds of operation, so a failure is only traceable with the index of
    // the one that failed.
    SCOPED_TRACE(testing::Message() << "op " << i);
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, In>) {
            jb.ingest(timed(op.seq, op.time, action({op.id}), op.lane, op.epoch));
          } else if constexpr (std::is_same_v<T, Pop>) {
            const auto got = jb.pop_due(op.now);
            // A failed ASSERT leaves only the lambda, not run, so the remaining operations still
            // execute and may report follow-on failures. It also keeps the comparison below from
            // reading an empty result.
            if (op.id) {
              ASSERT_TRUE(got.has_value()) << "expected step " << *op.id;
              EXPECT_EQ(id_of(*got), *op.id);
            } else {
              // The message is evaluated only when the check fails, that is when a step is
              // present, so reading *got here is valid.
              EXPECT_FALSE(got.has_value()) << "unexpected step " << id_of(*got);
            }
          } else {
            // Whatever is neither In nor Pop ends up here as a clear, so a new kind of operation
            // needs its own branch above.
            jb.clear();
          }
        },
        c.ops[i]);
  }
}

// E2 beats E1 in both chunk seq and emission time, so the order between them is never in doubt.
const Epoch E1{1, 100};
const Epoch E2{2, 200};

// Epoch order needs both fields to agree. Epoch{3, 150} does not replace {2, 200}, because it was
// emitted earlier, and its step is dropped. An emission time of 0 on either side leaves the chunk
// seq to decide, so {2, 0} replaces {1, 100}. The same chunk seq with a different emission time,
// {1, 101} after {1, 100}, matches neither the current chunk nor a newer one and is dropped too.
TEST(JitterBuffer, IngestAndPopCases) {
  // Within a lane seq decides the order and time only decides when. In the blocking case seq 2 is
  // due at 20 ms, but seq 1 is planned at 50 ms and due at 70 ms, so a pop at 20 ms returns
  // nothing and both play from 70 ms on, seq 1 first. Between lanes the earlier due head wins and
  // a tie goes to lane 0.
  const std::vector<Case> cases = {
      {"same epoch is filed",
       {In{1, 1, 0, 1, E1}, In{2, 2, 0, 1, E1}, Pop{DELAY, 1}, Pop{DELAY, 2}, Pop{DELAY, std::nullopt}}},
      {"same chunk seq with another emission time is dropped",
       {In{1, 1, 0, 1, E1}, In{2, 2, 0, 1, Epoch{1, 101}}, Pop{DELAY, 1}, Pop{DELAY, std::nullopt}}},
      {"higher chunk seq with emission time 0 is newer",
       {In{1, 1, 0, 1, E1}, In{2, 2, 0, 1, Epoch{2, 0}}, Pop{DELAY, 2}, Pop{DELAY, std::nullopt}}},
      {"higher chunk seq against a lane epoch with emission time 0 is newer",
       {In{1, 1, 0, 1, Epoch{1, 0}}, In{2, 2, 0, 1, Epoch{2, 50}}, Pop{DELAY, 2}}},
      {"higher chunk seq but earlier emission time is not newer",
       {In{1, 1, 0, 1, E2}, In{2, 2, 0, 1, Epoch{3, 150}}, Pop{DELAY, 1}, Pop{DELAY, std::nullopt}}},
      {"lower chunk seq is superseded",
       {In{1, 1, 0, 1, E2}, In{2, 2, 0, 1, E1}, Pop{DELAY, 1}, Pop{DELAY, std::nullopt}}},
      {"steps without an epoch keep the lane's epoch",
       {In{1, 1, 0, 1, E2}, In{2, 2, 0, 1}, In{3, 3, 0, 1, E1}, Pop{DELAY, 1}, Pop{DELAY, 2},
        Pop{DELAY, std::nullopt}}},
      {"immediate: a newer chunk discards the older chunk's queued steps",
       {In{1, 1, 0, 1, E1}, In{2, 2, 0, 1, E1}, In{3, 3, 0, 1, E2}, Pop{DELAY, 3}, Pop{DELAY, std::nullopt}}},
      {"blend: a newer chunk discards the older chunk's queued steps",
       {In{1, 1, 0, 1, E1}, In{2, 2, 0, 1, E1}, In{3, 3, 0, 1, E2}, Pop{DELAY, 3}, Pop{DELAY, std::nullopt}},
       ReplanPolicy::Blend},
      {"chunk boundary: older steps stay and play in seq order",
       {In{1, 1, 0, 1, E1}, In{3, 3, 0, 1, E1}, In{2, 2, 0, 1, E2}, In{4, 4, 0, 1, E2}, Pop{DELAY, 1},
        Pop{DELAY, 2}, Pop{DELAY, 3}, Pop{DELAY, 4}},
       ReplanPolicy::ChunkBoundary},
      {"seq equal to last popped is late, one higher is filed",
       {In{1, 5}, Pop{DELAY, 1}, In{2, 5}, In{3, 4}, In{4, 6}, Pop{DELAY, 4}, Pop{DELAY, std::nullopt}}},
      {"same seq twice: the later-filed plays",
       {In{1, 7}, In{2, 7}, Pop{DELAY, 2}, Pop{DELAY, std::nullopt}}},
      {"heads due at the same time: lane 0 first",
       {In{1, 1, 0, 1}, In{2, 1, 0, 0}, Pop{DELAY, 2}, Pop{DELAY, 1}}},
      {"lane 1 head 1 ns earlier plays first",
       {In{1, 1, -1, 1}, In{2, 1, 0, 0}, Pop{DELAY, 1}, Pop{DELAY, 2}}},
      {"lane 1 later: lane 0 first even when filed after",
       {In{1, 1, 5, 1}, In{2, 1, 0, 0}, Pop{DELAY + 5, 2}, Pop{DELAY + 5, 1}}},
      {"due exactly at time + delay, not 1 ns before",
       {In{1, 1, 100}, Pop{100 + DELAY - 1, std::nullopt}, Pop{100 + DELAY, 1}}},
      {"head is the smallest seq, not the earliest time; it blocks a due later seq",
       {In{1, 2, 0}, In{2, 1, 50 * ONE_MS}, Pop{DELAY, std::nullopt}, Pop{70 * ONE_MS, 2}, Pop{70 * ONE_MS, 1}}},
      {"one step per pop however many are due",
       {In{1, 1}, In{2, 2}, In{3, 3}, Pop{DELAY, 1}, Pop{DELAY, 2}, Pop{DELAY, 3}}},
      {"a saturated far-future time is never due",
       {In{1, 1, I64_MAX}, Pop{I64_MAX, std::nullopt}}},
      {"a time less than the delay below the maximum is never due",
       {In{1, 1, I64_MAX - DELAY + 1}, Pop{I64_MAX, std::nullopt}}},
      {"a time exactly the delay below the maximum is due at the maximum",
       {In{1, 1, I64_MAX - DELAY}, Pop{I64_MAX - 1, std::nullopt}, Pop{I64_MAX, 1}}},
      {"clear empties both lanes but keeps what was popped",
       {In{1, 3}, In{2, 3, 0, 0}, Pop{DELAY, 2}, Pop{DELAY, 1}, In{3, 4}, In{4, 4, 0, 0}, Clear{},
        Pop{DELAY, std::nullopt}, In{5, 3}, In{6, 3, 0, 0}, Pop{DELAY, std::nullopt}, In{7, 4},
        Pop{DELAY, 7}}},
      {"clear forgets the epoch: an older chunk is accepted again",
       {In{1, 1, 0, 1, E2}, Clear{}, In{2, 2, 0, 1, E1}, Pop{DELAY, 2}}},
      {"negative delay counts as 0", {In{1, 1, 10}, Pop{9, std::nullopt}, Pop{10, 1}}, ReplanPolicy::Immediate,
       -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A lane never plays a step sooner after its last played step than the two
// were planned apart: a backlog plays late at its planned spacing, not one
// step per pop.
TEST(JitterBuffer, StepsPlayOnTheirChunksTimeline) {
  // Far larger than any spacing inside a chunk, so lateness carried over by mistake would show. In
  // the new-chunk case step 3 is planned at S + 100 ms and opens at DELAY + S + 95 ms; with the
  // old chunk's lateness added it would open a further S later.
  constexpr std::int64_t S = 1000 * ONE_MS;
  constexpr std::int64_t TOL = 5 * ONE_MS;  // half of a 100 Hz control period
  using quodra_types::time::I64_MIN;
  const auto ms = [](std::int64_t n) { return n * ONE_MS; };
  // Lateness shifts the later steps of the same timeline. After the stall, step 2 is due at DELAY
  // + 10 ms but plays at + 500, so 490 ms late; step 3 moves to 20 + 490 = 510 and may play TOL
  // early, at 505, and step 4 at 515. Being 8 ms late shifts nothing. Being 12 ms late opens step
  // 2 at 10 + 12 - 5 = 17; its own 7 ms are not added to the 12, so step 3 opens at 20 + 12 - 5 =
  // 27.
  const std::vector<Case> cases = {
      {"a tick up to half a period early plays its step",
       {In{1, 1, 0}, In{2, 2, ms(10)}, Pop{DELAY - TOL - 1, std::nullopt}, Pop{DELAY - TOL, 1},
        Pop{DELAY + ms(5) - 1, std::nullopt}, Pop{DELAY + ms(5), 2}}},
      {"a backlog after a stall plays at its planned spacing, late by the stall",
       {In{1, 1, 0}, In{2, 2, ms(10)}, In{3, 3, ms(20)}, In{4, 4, ms(30)}, Pop{DELAY, 1}, Pop{DELAY + ms(500), 2},
        Pop{DELAY + ms(502), std::nullopt}, Pop{DELAY + ms(505) - 1, std::nullopt}, Pop{DELAY + ms(505), 3},
        Pop{DELAY + ms(514), std::nullopt}, Pop{DELAY + ms(515), 4}}},
      {"a tick late by less than a control period leaves the timeline: the next tick plays the next step",
       {In{1, 1, 0}, In{2, 2, ms(10)}, In{3, 3, ms(20)}, Pop{DELAY + ms(8), 1}, Pop{DELAY + ms(10), 2},
        Pop{DELAY + ms(15) - 1, std::nullopt}, Pop{DELAY + ms(15), 3}}},
      {"a step that missed a whole period moves the timeline by the most any step was late, not a sum",
       {In{1, 1, 0}, In{2, 2, ms(10)}, In{3, 3, ms(20)}, In{4, 4, ms(30)}, Pop{DELAY + ms(12), 1},
        Pop{DELAY + ms(17) - 1, std::nullopt}, Pop{DELAY + ms(17), 2}, Pop{DELAY + ms(27), 3},
        Pop{DELAY + ms(37), 4}}},
      {"steps planned in the past play at their planned spacing",
       {In{1, 1, -10 * S}, In{2, 2, -9 * S}, In{3, 3, -8 * S}, Pop{0, 1}, Pop{ms(10), std::nullopt},
        Pop{S - TOL - 1, std::nullopt}, Pop{S - TOL, 2}, Pop{S + ms(10), std::nullopt}, Pop{2 * S - TOL, 3}}},
      {"a new chunk starts on its own timeline: the old one's lateness does not carry",
       {In{1, 1, 0, 1, E1}, In{2, 2, ms(10), 1, E1}, Pop{DELAY + S, 1}, In{3, 3, S + ms(100), 1, E2},
        Pop{DELAY + S + ms(95) - 1, std::nullopt}, Pop{DELAY + S + ms(95), 3}}},
      {"a clear starts a new timeline",
       {In{1, 1, 0}, Pop{DELAY + S, 1}, In{2, 2, ms(50)}, Clear{}, In{3, 3, S + ms(100)},
        Pop{DELAY + S + ms(95) - 1, std::nullopt}, Pop{DELAY + S + ms(95), 3}}},
      {"two lanes keep a timeline each",
       {In{1, 1, 0, 0}, In{2, 2, ms(10), 0}, In{11, 1, 0, 1}, In{12, 2, ms(30), 1}, Pop{DELAY + S, 1},
        Pop{DELAY + S, 11}, Pop{DELAY + S + ms(5) - 1, std::nullopt}, Pop{DELAY + S + ms(5), 2},
        Pop{DELAY + S + ms(25) - 1, std::nullopt}, Pop{DELAY + S + ms(25), 12}}},
      // Times past the 64-bit range are compared exactly, neither wrapped
      // nor clamped to equal.
      {"the most negative time is due at once", {In{1, 1, I64_MIN}, Pop{I64_MIN + DELAY - TOL, 1}}},
      {"a saturated far-future head after a played step is never due",
       {In{1, 1, 0}, Pop{DELAY, 1}, In{2, 2, I64_MAX}, Pop{I64_MAX, std::nullopt}}},
      {"a lateness beyond the 64-bit range holds the chunk's later steps back, not wrapped",
       {In{1, 1, I64_MIN, 1, E1}, In{2, 2, 0, 1, E1}, Pop{I64_MAX, 1}, Pop{I64_MAX, std::nullopt}}},
  };
  // Taken by copy, since the table is const and the tolerance is filled in for each case.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.tolerance = TOL;
    run(c);
  }
}

// The step put back has a seq equal to the last popped one, which an ordinary ingest would turn
// away as late, so put_back has to treat it differently. It must still yield to anything that
// overtook it.
TEST(JitterBuffer, AStepPutBackPlaysAgainUnlessSomethingNewerCame) {
  struct Case {
    const char* name;
    bool newer_chunk;  // a new chunk arrives before the step is put back
    bool popped_next;  // the next step was popped before
    std::optional<double> next;
  };
  const std::vector<Case> cases = {
      {"put back: it is the head again", false, false, 1},
      {"a newer chunk replaced it: gone", true, false, 3},
      {"a later step was popped meanwhile: gone", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no delay and all steps planned at 0, everything is due at 0 and only seq and epoch
    // decide what plays.
    JitterBuffer jb(0, ReplanPolicy::Immediate);
    jb.ingest(timed(1, 0, action({1}), 1, E1));
    jb.ingest(timed(2, 0, action({2}), 1, E1));
    auto t = jb.pop_due_timed(0);
    ASSERT_TRUE(t);
    // Under the immediate policy this also discards step 2, which is why step 3 is the next to
    // play and not step 2.
    if (c.newer_chunk) jb.ingest(timed(3, 0, action({3}), 1, E2));
    if (c.popped_next) {
      // Step 2 has now played, so putting step 1 back would run the lane backwards.
      ASSERT_TRUE(jb.pop_due(0));
    }
    jb.put_back(std::move(*t));
    const auto got = jb.pop_due(0);
    // An empty result becomes nullopt, so the case that expects no step is compared like the
    // others.
    EXPECT_EQ(got ? std::optional<double>(id_of(*got)) : std::nullopt, c.next);
  }
}

TEST(JitterBuffer, ClearKeepsLastPoppedDelayAndPolicy) {
  JitterBuffer jb(DELAY, ReplanPolicy::ChunkBoundary);
  jb.ingest(timed(9, 0, action({1}), 0));
  jb.ingest(timed(4, 0, action({2}), 1, E1));
  // Both steps are due now and the tie goes to lane 0, so seq 9 is popped first and seq 4 second.
  // Each lane remembers its own last popped seq, so 4 is not late after 9.
  ASSERT_TRUE(jb.pop_due(DELAY));
  ASSERT_TRUE(jb.pop_due(DELAY));
  jb.ingest(timed(10, 0, action({3}), 0));
  jb.clear();
  EXPECT_EQ(jb.pending(0), 0u);
  EXPECT_EQ(jb.pending(1), 0u);
  EXPECT_EQ(jb.epoch(1), std::nullopt);
  EXPECT_EQ(jb.lateness(0), 0);
  EXPECT_EQ(jb.lateness(1), 0);
  // Were these forgotten, a step that already played could be filed and played again after a
  // clear.
  EXPECT_EQ(jb.last_popped(0), 9u);
  EXPECT_EQ(jb.last_popped(1), 4u);
  EXPECT_EQ(jb.delay_ns(), DELAY);
  EXPECT_EQ(jb.replan(), ReplanPolicy::ChunkBoundary);
}

// Steps arriving faster than the caller ticks: each lane keeps a bounded
// backlog, dropping (and counting) the oldest pending step.
TEST(JitterBuffer, EachLaneIsBoundedAndCountsDrops) {
  constexpr std::size_t LIMIT = 4;
  struct Case {
    const char* name;
    // None of these steps has an epoch, so no drop can come from a chunk change; the limit is the
    // only cause.
    std::vector<std::uint64_t> seqs;     // ingested in order on the lane
    std::vector<std::uint64_t> played;   // popped afterwards, in order
    std::uint64_t dropped;
  };
  // Oldest means the smallest seq, not the first to arrive. With 5, 6, 7, 8 pending, a late 2 is
  // itself the one dropped and counted. With 1, 2, 4, 5 pending, 3 pushes out 1. A second 3 takes
  // the place of the first, so nothing is dropped or counted.
  const std::vector<Case> cases = {
      {"at the limit nothing is dropped", {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {"past the limit the oldest go", {1, 2, 3, 4, 5, 6, 7}, {4, 5, 6, 7}, 3},
      {"a newcomer older than everything pending is itself the oldest", {5, 6, 7, 8, 2}, {5, 6, 7, 8}, 1},
      {"an out-of-order newcomer pushes out the oldest", {1, 2, 4, 5, 3}, {2, 3, 4, 5}, 1},
      {"replacing a pending seq needs no room", {1, 2, 3, 4, 3}, {1, 2, 3, 4}, 0},
  };
  for (const std::uint8_t lane : {quodra_gate::jitter::TELEOP_LANE, quodra_gate::jitter::CHUNK_LANE}) {
    const std::uint8_t other = lane == 0 ? 1 : 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "lane " << int(lane) << ": " << c.name);
      // Each lane has its own limit argument, so the small limit goes to the lane under test only.
      JitterBuffer jb = lane == 0 ? JitterBuffer(0, ReplanPolicy::Immediate, 16, LIMIT)
                                  : JitterBuffer(0, ReplanPolicy::Immediate, 16, 128, LIMIT);
      for (std::uint64_t s : c.seqs) jb.ingest(timed(s, 0, action({static_cast<double>(s)}), lane));
      EXPECT_LE(jb.pending(lane), LIMIT);
      EXPECT_EQ(jb.overflow_dropped(lane), c.dropped);
      EXPECT_EQ(jb.overflow_dropped(other), 0u);
      std::vector<std::uint64_t> played;
      while (auto a = jb.pop_due(0)) played.push_back(static_cast<std::uint64_t>(id_of(*a)));
      // Playing everything back shows which steps were kept, and that they leave in seq order
      // however they arrived.
      EXPECT_EQ(played, c.played);
    }
  }
}

TEST(JitterBuffer, FloodsKeepTheSessionLimitsPerLane) {
  using quodra_gate::jitter::CHUNK_PENDING_LIMIT;
  using quodra_gate::jitter::TELEOP_PENDING_LIMIT;
  JitterBuffer jb(DELAY, ReplanPolicy::ChunkBoundary);
  // The default limits apply here, since the constructor is given only a delay and a policy.
  for (std::uint64_t s = 1; s <= 10'000; ++s) jb.ingest(timed(s, 0, action({static_cast<double>(s)}), 0));
  EXPECT_EQ(jb.pending(0), TELEOP_PENDING_LIMIT);
  EXPECT_EQ(jb.teleop_overflow_dropped(), 10'000 - TELEOP_PENDING_LIMIT);
  // The newest poses are the ones kept.
  EXPECT_EQ(id_of(*jb.pop_due(DELAY)), 10'000 - TELEOP_PENDING_LIMIT + 1);

  // Chunk steps of one epoch (chunk boundary keeps them all) beyond the
  // chunk lane's own limit: the oldest go, the teleoperation count is
  // untouched.
  for (std::uint64_t s = 1; s <= 3'000; ++s) jb.ingest(timed(s, 0, action({static_cast<double>(s)}), 1, E1));
  EXPECT_EQ(jb.pending(1), CHUNK_PENDING_LIMIT);
  EXPECT_EQ(jb.chunk_overflow_dropped(), 3'000 - CHUNK_PENDING_LIMIT);
  EXPECT_EQ(jb.teleop_overflow_dropped(), 10'000 - TELEOP_PENDING_LIMIT);
  // Drain the teleoperation lane (it wins ties), then the chunk lane starts
  // at its oldest kept step.
  while (jb.pending(0) > 0) jb.pop_due(DELAY);
  // With 3,000 steps filed and the oldest dropped, the kept ones run from 3,000 - limit + 1 to
  // 3,000.
  EXPECT_EQ(id_of(*jb.pop_due(DELAY)), 3'000 - CHUNK_PENDING_LIMIT + 1);
}

// Clamping to the 64-bit range matters because signed overflow is undefined in C++ and a wrapped
// sum could make a far-future step look long overdue.
TEST(JitterBuffer, PlayoutTimeSaturates) {
  using quodra_gate::jitter::playout_time;
  EXPECT_EQ(playout_time(5, 7), 12);
  EXPECT_EQ(playout_time(I64_MAX - 1, 10), I64_MAX);
  // The sum clamps at the lower end too. A negative delay is added as it stands here; turning it
  // into 0 is left to the buffer, otherwise the result would be -5.
  EXPECT_EQ(playout_time(-5, quodra_types::time::I64_MIN), quodra_types::time::I64_MIN);
}

// Pushing alone files nothing. All three steps pass through the filing rules inside the one
// pop_due call, so the newer chunk has replaced the older steps before a head is chosen.
TEST(StreamIntake, PopDueIngestsTheRingOldestFirstAndClearDrainsIt) {
  GateRig rig(DELAY);
  rig.push(timed(2, 0, action({2}), 1, E1));
  rig.push(timed(1, 0, action({1}), 1, E1));  // filed by seq, so it plays first
  rig.push(timed(3, 0, action({3}), 1, E2));  // newer chunk: discards 1 and 2 (immediate)
  auto a = rig.shared->pop_due(DELAY);
  ASSERT_TRUE(a);
  EXPECT_EQ(id_of(*a), 3);

  rig.push(timed(4, 0, action({4})));
  rig.push(timed(5, 0, action({5}), 0));
  rig.shared->lock_intake()->clear();  // the ring entries never reach the buffer
  EXPECT_FALSE(rig.shared->pop_due(DELAY));
  EXPECT_EQ(rig.intake.size(), 0u);
  // Clearing discards what was waiting but leaves the intake usable, so a step pushed afterwards
  // is filed and played as usual.
  rig.push(timed(6, 0, action({6})));
  EXPECT_EQ(id_of(*rig.shared->pop_due(DELAY)), 6);
}

// Taken literally, a delay of -1 would make the step planned at 500 due at 499; the first pop
// would then return it.
TEST(StreamIntake, NegativeDelayInGateSharedActsAsZero) {
  GateRig rig(-1);
  EXPECT_EQ(rig.shared->lock_intake()->jitter().delay_ns(), 0);
  rig.push(timed(1, 500, action({1})));
  EXPECT_FALSE(rig.shared->pop_due(499));
  EXPECT_TRUE(rig.shared->pop_due(500));
}

}  // namespace
