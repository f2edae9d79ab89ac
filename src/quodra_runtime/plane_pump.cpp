/*
 * Runs the thread that connects the control-plane client to the session. Each pass sends waiting
 * hosted-run answers, pings when a heartbeat is due and then takes at most one client event, which
 * it turns into reducer events, mirror updates or inbox pushes. The reducer applies events on its
 * own time and the pump sees the result through the mirror, so chunks arriving right behind a
 * grant are held until the mirror shows that claim. The pump state carries the registration, the
 * accepted features and a connection generation; a new connection, a rejection, a disconnect or a
 * refused binding clears the first two.
 */
#include "quodra_runtime/plane_pump.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <absl/strings/str_cat.h>

#include "quodra_controlplane/grpc.hpp"
#include "quodra_fsm/event.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_platform/uuid.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::pumps {

namespace pb = quodra::v0;
using quodra_controlplane::client::PlaneEvent;
using quodra_controlplane::transport::ClientMsg;
using quodra_controlplane::transport::ServerMsg;
using quodra_fsm::event::GrantChangeDirective;
using quodra_fsm::event::SessionEvent;
using quodra_types::ids::ClaimId;

namespace feature = quodra_controlplane::transport::feature;

constexpr quodra_platform::log::Logger kLog{PLANE_PUMP_LOG_TARGET};

// ---------------------------------------------------------------- grant followers

void GrantFollowers::granted(ClaimId claim, std::int64_t now) {
  // Chunks still held belong to the grant being replaced, so they are counted as dropped rather
  // than played under the new claim.
  dropped_ += held_.size();
  held_.clear();
  claim_ = std::move(claim);
  granted_ns_ = now;
}

void GrantFollowers::hold(pb::ActionChunk chunk, std::int64_t now) {
  // When full, the oldest chunk makes room and the newest motion is kept.
  if (held_.size() >= MAX_CHUNKS) {
    held_.pop_front();
    ++dropped_;
  }
  // The arrival time travels with the chunk, so the intake later judges it by when it came and not
  // by when it was released.
  held_.push_back(Held{std::move(chunk), now});
}

bool GrantFollowers::shows(const mirror::Status& status) const noexcept {
  // The ids must match, because the mirror may still show the claim that was active before this
  // grant. The order of the tests keeps both optionals from being read while empty.
  return claim_ && status.claim_active && status.active_claim_id && *status.active_claim_id == *claim_;
}

// Ends the wait and hands the chunks over in arrival order. They are going to the intake, so the
// dropped count is left alone.
std::deque<GrantFollowers::Held> GrantFollowers::release() {
  claim_.reset();
  return std::exchange(held_, {});
}

// Returns true only when this call gave up a wait. forward_chunk relies on that to judge the
// current chunk by the published status instead of holding it.
bool GrantFollowers::expire(std::int64_t now) {
  if (!claim_ || quodra_types::time::sat_sub(now, granted_ns_) < MAX_HOLD_NS) return false;
  // Counted before the clear, which itself counts nothing.
  dropped_ += held_.size();
  clear();
  return true;
}

void GrantFollowers::clear() noexcept {
  claim_.reset();
  held_.clear();
}

// ---------------------------------------------------------------- small pieces

std::shared_ptr<ack::AckGroup> ack_group(bool acks_accepted, const std::optional<std::string>& directive_id,
                                         std::uint32_t count) {
  // A null group means nobody is to be answered: either the plane did not accept acknowledgements
  // or the directive carries no id to answer to.
  if (!acks_accepted || !directive_id) return nullptr;
  return std::make_shared<ack::AckGroup>(*directive_id, count);
}

// Falls back to the default actor both when the message has none and when the given one does not
// convert, so a malformed actor does not block a directive.
quodra_types::provenance::ActorRef directive_actor(const pb::ActorRef* actor) {
  if (actor != nullptr) {
    if (auto converted = quodra_types::provenance::ActorRef::try_from(*actor)) return std::move(*converted);
  }
  return quodra_types::provenance::ActorRef{};  // empty id and name, teleoperator
}

void forget_negotiated_flags(mirror::Mirror& mirror, chat::ChatInbox& chat, plane_events::PlaneEvents& events,
                             bool& acks_accepted, bool& hosted_runs_accepted) {
  acks_accepted = false;
  hosted_runs_accepted = false;
  // Only what a registration grants is cleared. The registration detail, its error code and the
  // refused-binding flag stay, and the callers set them afterwards where needed.
  mirror.update([](mirror::Status& st) {
    st.plane_registered = false;
    st.connector_binding_negotiated = false;
    st.obs_stills_negotiated = false;
    st.parts_negotiated = false;
    st.motion_feedforward_negotiated = false;
    st.chat_negotiated = false;
    st.task_sessions_negotiated = false;
    st.calibration_measurements_negotiated = false;
    st.workspace_artifacts_negotiated = false;
    st.hosted_runs_negotiated = false;
    st.reset_remote_negotiated = false;
  });
  chat.unavailable(chat::CONNECTION_LOST);
  // Must follow the mirror update. submit_task_session reads the connection count and then the
  // flags; were the count raised first, it could pair the new count with the old flags and begin a
  // task that this loss no longer ends.
  events.unavailable(plane_events::CONNECTION_LOST);
}

void forward_hosted_run_results(const quodra_controlplane::client::ControlPlaneClient& client,
                                const Receiver<HostedRunResult>& results, std::uint64_t generation,
                                bool hosted_runs_accepted) {
  // Empties the queue without waiting. Answers that may not be sent are taken out and discarded as
  // well, so they do not pile up until a later connection.
  for (;;) {
    auto r = results.try_recv();
    if (!r) return;
    // An answer produced for an earlier connection is never sent.
    if (!hosted_runs_accepted || r->generation != generation) continue;
    pb::GateClientMessage msg;
    *msg.mutable_hosted_run_status() = std::move(r->status);
    client.send(ClientMsg::Gate{std::move(msg)});
  }
}

// ---------------------------------------------------------------- forwarding

namespace {

// Keeps an absent id apart from one that is present but empty; only the absent one suppresses the
// acknowledgement.
std::optional<std::string> directive_id_of(bool has, const std::string& id) {
  if (!has) return std::nullopt;
  return id;
}

void inject(const PlaneSinks& sinks, SessionEvent event, std::shared_ptr<ack::AckGroup> group) {
  // A stopped reducer drops it.
  (void)sinks.reducer.send(ack::Injected{std::move(event), std::move(group)});
}

SessionEvent claim_granted(const pb::Claim& claim, std::int64_t now, const PlanePumpState& state) {
  SessionEvent::ClaimGranted ev;
  // The claim lives as long as this registration of the plane.
  ev.plane_session = state.heartbeat_session_id.value_or(std::string());
  ev.source_name = claim.source_name();
  ev.actor = std::make_shared<const quodra_types::provenance::ActorRef>(
      directive_actor(claim.has_actor() ? &claim.actor() : nullptr));
  ev.claim_id = ClaimId(claim.claim_id());
  ev.t = now;
  ev.self_initiated = claim.self_initiated();
  return ev;
}

// Three answers: no value when nothing was verified, otherwise whether the verification succeeded.
// A missing check must not be read as a failed one.
std::optional<bool> verification_of(const pb::ResetResult& result) {
  if (!result.has_verification()) return std::nullopt;
  return result.verification().verified();
}

quodra_fsm::episode::Outcome outcome_of(int outcome) {
  using quodra_fsm::episode::Outcome;
  // An unspecified or unknown outcome becomes Abort, so a number this build does not know is not
  // recorded as a success.
  switch (outcome) {
    case pb::TERMINAL_OUTCOME_SUCCESS: return Outcome::Success;
    case pb::TERMINAL_OUTCOME_FAILURE: return Outcome::Failure;
    case pb::TERMINAL_OUTCOME_ABORTED_RETAKE: return Outcome::AbortedRetake;
    default: return Outcome::Abort;
  }
}

std::vector<GrantChangeDirective> grant_changes(const pb::HeartbeatAck& ack) {
  using quodra_fsm::granthealth::GrantStatus;
  using quodra_types::grants::Verb;
  std::vector<GrantChangeDirective> out;
  for (const auto& c : ack.grant_changes()) {
    // Set by every case that goes on; the default leaves this change before the value could be
    // read.
    Verb verb;
    switch (c.verb()) {
      case pb::VERB_SEND: verb = Verb::Send; break;
      case pb::VERB_HOLD: verb = Verb::Hold; break;
      case pb::VERB_RESUME: verb = Verb::Resume; break;
      case pb::VERB_HOME: verb = Verb::Home; break;
      case pb::VERB_ESTOP: verb = Verb::Estop; break;
      default: continue;  // names no verb
    }
    std::optional<GrantStatus> status;
    switch (c.to()) {
      case pb::GRANT_STATUS_ACTIVE: status = GrantStatus::Active; break;
      case pb::GRANT_STATUS_DEMOTED: status = GrantStatus::Demoted; break;
      case pb::GRANT_STATUS_REVOKED: status = GrantStatus::Revoked; break;
      case pb::GRANT_STATUS_UNSPECIFIED:
        kLog.warn(absl::StrCat("grant change for ", pb::Verb_Name(c.verb()),
                               " without a status ignored: a missing status changes nothing"));
        break;
      default:
        kLog.warn(absl::StrCat("grant change for ", pb::Verb_Name(c.verb()), " with an unknown status ",
                               static_cast<int>(c.to()), " ignored"));
        break;
    }
    // Passed on without a status all the same: the state machine leaves it
    // out, as it does for any change that names none.
    out.push_back(GrantChangeDirective{c.reason(), status, verb});
  }
  return out;
}

// Runs the intake for one chunk under an active claim (intake state, then
// producer lock).
void intake_chunk(const PlaneSinks& sinks, const pb::ActionChunk& chunk, std::int64_t now,
                  const PlanePumpState& state) {
  auto locked = sinks.stream->lock();
  // Read under the stream lock: a revocation the reducer has published is
  // seen here, or the reducer waits for this intake before it discards what
  // the gate holds (the grants' health is the state machine's).
  const mirror::Status status = sinks.mirror->read();
  // Tested again although forward_chunk looked already: the claim may have ended since, or while
  // the chunk was being held.
  if (!status.claim_active) return;
  // A claim granted under an earlier registration is not this plane's to
  // drive; it goes when the state machine sees the new registration.
  if (status.claim_plane_session && *status.claim_plane_session != state.heartbeat_session_id) return;
  // Borrows a pointer into the local status snapshot, which outlives the call. Without configured
  // grants no rules are passed at all.
  const PlaneChunkRules rules{sinks.grants.get(), status.grants_revoked.get()};
  intake_intervention_chunk(chunk, sinks.reducer, now, *sinks.intake, *sinks.space, !status.parts_negotiated,
                            !status.motion_feedforward_negotiated, status.claim_generation, locked,
                            sinks.grants ? &rules : nullptr);
}

void feed_followers(const PlaneSinks& sinks, PlanePumpState& state) {
  // Releasing first ends the pending state, and each chunk then goes in with its own arrival time.
  for (auto& h : state.followers.release()) intake_chunk(sinks, h.chunk, h.arrived_ns, state);
}

void forward_chunk(const PlaneSinks& sinks, pb::ActionChunk chunk, std::int64_t now, PlanePumpState& state) {
  const mirror::Status status = sinks.mirror->read();
  GrantFollowers& f = state.followers;
  // Three ways on: the claim shows and the held chunks go in ahead of this one; it does not show
  // yet and this one joins them; or the hold has run out, the held ones are dropped and this one
  // is judged by the current status.
  if (f.pending()) {
    if (f.shows(status)) {
      feed_followers(sinks, state);
    } else if (!f.expire(now)) {
      // The grant ahead of this chunk is not published yet.
      f.hold(std::move(chunk), now);
      return;
    }
  }
  if (!status.claim_active) return;  // no claim: dropped
  intake_chunk(sinks, chunk, now, state);
}

// A grant followed by the event that engages it, answered as one directive
// (two events); chunks right behind it wait for the grant to show.
template <class Engaging>
void grant_and(const PlaneSinks& sinks, const pb::Claim& claim, Engaging engaging,
               const std::optional<std::string>& id, std::int64_t now, PlanePumpState& state) {
  // One group of two is shared by both events, so the directive counts as answered only when both
  // have been accounted for.
  auto group = ack_group(state.acks_accepted, id, 2);
  state.followers.granted(ClaimId(claim.claim_id()), now);
  // The grant has to reach the reducer before the event that engages it, since the second names
  // the claim the first introduces.
  inject(sinks, claim_granted(claim, now, state), group);
  inject(sinks, std::move(engaging), group);
}

void forward_claim(const PlaneSinks& sinks, const pb::ClaimDirective& d, std::int64_t now, PlanePumpState& state) {
  // Every kind below needs the claim's id, so a directive without a claim is ignored and gets no
  // acknowledgement.
  if (!d.has_claim()) return;
  const pb::Claim& claim = d.claim();
  const auto id = directive_id_of(d.has_directive_id(), d.directive_id());
  switch (d.kind()) {
    case pb::CLAIM_DIRECTIVE_KIND_GRANT:
      grant_and(sinks, claim, SessionEvent::Engage{ClaimId(claim.claim_id()), now}, id, now, state);
      return;
    case pb::CLAIM_DIRECTIVE_KIND_RELEASE:
      inject(sinks, SessionEvent::Release{ClaimId(claim.claim_id()), now}, ack_group(state.acks_accepted, id, 1));
      return;
    case pb::CLAIM_DIRECTIVE_KIND_RETAKE: {
      SessionEvent::Retake ev;
      ev.claim_id = ClaimId(claim.claim_id());
      // The next episode's id is made here, fresh for each directive; a replayed retake therefore
      // carries a different successor id.
      ev.successor_episode_id = quodra_types::ids::EpisodeId("ep-" + quodra_platform::uuid::Uuid::new_v4().simple());
      ev.t = now;
      // Only the kind of the actor is passed on; without a usable actor it is the default, a
      // teleoperator.
      ev.actor_kind = directive_actor(claim.has_actor() ? &claim.actor() : nullptr).kind;
      inject(sinks, std::move(ev), ack_group(state.acks_accepted, id, 1));
      return;
    }
    default:  // unspecified or unknown: nothing to do
      return;
  }
}

void forward_episode(const PlaneSinks& sinks, const pb::EpisodeDirective& d, std::int64_t now,
                     const PlanePumpState& state) {
  SessionEvent::Terminate ev;
  ev.reason = d.reason();
  ev.t = now;
  ev.outcome = outcome_of(d.outcome());
  auto group = ack_group(state.acks_accepted, directive_id_of(d.has_directive_id(), d.directive_id()), 1);
  // A directive that names its episode terminates that episode or nothing:
  // a stale or replayed one must never end a successor. The reducer checks
  // it when the event applies; a dropped one acknowledges nothing.
  std::optional<quodra_types::ids::EpisodeId> for_episode;
  // Left unset for an empty id, so a directive that names no episode is not tied to a particular
  // one.
  if (!d.episode_id().empty()) for_episode.emplace(d.episode_id());
  (void)sinks.reducer.send(ack::Injected{SessionEvent(std::move(ev)), std::move(group), std::move(for_episode)});
}

void forward_reset_window(const PlaneSinks& sinks, const pb::ResetWindowDirective& d, std::int64_t now,
                          PlanePumpState& state) {
  if (!d.has_claim()) return;
  const pb::Claim& claim = d.claim();
  const auto id = directive_id_of(d.has_directive_id(), d.directive_id());
  switch (d.kind()) {
    case pb::RESET_WINDOW_DIRECTIVE_KIND_ENGAGE:
      // Goes through the same grant-and-engage path as a claim, so chunks right behind a reset
      // window are held in the same way.
      grant_and(sinks, claim, SessionEvent::ResetWindowEngage{ClaimId(claim.claim_id()), now}, id, now, state);
      return;
    case pb::RESET_WINDOW_DIRECTIVE_KIND_COMPLETE: {
      // A completion without a result says nothing about how the reset went, so it is ignored and
      // not acknowledged.
      if (!d.has_result()) return;
      SessionEvent::ResetWindowComplete ev;
      ev.claim_id = ClaimId(claim.claim_id());
      ev.t = now;
      // Kept apart from `ok`: a reset can report success while its verification is absent, passed
      // or failed.
      ev.verified = verification_of(d.result());
      ev.ok = d.result().ok();
      ev.detail = mirror::cut_utf8(d.result().detail(), PLANE_TEXT_MAX);
      inject(sinks, std::move(ev), ack_group(state.acks_accepted, id, 1));
      return;
    }
    // Uses the completion event with `ok` false and `cancelled` true, so a cancelled window can be
    // told from a failed one. The result is optional here and supplies only the detail.
    case pb::RESET_WINDOW_DIRECTIVE_KIND_CANCEL: {
      SessionEvent::ResetWindowComplete ev;
      ev.claim_id = ClaimId(claim.claim_id());
      ev.t = now;
      ev.ok = false;
      ev.cancelled = true;
      if (d.has_result()) ev.detail = mirror::cut_utf8(d.result().detail(), PLANE_TEXT_MAX);
      inject(sinks, std::move(ev), ack_group(state.acks_accepted, id, 1));
      return;
    }
    default:
      return;
  }
}

void forward_agent_update(const PlaneSinks& sinks, const pb::AgentTaskUpdate& u, std::int64_t now,
                          const PlanePumpState& state) {
  mirror::AgentTaskStatus task;
  task.episode_id = mirror::cut_utf8(u.episode_id(), PLANE_TEXT_MAX);
  task.detail = mirror::cut_utf8(u.detail(), PLANE_TEXT_MAX);
  task.recording_ref = mirror::cut_utf8(u.recording_ref(), PLANE_TEXT_MAX);
  const int kind = u.kind();
  // The mirror gets 0 for a number outside the known range, while the test for DENIED below uses
  // the kind as received.
  task.kind = kind >= pb::AGENT_TASK_UPDATE_KIND_QUEUED && kind <= pb::AGENT_TASK_UPDATE_KIND_COMPLETED ? kind : 0;
  std::optional<quodra_types::ids::EpisodeId> live;
  sinks.mirror->update([&](mirror::Status& st) {
    st.agent_task = std::move(task);
    // Read in the same update that stores the task, so the episode compared below is the one the
    // mirror showed at that moment.
    live = st.episode_id;
  });
  // A denial reaches the reducer only if it names the live episode; one for an earlier episode
  // just updates the mirror. The comparison uses the full id, not the shortened copy.
  if (kind == pb::AGENT_TASK_UPDATE_KIND_DENIED && live && *live == u.episode_id()) {
    inject(sinks, SessionEvent::AgentUpdateDenied{u.detail(), now},
           ack_group(state.acks_accepted, directive_id_of(u.has_directive_id(), u.directive_id()), 1));
  }
}

// The plane has no say over the robot's verbs; the integrator still learns
// that it asked, an e-stop request loudest.
void say_ignored_verb(const pb::VerbRequest& request, std::int64_t now, PlanePumpState& state) {
  const int v = request.verb();
  // An e-stop request skips the rate limit, so each one is logged.
  if (v != pb::VERB_ESTOP) {
    // A plane that streams verbs is said about once a second.
    std::int64_t& said = state.verb_said_ns[v >= 0 && v < 7 ? v : 7];
    // A stored 0 means nothing was said yet. Values 0 to 6 each have their own slot and the others
    // share slot 7; after a message at 5.0 s, a request at 5.9 s is silent and one at 6.0 s is
    // logged again.
    if (said != 0 && quodra_types::time::sat_sub(now, said) < 1'000'000'000) return;
    said = now;
  }
  const std::string verb = pb::Verb_Name(request.verb());
  const std::string text = absl::StrCat("the control plane asked for ", verb.empty() ? "an unknown verb" : verb,
                                        "; ignored: the SDK does not take verbs from the plane");
  if (request.verb() == pb::VERB_ESTOP) {
    kLog.error(text);
  } else {
    kLog.warn(text);
  }
}

// Sorts gate messages by their arm. Large payloads are moved out of the message, while directives
// are only read.
void forward_gate(const PlaneSinks& sinks, pb::GateServerMessage msg, std::int64_t now, PlanePumpState& state) {
  switch (msg.msg_case()) {
    case pb::GateServerMessage::kClaim:
      forward_claim(sinks, msg.claim(), now, state);
      return;
    case pb::GateServerMessage::kInterventionChunk:
      forward_chunk(sinks, std::move(*msg.mutable_intervention_chunk()), now, state);
      return;
    case pb::GateServerMessage::kEpisode:
      forward_episode(sinks, msg.episode(), now, state);
      return;
    case pb::GateServerMessage::kResetWindow:
      forward_reset_window(sinks, msg.reset_window(), now, state);
      return;
    case pb::GateServerMessage::kAgentUpdate:
      forward_agent_update(sinks, msg.agent_update(), now, state);
      return;
    case pb::GateServerMessage::kChatEvent:
      sinks.chat->push(std::move(*msg.mutable_chat_event()));
      return;
    case pb::GateServerMessage::kTaskSessionEvent:
      // No negotiation flag is needed here: push_task refuses an event whose request was not begun
      // on this side. The result is ignored, so a refused event disappears quietly.
      sinks.events->push_task(std::move(*msg.mutable_task_session_event()));
      return;
    case pb::GateServerMessage::kCalibrationUpdate:
      sinks.events->push_calibration(std::move(*msg.mutable_calibration_update()));
      return;
    case pb::GateServerMessage::kWorkspaceArtifactReady:
      sinks.events->push_artifact(std::move(*msg.mutable_workspace_artifact_ready()));
      return;
    case pb::GateServerMessage::kHostedRunRequest:
      // An accepted request is stamped with the generation, which its answer brings back so that
      // forward_hosted_run_results can discard it after a reconnect.
      if (!state.hosted_runs_accepted) return;
      (void)sinks.hosted.send(
          HostedRunCommand::Request{std::move(*msg.mutable_hosted_run_request()), state.generation});
      return;
    case pb::GateServerMessage::kCalibrationMeasurementRequest:
      // Checked here because push_calibration_request looks only at the fields and would queue a
      // request on a connection that did not negotiate the service.
      if (!sinks.mirror->read().calibration_measurements_negotiated) return;
      sinks.events->push_calibration_request(std::move(*msg.mutable_calibration_measurement_request()));
      return;
    case pb::GateServerMessage::kVerb:
      say_ignored_verb(msg.verb(), now, state);
      return;
    default:  // grant_change is ignored; no arm: nothing
      return;
  }
}

}  // namespace

void forward_server_msg(ServerMsg msg, const PlaneSinks& sinks, std::int64_t now, PlanePumpState& state) {
  if (auto* gate = msg.get_if<ServerMsg::Gate>()) {
    forward_gate(sinks, std::move(gate->msg), now, state);
  } else if (const auto* hb = msg.get_if<ServerMsg::HeartbeatAck>()) {
    auto changes = grant_changes(hb->msg);
    if (!changes.empty()) {
      // Carries the session id of the current registration with the changes. Acks without usable
      // changes send nothing to the reducer, and there is no directive id here to acknowledge.
      inject(sinks, SessionEvent::GrantChange{std::move(changes), now, state.heartbeat_session_id}, nullptr);
    }
  } else if (const auto* rp = msg.get_if<ServerMsg::ResetProgress>()) {
    const pb::ResetProgress& p = rp->msg;
    mirror::ResetProgressStatus progress;
    progress.strategy = mirror::cut_utf8(p.strategy(), PLANE_TEXT_MAX);
    progress.detail = mirror::cut_utf8(p.detail(), PLANE_TEXT_MAX);
    const int phase = p.phase();
    // An unknown phase is shown as 0, so readers of the mirror meet only known values.
    progress.phase = phase >= pb::RESET_PHASE_PLANNING && phase <= pb::RESET_PHASE_DONE ? phase : 0;
    sinks.mirror->update([&](mirror::Status& st) { st.reset_progress = std::move(progress); });
    // Progress by itself only updates the mirror. The reducer hears of a reset once, when it is
    // DONE and brings a result.
    if (phase == pb::RESET_PHASE_DONE && p.has_result()) {
      SessionEvent::ResetResult ev;
      ev.t = now;
      ev.verified = verification_of(p.result());
      ev.ok = p.result().ok();
      inject(sinks, std::move(ev), nullptr);
    }
  }
  // Registration, negotiation, claim-episode and handoff-lease answers are
  // not for the session.
}

// ---------------------------------------------------------------- the pump

PlanePump::PlanePump(PlanePumpInputs inputs) : in_(std::move(inputs)) {}

// Returns false only when the session shuts down. Everything runs on the pump's own thread, so
// `state_` needs no lock.
bool PlanePump::pass() {
  // Comes before the shutdown test, so answers already queued still go out on the last pass.
  forward_hosted_run_results(*in_.client, in_.hosted_results, state_.generation, state_.hosted_runs_accepted);

  const mirror::Status status = in_.sinks.mirror->read();
  if (status.shutdown) return false;

  std::int64_t now = in_.clock.now();
  // Needed even when no chunk arrives: if the operator's last chunks are being held, no later
  // chunk would come along to release or expire them.
  settle_followers(status, now);
  // The last drops of a burst of chunks are said once their second is over.
  if (in_.sinks.stream) say_dropped_steps(*in_.sinks.stream->lock(), now);
  if (state_.heartbeat_session_id && now >= state_.next_heartbeat_ns) {
    pb::HeartbeatPing ping;
    ping.set_session_id(*state_.heartbeat_session_id);
    ping.set_t_ns(now);
    in_.client->send(ClientMsg::Heartbeat{std::move(ping)});
    // Counted from now and not from the time it was due, so a pass that ran late is not followed
    // by a burst of pings.
    state_.next_heartbeat_ns = quodra_types::time::sat_add(now, HEARTBEAT_PERIOD_NS);
  }

  // The wait is bounded, so a quiet plane does not keep the loop from its heartbeats, held chunks
  // and shutdown test.
  auto event = in_.client->recv_event_timeout(PLANE_EVENT_WAIT);
  if (!event) return true;
  // The clock is read again because the wait may have taken a while, and an event must not be
  // stamped with the time before it.
  handle(std::move(*event), in_.clock.now());
  return true;
}

void PlanePump::settle_followers(const mirror::Status& status, std::int64_t now) {
  GrantFollowers& f = state_.followers;
  if (!f.pending()) return;
  if (f.shows(status)) {
    feed_followers(in_.sinks, state_);
  } else {
    // The result does not matter here: with no chunk in hand, there is nothing to decide once the
    // hold has run out.
    f.expire(now);
  }
}

void PlanePump::handle(PlaneEvent event, std::int64_t now) {
  PlaneSinks& s = in_.sinks;
  if (const auto* r = event.get_if<PlaneEvent::Registered>()) {
    registered(r->msg, now);
  } else if (event.is<PlaneEvent::Connected>()) {
    // Sent before the count goes up, so it names the connection that ended. Generation 0 means
    // there was none: the first connect reports no loss and becomes 1, the second reports 1 and
    // becomes 2.
    if (state_.generation != 0) (void)s.hosted.send(HostedRunCommand::ConnectionLost{state_.generation});
    if (state_.generation != std::numeric_limits<std::uint64_t>::max()) ++state_.generation;
    state_.heartbeat_session_id.reset();
    state_.followers.clear();
    // A fresh connection has agreed on nothing yet; the features come back only with its
    // registration.
    forget_negotiated_flags(*s.mirror, *s.chat, *s.events, state_.acks_accepted, state_.hosted_runs_accepted);
  } else if (const auto* rej = event.get_if<PlaneEvent::Rejected>()) {
    state_.heartbeat_session_id.reset();
    state_.followers.clear();
    forget_negotiated_flags(*s.mirror, *s.chat, *s.events, state_.acks_accepted, state_.hosted_runs_accepted);
    // Written after the flags are cleared, so the reason for the rejection is stored alongside a
    // mirror that already shows no registration.
    s.mirror->update([&](mirror::Status& st) {
      st.connector_registration_error_code = mirror::cut_utf8(rej->msg.code, REGISTRATION_DETAIL_MAX);
      st.connector_registration_detail = mirror::cut_utf8(rej->msg.compatibility, REGISTRATION_DETAIL_MAX);
    });
    lost(now);
  } else if (event.is<PlaneEvent::Disconnected>()) {
    // The generation stays as it is until the next connect, which reports the loss of the same
    // number again; the hosted side has to accept hearing it twice.
    state_.heartbeat_session_id.reset();
    state_.followers.clear();
    (void)s.hosted.send(HostedRunCommand::ConnectionLost{state_.generation});
    forget_negotiated_flags(*s.mirror, *s.chat, *s.events, state_.acks_accepted, state_.hosted_runs_accepted);
    lost(now);
  } else if (auto* server = event.get_if<PlaneEvent::Server>()) {
    // Handled before the message itself, so the reducer learns that the plane is back before it
    // gets grant changes carried by the same ack.
    if (server->answers_ping) heartbeat_acked(now);
    forward_server_msg(std::move(server->msg), s, now, state_);
  }
  // OfflineDropped: nothing to do.
}

void PlanePump::lost(std::int64_t now) {
  // Only the step from up to down is reported. A rejection followed by a disconnect gives the
  // reducer one loss, not two.
  if (state_.up) (void)in_.sinks.reducer.send(ack::Injected{SessionEvent::ControlPlaneLost{now}, nullptr});
  state_.up = false;
}

void PlanePump::heartbeat_acked(std::int64_t now) {
  // Reports the return once per outage, and only while a registration is in force; later acks
  // change nothing.
  if (state_.up || !state_.heartbeat_session_id) return;
  (void)in_.sinks.reducer.send(ack::Injected{SessionEvent::ControlPlaneReconnected{now}, nullptr});
  state_.up = true;
}

// Takes over what the plane accepted. The order is to check the binding first, then publish the
// features, and finally tell the reducer if this is a different plane session.
void PlanePump::registered(const pb::RegisterResponse& response, std::int64_t now) {
  PlaneSinks& s = in_.sinks;
  std::string detail = mirror::cut_utf8(response.detail(), REGISTRATION_DETAIL_MAX);
  const auto& accepted = response.accepted_feature_flags();
  auto has = [&](std::string_view name) {
    return std::any_of(accepted.begin(), accepted.end(), [&](const std::string& f) { return f == name; });
  };
  const bool binding = has(feature::CONNECTOR_BINDING);
  if (in_.binding_configured && !binding) {
    // A registration without the required binding is treated as none: no session id means no
    // heartbeats, and no feature is switched on.
    state_.heartbeat_session_id.reset();
    state_.followers.clear();
    forget_negotiated_flags(*s.mirror, *s.chat, *s.events, state_.acks_accepted, state_.hosted_runs_accepted);
    s.mirror->update([&](mirror::Status& st) {
      st.connector_binding_refused = true;
      st.connector_registration_detail = std::move(detail);
      // An error code from an earlier rejection must not stand beside the detail of this answer.
      st.connector_registration_error_code.reset();
    });
    lost(now);
    return;  // the client worker disconnects on its own
  }
  state_.heartbeat_session_id = response.session_id();
  state_.acks_accepted = has(feature::PLANE_ACKS);
  state_.hosted_runs_accepted = has(feature::HOSTED_RUNS);
  const bool stills = has(feature::OBS_STILLS);
  const bool parts = has(feature::PARTS);
  const bool feedforward = has("quodra.v0.motion.feedforward");
  const bool chat = has(feature::AGENT_CHAT);
  const bool tasks = has(feature::TASK_SESSIONS);
  const bool calibration = has(feature::CALIBRATION_MEASUREMENTS);
  const bool artifacts = has(feature::WORKSPACE_ARTIFACTS);
  const bool hosted = state_.hosted_runs_accepted;
  const bool reset_remote = has(feature::RESET_REMOTE);
  // All flags are set in one update, so a reader does not meet half of a registration.
  s.mirror->update([&](mirror::Status& st) {
    st.plane_registered = true;
    st.connector_binding_negotiated = binding;
    st.connector_binding_refused = false;
    st.connector_registration_detail = std::move(detail);
    st.connector_registration_error_code.reset();
    st.obs_stills_negotiated = stills;
    st.parts_negotiated = parts;
    st.motion_feedforward_negotiated = feedforward;
    st.chat_negotiated = chat;
    st.task_sessions_negotiated = tasks;
    st.calibration_measurements_negotiated = calibration;
    st.workspace_artifacts_negotiated = artifacts;
    st.hosted_runs_negotiated = hosted;
    st.reset_remote_negotiated = reset_remote;
  });
  // The partition deadline keeps running: the plane is back for the
  // reducer only once it answers a heartbeat of this registration (the
  // client tells which acks do).
  // Another plane (or the same one restarted) answers: a claim the earlier
  // registration granted goes with it.
  // So is a plane that takes the reset windows the session announced other
  // than the registration before it (the first is taken to accept them).
  const bool answers = !in_.reset_remote_announced || reset_remote;
  // A reconnect under the same session id with the same reset answer sends nothing. The first
  // registration has no earlier id to differ from, so only its reset answer can trigger the event.
  if ((state_.last_plane_session && *state_.last_plane_session != response.session_id()) ||
      answers != state_.reset_remote_answered) {
    (void)s.reducer.send(
        ack::Injected{SessionEvent::PlaneSessionChanged{response.session_id(), now, answers}, nullptr});
  }
  // Remembered only after the comparison. Neither value is cleared on a disconnect, which is what
  // lets the next registration be compared with the one before the outage.
  state_.reset_remote_answered = answers;
  state_.last_plane_session = response.session_id();
  // The first heartbeat goes out on the next pass.
  state_.next_heartbeat_ns = now;
}

std::optional<std::string> transport_refusal(const quodra_controlplane::transport::ControlTransport& transport,
                                             const pb::RegisterRequest& registration) {
  const auto* grpc = dynamic_cast<const quodra_controlplane::grpc::GrpcTransport*>(&transport);
  // Only the gRPC transport has a configuration to check here; for any other kind no objection is
  // raised.
  if (grpc == nullptr) return std::nullopt;
  auto checked = quodra_controlplane::grpc::check_config(grpc->config(), registration);
  if (checked) return std::nullopt;
  return std::move(checked.error().message);
}

void report_transport_refusal(mirror::Mirror& mirror, const Sender<ack::Injected>& reducer,
                              const clock::RuntimeClock& clock, std::string_view why) {
  // Published before the reducer is told, so the reason can already be read when the loss takes
  // effect.
  mirror.update([&](mirror::Status& st) {
    st.connector_registration_error_code = std::string(TRANSPORT_REFUSED_CODE);
    st.connector_registration_detail = mirror::cut_utf8(why, REGISTRATION_DETAIL_MAX);
  });
  (void)reducer.send(ack::Injected{SessionEvent::ControlPlaneLost{clock.now()}, nullptr});
}

// The closure owns the pump, so it lives as long as the thread function does. Holding it by
// pointer lets the const call operator still run the non-const pass().
quodra_platform::thread::JoinHandle spawn_plane_pump(PlanePumpInputs inputs) {
  return quodra_platform::thread::spawn_joinable(
      "quodra-plane-pump", "spawn plane pump",
      [pump = std::make_unique<PlanePump>(std::move(inputs))](const quodra_platform::thread::StopToken& stop) {
        for (;;) {
          // One bad pass (a failed allocation) must not end the pump.
          bool go_on = true;
          // If a pass throws, `go_on` keeps its true and the loop goes round again; only a pass
          // that finishes can end it by returning false.
          quodra_platform::thread::run_guarded([&] { go_on = pump->pass(); });
          if (!go_on) break;
          // A build that failed after starting threads asks its pumps to stop.
          if (stop.stop_requested()) break;
        }
      });
}

}  // namespace quodra_runtime::pumps
