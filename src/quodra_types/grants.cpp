/*
 * Converts verbs, space kinds and whole grants between protocol and domain form, and names the
 * enumerators for printing. The enum conversions are a shift by one, range-checked on the way in,
 * so they rely on both enumerations keeping the same order. `Grant::try_from` builds on them and
 * passes their error on unchanged; `Grant::to_pb` is the reverse.
 */
#include "quodra_types/grants.hpp"

#include <ostream>

namespace quodra_types::space {

std::string_view debug_name(SpaceKind k) noexcept {
  switch (k) {
    case SpaceKind::JointPosition: return "JointPosition";
    case SpaceKind::JointVelocity: return "JointVelocity";
    case SpaceKind::EePoseDelta: return "EePoseDelta";
    case SpaceKind::EePoseAbs: return "EePoseAbs";
    case SpaceKind::BaseTwist: return "BaseTwist";
    case SpaceKind::Composite: return "Composite";
    case SpaceKind::Opaque: return "Opaque";
  }
  // Reached only when k holds a value outside the enumerators.
  return "?";
}

std::ostream& operator<<(std::ostream& os, SpaceKind k) { return os << debug_name(k); }

error::TypesResult<SpaceKind> space_kind_from_pb(std::int32_t v) {
  // The check must come before the cast: 1 becomes JointPosition (0) and 7 becomes Opaque (6),
  // while 0 and 8 are refused. A new kind needs the upper bound raised too.
  if (v < 1 || v > 7) return std::unexpected(error::TypesError::InvalidEnum{v, "SpaceKind"});
  return static_cast<SpaceKind>(v - 1);
}

quodra::v0::SpaceKind to_pb(SpaceKind k) noexcept {
  return static_cast<quodra::v0::SpaceKind>(static_cast<int>(k) + 1);
}

}  // namespace quodra_types::space

namespace quodra_types::grants {

std::string_view debug_name(Verb v) noexcept {
  switch (v) {
    case Verb::Send: return "Send";
    case Verb::Hold: return "Hold";
    case Verb::Resume: return "Resume";
    case Verb::Home: return "Home";
    case Verb::Estop: return "Estop";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, Verb v) { return os << debug_name(v); }

error::TypesResult<Verb> verb_from_pb(std::int32_t v) {
  if (v < 1 || v > 5) return std::unexpected(error::TypesError::InvalidEnum{v, "Verb"});
  return static_cast<Verb>(v - 1);
}

quodra::v0::Verb to_pb(Verb v) noexcept {
  return static_cast<quodra::v0::Verb>(static_cast<int>(v) + 1);
}

error::TypesResult<Grant> Grant::try_from(const quodra::v0::Grant& pb) {
  Grant g;
  auto verb = verb_from_pb(pb.verb());
  if (!verb) return std::unexpected(std::move(verb.error()));
  g.verb = *verb;
  g.send_interfaces.reserve(static_cast<std::size_t>(pb.send_interfaces_size()));
  for (int raw : pb.send_interfaces()) {
    auto k = space::space_kind_from_pb(raw);
    if (!k) return std::unexpected(std::move(k.error()));
    g.send_interfaces.push_back(*k);
  }
  // Presence is kept apart from value: an explicit bound of 0 stays set, while an absent one
  // leaves the optional empty.
  if (pb.has_declared_latency_bound_ns()) g.declared_latency_bound_ns = pb.declared_latency_bound_ns();
  g.hardware = pb.hardware();
  return g;
}

quodra::v0::Grant Grant::to_pb() const {
  quodra::v0::Grant pb;
  // The qualifier is needed because the member `to_pb` hides the free function of that name.
  pb.set_verb(grants::to_pb(verb));
  for (SpaceKind k : send_interfaces) pb.add_send_interfaces(space::to_pb(k));
  if (declared_latency_bound_ns) pb.set_declared_latency_bound_ns(*declared_latency_bound_ns);
  pb.set_hardware(hardware);
  return pb;
}

}  // namespace quodra_types::grants
