/*
 * Turns one observation and a rule list into fires, then turns fires into requests to a sink. A
 * visitor holding the snapshot and the evaluation time runs the check that belongs to the rule's
 * variant kind and returns a message when it fires, or nothing. The loop half compares the fires
 * with one latch per rule, so a rule that keeps firing is requested once until a pass without it
 * clears the latch.
 */
#include "quodra_tripwire/tripwire.hpp"

#include <cmath>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>

#include "quodra_types/text.hpp"

namespace quodra_tripwire {

namespace detail {

std::string shortest_decimal(double v) { return quodra_types::text::number_debug(v); }

}  // namespace detail

namespace {

struct Check {
  const ObsSnapshot& s;
  std::int64_t now;

  std::optional<std::string> operator()(const Tripwire::WorkspaceBox& box) const {
    // Without an end-effector position the box is not checked and the rule does not fire.
    if (!s.ee_position) return std::nullopt;
    const auto& p = *s.ee_position;
    bool outside = false;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Written so that a NaN coordinate or bound counts as outside.
      if (!(p[axis] >= box.min[axis] && p[axis] <= box.max[axis])) outside = true;
    }
    if (!outside) return std::nullopt;
    return absl::StrCat("ee at [", detail::shortest_decimal(p[0]), ", ", detail::shortest_decimal(p[1]), ", ",
                        detail::shortest_decimal(p[2]), "] outside workspace box");
  }

  std::optional<std::string> operator()(const Tripwire::JointLimitMargin& rule) const {
    // A joint is compared when it has both a position and a limit pair; the shorter list sets the
    // count.
    const std::size_t n = std::min(rule.limits.size(), s.joints.size());
    for (std::size_t i = 0; i < n; ++i) {
      const double q = s.joints[i];
      // With limits (-1, 1) and margin 0.25, positions from -0.75 to 0.75 pass and 0.8 fires. The
      // first such joint ends the search, so the message names one joint.
      const auto [lower, upper] = rule.limits[i];
      // A NaN position compares false both ways and does not fire.
      if (q < lower + rule.margin || q > upper - rule.margin) {
        return absl::StrFormat("joint %d at %.4f rad within limit margin", i, q);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> operator()(const Tripwire::ForceLimit& rule) const {
    // A force equal to the limit does not fire, nor does NaN, since the comparison is then false.
    if (!s.force || !(*s.force > rule.limit)) return std::nullopt;
    return absl::StrFormat("force %.1f N over %.1f N", *s.force, rule.limit);
  }

  std::optional<std::string> operator()(const Tripwire::Staleness& rule) const {
    // The snapshot's time comes from outside the loop: the age saturates.
    const std::int64_t age = quodra_types::time::sat_sub(now, s.t_ns);
    // An age equal to the maximum still passes.
    if (age <= rule.max_age_ns) return std::nullopt;
    return absl::StrCat("observation stale by ", age, " ns");
  }
};

}  // namespace

Fires Evaluator::evaluate(const ObsSnapshot& s, std::int64_t now) const {
  Fires fires;
  const Check check{s, now};
  for (const Tripwire& rule : rules_) {
    if (auto message = std::visit(check, rule.kind)) {
      fires.push_back(TripwireFire{rule.name, rule.verb, std::move(*message), now});
    }
  }
  return fires;
}

void EvaluationLoop::apply(const Fires& fires, TripwireSink& sink) {
  const auto& rules = evaluator_.rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Rules sharing a name share the first fire of that name.
    const TripwireFire* match = nullptr;
    for (const TripwireFire& f : fires) {
      if (f.name == rules[i].name) {
        match = &f;
        break;
      }
    }
    if (!match) {
      // Clearing the latch here re-arms the rule for its next fire.
      latched_[i] = false;
    } else if (!latched_[i]) {
      // The latch is set after the request returns. An exception also ends the pass, so the
      // latches of later rules keep their old state.
      sink.request(*match);
      latched_[i] = true;
    }
  }
}

}  // namespace quodra_tripwire
