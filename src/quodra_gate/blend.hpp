#pragma once

// Blending the last emitted action (the anchor) towards a due intervention
// step while a blend window runs.

#include <cstdint>
#include <optional>

#include "quodra_gate/owned_action.hpp"

namespace quodra_gate::blend {

using gate::OwnedAction;

// The mixing weight of the next step at progress `p` for `curve`: 0 hold
// (1 only once p reaches 1), 1 linear, anything else smoothstep. `p` is
// clamped to [0, 1] first; a NaN progress counts as 0.
float weight(float p, std::uint8_t curve) noexcept;

// The blended step, or nothing when `prev` and `next` cannot be blended
// (different parts, different row lengths, or no anchor and a part-scoped
// step that carries values).
std::optional<OwnedAction> blend_step(const std::optional<OwnedAction>& prev, const OwnedAction& next,
                                      std::uint8_t curve, float p);

}  // namespace quodra_gate::blend
