// The one claim the session may hold, and what an engage in progress waits
// for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_fsm::claim {

using quodra_types::ids::ClaimId;
using quodra_types::provenance::ActorRef;
using quodra_types::provenance::ProvenanceTag;

struct ActiveClaim {
  // The registered intervention-source name; the lease goes to a client of
  // this name when the claimant engages.
  std::string source_name;
  ClaimId claim_id;
  std::shared_ptr<const ActorRef> actor;  // never null
  // Engagement-initiated (a local clutch); also the bypass approval of the
  // actions produced under the claim.
  bool self_initiated = false;
  // The registration (the plane's session id) under which a control plane
  // granted it; absent for a claim made here (a clutch).
  std::optional<std::string> plane_session;

  // The tag the gate stamps on the claimant's actions.
  ProvenanceTag provenance() const;

  // Actors compare by value.
  friend bool operator==(const ActiveClaim& a, const ActiveClaim& b) noexcept;
};

// What an engage in progress waits for. Values as the state machine keeps
// them; they never leave it.
enum class EngageWait : std::uint8_t {
  AwaitingHold = 0,           // the hold was requested; mint once it succeeds
  AwaitingChunkBoundary = 1,  // mint at the chunk's end or the ChunkBoundary deadline
  Minting = 2,                // the handoff's token is on its way
  Idle = 3,                   // no engage handoff in progress
};

std::string_view debug_name(EngageWait w) noexcept;

}  // namespace quodra_fsm::claim
