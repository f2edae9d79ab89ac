// The input of the state machine: one SessionEvent per step. The variant's
// index is the event's tag. Every event but ChunkBoundaryReached carries t,
// the session-monotonic time at which it happened; it is the time of every
// episode event, deadline and lease its handling produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quodra/v0/control.pb.h"
#include "quodra_fsm/effect.hpp"
#include "quodra_fsm/episode.hpp"
#include "quodra_fsm/granthealth.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_fsm::event {

using effect::DeadlineKind;
using episode::Outcome;
using episode::ResetWindowSpec;
using episode::VerificationMode;
using granthealth::GrantStatus;
using quodra_types::grants::Verb;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;
using quodra_types::ids::LeaseId;
using quodra_types::provenance::ActorKind;
using quodra_types::provenance::ActorRef;

// The ask of an agent-invited episode.
struct AgentInvite {
  std::string prompt;
  std::int64_t timeout_ns = 0;  // the episode aborts unengaged after this
  std::map<std::string, std::string> task_metadata;
  bool operator==(const AgentInvite&) const = default;
};

struct GrantChangeDirective {
  std::string reason;
  // None: the plane's change named no status, and changes nothing.
  std::optional<GrantStatus> status;
  Verb verb = Verb::Send;
  bool operator==(const GrantChangeDirective&) const = default;
};

// quodra.v0.MarkKind minus 1.
enum class MarkKind : std::uint8_t { Start, EndSuccess, EndFailure, EndAbort, Retake };

// The alternatives of RejectionReason.
struct RejectionReasonCases {
  struct DimMismatch {
    std::size_t carried = 0;
    std::size_t wanted = 0;
    bool operator==(const DimMismatch&) const = default;
  };
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };
  struct SkippedNoop {
    std::size_t skipped = 0;
    std::size_t total = 0;
    bool operator==(const SkippedNoop&) const = default;
  };
  // Steps of a chunk that found the gate's intake full.
  struct IntakeFull {
    std::size_t dropped = 0;
    std::size_t total = 0;     // steps in the chunk
    std::size_t capacity = 0;  // of the intake
    bool operator==(const IntakeFull&) const = default;
  };
  using Variant = std::variant<DimMismatch, Refused, SkippedNoop, IntakeFull>;
};

// Why an intervention step or chunk was refused before reaching the gate.
class RejectionReason : public quodra_platform::tagged::Tagged<RejectionReasonCases> {
 public:
  using Tagged::Tagged;

  // The detail text of the fault that records the refusal.
  std::string detail() const;
  bool operator==(const RejectionReason&) const = default;
};

// The alternatives of SessionEvent.
struct SessionEventCases {
  struct OpenEpisode {  // 0
    std::optional<ResetWindowSpec> pre_reset_window;
    std::optional<ResetWindowSpec> post_reset_window;
    std::optional<AgentInvite> agent_invite;
    EpisodeId episode_id;
    std::optional<EpisodeId> parent_episode_id;
    std::int64_t t = 0;
    VerificationMode verification_mode = VerificationMode::Blocking;
    bool born_claimed = false;
    bool post_reset_hook = false;  // a local post-reset hook is declared
  };
  struct ResetResult {  // 1
    std::int64_t t = 0;
    std::optional<bool> verified;
    bool ok = false;
  };
  struct ResetVerification {  // 2
    std::int64_t t = 0;
    bool verified = false;
    bool asynchronous = false;  // the verdict comes from an asynchronous judge
  };
  struct Start {  // 3
    std::int64_t t = 0;
  };
  struct FirstGatedAction {  // 4
    std::int64_t t = 0;
  };
  struct ClaimRequest {  // 5
    std::string source_name;
    std::shared_ptr<const ActorRef> actor;  // null counts as an empty custom actor
    ClaimId claim_id;
    std::int64_t t = 0;
    bool self_initiated = false;
  };
  struct ClaimGranted {  // 6
    std::string source_name;
    std::shared_ptr<const ActorRef> actor;  // null counts as an empty custom actor
    ClaimId claim_id;
    std::int64_t t = 0;
    bool self_initiated = false;
    // The plane registration that granted it; absent for a local grant.
    std::optional<std::string> plane_session;
  };
  struct ClaimRelease {  // 7
    ClaimId claim_id;
    std::int64_t t = 0;
  };
  struct Engage {  // 8
    ClaimId claim_id;
    std::int64_t t = 0;
  };
  struct ChunkBoundaryReached {};  // 9
  struct Release {                 // 10
    ClaimId claim_id;
    std::int64_t t = 0;
  };
  struct Retake {  // 11
    ClaimId claim_id;
    EpisodeId successor_episode_id;
    std::int64_t t = 0;
    ActorKind actor_kind = ActorKind::Teleoperator;
  };
  struct ClutchEngage {  // 12
    std::int64_t t = 0;
    bool engaged = false;
  };
  struct VerbOutcome {  // 13
    std::int64_t t = 0;
    std::optional<quodra::v0::FaultKind> fault_kind;
    bool ok = false;
    Verb verb = Verb::Send;
    // An e-stop applied at its request (EStop with verb_raised): this only
    // says how its call went; `detail` is the failure's text.
    bool stop_told = false;
    std::string detail;
  };
  struct LeaseResult {  // 14
    LeaseId token;
    std::int64_t t = 0;
  };
  struct EStop {  // 15
    std::int64_t t = 0;
    // Requested of the verb threads already: applied, not commanded.
    bool verb_raised = false;
  };
  struct Terminate {  // 16
    std::string reason;
    std::int64_t t = 0;
    Outcome outcome = Outcome::Success;
  };
  struct JudgmentEvent {  // 17
    std::string judge_id;
    std::int64_t t = 0;
    std::optional<bool> passed;
  };
  struct Mark {  // 18
    std::int64_t t = 0;
    MarkKind kind = MarkKind::Start;
  };
  struct ProxySignals {  // 19
    std::int64_t t = 0;
    std::int64_t signal_a_ns = 0;
    std::int64_t signal_b_ns = 0;
  };
  struct GrantChange {  // 20
    std::vector<GrantChangeDirective> directives;
    std::int64_t t = 0;
    // The plane registration whose heartbeat acknowledgement carried them;
    // a revocation lasts as long as it does.
    std::optional<std::string> plane_session;
  };
  struct ControlPlaneLost {  // 21
    std::int64_t t = 0;
  };
  struct ControlPlaneReconnected {  // 22
    std::int64_t t = 0;
  };
  struct DeadlineExpired {  // 23
    std::int64_t t = 0;  // the deadline's due time
    DeadlineKind kind = DeadlineKind::Settle;
  };
  struct CallerStalled {  // 24
    std::int64_t t = 0;
  };
  struct CallerResumed {  // 25
    std::int64_t t = 0;
  };
  struct DualWriteDetected {  // 26
    std::string trace_ref;
    double divergence_metric = 0.0;
    std::int64_t window_ns = 0;
    std::int64_t t = 0;
  };
  struct InterventionRejected {  // 27
    RejectionReason reason;
    std::string source;
    std::int64_t t = 0;
  };
  struct PostResetResult {  // 28
    std::string detail;
    std::int64_t t = 0;
    bool ok = false;
  };
  struct ResetWindowEngage {  // 29
    ClaimId claim_id;
    std::int64_t t = 0;
  };
  struct ResetWindowComplete {  // 30
    ClaimId claim_id;
    std::int64_t t = 0;
    std::optional<bool> verified;
    bool ok = false;
    // The plane cancelled the window instead (ok is then false).
    bool cancelled = false;
    std::string detail;  // the plane's, may be empty
  };
  struct AgentUpdateDenied {  // 31
    std::string reason;  // may be empty
    std::int64_t t = 0;
  };
  // A registration with a control plane under another session id than the
  // registration before it, or one without the feature remote reset windows
  // need.
  struct PlaneSessionChanged {  // 32
    std::string plane_session;
    std::int64_t t = 0;
    // The plane accepted "quodra.v0.reset.remote": it can answer a window.
    bool reset_remote = true;
  };

  using Variant =
      std::variant<OpenEpisode, ResetResult, ResetVerification, Start, FirstGatedAction, ClaimRequest,
                   ClaimGranted, ClaimRelease, Engage, ChunkBoundaryReached, Release, Retake,
                   ClutchEngage, VerbOutcome, LeaseResult, EStop, Terminate, JudgmentEvent, Mark,
                   ProxySignals, GrantChange, ControlPlaneLost, ControlPlaneReconnected,
                   DeadlineExpired, CallerStalled, CallerResumed, DualWriteDetected,
                   InterventionRejected, PostResetResult, ResetWindowEngage, ResetWindowComplete,
                   AgentUpdateDenied, PlaneSessionChanged>;
  static constexpr std::size_t COUNT = std::variant_size_v<Variant>;
};

class SessionEvent : public quodra_platform::tagged::Tagged<SessionEventCases> {
 public:
  using Tagged::Tagged;

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(v_.index()); }
  // The event's time; none for ChunkBoundaryReached.
  std::optional<std::int64_t> time() const noexcept;
  // The variant's name: "OpenEpisode", "LeaseResult", ...
  std::string_view name() const noexcept;
};

// The variant name of a tag, "?" beyond the last.
std::string_view tag_name(std::uint8_t tag) noexcept;

}  // namespace quodra_fsm::event
