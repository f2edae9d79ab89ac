/*
 * Takes one episode from its opening to its files: `open` fills the sidecar builder and tries to
 * create the MCAP file, the push and write calls feed them, and `close` consumes the record and
 * writes what is left. Failures go through `note_in` into a slot held by shared pointer, so they
 * can still be read, and added to, once the record is gone. `mcap_lost_` ties the steps together:
 * whatever sets it makes `close` lower the sidecar's recording mode. A manifest line blocked by
 * another writer leaves the record as a `HeldLine`, which `HeldLines` appends later or gives up.
 */
#include "quodra_runtime/record.hpp"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>
#include <sys/stat.h>

#include <cerrno>

#include "quodra_platform/log.hpp"

namespace quodra_runtime::record {

namespace pb = quodra::v0;

namespace {
constexpr quodra_platform::log::Logger kLog{"quodra_runtime::record"};

// Notes one failure of `episode`'s recording in its slot (`count` failures
// before it): the first is logged and kept; `own_warning` logs it even after
// an earlier one was.
void note_in(session::RecordingFailureSlot& slot, std::uint64_t& count, const quodra_types::ids::EpisodeId& episode,
             std::string_view step, const std::filesystem::path& file, std::string_view error, bool own_warning) {
  // The caller's counter is raised in place. From 0 it becomes 1 and the text is kept; from 3 it
  // becomes 4, and unless `own_warning` is set just the count changes.
  const bool first = ++count == 1;
  if (first || own_warning) {
    kLog.warn(RECORDING_FAILED, {{"episode", episode.view()}, {"file", file.native()}, {"step", step}, {"error", error}});
  }
  if (first) {
    std::string text(step);
    text.append(" ").append(file.native()).append(": ").append(error);
    slot.set_first(std::move(text));
  }
  // After the text: a reader that sees a count also sees what came first.
  slot.set_count(count);
}

std::string locked_text(const SidecarError& error, const quodra_sidecar::writer::ManifestWriter& manifest) {
  std::string text(MANIFEST_LOCKED);
  // Without a known holder the parentheses are left out; with one the text reads "... (process
  // 4321): " and then the error.
  if (const auto pid = manifest.holder()) text += absl::StrCat(" (process ", *pid, ")");
  return text + ": " + error.display();
}

}  // namespace

std::string encode_deterministic(const google::protobuf::MessageLite& msg) {
  std::string out;
  {
    // Declared before the coded stream so that it is destroyed after it: the coded stream's
    // destructor still hands its unused buffer back to this one.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Has to come before the serialize call. Without it map fields follow hash table order, and
    // two equal robot descriptions could get different digests.
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }  // the coded stream trims the string when it goes
  return out;
}

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, because a plain `char` may be signed: a byte such as 0xE9 would then sign-extend and
  // flip the upper 56 bits of the hash too.
  for (unsigned char b : bytes) {
    h ^= b;
    // Multiplying after the xor is what makes this FNV-1a and not FNV-1; the product wraps modulo
    // 2^64. Empty input skips the loop and gives the offset basis.
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string description_digest(const pb::RobotDescription& robot) {
  return absl::StrFormat("fnv1a:%x", fnv1a64(encode_deterministic(robot)));
}

Opening Opening::of(const quodra_fsm::event::SessionEvent::OpenEpisode& ev, session::TaskContext task,
                    quodra_types::time::Stamp at) {
  // `failures` stays null here: the caller may put a slot in before `open`, which otherwise makes
  // one.
  Opening o;
  o.episode_id = ev.episode_id;
  o.predecessor = ev.parent_episode_id;
  o.born_claimed = ev.born_claimed;
  o.post_reset_declared = ev.post_reset_window.has_value() || ev.post_reset_hook;
  o.task = std::move(task);
  o.at = at;
  return o;
}

EpisodeRecord EpisodeRecord::open(const RecordingSetup& setup, const Opening& opening) {
  EpisodeRecord r;
  auto& b = r.builder_;
  b.episode_id = opening.episode_id;
  b.project = setup.project;
  b.session_id = setup.session_id;
  b.robot_id = setup.robot_id;
  b.cell_id = setup.cell_id;
  b.task = opening.task.task;
  b.task_metadata = opening.task.task_metadata;
  b.clock_anchor = setup.clock_anchor;
  // Provisional: `close` lowers it to SIDECAR_ONLY if the file turns out to have lost anything.
  b.recording_mode = setup.dir ? pb::RECORDING_MODE_LOCAL : pb::RECORDING_MODE_SIDECAR_ONLY;
  b.born_claimed = opening.born_claimed;
  b.post_reset_declared = opening.post_reset_declared;
  b.outcome = pb::TERMINAL_OUTCOME_UNSPECIFIED;
  b.open_bounds(opening.at.mono.get(), opening.at.unix_ns);
  if (opening.predecessor) b.set_retake(*opening.predecessor, opening.episode_id);

  r.dir_ = setup.dir;
  r.episode_id_ = opening.episode_id;
  // Never null from here on, which `note` and `failures()` rely on. It and the episode id must be
  // set before the file is created, since a failed create is noted at once.
  r.failures_ = opening.failures ? opening.failures : std::make_shared<session::RecordingFailureSlot>();
  if (setup.dir) {
    auto path = *setup.dir / absl::StrCat(opening.episode_id.absl_view(), ".mcap");
    auto w = quodra_sidecar::mcaprec::McapEpisodeWriter::create(path, setup.clock_anchor.mono.get(),
                                                                setup.clock_anchor.unix_ns);
    if (w) {
      r.mcap_.emplace(std::move(*w));
      // Set together with `mcap_`, so code that has found a writer may dereference the path; it
      // stays set after `close` has taken the writer away.
      r.mcap_path_ = std::move(path);
    } else {
      r.mcap_lost_ = true;
      // Noted before the error is moved out on the next step.
      r.fail("creating", path, w.error());
      r.create_error_ = std::move(w.error());
    }
  }
  return r;
}

void EpisodeRecord::fail(std::string_view step, const std::filesystem::path& file, const SidecarError& error) {
  note(step, file, error.display(), false);
}

void EpisodeRecord::note(std::string_view step, const std::filesystem::path& file, std::string_view error,
                         bool own_warning) {
  note_in(*failures_, failure_count_, episode_id_, step, file, error, own_warning);
}

void EpisodeRecord::note_dropped_ticks(std::uint64_t n) {
  // Without a file there is no time series to lose, so the drop is not a recording failure.
  if (n == 0 || !mcap_) return;
  // The file lacks those ticks: the sidecar must not vouch for it.
  mcap_lost_ = true;
  note("recording", *mcap_path_,
       absl::StrCat(n, n == 1 ? " gate tick was" : " gate ticks were",
                    " dropped unrecorded: the recording fell behind the control loop and the gate's record ring was "
                    "full"),
       true);
}

void EpisodeRecord::note_unrecorded_action(std::string_view what, std::string_view why) {
  if (action_lost_ || !mcap_) return;
  // Separate from `mcap_lost_`: the chunk is still written, so this alone does not lower the
  // recording mode.
  action_lost_ = true;
  std::string text("a ");
  text.append(what).append(" action does not fit the declared action space (").append(why);
  text.append("); its chunks are recorded without an action");
  note("recording", *mcap_path_, text, true);
}

std::expected<void, SidecarError> EpisodeRecord::push_event(const pb::EpisodeEvent& event) {
  // The builder gets the event first and whatever the file does, so a failed write leaves the
  // sidecar's events whole. The result tells of the file alone.
  builder_.push_event(event);
  if (!mcap_) return {};
  return noted(mcap_->write_event(event));
}

std::expected<void, SidecarError> EpisodeRecord::write_action(const pb::ActionChunk& chunk) {
  if (!mcap_) return {};
  return noted(mcap_->write_action(chunk));
}

std::expected<void, SidecarError> EpisodeRecord::write_observation(const pb::ObservationUpdate& update) {
  if (!mcap_) return {};
  return noted(mcap_->write_observation(update));
}

std::expected<void, SidecarError> EpisodeRecord::write_aged(std::int64_t now) {
  if (!mcap_) return {};
  auto r = mcap_->write_aged(now);
  // Run on every reducer pass: once data is lost, a writer that keeps
  // failing here is not counted again fifty times a second.
  return mcap_lost_ ? r : noted(std::move(r));
}

bool EpisodeRecord::still_at_path(std::pair<dev_t, ino_t> written) const {
  // Followed as a reader follows it: a renamed or re-pointed directory on
  // the way counts.
  struct stat st {};
  // Both numbers are compared because an inode is unique only within its device. A failing `stat`,
  // as for an unlinked file, counts as gone.
  return ::stat(mcap_path_->c_str(), &st) == 0 && st.st_dev == written.first && st.st_ino == written.second;
}

Closed EpisodeRecord::close(std::optional<quodra_fsm::episode::Outcome> outcome, quodra_types::time::Stamp at,
                            std::string_view digest, quodra_sidecar::writer::ManifestWriter* manifest,
                            HeldLines* held) && {
  Closed out;
  // Shifted by one to leave 0 to UNSPECIFIED: outcome 0 becomes 1, outcome 2 becomes 3. The two
  // enums must therefore list their outcomes in the same order.
  builder_.outcome = outcome ? static_cast<pb::TerminalOutcome>(static_cast<int>(*outcome) + 1)
                             : pb::TERMINAL_OUTCOME_UNSPECIFIED;
  if (outcome) builder_.outcome_detail.clear();
  builder_.close_bounds(at.mono.get(), at.unix_ns);

  // The MCAP file is complete on disk before anything points at it.
  if (mcap_) {
    auto w = std::move(*mcap_);
    mcap_.reset();
    // Read before `finish` consumes the writer.
    const auto written = w.identity();
    const bool finished = [&] {
      auto r = std::move(w).finish();
      if (r) return true;
      mcap_lost_ = true;
      fail("finishing", *mcap_path_, r.error());
      out.errors.emplace_back("mcap", std::move(r.error()));
      return false;
    }();
    // What the sidecar and the manifest point readers at is the file at
    // this path: it must be the one written.
    if (!still_at_path(written)) {
      mcap_lost_ = true;
      // Checked even when finishing failed, and warned of on its own as a different loss. It goes
      // to the log and the slot, not into `out.errors`.
      note("recording", *mcap_path_, RECORDING_FILE_GONE, true);
    } else if (finished) {
      out.mcap_path = mcap_path_;
    }
  }
  // The sidecar and its manifest line stay (readers list episodes by
  // them), but the sidecar does not vouch for time series that are not
  // all on disk.
  if (mcap_lost_) builder_.recording_mode = pb::RECORDING_MODE_SIDECAR_ONLY;

  // Names the sidecar file in failure messages, for the cases where no written path comes back.
  std::optional<std::filesystem::path> would_be;
  if (dir_) {
    would_be = *dir_ / (episode_id_.str() + std::string(quodra_sidecar::writer::SIDECAR_SUFFIX));
  }
  auto sidecar = std::move(builder_).finish(digest);
  if (!sidecar) {
    if (would_be) fail("building", *would_be, sidecar.error());
    out.errors.emplace_back("builder", std::move(sidecar.error()));
    // Nothing to write or list without a sidecar; the MCAP file is already finished by now.
    return out;
  }
  if (dir_) {
    if (auto path = quodra_sidecar::writer::write_sidecar(*dir_, *sidecar); path) {
      out.sidecar_path = *path;
      // Called only where `held` is known to be non-null.
      const auto keep_back = [&] {
        // Only what the line says is kept, not the episode's events.
        pb::Sidecar line;
        line.set_cell_id(sidecar->cell_id());
        line.set_episode_id(sidecar->episode_id());
        line.set_outcome(sidecar->outcome());
        line.set_robot_id(sidecar->robot_id());
        line.set_t_start_unix_ns(sidecar->t_start_unix_ns());
        line.set_task(sidecar->task());
        // The slot is shared, not copied, so a failure of the line after this record is gone still
        // reaches the episode.
        held->push(HeldLine{std::move(line), *path, episode_id_, failures_});
        out.manifest_line_held = true;
      };
      // Goes behind the waiting lines even if the lock is free by now: with A held, appending B
      // directly would list B before A.
      if (manifest != nullptr && held != nullptr && !held->empty()) {
        keep_back();
      } else if (manifest != nullptr) {
        // With `held` the deadline is already reached, so the lock is tried once and the reducer
        // does not wait on another writer.
        auto r = held != nullptr ? manifest->append(*sidecar, *path, std::chrono::steady_clock::now())
                                 : manifest->append(*sidecar, *path);
        if (r) {
          out.manifest_line = true;
        } else if (held != nullptr && r.error() == SidecarError::io(EWOULDBLOCK)) {
          keep_back();
        } else {
          const auto file = *dir_ / quodra_sidecar::writer::MANIFEST_FILE;
          if (r.error() == SidecarError::io(EWOULDBLOCK)) {
            // Nothing else makes an append report this: say who.
            note("appending to", file, locked_text(r.error(), *manifest), false);
          } else {
            fail("appending to", file, r.error());
          }
          out.errors.emplace_back("manifest", std::move(r.error()));
        }
      }
    } else {
      fail("writing", *would_be, path.error());
      out.errors.emplace_back("sidecar", std::move(path.error()));
    }
  }
  // Moved last, since the append and `keep_back` read it. It is returned without a recording
  // directory as well.
  out.sidecar = std::move(*sidecar);
  return out;
}

void HeldLines::append(quodra_sidecar::writer::ManifestWriter& manifest,
                       std::chrono::steady_clock::time_point deadline) {
  while (!lines_.empty()) {
    HeldLine& line = lines_.front();
    auto r = manifest.append(line.sidecar, line.sidecar_path, deadline);
    // The line stays at the front, so a later call starts with it again and the order holds. All
    // lines share one deadline, so a long queue does not multiply the wait.
    if (!r && r.error() == SidecarError::io(EWOULDBLOCK)) return;
    if (!r) {
      // The record and its counter are gone, so counting resumes from the slot: 2 earlier failures
      // make this the third, which is counted but not logged.
      std::uint64_t count = line.failures->count();
      note_in(*line.failures, count, line.episode_id, "appending to", manifest.path(), r.error().display(), false);
    }
    // Reached after success and after any failure but a held lock, so one bad line does not block
    // those behind it.
    lines_.pop_front();
  }
}

void HeldLines::give_up(const quodra_sidecar::writer::ManifestWriter& manifest) {
  for (HeldLine& line : lines_) {
    std::uint64_t count = line.failures->count();
    // `append` keeps no error when it stops at a held lock, so the same one is built again here
    // for the text.
    note_in(*line.failures, count, line.episode_id, "appending to", manifest.path(),
            locked_text(SidecarError::io(EWOULDBLOCK), manifest), false);
  }
  lines_.clear();
}

}  // namespace quodra_runtime::record
