/*
 * Turns the time since a blend window started into a mixing weight, then mixes the last emitted
 * action with a due step by it. The gate asks for the progress first and blends only while it is
 * below 1; an empty blend makes it drop the step. Nothing is kept between calls.
 */
#include "quodra_gate/blend.hpp"

#include <algorithm>

#include "quodra_gate/plan.hpp"
#include "quodra_types/time.hpp"

namespace quodra_gate {

namespace plan {

float BlendSchedule::progress(std::int64_t now) const noexcept {
  // A window without length counts as over, which also keeps zero out of the division below.
  if (duration_ns <= 0) return 1.0f;
  // The difference saturates: a start time from far away must not wrap.
  const double elapsed = static_cast<double>(quodra_types::time::sat_sub(now, start_ns));
  const double p = elapsed / static_cast<double>(duration_ns);
  return static_cast<float>(std::clamp(p, 0.0, 1.0));
}

}  // namespace plan

namespace blend {

float weight(float p, std::uint8_t curve) noexcept {
  // A NaN would poison every blended value; treat it as the window's start.
  const float a = p != p ? 0.0f : std::clamp(p, 0.0f, 1.0f);
  switch (curve) {
    case 0:
      return a >= 1.0f ? 1.0f : 0.0f;
    case 1:
      return a;
    default:
      // At a = 0.25 this gives 0.0625 * 2.5 = 0.15625, slower than linear at first.
      return a * a * (3.0f - 2.0f * a);
  }
}

std::optional<OwnedAction> blend_step(const std::optional<OwnedAction>& prev, const OwnedAction& next,
                                      std::uint8_t curve, float p) {
  if (!prev) {
    if (next.part && !next.gripper_only()) return std::nullopt;
    // With no anchor to mix from, the step goes out at full weight whatever p is.
    return next;
  }
  if (prev->part && next.part && *prev->part != *next.part) return std::nullopt;
  if (!next.gripper_only() && prev->values.size() != next.values.size()) return std::nullopt;

  const double w = static_cast<double>(weight(p, curve));
  const double keep = 1.0 - w;
  OwnedAction out;
  // Gripper-only steps skip the width check above, so the shorter row bounds the loop.
  const std::size_t n = std::min(prev->values.size(), next.values.size());
  out.values.resize(n);
  const double* a = prev->values.data();
  const double* b = next.values.data();
  double* r = out.values.data();
  for (std::size_t i = 0; i < n; ++i) r[i] = keep * a[i] + w * b[i];
  if (prev->gripper && next.gripper) {
    out.gripper = keep * *prev->gripper + w * *next.gripper;
  } else if (next.gripper) {
    out.gripper = next.gripper;
  } else {
    out.gripper = prev->gripper;
  }
  out.part = next.part;
  return out;
}

}  // namespace blend

}  // namespace quodra_gate
