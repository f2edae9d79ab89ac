// The files an episode leaves in the recording directory besides its MCAP
// file: the sidecar, "<episode id>.sidecar.json", written atomically through
// "<episode id>.sidecar.json.tmp", and one line per written sidecar in
// "manifest.jsonl".
//
// The sidecar's temporary file is opened without following a symbolic link,
// flushed to stable storage, then renamed over the final name, and the
// directory is flushed so the rename is durable. A reader never sees a
// half-written sidecar; after a failure the temporary file stays behind and
// the final file is untouched.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "quodra/v0/sidecar.pb.h"
#include "quodra_sidecar/error.hpp"

namespace quodra_sidecar::writer {

using error::SidecarError;

inline constexpr std::string_view MANIFEST_FILE = "manifest.jsonl";
inline constexpr std::string_view SIDECAR_SUFFIX = ".sidecar.json";
inline constexpr std::string_view SIDECAR_TEMP_SUFFIX = ".sidecar.json.tmp";

// Writes the sidecar's compact JSON and a line feed to
// `dir`/<episode id>.sidecar.json and returns that path. InvalidRecord for an
// empty episode id, or one that is not a plain file name (it holds "/" or
// NUL); nothing is created then.
std::expected<std::filesystem::path, SidecarError> write_sidecar(
    const std::filesystem::path& dir, const quodra::v0::Sidecar& sidecar);

// The manifest's name for a terminal outcome; anything outside 1..4 is
// "TERMINAL_OUTCOME_UNSPECIFIED".
std::string_view outcome_name(int outcome) noexcept;

// `bytes` as text, each ill-formed UTF-8 subsequence replaced by U+FFFD
// (maximal subparts, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// How long an append waits for another writer of the same manifest to let
// go of it before it gives up (the lock is held only while a line goes in,
// never across a flush).
inline constexpr std::chrono::nanoseconds MANIFEST_LOCK_WAIT = std::chrono::seconds(5);

// The session's open manifest. Writers of one manifest, in one process or
// many, take turns: each append holds an advisory lock on the open file
// (an open-file-description lock, so two sessions of one process exclude
// each other too) while it checks the file's tail, writes its line and, when
// the write failed, cuts it back. The line is then flushed to stable storage
// outside the lock. The lock goes with the open file: a process that dies
// lets go of it, and a child forked meanwhile shares it until this writer
// releases it, which frees it for both.
class ManifestWriter {
 public:
  // Opens `dir`/manifest.jsonl for appending, creating it when missing;
  // existing lines are kept. `lock_wait` bounds each append's wait for the
  // lock. The open never blocks; a path that holds anything but a regular
  // file (after symbolic links) is refused: Io with EISDIR for a directory,
  // EINVAL for a FIFO, a socket or a device. So is one the path is given
  // later, when an append opens it anew.
  static std::expected<ManifestWriter, SidecarError> open(const std::filesystem::path& dir,
                                                          std::chrono::nanoseconds lock_wait = MANIFEST_LOCK_WAIT);

  ManifestWriter(ManifestWriter&& other) noexcept;
  ManifestWriter& operator=(ManifestWriter&& other) noexcept;
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;
  ~ManifestWriter();

  // Appends the line of one written sidecar: cellId, episodeId, outcome,
  // path, robotId, tStartUnixNs, task, as JSON strings in that order.
  // The line goes to the file now at the manifest's path: when the open
  // file was deleted or replaced (the directory removed and made again),
  // the path is opened anew, and failing that is the append's error.
  // When the file ends in a line cut short (a process that died mid-write),
  // a line feed goes first so the new line stands on its own.
  // A write that fails part way is cut back to where the line began, so a
  // failed append leaves no fragment.
  // When another writer holds the manifest for longer than the lock wait,
  // nothing is written and the error is Io with EWOULDBLOCK.
  std::expected<void, SidecarError> append(const quodra::v0::Sidecar& sidecar,
                                           const std::filesystem::path& sidecar_path);
  // The same, waiting for another writer until `deadline` instead: one past
  // already tries the lock once and does not wait.
  std::expected<void, SidecarError> append(const quodra::v0::Sidecar& sidecar,
                                           const std::filesystem::path& sidecar_path,
                                           std::chrono::steady_clock::time_point deadline);

  // The process holding the manifest's lock, when the system tells: a
  // process-wide lock names its process, a lock held through an open file
  // (this writer's kind) names none.
  std::optional<pid_t> holder() const noexcept;

  // How long `append` waits for another writer.
  std::chrono::nanoseconds lock_wait() const noexcept { return lock_wait_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Tests only: called with the lock held, once the line's write is over
  // (whether it succeeded or not) and before a failed one is cut back.
  void set_after_write_for_tests(std::function<void()> f) { after_write_for_tests_ = std::move(f); }

 private:
  ManifestWriter(std::filesystem::path path, int fd, bool readable, std::chrono::nanoseconds lock_wait) noexcept
      : path_(std::move(path)), fd_(fd), readable_(readable), lock_wait_(lock_wait) {}
  // Whether the open file is the one at `path_`.
  bool at_path() const noexcept;
  // Makes the open file the one at `path_`, reopening it when needed.
  std::expected<void, SidecarError> follow_path();
  // Takes the lock on the open file within `deadline`, following the path
  // when it changed meanwhile: 0, or the errno (EWOULDBLOCK when the wait
  // ran out). `locked` tells whether a lock is held (none where the file
  // system has no locks).
  int lock(std::chrono::steady_clock::time_point deadline, bool& locked);
  void unlock() noexcept;
  // Whether the file ends in the middle of a line.
  bool tail_is_cut() const noexcept;
  // After a write that failed with `written` bytes of the line in: truncates
  // the file back to `began`, where the line began, when those bytes are
  // still the file's end and in one piece.
  void cut_back(std::optional<off_t> began, std::size_t written) noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  bool readable_ = false;  // the tail can be read through fd_
  std::chrono::nanoseconds lock_wait_ = MANIFEST_LOCK_WAIT;
  std::function<void()> after_write_for_tests_;
};

}  // namespace quodra_sidecar::writer
