// The status mirror: the one place where the running session publishes what
// it is doing. Writers change the status under one mutex and wake every
// waiter; readers copy it; API calls block on it until a predicate holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quodra_fsm/episode.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/outcome.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_runtime::mirror {

using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::Phase;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;
using quodra_types::outcome::GateMode;
using quodra_types::provenance::ProvenanceTag;

// From one quodra.v0.ResetProgress.
struct ResetProgressStatus {
  std::string strategy;
  std::string detail;
  std::int32_t phase = 0;  // 0..4; any other received value is kept as 0
  bool operator==(const ResetProgressStatus&) const = default;
};

// From one quodra.v0.AgentTaskUpdate.
struct AgentTaskStatus {
  std::string episode_id;  // as received
  std::string detail;
  std::string recording_ref;
  std::int32_t kind = 0;  // quodra.v0.AgentTaskUpdateKind value
  bool operator==(const AgentTaskStatus&) const = default;
};

struct Status {
  // Written by the reducer after every applied event.
  std::optional<EpisodeId> episode_id;
  std::optional<Phase> episode_state;
  std::optional<GateMode> gate_mode;
  bool claim_active = false;
  std::optional<ClaimId> active_claim_id;
  std::uint64_t claim_generation = 0;
  std::optional<ProvenanceTag> provenance;
  std::optional<Outcome> terminal_outcome;
  std::optional<Outcome> pinned_outcome;
  bool post_reset_failed = false;
  // Why the episode's reset phase failed, when it did.
  std::optional<quodra_fsm::episode::ResetFailure> reset_failure;
  bool agent_invited = false;
  bool agent_engaged = false;
  bool agent_invite_lapsed = false;
  bool plane_connected = false;
  // The plane registration that granted the active claim; none for a local
  // claim or without a claim.
  std::optional<std::string> claim_plane_session;
  // Steps of a plane that is gone are held back (the partition hold).
  bool plane_steps_held = false;
  // Which declared grants the state machine's grant health holds revoked,
  // by grant index; null until the first publication.
  std::shared_ptr<const std::vector<bool>> grants_revoked;
  // Written by the plane pump.
  bool plane_registered = false;
  bool connector_binding_negotiated = false;
  bool connector_binding_refused = false;
  std::string connector_registration_detail;
  std::optional<std::string> connector_registration_error_code;
  bool obs_stills_negotiated = false;
  bool parts_negotiated = false;
  bool motion_feedforward_negotiated = false;
  bool chat_negotiated = false;
  bool task_sessions_negotiated = false;
  bool calibration_measurements_negotiated = false;
  bool workspace_artifacts_negotiated = false;
  bool hosted_runs_negotiated = false;
  bool reset_remote_negotiated = false;
  std::optional<ResetProgressStatus> reset_progress;
  std::optional<AgentTaskStatus> agent_task;
  // Written by shutdown; never cleared.
  bool shutdown = false;
  // E-stop requests the state machine has applied, counted as the verb
  // dispatch tells them (VerbDispatch::estops_told).
  std::uint64_t estops_taken = 0;
  // Set when the reducer thread ended other than by shutdown; never
  // cleared. Nothing the session's state would answer can come any more.
  bool reducer_stopped = false;
  // Set once the reducer thread has ended, by shutdown or not: the record
  // it had open is closed. Never cleared.
  bool reducer_ended = false;
  // Written by the builder.
  bool estop_unregistered = false;

  bool operator==(const Status&) const = default;
};

// The longest prefix of at most `max` bytes that ends on a UTF-8 character
// boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

class Mirror {
 public:
  static std::shared_ptr<Mirror> make();

  // A copy of the whole status.
  Status read() const;
  // Its `shutdown` alone, without copying the rest.
  bool shutting_down() const;
  // Applies `change` under the lock and wakes every waiter. `change` must do
  // nothing but modify the status (no lock, no send, no callback).
  void update(const std::function<void(Status&)>& change);
  // Wakes every waiter to look again, nothing changed. The lock is taken
  // first, so a waiter whose predicate reads a flag of its own that was set
  // before this call cannot miss the wake-up.
  void wake() const noexcept;
  // Blocks until `pred` holds, shutdown is set or the reducer has stopped;
  // returns the status as it was when the wait ended.
  Status wait_until(const std::function<bool(const Status&)>& pred) const;
  // The same, also ending once `timeout_ns` (saturating) has passed on
  // `clock`.
  Status wait_until_for(const clock::RuntimeClock& clock, std::int64_t timeout_ns,
                        const std::function<bool(const Status&)>& pred) const;
  // The reducer thread has ended: sets `reducer_stopped` (unless shutdown
  // is set) and wakes every waiter. Never throws.
  void mark_reducer_stopped() noexcept;
  // Blocks until the reducer thread has ended, shutdown or not, for at most
  // `timeout`; whether it has.
  bool wait_reducer_ended(std::chrono::nanoseconds timeout) const;

 private:
  Mirror() = default;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Status status_;
};

}  // namespace quodra_runtime::mirror
