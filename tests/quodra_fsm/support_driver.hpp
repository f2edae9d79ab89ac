// A reference driver for the state machine, as the session's reducer drives
// it: a first-in first-out queue of injected events; the events it injects
// in answer to effects (LeaseResult, OpenEpisode) go to the back; the
// reducer's deadline table, whose due entries are stepped, in order of due
// time, before the next queued event. The timer table and the follow-up
// events are the runtime's own code; only lease tokens differ ("lease-N",
// counted, so traces are stable). Also the text rendering of steps that the
// golden traces compare.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quodra_fsm/session.hpp"
#include "quodra_runtime/timers.hpp"

namespace fsmtest {

using namespace quodra_fsm;
using effect::DeadlineKind;
using effect::Effect;
using event::SessionEvent;
using session::SessionFsm;
using E = event::SessionEvent;

// One stepped event and what came of it.
struct Record {
  SessionEvent event;
  std::optional<std::string> rejection;
  std::vector<Effect> effects;
};

class Driver {
 public:
  explicit Driver(config::SessionConfig cfg, std::int64_t start_ns = 1000);

  // The session's post-reset settings, used for a successor's opening.
  std::optional<episode::ResetWindowSpec> post_reset_window;
  bool post_reset_hook = false;

  // Stamps the event with the clock's now (a DeadlineExpired keeps its due
  // time) and queues it.
  void inject(SessionEvent ev);
  // Steps due deadlines and queued events until neither is left.
  void pump();
  // Moves the clock forward and pumps.
  void advance_to(std::int64_t t);

  // Called after every step with a copy of the state it read (the driver's own state
  // is still the object passed to the step), the event and the result.
  std::function<void(const SessionFsm&, const SessionEvent&, const session::StepResult&)> observer;

  const config::SessionConfig cfg;
  SessionFsm state;
  std::int64_t now;
  std::deque<SessionEvent> queue;
  quodra_runtime::timers::TimerTable timers;
  std::vector<Record> log;
  std::vector<quodra_types::grants::Verb> verbs;  // verb commands, in order
  std::uint64_t minted = 0;

 private:
  void step_one(const SessionEvent& ev);
  void apply(const Effect& e);
};

SessionEvent with_time(const SessionEvent& ev, std::int64_t t);

// "Engage@1000 ok" or "Engage@1000 REJECT <text>", then one indented line per
// effect; episode events show their arm and key fields.
std::vector<std::string> render(const Record& r);
std::string render_effect(const Effect& e, std::optional<std::int64_t> t);
// "Intervention(Settle) gate=Intervention wait=Idle lease=id@holder claim=c1 pending=- timers=[...]"
std::string render_state(const Driver& d);

// ---- event makers for scripts (times are stamped by the driver)
using quodra_types::provenance::ActorKind;

struct OpenOpts {
  std::optional<episode::ResetWindowSpec> pre;
  std::optional<episode::ResetWindowSpec> post;
  std::optional<event::AgentInvite> invite;
  episode::VerificationMode mode = episode::VerificationMode::OptimisticAsync;
  bool hook = false;
  bool born_claimed = false;
  std::optional<std::string> parent;
};
SessionEvent open_ep(const std::string& id, OpenOpts o = {});
SessionEvent reset_result(bool ok, std::optional<bool> verified = std::nullopt);
SessionEvent verdict(bool verified, bool asynchronous = false);
SessionEvent start();
SessionEvent first_gated();
SessionEvent claim_request(const std::string& id, ActorKind kind = ActorKind::Teleoperator,
                           const std::string& source = "teleop");
SessionEvent grant(const std::string& id, ActorKind kind = ActorKind::Teleoperator,
                   const std::string& source = "teleop");
SessionEvent claim_release(const std::string& id);
SessionEvent engage(const std::string& id);
SessionEvent chunk_boundary();
SessionEvent release(const std::string& id);
SessionEvent retake(const std::string& id, const std::string& successor, ActorKind kind = ActorKind::Teleoperator);
SessionEvent clutch(bool engaged);
SessionEvent verb_outcome(quodra_types::grants::Verb verb, bool ok,
                          std::optional<quodra::v0::FaultKind> fault = std::nullopt);
SessionEvent lease_result(const std::string& token);
SessionEvent estop();
// An e-stop told at its request (the verb raised already), and its call's
// outcome then: `error` empty when it stopped.
SessionEvent estop_requested();
SessionEvent estop_returned(const std::string& error = {});
SessionEvent terminate(episode::Outcome outcome, const std::string& reason = "operator");
SessionEvent judgment(const std::string& judge, std::optional<bool> passed);
SessionEvent mark(event::MarkKind kind);
SessionEvent proxy(std::int64_t a, std::int64_t b);
SessionEvent grant_change(std::vector<event::GrantChangeDirective> directives);
SessionEvent plane_lost();
SessionEvent plane_back();
SessionEvent deadline(DeadlineKind kind, std::int64_t at);
SessionEvent stalled();
SessionEvent resumed();
SessionEvent dual_write(const std::string& trace, double metric, std::int64_t window_ns);
SessionEvent rejected_chunk(event::RejectionReason reason, const std::string& source = "plane");
SessionEvent post_reset_result(bool ok, const std::string& detail = "hook");
SessionEvent window_engage(const std::string& claim);
SessionEvent window_complete(const std::string& claim, bool ok, std::optional<bool> verified = std::nullopt);
SessionEvent window_cancel(const std::string& claim, const std::string& detail);
SessionEvent agent_denied(const std::string& reason = "");

episode::ResetWindowSpec window(const std::string& prompt, std::int64_t timeout_ns,
                                ActorKind expected = ActorKind::Teleoperator);

}  // namespace fsmtest
