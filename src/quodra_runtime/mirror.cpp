#include "quodra_runtime/mirror.hpp"

#include <algorithm>
#include <chrono>

#include "quodra_types/time.hpp"

namespace quodra_runtime::mirror {
namespace {

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence a lead byte starts (1 for anything else).
std::size_t sequence_length(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// One condition-variable block lasts at most this long, so that a far
// deadline never overflows the steady clock; the loop then waits again.
constexpr std::int64_t MAX_BLOCK_NS = 24LL * 3600 * 1'000'000'000;

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Walk back to the lead byte of the character that holds byte `max` (a
  // character has at most three continuation bytes); cut before it when the
  // character does not fit. Stray continuation bytes are cut as they fall.
  std::size_t lead = cut;
  for (int back = 0; lead > 0 && back < 3 && is_continuation(text[lead]); ++back) --lead;
  if (!is_continuation(text[lead]) && lead + sequence_length(text[lead]) > cut) cut = lead;
  return std::string(text.substr(0, cut));
}

std::shared_ptr<Mirror> Mirror::make() { return std::shared_ptr<Mirror>(new Mirror()); }

Status Mirror::read() const {
  std::lock_guard lk(m_);
  return status_;
}

bool Mirror::shutting_down() const {
  std::lock_guard lk(m_);
  return status_.shutdown;
}

void Mirror::update(const std::function<void(Status&)>& change) {
  std::lock_guard lk(m_);
  // Waiters re-check even when the change stopped half way.
  struct Wake {
    std::condition_variable& cv;
    ~Wake() { cv.notify_all(); }
  } wake{cv_};
  change(status_);
}

Status Mirror::wait_until(const std::function<bool(const Status&)>& pred) const {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return status_.shutdown || status_.reducer_stopped || pred(status_); });
  return status_;
}

Status Mirror::wait_until_for(const clock::RuntimeClock& clock, std::int64_t timeout_ns,
                              const std::function<bool(const Status&)>& pred) const {
  const std::int64_t deadline = quodra_types::time::sat_add(clock.now(), timeout_ns);
  std::unique_lock lk(m_);
  for (;;) {
    if (status_.shutdown || status_.reducer_stopped || pred(status_)) break;
    const std::int64_t now = clock.now();
    if (now >= deadline) break;
    const std::int64_t left = quodra_types::time::sat_sub(deadline, now);
    const std::int64_t block = std::min(left, MAX_BLOCK_NS);
    // The session clock runs on CLOCK_MONOTONIC, the steady clock's base.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(block);
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && block == left) break;
  }
  return status_;
}

void Mirror::wake() const noexcept {
  { std::lock_guard lk(m_); }
  cv_.notify_all();
}

void Mirror::mark_reducer_stopped() noexcept {
  {
    std::lock_guard lk(m_);
    if (!status_.shutdown) status_.reducer_stopped = true;
    status_.reducer_ended = true;
  }
  cv_.notify_all();
}

bool Mirror::wait_reducer_ended(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return status_.reducer_ended; });
}

}  // namespace quodra_runtime::mirror
