// Request queues of one gRPC connection's long-lived streams, and the
// in-flight budgets that bound how many heartbeats and stills may wait in
// them.
//
// Everything here lives on the connection's own thread; only the budget's
// count is atomic, because a budget is shared with the items holding its
// slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quodra_controlplane::inflight {

// At most `limit` items may hold a slot at once.
class InflightBudget {
 public:
  explicit InflightBudget(std::size_t limit) noexcept : limit_(limit) {}

  // Takes a slot unless `limit` are already held.
  bool try_take() noexcept {
    if (in_flight_.fetch_add(1, std::memory_order_acq_rel) >= limit_) {
      in_flight_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  void release() noexcept { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }

  std::size_t limit() const noexcept { return limit_; }
  std::size_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> in_flight_{0};
};

// One held slot of a budget; released when the slot is dropped.
class Slot {
 public:
  Slot() = default;
  // Takes a slot of `budget`; empty when the budget is exhausted.
  static std::optional<Slot> take(const std::shared_ptr<InflightBudget>& budget) {
    if (!budget->try_take()) return std::nullopt;
    return Slot(budget);
  }
  Slot(Slot&& o) noexcept : budget_(std::move(o.budget_)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }

  void reset() noexcept {
    if (budget_) budget_->release();
    budget_.reset();
  }
  bool held() const noexcept { return budget_ != nullptr; }

 private:
  explicit Slot(std::shared_ptr<InflightBudget> b) : budget_(std::move(b)) {}
  std::shared_ptr<InflightBudget> budget_;
};

// One item of a request queue: the message and, optionally, the slot it holds
// until its stream takes it out of the queue.
template <class T>
struct Inflight {
  T msg;
  Slot slot;
};

// The request queue of one stream. Dispatch pushes; the stream's writer takes
// items in order. Once the stream has ended the queue is closed and a push
// fails, handing the item back (its slot is released when that is dropped).
template <class T>
class RequestQueue {
 public:
  std::expected<void, Inflight<T>> push(Inflight<T> item) {
    if (closed_) return std::unexpected(std::move(item));
    items_.push_back(std::move(item));
    if (on_push_) on_push_();
    return {};
  }

  // The next message, its slot released; none when the queue is empty.
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    Inflight<T> item = std::move(items_.front());
    items_.pop_front();
    item.slot.reset();
    return std::optional<T>(std::move(item.msg));
  }

  // The stream is gone: what waits is dropped and further pushes fail.
  void close() {
    closed_ = true;
    items_.clear();
    on_push_ = nullptr;
  }

  bool closed() const noexcept { return closed_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  // Called after every successful push (the stream's writer wakes up).
  void on_push(std::function<void()> f) { on_push_ = std::move(f); }

 private:
  std::deque<Inflight<T>> items_;
  bool closed_ = false;
  std::function<void()> on_push_;
};

}  // namespace quodra_controlplane::inflight
