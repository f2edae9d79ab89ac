#include "quodra_runtime/reset_pump.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "quodra_platform/log.hpp"
#include "quodra_runtime/guard.hpp"

namespace quodra_runtime::pumps {

namespace {
constexpr quodra_platform::log::Logger kLog{RESET_PUMP_LOG_TARGET};
}  // namespace

using quodra_fsm::episode::PhaseKind;
using quodra_fsm::event::SessionEvent;
using quodra_types::ids::EpisodeId;
using session::ResetSpec;

std::optional<ResetSpec> effective_spec(const session::ResetSpecsSlot& slot, const EpisodeId& episode,
                                        const std::optional<ResetSpec>& session_default, ResetPhase phase) {
  const auto specs = slot.get();
  if (specs && specs->episode_id == episode) return phase == ResetPhase::Pre ? specs->pre_reset : specs->post_reset;
  return session_default;
}

namespace {
// The session (by its mirror) and phase of the hook this thread runs.
thread_local const void* t_hook_session = nullptr;
thread_local ResetPhase t_hook_phase = ResetPhase::Pre;
}  // namespace

session::HookResult run_hook(session::ResetHook& hook, const std::string& task, const void* session,
                             ResetPhase phase) {
  const void* prev_session = std::exchange(t_hook_session, session);
  const ResetPhase prev_phase = std::exchange(t_hook_phase, phase);
  // A hook that throws failed.
  session::HookResult result{false, std::nullopt};
  quodra_platform::thread::run_guarded([&] { result = hook.run(task); });
  t_hook_session = prev_session;
  t_hook_phase = prev_phase;
  return result;
}

std::optional<ResetPhase> hook_running(const void* session) noexcept {
  if (session == nullptr || t_hook_session != session) return std::nullopt;
  return t_hook_phase;
}

void ResetPump::send(const EpisodeId& episode, SessionEvent event) const {
  // Applied only while that episode is live; a stopped reducer drops it.
  (void)c_.reducer->send(ack::Injected{std::move(event), nullptr, episode});
}

void ResetPump::handle_post_reset(const EpisodeId& episode) {
  if (last_post_ == episode) return;
  const auto spec = effective_spec(*c_.reset_specs, episode, c_.default_post_reset, ResetPhase::Post);
  const auto* hook = spec ? spec->get_if<ResetSpec::Hook>() : nullptr;
  if (!hook || !hook->hook) {  // none, or a window: the plane's business
    last_post_ = episode;
    return;
  }
  // The task text is copied first: no lock is held while the hook runs.
  const std::string task = c_.task_context->get().task;
  last_post_ = episode;
  const session::HookResult r = run_hook(*hook->hook, task, c_.mirror.get(), ResetPhase::Post);
  send(episode, SessionEvent::PostResetResult{std::string(), c_.clock->now(), r.ok});
}

void ResetPump::handle_pre_reset(const EpisodeId& episode) {
  if (last_pre_ == episode) return;
  const auto slot = c_.reset_specs->get();
  const bool opened_by_call = slot && slot->episode_id == episode;
  std::optional<ResetSpec> spec = opened_by_call ? slot->pre_reset : c_.default_pre_reset;
  if (spec && spec->is_remote()) {
    if (opened_by_call) {
      last_pre_ = episode;
      return;
    }
    // An episode the state machine opened itself (a retake's successor) was
    // opened without any pre-reset window, so no window will ever close its
    // reset: it has none.
    spec.reset();
  }
  // The opening call runs this episode's hook (or reports its absence).
  if (c_.opening_episode->get() == episode) return;
  const mirror::Status again = c_.mirror->read();
  if (!again.episode_id || *again.episode_id != episode || !again.episode_state ||
      !again.episode_state->is(PhaseKind::Resetting)) {
    return;
  }
  const auto* hook = spec ? spec->get_if<ResetSpec::Hook>() : nullptr;
  const std::string task = hook && hook->hook ? c_.task_context->get().task : std::string();
  last_pre_ = episode;
  session::HookResult r{true, true};
  if (spec) {
    r = hook && hook->hook ? run_hook(*hook->hook, task, c_.mirror.get(), ResetPhase::Pre)
                           : session::HookResult{false, std::nullopt};
  }
  SessionEvent::ResetResult ev;
  ev.t = c_.clock->now();
  ev.verified = r.verified;
  ev.ok = r.ok;
  send(episode, std::move(ev));
}

bool ResetPump::pass() {
  if (c_.before_pass_for_tests) c_.before_pass_for_tests();
  const mirror::Status st = c_.mirror->read();
  if (st.shutdown) return false;
  if (!st.episode_id || !st.episode_state) return true;
  if (st.episode_state->is(PhaseKind::PostReset)) {
    handle_post_reset(*st.episode_id);
  } else if (st.episode_state->is(PhaseKind::Resetting)) {
    handle_pre_reset(*st.episode_id);
  }
  return true;
}

quodra_platform::thread::JoinHandle spawn_reset_pump(ResetPumpConfig config) {
  auto pump = std::make_unique<ResetPump>(std::move(config));
  return quodra_platform::thread::spawn_joinable(
      "quodra-reset-hooks", "spawn reset pump",
      [pump = std::move(pump)](const quodra_platform::thread::StopToken& stop) mutable {
        while (!stop.stop_requested()) {
          // One failed pass must not leave every later episode in its reset.
          bool go_on = true;
          if (const auto failure = guard::run_caught([&] { go_on = pump->pass(); })) {
            kLog.error("reset-hook pass failed; the pump goes on", {{"error", failure->text()}});
          }
          if (!go_on) break;
          std::this_thread::sleep_for(std::chrono::nanoseconds(RESET_PUMP_PERIOD_NS));
        }
      });
}

}  // namespace quodra_runtime::pumps
