// The session: the small records its threads hand to one another, the
// per-episode slots, and (with the builder) the session itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quodra_gate/record.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_runtime::session {

using quodra_types::ids::EpisodeId;
using quodra_types::provenance::ActorKind;

// What a reset hook returns.
struct HookResult {
  bool ok = false;
  std::optional<bool> verified;
};

// A reset hook: takes the live episode's task text. Implementations are
// called on one thread at a time and must be shareable between threads.
class ResetHook {
 public:
  virtual ~ResetHook() = default;
  virtual HookResult run(const std::string& task) = 0;
};

struct ResetSpecCases {
  struct Hook {
    std::shared_ptr<ResetHook> hook;
    bool operator==(const Hook&) const = default;
  };
  // A remote reset window (a teleoperator or an agent).
  struct Window {
    std::string prompt;  // may be empty
    std::int64_t timeout_ns = 0;
    ActorKind kind = ActorKind::Teleoperator;
    bool operator==(const Window&) const = default;
  };
  using Variant = std::variant<Hook, Window>;
};

// One reset phase; an absent optional means the phase does not exist.
class ResetSpec : public quodra_platform::tagged::Tagged<ResetSpecCases> {
 public:
  using Tagged::Tagged;
  bool is_remote() const noexcept { return is<Window>(); }
  bool operator==(const ResetSpec&) const = default;
};

struct EpisodeResetSpecs {
  EpisodeId episode_id;
  std::optional<ResetSpec> pre_reset;
  std::optional<ResetSpec> post_reset;
};

// A value under its own mutex, held only to copy or replace it.
template <class T>
class Slot {
 public:
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard lk(m_);
      old = std::exchange(v_, std::move(v));
    }
  }
  // Takes the value, leaving a default one.
  T take() {
    std::lock_guard lk(m_);
    return std::exchange(v_, T{});
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

// The live episode's task.
struct TaskContext {
  std::string task;
  std::map<std::string, std::string> task_metadata;
};

using ResetSpecsSlot = Slot<std::optional<EpisodeResetSpecs>>;
using TaskContextSlot = Slot<TaskContext>;
using OpeningEpisodeSlot = Slot<std::optional<EpisodeId>>;

// The consumer end of each new episode's gate-record ring, deposited by the
// episode opening and taken by the reducer (move-only, so no get()).
class GateRecordHandoff {
 public:
  void put(quodra_gate::record::RecordConsumer c) {
    std::optional<quodra_gate::record::RecordConsumer> old;
    {
      std::lock_guard lk(m_);
      old = std::exchange(v_, std::move(c));
    }
  }
  std::optional<quodra_gate::record::RecordConsumer> take() {
    std::lock_guard lk(m_);
    return std::exchange(v_, std::nullopt);
  }

 private:
  std::mutex m_;
  std::optional<quodra_gate::record::RecordConsumer> v_;
};

struct Pose {
  double x = 0, y = 0, z = 0;
  double qx = 0, qy = 0, qz = 0, qw = 1;
  std::string frame_id;
  bool operator==(const Pose&) const = default;
};

// Each present field patches the part's latest sample in the reducer.
struct ProprioReport {
  std::string part;  // "" for a robot without parts
  std::optional<std::vector<double>> joint_positions;
  std::optional<std::vector<double>> joint_velocities;
  std::optional<Pose> ee_pose;
  std::optional<double> gripper;
};

struct StampedProprioReport {
  ProprioReport report;
  std::int64_t t_ns = 0;       // session-monotonic
  std::int64_t t_unix_ns = 0;  // from the same stamp
};

}  // namespace quodra_runtime::session
