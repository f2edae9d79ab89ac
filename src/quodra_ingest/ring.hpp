#pragma once

// Latest-value mailbox: one writer publishes the newest value, any number of
// readers take it without waiting for the writer beyond a pointer copy.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace quodra_ingest::ring {

// A shared pointer swapped and copied atomically. g++ 12's
// std::atomic<std::shared_ptr> releases its internal lock bit after a load
// with relaxed order, which is a data race by the memory model (and
// ThreadSanitizer reports it); this does the same job with a flag that is held
// only for the pointer copy or swap and is released with release order.
template <typename T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> v) : value_(std::move(v)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const noexcept {
    Guard g(busy_);
    return value_;
  }

  // Swaps `v` in; the previous value is released outside the critical
  // section, by whoever holds it last.
  void store(std::shared_ptr<T> v) noexcept {
    {
      Guard g(busy_);
      value_.swap(v);
    }
  }

 private:
  struct Guard {
    explicit Guard(std::atomic_flag& f) noexcept : flag(f) {
      int spins = 0;
      while (flag.test_and_set(std::memory_order_acquire)) {
        // Held for a few instructions only; yield if its holder was preempted.
        if (++spins > 64) std::this_thread::yield();
      }
    }
    ~Guard() { flag.clear(std::memory_order_release); }
    std::atomic_flag& flag;
  };

  mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::shared_ptr<T> value_;
};

template <typename T>
class LatestSlot {
 public:
  LatestSlot() = default;
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // Moves the value into a new shared allocation and swaps it in. The value a
  // reader already took stays valid and unchanged; the previous value is
  // freed by whoever holds it last.
  void publish(T value) { slot_.store(std::make_shared<const T>(std::move(value))); }

  // The newest value, or null before the first publish.
  std::shared_ptr<const T> load() const noexcept { return slot_.load(); }

 private:
  AtomicShared<const T> slot_;
};

}  // namespace quodra_ingest::ring
