// The state machine's configuration: fixed for the whole session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quodra_platform/tagged.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_fsm::config {

using quodra_types::ids::CellId;
using quodra_types::ids::ClientId;
using quodra_types::ids::RobotId;
using quodra_types::ids::SessionId;
using quodra_types::provenance::ActorKind;

// The alternatives of HandoffPolicy.
struct HandoffPolicyCases {
  // Hand the lease over at once (holding first when the space has a delta
  // part); the blend window is the reducer's business.
  struct Immediate {
    std::int64_t blend_ns = 0;
    bool operator==(const Immediate&) const = default;
  };
  // Hand over when the executing chunk ends, or after max_wait_ns when > 0.
  struct ChunkBoundary {
    std::int64_t max_wait_ns = 0;
    bool operator==(const ChunkBoundary&) const = default;
  };
  // Hold the robot, then hand over.
  struct HoldFirst {
    bool operator==(const HoldFirst&) const = default;
  };
  using Variant = std::variant<Immediate, ChunkBoundary, HoldFirst>;
  enum class Kind : std::uint8_t { Immediate, ChunkBoundary, HoldFirst };
};

// How an engage takes the robot over.
class HandoffPolicy : public quodra_platform::tagged::Tagged<HandoffPolicyCases> {
 public:
  HandoffPolicy() noexcept : Tagged(HoldFirst{}) {}
  using Tagged::Tagged;

  bool operator==(const HandoffPolicy&) const = default;
};

enum class LeaseEnforcement : std::uint8_t { Enforced, Advisory };

struct SessionConfig {
  HandoffPolicy handoff;
  std::vector<quodra_types::grants::Grant> grants;
  std::string clutch_source_name = "custom";
  SessionId session_id{"session-1"};
  RobotId robot_id{"robot-1"};
  CellId cell_id{"cell-1"};
  ClientId local_actor_id;
  std::int64_t heartbeat_ns = 2'000'000'000;
  std::int64_t settle_ns = 10'000'000'000;
  double hysteresis_ratio = 0.8;
  std::uint32_t demote_after = 1;
  std::uint32_t repromote_after = 3;
  LeaseEnforcement lease_enforcement = LeaseEnforcement::Enforced;
  bool space_has_delta = false;
  ActorKind clutch_actor_kind = ActorKind::SiteOperator;

  // The defaults above with the given local actor, handoff and enforcement.
  static SessionConfig minimal(std::string_view local_actor_id, HandoffPolicy handoff,
                               LeaseEnforcement lease_enforcement);
};

}  // namespace quodra_fsm::config
