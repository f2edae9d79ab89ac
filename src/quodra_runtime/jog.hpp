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
  };
  using Variant = std::variant<NoRunningEpisode, AgentInvitedEpisode, ConflictingClaim, TakeoverUnavailable,
                               EngageRefused, PartRequired, UnknownPart, UnsupportedSpace, MissingProprio,
                               ProprioDimension, InvalidProprio, InvalidRequest, DeadmanInactive, ShuttingDown>;
};

// Why a jog, heartbeat or handoff was refused.
class JogRefusal : public quodra_platform::tagged::Tagged<JogRefusalCases> {
 public:
  using Tagged::Tagged;
  // The code Python reports: "no_running_episode", ..., "shutting_down".
  std::string_view code() const noexcept;
  std::string display() const;
  bool operator==(const JogRefusal&) const = default;
};

using JogResult = std::expected<void, JogRefusal>;

// The protocol action of one jog step: the request checked, the part
// addressed, the target computed (from the latest joint positions for a
// joint jog).
std::expected<quodra::v0::Action, JogRefusal> build_action(const JogRequest& request,
                                                           const quodra_types::space::ActionSpace& space,
                                                           const LatestJoints& latest);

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
// claim engages.
JogResult jog(const JogParts& parts, const JogRequest& request);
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
