/*
 * Converts actions between their protobuf form and flat rows of doubles laid out by a declared
 * action space. Inbound, a chunk is converted action by action: the part name picks the space, the
 * target is appended to a row, and the row, gripper and feed-forward are checked before a step
 * comes out. Outbound, a cursor moves along a row and rebuilds the target message, to which
 * gripper, part and feed-forward are then added. Both directions walk composite parts in declared
 * order and lay out twists and poses alike, so a change to one layout needs the same change in the
 * other.
 */
#include "quodra_types/action.hpp"

#include <cmath>

namespace quodra_types::action {

using error::TypesError;
using error::TypesResult;
using space::ActionSpace;
using space::SpaceKind;
using space::SpaceSpec;

namespace {

constexpr std::string_view kFeedforwardField = "Action.joint_velocity_feedforward";
constexpr std::string_view kTargetField = "Action.target";

// An empty span counts as finite.
bool all_finite(std::span<const double> v) noexcept {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// The count is compared before the insert, so a mismatch leaves the row as it was.
TypesResult<void> append_joints(Row& row, const quodra::v0::JointVector& v, std::size_t joints) {
  const auto n = static_cast<std::size_t>(v.values_size());
  if (n != joints) return std::unexpected(TypesError::DimensionMismatch{joints, n});
  row.insert(row.end(), v.values().begin(), v.values().end());
  return {};
}

// Adds six values: linear x, y, z, then angular x, y, z. Presence is tested first because protobuf
// reads an unset submessage as zeros, which would pass for a real zero velocity.
TypesResult<void> append_twist(Row& row, const quodra::v0::Twist& t) {
  if (!t.has_linear()) return std::unexpected(TypesError::MissingField{"Twist.linear"});
  if (!t.has_angular()) return std::unexpected(TypesError::MissingField{"Twist.angular"});
  const auto& l = t.linear();
  const auto& a = t.angular();
  row.insert(row.end(), {l.x(), l.y(), l.z(), a.x(), a.y(), a.z()});
  return {};
}

// Adds seven values: position x, y, z, then the quaternion with w first. The frame name must equal
// the declared one exactly, because the row carries no frame and its numbers would otherwise be
// read in the wrong one.
TypesResult<void> append_pose(Row& row, const quodra::v0::Pose& p, const ids::FrameId& frame) {
  if (frame.view() != std::string_view(p.frame_id())) {
    return std::unexpected(TypesError::Invalid{"Pose.frame_id", "does not match the declared EE frame"});
  }
  if (!p.has_position()) return std::unexpected(TypesError::MissingField{"Pose.position"});
  if (!p.has_rotation()) return std::unexpected(TypesError::MissingField{"Pose.rotation"});
  const auto& x = p.position();
  const auto& q = p.rotation();
  row.insert(row.end(), {x.x(), x.y(), x.z(), q.w(), q.x(), q.y(), q.z()});
  return {};
}

// Appends the parts in declared order, whatever order the message has. With a 7-joint "arm"
// declared before a "base" twist, a message listing base first still yields arm in values 0 to 6
// and base in 7 to 12.
TypesResult<void> append_composite(Row& row, const quodra::v0::CompositeAction& action,
                                   const std::vector<space::CompositePart>& declared) {
  const auto& given = action.parts();
  // Two empty lists match and add nothing. If just one is empty, the error names the first part of
  // the other.
  if (given.empty()) {
    if (declared.empty()) return {};
    return std::unexpected(TypesError::PartMissing{declared.front().name.str()});
  }
  if (declared.empty()) return std::unexpected(TypesError::UnknownPart{given.Get(0).name()});
  // Every named part must be declared before anything is appended.
  for (const auto& g : given) {
    bool known = false;
    for (const auto& d : declared) {
      if (d.name == std::string_view(g.name())) {
        known = true;
        break;
      }
    }
    if (!known) return std::unexpected(TypesError::UnknownPart{g.name()});
  }
  for (const auto& d : declared) {
    const quodra::v0::CompositeAction::PartAction* found = nullptr;
    // The search stops at the first entry with the declared name, so that entry is used when a
    // name is given twice.
    for (const auto& g : given) {
      if (d.name == std::string_view(g.name())) {
        found = &g;
        break;
      }
    }
    // An error from here on can leave earlier parts in the row, so the caller must discard the row
    // on failure.
    if (!found) return std::unexpected(TypesError::PartMissing{d.name.str()});
    if (!found->has_action()) return std::unexpected(TypesError::MissingField{"PartAction.action"});
    // Recurses with the part's own space. This reads the target of the part's action and not its
    // gripper, part name or feed-forward.
    if (auto r = flatten_target(found->action(), d.space, row); !r) return r;
  }
  return {};
}

TypesError gripper_error() {
  return TypesError::Invalid{"Action.gripper", "gripper position must be finite"};
}

TypesError feedforward_error(std::string_view reason) {
  return TypesError::Invalid{kFeedforwardField, reason};
}

// Checks a feed-forward vector against the space and the expected length.
TypesResult<void> check_feedforward(std::span<const double> ff, const ActionSpace& space,
                                    std::size_t expected) {
  if (!supports_velocity_feedforward(space)) {
    return std::unexpected(feedforward_error("feedforward requires a joint-position target"));
  }
  if (ff.size() != expected) return std::unexpected(TypesError::DimensionMismatch{expected, ff.size()});
  if (!all_finite(ff)) return std::unexpected(feedforward_error("feedforward values must be finite"));
  return {};
}

// Checks that n values remain and hands n back. It does not move the cursor; the caller does that
// after copying.
TypesResult<std::size_t> take(std::span<const double>& cursor, std::size_t n) {
  if (cursor.size() < n) return std::unexpected(TypesError::DimensionMismatch{n, cursor.size()});
  return n;
}

// `x` must point at three or more readable values; callers check the length through take first.
quodra::v0::Vec3* set_vec3(quodra::v0::Vec3* v, const double* x) {
  v->set_x(x[0]);
  v->set_y(x[1]);
  v->set_z(x[2]);
  return v;
}

}  // namespace

// True for a joint-position space and for a composite whose parts all qualify at every depth. A
// composite of joint positions plus a base twist is refused, as its row would hold values that
// have no joint velocity. A composite without parts qualifies.
bool supports_velocity_feedforward(const ActionSpace& space) noexcept {
  switch (space.kind()) {
    case SpaceKind::JointPosition:
      return true;
    case SpaceKind::Composite:
      for (const auto& p : *space.parts()) {
        if (!supports_velocity_feedforward(p.space)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Looks among the direct parts and does not descend into nested ones. The returned pointer refers
// into `space`, which must outlive its use. A space that has no part list gives UnknownPart for
// any name.
TypesResult<const space::CompositePart*> declared_part_entry(const ActionSpace& space,
                                                             std::string_view name) {
  if (const auto* parts = space.parts()) {
    for (const auto& p : *parts) {
      if (p.name == name) return &p;
    }
  }
  return std::unexpected(TypesError::UnknownPart{std::string(name)});
}

TypesResult<const ActionSpace*> declared_part(const ActionSpace& space, std::string_view name) {
  auto entry = declared_part_entry(space, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return &(*entry)->space;
}

// Appends to the row without clearing it, which lets composite parts build up one row through
// recursion. A target arm that fits the space returns from inside the switch; a mismatch breaks
// out to the error choice below.
TypesResult<void> flatten_target(const quodra::v0::Action& action, const ActionSpace& space,
                                 Row& row) {
  using A = quodra::v0::Action;
  const auto target = action.target_case();
  if (target == A::TARGET_NOT_SET) return std::unexpected(TypesError::MissingField{kTargetField});
  switch (space.kind()) {
    case SpaceKind::JointPosition:
      if (target == A::kJointPosition) {
        return append_joints(row, action.joint_position(), space.joints()->size());
      }
      break;
    case SpaceKind::JointVelocity:
      if (target == A::kJointVelocity) {
        return append_joints(row, action.joint_velocity(), space.joints()->size());
      }
      break;
    case SpaceKind::EePoseDelta:
      if (target == A::kEeDelta) return append_twist(row, action.ee_delta());
      break;
    case SpaceKind::BaseTwist:
      if (target == A::kBaseTwist) return append_twist(row, action.base_twist());
      break;
    case SpaceKind::EePoseAbs:
      if (target == A::kEeAbsolute) {
        return append_pose(row, action.ee_absolute(), space.get_if<SpaceSpec::EePoseAbs>()->frame_id);
      }
      break;
    case SpaceKind::Composite:
      if (target == A::kComposite) return append_composite(row, action.composite(), *space.parts());
      break;
    case SpaceKind::Opaque:
      break;
  }
  // The kind of error matters to the caller: chunk conversion may skip an action on
  // NoopNotExecutable, while an opaque target or a wrong arm makes it fail.
  if (target == A::kOpaque) return std::unexpected(TypesError::OpaqueNotFlattenable{});
  if (target == A::kNoop) return std::unexpected(TypesError::NoopNotExecutable{});
  return std::unexpected(
      TypesError::Invalid{kTargetField, "target arm does not match the declared action space"});
}

// Picks the space, handles noop actions, then flattens and checks the target. The step is built
// locally, so a row left half filled by a failed target is dropped with it.
TypesResult<Step> flatten_action_with_velocity_feedforward(const quodra::v0::Action& action,
                                                           const ActionSpace& space,
                                                           bool skip_part_lookup,
                                                           bool ignore_feedforward) {
  Step step;
  const ActionSpace* step_space = &space;
  // When the lookup is skipped, a part name in the action is disregarded: the whole space applies
  // and the step's part stays unset.
  if (!skip_part_lookup && !action.part().empty()) {
    auto entry = declared_part_entry(space, action.part());
    if (!entry) return std::unexpected(std::move(entry.error()));
    step_space = &(*entry)->space;
    step.part = (*entry)->name;  // shares the declared name's text
  }
  // A space without a dimension count has no row form, so this is refused even for a gripper-only
  // action.
  const auto dims = step_space->dims();
  if (!dims) return std::unexpected(TypesError::OpaqueNotFlattenable{});

  const bool feedforward = action.has_joint_velocity_feedforward() && !ignore_feedforward;
  // A noop with a gripper becomes a step with an empty row and a gripper value. The feed-forward
  // test comes first, so a noop that carries feed-forward and no gripper yields an Invalid error,
  // which chunk conversion does not skip.
  if (action.has_noop()) {
    if (feedforward) {
      return std::unexpected(
          feedforward_error("a noop/gripper-only action has no joint-position trajectory"));
    }
    if (!action.has_gripper()) return std::unexpected(TypesError::NoopNotExecutable{});
    if (!std::isfinite(action.gripper().position())) return std::unexpected(gripper_error());
    step.gripper = action.gripper().position();
    step.t_offset_ns = action.t_offset_ns();
    return step;
  }
  // The test uses the step's part, not the message's, so it applies when the name was looked up
  // above.
  if (action.has_composite() && step.part) {
    return std::unexpected(TypesError::Invalid{
        kTargetField, "a part-scoped action may not carry a CompositeAction (nesting is depth 1)"});
  }
  step.values.reserve(*dims);
  if (auto r = flatten_target(action, *step_space, step.values); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Holds the rule that a step with a target has exactly as many values as its space has
  // dimensions; for a composite this checks the sum over its parts.
  if (step.values.size() != *dims) {
    return std::unexpected(TypesError::DimensionMismatch{*dims, step.values.size()});
  }
  // A NaN or infinite target would reach the robot's send verb: refuse it here,
  // where a remote chunk becomes a step.
  if (!all_finite(step.values)) {
    return std::unexpected(TypesError::Invalid{kTargetField, "target values must be finite"});
  }
  if (feedforward) {
    // The span borrows the message's storage, so the values are copied into the step once they
    // have passed the checks.
    const auto& ff = action.joint_velocity_feedforward().values();
    std::span<const double> ffs(ff.data(), static_cast<std::size_t>(ff.size()));
    if (auto r = check_feedforward(ffs, *step_space, *dims); !r) {
      return std::unexpected(std::move(r.error()));
    }
    step.velocity_feedforward.emplace(ffs.begin(), ffs.end());
  }
  if (action.has_gripper()) {
    if (!std::isfinite(action.gripper().position())) return std::unexpected(gripper_error());
    step.gripper = action.gripper().position();
  }
  step.t_offset_ns = action.t_offset_ns();
  return step;
}

// Converts the actions in order and stops at the first one that is neither converted nor
// skippable, so one malformed action refuses the whole chunk.
TypesResult<ConvertedChunk> ActionChunk::from_pb_with_velocity_feedforward(
    const quodra::v0::ActionChunk& pb, const ActionSpace& space, bool skip_part_lookup,
    bool ignore_feedforward) {
  const auto dims = space.dims();
  if (!dims) return std::unexpected(TypesError::OpaqueNotFlattenable{});
  ConvertedChunk out;
  ActionChunk& chunk = out.chunk;
  // Provenance is optional, but a tag that is present and does not convert fails the chunk.
  if (pb.has_provenance()) {
    auto tag = provenance::ProvenanceTag::try_from(pb.provenance());
    if (!tag) return std::unexpected(std::move(tag.error()));
    chunk.provenance = std::move(*tag);
  }
  chunk.steps.reserve(static_cast<std::size_t>(pb.actions_size()));
  for (int i = 0; i < pb.actions_size(); ++i) {
    const auto& action = pb.actions(i);
    auto step = flatten_action_with_velocity_feedforward(action, space, skip_part_lookup,
                                                         ignore_feedforward);
    if (step) {
      chunk.steps.push_back(std::move(*step));
      continue;
    }
    // Only a NOOP marker at the action's own target is a skippable gate
    // output; a NOOP inside a composite's part is a malformed action and is
    // refused rather than silently dropped.
    if (action.has_noop() && step.error().is<TypesError::NoopNotExecutable>()) {
      // Records the index in the incoming message. For actions [move, noop, move] the result has
      // two steps and skipped = {1}, so positions in the steps no longer equal message indices
      // after a skip.
      out.skipped.push_back(static_cast<std::size_t>(i));
      continue;
    }
    return std::unexpected(std::move(step.error()));
  }
  chunk.source_id = ids::SourceId(std::string_view(pb.source_id()));
  // This is the size of the whole space. A part-scoped step holds its part's count instead, and a
  // gripper-only step holds none.
  chunk.dims = *dims;
  chunk.horizon_ns = pb.horizon_ns();
  chunk.t_emitted_ns = pb.t_emitted_ns();
  chunk.t_obs_ns = pb.t_obs_ns();
  chunk.seq = pb.seq();
  chunk.skipped = out.skipped.size();
  return out;
}

// Reads one target from the front of the cursor and moves the cursor past it, so consecutive calls
// consume consecutive pieces of a row. Values left over are not an error here; the caller compares
// the row's length with the space beforehand. If a composite fails part way, the cursor stays
// where the last finished part ended.
TypesResult<quodra::v0::Action> unflatten_target(std::span<const double>& cursor,
                                                 const ActionSpace& space) {
  quodra::v0::Action action;
  switch (space.kind()) {
    case SpaceKind::JointPosition:
    case SpaceKind::JointVelocity: {
      auto n = take(cursor, space.joints()->size());
      if (!n) return std::unexpected(std::move(n.error()));
      auto* v = space.kind() == SpaceKind::JointPosition ? action.mutable_joint_position()
                                                         : action.mutable_joint_velocity();
      // The values are copied before the cursor moves on.
      v->mutable_values()->Add(cursor.begin(), cursor.begin() + static_cast<std::ptrdiff_t>(*n));
      cursor = cursor.subspan(*n);
      return action;
    }
    case SpaceKind::EePoseDelta:
    case SpaceKind::BaseTwist: {
      auto n = take(cursor, 6);
      if (!n) return std::unexpected(std::move(n.error()));
      auto* t = space.kind() == SpaceKind::EePoseDelta ? action.mutable_ee_delta()
                                                       : action.mutable_base_twist();
      set_vec3(t->mutable_linear(), cursor.data());
      set_vec3(t->mutable_angular(), cursor.data() + 3);
      cursor = cursor.subspan(6);
      return action;
    }
    case SpaceKind::EePoseAbs: {
      auto n = take(cursor, 7);
      if (!n) return std::unexpected(std::move(n.error()));
      auto* p = action.mutable_ee_absolute();
      set_vec3(p->mutable_position(), cursor.data());
      auto* q = p->mutable_rotation();
      // The quaternion follows the position with w at index 3, matching the order in which
      // append_pose writes it.
      q->set_w(cursor[3]);
      q->set_x(cursor[4]);
      q->set_y(cursor[5]);
      q->set_z(cursor[6]);
      // The row has no frame, so the declared one is written back; append_pose would refuse the
      // message without it.
      p->set_frame_id(space.get_if<SpaceSpec::EePoseAbs>()->frame_id.str());
      cursor = cursor.subspan(7);
      return action;
    }
    case SpaceKind::Composite: {
      auto* composite = action.mutable_composite();
      // Each recursive call takes its part's share of the cursor. For a 7-joint arm followed by a
      // twist, the first call uses values 0 to 6 and the second 7 to 12.
      for (const auto& part : *space.parts()) {
        auto sub = unflatten_target(cursor, part.space);
        if (!sub) return std::unexpected(std::move(sub.error()));
        auto* pa = composite->add_parts();
        pa->set_name(part.name.str());
        *pa->mutable_action() = std::move(*sub);
      }
      return action;
    }
    case SpaceKind::Opaque:
      break;
  }
  return std::unexpected(TypesError::OpaqueNotFlattenable{});
}

// Rebuilds one action from a step's pieces. An empty part name means that the row covers the whole
// space; otherwise the row is measured against the named part.
TypesResult<quodra::v0::Action> unflatten_action_with_velocity_feedforward(
    std::span<const double> row, std::optional<double> gripper,
    std::optional<std::span<const double>> feedforward, std::string_view part,
    const ActionSpace& space) {
  const ActionSpace* target_space = &space;
  if (!part.empty()) {
    auto s = declared_part(space, part);
    if (!s) return std::unexpected(std::move(s.error()));
    target_space = *s;
  }
  const auto dims = target_space->dims();
  if (!dims) return std::unexpected(TypesError::OpaqueNotFlattenable{});

  quodra::v0::Action action;
  // An empty row with a gripper value is the gripper-only form, written as a noop plus gripper,
  // which flattening turns back into an empty row. Without a gripper, an empty row goes on to the
  // size check and fails for a space with one or more dimensions.
  if (row.empty() && gripper) {
    if (feedforward) {
      return std::unexpected(
          feedforward_error("a gripper-only action has no joint-position trajectory"));
    }
    action.mutable_noop()->set_reason(quodra::v0::NOOP_REASON_UNSPECIFIED);
    action.mutable_gripper()->set_position(*gripper);
    action.set_part(std::string(part));
    return action;
  }
  if (row.size() != *dims) return std::unexpected(TypesError::DimensionMismatch{*dims, row.size()});
  if (feedforward) {
    if (auto r = check_feedforward(*feedforward, *target_space, row.size()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // The cursor is a copy of the span, so moving it leaves `row` whole.
  std::span<const double> cursor = row;
  auto target = unflatten_target(cursor, *target_space);
  if (!target) return std::unexpected(std::move(target.error()));
  // The assignment replaces the entire message, so gripper, part and feed-forward have to be set
  // after it or they would be lost.
  action = std::move(*target);
  if (gripper) action.mutable_gripper()->set_position(*gripper);
  action.set_part(std::string(part));
  if (feedforward) {
    action.mutable_joint_velocity_feedforward()->mutable_values()->Add(feedforward->begin(),
                                                                       feedforward->end());
  }
  return action;
}

// An absent part is passed on as an empty name, so both select the whole space.
TypesResult<quodra::v0::Action> unflatten_action_with_velocity_feedforward(
    std::span<const double> row, std::optional<double> gripper,
    std::optional<std::span<const double>> feedforward, const std::optional<ids::SharedText>& part,
    const ActionSpace& space) {
  return unflatten_action_with_velocity_feedforward(row, gripper, feedforward,
                                                    part ? part->view() : std::string_view(), space);
}

TypesResult<quodra::v0::Action> unflatten_action(std::span<const double> row,
                                                 std::optional<double> gripper,
                                                 std::string_view part, const ActionSpace& space) {
  return unflatten_action_with_velocity_feedforward(row, gripper, std::nullopt, part, space);
}

}  // namespace quodra_types::action
