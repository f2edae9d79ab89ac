// The flat action layout: inside the SDK an action is a row of 64-bit floats
// in the declared space's order, with gripper, velocity feed-forward and the
// addressed part beside it. These functions convert between that and the
// protocol's Action / ActionChunk; all of them are pure.
//
// Row of each space kind:
//   JointPosition / JointVelocity  one value per declared joint
//   EePoseDelta / BaseTwist        linear x y z, angular x y z
//   EePoseAbs                      position x y z, rotation w x y z
//   Composite                      the parts' rows in declared order
//   Opaque                         never flattens
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quodra/v0/control.pb.h"
#include "quodra_types/error.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/space.hpp"

namespace quodra_types::action {

// Rows up to this length live inline (no allocation); longer rows spill.
inline constexpr std::size_t INLINE_VALUES = 16;
using Row = absl::InlinedVector<double, INLINE_VALUES>;

// One flattened action.
struct Step {
  Row values;  // the row; a part-scoped step holds that part's row only
  std::optional<Row> velocity_feedforward;  // as long as values
  std::optional<double> gripper;            // gripper position (effort is not carried)
  std::int64_t t_offset_ns = 0;             // playback offset within the chunk
  std::optional<ids::SharedText> part;      // addressed composite part, none for the whole space

  // Empty values with a gripper position.
  bool gripper_only() const noexcept { return values.empty() && gripper.has_value(); }
  bool operator==(const Step&) const = default;
};

struct ConvertedChunk;

// A flattened chunk.
struct ActionChunk {
  // Policy, no actor, no bypass when the protocol chunk carries none.
  provenance::ProvenanceTag provenance;
  std::vector<Step> steps;  // in the order of the actions that produced them
  ids::SourceId source_id;
  std::size_t dims = 0;  // row length of the whole declared space
  std::int64_t horizon_ns = 0;
  std::int64_t t_emitted_ns = 0;
  std::int64_t t_obs_ns = 0;
  std::uint64_t seq = 0;
  // Number of bare NOOP markers left out (their positions come beside the
  // chunk in ConvertedChunk::skipped).
  std::size_t skipped = 0;

  // Validates the chunk against the declared space and flattens every
  // action. skip_part_lookup: actions' `part` fields are not looked up and
  // no step carries a part. ignore_feedforward: feed-forward vectors are
  // neither checked nor carried. A bare NOOP marker gives no step and its
  // position is listed; any other failure ends the conversion.
  static error::TypesResult<ConvertedChunk> from_pb_with_velocity_feedforward(
      const quodra::v0::ActionChunk& pb, const space::ActionSpace& space, bool skip_part_lookup,
      bool ignore_feedforward);

  bool operator==(const ActionChunk&) const = default;
};

struct ConvertedChunk {
  ActionChunk chunk;
  std::vector<std::size_t> skipped;  // positions in the protocol chunk's actions
};

// Flattens one action against the declared space (flags as above). Target,
// gripper and feed-forward values must be finite: a step may reach the robot.
error::TypesResult<Step> flatten_action_with_velocity_feedforward(const quodra::v0::Action& action,
                                                                  const space::ActionSpace& space,
                                                                  bool skip_part_lookup,
                                                                  bool ignore_feedforward);

// Appends the action's target to `row`, checked against `space`.
error::TypesResult<void> flatten_target(const quodra::v0::Action& action,
                                        const space::ActionSpace& space, Row& row);

// The declared part of a composite named exactly `name`, else UnknownPart.
error::TypesResult<const space::CompositePart*> declared_part_entry(const space::ActionSpace& space,
                                                                    std::string_view name);
// The space of that part.
error::TypesResult<const space::ActionSpace*> declared_part(const space::ActionSpace& space,
                                                            std::string_view name);

// A joint-position space, or a composite all of whose parts support it.
bool supports_velocity_feedforward(const space::ActionSpace& space) noexcept;

// Rebuilds a protocol action from a row. `part` empty means the whole space.
// An empty row with a gripper gives a NOOP marker carrying the gripper.
error::TypesResult<quodra::v0::Action> unflatten_action_with_velocity_feedforward(
    std::span<const double> row, std::optional<double> gripper,
    std::optional<std::span<const double>> feedforward, std::string_view part,
    const space::ActionSpace& space);
error::TypesResult<quodra::v0::Action> unflatten_action_with_velocity_feedforward(
    std::span<const double> row, std::optional<double> gripper,
    std::optional<std::span<const double>> feedforward, const std::optional<ids::SharedText>& part,
    const space::ActionSpace& space);

// The same without a feed-forward row.
error::TypesResult<quodra::v0::Action> unflatten_action(std::span<const double> row,
                                                        std::optional<double> gripper,
                                                        std::string_view part,
                                                        const space::ActionSpace& space);

// Consumes the space's values from the front of `cursor` (advancing it) and
// returns an action whose only set field is its target.
error::TypesResult<quodra::v0::Action> unflatten_target(std::span<const double>& cursor,
                                                        const space::ActionSpace& space);

}  // namespace quodra_types::action
