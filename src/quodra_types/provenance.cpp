/*
 * Converts actors and provenance between the protocol messages and the types used in the program,
 * and gives them printable names. ProvenanceTag::try_from reads the kind, then hands an actor, if
 * present, to ActorRef::try_from, which checks its kind through actor_kind_from_pb; the first
 * error ends the conversion and is returned unchanged. The to_pb direction has no error path.
 */
#include "quodra_types/provenance.hpp"

#include <ostream>

#include <absl/strings/str_cat.h>

namespace quodra_types::provenance {

using error::TypesError;

std::string_view debug_name(ActorKind k) noexcept {
  switch (k) {
    case ActorKind::Teleoperator: return "Teleoperator";
    case ActorKind::SiteOperator: return "SiteOperator";
    case ActorKind::Agent: return "Agent";
    case ActorKind::Policy: return "Policy";
    case ActorKind::System: return "System";
    case ActorKind::Custom: return "Custom";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, ActorKind k) { return os << debug_name(k); }

error::TypesResult<ActorKind> actor_kind_from_pb(std::int32_t v) {
  // Protocol values start at 1 and the enum at 0, so 3 becomes 2, Agent. The range test must come
  // first, as the cast itself checks nothing.
  if (v < 1 || v > 6) return std::unexpected(TypesError::InvalidEnum{v, "ActorKind"});
  return static_cast<ActorKind>(v - 1);
}

quodra::v0::ActorKind to_pb(ActorKind k) noexcept {
  // The inverse shift. It relies on ActorKind listing its members in protocol order; reordering
  // them would change what is sent without a compile error.
  return static_cast<quodra::v0::ActorKind>(static_cast<int>(k) + 1);
}

error::TypesResult<ActorRef> ActorRef::try_from(const quodra::v0::ActorRef& pb) {
  auto kind = actor_kind_from_pb(pb.kind());
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ActorRef{pb.id(), pb.display_name(), *kind};
}

quodra::v0::ActorRef ActorRef::to_pb() const {
  quodra::v0::ActorRef pb;
  pb.set_kind(provenance::to_pb(kind));
  pb.set_id(id);
  pb.set_display_name(display_name);
  return pb;
}

// source_name counts only for the kinds that end up as Custom and is ignored for the other three.
// Without a default label, the compiler can warn when a new ActorKind is not handled.
Provenance Provenance::for_claim(ActorKind kind, std::string_view source_name) {
  switch (kind) {
    case ActorKind::Teleoperator: return teleop();
    case ActorKind::Agent: return agent();
    case ActorKind::Policy: return policy();
    case ActorKind::SiteOperator:
    case ActorKind::System:
    case ActorKind::Custom: break;
  }
  return custom(source_name);
}

std::string Provenance::display() const {
  switch (kind()) {
    case Kind::Policy: return "policy";
    case Kind::Teleop: return "teleop";
    case Kind::Agent: return "agent";
    case Kind::Custom: return absl::StrCat("custom:", custom_name()->absl_view());
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const Provenance& p) { return os << p.display(); }

error::TypesResult<ProvenanceTag> ProvenanceTag::try_from(const quodra::v0::ProvenanceTag& pb) {
  ProvenanceTag tag;
  switch (pb.kind()) {
    case quodra::v0::PROVENANCE_KIND_POLICY: tag.provenance = Provenance::policy(); break;
    case quodra::v0::PROVENANCE_KIND_TELEOP: tag.provenance = Provenance::teleop(); break;
    case quodra::v0::PROVENANCE_KIND_AGENT: tag.provenance = Provenance::agent(); break;
    case quodra::v0::PROVENANCE_KIND_CUSTOM:
      // A custom name is required for this kind alone; one sent along with another kind is
      // ignored.
      if (pb.custom_name().empty()) {
        return std::unexpected(TypesError::MissingField{"ProvenanceTag.custom_name"});
      }
      tag.provenance = Provenance::custom(std::string_view(pb.custom_name()));
      break;
    default:
      return std::unexpected(TypesError::InvalidEnum{static_cast<std::int32_t>(pb.kind()),
                                                     "ProvenanceKind"});
  }
  // An absent actor leaves the pointer null, whereas one that is present with a bad kind fails the
  // whole tag.
  if (pb.has_actor()) {
    auto actor = ActorRef::try_from(pb.actor());
    if (!actor) return std::unexpected(std::move(actor.error()));
    tag.actor = std::make_shared<const ActorRef>(std::move(*actor));
  }
  tag.bypass_approval = pb.bypass_approval();
  return tag;
}

quodra::v0::ProvenanceTag ProvenanceTag::to_pb() const {
  quodra::v0::ProvenanceTag pb;
  switch (provenance.kind()) {
    case Provenance::Kind::Policy: pb.set_kind(quodra::v0::PROVENANCE_KIND_POLICY); break;
    case Provenance::Kind::Teleop: pb.set_kind(quodra::v0::PROVENANCE_KIND_TELEOP); break;
    case Provenance::Kind::Agent: pb.set_kind(quodra::v0::PROVENANCE_KIND_AGENT); break;
    case Provenance::Kind::Custom:
      pb.set_kind(quodra::v0::PROVENANCE_KIND_CUSTOM);
      // custom_name() returns a pointer that is non-null just for Custom, which this case has
      // established.
      pb.set_custom_name(provenance.custom_name()->str());
      break;
  }
  if (actor) *pb.mutable_actor() = actor->to_pb();
  pb.set_bypass_approval(bypass_approval);
  return pb;
}

}  // namespace quodra_types::provenance
