// The record of one episode while it runs: its sidecar builder and, when the
// session records to a directory, its MCAP file. Opened at the episode's
// opening, closed once: MCAP file finished first, then the sidecar file,
// then the manifest line, so a manifest line never names an episode whose
// MCAP file is still missing its tail.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quodra/v0/descriptors.pb.h"
#include "quodra/v0/episode.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra/v0/sidecar.pb.h"
#include "quodra_fsm/episode.hpp"
#include "quodra_fsm/event.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_sidecar/builder.hpp"
#include "quodra_sidecar/error.hpp"
#include "quodra_sidecar/mcaprec.hpp"
#include "quodra_sidecar/writer.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/time.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace quodra_runtime::record {

using quodra_sidecar::error::SidecarError;

// The encoding of `msg` with map entries in key order, so equal messages
// give equal bytes in every process.
std::string encode_deterministic(const google::protobuf::MessageLite& msg);
// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes) noexcept;
// "fnv1a:" and the lowercase hexadecimal hash, without leading zeros, of
// the description's deterministic encoding.
std::string description_digest(const quodra::v0::RobotDescription& robot);

// Fixed for the session.
struct RecordingSetup {
  std::optional<std::filesystem::path> dir;  // none: the record is built but nothing is written
  std::string project;
  quodra_types::ids::SessionId session_id;
  quodra_types::ids::RobotId robot_id;
  quodra_types::ids::CellId cell_id;
  // The session clock's anchor: session-monotonic time (0) and Unix time.
  quodra_types::time::Stamp clock_anchor;
};

// The warning logged at an episode's first recording failure.
inline constexpr std::string_view RECORDING_FAILED = "episode recording failed; its recording on disk is incomplete";

// The loss noted when the episode's MCAP file is no longer at its path at
// the close (unlinked, renamed, its directory removed or re-pointed).
inline constexpr std::string_view RECORDING_FILE_GONE =
    "the recording file was moved or removed while the episode was recorded";

// Said of a manifest line that was not written because another writer held
// the manifest past the wait for it (followed by " (process <pid>)" when the
// system names the holder).
inline constexpr std::string_view MANIFEST_LOCKED = "another writer kept the manifest locked past the wait for it";

// How long the session's end still waits for another writer to let go of
// the manifest, for the lines it kept from being appended.
inline constexpr std::chrono::nanoseconds MANIFEST_LAST_WAIT = std::chrono::seconds(1);

// A manifest line another writer kept from being appended at its episode's
// close.
struct HeldLine {
  quodra::v0::Sidecar sidecar;  // only the fields the line holds
  std::filesystem::path sidecar_path;
  quodra_types::ids::EpisodeId episode_id;
  // Where the episode reports its failures.
  std::shared_ptr<session::RecordingFailureSlot> failures;
};

// The session's manifest lines kept back by another writer, in the order
// their episodes closed: nobody waits on that writer, and the lines go in
// once it lets go. Only the reducer uses it.
class HeldLines {
 public:
  bool empty() const noexcept { return lines_.empty(); }
  std::size_t size() const noexcept { return lines_.size(); }
  void push(HeldLine line) { lines_.push_back(std::move(line)); }
  // Appends the held lines in order, waiting for another writer until
  // `deadline` (one past tries the lock once): stops at the first line
  // still kept back. A line that fails otherwise is its episode's failure,
  // and the next one goes on.
  void append(quodra_sidecar::writer::ManifestWriter& manifest, std::chrono::steady_clock::time_point deadline);
  // The session ends: each line still held is its episode's failure,
  // naming the manifest and who kept it.
  void give_up(const quodra_sidecar::writer::ManifestWriter& manifest);

 private:
  std::deque<HeldLine> lines_;
};

// What one opening brings.
struct Opening {
  quodra_types::ids::EpisodeId episode_id;
  std::optional<quodra_types::ids::EpisodeId> predecessor;  // a retake's successor
  bool born_claimed = false;
  bool post_reset_declared = false;
  session::TaskContext task;
  quodra_types::time::Stamp at;  // the record's start
  // Where the record reports its failures (null: it makes its own).
  std::shared_ptr<session::RecordingFailureSlot> failures;

  // From an OpenEpisode event.
  static Opening of(const quodra_fsm::event::SessionEvent::OpenEpisode& ev, session::TaskContext task,
                    quodra_types::time::Stamp at);
};

// How the closing went. The record itself logs and keeps its failures (see
// close); the demo also reports them one by one.
struct Closed {
  std::optional<quodra::v0::Sidecar> sidecar;  // none when the builder could not finish
  std::optional<std::filesystem::path> mcap_path;
  std::optional<std::filesystem::path> sidecar_path;
  bool manifest_line = false;
  // The line was kept back by another writer (see HeldLines).
  bool manifest_line_held = false;
  // What failed, with the step it failed in ("mcap", "builder", "sidecar",
  // "manifest").
  std::vector<std::pair<std::string, SidecarError>> errors;
};

class EpisodeRecord {
 public:
  // Builds the record; never fails. When the MCAP file cannot be created the
  // episode goes on without one (`create_error` tells why).
  static EpisodeRecord open(const RecordingSetup& setup, const Opening& opening);

  EpisodeRecord(EpisodeRecord&&) noexcept = default;
  EpisodeRecord& operator=(EpisodeRecord&&) noexcept = default;

  bool has_file() const noexcept { return mcap_.has_value(); }
  const std::optional<SidecarError>& create_error() const noexcept { return create_error_; }
  const std::optional<std::filesystem::path>& mcap_path() const noexcept { return mcap_path_; }
  const quodra_sidecar::builder::SidecarBuilder& builder() const noexcept { return builder_; }
  // Every failure of this record, create and close included.
  const session::RecordingFailureSlot& failures() const noexcept { return *failures_; }

  // The gate dropped `n` of this episode's tick records (its ring was full):
  // a loss of the MCAP file's time series, noted and logged on its own (once:
  // called at the close, with the count then known). Nothing without a file.
  void note_dropped_ticks(std::uint64_t n);
  // An action that reached the file without its values: `what` ("gate",
  // "dispatched") and why. Only the episode's first such action is noted and
  // logged; the chunks themselves are written without actions.
  void note_unrecorded_action(std::string_view what, std::string_view why);

  void mark_reset_unverified() noexcept { builder_.reset_unverified = true; }
  void mark_post_reset_failed() noexcept { builder_.post_reset_failed = true; }

  // Into the sidecar, then the file.
  std::expected<void, SidecarError> push_event(const quodra::v0::EpisodeEvent& event);
  // Into the file; nothing without one.
  std::expected<void, SidecarError> write_action(const quodra::v0::ActionChunk& chunk);
  std::expected<void, SidecarError> write_observation(const quodra::v0::ObservationUpdate& update);
  // Writes out what the MCAP writer has held for a second or more at
  // session time `now`; nothing without a file.
  std::expected<void, SidecarError> write_aged(std::int64_t now);

  // Sets the outcome (none leaves it UNSPECIFIED) and the end stamp, then:
  // finishes the MCAP file (also when the sidecar cannot be finished) and
  // checks that the file at its path is still the one written,
  // finishes the sidecar and, with a recording directory, writes its file
  // and, with a manifest, the manifest line. Every step is tried whatever
  // an earlier one did, except that a sidecar that could not be finished
  // leaves no file and no line. A sidecar whose MCAP file lost anything
  // (or was never created) says RECORDING_MODE_SIDECAR_ONLY: it claims no
  // more than reached the disk, and neither does one whose file was moved
  // or removed while the episode ran.
  //
  // Every failure, from the opening on, is noted: the first is logged as a
  // warning and kept in the failure slot, later ones are only counted.
  //
  // With `held`, the line does not wait for another writer of the manifest:
  // it joins the held lines when one holds it, and goes behind them at once
  // while any are held, so the manifest keeps the order of the closes.
  Closed close(std::optional<quodra_fsm::episode::Outcome> outcome, quodra_types::time::Stamp at,
               std::string_view digest, quodra_sidecar::writer::ManifestWriter* manifest,
               HeldLines* held = nullptr) &&;

 private:
  EpisodeRecord() = default;
  // Notes one failure of `step` ("creating", "writing", ...) on `file`.
  // Whether the file at the MCAP path is `written` (device, inode).
  bool still_at_path(std::pair<dev_t, ino_t> written) const;
  void fail(std::string_view step, const std::filesystem::path& file, const SidecarError& error);
  // The same with the error's text. `own_warning`: logged even after an
  // earlier failure was, being a different loss that warning did not tell.
  void note(std::string_view step, const std::filesystem::path& file, std::string_view error, bool own_warning);
  template <class R>
  R noted(R r) {
    if (!r) {
      mcap_lost_ = true;
      fail("writing", mcap_path_.value_or(std::filesystem::path()), r.error());
    }
    return r;
  }

  quodra_sidecar::builder::SidecarBuilder builder_;
  std::optional<quodra_sidecar::mcaprec::McapEpisodeWriter> mcap_;
  std::optional<std::filesystem::path> dir_;
  std::optional<std::filesystem::path> mcap_path_;
  std::optional<SidecarError> create_error_;
  quodra_types::ids::EpisodeId episode_id_;
  std::shared_ptr<session::RecordingFailureSlot> failures_;
  std::uint64_t failure_count_ = 0;
  bool mcap_lost_ = false;  // the MCAP file misses something, or is missing
  bool action_lost_ = false;  // an action was written without its values
};

}  // namespace quodra_runtime::record
