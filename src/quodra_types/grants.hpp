// Verbs, the canonical space kinds a grant names, and grants. Domain
// enumerations count from 0: each is its protocol value minus 1 (protocol 0
// is UNSPECIFIED and is refused).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "quodra/v0/descriptors.pb.h"
#include "quodra_types/error.hpp"

namespace quodra_types::space {

// The canonical kind of an action space (one per SpaceSpec variant).
enum class SpaceKind : std::uint8_t {
  JointPosition,
  JointVelocity,
  EePoseDelta,
  EePoseAbs,
  BaseTwist,
  Composite,
  Opaque,
};

inline constexpr std::array<SpaceKind, 7> ALL_SPACE_KINDS = {
    SpaceKind::JointPosition, SpaceKind::JointVelocity, SpaceKind::EePoseDelta,
    SpaceKind::EePoseAbs,     SpaceKind::BaseTwist,     SpaceKind::Composite,
    SpaceKind::Opaque};

// "JointPosition", "JointVelocity", "EePoseDelta", "EePoseAbs", "BaseTwist",
// "Composite", "Opaque".
std::string_view debug_name(SpaceKind k) noexcept;
std::ostream& operator<<(std::ostream& os, SpaceKind k);

// Protocol value 1..7, else InvalidEnum (value, "SpaceKind").
error::TypesResult<SpaceKind> space_kind_from_pb(std::int32_t v);
quodra::v0::SpaceKind to_pb(SpaceKind k) noexcept;

}  // namespace quodra_types::space

namespace quodra_types::grants {

using space::SpaceKind;

enum class Verb : std::uint8_t {
  Send,    // stream action chunks into the robot
  Hold,    // freeze safely, hold position
  Resume,  // release a hold
  Home,    // move to the declared home pose
  Estop,   // hardware or software stop
};

inline constexpr std::array<Verb, 5> ALL_VERBS = {Verb::Send, Verb::Hold, Verb::Resume,
                                                  Verb::Home, Verb::Estop};

// "Send", "Hold", "Resume", "Home", "Estop".
std::string_view debug_name(Verb v) noexcept;
std::ostream& operator<<(std::ostream& os, Verb v);

// Protocol value 1..5, else InvalidEnum (value, "Verb").
error::TypesResult<Verb> verb_from_pb(std::int32_t v);
quodra::v0::Verb to_pb(Verb v) noexcept;

// A permission the integrator extends for one verb, with its guarantees.
struct Grant {
  Verb verb = Verb::Send;
  // Canonical spaces in which commands are accepted, in declared order
  // (repeats and entries on verbs other than Send are kept as declared).
  std::vector<SpaceKind> send_interfaces;
  // Declared worst-case latency of the verb (for the e-stop: stop latency).
  std::optional<std::int64_t> declared_latency_bound_ns;
  // For the e-stop: a hardware chain rather than software.
  bool hardware = false;

  // Checks the verb, then each interface in order; the first failure wins.
  static error::TypesResult<Grant> try_from(const quodra::v0::Grant& pb);
  quodra::v0::Grant to_pb() const;

  bool operator==(const Grant&) const = default;
};

}  // namespace quodra_types::grants
