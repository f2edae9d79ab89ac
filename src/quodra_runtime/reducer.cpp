#include "quodra_runtime/reducer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <absl/strings/str_cat.h>

#include "quodra_fsm/emit.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_runtime/guard.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/jog.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::reducer {

namespace pb = quodra::v0;
using quodra_controlplane::transport::ClientMsg;
using quodra_fsm::effect::Effect;
using quodra_fsm::episode::PhaseKind;
using quodra_gate::plan::BlendSchedule;
using quodra_gate::plan::GatePlan;
using quodra_gate::record::GateDisposition;
using quodra_gate::record::GateRecord;
using quodra_types::grants::Verb;
using quodra_types::outcome::GateMode;
using quodra_types::provenance::Provenance;
using quodra_types::provenance::ProvenanceTag;
using E = quodra_fsm::event::SessionEvent;

namespace {

constexpr quodra_platform::log::Logger kLog{LOG_TARGET};

const std::string& default_part() {
  static const std::string name;
  return name;
}

pb::Action noop_action(pb::NoopReason reason) {
  pb::Action a;
  a.mutable_noop()->set_reason(reason);
  return a;
}

bool revoked(const quodra_fsm::granthealth::GrantHealthEntry& e) {
  return e.status == quodra_fsm::granthealth::GrantStatus::Revoked;
}

// A send grant that was not revoked before the step is after it.
bool send_newly_revoked(const quodra_fsm::session::SessionFsm& before, const quodra_fsm::session::SessionFsm& after) {
  for (std::size_t i = 0; i < after.grant_health.size() && i < before.grant_health.size(); ++i) {
    const auto& e = after.grant_health[i];
    if (e.verb == Verb::Send && revoked(e) && !revoked(before.grant_health[i])) return true;
  }
  return false;
}

// The step applied a failed `hold` of a hold-first engage: the writers stay
// stopped.
bool hold_failed_in_engage(const E& event, const quodra_fsm::session::SessionFsm& before,
                           const quodra_fsm::session::SessionFsm& after) {
  const auto* outcome = event.get_if<E::VerbOutcome>();
  return outcome && outcome->verb == Verb::Hold && !outcome->ok && before.episode &&
         before.engage_wait == quodra_fsm::claim::EngageWait::AwaitingHold && after.episode &&
         after.engage_wait == quodra_fsm::claim::EngageWait::AwaitingHold;
}

// The step asks for `hold` while the SDK was driving a remote reset.
bool reset_drive_stopped(const quodra_fsm::session::SessionFsm& before, const std::vector<Effect>& effects) {
  if (before.gate_mode != GateMode::Reset) return false;
  return std::ranges::any_of(effects, [](const Effect& e) {
    const auto* v = e.get_if<Effect::VerbCommand>();
    return v && v->verb == Verb::Hold;
  });
}

}  // namespace

Reducer::Reducer(quodra_fsm::config::SessionConfig config, clock::RuntimeClock clock,
                 std::shared_ptr<quodra_gate::gate::GateShared> gate, std::shared_ptr<verbs::VerbDispatch> verbs,
                 std::shared_ptr<mirror::Mirror> mirror, ReducerParts parts)
    : config_(std::move(config)),
      fsm_(quodra_fsm::session::SessionFsm::make(config_)),
      clock_(std::move(clock)),
      gate_(std::move(gate)),
      verbs_(std::move(verbs)),
      mirror_(std::move(mirror)),
      parts_in_(std::move(parts)),
      post_reset_(followup::post_reset_defaults(parts_in_.default_post_reset)) {
  setup_.dir = parts_in_.recording_dir;
  setup_.project = parts_in_.project;
  setup_.session_id = config_.session_id;
  setup_.robot_id = config_.robot_id;
  setup_.cell_id = config_.cell_id;
  setup_.clock_anchor =
      quodra_types::time::Stamp{quodra_types::time::MonoNs{clock_.anchor_monotonic_ns()}, clock_.anchor_unix_ns()};
}

Reducer::Reducer(Reducer&&) noexcept = default;
Reducer::~Reducer() = default;

// ------------------------------------------------------------------ loop

void Reducer::run(const Receiver<ack::Injected>& rx, const Sender<ack::Injected>& self,
                  const std::function<bool()>& stopped) {
  // However the loop ends (a forced unwind included), nobody is left
  // waiting on it.
  struct Release {
    Reducer& r;
    ~Release() { r.release_waiters(); }
  } release{*this};
  bool go_on = true;
  while (go_on && !(stopped && stopped())) {
    const auto failure = guard::run_caught([&] { go_on = pass(rx, self, true); });
    if (!failure) continue;
    kLog.error("reducer pass failed; the loop goes on", {{"error", failure->text()}});
    // A pass that failed before its wait must neither spin nor miss the
    // shutdown flag.
    quodra_platform::thread::run_guarded([&] { go_on = !mirror_->read().shutdown; });
    if (go_on) std::this_thread::sleep_for(std::chrono::nanoseconds(MAX_WAIT_NS));
  }
  finish();
}

void Reducer::finish() {
  // Waiters are released even when the record cannot be closed: nobody
  // may wait on a reducer that is gone.
  quodra_platform::thread::run_guarded([this] { finalize_episode_if_terminal(true); });
  // Manifest lines another writer still keeps back get a last, bounded
  // wait; each one still held then is its episode's failure.
  quodra_platform::thread::run_guarded([this] {
    if (held_lines_.empty() || !parts_in_.manifest) return;
    held_lines_.append(*parts_in_.manifest,
                       std::chrono::steady_clock::now() +
                           std::min(parts_in_.manifest->lock_wait(), record::MANIFEST_LAST_WAIT));
  });
  // Apart: a last wait that failed still says what it left out.
  quodra_platform::thread::run_guarded([this] {
    if (!held_lines_.empty() && parts_in_.manifest) held_lines_.give_up(*parts_in_.manifest);
  });
  release_waiters();
}

void Reducer::release_waiters() noexcept {
  // Nothing once shutdown is set: that is the way out everyone expects.
  mirror_->mark_reducer_stopped();
  if (parts_in_.opening_watch) quodra_platform::thread::run_guarded([this] { parts_in_.opening_watch->close(); });
}

bool Reducer::pass(const Receiver<ack::Injected>& rx, const Sender<ack::Injected>& self, bool block) {
  // Every pass goes through the watch, so whoever holds it holds the
  // reducer before its next event.
  if (parts_in_.opening_watch) parts_in_.opening_watch->observe(fsm_);
  backlog_ = false;
  drain_gate_records();
  drain_dispatched_actions();
  drain_proprio_reports();

  if (mirror_->read().shutdown) {
    // An e-stop requested before shutdown ends its episode, though its
    // `estop` may not have returned: the recording and the manifest say so.
    for (std::size_t n = rx.size(); n > 0; --n) {
      auto in = rx.try_recv();
      if (!in) break;
      if (in->event.is<E::EStop>()) apply_guarded(std::move(*in), self);
    }
    finalize_episode_if_terminal(true);
    return false;
  }

  const std::int64_t now = clock_.now();
  // Lines another writer kept from the manifest go in once it lets go:
  // tried once a loop period, never waited for.
  if (!held_lines_.empty() && parts_in_.manifest && now >= held_retry_at_) {
    held_retry_at_ = quodra_types::time::sat_add(now, MAX_WAIT_NS);
    held_lines_.append(*parts_in_.manifest, std::chrono::steady_clock::now());
  }
  if (gate_->played_refusal_pending()) report_played_refusal(now, self);
  // An episode's last second reaches its file even while nothing arrives.
  if (record_) (void)record_->write_aged(now);
  if (parts_in_.plane) uplink_proprio(now);

  for (const auto& due : timers_.take_due(now)) {
    apply_guarded(ack::Injected{E::DeadlineExpired{due.due_ns, due.kind}, nullptr}, self);
  }

  const std::int64_t wait = timers_.wait_ns(now, MAX_WAIT_NS);
  // With records still pending, the next pass comes at once.
  if (!block || backlog_) {
    if (auto in = rx.try_recv()) apply_guarded(std::move(*in), self);
    return true;
  }
  auto in = rx.recv_timeout(std::chrono::nanoseconds(wait));
  if (in) {
    apply_guarded(std::move(*in), self);
  } else if (in.error() == quodra_platform::channel::RecvTimeoutError::Disconnected) {
    // Only a closed receiving side gets here (the reducer holds a sender);
    // keep the pace of the loop instead of spinning.
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  }
  return true;
}

void Reducer::uplink_proprio(std::int64_t now) {
  // Nothing is allocated on a pass where no part is due.
  std::vector<std::map<std::string, PartProprio>::iterator> due;
  bool named = false;
  for (auto it = parts_.begin(); it != parts_.end(); ++it) {
    const PartProprio& p = it->second;
    if (!p.has_data()) continue;
    if (p.last_uplink_ns && quodra_types::time::sat_sub(now, *p.last_uplink_ns) < PROPRIO_UPLINK_PERIOD_NS) continue;
    due.push_back(it);
    named = named || !it->first.empty();
  }
  if (due.empty()) return;
  // Named parts go out only once the plane accepted parts; until then they
  // stay due and are looked at again every pass.
  if (named && !mirror_->read().parts_negotiated) {
    std::erase_if(due, [](const auto& it) { return !it->first.empty(); });
  }
  for (auto it : due) {
    it->second.last_uplink_ns = now;
    pb::ObservationUpdate update;
    update.set_t_ns(now);
    *update.mutable_proprio() = proprio_sample_for(parts_, it->first);
    send_plane(ClientMsg::Observation{std::move(update)});
  }
}

// ------------------------------------------------------------------ one event

void Reducer::apply_guarded(ack::Injected in, const Sender<ack::Injected>& self) {
  // What a failure needs, kept before the step consumes the event.
  const std::string_view event = in.event.name();
  const std::shared_ptr<ack::AckGroup> group = in.ack;
  const std::shared_ptr<ack::StepReply> reply = in.reply;
  std::optional<quodra_types::ids::EpisodeId> opening;
  if (const auto* open = in.event.get_if<E::OpenEpisode>()) opening = open->episode_id;

  const auto failure = guard::run_caught([&] { step_and_apply(std::move(in), self); });
  if (!failure) return;
  // Whatever the step got to is published first: the call that waits on
  // this event, once it hears of the failure, finds in the status what was
  // applied (an opening that went live is ended by its opener, not left to
  // nobody; a termination that was applied is reported as applied). Files
  // first, as for a step that completes.
  // The holds stand as the state the step reached says, as for a step that
  // completes, and in the same order.
  quodra_platform::thread::run_guarded([&] { enforce(Stage::AfterEffects); });
  quodra_platform::thread::run_guarded([&] { finalize_episode_if_terminal(false); });
  quodra_platform::thread::run_guarded([&] { publish_status(); });
  quodra_platform::thread::run_guarded([&] { enforce(Stage::AfterPublish); });
  // It cannot fail. Before the opening watch hears of the step: an opener
  // woken by what its opening reached also finds the failure.
  if (reply) reply->fail(event, *failure);
  quodra_platform::thread::run_guarded([&] {
    if (!parts_in_.opening_watch) return;
    // An opening it did not apply is refused, so that its opener does not
    // wait for it.
    if (opening && !(fsm_.episode && fsm_.episode->episode_id == *opening)) {
      parts_in_.opening_watch->on_refused(*opening);
    }
    parts_in_.opening_watch->observe(fsm_);
  });
  kLog.error("reducer step failed; the loop goes on",
             {{"event", event},
              {"error", failure->text()},
              {"directive_id", group ? std::string_view(group->directive_id()) : std::string_view()}});
  if (reply) {
    // Whether or not the status changed, its waiter looks again.
    mirror_->wake();
    if (parts_in_.opening_watch) quodra_platform::thread::run_guarded([&] { parts_in_.opening_watch->wake(); });
  }
  if (group) {
    quodra_platform::thread::run_guarded(
        [&] { answer(*group, std::string(STEP_FAILED_REASON).append(failure->text())); });
  }
}

void Reducer::answer(ack::AckGroup& group, const std::optional<std::string>& rejection) const {
  auto settled = group.settle(rejection);
  if (!settled || !parts_in_.plane) return;
  pb::GateClientMessage msg;
  auto* ack = msg.mutable_ack();
  ack->set_directive_id(group.directive_id());
  ack->set_accepted(settled->accepted);
  ack->set_reason(std::move(settled->reason));
  send_plane(ClientMsg::Gate{std::move(msg)});
}

void Reducer::step_and_apply(ack::Injected in, const Sender<ack::Injected>& self) {
  if (parts_in_.before_step_for_tests) parts_in_.before_step_for_tests(in);
  const auto& after_transition = parts_in_.after_transition_for_tests;
  // Only here is it known which episode is live when the event applies (the
  // status may lag behind, or run ahead of, the queue).
  if (in.for_episode &&
      !(fsm_.episode && fsm_.episode->live() && fsm_.episode->episode_id == *in.for_episode)) {
    // Not applied, and no effect; a directive still hears why.
    if (in.ack) answer(*in.ack, std::string(NOT_LIVE_REASON));
    return;
  }
  // The step is pure, so it goes first: a refused opening leaves the open
  // record alone (it would otherwise have been closed and replaced by the
  // record of an episode that never opened).
  auto stepped = quodra_fsm::session::step(config_, fsm_, in.event);
  std::optional<std::string> rejection;
  if (!stepped) {
    rejection = std::move(stepped.error());
    if (const auto* open = in.event.get_if<E::OpenEpisode>()) {
      // The refused opening's task and ring go with it.
      take_handoff();
      if (next_ && next_->episode == open->episode_id) next_.reset();
      if (parts_in_.opening_watch) parts_in_.opening_watch->on_refused(open->episode_id);
    }
  } else {
    if (const auto* open = in.event.get_if<E::OpenEpisode>()) {
      finalize_episode_if_terminal(true);
      adopt_opening(open->episode_id);
      open_record(*open);
    }
    const bool send_revoked = send_newly_revoked(fsm_, stepped->state);
    const bool hold_failed = hold_failed_in_engage(in.event, fsm_, stepped->state);
    const bool reset_stopped = reset_drive_stopped(fsm_, stepped->effects);
    const bool reset_failed_before = fsm_.episode && fsm_.episode->reset_failure;
    fsm_ = std::move(stepped->state);
    // The SDK stops sending for a reset's remote actor: what it had buffered
    // goes before the `hold` this step asks for, so none of it plays after.
    if (reset_stopped) pumps::discard_buffered_steps(*gate_);
    if (hold_failed) engage_hold_failed_ = true;
    // A plane's steps already buffered go with its right to send them,
    // before anyone sees the revocation (and before an effect can fail).
    revoked_discard_pending_ = send_revoked && fsm_.claim && fsm_.claim->plane_session;
    enforce(Stage::BeforeEffects);
    mode_applied_ = false;
    for (const auto& e : stepped->effects) apply(e, self);
    enforce(Stage::AfterEffects);
    if (const auto* changed = in.event.get_if<E::PlaneSessionChanged>(); changed && changed->reset_remote) {
      announce_open_window();
    }
    if (!reset_failed_before && fsm_.episode && fsm_.episode->reset_failure &&
        fsm_.episode->reset_failure->cause == quodra_fsm::episode::ResetFailureCause::NoPlane) {
      kLog.warn("the control plane registered without \"quodra.v0.reset.remote\": the open reset window "
                "cannot be answered and ended at once");
    }
    if (after_transition) after_transition(in);
    if (const auto* estop = in.event.get_if<E::EStop>()) {
      if (estop->verb_raised) ++estops_taken_;
      if (fsm_.episode && fsm_.episode->phase.is(PhaseKind::Terminal)) estop_ended_ = fsm_.episode->episode_id;
    }
    // Files first: whoever sees the terminal state (a terminate call
    // returning, the next opening) finds the episode's recording complete
    // (an e-stopped one once `estop` returned).
    finalize_episode_if_terminal(false);
    publish_status();
    enforce(Stage::AfterPublish);
    // Every step, so an opener sees each phase its episode passes through.
    if (parts_in_.opening_watch) parts_in_.opening_watch->observe(fsm_);
  }

  if (in.ack) answer(*in.ack, rejection);
}

void Reducer::announce_open_window() {
  // Another plane registered: the OPENED event went to the one before, and
  // the window still waits for someone to engage it. Told to this plane
  // only; the recording has its opening already.
  if (!parts_in_.plane || !fsm_.episode) return;
  const auto* w = fsm_.episode->open_window();
  if (!w || w->engaged || fsm_.claim) return;
  pb::GateClientMessage msg;
  *msg.mutable_event() =
      quodra_fsm::emit::reset_window(clock_.now(), fsm_.episode->episode_id, pb::RESET_WINDOW_EVENT_KIND_OPENED,
                                     w->reset_kind, w->prompt, w->expected_actor, "", std::nullopt);
  send_plane(ClientMsg::Gate{std::move(msg)});
}

void Reducer::take_handoff() {
  if (!parts_in_.gate_records) return;
  if (auto h = parts_in_.gate_records->take()) next_ = std::move(h);
}

void Reducer::adopt_opening(const quodra_types::ids::EpisodeId& episode) {
  take_handoff();
  // An episode the state machine opened by itself (a retake's successor)
  // goes on with the live task and ring; so it does when another opening's
  // are waiting.
  if (!next_ || next_->episode != episode) return;
  // What is left in the previous ring is not this episode's: dropped
  // unrecorded with it.
  ring_ = std::move(next_->records);
  dropped_ = std::move(next_->dropped);
  if (parts_in_.task_context) parts_in_.task_context->set(std::move(next_->task));
  next_.reset();
}

void Reducer::open_record(const E::OpenEpisode& ev) {
  session::TaskContext task = parts_in_.task_context ? parts_in_.task_context->get() : session::TaskContext{};
  record::Opening opening = record::Opening::of(ev, std::move(task), clock_.stamp_now());
  if (parts_in_.recording_failures) opening.failures = parts_in_.recording_failures->take(ev.episode_id);
  record_.emplace(record::EpisodeRecord::open(setup_, opening));
  // A retake's successor goes on with its predecessor's ring: only what is
  // dropped from here on is its loss.
  dropped_at_open_ = dropped_ ? dropped_->load(std::memory_order_relaxed) : 0;
}

void Reducer::apply(const Effect& e, const Sender<ack::Injected>& self) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Effect::SetGateMode>) {
          apply_gate_mode(v.mode);
        } else if constexpr (std::is_same_v<V, Effect::VerbCommand>) {
          apply_verb(v.verb);
        } else if constexpr (std::is_same_v<V, Effect::ArmDeadline>) {
          timers_.arm(v.kind, v.at);
        } else if constexpr (std::is_same_v<V, Effect::CancelDeadline>) {
          timers_.cancel(v.kind);
        } else if constexpr (std::is_same_v<V, Effect::OpenSuccessor>) {
          // Applied on a later pass, after this step closed the predecessor.
          (void)self.send(ack::Injected{followup::successor_opening(v, post_reset_, clock_.now()), nullptr});
        } else if constexpr (std::is_same_v<V, Effect::MintLease>) {
          (void)self.send(ack::Injected{followup::lease_result(followup::mint_lease_token(), clock_.now()), nullptr});
        } else if constexpr (std::is_same_v<V, Effect::MarkResetUnverified>) {
          if (record_) record_->mark_reset_unverified();
        } else if constexpr (std::is_same_v<V, Effect::MarkPostResetFailed>) {
          if (record_) record_->mark_post_reset_failed();
        } else if constexpr (std::is_same_v<V, Effect::Emit>) {
          // Record, file, plane: always in this order.
          if (record_) (void)record_->push_event(*v.event);
          if (parts_in_.plane) {
            pb::GateClientMessage msg;
            *msg.mutable_event() = *v.event;
            send_plane(ClientMsg::Gate{std::move(msg)});
          }
        }
        // ReleaseStarted and StartPostReset need nothing here.
      },
      e.variant());
}

void Reducer::apply_gate_mode(GateMode mode) {
  const std::int64_t now = clock_.now();
  mode_applied_ = true;
  ProvenanceTag tag = fsm_.claim ? fsm_.claim->provenance() : ProvenanceTag{Provenance::policy(), nullptr, false};
  GatePlan plan;
  switch (mode) {
    case GateMode::Passthrough:
      if (fsm_.agent_noop()) {
        plan = GatePlan::AgentEpisode{std::move(tag), now};
      } else {
        plan = GatePlan::Passthrough{now};
      }
      break;
    case GateMode::Intervention: {
      std::optional<BlendSchedule> blend;
      if (const auto* imm = config_.handoff.get_if<quodra_fsm::config::HandoffPolicy::Immediate>();
          imm && imm->blend_ns > 0) {
        blend = BlendSchedule{now, imm->blend_ns,
                              static_cast<std::uint8_t>(parts_in_.action_space.chunking.interpolation)};
      }
      plan = GatePlan::Intervention{std::move(tag), blend, now};
      break;
    }
    case GateMode::Bypass:
      plan = GatePlan::Bypass{std::move(tag), now};
      break;
    case GateMode::Reset:
      plan = GatePlan::Reset{std::move(tag), now};
      break;
  }
  // While the reducer holds, the halt word answers every tick; the plan
  // waits underneath for the hold to end.
  gate_->store_plan(std::move(plan));
  if (mode == GateMode::Passthrough) gate_->clear_intake();
}

Reducer::HoldDecision Reducer::decide_holds() const {
  using R = quodra_gate::gate::GateShared::HoldReason;
  // The plane that drives the gate is gone and the robot was told to hold:
  // nothing it sent may reach the robot, whatever is buffered.
  if (fsm_.plane_steps_held()) return {R::PartitionHold, true};
  // The robot was told to hold for the takeover: neither the loop nor the
  // takeover drives it until the engage settles or ends. What the takeover
  // sent meanwhile stays for it.
  if (fsm_.engage_holds(config_)) return {engage_hold_failed_ ? R::FailedHold : R::HoldFirstEngage, false};
  return {R::None, false};
}

void Reducer::enforce(Stage stage) {
  using R = quodra_gate::gate::GateShared::HoldReason;
  switch (stage) {
    case Stage::BeforeEffects: {
      if (revoked_discard_pending_) pumps::discard_buffered_steps(*gate_);
      // A hold this step begins stands before its effects ask for `hold`:
      // no tick passes between that call's return and the hold.
      const HoldDecision d = decide_holds();
      if (d.reason != R::None && d.reason != hold_reason_) apply_holds(d);
      break;
    }
    case Stage::AfterEffects: {
      if (!fsm_.engage_holds(config_)) engage_hold_failed_ = false;
      const HoldDecision d = decide_holds();
      // A hold that began, changed or ended; under the partition hold, a
      // new gate mode discards again what was buffered meanwhile.
      if (d.reason != hold_reason_ || (d.discard && mode_applied_)) apply_holds(d);
      mode_applied_ = false;
      break;
    }
    case Stage::AfterPublish:
      // The intake refuses what follows; what it pushed meanwhile goes too.
      if (revoked_discard_pending_) discard_plane_steps();
      break;
  }
}

void Reducer::apply_holds(const HoldDecision& d) {
  using R = quodra_gate::gate::GateShared::HoldReason;
  if (d.reason != R::None) {
    // The word first, so that no tick takes a step and the bypass pump pops
    // none after the discard.
    gate_->set_hold_reason(d.reason);
    if (d.discard) pumps::discard_buffered_steps(*gate_);
  } else if (hold_reason_ != R::None) {
    // The plan for the gate mode first (a fresh blend window), then the
    // hold goes: no tick meets a plan from before the hold.
    apply_gate_mode(fsm_.gate_mode);
    gate_->set_hold_reason(R::None);
  }
  hold_reason_ = d.reason;
}

void Reducer::discard_plane_steps() {
  revoked_discard_pending_ = false;
  // An intake that read the status before the revocation showed holds this
  // lock until it has pushed: what it pushed is discarded below.
  if (parts_in_.intervention_stream) (void)parts_in_.intervention_stream->lock();
  pumps::discard_buffered_steps(*gate_);
}

void Reducer::report_played_refusal(std::int64_t now, const Sender<ack::Injected>& self) {
  auto why = gate_->take_played_refusal();
  if (!why) return;
  // A step of the local jog is the jog's, not an agent's.
  const std::string_view source = fsm_.claim && fsm_.claim->source_name == jog::LOCAL_JOG_SOURCE
                                      ? jog::LOCAL_JOG_SOURCE
                                      : pumps::AGENT_CHUNK_SOURCE;
  if (parts_in_.intervention_stream) {
    auto stream = parts_in_.intervention_stream->lock();
    pumps::report_played_refusal(std::move(*why), *stream, claim_generation_, self, now, source);
  } else {
    pumps::report_played_refusal(std::move(*why), played_latches_, claim_generation_, self, now, source);
  }
}

void Reducer::apply_verb(Verb verb) {
  if (!verbs_) return;
  using quodra_types::verb::VerbRequest;
  switch (verb) {
    case Verb::Hold:
      // A hold that stops the robot (not a handoff's, whose claimant's steps
      // are for after it): nothing buffered before it plays after it.
      if (fsm_.engage_wait != quodra_fsm::claim::EngageWait::AwaitingHold) pumps::discard_buffered_steps(*gate_);
      verbs_->request(VerbRequest::Hold{});
      break;
    case Verb::Resume:
      verbs_->request(VerbRequest::Resume{});
      break;
    case Verb::Home:
      verbs_->request(VerbRequest::Home{});
      break;
    case Verb::Estop:
      // Served before anything queued. Refused only once shutdown has
      // ended the verb thread: said, not dropped silently.
      // The state machine applied it already: not told again.
      if (!verbs_->raise_estop(false)) kLog.warn("e-stop not called: the verb thread has ended (shutdown)");
      break;
    case Verb::Send:
      break;
  }
}

void Reducer::publish_status() {
  std::optional<quodra_types::ids::ClaimId> claim;
  std::optional<ProvenanceTag> provenance;
  if (fsm_.claim) {
    claim = fsm_.claim->claim_id;
    provenance = fsm_.claim->provenance();
  }
  if (claim != last_claim_) {
    // The claim that queued bypass steps is gone (released or replaced):
    // its steps must not drive the robot beside whoever has it now.
    if (last_claim_ && verbs_) verbs_->purge_sends();
    last_claim_ = claim;
    claim_generation_ += 1;
  }
  const auto* ep = fsm_.episode ? &*fsm_.episode : nullptr;
  std::optional<quodra_types::ids::EpisodeId> episode_id;
  std::optional<mirror::Phase> phase;
  if (ep) {
    episode_id = ep->episode_id;
    phase = ep->phase;
  }
  const std::uint64_t generation = claim_generation_;
  const GateMode gate_mode = fsm_.gate_mode;
  const bool plane_connected = fsm_.plane_connected;
  std::optional<std::string> claim_plane_session = fsm_.claim ? fsm_.claim->plane_session : std::nullopt;
  const bool plane_steps_held = fsm_.plane_steps_held();
  std::vector<bool> revoked_now;
  revoked_now.reserve(fsm_.grant_health.size());
  for (const auto& e : fsm_.grant_health) revoked_now.push_back(revoked(e));
  if (!grants_revoked_ || *grants_revoked_ != revoked_now) {
    grants_revoked_ = std::make_shared<const std::vector<bool>>(std::move(revoked_now));
  }
  mirror_->update([&](mirror::Status& s) {
    s.episode_id = std::move(episode_id);
    s.episode_state = phase;
    s.gate_mode = gate_mode;
    s.claim_active = claim.has_value();
    s.active_claim_id = claim;
    s.claim_generation = generation;
    s.provenance = std::move(provenance);
    s.terminal_outcome = phase ? phase->outcome() : std::nullopt;
    s.pinned_outcome = ep ? ep->pinned_outcome : std::nullopt;
    s.post_reset_failed = ep && ep->post_reset_failed;
    s.reset_failure = ep ? ep->reset_failure : std::nullopt;
    s.agent_invited = ep && ep->agent_invited;
    s.agent_engaged = ep && ep->agent_engaged;
    s.agent_invite_lapsed = ep && ep->invite_closed;  // set only when the invite lapsed unengaged
    s.plane_connected = plane_connected;
    s.claim_plane_session = std::move(claim_plane_session);
    s.plane_steps_held = plane_steps_held;
    s.grants_revoked = grants_revoked_;
    s.estops_taken = estops_taken_;
  });
}

void Reducer::finalize_episode_if_terminal(bool force) {
  std::optional<quodra_fsm::episode::Outcome> outcome;
  if (fsm_.episode && fsm_.episode->phase.is(PhaseKind::Terminal)) {
    // While an `estop` runs the record of the episode its request ended
    // stays open, for the word of whether the stop failed; shutdown, the
    // next opening or the return close it.
    if (!force && estop_ended_ && *estop_ended_ == fsm_.episode->episode_id &&
        (gate_->halt_word() & quodra_gate::gate::GateShared::ESTOP_PENDING)) {
      return;
    }
    outcome = fsm_.episode->phase.outcome();
  } else if (!force) {
    return;
  } else if (fsm_.episode && fsm_.episode->phase.is(PhaseKind::PostReset)) {
    // Cut short in its post-reset phase: the outcome the caller gave stands
    // (the post-reset span stays open, without a result).
    outcome = fsm_.episode->pinned_outcome;
  }
  // Everything the episode produced reaches its file first.
  drain_gate_records();
  drain_dispatched_actions();
  drain_proprio_reports();
  if (!record_) return;
  record::EpisodeRecord rec = std::move(*record_);
  record_.reset();
  if (dropped_) rec.note_dropped_ticks(dropped_->load(std::memory_order_relaxed) - dropped_at_open_);
  // The record logs and keeps its own failures: the session goes on.
  (void)std::move(rec).close(outcome, clock_.stamp_now(), parts_in_.digest,
                             parts_in_.manifest ? &*parts_in_.manifest : nullptr, &held_lines_);
}

void Reducer::send_plane(ClientMsg msg) const {
  if (parts_in_.plane) parts_in_.plane->send(std::move(msg));
}

// ------------------------------------------------------------------ drains

std::expected<pb::Action, quodra_types::error::TypesError> Reducer::convert(
    const quodra_gate::gate::OwnedAction& a) const {
  std::optional<std::span<const double>> ff;
  if (a.velocity_feedforward) {
    ff = std::span<const double>(a.velocity_feedforward->data(), a.velocity_feedforward->size());
  }
  return quodra_types::action::unflatten_action_with_velocity_feedforward(
      std::span<const double>(a.values.data(), a.values.size()), a.gripper, ff, a.part, parts_in_.action_space);
}

void Reducer::note_misfit(std::string_view what, const quodra_gate::gate::OwnedAction& a,
                          const quodra_types::error::TypesError& why) {
  using quodra_types::error::TypesError;
  // An opaque space is monitor-only: its actions are never recorded, and
  // nothing is lost.
  if (!record_ || why.is<TypesError::OpaqueNotFlattenable>()) return;
  const auto* dims = why.get_if<TypesError::DimensionMismatch>();
  if (dims && dims->got == a.values.size()) {
    record_->note_unrecorded_action(what, absl::StrCat("given ", dims->got, " values, declared ", dims->expected));
  } else {
    record_->note_unrecorded_action(what, why.display());
  }
}

void Reducer::drain_gate_records() {
  take_handoff();
  if (!ring_ || !*ring_) return;
  // An opening is on its way and no record is open: what the previous
  // episode's caller gated after its record closed is not the next
  // episode's, and is discarded unrecorded.
  if (next_ && !record_) ring_->clear();
  const auto record = [this](GateRecord&& r) { record_gate(r); };
  for (std::size_t n = ring_->size(); n > 0 && ring_->try_pop_with(record); --n) {
  }
  if (!ring_->empty()) backlog_ = true;
}

void Reducer::record_gate(const GateRecord& r) {
  const bool file = record_ && record_->has_file();
  if (r.observation) {
    const auto& obs = *r.observation;
    if (parts_in_.latest_obs) {
      quodra_tripwire::ObsSnapshot snap;
      snap.t_ns = r.t_ns;
      snap.joints.assign(obs.begin(), obs.end());
      parts_in_.latest_obs->publish(std::move(snap));
    }
    PartProprio& p = part_mut(default_part());
    p.joint_positions.assign(obs.begin(), obs.end());
    if (parts_in_.latest_joints) parts_in_.latest_joints->publish(default_part(), r.t_ns, p.joint_positions);
    if (file) {
      obs_scratch_.Clear();
      obs_scratch_.set_t_ns(r.t_ns);
      *obs_scratch_.mutable_proprio() = proprio_sample_for(parts_, default_part());
      (void)record_->write_observation(obs_scratch_);
    }
  }
  if (!file) return;

  std::optional<pb::Action> action;
  switch (r.disposition) {
    case GateDisposition::NoopBypass:
      action = noop_action(pb::NOOP_REASON_BYPASS_ACTIVE);
      break;
    case GateDisposition::Hold:
      action = noop_action(pb::NOOP_REASON_HOLD_ACTIVE);
      break;
    case GateDisposition::NoopReset:
      action = noop_action(pb::NOOP_REASON_RESET_ACTIVE);
      break;
    case GateDisposition::NoopAgentEpisode:
      action = noop_action(pb::NOOP_REASON_AGENT_EPISODE);
      break;
    case GateDisposition::Pass:
    case GateDisposition::Substitute:
    case GateDisposition::Blend:
      if (!r.action) return;  // nothing to record
      if (auto converted = convert(*r.action)) {
        action = std::move(*converted);
      } else {
        note_misfit("gate", *r.action, converted.error());  // and a chunk without actions
      }
      break;
  }
  chunk_scratch_.Clear();
  if (action) *chunk_scratch_.add_actions() = std::move(*action);
  chunk_scratch_.set_horizon_ns(0);
  chunk_scratch_.set_t_emitted_ns(r.t_ns);
  chunk_scratch_.set_t_obs_ns(r.observation ? r.t_ns : 0);
  chunk_scratch_.set_seq(r.tick);
  chunk_scratch_.set_source_id(std::string(GATE_SOURCE_ID));
  *chunk_scratch_.mutable_provenance() = r.provenance.to_pb();
  (void)record_->write_action(chunk_scratch_);
}

void Reducer::drain_dispatched_actions() {
  if (!parts_in_.dispatched_actions) return;
  const auto& rx = *parts_in_.dispatched_actions;
  for (std::size_t n = rx.size(); n > 0; --n) {
    auto d = rx.try_recv();
    if (!d) return;
    if (!record_ || !record_->has_file()) continue;  // no file to write it to
    if (d->failure) {
      // Not sent: the recording says the call failed, not the step.
      pb::EpisodeEvent ev = quodra_fsm::emit::fault(
          d->t_ns, fsm_.episode ? std::optional(fsm_.episode->episode_id) : std::nullopt,
          pb::FAULT_KIND_ADAPTER_ERROR, "send", absl::StrCat("the `send` callable failed: ", *d->failure));
      (*ev.mutable_fault()->mutable_evidence())["seq"] = absl::StrCat(d->seq);
      (void)record_->push_event(ev);
      continue;
    }
    chunk_scratch_.Clear();
    if (auto action = convert(d->action)) {
      *chunk_scratch_.add_actions() = std::move(*action);
    } else {
      note_misfit("dispatched", d->action, action.error());
    }
    chunk_scratch_.set_horizon_ns(0);
    chunk_scratch_.set_t_emitted_ns(d->t_ns);
    chunk_scratch_.set_t_obs_ns(0);
    chunk_scratch_.set_seq(d->seq);
    chunk_scratch_.set_source_id(std::string(BYPASS_SOURCE_ID));
    *chunk_scratch_.mutable_provenance() = d->provenance.to_pb();
    (void)record_->write_action(chunk_scratch_);
  }
  if (rx.size() != 0) backlog_ = true;
}

void Reducer::drain_proprio_reports() {
  if (!parts_in_.proprio_reports) return;
  const auto& rx = *parts_in_.proprio_reports;
  for (std::size_t n = rx.size(); n > 0; --n) {
    auto rep = rx.try_recv();
    if (!rep) return;
    auto& r = rep->report;
    PartProprio& p = part_mut(r.part);
    if (r.joint_velocities) p.joint_velocities = std::move(*r.joint_velocities);
    if (r.ee_pose) p.ee_pose = std::move(*r.ee_pose);
    if (r.gripper) p.gripper = *r.gripper;
    if (r.joint_positions) p.joint_positions = std::move(*r.joint_positions);
    if (record_ && record_->has_file()) {
      obs_scratch_.Clear();
      obs_scratch_.set_t_ns(rep->t_ns);
      *obs_scratch_.mutable_proprio() = proprio_sample_for(parts_, r.part);
      (void)record_->write_observation(obs_scratch_);
    }
  }
  if (rx.size() != 0) backlog_ = true;
}

PartProprio& Reducer::part_mut(const std::string& part) { return parts_[part]; }

pb::ProprioSample Reducer::proprio_sample_for(const PartMap& parts, const std::string& part) {
  pb::ProprioSample s;
  s.set_part(part);
  auto it = parts.find(part);
  if (it == parts.end()) return s;
  const PartProprio& p = it->second;
  for (double v : p.joint_positions) s.add_joint_pos(v);
  for (double v : p.joint_velocities) s.add_joint_vel(v);
  if (p.ee_pose) {
    auto* pose = s.mutable_ee_pose();
    pose->mutable_position()->set_x(p.ee_pose->x);
    pose->mutable_position()->set_y(p.ee_pose->y);
    pose->mutable_position()->set_z(p.ee_pose->z);
    pose->mutable_rotation()->set_x(p.ee_pose->qx);
    pose->mutable_rotation()->set_y(p.ee_pose->qy);
    pose->mutable_rotation()->set_z(p.ee_pose->qz);
    pose->mutable_rotation()->set_w(p.ee_pose->qw);
    pose->set_frame_id(p.ee_pose->frame_id);
  }
  if (p.gripper) s.set_gripper(*p.gripper);
  return s;
}

// ------------------------------------------------------------------ thread

quodra_platform::thread::JoinHandle spawn_reducer(Reducer reducer, Receiver<ack::Injected> rx,
                                                  Sender<ack::Injected> self) {
  auto owned = std::make_unique<Reducer>(std::move(reducer));
  return quodra_platform::thread::spawn_joinable(
      "quodra-reducer", "spawn reducer",
      [r = std::move(owned), rx = std::move(rx), self = std::move(self)](
          const quodra_platform::thread::StopToken& stop) mutable {
        // Shutdown ends the loop; a stop request (a session that never
        // started) does too.
        r->run(rx, self, [&stop] { return stop.stop_requested(); });
      });
}

}  // namespace quodra_runtime::reducer
