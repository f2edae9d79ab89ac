/*
 * Turns an operator's single jog request into one protocol action and plays it on the robot under
 * a local intervention claim. A request is first built and checked against the declared space and
 * the last joint reading, then a claim is sought by injecting events into the reducer and watching
 * the status mirror, and last the step goes into the intake ring as a one-step chunk. A deadman
 * thread shares the armed claim and its deadline with the callers under one mutex, and releases
 * the claim when heartbeats stop. Release and remote-to-local handoff work the same way as the
 * claim: inject an event, then wait on the mirror for its effect.
 */
#include "quodra_runtime/jog.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <absl/strings/str_cat.h>

#include "quodra_fsm/event.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/text.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::jog {

namespace {

using quodra_fsm::episode::InterventionStage;
using quodra_fsm::episode::PhaseKind;
using quodra_fsm::event::SessionEvent;
using quodra_types::space::ActionSpace;
using quodra_types::space::SpaceKind;

// Indexed by the position of the alternative held in JogRefusal's variant, so the order here must
// follow the variant's. Index 4, for example, gives "engage_refused". An alternative added or
// moved without the same change here shifts the codes or reads past the end.
constexpr std::string_view kCodes[] = {
    "no_running_episode", "agent_invited_episode", "conflicting_claim", "takeover_unavailable",
    "engage_refused",     "part_required",         "unknown_part",      "unsupported_space",
    "missing_proprio",    "proprio_dimension",     "invalid_proprio",   "invalid_request",
    "deadman_inactive",   "shutting_down",         "position_limit",    "speed_limit",
    "step_limit",
};

JogRefusal invalid(std::string_view text) { return JogRefusal::InvalidRequest{std::string(text)}; }
JogRefusal unsupported(std::string_view text) { return JogRefusal::UnsupportedSpace{std::string(text)}; }

// SETTLE is the stage in which jog lets a step through and in which a claim is ended with Release
// instead of ClaimRelease.
bool in_settle(const mirror::Status& s) {
  return s.episode_state && s.episode_state->is_intervention(InterventionStage::Settle);
}
bool running(const mirror::Status& s) { return s.episode_state && s.episode_state->is(PhaseKind::Running); }
// False when no claim is active, so callers need no separate check before comparing.
bool holds(const mirror::Status& s, const ClaimId& claim) {
  return s.active_claim_id && *s.active_claim_id == claim;
}

// The result of the send is dropped, so a caller learns whether the event took effect from a later
// mirror status and not from here.
void inject(const quodra_platform::channel::Sender<ack::Injected>& reducer, SessionEvent ev) {
  // A stopped reducer drops it.
  (void)reducer.send(ack::Injected{std::move(ev), nullptr});
}

}  // namespace

std::string_view JogRefusal::code() const noexcept { return kCodes[v_.index()]; }

std::string JogRefusal::display() const {
  using quodra_types::text::quoted_debug;
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, NoRunningEpisode>) {
          return "no episode is running";
        } else if constexpr (std::is_same_v<R, AgentInvitedEpisode>) {
          return "agent-invited episodes admit the invited host only";
        } else if constexpr (std::is_same_v<R, ConflictingClaim>) {
          return "another intervention claim is active";
        } else if constexpr (std::is_same_v<R, TakeoverUnavailable>) {
          return "remote-to-local takeover is legal only from an engaged SETTLE claim";
        } else if constexpr (std::is_same_v<R, EngageRefused>) {
          return "the local jog claim was refused or did not engage";
        } else if constexpr (std::is_same_v<R, PartRequired>) {
          return "a composite action space requires a declared part";
        } else if constexpr (std::is_same_v<R, UnknownPart>) {
          return absl::StrCat("unknown action-space part ", quoted_debug(r.part));
        } else if constexpr (std::is_same_v<R, UnsupportedSpace>) {
          return absl::StrCat("jog is unsupported for declared action space ", r.space);
        } else if constexpr (std::is_same_v<R, MissingProprio>) {
          return absl::StrCat("no local joint-position observation is available for part ", quoted_debug(r.part));
        } else if constexpr (std::is_same_v<R, ProprioDimension>) {
          return absl::StrCat("latest joint-position observation has ", r.got, " values; declaration requires ",
                              r.expected);
        } else if constexpr (std::is_same_v<R, InvalidProprio>) {
          return "latest joint-position observation contains a non-finite value";
        } else if constexpr (std::is_same_v<R, InvalidRequest>) {
          return absl::StrCat("invalid jog request: ", r.text);
        } else if constexpr (std::is_same_v<R, DeadmanInactive>) {
          return "the local jog deadman is not active";
        } else if constexpr (std::is_same_v<R, ShuttingDown>) {
          return "the session is shutting down";
        } else {
          // The limit refusals carry a finished sentence in `text`, built where the numbers were
          // known. A new alternative without a `text` member fails to compile here until it gets
          // its own branch.
          return r.text;
        }
      },
      v_);
}

// The refusal for a declared space the requested jog kind cannot move (each
// kind's own space is handled before this is asked).
JogRefusal unsupported_space(SpaceKind kind) {
  // The first two cases are spaces that can be jogged, but not along the requested axis: a
  // Cartesian jog on joint positions, or a joint jog on an end-effector delta.
  switch (kind) {
    case SpaceKind::JointPosition:
      return unsupported("joint_position for this jog axis");
    case SpaceKind::EePoseDelta:
      return unsupported("ee_pose_delta for this jog axis");
    case SpaceKind::JointVelocity:
      return unsupported("joint_velocity");
    case SpaceKind::EePoseAbs:
      return unsupported("ee_pose_absolute");
    case SpaceKind::BaseTwist:
      return unsupported("base_twist");
    // Any kind without a case of its own ends here as well and is reported as opaque.
    default:
      return unsupported("opaque");
  }
}

namespace {

using quodra_types::text::number_display;

// The control period of `space` (its top-level rate), in nanoseconds: the
// time a jog step has to be followed in.
double control_period_ns(const ActionSpace& space) { return 1e9 / space.rate_hz; }

// " of part "arm"", or nothing for a robot without parts.
std::string of_part(const std::string& part) {
  return part.empty() ? std::string() : absl::StrCat(" of part ", quodra_types::text::quoted_debug(part));
}

// Holds joint `i`'s jog target to its declared position limits and to what
// one control period allows at its declared maximum velocity. `from` is
// where the jog starts; `target` may be set to the limit it stops at.
std::expected<void, JogRefusal> keep_joint_limits(const quodra_types::space::JointDescriptor& j, std::size_t i,
                                                  const std::string& part, double from, double& target,
                                                  double period_ns, std::string* clamped) {
  const std::string label = absl::StrCat(quodra_gate::speed::joint_label(j, i), of_part(part));
  // Only the limit in the direction of travel is looked at. A joint found past its maximum can
  // therefore still be jogged down, back into its range.
  const bool up = target > from;
  const std::optional<double>& limit = up ? j.max_position : j.min_position;
  const char* field = up ? "maxPosition" : "minPosition";
  if (limit && (up ? target > *limit : target < *limit)) {
    // Already at the limit there is nothing left to move, so the jog is refused instead of being
    // shortened to nothing or turned into a move backwards.
    if (up ? from >= *limit : from <= *limit) {
      return std::unexpected(JogRefusal::PositionLimit{
          absl::StrCat(label, " is at ", number_display(from), ", at or past its declared ", field, " ",
                       number_display(*limit), ": a jog ", up ? "up" : "down", " would take it further")});
    }
    if (clamped) {
      *clamped = absl::StrCat(label, " stopped at its declared ", field, " ", number_display(*limit),
                              " (the whole step would have reached ", number_display(target), ")");
    }
    // From 1.19 with a maximum of 1.2, a step of 0.03 would reach 1.22 and is cut to 1.2. The
    // caller's row is changed through the reference, so the shortened target is what gets sent.
    target = *limit;
  }
  // Runs after the position limit so that the shortened move is judged, not the requested one. At
  // 20 ms and a maximum velocity of 1.0 the joint may move about 0.02: the 0.01 left of the
  // example above passes, while an uncut 0.03 would be refused.
  if (j.max_velocity && quodra_gate::speed::too_fast(from, target, period_ns, *j.max_velocity)) {
    return std::unexpected(JogRefusal::SpeedLimit{absl::StrCat(
        label, " would move ", number_display(std::abs(target - from)), " in one control period (",
        number_display(period_ns / 1e6), " ms), faster than its declared maxVelocity ",
        number_display(*j.max_velocity), ": jog it in steps of at most ",
        number_display(*j.max_velocity * (period_ns / 1e9)))});
  }
  return {};
}

}  // namespace

// Touches neither the claim nor the ring, so a request refused here leaves the session as it was.
// `clamped` may be null; it is written only when a position limit shortened the step.
std::expected<quodra::v0::Action, JogRefusal> build_action(const JogRequest& request, const ActionSpace& space,
                                                           const LatestJoints& latest, std::string* clamped) {
  if (request.direction != -1 && request.direction != 1) return std::unexpected(invalid("direction must be -1 or +1"));
  // The sign belongs to `direction` alone. A negative step would otherwise reverse the jog, and a
  // NaN or infinity would spread into the target.
  if (!std::isfinite(request.step) || !(request.step > 0.0)) {
    return std::unexpected(invalid("step must be finite and positive"));
  }

  std::string part;
  // An empty part name counts as no part given.
  if (request.part && !request.part->empty()) part = *request.part;
  const ActionSpace* addressed = &space;
  // A composite must be told which part to move, and a space without parts must not be given one.
  // From here `addressed` is the space whose kind, joints and limits apply, while `space` stays
  // the whole declaration.
  if (space.parts() != nullptr) {
    if (part.empty()) return std::unexpected(JogRefusal::PartRequired{});
    auto p = quodra_types::action::declared_part(space, part);
    if (!p) return std::unexpected(JogRefusal::UnknownPart{part});
    addressed = *p;
  } else if (!part.empty()) {
    return std::unexpected(JogRefusal::UnknownPart{part});
  }

  const double signed_step = request.step * request.direction;
  std::vector<double> target;
  if (request.kind == JogKind::Joint) {
    switch (addressed->kind()) {
      case SpaceKind::JointPosition: {
        const std::size_t joints = addressed->joints()->size();
        // Must come before the row is read or indexed, as `index` comes straight from the request.
        if (request.index >= joints) return std::unexpected(invalid("joint index is out of range"));
        // `part` is empty for a robot without parts, and the reading is looked up under that empty
        // name.
        auto positions = latest.read(part);
        if (!positions) return std::unexpected(JogRefusal::MissingProprio{part});
        // A row of another width would pair values with the wrong joints, so it is refused instead
        // of cut or padded.
        if (positions->size() != joints) {
          return std::unexpected(JogRefusal::ProprioDimension{positions->size(), joints});
        }
        // The whole row is checked, not just the jogged joint, because the other joints' readings
        // are sent back as their targets.
        if (!std::all_of(positions->begin(), positions->end(), [](double v) { return std::isfinite(v); })) {
          return std::unexpected(JogRefusal::InvalidProprio{});
        }
        // The command is a full row of absolute positions. It starts from where the joints were
        // last seen, so joints other than the jogged one are told to stay there.
        target = std::move(*positions);
        // Taken before the step is added, since the limits need both ends of the move.
        const double from = target[request.index];
        target[request.index] += signed_step;
        auto kept = keep_joint_limits((*addressed->joints())[request.index], request.index, part, from,
                                      target[request.index], control_period_ns(space), clamped);
        if (!kept) return std::unexpected(std::move(kept.error()));
        break;
      }
      default:
        return std::unexpected(unsupported_space(addressed->kind()));
    }
  } else {
    switch (addressed->kind()) {
      case SpaceKind::EePoseDelta: {
        if (request.index >= 3) return std::unexpected(invalid("Cartesian axis is out of range"));
        target.assign(6, 0.0);
        // The first three slots are linear and the last three angular. An angular jog on index 1
        // with step 0.1 and direction -1 puts -0.1 in slot 4 and leaves the rest zero.
        target[request.index + (request.kind == JogKind::Angular ? 3 : 0)] = signed_step;
        break;
      }
      default:
        return std::unexpected(unsupported_space(addressed->kind()));
    }
  }

  auto action = quodra_types::action::unflatten_action(target, std::nullopt, part, space);
  if (!action) return std::unexpected(JogRefusal::EngageRefused{});
  // A joint jog already went through keep_joint_limits. The chunk built here is for conversion
  // only, which is why its time and sequence are zero; it gets a copy of the action, so the
  // original can still be returned.
  if (addressed->kind() == SpaceKind::EePoseDelta) {
    // The step limits a plane's chunk is held to, read the same way.
    auto converted = quodra_types::action::ActionChunk::from_pb_with_velocity_feedforward(
        jog_chunk(*action, 0, 0), space, space.parts() == nullptr, false);
    if (!converted) return std::unexpected(JogRefusal::EngageRefused{});
    if (auto why = pumps::chunk_refusal(converted->chunk, space, pumps::PlaneChunkRules{})) {
      return std::unexpected(JogRefusal::StepLimit{std::move(why->why)});
    }
  }
  return std::move(*action);
}

// ---------------------------------------------------------------------------
// Deadman

std::pair<std::shared_ptr<JogDeadman>, quodra_platform::thread::JoinHandle> JogDeadman::spawn(
    clock::RuntimeClock clock, Expiry expiry) {
  auto deadman = std::make_shared<JogDeadman>(std::move(clock), std::move(expiry));
  // The thread's function holds its own reference, so the deadman outlives a caller that drops its
  // pointer while the thread is still running.
  auto handle = quodra_platform::thread::spawn_joinable(
      "quodra-local-jog-deadman", "spawn local jog deadman",
      [deadman](quodra_platform::thread::StopToken stop) { deadman->run(stop); });
  return {std::move(deadman), std::move(handle)};
}

// Replaces whatever claim was armed before and restarts the deadline. The thread is woken because
// its current wait was computed from the old state.
void JogDeadman::arm(const ClaimId& claim, std::int64_t now) {
  {
    std::lock_guard lk(m_);
    armed_ = claim;
    deadline_ = quodra_types::time::sat_add(now, DEADLINE_NS);
  }
  cv_.notify_all();
}

// Extends the deadline but cannot arm anything: with no claim armed it returns false. A late
// heartbeat still saves the claim if it gets the lock before the thread has seen the deadline
// pass.
bool JogDeadman::heartbeat(std::int64_t now) {
  bool armed = false;
  {
    std::lock_guard lk(m_);
    armed = armed_.has_value();
    if (armed) deadline_ = quodra_types::time::sat_add(now, DEADLINE_NS);
  }
  cv_.notify_all();
  return armed;
}

// Taking the claim out under the lock means either this caller or the deadman thread gets it, not
// both.
std::optional<ClaimId> JogDeadman::disarm() {
  std::optional<ClaimId> taken;
  {
    std::lock_guard lk(m_);
    taken = std::exchange(armed_, std::nullopt);
  }
  cv_.notify_all();
  return taken;
}

// Does not drop the armed claim: the thread wakes, expires it and then ends.
void JogDeadman::stop() {
  {
    std::lock_guard lk(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::optional<ClaimId> JogDeadman::armed() const {
  std::lock_guard lk(m_);
  return armed_;
}

std::int64_t JogDeadman::deadline() const {
  std::lock_guard lk(m_);
  return deadline_;
}

// Each round takes the claim if it is due, or else sleeps, then runs the expiry outside the lock,
// then decides whether to arm again or return. Wakeups need no reason, because every round looks
// at the whole state anew.
void JogDeadman::run(const quodra_platform::thread::StopToken& stop) {
  for (;;) {
    // Read once per round and used again at the end, so that the decision to return matches what
    // this round did with the armed claim.
    const bool stopping = stop.stop_requested();
    std::optional<ClaimId> taken;
    {
      std::unique_lock lk(m_);
      if (stopped_ || stopping) {
        taken = std::exchange(armed_, std::nullopt);
      } else {
        const std::int64_t now = clock_.now();
        // The wait is bounded even with nothing armed, because a request through the stop token
        // does not notify `cv_`; the poll is what gets it noticed.
        std::int64_t wait_ns = POLL_NS;
        if (armed_ && now >= deadline_) {
          taken = std::exchange(armed_, std::nullopt);
        } else if (armed_) {
          // Wake at the deadline when it comes before the next poll.
          wait_ns = std::clamp<std::int64_t>(quodra_types::time::sat_sub(deadline_, now), 1, POLL_NS);
        }
        if (!taken) cv_.wait_for(lk, std::chrono::nanoseconds(wait_ns));
      }
    }
    // A failed release is lost, not the deadman.
    bool again = false;
    // Called without the mutex, so arm, heartbeat and disarm are not held up while the release is
    // injected. Meanwhile nothing is armed, and a heartbeat in that window returns false.
    if (taken) quodra_platform::thread::run_guarded([&] { again = expiry_(*taken); });
    if (again) {
      // Not releasable yet: try again one poll later, unless stopped or
      // armed anew meanwhile.
      std::lock_guard lk(m_);
      // A claim armed during the callback is newer and keeps its own deadline. Otherwise the old
      // one comes back with a deadline one poll away, not a full heartbeat period.
      if (!stopped_ && !stop.stop_requested() && !armed_) {
        armed_ = *taken;
        deadline_ = quodra_types::time::sat_add(clock_.now(), POLL_NS);
      }
    }
    {
      // A stop that came during the wait still expires what is armed: one
      // more round takes it.
      std::lock_guard lk(m_);
      if ((stopped_ || stopping) && !armed_) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Session operations

void inject_local_jog_release(const quodra_platform::channel::Sender<ack::Injected>& reducer,
                              const mirror::Mirror& mirror, const clock::RuntimeClock& clock, const ClaimId& claim) {
  const mirror::Status st = mirror.read();
  // A claim that has already ended, or given way to another, is left alone. This makes a repeated
  // or late release harmless to whoever holds the robot now.
  if (!holds(st, claim)) return;
  const std::int64_t t = clock.now();
  if (in_settle(st)) {
    inject(reducer, SessionEvent::Release{claim, t});
  } else {
    inject(reducer, SessionEvent::ClaimRelease{claim, t});
  }
}

// The deadman's expiry. True means the claim is still in ENGAGE and the deadman should ask again;
// false means the release was injected or there was nothing to release. During shutdown it does
// not ask for another try.
bool expire_local_jog(const quodra_platform::channel::Sender<ack::Injected>& reducer, const mirror::Mirror& mirror,
                      const clock::RuntimeClock& clock, const ClaimId& claim) {
  const mirror::Status st = mirror.read();
  if (!st.shutdown && holds(st, claim) && st.episode_state &&
      st.episode_state->is_intervention(InterventionStage::Engage)) {
    return true;
  }
  inject_local_jog_release(reducer, mirror, clock, claim);
  return false;
}

// Wraps one action as a chunk from the local jog. The intake takes the epoch of its steps from
// `seq` and `t`, so each played jog needs a fresh sequence number.
quodra::v0::ActionChunk jog_chunk(quodra::v0::Action action, std::int64_t t, std::uint64_t seq) {
  quodra::v0::ActionChunk chunk;
  *chunk.add_actions() = std::move(action);
  chunk.set_horizon_ns(0);
  chunk.set_t_emitted_ns(t);
  // Observation and emission get the same time, so the chunk shows no age of its own.
  chunk.set_t_obs_ns(t);
  chunk.set_seq(seq);
  chunk.set_source_id(std::string(LOCAL_JOG_SOURCE));
  auto* prov = chunk.mutable_provenance();
  prov->set_kind(quodra::v0::PROVENANCE_KIND_CUSTOM);
  prov->set_custom_name(std::string(LOCAL_JOG_SOURCE));
  prov->mutable_actor()->set_kind(quodra::v0::ACTOR_KIND_SITE_OPERATOR);
  prov->set_bypass_approval(true);
  return chunk;
}

// Goes from checks that change nothing, through claiming and waiting for SETTLE, to arming the
// deadman and queuing the step. Later jogs under the same claim skip the grant and find the wait
// already satisfied.
JogStepResult jog(const JogParts& parts, const JogRequest& request) {
  JogStep outcome;
  std::string clamped;
  auto action = build_action(request, parts.space, parts.latest, &clamped);
  if (!action) return std::unexpected(std::move(action.error()));
  if (!clamped.empty()) outcome.clamped = std::move(clamped);

  // The robot follows a jog step within one control period: it must be
  // near enough to the robot's last command (the loop's, or a step played
  // before) for the declared speeds over that period, or the gate would
  // refuse it when it plays.
  if (parts.track && action->has_joint_position()) {
    // Only joint-position rows are judged, and only when a track is given. build_action measured
    // the move from the last observed position; this measures it from the last command, which may
    // be elsewhere.
    const std::vector<double> row(action->joint_position().values().begin(),
                                  action->joint_position().values().end());
    std::optional<std::string_view> row_part;
    if (!action->part().empty()) row_part = action->part();
    // A read that met a writer mid-way is tried once more before it counts.
    auto verdict = parts.track->judge(row, row_part);
    if (verdict.kind == quodra_gate::speed::Verdict::Kind::Unread) verdict = parts.track->judge(row, row_part);
    if (!verdict.ok()) {
      return std::unexpected(JogRefusal::SpeedLimit{
          absl::StrCat("the step cannot be played within one control period at the declared speeds: ",
                       parts.track->describe(verdict))});
    }
  }

  const mirror::Status st = parts.mirror.read();
  if (st.shutdown) return std::unexpected(JogRefusal::ShuttingDown{});
  if (st.agent_invited) return std::unexpected(JogRefusal::AgentInvitedEpisode{});
  if (st.claim_active) {
    // A claim of our own is simply reused; anyone else's is not displaced here. Taking over from a
    // remote claim goes through handoff_remote_to_local.
    if (!holds(st, parts.jog_claim)) return std::unexpected(JogRefusal::ConflictingClaim{});
  } else {
    if (!running(st)) return std::unexpected(JogRefusal::NoRunningEpisode{});
    auto actor = std::make_shared<const quodra_types::provenance::ActorRef>(
        quodra_types::provenance::ActorRef{"", "", quodra_types::provenance::ActorKind::SiteOperator});
    // The grant must go in before the engage, which refers to the claim the grant introduces.
    inject(parts.reducer, SessionEvent::ClaimGranted{std::string(LOCAL_JOG_SOURCE), std::move(actor), parts.jog_claim,
                                                     parts.clock.now(), true, std::nullopt});
    inject(parts.reducer, SessionEvent::Engage{parts.jog_claim, parts.clock.now()});
  }

  const ClaimId& jog_claim = parts.jog_claim;
  // Ends early on success or when someone else's claim wins. It can also run out of time, so the
  // checks below sort out which status came back.
  const mirror::Status after =
      parts.mirror.wait_until_for(parts.clock, parts.engage_wait_ns, [&](const mirror::Status& s) {
        if (s.claim_active && !holds(s, jog_claim)) return true;
        return holds(s, jog_claim) && in_settle(s);
      });
  if (after.shutdown) return std::unexpected(JogRefusal::ShuttingDown{});
  if (!after.active_claim_id) {
    // Reads the mirror afresh, so it acts only if the claim showed up after the wait returned.
    inject_local_jog_release(parts.reducer, parts.mirror, parts.clock, jog_claim);
    // The grant may still be on its way through the reducer: arm the deadman
    // so that a claim engaged after this refusal is released within a second
    // instead of holding the robot with nobody driving it.
    parts.deadman.arm(jog_claim, parts.clock.now());
    return std::unexpected(JogRefusal::EngageRefused{});
  }
  if (!holds(after, jog_claim)) return std::unexpected(JogRefusal::ConflictingClaim{});
  if (!in_settle(after)) {
    inject_local_jog_release(parts.reducer, parts.mirror, parts.clock, jog_claim);
    // Still engaging, the claim cannot be released yet: the deadman releases
    // it once it can.
    parts.deadman.arm(jog_claim, parts.clock.now());
    return std::unexpected(JogRefusal::EngageRefused{});
  }

  const std::int64_t t = parts.clock.now();
  // Armed before the step is queued, so that no step plays under a claim nobody is watching. The
  // chunk below carries the same time.
  parts.deadman.arm(jog_claim, t);
  // fetch_add returns the value before the increment: a counter at 4 gives this chunk 5.
  // Concurrent jogs get different numbers.
  const std::uint64_t seq = parts.jog_chunks.fetch_add(1) + 1;
  const auto pushed =
      pumps::push_intervention_chunk(jog_chunk(std::move(*action), t, seq), parts.clock, parts.mirror, parts.stream,
                                     parts.producer, parts.space, parts.reducer, LOCAL_JOG_SOURCE);
  // The claim went meanwhile (the deadman, a release): nothing was queued.
  if (pushed.pushed == 0) return std::unexpected(JogRefusal::EngageRefused{});
  return outcome;
}

JogResult jog_heartbeat(const mirror::Mirror& mirror, const clock::RuntimeClock& clock, JogDeadman& deadman) {
  if (mirror.read().shutdown) return std::unexpected(JogRefusal::ShuttingDown{});
  // A heartbeat after the claim expired or was released is refused, which tells the operator's
  // side that it has to jog again to regain the robot.
  if (!deadman.heartbeat(clock.now())) return std::unexpected(JogRefusal::DeadmanInactive{});
  return {};
}

void release_jog(const JogParts& parts) {
  // Disarmed first, so the deadman does not expire the same claim in parallel. With nothing armed,
  // the session's own jog claim is tried instead.
  const ClaimId claim = parts.deadman.disarm().value_or(parts.jog_claim);
  inject_local_jog_release(parts.reducer, parts.mirror, parts.clock, claim);
  (void)parts.mirror.wait_until_for(parts.clock, JOG_WAIT_NS,
                                    [&](const mirror::Status& s) { return !holds(s, claim); });
}

// Frees the robot from a remote claim without claiming it for the jog; the next jog does that.
// With no claim active, or with the jog's own, there is nothing to hand over and it succeeds at
// once.
JogResult handoff_remote_to_local(const JogParts& parts) {
  const mirror::Status st = parts.mirror.read();
  if (st.shutdown) return std::unexpected(JogRefusal::ShuttingDown{});
  if (!st.claim_active || !st.active_claim_id || *st.active_claim_id == parts.jog_claim) return {};
  if (!in_settle(st)) return std::unexpected(JogRefusal::TakeoverUnavailable{});
  inject(parts.reducer, SessionEvent::Release{*st.active_claim_id, parts.clock.now()});
  // Waiting for the claim to be gone is not enough: jog needs a running episode before it can ask
  // for a claim.
  const mirror::Status after = parts.mirror.wait_until_for(
      parts.clock, JOG_WAIT_NS, [](const mirror::Status& s) { return !s.active_claim_id && running(s); });
  if (after.shutdown) return std::unexpected(JogRefusal::ShuttingDown{});
  // Checked again because the wait may have run out, or another claim may have come in. Either way
  // the takeover is reported as unavailable.
  if (!after.active_claim_id && running(after)) return {};
  return std::unexpected(JogRefusal::TakeoverUnavailable{});
}

}  // namespace quodra_runtime::jog
