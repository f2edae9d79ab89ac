#pragma once

// Bounded lock-free single-producer single-consumer ring.
//
// The ring holds exactly `capacity` elements: push number capacity + 1 into a
// ring nobody drains fails. Elements are moved in and out (move-only types are
// fine). Both ends share one storage block, which lives until the last end is
// gone; elements still inside are destroyed then. Neither end ever blocks or
// allocates after construction, and the block's pages are touched when it is
// made, so no push pays a first-use page fault (a real-time producer's tail).
//
// One thread at a time may use the producer and one thread at a time the
// consumer; an end may be handed to another thread between uses.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace quodra_platform::spsc_ring {

namespace detail {

inline constexpr std::size_t kCacheLine = 64;

template <typename T>
class Storage {
 public:
  explicit Storage(std::size_t capacity)
      : capacity_(capacity),
        // One spare slot keeps the arithmetic free of zero-size arrays.
        slots_(static_cast<Slot*>(::operator new[](sizeof(Slot) * (capacity == 0 ? 1 : capacity),
                                                   std::align_val_t{alignof(Slot)}))) {
    std::memset(static_cast<void*>(slots_), 0, sizeof(Slot) * (capacity == 0 ? 1 : capacity));
  }

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  ~Storage() {
    // Both ends are gone: no concurrent access is possible any more.
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (; head != tail; ++head) {
      slot(static_cast<std::size_t>(head % capacity_))->~T();
    }
    ::operator delete[](slots_, std::align_val_t{alignof(Slot)});
  }

  std::size_t capacity() const noexcept { return capacity_; }

  T* slot(std::size_t index) noexcept { return std::launder(reinterpret_cast<T*>(&slots_[index])); }

  struct alignas(T) Slot {
    unsigned char bytes[sizeof(T)];
  };

 private:
  // Read-only after construction; kept off the lines the two ends write, so
  // that reading them never waits for the other core.
  std::size_t capacity_;
  Slot* slots_;

 public:
  // Monotonic counts of pushed (tail) and popped (head) elements; tail - head
  // is the number of elements inside. 64 bits never wrap in practice. Each on
  // a cache line of its own.
  alignas(kCacheLine) std::atomic<std::uint64_t> tail_{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> head_{0};

 private:
  [[maybe_unused]] char pad_[kCacheLine - sizeof(std::atomic<std::uint64_t>)];
};

}  // namespace detail

template <typename T>
class Producer;
template <typename T>
class Consumer;
template <typename T>
std::pair<Producer<T>, Consumer<T>> make(std::size_t capacity);

template <typename T>
class Producer {
 public:
  Producer() = default;
  Producer(Producer&&) noexcept = default;
  Producer& operator=(Producer&&) noexcept = default;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Moves `value` into the ring when there is room and returns true. When the
  // ring is full returns false and leaves `value` untouched.
  bool try_push(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) {
    detail::Storage<T>& s = *storage_;
    const std::uint64_t tail = tail_;
    if (tail - cached_head_ >= s.capacity()) {
      cached_head_ = s.head_.load(std::memory_order_acquire);
      if (tail - cached_head_ >= s.capacity()) return false;
    }
    ::new (static_cast<void*>(s.slot(index_))) T(std::move(value));
    index_ = next(index_);
    tail_ = tail + 1;
    s.tail_.store(tail_, std::memory_order_release);
    prefetch_next();
    return true;
  }

  bool try_push(const T& value) requires std::is_copy_constructible_v<T> {
    T copy(value);
    return try_push(std::move(copy));
  }

  // When there is room, builds the element straight in its slot from what
  // `make()` returns and returns true; returns false without calling `make`
  // when the ring is full. Spares a large element its move into the ring.
  template <typename F>
    requires std::is_invocable_r_v<T, F&>
  bool try_push_with(F&& make) {
    detail::Storage<T>& s = *storage_;
    const std::uint64_t tail = tail_;
    if (tail - cached_head_ >= s.capacity()) {
      cached_head_ = s.head_.load(std::memory_order_acquire);
      if (tail - cached_head_ >= s.capacity()) return false;
    }
    ::new (static_cast<void*>(s.slot(index_))) T(make());
    index_ = next(index_);
    tail_ = tail + 1;
    s.tail_.store(tail_, std::memory_order_release);
    prefetch_next();
    return true;
  }

  std::size_t capacity() const noexcept { return storage_->capacity(); }

  // Number of elements inside; exact from the producer's side only as a
  // lower bound on free room (the consumer may pop meanwhile).
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(tail_ - storage_->head_.load(std::memory_order_acquire));
  }

  explicit operator bool() const noexcept { return storage_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Producer<U>, Consumer<U>> make(std::size_t);

  explicit Producer(std::shared_ptr<detail::Storage<T>> storage) : storage_(std::move(storage)) {}

  // Asks for the next slot's cache lines ahead of the next push, so that a
  // large element is not built into lines still owned by the consumer's core.
  void prefetch_next() const noexcept {
    if (storage_->capacity() == 0) return;
    const char* p = reinterpret_cast<const char*>(storage_->slot(index_));
    for (std::size_t off = 0; off < sizeof(T); off += detail::kCacheLine) __builtin_prefetch(p + off, 1, 3);
  }

  std::size_t next(std::size_t i) const noexcept {
    return i + 1 == storage_->capacity() ? 0 : i + 1;
  }

  std::shared_ptr<detail::Storage<T>> storage_;
  std::uint64_t tail_ = 0;
  std::uint64_t cached_head_ = 0;
  std::size_t index_ = 0;
};

template <typename T>
class Consumer {
 public:
  Consumer() = default;
  Consumer(Consumer&&) noexcept = default;
  Consumer& operator=(Consumer&&) noexcept = default;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Takes the oldest element, or nothing when the ring is empty.
  std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    detail::Storage<T>& s = *storage_;
    const std::uint64_t head = head_;
    if (head == cached_tail_) {
      cached_tail_ = s.tail_.load(std::memory_order_acquire);
      if (head == cached_tail_) return std::nullopt;
    }
    T* p = s.slot(index_);
    std::optional<T> out(std::move(*p));
    p->~T();
    index_ = next(index_);
    head_ = head + 1;
    s.head_.store(head_, std::memory_order_release);
    return out;
  }

  // Hands the oldest element to `f` as an rvalue, straight from its slot, and
  // returns true; returns false without calling `f` when the ring is empty.
  template <typename F>
  bool try_pop_with(F&& f) {
    detail::Storage<T>& s = *storage_;
    const std::uint64_t head = head_;
    if (head == cached_tail_) {
      cached_tail_ = s.tail_.load(std::memory_order_acquire);
      if (head == cached_tail_) return false;
    }
    T* p = s.slot(index_);
    struct Release {
      Consumer* self;
      T* p;
      std::uint64_t head;
      ~Release() {
        p->~T();
        self->index_ = self->next(self->index_);
        self->head_ = head + 1;
        self->storage_->head_.store(self->head_, std::memory_order_release);
      }
    } release{this, p, head};
    std::forward<F>(f)(std::move(*p));
    return true;
  }

  // Discards the elements inside when called, not those a producer pushes
  // meanwhile (a busy producer cannot hold it); returns how many.
  std::size_t clear() noexcept {
    std::size_t n = 0;
    for (std::size_t left = size(); left > 0 && try_pop(); --left) ++n;
    return n;
  }

  std::size_t capacity() const noexcept { return storage_->capacity(); }

  std::size_t size() const noexcept {
    return static_cast<std::size_t>(storage_->tail_.load(std::memory_order_acquire) - head_);
  }

  bool empty() const noexcept { return size() == 0; }

  explicit operator bool() const noexcept { return storage_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Producer<U>, Consumer<U>> make(std::size_t);

  explicit Consumer(std::shared_ptr<detail::Storage<T>> storage) : storage_(std::move(storage)) {}

  std::size_t next(std::size_t i) const noexcept {
    return i + 1 == storage_->capacity() ? 0 : i + 1;
  }

  std::shared_ptr<detail::Storage<T>> storage_;
  std::uint64_t head_ = 0;
  std::uint64_t cached_tail_ = 0;
  std::size_t index_ = 0;
};

// Makes a ring with room for exactly `capacity` elements (0 gives a ring that
// refuses every push). Allocates once, here.
template <typename T>
std::pair<Producer<T>, Consumer<T>> make(std::size_t capacity) {
  auto storage = std::make_shared<detail::Storage<T>>(capacity);
  return {Producer<T>(storage), Consumer<T>(storage)};
}

}  // namespace quodra_platform::spsc_ring
