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

#include <expected>
#include <filesystem>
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

// The session's open manifest. Each line goes out in one write (the file is
// opened for appending, so it lands at the end even when another session
// appends to the same file) and is flushed to stable storage.
class ManifestWriter {
 public:
  // Opens `dir`/manifest.jsonl for appending, creating it when missing;
  // existing lines are kept.
  static std::expected<ManifestWriter, SidecarError> open(const std::filesystem::path& dir);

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
  // When an earlier line was left cut short (a process that died
  // mid-write), a line feed goes first so the new line stands on its own.
  // A write that fails part way is cut back to where the line began, so a
  // failed append leaves no fragment.
  std::expected<void, SidecarError> append(const quodra::v0::Sidecar& sidecar,
                                           const std::filesystem::path& sidecar_path);

 private:
  ManifestWriter(std::filesystem::path path, int fd, bool partial_line) noexcept
      : path_(std::move(path)), fd_(fd), partial_line_(partial_line) {}
  // Makes the open file the one at `path_`, reopening it when needed.
  std::expected<void, SidecarError> follow_path();
  // After a write that failed with `written` bytes of the line in (`lead`
  // of them the line feed that ends an earlier cut line): truncates the
  // file back to `began`, where the line began, when those bytes are still
  // the file's end and in one piece.
  void cut_back(std::optional<off_t> began, std::size_t written, std::size_t lead) noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  bool partial_line_ = false;  // the file ends in the middle of a line
};

}  // namespace quodra_sidecar::writer
