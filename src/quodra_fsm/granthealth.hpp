// Grant health: each declared grant watches a latency proxy against its
// declared bound and is demoted or re-promoted with hysteresis. Demotions
// wait for the end of a run; partitions and plane directives move grants
// too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quodra_types/grants.hpp"

namespace quodra_fsm::granthealth {

using quodra_types::grants::Verb;

// quodra.v0.GrantStatus minus 1.
enum class GrantStatus : std::uint8_t { Active, Demoted, Revoked };

std::string_view debug_name(GrantStatus s) noexcept;

// One latency-proxy sample: two signals, of which the larger counts.
struct ProxySample {
  std::int64_t a = 0;
  std::int64_t b = 0;
};

enum class ObserveResult : std::uint8_t { NoChange, DemotionPending, Repromoted };

struct GrantHealthEntry {
  std::optional<std::int64_t> declared_latency_bound_ns;  // absent: samples never change the entry
  std::optional<std::string> pending_demotion;            // reason of a decided demotion
  std::uint32_t over_bound = 0;                           // consecutive samples above the bound
  std::uint32_t under_band = 0;                           // consecutive samples below the band
  bool partition_demoted = false;
  // The plane registration whose directive revoked the grant: the
  // revocation ends with it.
  std::optional<std::string> revoked_by;
  GrantStatus status = GrantStatus::Active;
  Verb verb = Verb::Send;

  static GrantHealthEntry for_grant(const quodra_types::grants::Grant& g);

  // Feeds one sample with N = demote_after, M = repromote_after and
  // r = hysteresis_ratio. Never demotes by itself: a demotion is only made
  // pending, and takes effect when the pending demotions are applied.
  ObserveResult observe(ProxySample sample, std::uint32_t demote_after, std::uint32_t repromote_after,
                        double hysteresis_ratio);

  bool operator==(const GrantHealthEntry&) const = default;
};

}  // namespace quodra_fsm::granthealth
