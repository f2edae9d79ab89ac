// The session: the small records its threads hand to one another, the
// per-episode slots, and (with the builder) the session itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/descriptors.pb.h"
#include "quodra/v0/media.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra_controlplane/client.hpp"
#include "quodra_controlplane/transport.hpp"
#include "quodra_fsm/config.hpp"
#include "quodra_fsm/episode.hpp"
#include "quodra_fsm/event.hpp"
#include "quodra_gate/gate.hpp"
#include "quodra_gate/record.hpp"
#include "quodra_ingest/ring.hpp"
#include "quodra_media/media.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/chat.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/error.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/jog.hpp"
#include "quodra_runtime/media_uplink.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/plane_events.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_runtime/verbs.hpp"
#include "quodra_tripwire/tripwire.hpp"
#include "quodra_types/error.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/space.hpp"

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

// What an episode opening hands the reducer: the episode's task, the
// consumer end of its gate-record ring and the count of records its gate
// dropped (null: not counted), keyed by the episode so that only that
// episode's accepted opening adopts them.
struct OpeningHandoff {
  EpisodeId episode;
  TaskContext task;
  quodra_gate::record::RecordConsumer records;
  std::shared_ptr<const quodra_gate::record::DropCount> dropped;
};

// Deposited by the episode opening, taken by the reducer (move-only, so no
// get()).
class GateRecordHandoff {
 public:
  void put(OpeningHandoff h) {
    std::optional<OpeningHandoff> old;
    {
      std::lock_guard lk(m_);
      old = std::exchange(v_, std::move(h));
    }
  }
  std::optional<OpeningHandoff> take() {
    std::lock_guard lk(m_);
    return std::exchange(v_, std::nullopt);
  }

 private:
  std::mutex m_;
  std::optional<OpeningHandoff> v_;
};

// What went wrong with one episode's recording: the first failure's text
// (creating, writing or finishing its MCAP file, writing its sidecar,
// appending its manifest line, gate ticks dropped unrecorded, actions
// recorded without their values) and how many failures there were. Written by
// the reducer as they happen, read by the episode's handle.
class RecordingFailureSlot {
 public:
  // The reducer: the first failure's text, then the count after each one.
  void set_first(std::string text) {
    std::lock_guard lk(m_);
    if (!first_) first_ = std::move(text);
  }
  void set_count(std::uint64_t n) noexcept { count_.store(n, std::memory_order_release); }

  std::optional<std::string> first() const {
    std::lock_guard lk(m_);
    return first_;
  }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex m_;
  std::optional<std::string> first_;
  std::atomic<std::uint64_t> count_{0};
};

// The opening's failure slot, handed from the opener to the reducer with the
// episode it belongs to (an episode the reducer opens itself, a retake's
// successor, gets none and makes its own).
class RecordingFailureHandoff {
 public:
  void put(EpisodeId episode, std::shared_ptr<RecordingFailureSlot> slot) {
    std::pair<EpisodeId, std::shared_ptr<RecordingFailureSlot>> old;
    {
      std::lock_guard lk(m_);
      old = std::exchange(v_, {std::move(episode), std::move(slot)});
    }
  }
  // The slot put for `episode`, or null.
  std::shared_ptr<RecordingFailureSlot> take(const EpisodeId& episode) {
    std::lock_guard lk(m_);
    if (!v_.second || v_.first != episode) return nullptr;
    return std::exchange(v_.second, nullptr);
  }

 private:
  std::mutex m_;
  std::pair<EpisodeId, std::shared_ptr<RecordingFailureSlot>> v_;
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

// ---------------------------------------------------------------------------
// The running session: its builder, its shared record and the handle API
// callers hold.

namespace quodra_fsm::session {
struct SessionFsm;
}

namespace quodra_runtime::session {

using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::Phase;
using quodra_fsm::episode::PhaseKind;

// The exact hosted connector a session binds to.
struct ConnectorBinding {
  std::string customer_id;
  std::string project_id;
  std::string workspace_id;
  bool authorization_only = false;

  static ConnectorBinding make(std::string customer_id, std::string project_id, std::string workspace_id) {
    return ConnectorBinding{std::move(customer_id), std::move(project_id), std::move(workspace_id), false};
  }
  bool operator==(const ConnectorBinding&) const = default;
};

// ---------------------------------------------------------------- pieces of build, exposed for tests

inline constexpr std::string_view LOCAL_ACTOR_ID = "customer-loop";
inline constexpr std::string_view CLUTCH_SOURCE_NAME = "teleop-clutch";
inline constexpr std::size_t INTAKE_CAPACITY = 1024;
inline constexpr std::int64_t PLAYOUT_DELAY_NS = 20'000'000;
inline constexpr std::int64_t TRIPWIRE_PERIOD_NS = 10'000'000;

// The protocol features announced at registration, in their fixed order.
std::vector<std::string> announced_features(const std::optional<ConnectorBinding>& binding,
                                            const std::optional<ResetSpec>& default_pre_reset,
                                            const std::optional<ResetSpec>& default_post_reset,
                                            const quodra::v0::RobotDescription& robot, bool has_parts);

// The registration request the control-plane client sends on every
// connection (it fills in each attempt's nonce).
quodra::v0::RegisterRequest registration_template(std::string_view project,
                                                  const std::optional<ConnectorBinding>& binding,
                                                  const quodra::v0::RobotDescription& robot,
                                                  std::int64_t anchor_unix_ns, std::vector<std::string> features,
                                                  std::string_view session_id);

// The verb-wiring rule: the verb a session lacks ("hold" or "send"), none
// when it lacks nothing; MissingVerb when it lacks one while some control
// is wired.
std::expected<std::optional<std::string>, RuntimeError> check_verb_wiring(
    const quodra_fsm::config::HandoffPolicy& handoff, bool contains_delta, bool has_send, bool has_hold,
    bool has_media);

// Task metadata within bounds: at most 64 entries, keys of 1 to 128 bytes,
// values of at most 4096 bytes, at most 16384 bytes of keys and values.
bool task_metadata_ok(const std::map<std::string, std::string>& metadata);
inline constexpr std::string_view TASK_METADATA_BOUNDS =
    "expected at most 64 non-empty keys (128 bytes/key, 4096 bytes/value, 16384 bytes total)";

// "Some(" + the phase's debug form + ")", or "None".
std::string optional_phase_debug(const std::optional<Phase>& phase);

// ---------------------------------------------------------------- coordination with the reducer thread

// What the reducer thread tells the one opening in progress about its
// episode: every phase the episode reached since it opened (so a Ready that
// was passed quickly is never missed), whether the opening was refused, and
// whether the session is shutting down.
class OpeningWatch {
 public:
  struct View {
    bool armed = false;
    bool applied = false;   // the opening was applied
    bool refused = false;   // another episode was live
    bool replaced = false;  // applied, and the state machine has moved on to another episode
    bool closed = false;    // the reducer has stopped
    std::uint32_t seen = 0;  // one bit per PhaseKind reached
    std::optional<Phase> phase;
    // Resetting with a successful but unverified pre-reset, blocking
    // verification and no window open: nothing in the session can verify it.
    bool unverifiable = false;

    bool reached(PhaseKind k) const noexcept { return (seen >> static_cast<unsigned>(k)) & 1u; }
    bool reached_ready() const noexcept {
      return reached(PhaseKind::Ready) || reached(PhaseKind::Running) || reached(PhaseKind::Intervention) ||
             reached(PhaseKind::PostReset);
    }
  };

  // The opener, before it sends the opening, and when it is done.
  void arm(EpisodeId episode);
  void disarm();
  // The reducer thread.
  void on_refused(const EpisodeId& episode);
  void observe(const quodra_fsm::session::SessionFsm& fsm);
  void close();
  // The reducer thread: waiters look again (a step they wait on failed).
  void wake();

  View view() const;
  // Waits until `done` holds or `deadline_ns` (session clock, none: no
  // deadline) has passed; the view as it then is.
  View wait(const clock::RuntimeClock& clock, std::optional<std::int64_t> deadline_ns,
            const std::function<bool(const View&)>& done) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<EpisodeId> episode_;
  View v_;
  bool closed_ = false;
};

// The session's thread-handle list.
struct ThreadList {
  std::mutex m;
  std::condition_variable joined;  // a caller finished its joins
  std::vector<quodra_platform::thread::JoinHandle> handles;  // in start order
  // Session threads that called shutdown themselves: joined by a caller on
  // no session thread (or by the last handle), never by another session
  // thread, which may be the one they are joining.
  std::vector<quodra_platform::thread::JoinHandle> left;
  std::vector<std::thread::id> taken;  // threads being joined right now
  std::size_t joining = 0;             // callers joining right now
};

// ---------------------------------------------------------------- the shared record

// Filled once by build; never replaced. Everything a session thread uses is
// handed to it as a shared piece; no thread holds the record itself, so
// dropping the last Session handle stops and joins whatever still runs.
struct SessionInner {
  std::shared_ptr<quodra_gate::gate::GateShared> gate;
  std::shared_ptr<mirror::Mirror> mirror;
  // Set by build before any operation can run.
  std::optional<quodra_platform::channel::Sender<ack::Injected>> injected;
  std::optional<quodra_platform::channel::Sender<StampedProprioReport>> proprio;
  std::shared_ptr<jog::LatestJoints> latest_joints;
  std::shared_ptr<const std::vector<std::string>> declared_parts;
  std::shared_ptr<pumps::IntakeProducerLock> gate_intake;
  std::shared_ptr<const quodra_types::space::ActionSpace> action_space;
  std::shared_ptr<pumps::InterventionStreamState> stream_state;
  std::shared_ptr<chat::ChatInbox> chat;
  std::shared_ptr<plane_events::PlaneEvents> plane_events;
  std::shared_ptr<GateRecordHandoff> gate_records;
  std::shared_ptr<RecordingFailureHandoff> recording_failures;
  std::shared_ptr<TaskContextSlot> task_context;
  std::optional<ResetSpec> default_pre_reset;
  std::optional<ResetSpec> default_post_reset;
  std::shared_ptr<OpeningEpisodeSlot> opening_episode;
  std::shared_ptr<ResetSpecsSlot> reset_specs;
  ThreadList threads;
  quodra_tripwire::ShutdownToken tripwire_token;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> camera_dimensions;
  std::shared_ptr<verbs::VerbDispatch> verbs;
  std::shared_ptr<quodra_controlplane::client::ControlPlaneClient> plane;
  clock::RuntimeClock clock;
  std::atomic<std::uint64_t> jog_seq{0};
  std::optional<std::string> missing_verb;
  bool reset_verification_optimistic = false;

  // Not in the list above because their owners come later: the media
  // plane (media intake and uplink) and the dispatched-action sender (the
  // bypass pump).
  std::shared_ptr<quodra_media::MediaPlane> media;
  std::optional<quodra_platform::channel::Sender<pumps::DispatchedAction>> dispatched_actions;

  // ---- Local controls and camera uplinks (session_local.cpp).
  // The local jog claim ("ui-jog-" and 32 hex digits).
  quodra_types::ids::ClaimId jog_claim;
  // Releases the local claim a second after the last jog or heartbeat.
  std::shared_ptr<jog::JogDeadman> jog_deadman;
  // Per camera name: its uplink, and its depth-preview uplink (media plane
  // only). Filled before any thread starts, never changed.
  media_uplink::UplinkMap camera_uplinks;
  media_uplink::UplinkMap depth_uplinks;
  // Set once a depth preview was dropped for want of a media plane (said
  // once).
  std::atomic<bool> depth_preview_unsent_said{false};
  // ---- end of local controls

  // Shared with the reducer thread.
  std::shared_ptr<OpeningWatch> opening_watch;
  // Openings run one at a time; a second opener is refused at once.
  std::mutex opening;
  quodra_types::ids::SessionId session_id;

  explicit SessionInner(clock::RuntimeClock c) : clock(std::move(c)) {}
  SessionInner(const SessionInner&) = delete;
  SessionInner& operator=(const SessionInner&) = delete;
  // Stops and joins whatever still runs (shutdown, if nobody called it).
  ~SessionInner();
};

class Episode;
class Session;
struct EpisodeOptions;
struct AgentOutcome;

// Lets the caller of an opening take it back while the opening still waits
// out the previous episode's post-reset (which may last minutes). Exactly
// one side wins: withdrawn (the opening sends nothing and fills no slot) or
// gone ahead (the opening runs as any other; what it opens is the caller's
// to end).
class OpeningWithdrawal {
 public:
  // The caller: true when the opening will open nothing, false when it had
  // already gone ahead. Wakes the opening's wait.
  bool withdraw(const Session& session);
  bool withdrawn() const noexcept { return state_.load() == WITHDRAWN; }
  // The opening, before it publishes anything: false once withdrawn.
  bool go_ahead() noexcept;

 private:
  static constexpr int PENDING = 0, WITHDRAWN = 1, GONE_AHEAD = 2;
  std::atomic<int> state_{PENDING};
};

// A shared handle to one running session; copies are cheap.
class Session {
 public:
  Session() = default;
  explicit Session(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<SessionInner>& inner() const noexcept { return inner_; }
  explicit operator bool() const noexcept { return inner_ != nullptr; }

  mirror::Status status() const;
  quodra_types::time::Stamp stamp() const;
  const quodra_types::ids::SessionId& id() const;

  // Episodes.
  std::expected<Episode, RuntimeError> start_episode_with(std::string task, EpisodeOptions options) const;
  // The same, for a caller that may withdraw it; none when it was withdrawn.
  std::optional<std::expected<Episode, RuntimeError>> start_episode_with(std::string task, EpisodeOptions options,
                                                                         OpeningWithdrawal& withdrawal) const;
  // Returns once the episode is terminal or not live, or at shutdown;
  // fails with ReducerStopped when nothing can end it any more, and with
  // StepFailed when applying the termination failed.
  std::expected<void, RuntimeError> terminate_episode(const EpisodeId& episode, Outcome outcome,
                                                      std::string reason) const;
  // True once the episode is terminal, in its post-reset, no longer the
  // live one, or nothing can move it any more (shutdown, a stopped reducer).
  bool episode_done(const EpisodeId& episode) const;
  std::expected<AgentOutcome, RuntimeError> run_agent(std::string prompt, std::int64_t timeout_ns,
                                                      EpisodeOptions options) const;
  std::expected<Episode, RuntimeError> start_hosted_episode(std::map<std::string, std::string> task_metadata) const;

  // Chat.
  std::expected<void, RuntimeError> submit_chat(std::string request_id, std::string text) const;
  std::vector<quodra::v0::ChatEvent> chat_events(std::string_view request_id, std::uint64_t after_sequence,
                                                 std::int64_t timeout_ns) const;

  // ---- Plane services: named task sessions, workspace artifacts and
  // calibration measurements (plane_events.cpp). A request is checked, then
  // refused unless its feature was negotiated, then sent on the gate stream;
  // the queries wait on the plane-event inboxes (time-outs clamped to 30 s).
  std::expected<void, RuntimeError> submit_task_session(quodra::v0::TaskSessionRequest request) const;
  std::vector<quodra::v0::TaskSessionEvent> task_session_events(std::string_view request_id,
                                                                std::uint64_t after_sequence,
                                                                std::int64_t timeout_ns) const;
  std::expected<void, RuntimeError> request_workspace_artifact(quodra::v0::WorkspaceArtifactRequest request) const;
  std::vector<quodra::v0::WorkspaceArtifactReady> workspace_artifact_events(std::string_view request_id,
                                                                            std::int64_t timeout_ns) const;
  std::expected<void, RuntimeError> submit_calibration_measurement(
      quodra::v0::CalibrationMeasurement measurement) const;
  std::vector<quodra::v0::CalibrationUpdate> calibration_updates(std::string_view calibration_id,
                                                                 std::uint64_t after_sequence,
                                                                 std::int64_t timeout_ns) const;
  std::vector<plane_events::CursorRequest> calibration_measurement_requests(std::uint64_t cursor,
                                                                            std::int64_t timeout_ns) const;
  // ---- end of plane services

  // ---- Local controls, reports, frames and priority requests
  // (session_local.cpp). Jog refusals are values; after shutdown the jog
  // operations refuse with ShuttingDown, hold and e-stop requests with
  // RuntimeError::ShuttingDown.
  // One jog step through the local claim; blocks up to 2 s while it engages.
  jog::JogStepResult jog(const jog::JogRequest& request) const;
  // Keeps an armed local claim for another second.
  jog::JogResult jog_heartbeat() const;
  // Disarms the deadman and releases the local claim; blocks up to 2 s.
  void release_jog() const;
  // Releases an engaged remote claim so that local commands may follow;
  // blocks up to 2 s.
  jog::JogResult handoff_remote_to_local() const;
  // A proprioceptive report of one part ("" for the whole robot);
  // ShuttingDown once shutdown has begun.
  std::expected<void, RuntimeError> report_proprio(ProprioReport report) const;
  // Camera frames: RGB8 (or BGR8) at the camera's declared size. A camera
  // without an uplink accepts and drops its frames; a depth preview without
  // a media plane is dropped, which is said once. A valid frame after
  // shutdown has begun fails with ShuttingDown.
  std::expected<void, RuntimeError> validate_camera_frame(std::string_view camera,
                                                          const media_uplink::CameraFrame& frame) const;
  std::expected<void, RuntimeError> publish_frame(std::string_view camera, media_uplink::CameraFrame frame) const;
  std::expected<void, RuntimeError> publish_depth_preview(std::string_view camera,
                                                          media_uplink::CameraFrame frame) const;
  // Frames of the camera's uplink lost to overflow or failures (0 when it
  // has none).
  std::uint64_t camera_dropped(std::string_view camera) const;
  // The priority path to the hold and e-stop verbs (served before any
  // queued verb); neither waits for the verb.
  std::expected<void, RuntimeError> request_hold(std::string_view reason) const;
  std::expected<void, RuntimeError> request_estop() const;
  // After request_estop: waits (briefly, bounded) until the state machine
  // has applied it, so that the episode's end shows when the caller looks.
  void wait_estop_taken() const;
  // ---- end of local controls

  // Stops the session: closes the chat turn, publishes shutdown, stops the
  // verb thread and waits for the verb in progress (and an e-stop or hold
  // raised before) to return, and joins the session's threads in start
  // order. Safe from any thread, a session thread included (a thread never
  // joins itself; on a session thread the verb is not waited for).
  void shutdown() const;

 private:
  std::shared_ptr<SessionInner> inner_;
};

// Sends one event to the reducer, applied only while `episode` is live.
void inject_for(const SessionInner& s, const EpisodeId& episode, quodra_fsm::event::SessionEvent event);
// inject_for, for a caller that waits on the event: the reply tells it when
// applying the event failed.
std::shared_ptr<ack::StepReply> inject_waited(const SessionInner& s, const EpisodeId& episode,
                                              quodra_fsm::event::SessionEvent event);
// The error a caller answers with when a step it waited on failed.
RuntimeError step_failed_error(const ack::StepReply& reply);
// Sends one event to the reducer, unguarded.
void inject(const SessionInner& s, quodra_fsm::event::SessionEvent event);

// Why an opening made on the calling thread would be refused before
// anything else is looked at: the thread runs one of this session's reset
// hooks, which the opening would wait for.
std::optional<RuntimeError> opening_refusal(const SessionInner& s);

// The shutdown steps on a session record (idempotent).
void shutdown_inner(SessionInner& s);
// What the jog operations use of a session record (references into it).
jog::JogParts local_jog_parts(SessionInner& s);

// ---------------------------------------------------------------- episodes

// Per reset phase: absent inherits the session's default, an empty spec
// disables the phase, a spec replaces it for this episode.
struct EpisodeOptions {
  std::optional<quodra_fsm::event::AgentInvite> agent;
  std::optional<std::optional<ResetSpec>> pre_reset;
  std::optional<std::optional<ResetSpec>> post_reset;
  std::map<std::string, std::string> task_metadata;
};

// Why a remote reset (a window) of an opening with `options` could never be
// answered: the session has no control plane, does not announce the
// feature "quodra.v0.reset.remote", or its plane registered without it.
// None when it can be, or when `test_hooks_answer` (the test hooks stand
// in for the plane).
std::optional<std::string> remote_reset_refusal(const SessionInner& s, const EpisodeOptions& options,
                                                bool test_hooks_answer);

// The caller's handle of one episode. Tick its gate from one thread at a
// time.
class Episode {
 public:
  // `estops_seen`: the session's e-stop count when the episode began
  // opening (none: now); an e-stop after it holds the gate for good.
  Episode(clock::RuntimeClock clock, std::shared_ptr<quodra_gate::gate::GateShared> shared,
          quodra_gate::record::RecordProducer records, EpisodeId id, Session session,
          std::shared_ptr<const RecordingFailureSlot> recording = nullptr,
          std::shared_ptr<quodra_gate::record::DropCount> dropped = nullptr,
          std::optional<std::uint64_t> estops_seen = std::nullopt)
      : gate_(std::move(clock), std::move(shared), std::move(records), std::move(dropped), estops_seen),
        id_(std::move(id)),
        session_(std::move(session)),
        recording_(std::move(recording)) {}
  Episode(Episode&&) noexcept = default;

  // One control tick. The first one also tells the state machine that the
  // caller started driving.
  quodra_gate::gate::GateDecision gate(std::span<const double> action,
                                       std::optional<std::span<const double>> observation = std::nullopt,
                                       std::optional<double> gripper = std::nullopt);
  bool done() const { return session_.episode_done(id_); }
  const EpisodeId& id() const noexcept { return id_; }
  const Session& session() const noexcept { return session_; }
  bool first_tick_sent() const noexcept { return first_tick_sent_; }
  std::uint64_t records_dropped() const noexcept { return gate_.records_dropped(); }
  std::uint64_t tick_count() const noexcept { return gate_.tick_count(); }
  // The first failure of this episode's recording; none while nothing failed.
  std::optional<std::string> recording_error() const { return recording_ ? recording_->first() : std::nullopt; }
  std::uint64_t recording_failures() const noexcept { return recording_ ? recording_->count() : 0; }

 private:
  quodra_gate::gate::Gate<clock::RuntimeClock> gate_;
  EpisodeId id_;
  Session session_;
  std::shared_ptr<const RecordingFailureSlot> recording_;
  bool first_tick_sent_ = false;
};

struct AgentOutcome {
  Outcome outcome = Outcome::Abort;
  EpisodeId episode_id;
  std::optional<std::string> recording_ref;
  std::string detail;
};

AgentOutcome assemble_agent_outcome(Outcome outcome, EpisodeId episode, const mirror::Status& status);

// Test hooks: inject claim and reset-window events as the plane's directives
// would.
void release_claim(const Session& s, std::string claim_id);
void grant_and_engage(const Session& s, std::string claim_id, std::string source, ActorKind kind);
void reset_window_engage(const Session& s, std::string claim_id, std::string source, ActorKind kind);
void reset_window_complete(const Session& s, std::string claim_id, bool ok, std::optional<bool> verified);

// ---- Test-hook support for loopback sessions (session_local.cpp): what the
// Python hooks need the runtime to do, on the runtime's own paths.

// A locally built chunk into the gate's intake under the active claim
// (dropped without one), with the plane's validation and once-per-claim
// refusals.
void push_intervention_chunk(const Session& s, const quodra::v0::ActionChunk& chunk);

inline constexpr std::string_view TEST_CHUNK_SOURCE = "quodra.testing";
inline constexpr std::string_view TEST_TELEOP_TOO_WIDE = "push_teleop takes at most 6 values (linear xyz + angular xyz)";
inline constexpr std::string_view NO_LIVE_EPISODE_TO_MARK = "no live episode for a MARK_DONE to address";

// One intervention step in the wire shape the declared space calls for,
// offset by `offset_ns`, as a one-step chunk from "quodra.testing".
// `next_seq` is called only once the values fit the space.
std::expected<quodra::v0::ActionChunk, quodra_types::error::TypesError> test_step_chunk(
    const quodra_types::space::ActionSpace& space, std::span<const double> values,
    std::optional<std::string_view> part, std::optional<double> gripper, std::int64_t offset_ns,
    std::optional<std::span<const double>> velocity_feedforward, const std::function<std::uint64_t()>& next_seq);

// The pose packet a teleoperator console sends: one twist for the sole
// part (linear xyz, angular xyz; missing values 0), the gripper when given,
// clutch engaged. None for more than 6 values.
std::optional<quodra::v0::TeleopStreamPacket> test_teleop_packet(std::span<const double> values,
                                                                 std::optional<double> gripper, std::uint64_t seq);
// Sends it from the loopback far end on the teleoperation pose topic, where
// the session's media intake reads it.
std::expected<void, quodra_media::MediaError> push_test_teleop(const quodra_media::LoopbackFarEnd& far_end,
                                                               const quodra::v0::TeleopStreamPacket& packet);

// The payload of every frame the far end received on the track named
// `camera`, in publish order.
std::vector<quodra_media::Bytes> test_frames(const quodra_media::LoopbackFarEnd& far_end, std::string_view camera);

// Ends the live episode (the status's) as a plane's mark-done directive
// would, through its terminal state and any post-reset; false when no
// episode is live.
bool mark_live_episode_done(const Session& s, Outcome outcome, std::string reason);

// ---------------------------------------------------------------- the builder

// Makes now what a session's threads would otherwise make on first use under
// a lock (protobuf's descriptors, the JSON pool, the core count, the wait
// clock): a fork() that caught a thread making one would leave the child
// waiting on that lock for good. `build` calls it before it starts any
// thread; a caller that lets other threads run during the build calls it
// first. Cheap after the first call.
void prepare_process();

class SessionBuilder {
 public:
  explicit SessionBuilder(std::string project);
  static SessionBuilder make(std::string project) { return SessionBuilder(std::move(project)); }

  SessionBuilder& robot(quodra::v0::RobotDescription robot);
  SessionBuilder& control(verbs::ControlRegistry control);
  SessionBuilder& recording_dir(const std::filesystem::path& dir);
  SessionBuilder& pre_reset(std::optional<ResetSpec> spec);
  SessionBuilder& post_reset(std::optional<ResetSpec> spec);
  SessionBuilder& connector_binding(ConnectorBinding binding);
  SessionBuilder& media(std::shared_ptr<quodra_media::MediaPlane> media);
  SessionBuilder& transport(std::shared_ptr<quodra_controlplane::transport::ControlTransport> transport);

  // Consumes the builder. Everything started before a failure is stopped
  // and joined again before the error is returned.
  std::expected<Session, RuntimeError> build() &&;

  // Written directly (no setters).
  quodra_fsm::config::HandoffPolicy handoff;  // hold-first
  bool lease_enforcement_advisory = true;
  bool reset_verification_optimistic = false;
  // Tests only: a clock to use instead of capturing the session clock.
  std::optional<clock::RuntimeClock> clock_for_tests;
  // Tests only: the reducer's seam, called with each event before it
  // applies; what it throws is handled as a failing step.
  std::function<void(const ack::Injected&)> before_step_for_tests;
  // Tests only: the reducer's seam after a transition, before it is
  // published; what it throws is handled as a step that failed half way.
  std::function<void(const ack::Injected&)> after_transition_for_tests;

 private:
  std::string project_;
  std::optional<quodra::v0::RobotDescription> robot_;
  verbs::ControlRegistry control_;
  std::optional<std::filesystem::path> recording_dir_;
  std::shared_ptr<quodra_controlplane::transport::ControlTransport> transport_;
  std::optional<ConnectorBinding> binding_;
  std::shared_ptr<quodra_media::MediaPlane> media_;
  std::vector<quodra_tripwire::Tripwire> tripwires_;
  std::optional<ResetSpec> pre_reset_;
  std::optional<ResetSpec> post_reset_;
  std::string clutch_source_name_{CLUTCH_SOURCE_NAME};
  ActorKind clutch_actor_kind_ = ActorKind::Teleoperator;
};

// The tripwire evaluator's two adapters.
class RecordObsSource final : public quodra_tripwire::ObsSource {
 public:
  explicit RecordObsSource(std::shared_ptr<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>> slot)
      : slot_(std::move(slot)) {}
  std::optional<quodra_tripwire::ObsSnapshot> latest() override;

 private:
  std::shared_ptr<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>> slot_;
};

class Sink final : public quodra_tripwire::TripwireSink {
 public:
  explicit Sink(std::shared_ptr<verbs::VerbDispatch> verbs) : verbs_(std::move(verbs)) {}
  void request(quodra_tripwire::TripwireFire fire) override;

 private:
  std::shared_ptr<verbs::VerbDispatch> verbs_;
};

}  // namespace quodra_runtime::session
