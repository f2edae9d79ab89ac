// Randomized runs of the state machine under the reference driver: after
// every step the state's invariants hold, the step is deterministic, it
// never changes its argument, and a rejection carries one of the fixed texts
// and leaves the state as it was.
#include <array>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support_driver.hpp"
#include "quodra_types/time.hpp"

namespace fsmtest {
namespace {

using config::HandoffPolicy;
using effect::LeasePurpose;
using episode::InterventionStage;
using episode::Outcome;
using episode::PhaseKind;
using quodra_types::grants::Grant;
using quodra_types::grants::Verb;
using quodra_types::outcome::GateMode;
namespace pb = quodra::v0;

// One millisecond in nanoseconds. Times and durations here are 64-bit nanosecond counts, so 3'000
// * ONE_MS is three seconds.
constexpr std::int64_t ONE_MS = 1'000'000;

// Rejection texts are compared whole, so rewording one in the state machine, or adding one, fails
// the run until this set agrees. The reverse is looser: an entry that no run produces goes
// unreported, and the test ends by asking for at least 30 distinct texts.
const std::set<std::string> KNOWN_REJECTIONS = {
    "one active episode per session (N18)",
    "a born-claimed successor requires a held claim",
    "reset_result outside RESETTING",
    "reset_result illegal while a remote reset window is open (E19b)",
    "no episode",
    "start outside READY",
    "terminate without an active episode (E12)",
    "terminate rejected in POST_RESET (E14b)",
    "mark without an active episode (E12)",
    "post_reset_result outside POST_RESET",
    "post_reset_result illegal while a remote reset window is open (E19b)",
    "reset_window_engage outside a reset phase",
    "no open reset window",
    "reset window already engaged",
    "reset_window_engage without the granted reset claim",
    "reset_window_complete outside a reset phase",
    "reset_window_complete without the active reset claim",
    "reset window engage in flight; complete not honorable until it applies",
    "reset window already closed; late complete not honorable",
    "agent_update{DENIED} without an episode",
    "agent_update{DENIED} on a non-agent-invited episode",
    "agent task DENIED after the invite closed (E26b)",
    "claim_request without an active episode",
    "claim_granted without an active episode",
    "conflicting active claim (one claim in v0)",
    "reset claim actor does not match the window's expected actor (C6)",
    "no active claim",
    "claim id mismatch",
    "release the intervention (release/retake), not the claim",
    "engage outside RUNNING (E7)",
    "engage without a granted claim",
    "engage for a claim that is not active",
    "release outside SETTLE (E8)",
    "release for a claim that is not active",
    "retake is legal from SETTLE (or ENGAGE after the settle timeout)",
    "retake for a claim that is not active",
    "intervention_rejected without an active episode",
    "no pending lease operation",
    "dual-write detection without an active episode",
};

// The invariants of the session state, and the preconditions the
// continuations rely on; returns the first broken one.
std::string broken_invariant(const SessionFsm& s) {
  // Without an episode e is null and kind is empty. An empty optional equals no PhaseKind, so the
  // kind == checks below also prove that e is set; a != check would be true when empty and
  // therefore needs its own test of e.
  const auto* e = s.episode ? &*s.episode : nullptr;
  const auto kind = e ? std::optional(e->phase.kind()) : std::nullopt;
  if (s.claim && !e) return "a claim without an episode";
  if (e && e->reset_window && kind != PhaseKind::Resetting && kind != PhaseKind::PostReset &&
      kind != PhaseKind::Terminal) {
    return "a reset window outside the reset phases";
  }
  const bool engaging = e && e->phase.is_intervention(InterventionStage::Engage);
  if (s.engage_wait != claim::EngageWait::Idle && !engaging) return "an engage wait outside Engage";
  if (s.settle_expired && !engaging) return "settle expired outside Engage";
  if (kind == PhaseKind::PostReset && !e->pinned_outcome) return "PostReset without a pinned outcome";
  // A Terminal phase with no pinned outcome passes, since an episode may end without going through
  // PostReset. Once an outcome is pinned, the final one must equal it.
  if (kind == PhaseKind::Terminal && e->pinned_outcome && e->phase.outcome() != e->pinned_outcome) {
    return "Terminal after PostReset with another outcome";
  }
  if (e && e->phase.is_intervention(InterventionStage::Retake)) return "the phase holds Retake";
  // This has to come before the Settle check, which reads s.claim->source_name without testing the
  // claim again.
  if (kind == PhaseKind::Intervention && !s.claim) return "an intervention without a claim";
  if (e && e->phase.is_intervention(InterventionStage::Settle) &&
      !(s.lease && s.lease->holder == s.claim->source_name)) {
    return "Settle without the claimant holding the lease";
  }
  if (s.gate_mode != GateMode::Passthrough && !s.claim) return "a non-pass-through gate without a claim";
  // Together with the check above, gate Reset needs both a claim and a window that is open and
  // engaged.
  if (s.gate_mode == GateMode::Reset && !(e && e->open_window() && e->open_window()->engaged)) {
    return "gate Reset without an engaged window";
  }
  // A pending lease operation must still fit the state that will receive its answer. A purpose
  // left behind after its phase has moved on would apply a late result to the wrong situation.
  if (const auto& op = s.pending_lease_op) {
    switch (op->purpose.kind()) {
      case LeasePurpose::Kind::EngageHandoff:
        // The handoff is pending exactly in the Minting part of Engage; with any other engage wait
        // it counts as stray.
        if (!engaging || s.engage_wait != claim::EngageWait::Minting || !s.claim) return "a stray engage handoff";
        break;
      case LeasePurpose::Kind::ReleaseHandback:
        // A hand-back needs a holder to take the lease from, hence the test on from here and in
        // the reset hand-back. LocalAcquire is the opposite and must have none.
        if (!(e && e->phase.is_intervention(InterventionStage::Release)) || !op->from) return "a stray release";
        break;
      case LeasePurpose::Kind::ResetHandback:
        if (!(e && e->open_window() && e->open_window()->engaged) || !op->from) return "a stray reset hand-back";
        break;
      case LeasePurpose::Kind::ResetEngage:
        if (!(e && e->in_reset_phase())) return "a reset engage outside the reset phases";
        break;
      case LeasePurpose::Kind::LocalAcquire:
        if (op->from) return "a local acquire that hands off";
        break;
    }
  }
  // The empty string means that nothing is broken; the observer tests for it with empty().
  return "";
}

// Source of events and time steps for one run. It reads the driver's current state to choose, but
// changes only its own engine and episode counter, so a seed replays the same run as long as the
// driver behaves the same.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Seven events in ten suit the current phase, which carries episodes deep into the machine. The
  // other three ignore the phase and supply the out-of-place events that should be rejected.
  SessionEvent next(const Driver& d) {
    if (pick(10) < 7) return guided(d);
    return any(d);
  }

  // Mostly 0 to 19 ms, so several events can share one timestamp. One draw in forty jumps 3 s,
  // beyond the 2 s heartbeat set in configs(), and another one in forty jumps 11 s.
  std::int64_t step_time() {
    switch (pick(40)) {
      case 0: return 3'000 * ONE_MS;   // past the heartbeat
      case 1: return 11'000 * ONE_MS;  // past the settle deadline
      default: return static_cast<std::int64_t>(pick(20)) * ONE_MS;
    }
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1: the subtraction is unsigned, so zero would wrap
  // to the full 64-bit range and the callers' array indexes and casts would go out of bounds.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }
  ActorKind kind() { return static_cast<ActorKind>(pick(6)); }
  // With a claim held, three draws in four return its id; otherwise one of four fixed ids comes
  // back. That mixes matching, stale and mismatched ids in the same run.
  std::string claim_id(const Driver& d) {
    if (d.state.claim && pick(4) != 0) return d.state.claim->claim_id.str();
    static const std::array<const char*, 4> ids = {"c1", "c2", "clutch-1", "clutch-2"};
    return ids[pick(ids.size())];
  }
  std::string source() {
    static const std::array<const char*, 3> s = {"teleop", "agent-src", "custom"};
    return s[pick(s.size())];
  }
  // The list runs from a timeout that is due at once to the largest 64-bit value, which overflows
  // when added to any positive clock time unless the sum saturates.
  std::int64_t timeout() {
    static const std::array<std::int64_t, 6> t = {0, ONE_MS, 30 * ONE_MS, 500 * ONE_MS, 5'000 * ONE_MS, quodra_types::time::I64_MAX};
    return t[pick(t.size())];
  }
  std::optional<episode::ResetWindowSpec> maybe_window() {
    if (pick(3) != 0) return std::nullopt;
    return window("w", timeout(), kind());
  }
  // Both windows are drawn independently, each present one time in three, so about one episode in
  // nine has both. The id comes from the counter that retake also uses, so ids do not repeat
  // within a run.
  SessionEvent open() {
    OpenOpts o;
    o.pre = maybe_window();
    o.post = maybe_window();
    if (pick(4) == 0) o.invite = event::AgentInvite{"task", timeout(), {{"k", "v"}}};
    o.mode = coin() ? episode::VerificationMode::Blocking : episode::VerificationMode::OptimisticAsync;
    o.hook = coin();
    o.born_claimed = pick(8) == 0;
    return open_ep("ep-" + std::to_string(++episodes_), std::move(o));
  }
  // Starts from a random actor and then leans towards one that can succeed. The agent override
  // comes last and wins: for an invited episode with an open window, half the grants are forced to
  // Agent, a quarter to the window's expected actor, and a quarter keep the random kind.
  SessionEvent grant_for(const Driver& d) {
    auto k = kind();
    const auto* e = d.state.episode ? &*d.state.episode : nullptr;
    if (e && e->open_window() && coin()) k = e->open_window()->expected_actor;
    if (e && e->agent_invited && coin()) k = ActorKind::Agent;
    // Copies the payload out of the temporary event so that its plane_session can be set; the
    // return wraps it into an event again.
    auto g = *grant(claim_id(d), k, source()).get_if<E::ClaimGranted>();
    // Half the grants come from a plane registration, which a later one may end.
    if (coin()) g.plane_session = "sess-1";
    return g;
  }

  // Chooses among events that make sense in the current phase, weighted by repeated case labels.
  // Arguments are still random, so a guided event can be rejected too, for example for a wrong
  // claim id.
  SessionEvent guided(const Driver& d) {
    const auto* e = d.state.episode ? &*d.state.episode : nullptr;
    if (!e || !e->live()) return open();
    const std::string c = claim_id(d);
    switch (e->phase.kind()) {
      case PhaseKind::Resetting:
      case PhaseKind::PostReset:
        // While a window is open, the phase's own result event is illegal, so only the grant,
        // engage and complete steps are offered. Half the draws complete the window, and four in
        // five of those report true.
        if (e->open_window()) {
          switch (pick(4)) {
            case 0: return grant_for(d);
            case 1: return window_engage(c);
            default: return window_complete(c, pick(5) != 0, coin() ? std::optional<bool>(coin()) : std::nullopt);
          }
        }
        if (e->phase.is(PhaseKind::PostReset)) return post_reset_result(pick(4) != 0);
        // One draw in four is a verdict. The rest report the reset, true five times in six, so
        // that most episodes get past this phase.
        return pick(4) == 0 ? verdict(coin(), coin()) : reset_result(pick(6) != 0, coin() ? std::optional<bool>(true) : std::nullopt);
      case PhaseKind::Ready:
        return coin() ? start() : first_gated();
      case PhaseKind::Running:
        // Out of eight draws, two grant a claim and three engage it, because an intervention needs
        // both in that order. Terminate gets one draw, which keeps most episodes alive long enough
        // to get there.
        switch (pick(8)) {
          case 0:
          case 1: return grant_for(d);
          case 2:
          case 3:
          case 4: return engage(c);
          case 5: return clutch(true);
          case 6: return terminate(static_cast<Outcome>(pick(3)));
          default: return mark(static_cast<event::MarkKind>(pick(5)));
        }
      case PhaseKind::Intervention:
        // Engage waits on different things depending on the handoff policy, so a verb outcome and
        // a chunk boundary are both offered, next to a retake and a stall.
        if (e->phase.is_intervention(InterventionStage::Engage)) {
          switch (pick(4)) {
            case 0: return verb_outcome(Verb::Hold, pick(4) != 0);
            case 1: return chunk_boundary();
            case 2: return retake(c, "ep-" + std::to_string(++episodes_), kind());
            default: return stalled();
          }
        }
        // The remaining intervention stages share one table. Release has two draws in eight, and
        // events that do not fit the stage at hand are left for the machine to reject.
        switch (pick(8)) {
          case 0:
          case 1: return release(c);
          case 2: return retake(c, "ep-" + std::to_string(++episodes_), kind());
          case 3: return stalled();
          case 4: return resumed();
          case 5: return clutch(false);
          case 6: return terminate(static_cast<Outcome>(pick(3)));
          default: return mark(MarkKind(pick(5)));
        }
      case PhaseKind::Terminal:
        break;
    }
    return open();
  }

  using MarkKind = event::MarkKind;

  // Draws every index below COUNT with equal chance, whatever the phase. An event kind added
  // without a case here would fall into default and not be generated, which the accepted-tag count
  // at the end of the test reveals unless the driver itself sends that kind.
  SessionEvent any(const Driver& d) {
    const std::string c = claim_id(d);
    switch (pick(SessionEvent::COUNT)) {
      case 0: return open();
      case 1: return reset_result(coin(), coin() ? std::optional<bool>(coin()) : std::nullopt);
      case 2: return verdict(coin(), coin());
      case 3: return start();
      case 4: return first_gated();
      case 5: return claim_request(c, kind(), source());
      case 6: return grant_for(d);
      case 7: return claim_release(c);
      case 8: return engage(c);
      case 9: return chunk_boundary();
      case 10: return release(c);
      case 11: return retake(c, "ep-" + std::to_string(++episodes_), kind());
      case 12: return clutch(coin());
      case 13: {
        std::optional<pb::FaultKind> f;
        if (coin()) f = static_cast<pb::FaultKind>(pick(14));
        return verb_outcome(static_cast<Verb>(pick(5)), coin(), f);
      }
      case 14: return lease_result("stray-" + std::to_string(pick(1000)));
      case 15: return estop();
      case 16: return terminate(static_cast<Outcome>(pick(4)), coin() ? "r" : "");
      case 17: return judgment("j", coin() ? std::optional<bool>(coin()) : std::nullopt);
      case 18: return mark(static_cast<MarkKind>(pick(5)));
      // Values from 0 to 14 ms fall on both sides of the 10 ms carried by the first Send grant in
      // configs().
      case 19: return proxy(static_cast<std::int64_t>(pick(15)) * ONE_MS, static_cast<std::int64_t>(pick(15)) * ONE_MS);
      case 20: return grant_change({{"plane", static_cast<granthealth::GrantStatus>(pick(3)), static_cast<Verb>(pick(5))}});
      case 21: return plane_lost();
      case 22: return plane_back();
      // Made up at the current time without looking at what is armed, so the machine also meets
      // deadlines it is not waiting for.
      case 23: return deadline(static_cast<DeadlineKind>(pick(5)), d.now);
      case 24: return stalled();
      case 25: return resumed();
      case 26: return dual_write("trace", 0.5, 10 * ONE_MS);
      case 27: return rejected_chunk(event::RejectionReason::SkippedNoop{1, 3});
      case 28: return post_reset_result(coin());
      case 29: return window_engage(c);
      case 30: return window_complete(c, coin(), coin() ? std::optional<bool>(coin()) : std::nullopt);
      case 31: return agent_denied(coin() ? "" : "busy");
      // "sess-1" is the session that grant_for puts on half its grants, so this can concern a held
      // claim; "sess-2" matches none of them.
      default: return E::PlaneSessionChanged{coin() ? "sess-1" : "sess-2", 0, coin()};
    }
  }

  // The engine's sequence is fixed by the standard, but that of uniform_int_distribution is not,
  // so a failing seed replays only with the same standard library.
  std::mt19937_64 rng_;
  int episodes_ = 0;
};

struct Config {
  const char* name;
  config::SessionConfig cfg;
};

// Six setups that cover the handoff policies with zero and non-zero delays. All share the grants
// and the 2 s heartbeat from base; the last also changes the clutch actor, lease enforcement and
// the demote and repromote counts.
std::vector<Config> configs() {
  auto base = [](HandoffPolicy h) {
    auto c = config::SessionConfig::minimal("customer-loop", h, config::LeaseEnforcement::Enforced);
    c.grants = {Grant{Verb::Send, {}, 10 * ONE_MS, false}, Grant{Verb::Hold, {}, std::nullopt, false},
                Grant{Verb::Send, {}, std::nullopt, false}};
    c.heartbeat_ns = 2'000 * ONE_MS;
    return c;
  };
  std::vector<Config> out;
  out.push_back({"immediate", base(HandoffPolicy::Immediate{0})});
  auto d = base(HandoffPolicy::Immediate{5 * ONE_MS});
  d.space_has_delta = true;
  out.push_back({"immediate-delta", d});
  out.push_back({"hold-first", base(HandoffPolicy::HoldFirst{})});
  out.push_back({"chunk-250ms", base(HandoffPolicy::ChunkBoundary{250 * ONE_MS})});
  // A zero chunk wait is the edge case of the policy above: its deadline is due at the moment it
  // is set.
  out.push_back({"chunk-0", base(HandoffPolicy::ChunkBoundary{0})});
  auto a = base(HandoffPolicy::HoldFirst{});
  a.clutch_actor_kind = ActorKind::Agent;
  a.lease_enforcement = config::LeaseEnforcement::Advisory;
  a.demote_after = 3;
  a.repromote_after = 0;
  out.push_back({"agent-clutch", a});
  return out;
}

// Six configurations with three runs of up to 6000 injected events give 108,000, which is what
// lets the test demand 100,000 steps at the end. The counters and sets are pooled over all runs,
// so the coverage checks hold for the whole and not for each configuration.
TEST(FsmRandom, InvariantsHoldAndRejectionsLeaveNoTrace) {
  std::uint64_t steps = 0;
  std::set<std::uint8_t> accepted_tags;
  std::set<std::string> phases_seen;
  std::set<std::string> rejections_seen;
  // Fixed, and raised by one for each run, so runs differ from each other but repeat from one
  // execution to the next.
  std::uint64_t seed = 20240611;
  for (const auto& c : configs()) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(::testing::Message() << c.name << " run " << run);
      // One run starts near the top of the time range, where deadlines saturate.
      Driver d(c.cfg, run == 2 ? quodra_types::time::I64_MAX - 50'000 * ONE_MS : 1000);
      Gen gen(seed++);
      // ADD_FAILURE does not stop anything by itself. This flag silences the observer and ends the
      // run after the first bad step, since later steps would only repeat the same fault.
      bool failed = false;
      // Must be called before the driver stores the new state, because the first check compares
      // d.state with the state the step was given.
      d.observer = [&](const SessionFsm& before, const SessionEvent& ev, const session::StepResult& r) {
        if (failed) return;
        ++steps;
        // The driver's state object is the one the step read: untouched.
        if (!(d.state == before)) {
          ADD_FAILURE() << ev.name() << " changed its argument";
          failed = true;
        }
        // Repeats the step on the same input. Comparing has_value first guarantees that both
        // results hold a state or both hold an error before either is read.
        auto again = session::step(d.cfg, before, ev);
        if (again.has_value() != r.has_value() ||
            (r && !(again->state == r->state && again->effects == r->effects)) ||
            (!r && again.error() != r.error())) {
          ADD_FAILURE() << ev.name() << " is not deterministic";
          failed = true;
        }
        if (!r) {
          rejections_seen.insert(r.error());
          if (!KNOWN_REJECTIONS.contains(r.error())) {
            ADD_FAILURE() << ev.name() << " rejected with an unknown text: " << r.error();
            failed = true;
          }
          // A rejection has no new state or effects to examine.
          return;
        }
        // Recorded only for accepted events, so an event kind that is rejected every time counts
        // as not reached.
        accepted_tags.insert(ev.tag());
        const auto& s = r->state;
        phases_seen.insert(s.episode ? s.episode->phase.debug() : "none");
        // The rendered state is the driver's, which at this point is still the one before the
        // step; the broken rule refers to the new one.
        if (auto why = broken_invariant(s); !why.empty()) {
          ADD_FAILURE() << "after " << ev.name() << ": " << why << " in " << render_state(d);
          failed = true;
        }
        // Every recorded event carries the step's time and the current episode.
        const std::string eid = s.episode ? s.episode->episode_id.str() : "";
        // A step may set the gate mode more than once, and only the last must match the new state.
        // It stays empty when no effect sets the mode, and an empty optional differs from every
        // mode, so a silent change is caught as well.
        std::optional<GateMode> last_mode;
        for (const auto& e : r->effects) {
          if (auto* em = e.get_if<Effect::Emit>()) {
            if ((ev.time() && em->event->t_ns() != *ev.time()) || em->event->episode_id() != eid) {
              ADD_FAILURE() << ev.name() << " recorded " << render_effect(e, ev.time());
              failed = true;
            }
          }
          if (auto* m = e.get_if<Effect::SetGateMode>()) last_mode = m->mode;
          // A deadline equal to the step's time is allowed, as a zero timeout produces one. A sum
          // that wrapped near the top of the range would land in the past and fail here.
          if (auto* a = e.get_if<Effect::ArmDeadline>(); a && ev.time() && a->at < *ev.time()) {
            ADD_FAILURE() << ev.name() << " armed a deadline in the past";
            failed = true;
          }
        }
        // The reducer always learns the final gate mode of a step that moved it.
        if ((s.gate_mode != before.gate_mode || s.agent_noop() != before.agent_noop()) && last_mode != s.gate_mode) {
          ADD_FAILURE() << ev.name() << " moved the gate without announcing it";
          failed = true;
        }
      };
      for (int i = 0; i < 6000 && !failed; ++i) {
        d.inject(gen.next(d));
        // Time moves after the event, so the next event is chosen from the state the advance
        // leaves. Steps average about 0.36 s, so the run that starts 50 s below the maximum gets
        // there after some 140 events; the saturating add then keeps the clock at the top.
        d.advance_to(quodra_types::time::sat_add(d.now, gen.step_time()));
      }
    }
  }
  // These checks guard against a run that passes because the generator got stuck and tested
  // little.
  EXPECT_GE(steps, 100'000u);
  EXPECT_EQ(accepted_tags.size(), SessionEvent::COUNT) << "the generator must reach every handler";
  // The names must match what phase.debug() prints, since phases_seen holds those strings.
  for (const char* p : {"Resetting", "Ready", "Running", "Intervention(Engage)", "Intervention(Settle)",
                        "Intervention(Release)", "PostReset", "Terminal(Success)", "Terminal(Failure)",
                        "Terminal(Abort)", "Terminal(AbortedRetake)"}) {
    EXPECT_TRUE(phases_seen.contains(p)) << p;
  }
  EXPECT_GE(rejections_seen.size(), 30u);
  std::cout << "steps " << steps << ", distinct rejections " << rejections_seen.size() << "\n";
}

}  // namespace
}  // namespace fsmtest
