// The semantic record of one episode, accumulated while it runs: identity,
// bounds, and the event stream folded into claim, lease, provenance,
// intervention and post-reset spans. Owned by one thread; does no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quodra/v0/episode.pb.h"
#include "quodra/v0/sidecar.pb.h"
#include "quodra_sidecar/error.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/time.hpp"

namespace quodra_sidecar::builder {

using error::SidecarError;

// The intervention in progress: its start, claim, current phase and the
// phases it has already left.
struct OpenIntervention {
  struct Phase {
    quodra::v0::InterventionPhase phase = quodra::v0::INTERVENTION_PHASE_UNSPECIFIED;
    std::int64_t start_ns = 0;
  };
  std::int64_t start_ns = 0;
  std::string claim_id;
  std::optional<Phase> current;
  std::vector<quodra::v0::InterventionSpan::PhaseSpan> phases;
};

// The reducer fills the identity fields directly, then calls open_bounds,
// push_event / set_retake any number of times, close_bounds once, and
// finish. Times are session-monotonic nanoseconds unless named unix.
class SidecarBuilder {
 public:
  // Identity and task, set by the owner.
  std::string project;
  std::string task;
  std::string outcome_detail;
  quodra_types::ids::EpisodeId episode_id;
  quodra_types::ids::SessionId session_id;
  quodra_types::ids::RobotId robot_id;
  quodra_types::ids::CellId cell_id;
  std::map<std::string, std::string> task_metadata;
  quodra_types::time::Stamp clock_anchor;
  quodra::v0::RecordingMode recording_mode = quodra::v0::RECORDING_MODE_UNSPECIFIED;
  quodra::v0::TerminalOutcome outcome = quodra::v0::TERMINAL_OUTCOME_UNSPECIFIED;
  bool born_claimed = false;
  bool reset_unverified = false;
  bool post_reset_declared = false;
  bool post_reset_failed = false;

  // Sets the start stamp; opens a policy provenance span unless one is open.
  void open_bounds(std::int64_t t_ns, std::int64_t unix_ns);
  // Replaces the retake link.
  void set_retake(const quodra_types::ids::EpisodeId& parent,
                  const quodra_types::ids::EpisodeId& successor);
  // Folds the event into the spans and keeps it.
  void push_event(quodra::v0::EpisodeEvent event);
  // Sets the end stamp and closes the open lease and provenance spans.
  void close_bounds(std::int64_t t_ns, std::int64_t unix_ns);
  // The finished record; whatever is still open ends at 0. InvalidRecord
  // when open_bounds was never called.
  std::expected<quodra::v0::Sidecar, SidecarError> finish(std::string_view description_digest) &&;

 private:
  struct Stamp {
    std::int64_t t_ns = 0;
    std::int64_t unix_ns = 0;
  };
  struct OpenClaim {
    std::int64_t granted_ns = 0;
    quodra::v0::Claim claim;
  };
  struct OpenLease {
    std::int64_t start_ns = 0;
    quodra::v0::Lease lease;
  };
  struct OpenProvenance {
    std::int64_t start_ns = 0;
    quodra::v0::ProvenanceTag tag;
  };

  void fold(const quodra::v0::EpisodeEvent& event);
  void close_intervention(std::int64_t t_ns);
  void close_lease(std::int64_t t_ns);
  void switch_provenance(std::int64_t t_ns, quodra::v0::ProvenanceTag tag);
  void close_provenance(std::int64_t t_ns);

  std::optional<Stamp> start_;
  std::optional<Stamp> end_;
  std::optional<std::int64_t> post_reset_start_;
  std::optional<std::int64_t> post_reset_end_;
  std::optional<OpenIntervention> open_intervention_;
  std::optional<quodra::v0::ResetResult> post_reset_result_;
  std::vector<quodra::v0::EpisodeEvent> events_;
  std::vector<quodra::v0::ClaimSpan> claims_;
  std::vector<OpenClaim> open_claims_;
  std::vector<quodra::v0::LeaseSpan> leases_;
  std::optional<OpenLease> open_lease_;
  std::vector<quodra::v0::ProvenanceSpan> provenance_;
  std::optional<OpenProvenance> open_provenance_;
  std::vector<quodra::v0::InterventionSpan> interventions_;
  std::optional<quodra::v0::RetakeLink> retake_;
};

// Provenance of actions written under a claim: the kind its actor and source
// name give, the claim's actor, and its self-initiated flag as the
// bypass-approval flag.
quodra::v0::ProvenanceTag claim_tag(const quodra::v0::Claim& claim);

}  // namespace quodra_sidecar::builder
