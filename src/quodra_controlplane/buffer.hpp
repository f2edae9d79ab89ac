// The bounded buffer of messages kept while no registered connection exists,
// replayed oldest first after the next registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quodra_controlplane/transport.hpp"

namespace quodra_controlplane::buffer {

// A FIFO ring that keeps its storage and grows on demand.
template <class T>
class Ring {
 public:
  void reserve(std::size_t n) {
    if (n > slots_.size()) regrow(n);
  }
  void push_back(T v) {
    if (len_ == slots_.size()) regrow(slots_.empty() ? 16 : slots_.size() * 2);
    slots_[(head_ + len_) % slots_.size()].emplace(std::move(v));
    ++len_;
  }
  T pop_front() {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --len_;
    return v;
  }
  const T& front() const { return *slots_[head_]; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

 private:
  void regrow(std::size_t n) {
    std::vector<std::optional<T>> next(n);
    for (std::size_t i = 0; i < len_; ++i) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

// Bounded FIFO of replayable messages.
//
// When full, the buffer makes room by discarding the oldest observation
// sample it holds; only when it holds no samples does it discard its oldest
// message. A sample never displaces another kind of message: when the buffer
// is full of those, the arriving sample itself is discarded. Episode events
// are the record of what happened while offline; samples are superseded by
// newer ones. Every discarded message counts as dropped.
class OfflineBuffer {
 public:
  // A capacity of 0 behaves as 1.
  explicit OfflineBuffer(std::size_t capacity);

  void push(transport::ClientMsg msg);

  // Every message, oldest first; the buffer is left empty.
  std::vector<transport::ClientMsg> take_all();

  std::size_t size() const noexcept { return records_.size() + samples_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Messages discarded because the buffer was full; only grows.
  std::uint64_t dropped() const noexcept { return dropped_; }
  // Of those, the observation samples; only grows.
  std::uint64_t dropped_samples() const noexcept { return dropped_samples_; }
  // Drops not yet reported; marks them reported.
  std::uint64_t take_unreported_drops() noexcept;

 private:
  struct Entry {
    std::uint64_t seq;
    transport::ClientMsg msg;
  };

  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_samples_ = 0;
  std::uint64_t reported_ = 0;
  Ring<Entry> records_;  // everything but observation samples
  Ring<Entry> samples_;  // observation samples
};

}  // namespace quodra_controlplane::buffer
