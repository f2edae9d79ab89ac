// Ordinary gate ticks allocate nothing: pass-through, hold and substitute
// with up to 16 action values and 32 observation values.

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.hpp"

namespace {

// Counts allocations made by this thread while `counting` is set.
thread_local bool counting = false;
// Shared by all threads, but a thread adds to it only while its own `counting` is set, so
// allocations made elsewhere in the process do not disturb a test.
std::atomic<std::size_t> allocations{0};

// Backs all the replaced forms of new. A request for 0 bytes becomes 1, because new must return a
// non-null pointer and malloc(0) need not.
void* counted_alloc(std::size_t n, std::size_t align) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  // aligned_alloc is given a size that is a multiple of the alignment: 100 bytes at 64 become (100
  // + 63) / 64 * 64 = 128.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replacements for new and delete must stand at global scope, and they then serve the whole test
// program, including the libraries' inline code.
void* operator new(std::size_t n) { return counted_alloc(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return counted_alloc(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
// Memory from both malloc and aligned_alloc is released with free, so all forms of delete can
// share one body and ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace gate_fixture;
using quodra_gate::gate::GateDecision;
using quodra_gate::plan::GatePlan;

constexpr int TICKS = 200;

// Counts for as long as it lives. Construction resets the shared total, so two of these must not
// overlap.
struct Counted {
  Counted() {
    allocations = 0;
    counting = true;
  }
  ~Counted() { counting = false; }
  std::size_t count() const { return allocations.load(); }
};

std::vector<double> values(std::size_t n, double base) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<double>(i);
  return v;
}

// Guards the tests below: if the replaced new were not in use, their counts of zero would prove
// nothing. The int is one allocation and the 17-value row the other; frees are not counted.
TEST(GateAllocations, CounterSeesThisThreadsAllocations) {
  Counted counted;
  auto* p = new int(1);
  delete p;
  Row spilled(17, 0.0);  // past the inline capacity
  EXPECT_EQ(counted.count(), 2u);
}

TEST(GateAllocations, NoneOnPassHoldOrSubstitute) {
  // 16 and 32 are the largest sizes that must stay free of allocation. The inputs are built here,
  // before counting starts.
  const auto caller = values(16, 1.0);
  const auto obs = values(32, 100.0);
  const auto obs_span = std::optional<std::span<const double>>(obs);
  const Row step_row(caller.begin(), caller.end());

  struct Case {
    const char* name;
    GatePlan plan;
    bool feed_step;  // one due step pushed before each tick
    const char* label;
  };
  const std::vector<Case> cases = {
      {"pass-through", GatePlan::Passthrough{}, false, "pass"},
      {"intervention hold", GatePlan::Intervention{claim_tag(), std::nullopt}, false, "hold"},
      {"intervention substitute", GatePlan::Intervention{claim_tag(), std::nullopt}, true, "substitute"},
      {"hold plan", GatePlan::Hold{}, false, "hold"},
      {"bypass", GatePlan::Bypass{claim_tag()}, false, "noop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    rig.shared->store_plan(c.plan);
    // A step that names a part and carries feed-forward and gripper, as a
    // teleoperation step would.
    const OwnedAction step = action(step_row, 0.5, "arm", step_row);
    std::uint64_t seq = 0;
    for (int i = 0; i < TICKS; ++i) {
      // Each step gets a new sequence number and a due time already past, so the coming tick has
      // something to substitute.
      if (c.feed_step) rig.push(timed(++seq, 0, step));  // producer side, outside the count
      std::size_t during = 0;
      std::string_view label;
      {
        // The inner scope ends the counting before the assertions, whose own allocations would
        // otherwise be added.
        Counted counted;
        const GateDecision d = rig.tick(caller, 0.25, obs_span);
        label = d.label();
        during = counted.count();
      }
      ASSERT_EQ(label, c.label);
      ASSERT_EQ(during, 0u) << "tick " << i;
      ASSERT_TRUE(rig.next_record());  // the reducer's side, outside the count
    }
  }
}

// A dropped record must not cost an allocation either, so a ring with one slot is filled and never
// popped.
TEST(GateAllocations, NoneOnATickWhoseRecordTheFullRingDrops) {
  const auto caller = values(16, 1.0);
  const auto obs = values(32, 100.0);
  GateRig rig(0, quodra_types::space::ReplanPolicy::Immediate, 1);
  // The count the recording reads at an episode's close.
  auto dropped = std::make_shared<quodra_gate::record::DropCount>(0);
  auto [tx, rx] = quodra_gate::record::make_record_ring(1);
  rig.records = std::move(rx);
  // Replaces the rig's gate with one that writes to the small ring and shares `dropped` with the
  // test.
  rig.gate.emplace(rig.clock, rig.shared, std::move(tx), dropped);
  (void)rig.tick(caller, 0.25, std::optional<std::span<const double>>(obs));  // fills the ring
  {
    Counted counted;
    for (int i = 0; i < TICKS; ++i) (void)rig.tick(caller, 0.25, std::optional<std::span<const double>>(obs));
    EXPECT_EQ(counted.count(), 0u);
  }
  // The first tick took the only slot, so all 200 that follow are dropped, and the shared count
  // and the gate's own must agree on that.
  EXPECT_EQ(dropped->load(), static_cast<std::uint64_t>(TICKS));
  EXPECT_EQ(rig.gate->records_dropped(), static_cast<std::uint64_t>(TICKS));
}

}  // namespace
