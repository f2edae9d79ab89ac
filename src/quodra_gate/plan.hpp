#pragma once

// What the gate does on each tick, as published by the reducer.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_platform/tagged.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_gate::plan {

using quodra_types::provenance::ProvenanceTag;

// The blend window of an intervention plan.
struct BlendSchedule {
  std::int64_t start_ns = 0;     // session-monotonic opening time
  std::int64_t duration_ns = 0;  // length
  // The declared interpolation: 0 hold (step), 1 linear, 2 cubic
  // (smoothstep); any other value blends as cubic.
  std::uint8_t curve = 0;

  // How far into the window `now` lies, in [0, 1]; 1 when the window has no
  // positive length.
  float progress(std::int64_t now) const noexcept;

  bool operator==(const BlendSchedule&) const = default;
};

// The alternatives of GatePlan. Each carries its install time: the
// session-monotonic time at which the reducer built it.
struct GatePlanCases {
  // The caller's action passes with policy provenance.
  struct Passthrough {
    std::int64_t installed_ns = 0;
    bool operator==(const Passthrough&) const = default;
  };
  // Timed intervention steps replace the caller's action, blended with the
  // last emitted action while the window runs.
  struct Intervention {
    ProvenanceTag provenance;
    std::optional<BlendSchedule> blend;
    std::int64_t installed_ns = 0;
    bool operator==(const Intervention&) const = default;
  };
  // No-op: the core itself sends the intervention steps.
  struct Bypass {
    ProvenanceTag provenance;
    std::int64_t installed_ns = 0;
    bool operator==(const Bypass&) const = default;
  };
  // No-op while a remote reset window drives the robot.
  struct Reset {
    ProvenanceTag provenance;
    std::int64_t installed_ns = 0;
    bool operator==(const Reset&) const = default;
  };
  // No-op while an agent-invited episode runs.
  struct AgentEpisode {
    ProvenanceTag provenance;
    std::int64_t installed_ns = 0;
    bool operator==(const AgentEpisode&) const = default;
  };
  // Every tick answers Hold. The session's own holds (a plane that is gone,
  // a hold-first engage) are in GateShared's halt word instead, which every
  // reader of what leaves for the robot looks at.
  struct Hold {
    std::int64_t installed_ns = 0;
    bool operator==(const Hold&) const = default;
  };
  using Variant = std::variant<Passthrough, Intervention, Bypass, Reset, AgentEpisode, Hold>;
};

class GatePlan : public quodra_platform::tagged::Tagged<GatePlanCases> {
 public:
  GatePlan() noexcept : Tagged(Passthrough{}) {}
  using Tagged::Tagged;

  std::int64_t installed_ns() const noexcept {
    return std::visit([](const auto& p) { return p.installed_ns; }, v_);
  }

  bool operator==(const GatePlan&) const = default;
};

}  // namespace quodra_gate::plan
