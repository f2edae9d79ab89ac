/*
 * Turns an intervention chunk from the wire into timed steps in the gate's ring, or refuses it
 * whole. push_intervention_chunk reads the clock and the claim and locks the stream state;
 * intake_intervention_chunk then converts the chunk, checks the rules if it has them, pushes the
 * steps and reports. A refusal goes two ways, as a log warning and as an event to the reducer,
 * each held back by latches in the stream state that are armed with the claim generation. The
 * ring's lock is taken inside the stream's and held only while pushing.
 */
#include "quodra_runtime/intake.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include <absl/strings/str_cat.h>

#include "quodra_fsm/event.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_types/text.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::pumps {

namespace {

using quodra_fsm::event::RejectionReason;
using quodra_fsm::event::SessionEvent;
using quodra_types::text::number_display;
using quodra_gate::speed::joint_label;
namespace speed = quodra_gate::speed;

constexpr quodra_platform::log::Logger kLog{INTAKE_LOG_TARGET};

// The robot side hears of each kind of refusal once per claim as well.
void warn_refusal(ReportLatch& latch, std::uint64_t claim_generation, std::string_view kind, std::string_view why,
                  std::string_view source) {
  // The latch is asked first, so a repeated refusal does not even build its message.
  if (!latch.arm(claim_generation)) return;
  const std::string message = absl::StrCat("intervention chunk refused: ", absl::string_view(why.data(), why.size()),
                                           " (further ", absl::string_view(kind.data(), kind.size()),
                                           " refusals under this claim are not logged)");
  kLog.warn(message, {{"kind", kind}, {"source", source}});
}

void reject(const Sender<ack::Injected>& reducer, RejectionReason reason, std::int64_t now, std::string_view source) {
  // A stopped reducer drops it.
  (void)reducer.send(
      ack::Injected{SessionEvent(SessionEvent::InterventionRejected{std::move(reason), std::string(source), now}),
                    nullptr});
}

using quodra_types::space::ActionSpace;
using quodra_types::space::SpaceKind;
using quodra_types::space::SpaceSpec;

bool grants_kind(const quodra_types::grants::Grant& g, SpaceKind kind) {
  return std::find(g.send_interfaces.begin(), g.send_interfaces.end(), kind) != g.send_interfaces.end();
}

// Whether grant `g` lets a step of `space` through: its kind, or for a whole
// composite row the composite or each part's kind.
bool grants_space(const quodra_types::grants::Grant& g, const ActionSpace& space) {
  if (grants_kind(g, space.kind())) return true;
  const auto* parts = space.parts();
  if (parts == nullptr) return false;
  // One grant has to cover the whole row by itself: for a composite of two kinds, two grants with
  // one kind each do not add up.
  return std::all_of(parts->begin(), parts->end(), [&](const auto& p) { return grants_kind(g, p.space.kind()); });
}

// Looks for one Send grant that covers the space and is not revoked. One is enough: with two
// matching grants and the first revoked, the second still lets the step through. `listed` tells
// the two refusals apart, a grant that was revoked or none that matched.
std::optional<std::string> send_refusal(const ActionSpace& space, const PlaneChunkRules& rules) {
  bool listed = false;
  const auto& grants = *rules.grants;
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const auto& g = grants[i];
    if (g.verb != quodra_types::grants::Verb::Send || !grants_space(g, space)) continue;
    listed = true;
    // The revoked flags run parallel to the grants by index; a grant past their end, or with no
    // flags given, counts as not revoked.
    const bool revoked = rules.revoked && i < rules.revoked->size() && (*rules.revoked)[i];
    if (!revoked) return std::nullopt;
  }
  if (listed) return std::string("send revoked by the control plane");
  const std::string_view kind = quodra_types::space::debug_name(space.kind());
  return absl::StrCat("no send granted for the ", absl::string_view(kind.data(), kind.size()), " command space");
}


// Reads three numbers without a check, so the span must hold at least that many; limit_refusal
// tests for a row of six first.
double norm3(std::span<const double> v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

struct Quat {
  double w, x, y, z;
};

// Hamilton product: `a * b` turns by b first and then by a about the fixed axes, so the order of
// factors matters.
Quat operator*(const Quat& a, const Quat& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Unit quaternion for a turn about x, y or z (axis 0, 1 or 2). It carries half the angle: a turn
// of π/2 about x gives about 0.707 for both w and x.
Quat about_axis(int axis, double angle) {
  const double s = std::sin(angle / 2);
  return {std::cos(angle / 2), axis == 0 ? s : 0.0, axis == 1 ? s : 0.0, axis == 2 ? s : 0.0};
}

// The angle, in radians, of the rotation that a delta's three angular numbers
// command under the declared encoding.
double rotation_angle(std::span<const double> a, quodra_types::space::RotationEncoding encoding) {
  using quodra_types::space::RotationEncoding;
  // q and -q are the same rotation, so |w| picks the shorter turn and the result lies between 0
  // and π. atan2 stays accurate for small angles, where an arccosine of w near 1 loses digits.
  const auto angle_of = [](const Quat& q) {
    return 2.0 * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), std::abs(q.w));
  };
  switch (encoding) {
    case RotationEncoding::AxisAngle:
    case RotationEncoding::RotVec: break;
    case RotationEncoding::EulerRpy:  // extrinsic x-y-z
      // The turns have to be composed, as the norm of Euler angles is not the angle turned: π/2
      // about x and π/2 about y make 2.09 rad together, not 2.22.
      return angle_of(about_axis(2, a[2]) * about_axis(1, a[1]) * about_axis(0, a[0]));
    case RotationEncoding::EulerXyz:  // intrinsic x-y-z
      return angle_of(about_axis(0, a[0]) * about_axis(1, a[1]) * about_axis(2, a[2]));
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz: {
      // Three numbers of a quaternion can only be its vector part; read them
      // so, or as a rotation vector, whichever turns further.
      const double n = norm3(a);
      // The min keeps asin within its domain. For n = 0.5 the quaternion reading gives 1.05 rad
      // and wins; for n = 4 it stops at π and the rotation vector's 4 wins.
      return std::max(n, 2.0 * std::asin(std::min(n, 1.0)));
    }
  }
  // AxisAngle and RotVec end here: the length of the vector is the angle.
  return norm3(a);
}

// Whether two positions of joint `j`, `dt_ns` apart (in that order), imply a
// speed beyond its declared maximum; a change with no time between counts.
std::optional<std::string> joint_speed_refusal(const quodra_types::space::JointDescriptor& j, std::size_t i,
                                               double from, double to, double dt_ns) {
  // A joint that declares no maximum velocity is not checked.
  if (!j.max_velocity || !quodra_gate::speed::too_fast(from, to, dt_ns, *j.max_velocity)) return std::nullopt;
  const double moved = std::abs(to - from);
  // Kept apart because the text below divides by dt_ns. A step placed earlier than the one before
  // it has a negative gap and lands here too.
  if (!(dt_ns > 0)) {
    return absl::StrCat(joint_label(j, i), " moves ", number_display(moved),
                        " between consecutive steps with no time between them",
                        " beyond its declared maximum velocity ", number_display(*j.max_velocity));
  }
  // A move of 0.1 over a dt_ns of 50'000'000 is 0.1 / 0.05 s, told as a speed of 2 across 50 ms.
  return absl::StrCat(joint_label(j, i), " speed ", number_display(moved / (dt_ns * 1e-9)),
                      " between consecutive steps ", number_display(dt_ns / 1e6),
                      " ms apart beyond its declared maximum velocity ", number_display(*j.max_velocity));
}

// Why two consecutive steps of a chunk that command one joint-position space
// (or part) move a joint faster than its declared maximum velocity, or
// nothing. Steps play in chunk order. The first is compared with nothing:
// which step the robot was sent before it is the gate's to know, when it plays.
std::optional<std::string> chunk_speed_refusal(const quodra_types::action::ActionChunk& chunk,
                                               const ActionSpace& space) {
  for (const auto& track : quodra_gate::speed::position_tracks(space)) {
    const quodra_types::action::Step* last = nullptr;
    std::span<const double> last_row;
    for (const auto& step : chunk.steps) {
      const auto row =
          track.row_in(std::span<const double>(step.values.data(), step.values.size()), speed::part_of(step));
      // This step does not command the track, and `last` stays as it is: with parts A, B, A at 0,
      // 10 and 20 ms, the two A steps are compared over 20 ms.
      if (row.empty()) continue;
      if (last) {
        // Converted before subtracting, so that offsets far apart cannot overflow the integer
        // type.
        const double dt_ns = static_cast<double>(step.t_offset_ns) - static_cast<double>(last->t_offset_ns);
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (auto why = joint_speed_refusal((*track.joints)[i], i, last_row[i], row[i], dt_ns)) return why;
        }
      }
      last = &step;
      last_row = row;
    }
  }
  return std::nullopt;
}

// `row` is a row of `space` (a part's or a non-composite space's).
std::optional<std::string> limit_refusal(std::span<const double> row, const ActionSpace& space) {
  // A bound that is not declared is not checked, and a value equal to its bound passes; this holds
  // for the other spaces below too.
  if (const auto* jp = space.get_if<SpaceSpec::JointPosition>()) {
    for (std::size_t i = 0; i < jp->joints.size() && i < row.size(); ++i) {
      const auto& j = jp->joints[i];
      const double v = row[i];
      if ((j.min_position && v < *j.min_position) || (j.max_position && v > *j.max_position)) {
        return absl::StrCat(joint_label(j, i), " position ", number_display(v), " outside its declared limits [",
                            j.min_position ? number_display(*j.min_position) : std::string("-inf"), ", ",
                            j.max_position ? number_display(*j.max_position) : std::string("inf"), "]");
      }
    }
  } else if (const auto* jv = space.get_if<SpaceSpec::JointVelocity>()) {
    for (std::size_t i = 0; i < jv->joints.size() && i < row.size(); ++i) {
      const auto& j = jv->joints[i];
      // Velocity has a sign, so its size is compared: -1.2 is refused under a maximum of 1.0.
      if (j.max_velocity && std::abs(row[i]) > *j.max_velocity) {
        return absl::StrCat(joint_label(j, i), " velocity ", number_display(row[i]), " beyond its declared maximum ",
                            number_display(*j.max_velocity));
      }
    }
  } else if (const auto* d = space.get_if<SpaceSpec::EePoseDelta>(); d && row.size() == 6) {
    // The limit holds for the length of the step, not for each axis: 0.03, 0.04 and 0 make 0.05 m,
    // which a maximum of 0.045 refuses though each number is below it.
    const double linear = norm3(row.subspan(0, 3));
    if (d->max_linear_step_m && linear > *d->max_linear_step_m) {
      return absl::StrCat("end-effector delta linear step ", number_display(linear), " m beyond its declared maximum ",
                          number_display(*d->max_linear_step_m), " m");
    }
    const double angular = rotation_angle(row.subspan(3, 3), d->rotation);
    if (d->max_angular_step_rad && angular > *d->max_angular_step_rad) {
      return absl::StrCat("end-effector delta angular step ", number_display(angular),
                          " rad beyond its declared maximum ", number_display(*d->max_angular_step_rad), " rad");
    }
  } else if (const auto* bt = space.get_if<SpaceSpec::BaseTwist>(); bt && row.size() == 6) {
    const double linear = norm3(row.subspan(0, 3));
    // These are rates about the axes, not an encoded rotation, so their norm is the angular speed
    // and rotation_angle is not needed.
    const double angular = norm3(row.subspan(3, 3));
    if (bt->max_linear_mps && linear > *bt->max_linear_mps) {
      return absl::StrCat("base twist linear speed ", number_display(linear), " m/s beyond its declared maximum ",
                          number_display(*bt->max_linear_mps), " m/s");
    }
    if (bt->max_angular_radps && angular > *bt->max_angular_radps) {
      return absl::StrCat("base twist angular speed ", number_display(angular),
                          " rad/s beyond its declared maximum ", number_display(*bt->max_angular_radps), " rad/s");
    }
  } else if (const auto* parts = space.parts()) {
    // Start of the current part within the row: parts of 6 and 1 numbers take [0, 6) and [6, 7).
    // Each slice goes through this same function under the part's own space.
    std::size_t at = 0;
    for (const auto& p : *parts) {
      const std::size_t n = p.space.dims().value_or(0);
      // subspan past the end of the row would be undefined behaviour.
      if (at + n > row.size()) break;
      if (auto why = limit_refusal(row.subspan(at, n), p.space)) return why;
      at += n;
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns the first refusal found, flagged true for a grant and false for a limit or a speed;
// intake picks its log latch by that flag. One bad step refuses the whole chunk, so this has to
// run before the first step is pushed.
std::optional<ChunkRefusal> chunk_refusal(const quodra_types::action::ActionChunk& chunk, const ActionSpace& space,
                                          const PlaneChunkRules& rules) {
  const auto space_of = [&](const quodra_types::action::Step& step) {
    // A step that names a declared part carries only that part's numbers and is judged by the
    // part's space; other steps are judged by the whole space.
    const ActionSpace* of = &space;
    if (step.part) {
      auto part = quodra_types::action::declared_part(space, step.part->view());
      if (part) of = *part;
    }
    return of;
  };
  // The grants first, over the whole chunk, so that a chunk refused for
  // both is refused for its grant; then each step's limits, then the speed
  // between its steps.
  if (rules.grants) {
    // Reached only when grants are given. A list that is given but empty refuses the first step,
    // whereas no list at all skips this check.
    for (const auto& step : chunk.steps) {
      if (auto why = send_refusal(*space_of(step), rules)) return ChunkRefusal{true, std::move(*why)};
    }
  }
  for (const auto& step : chunk.steps) {
    if (auto why = limit_refusal(std::span<const double>(step.values.data(), step.values.size()), *space_of(step))) {
      return ChunkRefusal{false, std::move(*why)};
    }
  }
  if (auto why = chunk_speed_refusal(chunk, space)) return ChunkRefusal{false, std::move(*why)};
  return std::nullopt;
}

// The same check for callers that need the text alone, without the grant flag.
std::optional<std::string> plane_chunk_refusal(const quodra_types::action::ActionChunk& chunk,
                                               const ActionSpace& space, const PlaneChunkRules& rules) {
  auto r = chunk_refusal(chunk, space, rules);
  if (!r) return std::nullopt;
  return std::move(r->why);
}

// The caller holds the stream's lock through `stream` and passes the generation of the claim it
// saw, which arms the latches. A chunk refused whole sets `rejected` and pushes nothing; otherwise
// the summary counts the steps pushed and dropped. With `rules` null, grants, limits and speeds
// are not checked here.
IntakeSummary intake_intervention_chunk(const quodra::v0::ActionChunk& chunk, const Sender<ack::Injected>& reducer,
                                        std::int64_t now, IntakeProducerLock& producer,
                                        const quodra_types::space::ActionSpace& space, bool ignore_part_names,
                                        bool ignore_feedforward, std::uint64_t claim_generation,
                                        InterventionStreamState::Guard& stream, const PlaneChunkRules* rules,
                                        std::string_view source) {
  using quodra_types::error::TypesError;
  IntakeSummary summary;
  auto converted = quodra_types::action::ActionChunk::from_pb_with_velocity_feedforward(chunk, space, ignore_part_names,
                                                                                       ignore_feedforward);
  if (!converted) {
    summary.rejected = true;
    const TypesError& err = converted.error();
    // A wrong length has latches of its own, so it is still told under a claim that has already
    // reported some other failed conversion.
    if (const auto* dim = err.get_if<TypesError::DimensionMismatch>()) {
      RejectionReason reason(RejectionReason::DimMismatch{dim->got, dim->expected});
      // Comes before the reject, which moves the reason away. The log and the reducer have
      // separate latches, so neither silences the other.
      warn_refusal(stream->warned_dimension, claim_generation, "dimension", reason.detail(), source);
      if (stream->dimension.arm(claim_generation)) reject(reducer, std::move(reason), now, source);
    } else {
      std::string why = err.display();
      warn_refusal(stream->warned_conversion, claim_generation, "conversion", why, source);
      // This latch is shared with the rules below: the reducer hears of one Refused per claim,
      // whatever the cause, while the log keeps a latch for each kind.
      if (stream->refused.arm(claim_generation)) {
        reject(reducer, RejectionReason(RejectionReason::Refused{std::move(why)}), now, source);
      }
    }
    return summary;
  }
  if (rules) {
    // One pass over the chunk: its grants, then its limits.
    if (auto refusal = chunk_refusal(converted->chunk, space, *rules)) {
      summary.rejected = true;
      if (refusal->grant) {
        warn_refusal(stream->warned_grant, claim_generation, "grant", refusal->why, source);
      } else {
        warn_refusal(stream->warned_limit, claim_generation, "limit", refusal->why, source);
      }
      if (stream->refused.arm(claim_generation)) {
        reject(reducer, RejectionReason(RejectionReason::Refused{std::move(refusal->why)}), now, source);
      }
      return summary;
    }
  }

  auto& steps = converted->chunk.steps;
  if (!steps.empty()) {
    const quodra_gate::jitter::Epoch epoch{chunk.seq(), chunk.t_emitted_ns()};
    // Held over the whole loop, so that the chunk goes in without another producer's steps between
    // its own, and released before the reports below.
    auto ring = producer.lock();
    stream->intake_capacity = ring.capacity();
    for (auto& step : steps) {
      // Counts dropped steps as well, so a full ring leaves gaps in the numbers: if the step
      // numbered 6 does not fit, 5 may be followed by 7.
      const std::uint64_t seq = ++stream->step_counter;
      // Each due time is worked out from the same `now`, so the spacing of the steps does not
      // depend on how long the pushing takes.
      const std::int64_t due = quodra_gate::jitter::playout_time(now, step.t_offset_ns);
      // A full ring costs only the steps that do not fit; those already pushed stay, and the loop
      // still tries the rest.
      if (ring.push(quodra_gate::jitter::TimedAction{quodra_gate::gate::OwnedAction::from_step(std::move(step)), epoch,
                                                     seq, due, quodra_gate::jitter::CHUNK_LANE})) {
        ++summary.pushed;
      } else {
        ++summary.dropped_full;
      }
    }
  }

  if (summary.dropped_full > 0) {
    // The first is the running total, the second what the log has not told yet. Both grow even
    // when the latch below keeps the reducer from hearing of it.
    stream->steps_dropped += summary.dropped_full;
    stream->drops_unsaid += summary.dropped_full;
    if (stream->full.arm(claim_generation)) {
      reject(reducer,
             RejectionReason(RejectionReason::IntakeFull{summary.dropped_full, steps.size(), stream->intake_capacity}),
             now, source);
    }
  }
  // Called even when this chunk lost nothing, so that drops held back earlier are told once the
  // warning period is over.
  say_dropped_steps(*stream, now);

  // Conversion left these steps out and the others were pushed, so this is reported without
  // setting `rejected`.
  const std::size_t skipped = converted->chunk.skipped;
  if (skipped > 0 && stream->skipped.arm(claim_generation)) {
    reject(reducer,
           RejectionReason(RejectionReason::SkippedNoop{skipped, static_cast<std::size_t>(chunk.actions_size())}),
           now, source);
  }
  return summary;
}

// Uses the same latches as a limit refusal at intake, so what was told there under a claim is not
// told again here, and the other way round. The warning comes first because the reject moves `why`
// away.
void report_played_refusal(std::string why, InterventionStreamState::Fields& stream,
                           std::uint64_t claim_generation, const Sender<ack::Injected>& reducer, std::int64_t now,
                           std::string_view source) {
  warn_refusal(stream.warned_limit, claim_generation, "limit", why, source);
  if (stream.refused.arm(claim_generation)) {
    reject(reducer, RejectionReason(RejectionReason::Refused{std::move(why)}), now, source);
  }
}

// Logs drops at most once per DROP_WARNING_PERIOD_NS without losing count: after 3 are told and 5
// more fall within the period, the first call past it says 5 dropped and 8 in all.
void say_dropped_steps(InterventionStreamState::Fields& stream, std::int64_t now) {
  if (stream.drops_unsaid == 0) return;
  // The first drop is told at once, since drops_said_ns is still empty.
  if (stream.drops_said_ns && quodra_types::time::sat_sub(now, *stream.drops_said_ns) < DROP_WARNING_PERIOD_NS) return;
  const std::uint64_t n = std::exchange(stream.drops_unsaid, 0);
  stream.drops_said_ns = now;
  const std::string message = absl::StrCat(n, n == 1 ? " intervention step" : " intervention steps",
                                           " dropped: the gate's intake was full (", stream.intake_capacity,
                                           " steps)");
  kLog.warn(message, {{"dropped", n}, {"dropped_in_all", stream.steps_dropped}});
}

IntakeSummary push_intervention_chunk(const quodra::v0::ActionChunk& chunk, const clock::RuntimeClock& clock,
                             const mirror::Mirror& mirror, InterventionStreamState& stream,
                             IntakeProducerLock& producer, const quodra_types::space::ActionSpace& space,
                             const Sender<ack::Injected>& reducer, std::string_view source) {
  const std::int64_t now = clock.now();
  const mirror::Status status = mirror.read();
  auto locked = stream.lock();
  // Without an active claim the chunk is let go quietly: nothing is pushed, logged or sent to the
  // reducer.
  if (!status.claim_active) return {};
  // A space that is not a composite has no parts for a step's part name to match, so the names are
  // ignored there.
  const bool ignore_part_names = space.parts() == nullptr;
  return intake_intervention_chunk(chunk, reducer, now, producer, space, ignore_part_names, false,
                                   status.claim_generation, locked, nullptr, source);
}

}  // namespace quodra_runtime::pumps
