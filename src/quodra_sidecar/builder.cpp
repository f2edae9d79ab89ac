/*
 * Folds a stream of episode events into closed time spans and assembles them, with the raw events,
 * into one sidecar message. Each pushed event goes through `fold`, which opens or ends spans held
 * in the open_* members; the close_* helpers move a finished span into its list. `open_bounds` has
 * to run before `finish`, which otherwise returns an error. `close_bounds` ends the lease and
 * provenance spans at the episode's end, while claims and interventions stay open for later
 * events. `finish` ends what is left at 0 and moves the builder's contents out.
 */
#include "quodra_sidecar/builder.hpp"

#include <algorithm>
#include <utility>

#include "quodra_types/provenance.hpp"

namespace quodra_sidecar::builder {
namespace {

namespace v0 = quodra::v0;

v0::Span span(std::int64_t start_ns, std::int64_t end_ns) {
  v0::Span s;
  s.set_t_start_ns(start_ns);
  s.set_t_end_ns(end_ns);
  return s;
}

v0::ProvenanceTag bare_tag(v0::ProvenanceKind kind) {
  v0::ProvenanceTag tag;
  tag.set_kind(kind);
  return tag;
}

}  // namespace

// Starts from a custom provenance carrying the source name and replaces it only when the claim has
// an actor whose kind converts. A claim without an actor therefore keeps the custom one.
quodra::v0::ProvenanceTag claim_tag(const quodra::v0::Claim& claim) {
  namespace prov = quodra_types::provenance;
  prov::Provenance p = prov::Provenance::custom(claim.source_name());
  if (claim.has_actor()) {
    // An actor kind outside the protocol's range counts as "any other kind".
    if (auto kind = prov::actor_kind_from_pb(claim.actor().kind())) {
      p = prov::Provenance::for_claim(*kind, claim.source_name());
    }
  }
  // The actor is copied as it came (the domain actor cannot hold every
  // protocol value), so the tag is written without one and the copy added.
  prov::ProvenanceTag tag{std::move(p), nullptr, claim.self_initiated()};
  v0::ProvenanceTag pb = tag.to_pb();
  if (claim.has_actor()) *pb.mutable_actor() = claim.actor();
  return pb;
}

// The policy span starts here only if no provenance is open yet, so a gate event pushed earlier
// keeps its own tag and start time.
void SidecarBuilder::open_bounds(std::int64_t t_ns, std::int64_t unix_ns) {
  start_ = Stamp{t_ns, unix_ns};
  if (!open_provenance_) open_provenance_ = OpenProvenance{t_ns, bare_tag(v0::PROVENANCE_KIND_POLICY)};
}

void SidecarBuilder::set_retake(const quodra_types::ids::EpisodeId& parent,
                                const quodra_types::ids::EpisodeId& successor) {
  v0::RetakeLink link;
  link.set_parent_episode_id(parent.str());
  link.set_successor_episode_id(successor.str());
  retake_ = std::move(link);
}

// Folds first, while `event` is still intact; the move into `events_` then keeps the raw event,
// including those `fold` ignores, in push order.
void SidecarBuilder::push_event(quodra::v0::EpisodeEvent event) {
  fold(event);
  events_.push_back(std::move(event));
}

// Open claims and an open intervention are left alone, so a release or state change pushed after
// this still gives them a real end time.
void SidecarBuilder::close_bounds(std::int64_t t_ns, std::int64_t unix_ns) {
  end_ = Stamp{t_ns, unix_ns};
  close_lease(t_ns);
  close_provenance(t_ns);
}

void SidecarBuilder::fold(const quodra::v0::EpisodeEvent& event) {
  const std::int64_t t = event.t_ns();
  switch (event.event_case()) {
    case v0::EpisodeEvent::kState: {
      const auto& s = event.state();
      // A state event that stays in intervention does not end the span; only leaving it does.
      if (s.from() == v0::EPISODE_STATE_INTERVENTION && s.to() != v0::EPISODE_STATE_INTERVENTION) {
        close_intervention(t);
      }
      if (s.to() == v0::EPISODE_STATE_POST_RESET) post_reset_start_ = t;
      // The end is recorded only if a post-reset was entered, so an episode that goes straight to
      // terminal has no post-reset bounds.
      if (s.to() == v0::EPISODE_STATE_TERMINAL && post_reset_start_) post_reset_end_ = t;
      break;
    }
    case v0::EpisodeEvent::kClaim: {
      const auto& c = event.claim();
      if (!c.has_claim()) break;
      if (c.kind() == v0::CLAIM_EVENT_KIND_GRANTED) {
        open_claims_.push_back(OpenClaim{t, c.claim()});
      } else if (c.kind() == v0::CLAIM_EVENT_KIND_RELEASED) {
        // Claims may overlap, so the release is matched by claim id. The span keeps the claim as
        // it was granted, not as the release carries it, and a release with no matching grant
        // changes nothing. Closed claims are thus listed in order of release.
        auto it = std::find_if(open_claims_.begin(), open_claims_.end(), [&](const OpenClaim& o) {
          return o.claim.claim_id() == c.claim().claim_id();
        });
        if (it != open_claims_.end()) {
          v0::ClaimSpan closed;
          *closed.mutable_span() = span(it->granted_ns, t);
          *closed.mutable_claim() = std::move(it->claim);
          claims_.push_back(std::move(closed));
          open_claims_.erase(it);
        }
      }
      break;
    }
    case v0::EpisodeEvent::kLease: {
      const auto& l = event.lease();
      switch (l.kind()) {
        case v0::LEASE_EVENT_KIND_ACQUIRED:
        case v0::LEASE_EVENT_KIND_HANDED_OFF:
          // Only one lease is open at a time, and the old one ends at the instant the next starts.
          // Acquired at 100, handed off at 250 and released at 400 gives the spans 100 to 250 and
          // 250 to 400.
          close_lease(t);
          if (l.has_lease()) open_lease_ = OpenLease{t, l.lease()};
          break;
        case v0::LEASE_EVENT_KIND_RELEASED:
        case v0::LEASE_EVENT_KIND_REVOKED_ALL:
          close_lease(t);
          break;
        default:
          break;
      }
      break;
    }
    case v0::EpisodeEvent::kIntervention: {
      const auto& iv = event.intervention();
      if (iv.phase() == v0::INTERVENTION_PHASE_ENGAGE) {
        // A second engage without a state change in between ends the earlier intervention here, so
        // its phases are not lost when `open_intervention_` is overwritten.
        close_intervention(t);
        OpenIntervention open;
        open.start_ns = t;
        open.claim_id = iv.claim_id();
        open.current = OpenIntervention::Phase{v0::INTERVENTION_PHASE_ENGAGE, t};
        open_intervention_ = std::move(open);
      } else if (open_intervention_) {
        // The running phase ends where the next begins. Engage at 100, another phase at 130 and
        // leaving the state at 200 gives phases 100 to 130 and 130 to 200 inside an intervention
        // from 100 to 200. A phase event with no intervention open is ignored.
        if (open_intervention_->current) {
          v0::InterventionSpan::PhaseSpan ps;
          ps.set_phase(open_intervention_->current->phase);
          *ps.mutable_span() = span(open_intervention_->current->start_ns, t);
          open_intervention_->phases.push_back(std::move(ps));
        }
        open_intervention_->current = OpenIntervention::Phase{iv.phase(), t};
      }
      break;
    }
    case v0::EpisodeEvent::kGate: {
      const auto to = event.gate().to();
      if (to == v0::GATE_MODE_INTERVENTION || to == v0::GATE_MODE_BYPASS) {
        // The tag comes from the latest granted claim that is still open. It is fixed at this
        // moment: a claim granted after the gate event does not change the span already started.
        switch_provenance(t, open_claims_.empty() ? bare_tag(v0::PROVENANCE_KIND_TELEOP)
                                                  : claim_tag(open_claims_.back().claim));
      } else if (to == v0::GATE_MODE_PASSTHROUGH) {
        switch_provenance(t, bare_tag(v0::PROVENANCE_KIND_POLICY));
      }
      break;
    }
    case v0::EpisodeEvent::kPostReset: {
      const auto& pr = event.post_reset();
      if (pr.has_result()) {
        post_reset_result_ = pr.result();
      } else {
        // The last post-reset event decides: one without a result clears an earlier result.
        post_reset_result_.reset();
      }
      break;
    }
    default:
      break;
  }
}

void SidecarBuilder::close_intervention(std::int64_t t_ns) {
  if (!open_intervention_) return;
  OpenIntervention& open = *open_intervention_;
  v0::InterventionSpan closed;
  *closed.mutable_span() = span(open.start_ns, t_ns);
  closed.set_claim_id(std::move(open.claim_id));
  for (auto& ps : open.phases) *closed.add_phases() = std::move(ps);
  // The phase still running has no successor to end it, so it ends together with the intervention.
  if (open.current) {
    auto* ps = closed.add_phases();
    ps->set_phase(open.current->phase);
    *ps->mutable_span() = span(open.current->start_ns, t_ns);
  }
  interventions_.push_back(std::move(closed));
  // Has to come last, since `open` refers into this optional.
  open_intervention_.reset();
}

void SidecarBuilder::close_lease(std::int64_t t_ns) {
  if (!open_lease_) return;
  v0::LeaseSpan closed;
  *closed.mutable_span() = span(open_lease_->start_ns, t_ns);
  *closed.mutable_lease() = std::move(open_lease_->lease);
  leases_.push_back(std::move(closed));
  open_lease_.reset();
}

// Closing before opening leaves no gap between spans. A switch starts a new span even when the tag
// is the same as before.
void SidecarBuilder::switch_provenance(std::int64_t t_ns, quodra::v0::ProvenanceTag tag) {
  close_provenance(t_ns);
  open_provenance_ = OpenProvenance{t_ns, std::move(tag)};
}

void SidecarBuilder::close_provenance(std::int64_t t_ns) {
  if (!open_provenance_) return;
  v0::ProvenanceSpan closed;
  *closed.mutable_span() = span(open_provenance_->start_ns, t_ns);
  *closed.mutable_tag() = std::move(open_provenance_->tag);
  provenance_.push_back(std::move(closed));
  open_provenance_.reset();
}

std::expected<quodra::v0::Sidecar, SidecarError> SidecarBuilder::finish(
    std::string_view description_digest) && {
  // Checked before anything is moved, so a failed call leaves the builder's contents as they were.
  if (!start_) {
    return std::unexpected(
        SidecarError::invalid_record("SidecarBuilder::finish called before open_bounds"));
  }
  // Whatever is still open ends at 0: claims in grant order, then the lease,
  // the provenance span and the intervention.
  for (auto& open : open_claims_) {
    v0::ClaimSpan closed;
    *closed.mutable_span() = span(open.granted_ns, 0);
    *closed.mutable_claim() = std::move(open.claim);
    claims_.push_back(std::move(closed));
  }
  // The claims were moved from in the loop above, so the leftover entries are dropped.
  open_claims_.clear();
  // Does nothing after `close_bounds` unless a later event opened a new lease; the same holds for
  // the provenance below.
  close_lease(0);
  close_provenance(0);
  close_intervention(0);

  v0::Sidecar s;
  s.set_sidecar_version(1);
  s.set_episode_id(episode_id.str());
  s.set_project(std::move(project));
  s.set_session_id(session_id.str());
  s.set_robot_id(robot_id.str());
  s.set_cell_id(cell_id.str());
  s.set_task(std::move(task));
  for (auto& [k, v] : task_metadata) (*s.mutable_task_metadata())[k] = std::move(v);
  s.mutable_clock_anchor()->set_monotonic_ns(clock_anchor.mono.ns);
  s.mutable_clock_anchor()->set_unix_ns(clock_anchor.unix_ns);
  *s.mutable_bounds() = span(start_->t_ns, end_ ? end_->t_ns : 0);
  s.set_t_start_unix_ns(start_->unix_ns);
  // 0 marks an episode whose `close_bounds` was not called, as in the bounds above.
  s.set_t_end_unix_ns(end_ ? end_->unix_ns : 0);
  s.set_outcome(outcome);
  s.set_outcome_detail(std::move(outcome_detail));
  s.set_born_claimed(born_claimed);
  if (retake_) *s.mutable_retake() = std::move(*retake_);
  // Derived from `born_claimed`, so the two fields cannot disagree.
  s.set_metrics_class(born_claimed ? v0::METRICS_CLASS_BORN_CLAIMED : v0::METRICS_CLASS_STANDARD);
  for (auto& c : claims_) *s.add_claims() = std::move(c);
  for (auto& l : leases_) *s.add_leases() = std::move(l);
  for (auto& p : provenance_) *s.add_provenance() = std::move(p);
  for (auto& i : interventions_) *s.add_interventions() = std::move(i);
  for (auto& e : events_) *s.add_events() = std::move(e);
  s.set_reset_unverified(reset_unverified);
  s.set_post_reset_declared(post_reset_declared);
  s.set_post_reset_failed(post_reset_failed);
  s.set_recording_mode(recording_mode);
  s.set_robot_description_digest(std::string(description_digest));
  if (post_reset_result_) *s.mutable_post_reset_result() = std::move(*post_reset_result_);
  // The bounds stay unset if post-reset was never entered; if it was entered but no terminal state
  // followed, they end at 0.
  if (post_reset_start_) {
    *s.mutable_post_reset_bounds() = span(*post_reset_start_, post_reset_end_.value_or(0));
  }
  return s;
}

}  // namespace quodra_sidecar::builder
