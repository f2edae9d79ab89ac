// What the state machine asks the outside world to do: the effects of one
// step, applied by the driver strictly in list order, and the lease
// operation that waits for a freshly minted token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra/v0/episode.pb.h"
#include "quodra_fsm/episode.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/outcome.hpp"

namespace quodra_fsm::effect {

using quodra_types::ids::ClaimId;
using quodra_types::ids::ClientId;
using quodra_types::ids::EpisodeId;
using quodra_types::ids::LeaseId;

// The driver keeps one timer per kind.
enum class DeadlineKind : std::uint8_t { Settle, ChunkBoundary, Heartbeat, ResetWindow, AgentInvite };

// "Settle", "ChunkBoundary", "Heartbeat", "ResetWindow", "AgentInvite".
std::string_view debug_name(DeadlineKind k) noexcept;

// The alternatives of LeasePurpose.
struct LeasePurposeCases {
  // Hand the lease back to the local loop, then close the window.
  struct ResetHandback {
    episode::WindowClose close;
    bool operator==(const ResetHandback&) const = default;
  };
  // The local loop takes the lease at an episode's opening.
  struct LocalAcquire {
    bool operator==(const LocalAcquire&) const = default;
  };
  // Hand the lease to the claimant; the engage then settles.
  struct EngageHandoff {
    bool operator==(const EngageHandoff&) const = default;
  };
  // Hand the lease back to the local loop; the episode then runs on.
  struct ReleaseHandback {
    bool operator==(const ReleaseHandback&) const = default;
  };
  // Hand the lease to the reset claimant; the window is then engaged.
  struct ResetEngage {
    bool operator==(const ResetEngage&) const = default;
  };
  using Variant = std::variant<ResetHandback, LocalAcquire, EngageHandoff, ReleaseHandback, ResetEngage>;
  enum class Kind : std::uint8_t { ResetHandback, LocalAcquire, EngageHandoff, ReleaseHandback, ResetEngage };
};

// What a lease operation is for, and so what continues once it applies.
class LeasePurpose : public quodra_platform::tagged::Tagged<LeasePurposeCases> {
 public:
  using Tagged::Tagged;

  // "ResetHandback(TimedOut)", "LocalAcquire", ...
  std::string debug() const;

  bool operator==(const LeasePurpose&) const = default;
};

// The one lease operation waiting for a token. Copies share the id texts.
struct PendingLeaseOp {
  std::optional<LeaseId> from;  // absent: a plain acquire
  ClientId to;
  LeasePurpose purpose;
  bool operator==(const PendingLeaseOp&) const = default;
};

// The alternatives of Effect.
struct EffectCases {
  struct SetGateMode {
    quodra_types::outcome::GateMode mode;
    bool operator==(const SetGateMode&) const = default;
  };
  struct VerbCommand {
    quodra_types::grants::Verb verb;
    bool operator==(const VerbCommand&) const = default;
  };
  struct ArmDeadline {
    DeadlineKind kind;
    std::int64_t at = 0;
    bool operator==(const ArmDeadline&) const = default;
  };
  struct CancelDeadline {
    DeadlineKind kind;
    bool operator==(const CancelDeadline&) const = default;
  };
  struct OpenSuccessor {
    EpisodeId predecessor;
    EpisodeId successor;
    ClaimId claim_id;
    episode::VerificationMode verification_mode = episode::VerificationMode::Blocking;
    bool operator==(const OpenSuccessor&) const = default;
  };
  // Mint a token and inject LeaseResult; the operation is for information.
  struct MintLease {
    PendingLeaseOp op;
    bool operator==(const MintLease&) const = default;
  };
  struct ReleaseStarted {
    bool operator==(const ReleaseStarted&) const = default;
  };
  struct MarkResetUnverified {
    EpisodeId episode_id;
    bool operator==(const MarkResetUnverified&) const = default;
  };
  struct MarkPostResetFailed {
    EpisodeId episode_id;
    bool operator==(const MarkPostResetFailed&) const = default;
  };
  struct StartPostReset {
    EpisodeId episode_id;
    bool operator==(const StartPostReset&) const = default;
  };
  // Record the episode event and send it on the gate stream. The event is
  // built once and shared read-only.
  struct Emit {
    std::shared_ptr<const quodra::v0::EpisodeEvent> event;
    friend bool operator==(const Emit& a, const Emit& b) noexcept;
  };
  using Variant = std::variant<SetGateMode, VerbCommand, ArmDeadline, CancelDeadline, OpenSuccessor,
                               MintLease, ReleaseStarted, MarkResetUnverified, MarkPostResetFailed,
                               StartPostReset, Emit>;
};

// One output of a step. tag() and sub() give the effect's tag byte and the
// byte of its mode, verb or deadline kind (0 where it has none).
class Effect : public quodra_platform::tagged::Tagged<EffectCases> {
 public:
  using Tagged::Tagged;

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(v_.index()); }
  std::uint8_t sub() const noexcept;

  // Emitted events compare by content.
  bool operator==(const Effect&) const = default;
};

}  // namespace quodra_fsm::effect
