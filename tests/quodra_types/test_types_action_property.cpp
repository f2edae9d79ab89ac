// Property: for random valid spaces (composites with opaque parts included)
// and random rows, rebuilding a protocol action and flattening it again gives
// back the row, gripper, feed-forward and part bit for bit, also after the
// action has crossed the wire.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_types/action.hpp"
#include "quodra_types/pb.hpp"
#include "types_fixtures.hpp"

namespace {

using namespace quodra_types::action;
using quodra_test::bits;
using quodra_types::space::ActionSpace;
using quodra_types::space::SpaceKind;

// Draws random action spaces and rows from one seeded generator and takes each step through a
// round trip: unflatten to a protocol action, encode and decode it, flatten both copies and
// compare them with the input by bit pattern. Gen builds spaces that the conversion must accept,
// so a refusal is a failure. For each space the test works out which targets a step may address,
// runs 25 trials on them, then converts the collected actions as one chunk. Counters at the end
// prove that the special shapes came up.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // The bounds are inclusive, so below(6) gives 0 to 5. n must be at least 1: with 0 the unsigned
  // n - 1 wraps to the largest value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  // Any double, with the awkward ones well represented.
  double value(bool finite_only) {
    // Draws again until the value is allowed. With finite_only the infinities of case 3 and the
    // non-finite patterns of case 0 are thrown away; the other cases are finite, so the loop ends.
    for (;;) {
      double v = 0;
      switch (below(6)) {
        case 0: v = std::bit_cast<double>(rng_()); break;  // any bits, NaN payloads included
        // Equal to 0.0 under ==, so a lost sign shows only in a comparison of bits.
        case 1: v = -0.0; break;
        case 2: v = std::numeric_limits<double>::denorm_min() * static_cast<double>(below(1000)); break;
        case 3: v = chance(50) ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity(); break;
        default: v = std::uniform_real_distribution<double>(-10, 10)(rng_); break;
      }
      if (!finite_only || std::isfinite(v)) return v;
    }
  }

  std::string name() {
    static const char* pool[] = {"arm", "base", "left arm", "caf\u00e9", "a\"b", "\u624b",
                                 "x", "gripper", "Arm", "tool\\0"};
    return pool[below(std::size(pool))];
  }

  void leaf(quodra::v0::ActionSpace& s) {
    switch (below(6)) {
      case 0:
      case 1: {
        const auto n = below(21);  // up to 20 joints: past the inline capacity too
        const bool position = below(2) == 0;
        for (std::uint64_t i = 0; i < n; ++i) {
          auto* joint = position ? s.mutable_joint_position()->add_joints()
                                 : s.mutable_joint_velocity()->add_joints();
          joint->set_name("j" + std::to_string(i));
        }
        // With no joints the loop above touches nothing and the space would stay unset. The
        // mutable call alone marks it present, which gives a valid space with rows of length 0.
        if (n == 0 && position) s.mutable_joint_position();
        if (n == 0 && !position) s.mutable_joint_velocity();
        break;
      }
      case 2: {
        auto* d = s.mutable_ee_delta();
        d->set_frame_id(name());
        // Starts at 1 because 0 is the unspecified value, which the conversion rejects; the draw
        // covers 1 to 6.
        d->set_rotation_encoding(static_cast<quodra::v0::RotationEncoding>(1 + below(6)));
        d->set_delta_frame(static_cast<quodra::v0::DeltaFrame>(1 + below(2)));
        break;
      }
      case 3: {
        auto* a = s.mutable_ee_absolute();
        a->set_frame_id(name());
        a->set_rotation_encoding(static_cast<quodra::v0::RotationEncoding>(1 + below(6)));
        break;
      }
      case 4: s.mutable_base_twist()->set_frame_id(name()); break;
      default: {
        auto* o = s.mutable_opaque();
        // A declared length of 0 differs from no declared length, so the field is set only half of
        // the time.
        if (chance(50)) o->set_dim(static_cast<std::uint32_t>(below(5)));
        break;
      }
    }
    if (chance(40)) s.mutable_gripper()->mutable_suction();
  }

  quodra::v0::ActionSpace space() {
    quodra::v0::ActionSpace s;
    s.set_rate_hz(100);
    if (chance(40)) {
      auto* c = s.mutable_composite();
      const auto n = 1 + below(4);
      std::vector<std::string> used;
      // Repeated names are refused by the conversion, so a repeat is drawn again. This ends
      // because at most 4 names are needed and the pool holds 10 different ones.
      while (used.size() < n) {
        const auto nm = name();
        if (std::find(used.begin(), used.end(), nm) != used.end()) continue;
        used.push_back(nm);
        auto* part = c->add_parts();
        part->set_name(nm);
        // Parts get a leaf and never another composite, since only one level of nesting is valid.
        // They also get no rate, which is set on the top level alone.
        leaf(*part->mutable_space());
      }
    } else {
      leaf(s);
    }
    return s;
  }

  // One state feeds every draw, so adding or moving a draw changes all later cases.
  std::mt19937_64 rng_;
};

// The kind is tested before dims() because an opaque space can declare a length and still not be
// flattened. One opaque part rules out the whole composite, while its other parts can still be
// addressed one by one.
bool flattenable(const ActionSpace& s) {
  if (s.kind() == SpaceKind::Opaque) return false;
  if (const auto* parts = s.parts()) {
    for (const auto& p : *parts)
      if (p.space.kind() == SpaceKind::Opaque) return false;
  }
  return s.dims().has_value();
}

void expect_same_bits(const Row& got, const std::vector<double>& want, const char* what) {
  // Stops this helper before the loop can index past the shorter row; the calling test carries on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(bits(got[i]), bits(want[i])) << what << " [" << i << "]";
  }
}

TEST(FlatLayoutProperty, UnflattenThenFlattenGivesBackTheStep) {
  Gen gen(0x51DE'CA12'2024'0001ull);
  int checked = 0;
  int gripper_only = 0;
  int part_scoped = 0;
  int with_feedforward = 0;
  for (int s = 0; s < 400; ++s) {
    const auto pb = gen.space();
    const auto converted = ActionSpace::from_pb(pb);
    ASSERT_TRUE(converted.has_value()) << pb.ShortDebugString() << ": "
                                       << converted.error().display();
    const ActionSpace& space = *converted;

    // What a step may address: the whole space or one flattenable part.
    std::vector<std::optional<std::string>> targets;
    if (flattenable(space)) targets.push_back(std::nullopt);
    if (const auto* parts = space.parts()) {
      for (const auto& p : *parts)
        if (flattenable(p.space)) targets.push_back(p.name.str());
    }
    // An opaque space with a declared row length still carries gripper-only steps.
    const bool gripper_only_space = targets.empty() && space.dims().has_value();
    if (gripper_only_space) targets.push_back(std::nullopt);
    if (targets.empty()) continue;

    quodra::v0::ActionChunk chunk;
    std::vector<Step> whole_space_steps;
    for (int trial = 0; trial < 25; ++trial) {
      const auto& part = targets[gen.below(targets.size())];
      // The row must have the length of the addressed part, not of the whole space. For a 6-joint
      // part in a 9-value composite, the row has 6 values.
      const ActionSpace& target = part ? **declared_part(space, *part) : space;
      SCOPED_TRACE(pb.ShortDebugString() + " part " + part.value_or("<none>"));

      std::vector<double> row;
      std::optional<double> gripper;
      std::optional<std::vector<double>> ff;
      // The row stays empty here. A space that takes nothing but gripper steps always goes this
      // way, others in 15 of 100 trials.
      if (gripper_only_space || gen.chance(15)) {
        gripper = gen.value(true);
      } else {
        row.resize(*target.dims());
        for (double& v : row) v = gen.value(true);
        if (gen.chance(50)) gripper = gen.value(true);
        // An empty row with a gripper is a gripper-only step: no feed-forward.
        const bool gripper_only_row = row.empty() && gripper;
        if (supports_velocity_feedforward(target) && !gripper_only_row && gen.chance(50)) {
          ff.emplace(row.size());
          for (double& v : *ff) v = gen.value(true);
        }
      }
      std::optional<std::span<const double>> ff_span;
      // The span only views ff, which must outlive the call below. Leaving it unset keeps "no
      // feed-forward" apart from an empty one.
      if (ff) ff_span = std::span<const double>(*ff);

      // An empty part name stands for the whole space; no name in the pool is empty, so the two
      // cannot be confused.
      const auto action = unflatten_action_with_velocity_feedforward(
          row, gripper, ff_span, part.value_or(""), space);
      ASSERT_TRUE(action.has_value()) << action.error().display();
      const auto wire = quodra_types::pb::decode<quodra::v0::Action>(
          quodra_types::pb::encode_to_vec(*action));
      ASSERT_TRUE(wire.has_value()) << wire.error().display();

      for (const quodra::v0::Action* a : {&*action, &*wire}) {
        const auto step = flatten_action_with_velocity_feedforward(*a, space, false, false);
        ASSERT_TRUE(step.has_value()) << step.error().display();
        expect_same_bits(step->values, row, "values");
        ASSERT_EQ(step->gripper.has_value(), gripper.has_value());
        if (gripper) {
          EXPECT_EQ(bits(*step->gripper), bits(*gripper));
        }
        ASSERT_EQ(step->velocity_feedforward.has_value(), ff.has_value());
        if (ff) {
          expect_same_bits(*step->velocity_feedforward, *ff, "feedforward");
        }
        ASSERT_EQ(step->part.has_value(), part.has_value());
        if (part) {
          EXPECT_EQ(step->part->view(), *part);
        }
        EXPECT_EQ(step->t_offset_ns, 0);
        // Only the decoded copy is collected, so each action enters the chunk once and in step
        // order. Steps that address a part are stored here too.
        if (a == &*wire) {
          *chunk.add_actions() = *a;
          whole_space_steps.push_back(*step);
        }
      }
      ++checked;
      if (row.empty() && gripper) ++gripper_only;
      if (part) ++part_scoped;
      if (ff) ++with_feedforward;
    }

    // The same actions as one chunk give the same steps.
    if (space.dims()) {
      const auto c = ActionChunk::from_pb_with_velocity_feedforward(chunk, space, false, false);
      ASSERT_TRUE(c.has_value()) << c.error().display();
      // Nothing may be skipped, or index i below would pair different steps.
      EXPECT_TRUE(c->skipped.empty());
      ASSERT_EQ(c->chunk.steps.size(), whole_space_steps.size());
      for (std::size_t i = 0; i < whole_space_steps.size(); ++i) {
        const Step& a = c->chunk.steps[i];
        const Step& b = whole_space_steps[i];
        ASSERT_EQ(a.values.size(), b.values.size());
        for (std::size_t k = 0; k < a.values.size(); ++k) EXPECT_EQ(bits(a.values[k]), bits(b.values[k]));
        EXPECT_EQ(a.part, b.part);
      }
    }
  }
  // The generator reached every shape it is meant to.
  EXPECT_GT(checked, 3000);
  EXPECT_GT(gripper_only, 300);
  EXPECT_GT(part_scoped, 500);
  EXPECT_GT(with_feedforward, 300);
}

}  // namespace
