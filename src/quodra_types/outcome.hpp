// The gate's operating mode.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "quodra/v0/episode.pb.h"
#include "quodra_types/error.hpp"

namespace quodra_types::outcome {

enum class GateMode : std::uint8_t {
  Passthrough,
  Intervention,
  Bypass,
  Reset,
};

inline constexpr std::array<GateMode, 4> ALL_GATE_MODES = {
    GateMode::Passthrough, GateMode::Intervention, GateMode::Bypass, GateMode::Reset};

// "Passthrough", "Intervention", "Bypass", "Reset" (what Python reports).
std::string_view debug_name(GateMode m) noexcept;
std::ostream& operator<<(std::ostream& os, GateMode m);

// Protocol value 1..4, else InvalidEnum (value, "GateMode").
error::TypesResult<GateMode> gate_mode_from_pb(std::int32_t v);
quodra::v0::GateMode to_pb(GateMode m) noexcept;

}  // namespace quodra_types::outcome
