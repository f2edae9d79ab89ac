// SessionBuilder: validates the configuration, prepares the recording
// directory, assembles the shared record and starts the session's threads in
// their fixed order.
#include <cmath>
#include <system_error>
#include <utility>

#include <absl/strings/str_cat.h>
#include <sys/stat.h>

#include "quodra_controlplane/client.hpp"
#include "quodra_controlplane/grpc.hpp"
#include "quodra_fsm/session.hpp"
#include "quodra_platform/mcap.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_platform/uuid.hpp"
#include "quodra_runtime/hosted_runs.hpp"
#include "quodra_runtime/media_intake.hpp"
#include "quodra_runtime/media_uplink.hpp"
#include "quodra_runtime/plane_pump.hpp"
#include "quodra_runtime/record.hpp"
#include "quodra_runtime/reducer.hpp"
#include "quodra_runtime/reset_pump.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_sidecar/writer.hpp"

namespace quodra_runtime::session {

namespace pb = quodra::v0;
using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;
using quodra_platform::channel::unbounded;

// ---------------------------------------------------------------- features and registration

namespace {

bool camera_has_stills(const pb::CameraDescription& camera) {
  return camera.has_stream() && camera.stream().has_still_fps() && camera.stream().still_fps() > 0;
}

}  // namespace

std::vector<std::string> announced_features(const std::optional<ConnectorBinding>& binding,
                                            const std::optional<ResetSpec>& default_pre_reset,
                                            const std::optional<ResetSpec>& default_post_reset,
                                            const pb::RobotDescription& robot, bool has_parts) {
  std::vector<std::string> f = {
      "quodra.v0.core",
      "quodra.v0.reset",
      "quodra.v0.plane.acks",
      "quodra.v0.agent",
      "quodra.v0.agent.chat",
      "quodra.v0.task.sessions",
      "quodra.v0.calibration.measurements",
      "quodra.v0.workspace.artifacts",
      "quodra.v0.motion.feedforward",
  };
  if (!(binding && binding->authorization_only)) f.emplace_back("quodra.v0.hosted.runs");
  if (binding) f.emplace_back("quodra.v0.connector.binding");
  if (default_post_reset) f.emplace_back("quodra.v0.reset.phases");
  if ((default_pre_reset && default_pre_reset->is_remote()) || (default_post_reset && default_post_reset->is_remote())) {
    f.emplace_back(quodra_controlplane::transport::feature::RESET_REMOTE);
  }
  for (const auto& camera : robot.cameras()) {
    if (camera_has_stills(camera)) {
      f.emplace_back("quodra.v0.obs.stills");
      break;
    }
  }
  if (has_parts) f.emplace_back("quodra.v0.parts");
  return f;
}

pb::RegisterRequest registration_template(std::string_view project, const std::optional<ConnectorBinding>& binding,
                                          const pb::RobotDescription& robot, std::int64_t anchor_unix_ns,
                                          std::vector<std::string> features, std::string_view session_id) {
  pb::RegisterRequest r;
  r.set_project(binding ? binding->project_id : std::string(project));
  // The platform this process really runs on ("linux/x86_64"), as every
  // connection's metadata says too.
  *r.mutable_client() = quodra_controlplane::grpc::client_info();
  *r.mutable_robot() = robot;
  r.mutable_clock_anchor()->set_monotonic_ns(0);
  r.mutable_clock_anchor()->set_unix_ns(anchor_unix_ns);
  for (auto& f : features) r.add_feature_flags(std::move(f));
  r.set_session_nonce(std::string(session_id));
  if (binding) {
    r.set_customer_id(binding->customer_id);
    r.set_workspace_id(binding->workspace_id);
    r.set_authorization_only(binding->authorization_only);
  }
  return r;
}

std::expected<std::optional<std::string>, RuntimeError> check_verb_wiring(
    const quodra_fsm::config::HandoffPolicy& handoff, bool contains_delta, bool has_send, bool has_hold,
    bool has_media) {
  using H = quodra_fsm::config::HandoffPolicy;
  const bool needs_hold = handoff.is<H::HoldFirst>() || (handoff.is<H::Immediate>() && contains_delta);
  std::optional<std::string> missing;
  if (needs_hold && !has_hold) {
    missing = "hold";
  } else if (!has_send) {
    missing = "send";
  }
  if (!missing || !(has_send || has_hold || has_media)) return missing;
  if (*missing == "hold") {
    return std::unexpected(RuntimeError(
        RuntimeError::MissingVerb{"hold", "handoff HOLD_FIRST", "choose a different handoff policy"}));
  }
  return std::unexpected(RuntimeError(RuntimeError::MissingVerb{
      "send", "a wired media plane or a registered `hold` verb (bypass/intervention dispatch)", "remove that wiring"}));
}

bool task_metadata_ok(const std::map<std::string, std::string>& metadata) {
  if (metadata.size() > 64) return false;
  std::size_t total = 0;
  for (const auto& [k, v] : metadata) {
    if (k.empty() || k.size() > 128 || v.size() > 4096) return false;
    total += k.size() + v.size();
  }
  return total <= 16384;
}

std::string optional_phase_debug(const std::optional<Phase>& phase) {
  return phase ? absl::StrCat("Some(", phase->debug(), ")") : std::string("None");
}

// ---------------------------------------------------------------- setters

SessionBuilder::SessionBuilder(std::string project) : project_(std::move(project)) {}

SessionBuilder& SessionBuilder::robot(pb::RobotDescription robot) {
  robot_ = std::move(robot);
  return *this;
}
SessionBuilder& SessionBuilder::control(verbs::ControlRegistry control) {
  control_ = std::move(control);
  return *this;
}
SessionBuilder& SessionBuilder::recording_dir(const std::filesystem::path& dir) {
  recording_dir_ = dir;
  return *this;
}
SessionBuilder& SessionBuilder::pre_reset(std::optional<ResetSpec> spec) {
  pre_reset_ = std::move(spec);
  return *this;
}
SessionBuilder& SessionBuilder::post_reset(std::optional<ResetSpec> spec) {
  post_reset_ = std::move(spec);
  return *this;
}
SessionBuilder& SessionBuilder::connector_binding(ConnectorBinding binding) {
  binding_ = std::move(binding);
  return *this;
}
SessionBuilder& SessionBuilder::media(std::shared_ptr<quodra_media::MediaPlane> media) {
  media_ = std::move(media);
  return *this;
}
SessionBuilder& SessionBuilder::transport(std::shared_ptr<quodra_controlplane::transport::ControlTransport> transport) {
  transport_ = std::move(transport);
  return *this;
}

// ---------------------------------------------------------------- build

namespace {

RuntimeError recording_dir_error(const std::filesystem::path& dir, int os_error, std::string message) {
  return RuntimeError(RuntimeError::RecordingDir{os_error, std::move(message), dir.string()});
}

// What the manifest's path holds when it is not a regular file (after
// symbolic links), or nothing: lines appended there would reach no reader,
// and a FIFO would block the append for good.
const char* not_a_file(const std::filesystem::path& manifest) {
  struct stat st {};
  if (::stat(manifest.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "another kind of file";
}

// A verb the description grants the plane but nothing would run: said once
// per verb, since a request for it changes nothing on the robot.
void warn_granted_without_callable(const std::vector<quodra_types::grants::Grant>& grants,
                                   const verbs::ControlRegistry& control) {
  using quodra_types::grants::Verb;
  constexpr quodra_platform::log::Logger log{"quodra_runtime::session"};
  struct Unwired {
    Verb verb;
    std::string_view granted;
    std::string_view callable;
    bool wired;
  };
  const Unwired verbs[] = {
      {Verb::Estop, "VERB_ESTOP", "estop", control.estop.has_value()},
      {Verb::Home, "VERB_HOME", "home", control.home != nullptr},
      {Verb::Resume, "VERB_RESUME", "resume", control.resume != nullptr},
  };
  for (const Unwired& v : verbs) {
    if (v.wired) continue;
    for (const auto& g : grants) {
      if (g.verb != v.verb) continue;
      std::string text = std::string("the robot description grants ")
                             .append(v.granted)
                             .append(", but no `")
                             .append(v.callable)
                             .append("` callable was given");
      if (v.verb == Verb::Estop) {
        text.append(": a request for it will not reach the robot");
      } else {
        // No state calls home or resume, and a plane's verb request is not
        // acted on: say that, not a loss the callable would prevent.
        text.append("; at present the SDK calls `")
            .append(v.callable)
            .append("` on no request, and a control plane's ")
            .append(v.granted)
            .append(" request is ignored with or without it");
      }
      log.warn(text);
      break;
    }
  }
}

}  // namespace

void prepare_process() {
  quodra_types::pb::load_descriptors();
  quodra_sidecar::json::load_pool();
  (void)quodra_platform::mcap::physical_core_count();
  (void)quodra_controlplane::client::steady_wait_clock();
}

std::expected<Session, RuntimeError> SessionBuilder::build() && {
  prepare_process();
  // 1. Robot.
  if (!robot_) return std::unexpected(RuntimeError(RuntimeError::MissingRobot{}));
  auto domain = quodra_types::space::RobotDescription::try_from(*robot_);
  if (!domain) return std::unexpected(RuntimeError(RuntimeError::InvalidDeclaration{std::move(domain.error())}));

  // 2. Recording directory and its manifest.
  std::optional<quodra_sidecar::writer::ManifestWriter> manifest;
  if (recording_dir_) {
    std::error_code ec;
    // Anchored to the working directory of this moment: the files' paths in
    // the manifest hold for a reader started anywhere, and a later change
    // of the working directory moves nothing. Errors name the path given.
    const std::filesystem::path dir =
        recording_dir_->is_absolute() ? *recording_dir_ : std::filesystem::absolute(*recording_dir_, ec);
    if (!ec) std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) return std::unexpected(recording_dir_error(*recording_dir_, ec.value(), ec.message()));
    const auto manifest_path = dir / quodra_sidecar::writer::MANIFEST_FILE;
    if (const char* kind = not_a_file(manifest_path)) {
      return std::unexpected(recording_dir_error(
          *recording_dir_, 0, absl::StrCat("its manifest ", manifest_path.native(), " is ", kind, ", not a regular file")));
    }
    auto m = quodra_sidecar::writer::ManifestWriter::open(dir);
    if (!m) {
      if (const auto* io = m.error().get_if<quodra_sidecar::error::SidecarError::Io>()) {
        return std::unexpected(recording_dir_error(*recording_dir_, io->os_error, std::string()));
      }
      return std::unexpected(recording_dir_error(*recording_dir_, 0, m.error().display()));
    }
    manifest = std::move(*m);
    recording_dir_ = dir;
  }

  // 3. Camera dimensions.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> camera_dims;
  for (const auto& camera : robot_->cameras()) camera_dims[camera.name()] = {camera.width(), camera.height()};

  // 4. Camera and depth uplinks. With a media plane every camera streams
  // (its policy must be one the plane can carry) and has a depth preview;
  // without one only a camera with stills gets an uplink, and only when a
  // control plane can take them. Nothing runs yet, so a refusal leaves
  // nothing behind.
  media_uplink::UplinkMap camera_uplinks;
  media_uplink::UplinkMap depth_uplinks;
  for (const auto& camera : robot_->cameras()) {
    if (media_ || (transport_ && camera_has_stills(camera))) {
      auto uplink = media_uplink::build_camera_uplink(camera, media_ != nullptr);
      if (!uplink) return std::unexpected(std::move(uplink.error()));
      camera_uplinks[camera.name()] = std::move(*uplink);
    }
    if (media_) {
      auto depth = media_uplink::build_depth_uplink(camera);
      if (!depth) return std::unexpected(std::move(depth.error()));
      depth_uplinks[camera.name()] = std::move(*depth);
    }
  }
  // A track name is one track: a camera named like another camera's depth
  // preview would share its track (and its encoder).
  for (const auto& camera : robot_->cameras()) {
    if (!depth_uplinks.contains(camera.name())) continue;
    const std::string track = depth_uplinks.at(camera.name())->name();
    if (camera_uplinks.contains(track)) {
      return std::unexpected(RuntimeError(RuntimeError::DuplicateTrack{track, track, camera.name()}));
    }
  }

  // 5. Verb wiring, before any thread starts.
  const auto& space = domain->action_space;
  auto wiring = check_verb_wiring(handoff, space.contains_delta(), control_.send != nullptr, control_.hold != nullptr,
                                  media_ != nullptr);
  if (!wiring) return std::unexpected(std::move(wiring.error()));

  // 6. The session clock.
  clock::RuntimeClock the_clock = clock_for_tests ? *clock_for_tests : [] {
    auto c = quodra_ingest::clock::SessionClock::capture();
    // Only a wall clock before 1970 fails; the session still runs on the
    // monotonic clock, with a zero Unix anchor.
    return c ? clock::RuntimeClock(*c)
             : clock::RuntimeClock(quodra_ingest::clock::SessionClock::from_parts(
                   0, 0, quodra_ingest::clock::host::monotonic_ns()));
  }();

  // 7. Session id.
  const quodra_types::ids::SessionId session_id(quodra_platform::uuid::Uuid::new_v4().hyphenated());

  // 8. State-machine configuration.
  auto config = quodra_fsm::config::SessionConfig::minimal(
      LOCAL_ACTOR_ID, handoff,
      lease_enforcement_advisory ? quodra_fsm::config::LeaseEnforcement::Advisory
                                 : quodra_fsm::config::LeaseEnforcement::Enforced);
  config.session_id = session_id;
  config.robot_id = domain->robot_id.empty() ? quodra_types::ids::RobotId(domain->name) : domain->robot_id;
  config.cell_id = domain->cell_id.empty() ? quodra_types::ids::CellId("cell") : domain->cell_id;
  config.grants = domain->grants;
  config.space_has_delta = space.contains_delta();
  config.clutch_actor_kind = clutch_actor_kind_;
  config.clutch_source_name = clutch_source_name_;

  // 9. Declared parts and the shared action space.
  auto parts = std::make_shared<std::vector<std::string>>();
  if (const auto* ps = space.parts()) {
    for (const auto& p : *ps) parts->push_back(p.name.str());
  }
  auto shared_space = std::make_shared<const quodra_types::space::ActionSpace>(space);

  // 10. Gate.
  auto [gate, intake_producer] = quodra_gate::gate::GateShared::make(
      quodra_gate::plan::GatePlan::Passthrough{}, INTAKE_CAPACITY, PLAYOUT_DELAY_NS, space.chunking.replan,
      static_cast<std::int64_t>(1e9 / space.rate_hz));

  auto inner = std::make_shared<SessionInner>(the_clock);
  SessionInner& s = *inner;
  s.session_id = session_id;
  s.gate = gate;
  s.declared_parts = parts;
  s.action_space = shared_space;
  s.camera_dimensions = std::move(camera_dims);
  s.camera_uplinks = std::move(camera_uplinks);
  s.depth_uplinks = std::move(depth_uplinks);
  s.missing_verb = std::move(*wiring);
  s.reset_verification_optimistic = reset_verification_optimistic;
  s.media = media_;
  s.opening_watch = std::make_shared<OpeningWatch>();

  // 11. Intake producer lock, stream state, chat inbox, latest joints.
  s.gate_intake = std::make_shared<pumps::IntakeProducerLock>(std::move(intake_producer));
  s.stream_state = std::make_shared<pumps::InterventionStreamState>();
  s.chat = std::make_shared<chat::ChatInbox>(s.clock);
  s.plane_events = std::make_shared<plane_events::PlaneEvents>();
  s.latest_joints = std::make_shared<jog::LatestJoints>();

  // 15 (made first so that a failure below can always shut down through it).
  s.mirror = mirror::Mirror::make();

  // 12. Verb dispatcher: starts "quodra-verbs".
  const bool estop_registered = control_.estop.has_value();
  warn_granted_without_callable(domain->grants, control_);
  auto [outcome_tx, outcome_rx] = unbounded<verbs::VerbOutcome>();
  // The bypass pump's steps are recorded as the verb thread sends them.
  auto [dispatched_tx, dispatched_rx] = unbounded<pumps::DispatchedAction>();
  // Limits are checked where commands leave the SDK, against what the robot
  // was last commanded.
  gate->set_command_track(quodra_gate::speed::CommandTrack::make(space));
  if (const auto part = quodra_gate::speed::unknown_offsets_from(space)) {
    constexpr quodra_platform::log::Logger log{"quodra_runtime::session"};
    log.warn(absl::StrCat("part \"", std::string(*part),
                          "\" declares no width: the speed of the joint-position parts after it is not checked in "
                          "whole rows, only in steps addressed to a part"));
  }
  s.verbs = std::shared_ptr<verbs::VerbDispatch>(verbs::VerbDispatch::spawn(
      std::move(control_), the_clock, std::move(outcome_tx), gate,
      std::make_shared<pumps::BypassSendCheck>(gate, the_clock, dispatched_tx)));

  // 13. Announced features.
  auto features = announced_features(binding_, pre_reset_, post_reset_, *robot_, !parts->empty());

  // 14. Control plane: starts "quodra-controlplane".
  std::optional<std::string> transport_refused;
  if (transport_) {
    auto reg = registration_template(project_, binding_, *robot_, the_clock.anchor_unix_ns(), std::move(features),
                                     session_id.view());
    // A transport that can never connect is not retried for ever: no client
    // starts, and the status says why (below).
    transport_refused = pumps::transport_refusal(*transport_, reg);
    if (!transport_refused) {
      s.plane = std::shared_ptr<quodra_controlplane::client::ControlPlaneClient>(
          quodra_controlplane::client::ControlPlaneClient::spawn(
              transport_, quodra_controlplane::client::ClientConfig(std::move(reg))));
    }
  }

  // 15. Status mirror: a session without an e-stop verb says so.
  if (!estop_registered) s.mirror->update([](mirror::Status& st) { st.estop_unregistered = true; });

  // 16. Queues.
  auto [injected_tx, injected_rx] = unbounded<ack::Injected>();
  auto [proprio_tx, proprio_rx] = unbounded<StampedProprioReport>();
  s.injected = injected_tx;
  // An e-stop is a fact from its request: the state machine ends the
  // episode, records and tells it with the request's time, while `estop`
  // runs (its outcome only says whether it failed).
  s.verbs->on_estop_request([tx = injected_tx, clock = the_clock] {
    quodra_fsm::event::SessionEvent::EStop ev;
    ev.t = clock.now();
    ev.verb_raised = true;
    (void)tx.send(ack::Injected{quodra_fsm::event::SessionEvent(ev), nullptr});
  });
  s.proprio = std::move(proprio_tx);
  s.dispatched_actions = std::move(dispatched_tx);
  auto [hosted_cmd_tx, hosted_cmd_rx] = unbounded<pumps::HostedRunCommand>();
  auto [hosted_res_tx, hosted_res_rx] = unbounded<pumps::HostedRunResult>();
  if (transport_refused) pumps::report_transport_refusal(*s.mirror, injected_tx, the_clock, *transport_refused);

  // 17. Slots.
  s.gate_records = std::make_shared<GateRecordHandoff>();
  s.recording_failures = std::make_shared<RecordingFailureHandoff>();
  s.task_context = std::make_shared<TaskContextSlot>();
  s.opening_episode = std::make_shared<OpeningEpisodeSlot>();
  s.reset_specs = std::make_shared<ResetSpecsSlot>();
  auto latest_obs = std::make_shared<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>>();
  s.default_pre_reset = std::move(pre_reset_);
  s.default_post_reset = std::move(post_reset_);

  // 18. Robot description digest.
  std::string digest = record::description_digest(*robot_);

  std::vector<quodra_platform::thread::JoinHandle> handles;

  // 19. Reducer: starts "quodra-reducer".
  {
    reducer::ReducerParts rp;
    rp.plane = s.plane;
    rp.recording_dir = recording_dir_;
    rp.before_step_for_tests = std::move(before_step_for_tests);
    rp.after_transition_for_tests = std::move(after_transition_for_tests);
    rp.manifest = std::move(manifest);
    rp.project = project_;
    rp.digest = std::move(digest);
    rp.action_space = space;
    rp.gate_records = s.gate_records;
    rp.recording_failures = s.recording_failures;
    rp.task_context = s.task_context;
    rp.default_post_reset = s.default_post_reset;
    rp.latest_obs = latest_obs;
    rp.proprio_reports = std::move(proprio_rx);
    rp.latest_joints = s.latest_joints;
    rp.dispatched_actions = std::move(dispatched_rx);
    rp.opening_watch = s.opening_watch;
    rp.intervention_stream = s.stream_state;
    handles.push_back(reducer::spawn_reducer(
        reducer::Reducer(config, the_clock, gate, s.verbs, s.mirror, std::move(rp)), std::move(injected_rx),
        injected_tx));
  }

  // 20. Jog deadman: its expiry releases the local claim through the
  // reducer like any release.
  {
    auto [deadman, h] = jog::JogDeadman::spawn(
        the_clock, [tx = injected_tx, mirror = s.mirror, c = the_clock](const jog::ClaimId& claim) {
          return jog::expire_local_jog(tx, *mirror, c, claim);
        });
    s.jog_deadman = std::move(deadman);
    handles.push_back(std::move(h));
  }

  // 21. Verb-outcome pump.
  handles.push_back(pumps::spawn_outcome_pump(std::move(outcome_rx), injected_tx, the_clock));

  // 22. Bypass pump.
  handles.push_back(
      pumps::spawn_bypass_pump(gate, s.mirror, s.verbs, injected_tx, the_clock, space.dims().value_or(0)));

  // 23. Reset-hook pump.
  {
    pumps::ResetPumpConfig rc;
    rc.reducer = injected_tx;
    rc.default_pre_reset = s.default_pre_reset;
    rc.default_post_reset = s.default_post_reset;
    rc.clock = the_clock;
    rc.mirror = s.mirror;
    rc.reset_specs = s.reset_specs;
    rc.opening_episode = s.opening_episode;
    rc.task_context = s.task_context;
    handles.push_back(pumps::spawn_reset_pump(std::move(rc)));
  }

  {
    std::lock_guard lk(s.threads.m);
    for (auto& h : handles) s.threads.handles.push_back(std::move(h));
  }

  // 24. Media intake: the data topics must open. Its failure is the only
  // error after threads started; everything started is stopped and joined
  // first, and the verb thread and the control-plane client go with the
  // record, so nothing keeps running or connecting.
  if (media_) {
    auto intake = pumps::spawn_media_intake(media_, s.mirror, injected_tx, the_clock, s.gate_intake, space.dims(),
                                            space.gripper);
    if (!intake) {
      RuntimeError err = std::move(intake.error());
      shutdown_inner(s);
      inner.reset();
      return std::unexpected(std::move(err));
    }
    std::lock_guard lk(s.threads.m);
    s.threads.handles.push_back(std::move(*intake));
  }

  // 25. Media uplink: one thread for every camera and depth-preview uplink.
  if (!s.camera_uplinks.empty() || !s.depth_uplinks.empty()) {
    std::vector<std::shared_ptr<media_uplink::CameraUplink>> uplinks;
    for (const auto& [name, u] : s.camera_uplinks) uplinks.push_back(u);
    for (const auto& [name, u] : s.depth_uplinks) uplinks.push_back(u);
    auto h = media_uplink::spawn_media_uplink(media_, s.plane, std::move(uplinks), s.mirror);
    std::lock_guard lk(s.threads.m);
    s.threads.handles.push_back(std::move(h));
  }
  // 26. Plane pump, with a control-plane client.
  if (s.plane) {
    pumps::PlanePumpInputs pp{
        pumps::PlaneSinks{injected_tx, s.mirror, s.gate_intake, s.action_space, s.stream_state, s.chat,
                          s.plane_events, std::move(hosted_cmd_tx),
                          std::make_shared<const std::vector<quodra_types::grants::Grant>>(domain->grants)},
        the_clock, s.plane, std::move(hosted_res_rx), binding_.has_value(),
        (s.default_pre_reset && s.default_pre_reset->is_remote()) ||
            (s.default_post_reset && s.default_post_reset->is_remote())};
    auto h = pumps::spawn_plane_pump(std::move(pp));
    std::lock_guard lk(s.threads.m);
    s.threads.handles.push_back(std::move(h));
  }

  // 27. Tripwire evaluator, only with rules (no builder operation adds one).
  if (!tripwires_.empty()) {
    auto source = std::make_shared<RecordObsSource>(latest_obs);
    auto sink = std::make_shared<Sink>(s.verbs);
    std::lock_guard lk(s.threads.m);
    s.threads.handles.push_back(quodra_platform::thread::spawn_joinable(
        "quodra-tripwire", "spawn tripwire evaluator",
        [loop = quodra_tripwire::EvaluationLoop(quodra_tripwire::Evaluator(std::move(tripwires_))), c = the_clock,
         source, sink, token = s.tripwire_token](const quodra_platform::thread::StopToken& stop) mutable {
          while (!token.is_shutdown() && !stop.stop_requested()) {
            // A failed pass costs that pass, not the evaluator.
            quodra_platform::thread::run_guarded([&] { loop.pass(c, *source, *sink); });
            std::this_thread::sleep_for(std::chrono::nanoseconds(TRIPWIRE_PERIOD_NS));
          }
        }));
  }

  // 28. The local jog claim id.
  s.jog_claim = jog::ClaimId("ui-jog-" + quodra_platform::uuid::Uuid::new_v4().simple());

  // 30. Hosted-run pump, with a control-plane client; the plane pump holds
  // the only sender of its commands.
  if (s.plane) {
    auto h = pumps::spawn_hosted_run_pump(Session(inner), std::move(hosted_cmd_rx), std::move(hosted_res_tx));
    std::lock_guard lk(s.threads.m);
    s.threads.handles.push_back(std::move(h));
  }

  return Session(std::move(inner));
}

}  // namespace quodra_runtime::session
