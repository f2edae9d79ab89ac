// Declared action spaces and the validated robot description. Validation
// happens once, here, where the protocol message becomes a domain value;
// nothing that would have to be guessed is accepted. Values are immutable
// once built and shared read-only between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quodra/v0/descriptors.pb.h"
#include "quodra_types/error.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_types::space {

// SpaceKind and its helpers live in grants.hpp (grants name space kinds).

struct JointDescriptor {
  std::string name;  // any text, the empty one included
  std::optional<double> min_position;
  std::optional<double> max_position;
  std::optional<double> max_velocity;
  std::optional<double> max_effort;

  static JointDescriptor from_pb(const quodra::v0::JointDescriptor& pb);
  bool operator==(const JointDescriptor&) const = default;
};

enum class RotationEncoding : std::uint8_t { AxisAngle, RotVec, EulerRpy, EulerXyz, QuatXyzw, QuatWxyz };
enum class DeltaFrame : std::uint8_t { Base, Body };
// The gate uses these values directly (interpolation 0, 1, 2 selects the
// step, linear and smoothstep blend curves).
enum class ReplanPolicy : std::uint8_t { Immediate, ChunkBoundary, Blend };
enum class Interpolation : std::uint8_t { Hold, Linear, Cubic };

// Member names as written ("AxisAngle", ..., "Base", "Body", "Immediate",
// ..., "Hold", "Linear", "Cubic").
std::string_view debug_name(RotationEncoding r) noexcept;
std::string_view debug_name(DeltaFrame d) noexcept;
std::string_view debug_name(ReplanPolicy r) noexcept;
std::string_view debug_name(Interpolation i) noexcept;
std::ostream& operator<<(std::ostream& os, RotationEncoding r);
std::ostream& operator<<(std::ostream& os, DeltaFrame d);
std::ostream& operator<<(std::ostream& os, ReplanPolicy r);
std::ostream& operator<<(std::ostream& os, Interpolation i);

quodra::v0::RotationEncoding to_pb(RotationEncoding r) noexcept;
quodra::v0::DeltaFrame to_pb(DeltaFrame d) noexcept;
quodra::v0::ReplanPolicy to_pb(ReplanPolicy r) noexcept;
quodra::v0::Interpolation to_pb(Interpolation i) noexcept;

// The declared gripper; carried as declared.
struct GripperKind {
  struct Parallel {
    double open_value = 0;
    double closed_value = 0;
    // Index of the gripper channel within the part's action vector; -1 is
    // the last element. Not checked against the row length.
    std::int32_t action_dim = 0;
    bool operator==(const Parallel&) const = default;
  };
  struct Suction {
    bool operator==(const Suction&) const = default;
  };
  struct Dexterous {
    std::vector<JointDescriptor> joints;
    bool operator==(const Dexterous&) const = default;
  };
  using Variant = std::variant<Parallel, Suction, Dexterous>;

  Variant value;

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  bool operator==(const GripperKind&) const = default;
};

struct Chunking {
  std::uint32_t horizon_steps = 1;  // at least 1
  ReplanPolicy replan = ReplanPolicy::Immediate;
  Interpolation interpolation = Interpolation::Hold;
  bool operator==(const Chunking&) const = default;
};

struct ActionSpace;
// One named part of a composite; the name is non-empty and unique within
// its composite, and the space is never itself a composite.
struct CompositePart;

// The kind-specific declaration of a space; one alternative per SpaceKind,
// in SpaceKind order.
struct SpaceSpec {
  struct JointPosition {
    std::vector<JointDescriptor> joints;
    bool operator==(const JointPosition&) const = default;
  };
  struct JointVelocity {
    std::vector<JointDescriptor> joints;
    bool operator==(const JointVelocity&) const = default;
  };
  struct EePoseDelta {
    ids::FrameId frame_id;  // never empty
    RotationEncoding rotation = RotationEncoding::AxisAngle;
    DeltaFrame delta_frame = DeltaFrame::Base;
    std::optional<double> max_linear_step_m;
    std::optional<double> max_angular_step_rad;
    bool operator==(const EePoseDelta&) const = default;
  };
  struct EePoseAbs {
    ids::FrameId frame_id;  // never empty
    RotationEncoding rotation = RotationEncoding::AxisAngle;
    bool operator==(const EePoseAbs&) const = default;
  };
  struct BaseTwist {
    ids::FrameId frame_id;  // never empty
    std::optional<double> max_linear_mps;
    std::optional<double> max_angular_radps;
    bool operator==(const BaseTwist&) const = default;
  };
  struct Composite {
    std::vector<CompositePart> parts;  // declared order, at least one
    bool operator==(const Composite&) const;
  };
  struct Opaque {
    std::string format_hint;
    std::optional<std::uint32_t> dim;  // declared row length
    bool operator==(const Opaque&) const = default;
  };
  using Variant =
      std::variant<JointPosition, JointVelocity, EePoseDelta, EePoseAbs, BaseTwist, Composite, Opaque>;

  Variant value;

  SpaceKind kind() const noexcept { return static_cast<SpaceKind>(value.index()); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  bool operator==(const SpaceSpec&) const = default;
};

// One validated action space. Copying it copies joints, parts and texts and
// shares the frame ids.
struct ActionSpace {
  SpaceSpec spec;
  std::optional<GripperKind> gripper;
  Chunking chunking;
  // Validated (> 0) only at the top level; a part's rate is carried as declared.
  double rate_hz = 0;

  // Validates a top-level space (depth 0).
  static error::TypesResult<ActionSpace> from_pb(const quodra::v0::ActionSpace& pb);
  // Validates at a nesting depth: 0 for the top level, 1 for a composite part.
  static error::TypesResult<ActionSpace> from_pb_at_depth(const quodra::v0::ActionSpace& pb,
                                                          std::uint8_t depth);

  SpaceKind kind() const noexcept { return spec.kind(); }
  template <class V>
  const V* get_if() const noexcept {
    return spec.get_if<V>();
  }
  // The joints of a joint-position or joint-velocity space, else nullptr.
  const std::vector<JointDescriptor>* joints() const noexcept;
  // The parts of a composite, else nullptr.
  const std::vector<CompositePart>* parts() const noexcept;

  // Length of this space's flat row, or nothing when it cannot be flattened
  // (an opaque space without a declared dim, or a composite with such a
  // part). The gripper never counts.
  std::optional<std::size_t> dims() const noexcept;
  // An end-effector pose-delta space, or a composite with such a part.
  bool contains_delta() const noexcept;

  bool operator==(const ActionSpace&) const = default;
};

struct CompositePart {
  ids::SharedText name;
  ActionSpace space;
  bool operator==(const CompositePart&) const = default;
};

inline bool SpaceSpec::Composite::operator==(const Composite& o) const { return parts == o.parts; }

// The validated robot. kinematics, frames, cameras, series and vendor are
// not carried: read them from the protocol message.
// The description's cameras, each able to carry frames, stills and its
// uplink: sides 1 to 65535, a finite fps not below 0, a still rate finite
// and not below 0 (none for a Z16 camera), an uplink policy this build can
// serve (fps above 0, not H.264), names unique and none the depth-preview
// track of another ("<name>/depth"). InvalidLimit naming the camera and the
// field's JSON key otherwise.
error::TypesResult<void> validate_cameras(const quodra::v0::RobotDescription& pb);

struct RobotDescription {
  std::string name;  // as declared, may be empty
  ActionSpace action_space;
  std::vector<grants::Grant> grants;  // declared order
  ids::RobotId robot_id;              // as declared, may be empty
  ids::CellId cell_id;                // as declared, may be empty

  static error::TypesResult<RobotDescription> try_from(const quodra::v0::RobotDescription& pb);

  bool operator==(const RobotDescription&) const = default;
};

}  // namespace quodra_types::space
