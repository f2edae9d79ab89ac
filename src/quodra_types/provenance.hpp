// Who acts and who produced an action: actors of the protocol, the
// provenance of an action and the tag every recorded or substituted action
// carries.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/descriptors.pb.h"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/error.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_types::provenance {

enum class ActorKind : std::uint8_t {
  Teleoperator,  // a human of the remote teleoperation network
  SiteOperator,  // a customer-side human physically at the cell
  Agent,         // a hosted code-as-policy agent
  Policy,        // the customer's policy under supervision
  System,        // the platform itself (watchdogs, planners)
  Custom,        // a customer-supplied source, such as a leader arm
};

inline constexpr std::array<ActorKind, 6> ALL_ACTOR_KINDS = {
    ActorKind::Teleoperator, ActorKind::SiteOperator, ActorKind::Agent,
    ActorKind::Policy,       ActorKind::System,       ActorKind::Custom};

// "Teleoperator", "SiteOperator", "Agent", "Policy", "System", "Custom".
std::string_view debug_name(ActorKind k) noexcept;
std::ostream& operator<<(std::ostream& os, ActorKind k);

// Protocol value 1..6, else InvalidEnum (value, "ActorKind").
error::TypesResult<ActorKind> actor_kind_from_pb(std::int32_t v);
quodra::v0::ActorKind to_pb(ActorKind k) noexcept;

// Who an actor is.
struct ActorRef {
  std::string id;            // stable identity (for humans a server-stamped participant id)
  std::string display_name;  // the attribution shown to people
  ActorKind kind = ActorKind::Teleoperator;

  // Refuses a kind outside 1..6; texts are copied unchecked.
  static error::TypesResult<ActorRef> try_from(const quodra::v0::ActorRef& pb);
  quodra::v0::ActorRef to_pb() const;

  bool operator==(const ActorRef&) const = default;
};

// The alternatives of Provenance.
struct ProvenanceCases {
  struct Policy {
    bool operator==(const Policy&) const = default;
  };
  struct Teleop {
    bool operator==(const Teleop&) const = default;
  };
  struct Agent {
    bool operator==(const Agent&) const = default;
  };
  struct Custom {
    ids::SharedText name;
    bool operator==(const Custom&) const = default;
  };
  using Variant = std::variant<Policy, Teleop, Agent, Custom>;

  enum class Kind : std::uint8_t { Policy, Teleop, Agent, Custom };
};

// Who produced an action.
class Provenance : public quodra_platform::tagged::Tagged<ProvenanceCases> {
 public:
  Provenance() noexcept : Tagged(Policy{}) {}
  using Tagged::Tagged;

  static Provenance policy() noexcept { return Provenance(Policy{}); }
  static Provenance teleop() noexcept { return Provenance(Teleop{}); }
  static Provenance agent() noexcept { return Provenance(Agent{}); }
  static Provenance custom(std::string_view name) { return Provenance(Custom{ids::SharedText(name)}); }
  static Provenance custom(ids::SharedText name) noexcept { return Provenance(Custom{std::move(name)}); }

  // The provenance of actions produced under a claim by an actor of `kind`:
  // teleoperator -> Teleop, agent -> Agent, policy -> Policy, any other kind
  // -> Custom with the source name.
  static Provenance for_claim(ActorKind kind, std::string_view source_name);

  // The custom name, or nullptr for the other members.
  const ids::SharedText* custom_name() const noexcept {
    auto* c = std::get_if<Custom>(&v_);
    return c ? &c->name : nullptr;
  }

  // "policy", "teleop", "agent", or "custom:" followed by the name unchanged.
  std::string display() const;

  bool operator==(const Provenance&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Provenance& p);

// The origin label an action carries from the moment the gate writes it.
// Copies share the actor; the tag is freely copied between threads.
struct ProvenanceTag {
  Provenance provenance;
  std::shared_ptr<const ActorRef> actor;  // null: no actor
  // A directly initiated human action may bypass a motion-approval gate
  // (never the owner's envelope, the lease or the e-stop).
  bool bypass_approval = false;

  // Kind first (1..4, custom needs a name), then the actor, then the flag.
  static error::TypesResult<ProvenanceTag> try_from(const quodra::v0::ProvenanceTag& pb);
  quodra::v0::ProvenanceTag to_pb() const;

  // Actors compare by value.
  friend bool operator==(const ProvenanceTag& a, const ProvenanceTag& b) noexcept {
    if (!(a.provenance == b.provenance) || a.bypass_approval != b.bypass_approval) return false;
    if (a.actor == b.actor) return true;
    return a.actor && b.actor && *a.actor == *b.actor;
  }
};

}  // namespace quodra_types::provenance
