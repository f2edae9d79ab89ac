// The session's local controls (jog, deadman, handoff), reports, frames
// and priority requests, and what the test hooks of a loopback session need
// from the runtime. Each operation forwards to its standalone piece with the
// session's own parts.
#include <utility>

#include "quodra_platform/log.hpp"
#include "quodra_runtime/reports.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/action.hpp"

namespace quodra_runtime::session {

// Dereferences `mirror`, `injected`, `stream_state`, `gate_intake`, `latest_joints`,
// `action_space` and `jog_deadman` without a check, so each must be set before the call;
// `shutdown_inner` tests them first because it may meet a session that lacks some. Only `gate` may
// be null here, and `track` is then null as well.
jog::JogParts local_jog_parts(SessionInner& s) {
  jog::JogParts parts{s.clock,        *s.mirror,        *s.injected,  *s.stream_state,
                      *s.gate_intake, *s.latest_joints, *s.action_space, s.jog_claim,
                      s.jog_seq,      *s.jog_deadman};
  parts.track = s.gate ? s.gate->command_track() : nullptr;
  return parts;
}

// ---------------------------------------------------------------- jog

jog::JogStepResult Session::jog(const jog::JogRequest& request) const {
  return jog::jog(local_jog_parts(*inner_), request);
}

// Needs only the mirror, the clock and the deadman, so it skips `local_jog_parts` and does not
// depend on the gate intake or the action space being set.
jog::JogResult Session::jog_heartbeat() const {
  return jog::jog_heartbeat(*inner_->mirror, inner_->clock, *inner_->jog_deadman);
}

void Session::release_jog() const { jog::release_jog(local_jog_parts(*inner_)); }

jog::JogResult Session::handoff_remote_to_local() const {
  return jog::handoff_remote_to_local(local_jog_parts(*inner_));
}

// ---------------------------------------------------------------- reports and frames

std::expected<void, RuntimeError> Session::report_proprio(ProprioReport report) const {
  SessionInner& s = *inner_;
  // The mirror goes as a raw pointer and the session keeps ownership; the other parts are
  // dereferenced here and must exist.
  return reports::report_proprio(std::move(report), *s.declared_parts, s.clock, *s.latest_joints, *s.proprio,
                                 s.mirror.get());
}

std::expected<void, RuntimeError> Session::validate_camera_frame(std::string_view camera,
                                                                 const media_uplink::CameraFrame& frame) const {
  return reports::validate_camera_frame(camera, frame, inner_->camera_dimensions);
}

std::expected<void, RuntimeError> Session::publish_frame(std::string_view camera,
                                                         media_uplink::CameraFrame frame) const {
  SessionInner& s = *inner_;
  // Validation comes before the shutdown test, so a malformed frame gets its own error even while
  // the session closes. `frame` is moved only after both checks have passed.
  if (auto ok = reports::validate_camera_frame(camera, frame, s.camera_dimensions); !ok) return ok;
  if (s.mirror->shutting_down()) return std::unexpected(RuntimeError::ShuttingDown{});
  return reports::publish_frame(camera, std::move(frame), s.camera_dimensions, s.camera_uplinks, s.clock);
}

std::expected<void, RuntimeError> Session::publish_depth_preview(std::string_view camera,
                                                                 media_uplink::CameraFrame frame) const {
  SessionInner& s = *inner_;
  if (auto ok = reports::validate_camera_frame(camera, frame, s.camera_dimensions); !ok) return ok;
  if (s.mirror->shutting_down()) return std::unexpected(RuntimeError::ShuttingDown{});
  // The `exchange` runs only for a camera without a depth uplink, so cameras that have one never
  // use up the single warning. Of several threads arriving together, one reads false and logs. The
  // flag belongs to the session, not the camera: a second camera without an uplink stays silent.
  if (!s.depth_uplinks.contains(camera) && !s.depth_preview_unsent_said.exchange(true)) {
    constexpr quodra_platform::log::Logger log{media_uplink::LOG_TARGET};
    log.warn("depth previews are dropped: this session has no media plane (said once)", {{"camera", camera}});
  }
  return reports::publish_frame(camera, std::move(frame), s.camera_dimensions, s.depth_uplinks, s.clock);
}

std::uint64_t Session::camera_dropped(std::string_view camera) const {
  const auto& uplinks = inner_->camera_uplinks;
  const auto it = uplinks.find(camera);
  // An unknown camera and an entry holding a null uplink both give 0, so 0 does not prove that the
  // camera exists.
  return it != uplinks.end() && it->second ? it->second->dropped() : 0;
}

// ---------------------------------------------------------------- priority requests

std::expected<void, RuntimeError> Session::request_hold(std::string_view reason) const {
  return reports::request_hold(reason, *inner_->mirror, *inner_->verbs);
}

std::expected<void, RuntimeError> Session::request_estop() const {
  return reports::request_estop(*inner_->mirror, *inner_->verbs);
}

void Session::wait_estop_taken() const {
  // The reducer takes a request in well under a millisecond; a stalled one
  // does not keep the caller (the stop itself never waited for it).
  constexpr std::int64_t TAKEN_WAIT_NS = 100'000'000;
  // Read once before the wait, so e-stops told later do not prolong it. With `told` at 3, the wait
  // ends when `estops_taken` reaches 3 or more; with 0 it is met at once. The wait's result is
  // dropped, so a caller cannot tell a taken request from the 100 ms running out.
  const std::uint64_t told = inner_->verbs->estops_told();
  (void)inner_->mirror->wait_until_for(inner_->clock, TAKEN_WAIT_NS,
                                       [&](const mirror::Status& st) { return st.estops_taken >= told; });
}

// ---------------------------------------------------------------- test-hook support

void push_intervention_chunk(const Session& session, const quodra::v0::ActionChunk& chunk) {
  // Uses the same injected state, stream state and gate intake that `local_jog_parts` hands to a
  // jog, so a test chunk and a local jog act on shared state.
  SessionInner& s = *session.inner();
  pumps::push_intervention_chunk(chunk, s.clock, *s.mirror, *s.stream_state, *s.gate_intake, *s.action_space,
                                 *s.injected);
}

std::expected<quodra::v0::ActionChunk, quodra_types::error::TypesError> test_step_chunk(
    const quodra_types::space::ActionSpace& space, std::span<const double> values,
    std::optional<std::string_view> part, std::optional<double> gripper, std::int64_t offset_ns,
    std::optional<std::span<const double>> velocity_feedforward, const std::function<std::uint64_t()>& next_seq) {
  auto action = quodra_types::action::unflatten_action_with_velocity_feedforward(
      values, gripper, velocity_feedforward, part.value_or(std::string_view()), space);
  if (!action) return std::unexpected(std::move(action.error()));
  action->set_t_offset_ns(offset_ns);
  quodra::v0::ActionChunk chunk;
  *chunk.add_actions() = std::move(*action);
  // Called only once the values have unflattened, so a rejected step consumes no sequence number
  // and leaves no gap.
  chunk.set_seq(next_seq());
  chunk.set_source_id(std::string(TEST_CHUNK_SOURCE));
  return chunk;
}

// Values fill linear x, y, z, then angular x, y, z, and missing ones are 0: {0.1, 0.2} gives
// linear x 0.1, y 0.2 and zeros elsewhere. A seventh value yields nullopt rather than being cut
// off.
std::optional<quodra::v0::TeleopStreamPacket> test_teleop_packet(std::span<const double> values,
                                                                 std::optional<double> gripper, std::uint64_t seq) {
  if (values.size() > 6) return std::nullopt;
  auto at = [&](std::size_t i) { return i < values.size() ? values[i] : 0.0; };
  quodra::v0::TeleopStreamPacket packet;
  // The sequence number doubles as the client time. One above INT64_MAX would not fit the signed
  // field, so the time becomes 0 while `seq` keeps the full value.
  packet.set_t_client_ns(seq <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(seq) : 0);
  packet.set_seq(seq);
  packet.set_clutch_engaged(true);
  auto* twist = packet.add_targets()->mutable_twist();
  twist->mutable_linear()->set_x(at(0));
  twist->mutable_linear()->set_y(at(1));
  twist->mutable_linear()->set_z(at(2));
  twist->mutable_angular()->set_x(at(3));
  twist->mutable_angular()->set_y(at(4));
  twist->mutable_angular()->set_z(at(5));
  // Index 0 is the target added above for the twist. Without a gripper value the field stays
  // unset, which differs from setting 0.
  if (gripper) packet.mutable_targets(0)->set_gripper(*gripper);
  return packet;
}

std::expected<void, quodra_media::MediaError> push_test_teleop(const quodra_media::LoopbackFarEnd& far_end,
                                                               const quodra::v0::TeleopStreamPacket& packet) {
  return far_end.push(quodra_media::DataTopic::TeleopPose, packet);
}

std::vector<quodra_media::Bytes> test_frames(const quodra_media::LoopbackFarEnd& far_end, std::string_view camera) {
  std::vector<quodra_media::Bytes> out;
  for (const auto& [track, frame] : far_end.frames()) {
    // The loopback plane names each track by the name it was published as.
    if (track != camera) continue;
    const auto bytes = frame.data();
    // Copies the payload, so the result owns its bytes independently of the far end's frames.
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

// True means that the status snapshot held an episode, not that terminating it succeeded: that
// result is discarded. The id comes from the same snapshot, so the request names the episode seen
// there.
bool mark_live_episode_done(const Session& session, Outcome outcome, std::string reason) {
  const mirror::Status st = session.status();
  if (!st.episode_id) return false;
  (void)session.terminate_episode(*st.episode_id, outcome, std::move(reason));
  return true;
}

}  // namespace quodra_runtime::session
