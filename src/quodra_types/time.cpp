/*
 * Fails the build if the saturating helpers wrap or round wrongly.
 */
#include "quodra_types/time.hpp"

namespace quodra_types::time {

static_assert(sat_add(I64_MAX, 1) == I64_MAX);
static_assert(sat_add(I64_MIN, -1) == I64_MIN);
static_assert(sat_sub(I64_MIN, 1) == I64_MIN);
// The exact result, 2^63, is one past I64_MAX.
static_assert(sat_sub(0, I64_MIN) == I64_MAX);
static_assert(sat_mul(I64_MIN, -1) == I64_MAX);
// Rounding down would give -1.
static_assert(sat_from_f64(-0.5) == 0);

}  // namespace quodra_types::time
