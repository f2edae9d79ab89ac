#pragma once

// The record of one gate tick, carried to the reducer through the episode's
// single-producer ring.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "quodra_gate/owned_action.hpp"
#include "quodra_platform/spsc_ring.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_gate::record {

// What a tick did.
enum class GateDisposition : std::uint8_t {
  Pass,              // caller's action passed (Passthrough plan)
  Substitute,        // an intervention step replaced the caller's action
  Blend,             // a blended step replaced the caller's action
  NoopBypass,        // no-op under the Bypass plan
  Hold,              // Hold plan, or Intervention with nothing due / nothing blendable
  NoopReset,         // no-op under the Reset plan
  NoopAgentEpisode,  // no-op under the AgentEpisode plan
};

// "Pass", "Substitute", "Blend", "NoopBypass", "Hold", "NoopReset",
// "NoopAgentEpisode".
std::string_view debug_name(GateDisposition d) noexcept;

// Observations up to this length are recorded without allocating.
inline constexpr std::size_t INLINE_OBSERVATION = 32;
using ObservationRow = absl::InlinedVector<double, INLINE_OBSERVATION>;

struct GateRecord {
  std::optional<ObservationRow> observation;  // the caller's, exactly as passed
  std::optional<gate::OwnedAction> action;    // emitted action (Pass, Substitute, Blend)
  quodra_types::provenance::ProvenanceTag provenance;
  std::int64_t t_ns = 0;       // session-monotonic time of the tick
  std::int64_t t_unix_ns = 0;  // its Unix twin from the same read
  std::uint64_t tick = 0;      // 1 for an episode gate's first tick
  GateDisposition disposition = GateDisposition::Pass;

  bool operator==(const GateRecord&) const = default;
};

// How many ticks' records the full ring refused: written by the ticking
// thread only, read from any thread.
using DropCount = std::atomic<std::uint64_t>;

// Room for 8192 records: the reducer may fall that many ticks behind.
inline constexpr std::size_t RECORD_RING_CAPACITY = 8192;

using RecordProducer = quodra_platform::spsc_ring::Producer<GateRecord>;
using RecordConsumer = quodra_platform::spsc_ring::Consumer<GateRecord>;

inline std::pair<RecordProducer, RecordConsumer> make_record_ring(
    std::size_t capacity = RECORD_RING_CAPACITY) {
  return quodra_platform::spsc_ring::make<GateRecord>(capacity);
}

}  // namespace quodra_gate::record
