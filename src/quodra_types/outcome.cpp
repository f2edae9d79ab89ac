/*
 * Names gate modes for printing and converts them to and from protocol values, which are one
 * higher than the domain ones.
 */
#include "quodra_types/outcome.hpp"

#include <ostream>

namespace quodra_types::outcome {

std::string_view debug_name(GateMode m) noexcept {
  switch (m) {
    case GateMode::Passthrough: return "Passthrough";
    case GateMode::Intervention: return "Intervention";
    case GateMode::Bypass: return "Bypass";
    case GateMode::Reset: return "Reset";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, GateMode m) { return os << debug_name(m); }

error::TypesResult<GateMode> gate_mode_from_pb(std::int32_t v) {
  // Checked before the cast: 1 becomes value 0 and 4 becomes 3, while 0 and 5 are refused.
  if (v < 1 || v > 4) return std::unexpected(error::TypesError::InvalidEnum{v, "GateMode"});
  return static_cast<GateMode>(v - 1);
}

quodra::v0::GateMode to_pb(GateMode m) noexcept {
  return static_cast<quodra::v0::GateMode>(static_cast<int>(m) + 1);
}

}  // namespace quodra_types::outcome
