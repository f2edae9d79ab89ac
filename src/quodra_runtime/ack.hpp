// The reducer's input: one state-machine event, the acknowledgement group of
// the plane directive it came from, and the episode it is meant for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quodra_fsm/event.hpp"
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

struct Injected {
  quodra_fsm::event::SessionEvent event;
  std::shared_ptr<AckGroup> ack;  // null: no acknowledgement
  // Set: the event is applied only while this episode is the live one, so a
  // late request never lands on a successor. A dropped event changes nothing;
  // its group hears it as refused.
  std::optional<quodra_types::ids::EpisodeId> for_episode = std::nullopt;
};

}  // namespace quodra_runtime::ack
