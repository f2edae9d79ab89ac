// The state of one episode: its phase, its reset phases and their remote
// windows, and the flags that the state machine keeps about it.
//
// Domain enumerations count from 0; each is its protocol enumeration's value
// minus 1 (the protocol reserves 0 for UNSPECIFIED).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra/v0/episode.pb.h"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_fsm::episode {

using quodra_types::ids::EpisodeId;
using quodra_types::provenance::ActorKind;

enum class InterventionStage : std::uint8_t { Engage, Settle, Release, Retake };
enum class Outcome : std::uint8_t { Success, Failure, Abort, AbortedRetake };
// 0 pre-reset, 1 post-reset.
enum class ResetKind : std::uint8_t { Pre, Post };
// 0 blocking, 1 optimistic-asynchronous.
enum class VerificationMode : std::uint8_t { Blocking, OptimisticAsync };

// "Engage", "Settle", "Release", "Retake".
std::string_view debug_name(InterventionStage s) noexcept;
// "Success", "Failure", "Abort", "AbortedRetake".
std::string_view debug_name(Outcome o) noexcept;
std::string_view debug_name(ResetKind k) noexcept;
std::string_view debug_name(VerificationMode m) noexcept;

// The top-level kind of a phase, in the order of quodra.v0.EpisodeState.
enum class PhaseKind : std::uint8_t { Resetting, Ready, Running, Intervention, Terminal, PostReset };

// "Resetting", "Ready", "Running", "Intervention", "Terminal", "PostReset".
std::string_view debug_name(PhaseKind k) noexcept;
// The protocol state (kind + 1).
quodra::v0::EpisodeState to_pb(PhaseKind k) noexcept;

// The episode phase. Intervention carries its stage (never Retake: a retake
// ends the episode), Terminal its outcome.
class Phase {
 public:
  struct Resetting {
    bool operator==(const Resetting&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Intervention {
    InterventionStage stage = InterventionStage::Engage;
    bool operator==(const Intervention&) const = default;
  };
  struct Terminal {
    Outcome outcome = Outcome::Abort;
    bool operator==(const Terminal&) const = default;
  };
  struct PostReset {
    bool operator==(const PostReset&) const = default;
  };
  using Variant = std::variant<Resetting, Ready, Running, Intervention, Terminal, PostReset>;

  Phase() noexcept = default;  // Resetting
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Phase(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  PhaseKind kind() const noexcept { return static_cast<PhaseKind>(v_.index()); }
  bool is(PhaseKind k) const noexcept { return kind() == k; }
  const Variant& variant() const noexcept { return v_; }
  // The stage while in Intervention.
  std::optional<InterventionStage> stage() const noexcept;
  // The outcome once Terminal.
  std::optional<Outcome> outcome() const noexcept;
  bool is_intervention(InterventionStage s) const noexcept { return stage() == s; }

  // "Resetting", ..., "Intervention(Settle)", "Terminal(AbortedRetake)".
  std::string debug() const;

  bool operator==(const Phase&) const = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Phase& p);

// The alternatives of WindowClose.
struct WindowCloseCases {
  struct PreResetDone {
    bool ok = false;
    std::optional<bool> verified;
    bool operator==(const PreResetDone&) const = default;
  };
  struct PostResetDone {
    bool ok = false;
    bool operator==(const PostResetDone&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  using Variant = std::variant<PreResetDone, PostResetDone, TimedOut>;
};

// How a remote reset window ends.
class WindowClose : public quodra_platform::tagged::Tagged<WindowCloseCases> {
 public:
  using Tagged::Tagged;

  // "PreResetDone(ok)", "PostResetDone(failed)", "TimedOut", ...
  std::string debug() const;

  bool operator==(const WindowClose&) const = default;
};

// How to open a remote reset window.
struct ResetWindowSpec {
  std::string prompt;
  std::int64_t timeout_ns = 0;
  ActorKind expected_actor = ActorKind::Teleoperator;
  bool operator==(const ResetWindowSpec&) const = default;
};

// A remote reset window open inside an episode.
struct ResetWindow {
  std::string prompt;
  ResetKind reset_kind = ResetKind::Pre;
  bool engaged = false;  // the reset claimant holds the lease
  ActorKind expected_actor = ActorKind::Teleoperator;
  bool operator==(const ResetWindow&) const = default;
};

// The detail of a window ended because the registered plane cannot answer it.
inline constexpr std::string_view NO_RESET_REMOTE = "the control plane registered without \"quodra.v0.reset.remote\"";

// Why a reset phase failed, kept for whoever waits on it.
enum class ResetFailureCause : std::uint8_t { NotOk, TimedOut, Cancelled, EStopped, PlaneLost, NoPlane };

struct ResetFailure {
  ResetFailureCause cause = ResetFailureCause::NotOk;
  std::string detail;  // the plane's, or why the plane is gone; may be empty
  bool operator==(const ResetFailure&) const = default;
};

// The state of the current episode.
struct EpisodeState {
  std::optional<ResetWindow> reset_window;
  std::optional<ResetWindowSpec> post_reset_window;  // absent: post-reset by a hook, or none
  EpisodeId episode_id;
  std::optional<EpisodeId> parent_episode_id;
  Phase phase;
  bool born_claimed = false;
  bool reset_unverified = false;  // permanent once set
  VerificationMode verification_mode = VerificationMode::Blocking;
  bool reset_ok = false;
  bool reset_verified = false;
  bool awaiting_async_verification = false;
  bool post_reset_declared = false;
  bool post_reset_failed = false;  // permanent once set
  bool agent_invited = false;
  bool agent_engaged = false;
  bool invite_closed = false;
  std::optional<Outcome> pinned_outcome;
  // The first cause of a failed reset phase.
  std::optional<ResetFailure> reset_failure;
  // The claim of the last window that closed: a complete for it is late.
  std::optional<std::string> closed_window_claim;

  bool live() const noexcept { return !phase.is(PhaseKind::Terminal); }
  bool in_reset_phase() const noexcept {
    return phase.is(PhaseKind::Resetting) || phase.is(PhaseKind::PostReset);
  }
  // The window that is open now. A window left behind in an episode that
  // ended while it was open is a record only and never counts as open.
  ResetWindow* open_window() noexcept {
    return reset_window && in_reset_phase() ? &*reset_window : nullptr;
  }
  const ResetWindow* open_window() const noexcept {
    return reset_window && in_reset_phase() ? &*reset_window : nullptr;
  }

  bool operator==(const EpisodeState&) const = default;
};

}  // namespace quodra_fsm::episode
