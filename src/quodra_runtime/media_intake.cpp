/*
 * Polls the teleoperation pose and clutch topics on one thread and turns what arrives into gate
 * steps and session events. A pose packet is flattened, checked for width, checked for finite
 * values and given its mapped gripper, in that order, before it is pushed into the intake ring
 * under the producer lock. Clutch transitions go to the reducer whether or not a claim is active.
 * Each pass reads the mirror status first, so a shutdown or a lost claim takes effect from the
 * next pass on.
 */
#include "quodra_runtime/media_intake.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "quodra_fsm/event.hpp"
#include "quodra_gate/jitter.hpp"

namespace quodra_runtime::pumps {

namespace {

using quodra_fsm::event::RejectionReason;
using quodra_fsm::event::SessionEvent;

constexpr std::int64_t IDLE_SLEEP_NS = 1'000'000;

// A failed send is ignored: the event is lost and the intake goes on.
void inject(const Sender<ack::Injected>& reducer, SessionEvent ev) {
  (void)reducer.send(ack::Injected{std::move(ev), nullptr});
}

bool finite(const quodra_gate::gate::OwnedAction& step) noexcept {
  const bool values = std::all_of(step.values.begin(), step.values.end(), [](double v) { return std::isfinite(v); });
  return values && (!step.gripper || std::isfinite(*step.gripper));
}

}  // namespace

std::optional<quodra_gate::gate::OwnedAction> flatten_packet(const quodra::v0::TeleopStreamPacket& packet) {
  quodra_gate::gate::OwnedAction step;
  for (const auto& target : packet.targets()) {
    // A pose counts only with both halves and adds 7 values, a twist adds 6, so a pose target
    // followed by a twist target gives 13. The caller compares that total with the declared width.
    if (target.has_pose() && target.pose().has_position() && target.pose().has_rotation()) {
      const auto& p = target.pose().position();
      const auto& r = target.pose().rotation();
      for (double v : {p.x(), p.y(), p.z(), r.w(), r.x(), r.y(), r.z()}) step.values.push_back(v);
    } else if (target.has_twist() && target.twist().has_linear() && target.twist().has_angular()) {
      const auto& l = target.twist().linear();
      const auto& a = target.twist().angular();
      for (double v : {l.x(), l.y(), l.z(), a.x(), a.y(), a.z()}) step.values.push_back(v);
    } else {
      // One unusable target discards the whole packet: values are told apart only by their
      // position, so skipping a target would shift those after it.
      return std::nullopt;
    }
    if (!step.gripper && target.has_gripper()) step.gripper = target.gripper();
  }
  if (step.values.empty()) return std::nullopt;
  return step;
}

double map_gripper(double g, const std::optional<quodra_types::space::GripperKind>& gripper) noexcept {
  using quodra_types::space::GripperKind;
  if (!gripper) return g;
  if (const auto* parallel = gripper->get_if<GripperKind::Parallel>()) {
    // With closed 0.0 and open 0.08, 0.25 maps to 0.02 and 1.5 to 0.08. The formula also holds
    // when the closed value is the larger one: closed 100 and open 0 map 0.25 to 75.
    const double c = std::clamp(g, 0.0, 1.0);
    return parallel->closed_value + c * (parallel->open_value - parallel->closed_value);
  }
  if (gripper->get_if<GripperKind::Suction>()) return g >= 0.5 ? 1.0 : 0.0;
  return g;
}

bool intake_pose_packet(const quodra::v0::TeleopStreamPacket& packet, std::int64_t now, const mirror::Status& status,
                        std::optional<std::size_t> width,
                        const std::optional<quodra_types::space::GripperKind>& gripper,
                        IntakeProducerLock& producer, const Sender<ack::Injected>& reducer,
                        MediaIntakeLatches& latches) {
  if (!status.claim_active) return false;
  std::optional<quodra_gate::gate::OwnedAction> step = flatten_packet(packet);
  if (!step) return false;
  // Without a declared width, any non-empty packet passes this check. A packet that has both a
  // wrong width and a non-finite value is reported for its width only.
  if (width && step->values.size() != *width) {
    if (latches.dimension.arm(status.claim_generation)) {
      inject(reducer, SessionEvent::InterventionRejected{
                          RejectionReason(RejectionReason::DimMismatch{step->values.size(), *width}),
                          std::string(MEDIA_INTAKE_SOURCE), now});
    }
    return false;
  }
  // A remote NaN or infinity must never reach the gate, the robot or the
  // recording.
  if (!finite(*step)) {
    if (latches.refused.arm(status.claim_generation)) {
      inject(reducer, SessionEvent::InterventionRejected{
                          RejectionReason(RejectionReason::Refused{std::string(NON_FINITE_POSE)}),
                          std::string(MEDIA_INTAKE_SOURCE), now});
    }
    return false;
  }
  // Must stay after the finite check: the clamp would turn an infinite gripper value into a fully
  // open one, and the suction threshold would turn NaN into off.
  if (step->gripper) step->gripper = map_gripper(*step->gripper, gripper);
  auto ring = producer.lock();
  // The step is due at the local receive time, and the push's own result is what the caller gets.
  return ring.push(quodra_gate::jitter::TimedAction{std::move(*step), std::nullopt, packet.seq(), now,
                                                    quodra_gate::jitter::TELEOP_LANE});
}

std::expected<quodra_platform::thread::JoinHandle, RuntimeError> spawn_media_intake(
    std::shared_ptr<quodra_media::MediaPlane> media, std::shared_ptr<const mirror::Mirror> mirror,
    Sender<ack::Injected> reducer, clock::RuntimeClock clock, std::shared_ptr<IntakeProducerLock> producer,
    std::optional<std::size_t> width, std::optional<quodra_types::space::GripperKind> gripper) {
  // Both topics are opened before the thread exists, so a failure here returns with nothing to
  // stop or join.
  auto pose = media->open_data_rx(quodra_media::DataTopic::TeleopPose);
  if (!pose) return std::unexpected(RuntimeError::MediaPlane{std::move(pose.error())});
  auto clutch = media->open_data_rx(quodra_media::DataTopic::TeleopClutch);
  if (!clutch) return std::unexpected(RuntimeError::MediaPlane{std::move(clutch.error())});

  auto body = [pose = std::move(*pose), clutch = std::move(*clutch), mirror = std::move(mirror),
               reducer = std::move(reducer), clock = std::move(clock), producer = std::move(producer), width,
               gripper = std::move(gripper)](quodra_platform::thread::StopToken stop) {
    MediaIntakeLatches latches;
    // One pass; false once the status shows shutdown.
    auto pass = [&]() -> bool {
      const mirror::Status status = mirror->read();
      if (status.shutdown) return false;
      bool received = false;
      // Three outcomes: an error for an undecodable payload, an empty value when nothing waits, or
      // a packet. The first also counts as received, so a run of bad payloads is drained without
      // sleeping in between.
      auto packet = pose.try_recv_pose();
      if (!packet) {
        received = true;  // a payload that does not decode is dropped
      } else if (*packet) {
        received = true;
        intake_pose_packet(**packet, clock.now(), status, width, gripper, *producer, reducer, latches);
      }
      auto transition = clutch.try_recv_decoded<quodra::v0::ClutchTransition>();
      if (!transition) {
        received = true;
      } else if (*transition) {
        received = true;
        inject(reducer, SessionEvent::ClutchEngage{clock.now(), (*transition)->engaged()});
      }
      // Sleeps only when both topics were empty. A pass takes at most one message from each, so a
      // busy pose stream cannot hold back the clutch.
      if (!received) std::this_thread::sleep_for(std::chrono::nanoseconds(IDLE_SLEEP_NS));
      return true;
    };
    while (!stop.stop_requested()) {
      // Starts as true so that a pass that throws before returning a value does not end the loop.
      bool go_on = true;
      // A failed pass (no memory) loses its packet, not the intake.
      if (!quodra_platform::thread::run_guarded([&] { go_on = pass(); })) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(IDLE_SLEEP_NS));
      }
      if (!go_on) return;
    }
  };
  return quodra_platform::thread::spawn_joinable("quodra-media-intake", "spawn media intake", std::move(body));
}

}  // namespace quodra_runtime::pumps
