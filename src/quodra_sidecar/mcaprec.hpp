// One episode's time series as one MCAP file: episode events, actions and
// observations, each on its own channel as Protocol Buffers messages whose
// schemas carry the embedded descriptor set, so any MCAP reader decodes them.
// The file starts with the session clock's anchor as a metadata record.
//
// A finished file is on disk, with its directory entry, before `finish`
// reports success: the caller writes the sidecar and the manifest line only
// after it, so they never name a file whose tail a power loss took.
//
// A chunk also closes once its oldest message is a second older than the
// newest message or the time given to `write_aged`, and then reaches the
// file at once, with its write-back to the disk started: a killed process
// leaves a file readable by a streaming reader up to its last second.
//
// Owned and used by one thread (the reducer); zstd compresses the 1 MiB
// chunks on worker threads of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <sys/types.h>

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
// Session-monotonic nanoseconds: the most a chunk waits for more messages.
inline constexpr std::uint64_t CHUNK_AGE_NS = 1'000'000'000;
inline constexpr std::size_t WRITE_BUFFER = 8192;

// Flushes one open file or directory to stable storage: 0, or the errno.
// fsync in service; tests replace it to watch or fail the flushes.
using FileSync = std::function<int(int fd)>;

// fsync, retried when interrupted.
int fsync_file(int fd);

class McapEpisodeWriter {
 public:
  // Creates (or truncates) the file at `path` and writes the header and the
  // clock anchor. Io when the file cannot be opened (a symbolic link at
  // `path` is refused, ELOOP, and nothing is written through it), Mcap
  // afterwards.
  static std::expected<McapEpisodeWriter, SidecarError> create(const std::filesystem::path& path,
                                                               std::int64_t monotonic_ns,
                                                               std::int64_t unix_ns);
  // The same, with the flushes of `finish` done by `sync`.
  static std::expected<McapEpisodeWriter, SidecarError> create(const std::filesystem::path& path,
                                                               std::int64_t monotonic_ns,
                                                               std::int64_t unix_ns, FileSync sync);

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

  // Writes out the chunks whose oldest message is CHUNK_AGE_NS older than
  // `now_ns` (session-monotonic), and starts the disk's write-back of every
  // byte the file received since the last call, without waiting for it.
  // Called at least once a second while the episode runs.
  std::expected<void, SidecarError> write_aged(std::int64_t now_ns);

  // The file written to, as opened: its device and inode. Whoever names the
  // file later checks that its path still leads here.
  std::pair<dev_t, ino_t> identity() const noexcept { return identity_; }

  // Completes the file (last chunk, summary, footer) and closes it, also on
  // failure, then flushes the file and its directory to disk. Reports any
  // earlier write failure that cost messages (Mcap), else a failed flush
  // (Io).
  std::expected<void, SidecarError> finish() &&;

 private:
  struct Channel {
    std::uint16_t id = 0;
    std::uint32_t next_sequence = 0;
  };

  // A descriptor of the file kept for the flush at the end; the MCAP
  // writer owns and closes its own.
  class SyncHandle {
   public:
    explicit SyncHandle(int fd = -1) noexcept : fd_(fd) {}
    SyncHandle(SyncHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    SyncHandle& operator=(SyncHandle&& o) noexcept;
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;
    ~SyncHandle() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept;

   private:
    int fd_;
  };

  McapEpisodeWriter(quodra_platform::mcap::Writer writer, SyncHandle file, std::filesystem::path dir,
                    FileSync sync, std::pair<dev_t, ino_t> identity);

  template <class T>
  std::expected<void, SidecarError> write_proto(std::string_view topic, std::int64_t time_ns,
                                                const T& msg);

  quodra_platform::mcap::Writer writer_;
  SyncHandle file_;
  std::filesystem::path dir_;
  FileSync sync_;
  absl::flat_hash_map<std::string, Channel> channels_;
  std::pair<dev_t, ino_t> identity_{};
  std::uint64_t written_back_ = 0;  // file bytes whose write-back was started
  std::string encoded_;  // reused encoding buffer
};

}  // namespace quodra_sidecar::mcaprec
