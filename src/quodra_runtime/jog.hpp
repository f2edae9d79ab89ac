// The local jog and what it reads.
//
// An operator at the robot moves it step by step: each jog step takes the
// robot over through the session's own local claim ("ui-jog-..."), engages
// it through the state machine like any intervention and feeds a one-step
// chunk into the gate's intake. A deadman releases the claim 1 s after the
// last step or heartbeat. Refusals are values, never errors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quodra/v0/control.pb.h"
#include "quodra_gate/speed.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/space.hpp"

namespace quodra_runtime::jog {

using quodra_types::ids::ClaimId;

// The latest joint positions per part ("" for a robot without parts).
class LatestJoints {
 public:
  // Keeps a stored entry whose stamp is later than `stamp`; otherwise
  // inserts or replaces.
  void publish(const std::string& part, std::int64_t stamp, std::vector<double> positions) {
    std::unique_lock lk(m_);
    auto it = map_.find(part);
    if (it != map_.end() && it->second.stamp > stamp) return;
    map_[part] = Entry{stamp, std::move(positions)};
  }
  std::optional<std::vector<double>> read(const std::string& part) const {
    std::shared_lock lk(m_);
    auto it = map_.find(part);
    if (it == map_.end()) return std::nullopt;
    return it->second.positions;
  }

 private:
  struct Entry {
    std::int64_t stamp = 0;
    std::vector<double> positions;
  };
  mutable std::shared_mutex m_;
  std::map<std::string, Entry> map_;
};

enum class JogKind : std::uint8_t { Joint, Linear, Angular };

struct JogRequest {
  JogKind kind = JogKind::Joint;
  // The joint index (joint jog) or the Cartesian axis 0, 1, 2 (x, y, z).
  std::uint64_t index = 0;
  std::optional<std::string> part;  // an empty text counts as absent
  double step = 0.0;                // radians or metres, as the space declares
  std::int8_t direction = 1;        // -1 or +1
};

struct JogRefusalCases {
  struct NoRunningEpisode {
    bool operator==(const NoRunningEpisode&) const = default;
  };
  struct AgentInvitedEpisode {
    bool operator==(const AgentInvitedEpisode&) const = default;
  };
  struct ConflictingClaim {
    bool operator==(const ConflictingClaim&) const = default;
  };
  struct TakeoverUnavailable {
    bool operator==(const TakeoverUnavailable&) const = default;
  };
  struct EngageRefused {
    bool operator==(const EngageRefused&) const = default;
  };
  struct PartRequired {
    bool operator==(const PartRequired&) const = default;
  };
  struct UnknownPart {
    std::string part;
    bool operator==(const UnknownPart&) const = default;
  };
  struct UnsupportedSpace {
    std::string space;
    bool operator==(const UnsupportedSpace&) const = default;
  };
  struct MissingProprio {
    std::string part;
    bool operator==(const MissingProprio&) const = default;
  };
  struct ProprioDimension {
    std::uint64_t got = 0;
    std::uint64_t expected = 0;
    bool operator==(const ProprioDimension&) const = default;
  };
  struct InvalidProprio {
    bool operator==(const InvalidProprio&) const = default;
  };
  struct InvalidRequest {
    std::string text;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct DeadmanInactive {
    bool operator==(const DeadmanInactive&) const = default;
  };
  struct ShuttingDown {
    bool operator==(const ShuttingDown&) const = default;
  };
  // The jogged joint is at (or past) its declared minPosition/maxPosition in
  // the jog's direction.
  struct PositionLimit {
    std::string text;
    bool operator==(const PositionLimit&) const = default;
  };
  // The step moves a joint further in one control period than its declared
  // maxVelocity allows, or the robot's last command is too far from it.
  struct SpeedLimit {
    std::string text;
    bool operator==(const SpeedLimit&) const = default;
  };
  // An end-effector step beyond the declared maxLinearStepM/maxAngularStepRad.
  struct StepLimit {
    std::string text;
    bool operator==(const StepLimit&) const = default;
  };
  enum class Kind : std::uint8_t {
    NoRunningEpisode,
    AgentInvitedEpisode,
    ConflictingClaim,
    TakeoverUnavailable,
    EngageRefused,
    PartRequired,
    UnknownPart,
    UnsupportedSpace,
    MissingProprio,
    ProprioDimension,
    InvalidProprio,
    InvalidRequest,
    DeadmanInactive,
    ShuttingDown,
    PositionLimit,
    SpeedLimit,
    StepLimit,
  };
  using Variant = std::variant<NoRunningEpisode, AgentInvitedEpisode, ConflictingClaim, TakeoverUnavailable,
                               EngageRefused, PartRequired, UnknownPart, UnsupportedSpace, MissingProprio,
                               ProprioDimension, InvalidProprio, InvalidRequest, DeadmanInactive, ShuttingDown,
                               PositionLimit, SpeedLimit, StepLimit>;
};

// Why a jog, heartbeat or handoff was refused.
class JogRefusal : public quodra_platform::tagged::Tagged<JogRefusalCases> {
 public:
  using Tagged::Tagged;
  // The code Python reports: "no_running_episode", ..., "shutting_down",
  // "position_limit", "speed_limit", "step_limit".
  std::string_view code() const noexcept;
  std::string display() const;
  bool operator==(const JogRefusal&) const = default;
};

using JogResult = std::expected<void, JogRefusal>;

// What became of a jog step that was queued: as asked, or stopped at a
// declared position limit (then `clamped` says so).
struct JogStep {
  std::optional<std::string> clamped;
  bool operator==(const JogStep&) const = default;
};
using JogStepResult = std::expected<JogStep, JogRefusal>;

// The protocol action of one jog step: the request checked, the part
// addressed, the target computed (from the latest joint positions for a
// joint jog) and held to the declared limits. A joint jog that would cross
// its joint's minPosition/maxPosition stops at it (said in `clamped`); one
// that starts at or past it in the jog's direction is refused. The step
// moves the joint within one control period (1/rateHz), so one larger than
// maxVelocity allows over that time is refused, as is an end-effector step
// beyond the space's declared step limits.
std::expected<quodra::v0::Action, JogRefusal> build_action(const JogRequest& request,
                                                           const quodra_types::space::ActionSpace& space,
                                                           const LatestJoints& latest,
                                                           std::string* clamped = nullptr);

// Releases the local claim 1 s after the last arm or heartbeat. The thread
// "quodra-local-jog-deadman" polls at most 50 ms apart and calls the expiry
// action (outside the lock) with the claim it disarmed.
class JogDeadman {
 public:
  static constexpr std::int64_t DEADLINE_NS = 1'000'000'000;
  static constexpr std::int64_t POLL_NS = 50'000'000;
  // Returns true when the claim cannot be released yet: it is tried again
  // one poll later.
  using Expiry = std::function<bool(const ClaimId&)>;

  // Starts the thread; throws std::system_error ("spawn local jog deadman:
  // ...") when it cannot start.
  static std::pair<std::shared_ptr<JogDeadman>, quodra_platform::thread::JoinHandle> spawn(clock::RuntimeClock clock,
                                                                                          Expiry expiry);

  // Arms `claim` (replacing any armed one) with the deadline now + 1 s.
  void arm(const ClaimId& claim, std::int64_t now);
  // Pushes the deadline to now + 1 s; false when nothing is armed.
  bool heartbeat(std::int64_t now);
  // Takes the armed claim out (disarming it).
  std::optional<ClaimId> disarm();
  // Ends the thread's loop; an armed claim expires on the way out.
  void stop();

  std::optional<ClaimId> armed() const;
  std::int64_t deadline() const;

  JogDeadman(clock::RuntimeClock clock, Expiry expiry) : clock_(std::move(clock)), expiry_(std::move(expiry)) {}

 private:
  void run(const quodra_platform::thread::StopToken& stop);

  clock::RuntimeClock clock_;
  Expiry expiry_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<ClaimId> armed_;
  std::int64_t deadline_ = 0;
  bool stopped_ = false;
};

// Source name, chunk source and provenance name of the local jog.
inline constexpr std::string_view LOCAL_JOG_SOURCE = "local-ui-jog";
// The longest a jog, a release or a handoff waits on the mirror.
inline constexpr std::int64_t JOG_WAIT_NS = 2'000'000'000;

// Everything of the session the jog operations use.
struct JogParts {
  const clock::RuntimeClock& clock;
  const mirror::Mirror& mirror;
  const quodra_platform::channel::Sender<ack::Injected>& reducer;
  pumps::InterventionStreamState& stream;
  pumps::IntakeProducerLock& producer;
  const LatestJoints& latest;
  const quodra_types::space::ActionSpace& space;
  const ClaimId& jog_claim;         // the session's local claim id
  std::atomic<std::uint64_t>& jog_chunks;  // local jog chunks pushed so far
  JogDeadman& deadman;
  std::int64_t engage_wait_ns = JOG_WAIT_NS;  // tests shorten it
  // The robot's last command, when a joint declares a maximum velocity.
  const quodra_gate::speed::CommandTrack* track = nullptr;
};

// Sends Release (in Intervention(Settle)) or ClaimRelease for `claim` when
// it is the active claim; otherwise nothing.
void inject_local_jog_release(const quodra_platform::channel::Sender<ack::Injected>& reducer,
                              const mirror::Mirror& mirror, const clock::RuntimeClock& clock, const ClaimId& claim);

// The deadman's expiry: as inject_local_jog_release, except that a claim
// still engaging (where a release is refused) is left for a later try: true
// then.
bool expire_local_jog(const quodra_platform::channel::Sender<ack::Injected>& reducer, const mirror::Mirror& mirror,
                      const clock::RuntimeClock& clock, const ClaimId& claim);

// One jog step; blocks up to 2 s (the parts' engage wait) while the local
// claim engages. Besides build_action's limits, a step the robot's last
// command leaves no time for within one control period is refused; a
// nearer one is queued due when the declared speeds allow it.
JogStepResult jog(const JogParts& parts, const JogRequest& request);
// Keeps an armed claim for another second.
JogResult jog_heartbeat(const mirror::Mirror& mirror, const clock::RuntimeClock& clock, JogDeadman& deadman);
// Disarms the deadman and releases the local claim; blocks up to 2 s.
void release_jog(const JogParts& parts);
// Releases an engaged remote claim so that local commands may follow;
// blocks up to 2 s.
JogResult handoff_remote_to_local(const JogParts& parts);

// The protocol chunk of one jog step (seq = the jog-chunk counter's new
// value, emitted and observed at `t`).
quodra::v0::ActionChunk jog_chunk(quodra::v0::Action action, std::int64_t t, std::uint64_t seq);

}  // namespace quodra_runtime::jog
