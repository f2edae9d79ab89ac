// A log call that no sink wants allocates nothing: no sink at all, or a sink
// whose level excludes the event.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "quodra_platform/log.hpp"

namespace {

// Per thread, so allocations made by other threads during a burst do not disturb the count.
thread_local bool counting = false;
std::atomic<std::size_t> allocations{0};

// A size of 0 becomes 1 because malloc(0) may return null, which would look like a failure here.
// aligned_alloc gets a multiple of the alignment: 100 bytes at alignment 64 are rounded up to 128.
// Memory from both branches can be released with free().
void* counted_alloc(std::size_t n, std::size_t align) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replacing these operators affects the whole test program, so counting stays off outside a burst.
// The plain, array and aligned forms all go through the same function.
void* operator new(std::size_t n) { return counted_alloc(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return counted_alloc(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
// Each delete form must use free() to match the malloc family above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace log = quodra_platform::log;

struct Shown {
  // 100 characters exceed the small-string buffer of the common standard libraries, so rendering
  // this value would show up as an allocation.
  std::string display() const { return std::string(100, 'x'); }
};

// Logs 300 events, three per round, and returns the allocations made meanwhile. The strings and
// the logger are built before counting starts, so their own cost is left out.
std::size_t allocations_of_a_burst() {
  const std::string camera = "a camera name long enough to live on the heap";
  const Shown error;
  const log::Logger logger("quodra_runtime::media_uplink");
  allocations = 0;
  counting = true;
  for (int i = 0; i < 100; ++i) {
    logger.warn("push_frame failed; dropping frame", {{"camera", camera}, {"error", error}, {"i", i}});
    log::debug("free", {{"ratio", 0.5}, {"flag", true}, {"text", "literal"}});
    log::emit(log::Level::Info, "t", "m", {{"n", std::uint64_t{7}}});
  }
  counting = false;
  return allocations.load();
}

TEST(LogAlloc, UnwantedEventsAllocateNothing) {
  log::clear_sink();
  EXPECT_EQ(allocations_of_a_burst(), 0u) << "no sink";

  // The sink's own allocation happens while counting is off, and each burst resets the counter
  // first.
  log::install_sink(std::make_shared<log::CaptureSink>(log::Level::Error));
  EXPECT_EQ(allocations_of_a_burst(), 0u) << "sink wants errors only";

  // The counter does see the work once a sink wants the events.
  auto all = std::make_shared<log::CaptureSink>();
  log::install_sink(all);
  EXPECT_GT(allocations_of_a_burst(), 0u);
  // 100 rounds of three calls. The debug events are included, so the default capture level lets
  // them through.
  EXPECT_EQ(all->size(), 300u);
  log::clear_sink();
}

}  // namespace
