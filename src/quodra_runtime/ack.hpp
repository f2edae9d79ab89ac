// The reducer's input: one state-machine event, the acknowledgement group of
// the plane directive it came from, and the episode it is meant for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quodra_fsm/event.hpp"
#include "quodra_runtime/guard.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_runtime::ack {

// Shared by every Injected that one plane directive produced. Only the plane
// pump makes groups; the reducer answers them (one DirectiveAck when the
// last event of the group was applied).
class AckGroup {
 public:
  AckGroup(std::string directive_id, std::uint32_t remaining)
      : directive_id_(std::move(directive_id)), remaining_(remaining) {}

  const std::string& directive_id() const noexcept { return directive_id_; }

  struct Answer {
    bool accepted = true;
    std::string reason;  // the first rejection, empty when accepted
  };
  // One event of the group was applied (`rejection` set when refused).
  // Returns the answer when this was the group's last event; nothing when
  // events remain or the group was already answered.
  std::optional<Answer> settle(const std::optional<std::string>& rejection) {
    std::lock_guard lk(m_);
    if (remaining_ == 0) return std::nullopt;
    if (rejection && !first_rejection_) first_rejection_ = *rejection;
    if (--remaining_ != 0) return std::nullopt;
    return Answer{!first_rejection_.has_value(), first_rejection_.value_or(std::string())};
  }

 private:
  const std::string directive_id_;
  std::mutex m_;
  std::optional<std::string> first_rejection_;
  std::uint32_t remaining_ = 0;
};

// Held by an API call that injected an event and waits for what it does.
// When applying the event fails, the reducer keeps the failure here, then
// wakes the status and opening-watch waiters: the call answers with the
// failure instead of waiting for an effect that never comes. Read inside
// those waiters' predicates, under their locks, so it takes no lock itself.
class StepReply {
 public:
  // The reducer thread; the first failure is kept. Allocates nothing, so a
  // failure to allocate can still be told.
  void fail(std::string_view event, const guard::Failure& failure) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    event_ = event;
    failure_.emplace(failure);
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Once failed(): the name of the event, and what applying it threw.
  std::string_view event() const noexcept { return event_; }
  std::string_view error() const noexcept { return failure_ ? failure_->text() : std::string_view(); }

 private:
  std::atomic<bool> failed_{false};
  std::string_view event_;  // a static event name
  std::optional<guard::Failure> failure_;
};

struct Injected {
  quodra_fsm::event::SessionEvent event;
  std::shared_ptr<AckGroup> ack;  // null: no acknowledgement
  // Set: the event is applied only while this episode is the live one, so a
  // late request never lands on a successor. A dropped event changes nothing;
  // its group hears it as refused.
  std::optional<quodra_types::ids::EpisodeId> for_episode = std::nullopt;
  // The API call waiting on this event (null: none).
  std::shared_ptr<StepReply> reply = nullptr;
};

}  // namespace quodra_runtime::ack
