// One episode's time series as one MCAP file: episode events, actions and
// observations, each on its own channel as Protocol Buffers messages whose
// schemas carry the embedded descriptor set, so any MCAP reader decodes them.
// The file starts with the session clock's anchor as a metadata record.
//
// Owned and used by one thread (the reducer); zstd compresses the 1 MiB
// chunks on worker threads of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/episode.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra_platform/mcap.hpp"
#include "quodra_sidecar/error.hpp"

namespace quodra_sidecar::mcaprec {

using error::SidecarError;

inline constexpr std::string_view TOPIC_EVENTS = "/quodra/events";
inline constexpr std::string_view TOPIC_ACTIONS = "/quodra/actions";
inline constexpr std::string_view TOPIC_OBSERVATIONS = "/quodra/observations";
inline constexpr std::string_view CLOCK_ANCHOR = "quodra/clock_anchor";
inline constexpr std::string_view LIBRARY = "quodra-sidecar";
inline constexpr std::uint64_t CHUNK_SIZE = 1024 * 1024;
inline constexpr std::size_t WRITE_BUFFER = 8192;

class McapEpisodeWriter {
 public:
  // Creates (or truncates) the file at `path` and writes the header and the
  // clock anchor. Io when the file cannot be opened, Mcap afterwards.
  static std::expected<McapEpisodeWriter, SidecarError> create(const std::filesystem::path& path,
                                                               std::int64_t monotonic_ns,
                                                               std::int64_t unix_ns);

  // On "/quodra/events", timed at the event's t_ns.
  std::expected<void, SidecarError> write_event(const quodra::v0::EpisodeEvent& event);
  // On "/quodra/actions", timed at the chunk's t_emitted_ns.
  std::expected<void, SidecarError> write_action(const quodra::v0::ActionChunk& chunk);
  // On "/quodra/observations", timed at the update's t_ns.
  std::expected<void, SidecarError> write_observation(const quodra::v0::ObservationUpdate& update);

  // Writes `data` (an encoded message of type `schema_name`) on `topic`. The
  // first message of a topic adds its schema and channel; `schema_name` is
  // not looked at again for that topic. Times at or below 0 are written as 0.
  std::expected<void, SidecarError> write_message(std::string_view topic,
                                                  std::string_view schema_name,
                                                  std::int64_t time_ns, std::string_view data);

  // Completes the file (last chunk, summary, footer) and closes it, also on
  // failure. Reports any earlier write failure that cost messages.
  std::expected<void, SidecarError> finish() &&;

 private:
  struct Channel {
    std::uint16_t id = 0;
    std::uint32_t next_sequence = 0;
  };

  explicit McapEpisodeWriter(quodra_platform::mcap::Writer writer);

  template <class T>
  std::expected<void, SidecarError> write_proto(std::string_view topic, std::int64_t time_ns,
                                                const T& msg);

  quodra_platform::mcap::Writer writer_;
  absl::flat_hash_map<std::string, Channel> channels_;
  std::string encoded_;  // reused encoding buffer
};

}  // namespace quodra_sidecar::mcaprec
