// The reset-hook pump, "quodra-reset-hooks": runs the reset hooks that no
// API call is waiting for. Once per episode it runs the post-reset hook of an
// episode in PostReset, and the pre-reset of an episode the state machine
// opened by itself (a retake's successor) while it sits in Resetting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/session.hpp"

namespace quodra_runtime::pumps {

inline constexpr std::int64_t RESET_PUMP_PERIOD_NS = 2'000'000;
inline constexpr std::string_view RESET_PUMP_LOG_TARGET = "quodra_runtime::reset_pump";

enum class ResetPhase : std::uint8_t { Pre, Post };

// The spec in force for `episode`: the one its opening chose when the slot
// holds that episode's specs, otherwise the session default.
std::optional<session::ResetSpec> effective_spec(const session::ResetSpecsSlot& slot,
                                                 const quodra_types::ids::EpisodeId& episode,
                                                 const std::optional<session::ResetSpec>& session_default,
                                                 ResetPhase phase);

struct ResetPumpConfig {
  std::optional<quodra_platform::channel::Sender<ack::Injected>> reducer;
  std::optional<session::ResetSpec> default_pre_reset;
  std::optional<session::ResetSpec> default_post_reset;
  std::optional<clock::RuntimeClock> clock;
  std::shared_ptr<const mirror::Mirror> mirror;
  std::shared_ptr<session::ResetSpecsSlot> reset_specs;
  std::shared_ptr<session::OpeningEpisodeSlot> opening_episode;
  std::shared_ptr<session::TaskContextSlot> task_context;
  // Tests only: called at the start of every pass; what it throws is
  // handled as a failing pass.
  std::function<void()> before_pass_for_tests;
};

// The pump's state between passes.
class ResetPump {
 public:
  explicit ResetPump(ResetPumpConfig config) : c_(std::move(config)) {}
  // One pass; false once the status shows shutdown. May throw (the thread
  // logs it and goes on); an episode is remembered as handled only once
  // nothing but its result is left to do.
  bool pass();

 private:
  void handle_post_reset(const quodra_types::ids::EpisodeId& episode);
  void handle_pre_reset(const quodra_types::ids::EpisodeId& episode);
  void send(const quodra_types::ids::EpisodeId& episode, quodra_fsm::event::SessionEvent event) const;

  ResetPumpConfig c_;
  std::optional<quodra_types::ids::EpisodeId> last_pre_;
  std::optional<quodra_types::ids::EpisodeId> last_post_;
};

// Runs the `phase` hook of the session whose mirror is `session`, turning
// an exception escaping it into a failed result. While it runs, an opening
// the calling thread makes on that session would wait for the hook itself,
// so it is refused (hook_running).
session::HookResult run_hook(session::ResetHook& hook, const std::string& task, const void* session,
                             ResetPhase phase);

// The phase whose hook of `session` the calling thread runs, if any.
std::optional<ResetPhase> hook_running(const void* session) noexcept;

// Starts "quodra-reset-hooks": a pass every 2 ms until shutdown (or a stop
// request); a pass that fails is logged and the next one comes as usual. Throws std::system_error ("spawn reset pump: ...") when the
// thread cannot start.
quodra_platform::thread::JoinHandle spawn_reset_pump(ResetPumpConfig config);

}  // namespace quodra_runtime::pumps
