// Unbounded multi-producer, single-consumer FIFO channel.
//
// `unbounded<T>()` makes a connected pair of ends. Senders are copyable and
// counted; the receiver is unique. Disconnection is seen from both sides:
// - the receiver sees the channel disconnected once every sender is gone and
//   the queue is empty, or at once when the receiving side was closed;
// - a send fails, handing the value back, once the receiving side is closed
//   (the receiver was dropped, a `Closer` closed it, or a sender took the
//   queue back with `close_and_take`).
// Values that were sent but never received stay in the channel when its
// receiving side closes, so a sender can take them back with
// `close_and_take`; otherwise they are destroyed with the last end.
//
// Every operation on one end object is safe to call from several threads at
// once; a blocking `recv` wakes when a value arrives or the channel
// disconnects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quodra_platform::channel {

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };
// The only way a blocking receive fails.
struct RecvError {
  bool operator==(const RecvError&) const = default;
};

namespace detail {

template <class T>
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool rx_closed = false;

  // Under `m`: nothing more can ever arrive for the receiver.
  bool rx_done() const { return rx_closed || (queue.empty() && senders == 0); }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Closer;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; never blocks. Fails, handing the value back, when the
  // receiving side is closed.
  std::expected<void, T> send(T value) const {
    if (!st_) return std::unexpected(std::move(value));
    {
      std::lock_guard lk(st_->m);
      if (st_->rx_closed) return std::unexpected(std::move(value));
      st_->queue.push_back(std::move(value));
    }
    st_->cv.notify_all();
    return {};
  }

  // True once the receiving side is closed: every further send fails.
  bool is_disconnected() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->rx_closed;
  }

  // Closes the receiving side for good and returns every value that was sent
  // but not received, oldest first. The receiver sees the channel
  // disconnected at once; later sends fail. A value is either received or
  // returned here, never both.
  std::vector<T> close_and_take() const {
    std::vector<T> out;
    if (!st_) return out;
    std::deque<T> taken;
    {
      std::lock_guard lk(st_->m);
      st_->rx_closed = true;
      taken.swap(st_->queue);
    }
    st_->cv.notify_all();
    out.reserve(taken.size());
    for (auto& v : taken) out.push_back(std::move(v));
    return out;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    bool last = false;
    {
      std::lock_guard lk(st_->m);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Takes the oldest value without waiting.
  std::expected<T, TryRecvError> try_recv() const {
    if (!st_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lk(st_->m);
    if (st_->rx_closed) return std::unexpected(TryRecvError::Disconnected);
    if (st_->queue.empty()) {
      return std::unexpected(st_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }
    return pop_locked();
  }

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    if (!st_) return std::unexpected(RecvTimeoutError::Disconnected);
    // Clamp before converting so that huge time-outs cannot overflow the
    // deadline (a billion seconds is as good as for ever here).
    constexpr double max_seconds = 1e9;
    const double seconds = std::chrono::duration<double>(timeout).count();
    const auto budget = seconds >= max_seconds ? std::chrono::nanoseconds(std::chrono::seconds(1'000'000'000))
                        : seconds <= 0.0       ? std::chrono::nanoseconds(0)
                                               : std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::unique_lock lk(st_->m);
    st_->cv.wait_until(lk, deadline, [&] { return st_->rx_done() || !st_->queue.empty(); });
    if (st_->rx_closed) return std::unexpected(RecvTimeoutError::Disconnected);
    if (!st_->queue.empty()) return pop_locked();
    return std::unexpected(st_->senders == 0 ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
  }

  // Waits for the next value until the channel disconnects.
  std::expected<T, RecvError> recv() const {
    if (!st_) return std::unexpected(RecvError{});
    std::unique_lock lk(st_->m);
    st_->cv.wait(lk, [&] { return st_->rx_done() || !st_->queue.empty(); });
    if (st_->rx_closed || st_->queue.empty()) return std::unexpected(RecvError{});
    return pop_locked();
  }

  // Values waiting to be received.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->rx_closed ? 0 : st_->queue.size();
  }

  // A handle that can close this receiving side from another thread (for
  // example while this receiver is blocked in `recv`).
  Closer<T> closer() const { return Closer<T>(st_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  T pop_locked() const {
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }

  void release() noexcept {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      st_->rx_closed = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

// Closes a channel's receiving side: sends fail from then on, the receiver
// sees the channel disconnected, and what was not yet received stays for
// `Sender::close_and_take`. Copyable; closing twice does nothing more.
template <class T>
class Closer {
 public:
  void close() const {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      st_->rx_closed = true;
    }
    st_->cv.notify_all();
  }

 private:
  friend class Receiver<T>;
  explicit Closer(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quodra_platform::channel
