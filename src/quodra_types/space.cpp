/*
 * Turns a robot's description from the protocol into checked types and refuses it at the first
 * fault. RobotDescription::try_from converts the action space, then the grants, and checks the
 * cameras last. ActionSpace::from_pb_at_depth builds the space through spec_from_pb, which calls
 * back into it at depth 1 for the parts of a composite; name_part then rewrites a part's error so
 * that it tells which part is at fault. The accessors at the end of the action space code answer
 * questions about the finished space, going through a composite's parts where needed.
 */
#include "quodra_types/space.hpp"

#include <cmath>
#include <ostream>
#include <set>

#include <absl/strings/str_cat.h>

#include "quodra_types/text.hpp"

namespace quodra_types::space {

using error::TypesError;
using error::TypesResult;

std::string_view debug_name(RotationEncoding r) noexcept {
  switch (r) {
    case RotationEncoding::AxisAngle: return "AxisAngle";
    case RotationEncoding::RotVec: return "RotVec";
    case RotationEncoding::EulerRpy: return "EulerRpy";
    case RotationEncoding::EulerXyz: return "EulerXyz";
    case RotationEncoding::QuatXyzw: return "QuatXyzw";
    case RotationEncoding::QuatWxyz: return "QuatWxyz";
  }
  return "?";
}

std::string_view debug_name(DeltaFrame d) noexcept {
  switch (d) {
    case DeltaFrame::Base: return "Base";
    case DeltaFrame::Body: return "Body";
  }
  return "?";
}

std::string_view debug_name(ReplanPolicy r) noexcept {
  switch (r) {
    case ReplanPolicy::Immediate: return "Immediate";
    case ReplanPolicy::ChunkBoundary: return "ChunkBoundary";
    case ReplanPolicy::Blend: return "Blend";
  }
  return "?";
}

std::string_view debug_name(Interpolation i) noexcept {
  switch (i) {
    case Interpolation::Hold: return "Hold";
    case Interpolation::Linear: return "Linear";
    case Interpolation::Cubic: return "Cubic";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, RotationEncoding r) { return os << debug_name(r); }
std::ostream& operator<<(std::ostream& os, DeltaFrame d) { return os << debug_name(d); }
std::ostream& operator<<(std::ostream& os, ReplanPolicy r) { return os << debug_name(r); }
std::ostream& operator<<(std::ostream& os, Interpolation i) { return os << debug_name(i); }

// The four conversions add one because the protocol keeps 0 for "not declared". They hold only
// while the local enums list their members in protocol order.
quodra::v0::RotationEncoding to_pb(RotationEncoding r) noexcept {
  return static_cast<quodra::v0::RotationEncoding>(static_cast<int>(r) + 1);
}
quodra::v0::DeltaFrame to_pb(DeltaFrame d) noexcept {
  return static_cast<quodra::v0::DeltaFrame>(static_cast<int>(d) + 1);
}
quodra::v0::ReplanPolicy to_pb(ReplanPolicy r) noexcept {
  return static_cast<quodra::v0::ReplanPolicy>(static_cast<int>(r) + 1);
}
quodra::v0::Interpolation to_pb(Interpolation i) noexcept {
  return static_cast<quodra::v0::Interpolation>(static_cast<int>(i) + 1);
}

// Copies without checking; check_joints does that later. Presence is carried over, so a declared
// limit of 0 stays distinct from a limit left out.
JointDescriptor JointDescriptor::from_pb(const quodra::v0::JointDescriptor& pb) {
  JointDescriptor j;
  j.name = pb.name();
  if (pb.has_min_position()) j.min_position = pb.min_position();
  if (pb.has_max_position()) j.max_position = pb.max_position();
  if (pb.has_max_velocity()) j.max_velocity = pb.max_velocity();
  if (pb.has_max_effort()) j.max_effort = pb.max_effort();
  return j;
}

namespace {

std::vector<JointDescriptor> joints_from_pb(
    const google::protobuf::RepeatedPtrField<quodra::v0::JointDescriptor>& pb) {
  std::vector<JointDescriptor> out;
  out.reserve(static_cast<std::size_t>(pb.size()));
  for (const auto& j : pb) out.push_back(JointDescriptor::from_pb(j));
  return out;
}

// A declared limit bounds what reaches the robot; one that cannot (not a
// number, infinite, a negative ceiling, a lower bound above the upper) is
// refused rather than read as "no limit": leaving the field out says that.
constexpr std::string_view kNotFinite = "must be a finite number (leave it out when there is no limit)";
constexpr std::string_view kNegative = "must not be negative";

// Whose limits a space-level check names; a composite names the part instead.
constexpr std::string_view kTopLevelOwner = "the action space";

// Passes an absent value: no limit is a valid declaration. NaN has to be caught here, since the
// comparisons made afterwards are false for NaN and would let it through.
std::optional<TypesError> bound_error(std::optional<double> v, std::string_view field, const std::string& owner) {
  if (v && !std::isfinite(*v)) return TypesError::InvalidLimit{owner, field, kNotFinite};
  return std::nullopt;
}

// For limits on magnitude. Zero is accepted; the finite test runs first, so negative infinity is
// reported as not finite rather than as negative.
std::optional<TypesError> ceiling_error(std::optional<double> v, std::string_view field, const std::string& owner) {
  if (auto e = bound_error(v, field, owner)) return e;
  if (v && *v < 0.0) return TypesError::InvalidLimit{owner, field, kNegative};
  return std::nullopt;
}

// `what` is "joint" or "gripper joint"; an unnamed joint goes by its index.
TypesResult<void> check_joints(const std::vector<JointDescriptor>& joints, std::string_view what) {
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto& j = joints[i];
    // The owner is the text the error will name, such as "joint 0" for an unnamed first joint.
    const std::string owner =
        absl::StrCat(absl::string_view(what.data(), what.size()), " ",
                     j.name.empty() ? absl::StrCat(i) : text::quoted_debug(j.name));
    // The steps run in a fixed order and stop at the first fault, so a joint with several bad
    // limits reports one of them. Position bounds may be negative, unlike the two ceilings.
    std::optional<TypesError> e = bound_error(j.min_position, "minPosition", owner);
    if (!e) e = bound_error(j.max_position, "maxPosition", owner);
    // Runs after both bounds are known to be finite. Equal bounds pass, which leaves the joint a
    // single permitted position.
    if (!e && j.min_position && j.max_position && *j.min_position > *j.max_position) {
      e = TypesError::InvalidLimit{owner, "minPosition", "must not be above maxPosition"};
    }
    if (!e) e = ceiling_error(j.max_velocity, "maxVelocity", owner);
    if (!e) e = ceiling_error(j.max_effort, "maxEffort", owner);
    if (e) return std::unexpected(std::move(*e));
  }
  // Names are compared only once every limit is sound. An unnamed joint
  // goes by its index, so several may be unnamed.
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (joints[i].name.empty()) continue;
    // Compares with the earlier joints, lowest index first. For names a, b, a the error names
    // "joint 2" as the owner and "joint 0" as the one that had the name before.
    for (std::size_t k = 0; k < i; ++k) {
      if (joints[k].name != joints[i].name) continue;
      const absl::string_view w(what.data(), what.size());
      return std::unexpected(
          TypesError::DuplicateName{absl::StrCat(w, " ", i), joints[i].name, absl::StrCat(w, " ", k)});
    }
  }
  return {};
}

// Checks the two step or speed ceilings of a space, linear first. The owner text is the top-level
// one even inside a composite; name_part recognises it and replaces it.
TypesResult<void> check_ceilings(std::optional<double> linear, std::string_view linear_field,
                                 std::optional<double> angular, std::string_view angular_field) {
  const std::string owner(kTopLevelOwner);
  std::optional<TypesError> e = ceiling_error(linear, linear_field, owner);
  if (!e) e = ceiling_error(angular, angular_field, owner);
  if (e) return std::unexpected(std::move(*e));
  return {};
}

// Who holds a field of a space's declaration, for its errors: the top-level
// space by its key; a composite puts its part's name in its place.
std::string space_owner(std::string_view key) {
  return absl::StrCat("the top-level ", absl::string_view(key.data(), key.size()), " space");
}

// 0 is undeclared (refused, never guessed); 1..6 map one lower.
TypesResult<RotationEncoding> rotation_from_pb(std::int32_t v, std::string_view space_key) {
  if (v == 0) return std::unexpected(TypesError::Undeclared{"rotationEncoding", space_owner(space_key)});
  if (v < 0 || v > 6) return std::unexpected(TypesError::InvalidEnum{v, "rotationEncoding", space_owner(space_key)});
  return static_cast<RotationEncoding>(v - 1);
}

// Works like rotation_from_pb with two members: 0 is refused as undeclared, 1 and 2 map to 0 and
// 1, and the rest is an invalid value.
TypesResult<DeltaFrame> delta_frame_from_pb(std::int32_t v, std::string_view space_key) {
  if (v == 0) return std::unexpected(TypesError::Undeclared{"deltaFrame", space_owner(space_key)});
  if (v < 0 || v > 2) return std::unexpected(TypesError::InvalidEnum{v, "deltaFrame", space_owner(space_key)});
  return static_cast<DeltaFrame>(v - 1);
}

// Names the part `part` as the owner of a space-level error of its space.
void name_part(TypesError& e, std::string_view part) {
  const std::string in_part = absl::StrCat("part ", text::quoted_debug(part));
  if (auto* limit = e.get_if<TypesError::InvalidLimit>()) {
    // A limit of the space itself gets the part as its owner, while a joint's limit keeps the
    // joint and gains the part: "joint 0" becomes "joint 0 of part" and the part's name. The
    // comparison depends on check_ceilings using this same constant.
    limit->owner = limit->owner == kTopLevelOwner ? in_part : absl::StrCat(limit->owner, " of ", in_part);
  } else if (auto* dup = e.get_if<TypesError::DuplicateName>()) {
    dup->owner = absl::StrCat(dup->owner, " of ", in_part);
  } else if (auto* undeclared = e.get_if<TypesError::Undeclared>()) {
    undeclared->owner = in_part;
  } else if (auto* untagged = e.get_if<TypesError::UntaggedFrame>()) {
    // An InvalidEnum with no owner, as chunking_from_pb makes it, is left alone, and so are error
    // kinds not listed here, such as MissingField.
    untagged->owner = in_part;
  } else if (auto* invalid = e.get_if<TypesError::InvalidEnum>(); invalid && !invalid->owner.empty()) {
    invalid->owner = in_part;
  }
}

// Builds the variant alternative for the member that is set and checks it before returning, so a
// SpaceSpec that comes out has sound limits and a frame wherever its kind needs one. depth is 0
// for a top-level space and above 0 for a part.
TypesResult<SpaceSpec> spec_from_pb(const quodra::v0::ActionSpace& pb, std::uint8_t depth) {
  using PB = quodra::v0::ActionSpace;
  switch (pb.space_case()) {
    case PB::SPACE_NOT_SET:
      return std::unexpected(TypesError::MissingField{"ActionSpace.space"});
    case PB::kJointPosition: {
      SpaceSpec::JointPosition s{joints_from_pb(pb.joint_position().joints())};
      if (auto ok = check_joints(s.joints, "joint"); !ok) return std::unexpected(std::move(ok.error()));
      return SpaceSpec{std::move(s)};
    }
    case PB::kJointVelocity: {
      SpaceSpec::JointVelocity s{joints_from_pb(pb.joint_velocity().joints())};
      if (auto ok = check_joints(s.joints, "joint"); !ok) return std::unexpected(std::move(ok.error()));
      return SpaceSpec{std::move(s)};
    }
    case PB::kEeDelta: {
      const auto& d = pb.ee_delta();
      // The frame is tested first, then the rotation, the delta frame and the ceilings, which
      // decides the error a space with several faults reports.
      if (d.frame_id().empty()) return std::unexpected(TypesError::UntaggedFrame{space_owner("eeDelta")});
      auto rot = rotation_from_pb(d.rotation_encoding(), "eeDelta");
      if (!rot) return std::unexpected(std::move(rot.error()));
      auto frame = delta_frame_from_pb(d.delta_frame(), "eeDelta");
      if (!frame) return std::unexpected(std::move(frame.error()));
      SpaceSpec::EePoseDelta s;
      s.frame_id = ids::FrameId(std::string_view(d.frame_id()));
      s.rotation = *rot;
      s.delta_frame = *frame;
      if (d.has_max_linear_step_m()) s.max_linear_step_m = d.max_linear_step_m();
      if (d.has_max_angular_step_rad()) s.max_angular_step_rad = d.max_angular_step_rad();
      auto ok =
          check_ceilings(s.max_linear_step_m, "maxLinearStepM", s.max_angular_step_rad, "maxAngularStepRad");
      if (!ok) return std::unexpected(std::move(ok.error()));
      return SpaceSpec{std::move(s)};
    }
    case PB::kEeAbsolute: {
      const auto& a = pb.ee_absolute();
      if (a.frame_id().empty()) return std::unexpected(TypesError::UntaggedFrame{space_owner("eeAbsolute")});
      auto rot = rotation_from_pb(a.rotation_encoding(), "eeAbsolute");
      if (!rot) return std::unexpected(std::move(rot.error()));
      // An absolute pose carries no step ceilings, so the frame and the rotation encoding are the
      // whole check.
      return SpaceSpec{SpaceSpec::EePoseAbs{ids::FrameId(std::string_view(a.frame_id())), *rot}};
    }
    case PB::kBaseTwist: {
      const auto& b = pb.base_twist();
      if (b.frame_id().empty()) return std::unexpected(TypesError::UntaggedFrame{space_owner("baseTwist")});
      SpaceSpec::BaseTwist s;
      s.frame_id = ids::FrameId(std::string_view(b.frame_id()));
      if (b.has_max_linear_mps()) s.max_linear_mps = b.max_linear_mps();
      if (b.has_max_angular_radps()) s.max_angular_radps = b.max_angular_radps();
      auto ok = check_ceilings(s.max_linear_mps, "maxLinearMps", s.max_angular_radps, "maxAngularRadps");
      if (!ok) return std::unexpected(std::move(ok.error()));
      return SpaceSpec{std::move(s)};
    }
    case PB::kComposite: {
      // The loop below refuses a nested composite under the part's own name before it converts the
      // part. This test covers a caller that starts at a depth above 0, where no part name is
      // known.
      if (depth > 0) return std::unexpected(TypesError::CompositeNesting{"<nested>"});
      const auto& c = pb.composite();
      if (c.parts().empty()) return std::unexpected(TypesError::MissingField{"Composite.parts"});
      SpaceSpec::Composite out;
      out.parts.reserve(static_cast<std::size_t>(c.parts_size()));
      for (const auto& part : c.parts()) {
        if (part.name().empty()) {
          return std::unexpected(TypesError::MissingField{"Composite.Part.name"});
        }
        // out.parts holds the parts accepted so far, so the second of two equal names is the one
        // refused, before its space is looked at.
        for (const auto& earlier : out.parts) {
          if (earlier.name == std::string_view(part.name())) {
            return std::unexpected(TypesError::DuplicatePart{part.name()});
          }
        }
        if (!part.has_space()) {
          return std::unexpected(TypesError::MissingField{"Composite.Part.space"});
        }
        if (part.space().has_composite()) {
          return std::unexpected(TypesError::CompositeNesting{part.name()});
        }
        // Depth 1 lifts the requirement for a rate, while the part's chunking and gripper are
        // still read and checked.
        auto sub = ActionSpace::from_pb_at_depth(part.space(), 1);
        if (!sub) {
          // Must run before the error is moved out, as it edits the error in place.
          name_part(sub.error(), part.name());
          return std::unexpected(std::move(sub.error()));
        }
        out.parts.push_back(CompositePart{ids::SharedText(std::string_view(part.name())), std::move(*sub)});
      }
      return SpaceSpec{std::move(out)};
    }
    case PB::kOpaque: {
      const auto& o = pb.opaque();
      SpaceSpec::Opaque s;
      // Nothing is checked for an opaque space. An undeclared dimension stays empty and makes
      // dims() answer "unknown".
      s.format_hint = o.format_hint();
      if (o.has_dim()) s.dim = o.dim();
      return SpaceSpec{std::move(s)};
    }
  }
  // A member this build does not know (newer schema): treat as unset.
  return std::unexpected(TypesError::MissingField{"ActionSpace.space"});
}

TypesResult<Chunking> chunking_from_pb(const quodra::v0::ActionSpace& pb) {
  Chunking c;
  // Without the message the defaults of Chunking apply. With it, fields left at 0 are normalised
  // below.
  if (!pb.has_chunking()) return c;
  const auto& ch = pb.chunking();
  const std::int32_t replan = ch.replan();
  // The cast to unsigned folds two tests into one: -1 becomes 4294967295 and fails the same
  // comparison as 4.
  if (static_cast<std::uint32_t>(replan) > 3) {
    return std::unexpected(TypesError::InvalidEnum{replan, "replan"});
  }
  const std::int32_t interp = ch.interpolation();
  if (static_cast<std::uint32_t>(interp) > 3) {
    return std::unexpected(TypesError::InvalidEnum{interp, "interpolation"});
  }
  // UNSPECIFIED (0) reads as the first member, as does 1.
  c.replan = static_cast<ReplanPolicy>(replan == 0 ? 0 : replan - 1);
  c.interpolation = static_cast<Interpolation>(interp == 0 ? 0 : interp - 1);
  // A horizon of 0 means the field was left out and reads as a single step, so the stored horizon
  // is at least 1 here.
  c.horizon_steps = ch.horizon_steps() == 0 ? 1 : ch.horizon_steps();
  return c;
}

// Separates two cases: no gripper message gives an empty optional, which is a success, while a
// gripper message with no kind set is an error.
TypesResult<std::optional<GripperKind>> gripper_from_pb(const quodra::v0::ActionSpace& pb) {
  if (!pb.has_gripper()) return std::optional<GripperKind>();
  const auto& g = pb.gripper();
  using G = quodra::v0::GripperSpec;
  switch (g.kind_case()) {
    case G::kParallel: {
      const auto& p = g.parallel();
      return GripperKind{GripperKind::Parallel{p.open_value(), p.closed_value(), p.action_dim()}};
    }
    case G::kSuction:
      return GripperKind{GripperKind::Suction{}};
    case G::kDexterous: {
      GripperKind::Dexterous hand{joints_from_pb(g.dexterous().joints())};
      // A hand's joints obey the same rules as the arm's, but are checked as their own list, so a
      // hand joint may share its name with an arm joint.
      if (auto ok = check_joints(hand.joints, "gripper joint"); !ok) return std::unexpected(std::move(ok.error()));
      return GripperKind{std::move(hand)};
    }
    case G::KIND_NOT_SET:
      break;
  }
  return std::unexpected(TypesError::MissingField{"GripperSpec.kind"});
}

}  // namespace

TypesResult<ActionSpace> ActionSpace::from_pb(const quodra::v0::ActionSpace& pb) {
  return from_pb_at_depth(pb, 0);
}

TypesResult<ActionSpace> ActionSpace::from_pb_at_depth(const quodra::v0::ActionSpace& pb,
                                                       std::uint8_t depth) {
  // The space is converted before the rate is tested, so a fault in the space is reported ahead of
  // a missing rate.
  auto spec = spec_from_pb(pb, depth);
  if (!spec) return std::unexpected(std::move(spec.error()));
  // NaN fails this comparison too; +inf passes.
  if (depth == 0 && !(pb.rate_hz() > 0.0)) {
    return std::unexpected(TypesError::Invalid{"rateHz", "must be > 0 at the top level"});
  }
  auto chunking = chunking_from_pb(pb);
  if (!chunking) return std::unexpected(std::move(chunking.error()));
  auto gripper = gripper_from_pb(pb);
  if (!gripper) return std::unexpected(std::move(gripper.error()));
  // The rate is stored for parts too, where it has not been checked; code that reads a part's rate
  // cannot assume it is above 0.
  return ActionSpace{std::move(*spec), std::move(*gripper), *chunking, pb.rate_hz()};
}

// Covers the two joint spaces alone: null for a composite, whose parts must be asked one by one,
// and a hand's joints are not included. The pointer refers into this object and lasts no longer
// than it does.
const std::vector<JointDescriptor>* ActionSpace::joints() const noexcept {
  if (auto* p = get_if<SpaceSpec::JointPosition>()) return &p->joints;
  if (auto* v = get_if<SpaceSpec::JointVelocity>()) return &v->joints;
  return nullptr;
}

const std::vector<CompositePart>* ActionSpace::parts() const noexcept {
  auto* c = get_if<SpaceSpec::Composite>();
  return c ? &c->parts : nullptr;
}

// The length of an action vector for this space, or empty when it cannot be known. The sizes of
// the pose and twist spaces are fixed and do not depend on the declared rotation encoding; a
// gripper is not counted.
std::optional<std::size_t> ActionSpace::dims() const noexcept {
  switch (kind()) {
    case SpaceKind::JointPosition:
    case SpaceKind::JointVelocity:
      // kind() has already selected a joint space, so joints() is not null.
      return joints()->size();
    case SpaceKind::EePoseDelta:
    case SpaceKind::BaseTwist:
      return 6;
    case SpaceKind::EePoseAbs:
      return 7;
    case SpaceKind::Composite: {
      std::size_t sum = 0;
      for (const auto& p : *parts()) {
        auto d = p.space.dims();
        // One part of unknown size makes the total unknown. Otherwise sizes add up: seven joints
        // plus an end-effector delta give 7 + 6 = 13.
        if (!d) return std::nullopt;
        sum += *d;
      }
      return sum;
    }
    case SpaceKind::Opaque: {
      const auto& o = *get_if<SpaceSpec::Opaque>();
      if (o.dim) return static_cast<std::size_t>(*o.dim);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// True for an end-effector delta or a composite with such a part; a base twist or joint velocity
// does not count. The recursion is shallow, as from_pb refuses a composite inside a composite.
bool ActionSpace::contains_delta() const noexcept {
  if (kind() == SpaceKind::EePoseDelta) return true;
  if (auto* ps = parts()) {
    for (const auto& p : *ps) {
      if (p.space.contains_delta()) return true;
    }
  }
  return false;
}

// ---- cameras ---------------------------------------------------------------
// A camera that no frame, still or uplink could ever serve is refused here,
// so the description is refused alike with or without a media plane.
namespace {

// The largest side a JPEG (and so a still) can carry.
constexpr std::uint32_t kMaxCameraSide = 65'535;
constexpr std::string_view kCameraSide = "must be 1 to 65535 pixels (a JPEG still's side is at most 65535)";

// Returns the first fault of one camera, or nothing. Its checks look at the size, the rate, the
// stills, the uplink and finally the name.
std::optional<TypesError> camera_error(const quodra::v0::CameraDescription& c, std::string_view owner_name,
                                       const std::set<std::string, std::less<>>& names) {
  const std::string owner = absl::StrCat("camera ", text::quoted_debug(owner_name));
  auto bad = [&](std::string_view field, std::string_view reason) {
    return TypesError::InvalidLimit{owner, field, reason};
  };
  if (c.width() == 0 || c.width() > kMaxCameraSide) return bad("width", kCameraSide);
  if (c.height() == 0 || c.height() > kMaxCameraSide) return bad("height", kCameraSide);
  // 0 is the field left out (no rate declared).
  if (!std::isfinite(c.fps()) || c.fps() < 0) {
    return bad("fps", "must be a finite number above 0 (leave it out when unknown)");
  }
  // An unset stream reads as an empty message, so both presence tests below are false and the
  // camera passes without stills or an uplink.
  const auto& stream = c.stream();
  if (stream.has_still_fps()) {
    if (!std::isfinite(stream.still_fps()) || stream.still_fps() < 0) {
      return bad("stream.stillFps", "must be a finite number, 0 or above (0 or left out: no stills)");
    }
    // A still rate of 0 asks for no stills, so it is allowed for a Z16 camera as well.
    if (stream.still_fps() > 0 && c.encoding() == quodra::v0::CAMERA_ENCODING_Z16) {
      return bad("stream.stillFps",
                 "a CAMERA_ENCODING_Z16 camera cannot have stills (a still is a JPEG of RGB8 or BGR8 frames); "
                 "leave it out");
    }
  }
  if (stream.has_uplink()) {
    // Written as a negated comparison so that NaN fails too; the second test is needed for
    // positive infinity.
    if (!(stream.uplink().fps() > 0) || !std::isfinite(stream.uplink().fps())) {
      return bad("stream.uplink.fps", "must be a finite number above 0");
    }
    if (stream.uplink().encoding() == quodra::v0::CAMERA_ENCODING_H264) {
      return bad("stream.uplink.encoding",
                 "CAMERA_ENCODING_H264 cannot be served by this build (no H.264 encoder); declare "
                 "CAMERA_ENCODING_RGB8 or CAMERA_ENCODING_JPEG");
    }
  }
  // `names` holds the cameras before this one.
  if (names.contains(owner_name)) {
    return bad("name", "another camera has the same name (frames are published by camera name)");
  }
  return std::nullopt;
}

}  // namespace

TypesResult<void> validate_cameras(const quodra::v0::RobotDescription& pb) {
  std::set<std::string, std::less<>> names;
  for (const auto& c : pb.cameras()) {
    if (auto e = camera_error(c, c.name(), names)) return std::unexpected(std::move(*e));
    // Inserted after the check, or the camera would collide with its own name.
    names.insert(c.name());
  }
  // A camera's depth previews go out on the track "<name>/depth".
  constexpr std::string_view kDepth = "/depth";
  // Needs the full set of names, hence a second pass: a camera "wrist/depth" is refused beside
  // "wrist" whichever is listed first. On its own, "wrist/depth" is accepted.
  for (const auto& c : pb.cameras()) {
    const std::string_view name = c.name();
    if (name.ends_with(kDepth) && names.contains(name.substr(0, name.size() - kDepth.size()))) {
      return std::unexpected(TypesError::InvalidLimit{
          absl::StrCat("camera ", text::quoted_debug(name)), "name",
          "is the track of the depth previews of the camera named without \"/depth\"; rename one of them"});
    }
  }
  return {};
}
// ---- end of cameras

TypesResult<RobotDescription> RobotDescription::try_from(const quodra::v0::RobotDescription& pb) {
  // Tested explicitly because reading an unset message yields an empty one, which would be
  // reported as a missing space inside it instead.
  if (!pb.has_action_space()) {
    return std::unexpected(TypesError::MissingField{"RobotDescription.action_space"});
  }
  RobotDescription out;
  // The name and the two ids are taken over as they come, with no check for empty texts here.
  out.name = pb.name();
  out.robot_id = ids::RobotId(std::string_view(pb.robot_id()));
  out.cell_id = ids::CellId(std::string_view(pb.cell_id()));
  auto space = ActionSpace::from_pb_at_depth(pb.action_space(), 0);
  if (!space) return std::unexpected(std::move(space.error()));
  out.action_space = std::move(*space);
  out.grants.reserve(static_cast<std::size_t>(pb.grants_size()));
  // One bad grant refuses the whole description; grants are not dropped one by one. Their order is
  // kept.
  for (const auto& g : pb.grants()) {
    auto grant = grants::Grant::try_from(g);
    if (!grant) return std::unexpected(std::move(grant.error()));
    out.grants.push_back(std::move(*grant));
  }
  // The cameras are checked but not copied into the result, so code that needs them has to read
  // the protocol message.
  if (auto cameras = validate_cameras(pb); !cameras) return std::unexpected(std::move(cameras.error()));
  return out;
}

}  // namespace quodra_types::space
