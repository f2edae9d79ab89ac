// Builders of the episode events the state machine records: one per arm of
// quodra.v0.EpisodeEvent. Each takes the event time and the episode id (an
// empty text when an optional id is absent), converts the state machine's
// 0-based enumerations to the protocol's values and copies every text.
// Kinds that callers already hold as protocol values (claim, lease, reset
// window, fault and mark kinds) are passed through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/episode.pb.h"
#include "quodra_fsm/claim.hpp"
#include "quodra_fsm/config.hpp"
#include "quodra_fsm/episode.hpp"
#include "quodra_fsm/granthealth.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/outcome.hpp"

namespace quodra_fsm::emit {

using quodra::v0::EpisodeEvent;
using quodra_types::ids::ClaimId;
using quodra_types::ids::ClientId;
using quodra_types::ids::EpisodeId;
using quodra_types::ids::LeaseId;

// Fixed detail of every dual-write event.
inline constexpr std::string_view DUAL_WRITE_DETAIL =
    "commanded-vs-proprioception divergence during advisory-lease bypass";

// `from` absent: the episode's first transition (written as UNSPECIFIED).
EpisodeEvent state_transition(std::int64_t t, const EpisodeId& episode_id,
                              std::optional<episode::PhaseKind> from, episode::PhaseKind to,
                              std::string_view reason, std::optional<episode::Outcome> outcome);

EpisodeEvent claim_event(std::int64_t t, const EpisodeId& episode_id, quodra::v0::ClaimEventKind kind,
                         const claim::ActiveClaim& claim, std::string_view detail);

struct LeaseRef {
  LeaseId lease_id;
  ClientId holder;
};

// Without a lease (a denial, a revocation) the event carries none.
EpisodeEvent lease_event(std::int64_t t, const std::optional<EpisodeId>& episode_id,
                         quodra::v0::LeaseEventKind kind, const std::optional<LeaseRef>& lease,
                         config::LeaseEnforcement enforcement, std::string_view detail);

EpisodeEvent intervention(std::int64_t t, const EpisodeId& episode_id, episode::InterventionStage stage,
                          const ClaimId& claim_id);

EpisodeEvent tripwire(std::int64_t t, const std::optional<EpisodeId>& episode_id, std::string_view name,
                      quodra_types::grants::Verb requested_verb, std::string_view detail);

EpisodeEvent fault(std::int64_t t, const std::optional<EpisodeId>& episode_id, quodra::v0::FaultKind kind,
                   std::string_view source, std::string_view detail);

EpisodeEvent gate_mode_change(std::int64_t t, const EpisodeId& episode_id,
                              quodra_types::outcome::GateMode from, quodra_types::outcome::GateMode to,
                              std::string_view reason);

EpisodeEvent dual_write(std::int64_t t, const EpisodeId& episode_id, std::int64_t window_ns,
                        std::string_view trace_ref, double divergence_metric,
                        quodra_types::grants::Verb action_taken);

EpisodeEvent grant_change(std::int64_t t, const std::optional<EpisodeId>& episode_id,
                          quodra_types::grants::Verb verb, granthealth::GrantStatus from,
                          granthealth::GrantStatus to, std::string_view reason, std::int64_t effective_t_ns);

EpisodeEvent reset_verification(std::int64_t t, const EpisodeId& episode_id, episode::VerificationMode mode,
                                bool verified, bool invalidated_async);

EpisodeEvent judgment(std::int64_t t, const EpisodeId& episode_id, std::string_view judge_id,
                      std::optional<bool> passed);

EpisodeEvent mark(std::int64_t t, const EpisodeId& episode_id, quodra::v0::MarkKind kind);

EpisodeEvent post_reset(std::int64_t t, const EpisodeId& episode_id, bool ok, std::string_view detail,
                        episode::Outcome pinned_outcome);

// `claim_id` empty while the window has no claim.
EpisodeEvent reset_window(std::int64_t t, const EpisodeId& episode_id, quodra::v0::ResetWindowEventKind kind,
                          episode::ResetKind reset_kind, std::string_view prompt,
                          episode::ActorKind expected_actor, std::string_view claim_id,
                          std::optional<quodra::v0::ResetResult> result);

EpisodeEvent agent_invite(std::int64_t t, const EpisodeId& episode_id, std::string_view prompt,
                          std::int64_t timeout_ns, const std::map<std::string, std::string>& task_metadata);

}  // namespace quodra_fsm::emit
