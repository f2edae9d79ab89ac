/*
 * Gives effects and lease purposes the text, equality and byte codes by which steps can be printed
 * and compared.
 */
#include "quodra_fsm/effect.hpp"

#include <google/protobuf/util/message_differencer.h>

namespace quodra_fsm::effect {

std::string_view debug_name(DeadlineKind k) noexcept {
  switch (k) {
    case DeadlineKind::Settle: return "Settle";
    case DeadlineKind::ChunkBoundary: return "ChunkBoundary";
    case DeadlineKind::Heartbeat: return "Heartbeat";
    case DeadlineKind::ResetWindow: return "ResetWindow";
    case DeadlineKind::AgentInvite: return "AgentInvite";
  }
  return "?";
}

std::string LeasePurpose::debug() const {
  switch (kind()) {
    case Kind::ResetHandback: return "ResetHandback(" + std::get<ResetHandback>(v_).close.debug() + ")";
    case Kind::LocalAcquire: return "LocalAcquire";
    case Kind::EngageHandoff: return "EngageHandoff";
    case Kind::ReleaseHandback: return "ReleaseHandback";
    case Kind::ResetEngage: return "ResetEngage";
  }
  return "?";
}

// The same shared event, or null on both sides, is equal without a look at the content; null on
// one side is unequal.
bool operator==(const Effect::Emit& a, const Effect::Emit& b) noexcept {
  if (a.event == b.event) return true;
  if (!a.event || !b.event) return false;
  // Map fields have no order on the wire, so compare by content.
  return google::protobuf::util::MessageDifferencer::Equals(*a.event, *b.event);
}

// A 0 is ambiguous by itself, since the first enumerator is 0 too: CancelDeadline of Settle gives
// 0 and of ChunkBoundary gives 1, while StartPostReset also gives 0. Read it together with tag().
std::uint8_t Effect::sub() const noexcept {
  if (auto* m = std::get_if<SetGateMode>(&v_)) return static_cast<std::uint8_t>(m->mode);
  if (auto* v = std::get_if<VerbCommand>(&v_)) return static_cast<std::uint8_t>(v->verb);
  if (auto* a = std::get_if<ArmDeadline>(&v_)) return static_cast<std::uint8_t>(a->kind);
  if (auto* c = std::get_if<CancelDeadline>(&v_)) return static_cast<std::uint8_t>(c->kind);
  return 0;
}

}  // namespace quodra_fsm::effect
