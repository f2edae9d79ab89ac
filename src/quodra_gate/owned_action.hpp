#pragma once

// The owned flat action step that gate ticks return and record. Lives in its
// own header because the jitter buffer, the blend and the record all carry
// it; it belongs to quodra_gate::gate and gate.hpp includes it.

#include <optional>
#include <span>

#include "quodra_types/action.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_gate::gate {

using quodra_types::action::Row;

// One flat action step owned by value (a Step without its time offset).
// Copies share the part name; up to 16 values stay inline.
struct OwnedAction {
  Row values;                                   // declared flat order
  std::optional<Row> velocity_feedforward;      // same length as values
  std::optional<double> gripper;                // gripper command
  std::optional<quodra_types::ids::SharedText> part;  // none: the whole robot

  static OwnedAction from_step(const quodra_types::action::Step& step) {
    return OwnedAction{step.values, step.velocity_feedforward, step.gripper, step.part};
  }
  static OwnedAction from_step(quodra_types::action::Step&& step) {
    return OwnedAction{std::move(step.values), std::move(step.velocity_feedforward), step.gripper,
                       std::move(step.part)};
  }

  // No values and a gripper command.
  bool gripper_only() const noexcept { return values.empty() && gripper.has_value(); }

  bool operator==(const OwnedAction&) const = default;
};

}  // namespace quodra_gate::gate
