// The teleoperator's console reaches the robot through the media plane's
// data channels: pose packets on "quodra/v0/teleop/pose" become lane-0
// steps in the gate's intake while a claim is active, and clutch
// transitions on "quodra/v0/teleop/clutch" become ClutchEngage events. The
// thread "quodra-media-intake" runs only when the session has a media plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "quodra/v0/media.pb.h"
#include "quodra_gate/owned_action.hpp"
#include "quodra_media/media.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/error.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_types/space.hpp"

namespace quodra_runtime::pumps {

inline constexpr std::string_view MEDIA_INTAKE_SOURCE = "media-intake";
// Detail of a pose packet refused for a NaN or infinite value.
inline constexpr std::string_view NON_FINITE_POSE = "teleoperation target and gripper values must be finite";

// One pose packet flattened: every target's pose (position x y z, rotation
// w x y z) or twist (linear x y z, angular x y z) in order, and the gripper
// of the first target that carries one. None for a target that is missing
// or incomplete, or when no value results.
std::optional<quodra_gate::gate::OwnedAction> flatten_packet(const quodra::v0::TeleopStreamPacket& packet);

// A remote gripper value in 0..1 mapped onto the declared gripper: a
// parallel gripper's closed..open range (the value clamped to 0..1 first,
// so a remote value never commands past the declared range), a suction
// gripper's off/on (1 from 0.5 up), anything else unchanged.
double map_gripper(double g, const std::optional<quodra_types::space::GripperKind>& gripper) noexcept;

// What the intake thread keeps: once-per-claim report latches.
struct MediaIntakeLatches {
  ReportLatch dimension;
  ReportLatch refused;
};

// One pose packet received at `now` under `status`: dropped without a
// claim or when it does not flatten; a width other than the declared one or
// a non-finite value is reported (once per claim generation) and dropped;
// otherwise the step, gripper mapped, goes into lane 0 (seq = the packet's,
// due now). True when a step was pushed.
bool intake_pose_packet(const quodra::v0::TeleopStreamPacket& packet, std::int64_t now, const mirror::Status& status,
                        std::optional<std::size_t> width,
                        const std::optional<quodra_types::space::GripperKind>& gripper,
                        IntakeProducerLock& producer, const Sender<ack::Injected>& reducer,
                        MediaIntakeLatches& latches);

// Opens the pose topic, then the clutch topic (MediaPlane error and nothing
// started when either fails), then starts "quodra-media-intake", which runs
// until the status shows shutdown or the handle asks it to stop. Throws
// std::system_error ("spawn media intake: ...") when the thread cannot
// start.
std::expected<quodra_platform::thread::JoinHandle, RuntimeError> spawn_media_intake(
    std::shared_ptr<quodra_media::MediaPlane> media, std::shared_ptr<const mirror::Mirror> mirror,
    Sender<ack::Injected> reducer, clock::RuntimeClock clock, std::shared_ptr<IntakeProducerLock> producer,
    std::optional<std::size_t> width, std::optional<quodra_types::space::GripperKind> gripper);

}  // namespace quodra_runtime::pumps
