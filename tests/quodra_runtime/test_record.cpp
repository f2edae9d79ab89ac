// The episode record: the description digest, the record's files when
// writing fails part of the way, and whole episodes recorded by the reducer
// (terminal, retake, forced shutdown) read back by PyPI mcap and protobuf's
// json_format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <map>

#include "quodra_platform/log.hpp"
#include "reducer_harness.hpp"
#include "quodra_runtime/record.hpp"

namespace rtest {
namespace {

using record::EpisodeRecord;
using record::Opening;
using record::RecordingSetup;

// ------------------------------------------------------------------ digest

std::string hex(std::uint64_t v) {
  // Sixteen hex digits are the most a 64-bit value needs. to_chars adds no terminator and no
  // leading zeros, so the end comes from r.ptr and a small value gives a shorter string, which is
  // how the digests under test are written too.
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

// Fixes the hash function by itself, before the digest tests build on it: the empty text must
// return the offset basis unchanged, and the two longer rows go through the xor and multiply
// steps.
TEST(RecordDigest, Fnv1a64KnownVectors) {
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(record::fnv1a64(text), want) << text;
}

TEST(RecordDigest, PinnedDigests) {
  // Worked out by hand: FNV-1a over 0x0a, the name's length, the name.
  struct Row {
    std::string name;
    std::string digest;
  };
  // For "arm7" the bytes hashed are 0a 04 61 72 6d 37: the tag, the length 4, then the letters.
  // These strings are literals on purpose: a digest computed here by the same code would follow a
  // change in the encoding and hide it.
  const std::vector<Row> rows = {
      {"", "fnv1a:cbf29ce484222325"},  // the empty message: the offset basis
      {"arm7", "fnv1a:dd72184e5f2784c4"},
      {std::string(19, 'x'), "fnv1a:af9114468a2eeb6"},  // 15 digits: no leading zero
  };
  for (const auto& r : rows) {
    pb::RobotDescription d;
    // An empty name adds no field to the encoding, so the first row hashes zero bytes.
    d.set_name(r.name);
    EXPECT_EQ(record::description_digest(d), r.digest) << r.name;
  }
}

// A description with many vendor entries, inserted in the given order.
pb::RobotDescription with_vendor(bool reversed) {
  auto d = arm7_pb();
  // The fixture's own vendor entries are dropped so that both variants hold exactly the same forty
  // pairs and differ only in the order of insertion.
  d.mutable_vendor()->clear();
  for (int i = 0; i < 40; ++i) {
    // With reversed set, i = 0 inserts key-39 with value-273 and i = 39 inserts key-0 with
    // value-0; otherwise the keys go in counting up.
    const int k = reversed ? 39 - i : i;
    (*d.mutable_vendor())[absl::StrCat("key-", k)] = absl::StrCat("value-", k * 7);
  }
  return d;
}

// One length-delimited field: tag, length, bytes.
std::string field(std::uint8_t tag, const std::string& bytes) {
  // The tag is written as a single byte, which holds for field numbers up to 15; a higher number
  // would need a longer tag.
  std::string out(1, static_cast<char>(tag));
  std::size_t n = bytes.size();
  // The length goes out as a varint, seven bits at a time with the lowest first, and the high bit
  // set while more follow. A length of 300 becomes ac 02. The loop tests at its end so that a
  // length of zero still writes its one 00 byte.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out + bytes;
}

TEST(RecordDigest, TheSameDescriptionGivesTheSameDigestWhateverItsMapOrder) {
  const auto a = with_vendor(false);
  const auto b = with_vendor(true);
  EXPECT_EQ(record::description_digest(a), record::description_digest(b));

  // The bytes hashed: everything else as encoded, then the vendor map
  // (field 15, the last) entry by entry in key order.
  auto rest = a;
  // With the vendor map emptied, the plain encoding has no map left whose order could vary, so it
  // can serve as the fixed first part of the expected bytes.
  rest.mutable_vendor()->clear();
  std::string want = quodra_types::pb::encode_to_vec(rest);
  // std::map orders the keys as text, not as numbers: key-10 comes before key-2. The expected
  // bytes depend on this order.
  std::map<std::string, std::string> sorted(a.vendor().begin(), a.vendor().end());
  // Each map entry is a nested message with the key as field 1 (0x0a) and the value as field 2
  // (0x12), wrapped in field 15 (0x7a). For key-1 and value-7 the inner part is 7 + 9 = 16 bytes,
  // so the entry starts with 7a 10.
  for (const auto& [k, v] : sorted) want += field(0x7a, field(0x0a, k) + field(0x12, v));
  // The expected bytes were built from a and are compared with the encoding of b, so this also
  // covers the other insertion order.
  EXPECT_EQ(record::encode_deterministic(b), want);
  EXPECT_EQ(record::description_digest(b), "fnv1a:" + hex(record::fnv1a64(want)));
}

// ------------------------------------------------------------------ one record

RecordingSetup setup_in(std::optional<fs::path> dir) {
  // Passing no directory is a valid setup: the record is then kept in memory only. The ids set
  // here are fixed, so tests of a single record can share them.
  RecordingSetup s;
  s.dir = std::move(dir);
  s.project = "proj";
  s.session_id = quodra_types::ids::SessionId("s-1");
  s.robot_id = quodra_types::ids::RobotId("r-1");
  s.cell_id = quodra_types::ids::CellId("c-1");
  // Monotonic zero is paired with UNIX0, so a monotonic time t corresponds to the Unix time UNIX0
  // + t. The times given to open and close in these tests keep to that pairing.
  s.clock_anchor = {quodra_types::time::MonoNs{0}, UNIX0};
  return s;
}

// Leaves the failure slot unset; a test that wants to read the failures attaches its own slot
// before opening the record.
Opening opening(const std::string& id) {
  Opening o;
  o.episode_id = EpisodeId(id);
  o.task = session::TaskContext{"stack", {{"k", "v"}}};
  o.at = {quodra_types::time::MonoNs{T0}, UNIX0 + T0};
  return o;
}

pb::EpisodeEvent state_event(std::int64_t t) {
  pb::EpisodeEvent ev;
  // The episode id is fixed, so this event belongs only in records opened as ep-1.
  ev.set_episode_id("ep-1");
  ev.set_t_ns(t);
  ev.mutable_state()->set_from(pb::EPISODE_STATE_UNSPECIFIED);
  ev.mutable_state()->set_to(pb::EPISODE_STATE_RESETTING);
  return ev;
}

// Keeps the names of the failed steps in order and drops the error values, so a row can state its
// expected failures as plain strings.
std::vector<std::string> error_steps(const record::Closed& c) {
  std::vector<std::string> out;
  for (const auto& [step, e] : c.errors) out.push_back(step);
  return out;
}

// Runs the same short episode, one event and one action, against each kind of broken directory,
// then compares what is left in five places: the returned result, the files, the manifest, the
// failure slot and the log.
TEST(EpisodeRecord, WhatEachFailureCosts) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> sabotage;  // applied to the directory before opening
    bool mcap;                                      // a complete MCAP file is left
    bool sidecar;                                   // the sidecar file is written
    std::vector<std::string> errors;
    std::uint64_t failures;     // counted, only the first logged
    std::string first_failure;  // the failure text kept for the episode: what, on which file
  };
  // A directory that already has the file's name makes opening it for writing fail with error 21.
  // Unlike permission bits, this also works when the tests run as root.
  const auto mcap_dir = [](const fs::path& d) { fs::create_directory(d / "ep-1.mcap"); };
  // The sidecar is first written under this temporary name, so blocking it stops the sidecar while
  // the MCAP file stays unaffected. The failure text still names the final file, not the temporary
  // one.
  const auto tmp_dir = [](const fs::path& d) { fs::create_directory(d / "ep-1.sidecar.json.tmp"); };
  // A failed creation of the MCAP file does not appear among the errors returned by close, since
  // it happened at opening; it shows in create_error and in the failure count. That is why the
  // second row has no errors but one failure.
  const std::vector<Row> rows = {
      {"nothing fails", [](const fs::path&) {}, true, true, {}, 0, ""},
      {"the MCAP file cannot be created: the sidecar and its line are still written", mcap_dir, false, true, {}, 1,
       "creating ep-1.mcap: io: Is a directory (os error 21)"},
      {"the sidecar cannot be written: the MCAP file is still complete, no manifest line", tmp_dir, true, false,
       {"sidecar"}, 1, "writing ep-1.sidecar.json: io: Is a directory (os error 21)"},
      {"both: the first is the one kept", [&](const fs::path& d) { mcap_dir(d), tmp_dir(d); }, false, false,
       {"sidecar"}, 2, "creating ep-1.mcap: io: Is a directory (os error 21)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quodra_test::TempDir dir;
    // The obstacles must be in place before the record is opened, because the MCAP file is created
    // at that moment.
    r.sabotage(dir.path());
    auto manifest = quodra_sidecar::writer::ManifestWriter::open(dir.path());
    ASSERT_TRUE(manifest);
    auto sink = std::make_shared<quodra_platform::log::CaptureSink>();
    quodra_platform::log::ScopedSink scoped(sink);
    auto failures = std::make_shared<session::RecordingFailureSlot>();
    Opening o = opening("ep-1");
    o.failures = failures;
    auto rec = EpisodeRecord::open(setup_in(dir.path()), o);
    EXPECT_EQ(rec.has_file(), r.mcap);
    EXPECT_EQ(rec.create_error().has_value(), !r.mcap);
    // Events and actions are accepted even when there is no MCAP file to take them, so the running
    // episode need not treat that case differently.
    ASSERT_TRUE(rec.push_event(state_event(T0 + 1)));
    pb::ActionChunk chunk;
    chunk.set_t_emitted_ns(T0 + 2);
    ASSERT_TRUE(rec.write_action(chunk));
    // Closing consumes the record, hence the move. The manifest is passed as a pointer because a
    // record may also be closed without one.
    const auto closed = std::move(rec).close(Outcome::Failure, {quodra_types::time::MonoNs{T0 + 3}, UNIX0 + T0 + 3},
                                             "fnv1a:1", &*manifest);
    EXPECT_EQ(error_steps(closed), r.errors);
    ASSERT_TRUE(closed.sidecar);
    EXPECT_EQ(closed.sidecar->outcome(), pb::TERMINAL_OUTCOME_FAILURE);
    // This is the sidecar message in memory, which is complete even in the rows where writing it
    // to disk failed.
    EXPECT_EQ(closed.sidecar->events_size(), 1);
    // The sidecar vouches for an MCAP file only when the whole episode is in it.
    EXPECT_EQ(closed.sidecar->recording_mode(),
              r.mcap ? pb::RECORDING_MODE_LOCAL : pb::RECORDING_MODE_SIDECAR_ONLY);
    EXPECT_EQ(closed.sidecar_path.has_value(), r.sidecar);
    // A manifest line points at a sidecar file, so without that file no line may be written.
    EXPECT_EQ(closed.manifest_line, r.sidecar);
    if (r.mcap) {
      const auto topics = read_topics(dir / "ep-1.mcap");
      ASSERT_TRUE(topics.ok) << topics.error;
      EXPECT_EQ(topics.messages<pb::EpisodeEvent>("/quodra/events").size(), 1u);
      EXPECT_EQ(topics.messages<pb::ActionChunk>("/quodra/actions").size(), 1u);
    }
    const auto recording = read_recording(dir.path());
    ASSERT_TRUE(recording.ok) << recording.error;
    EXPECT_EQ(recording.entries.size(), r.sidecar ? 1u : 0u);

    EXPECT_EQ(failures->count(), r.failures);
    // The directory has a new name on each run. Its path is cut out of the failure text so that
    // the rows can give the rest word for word.
    const std::string prefix = dir.path().native() + "/";
    auto first = failures->first();
    if (first) {
      const auto at = first->find(prefix);
      ASSERT_NE(at, std::string::npos) << *first;
      first->erase(at, prefix.size());
    }
    EXPECT_EQ(first.value_or(""), r.first_failure);
    const auto logged = sink->records();
    // In the last row two failures are counted but only one warning is logged; the second is
    // visible in the count alone.
    ASSERT_EQ(logged.size(), r.failures ? 1u : 0u);
    if (!logged.empty()) {
      const auto& w = logged[0];
      EXPECT_EQ(w.level, quodra_platform::log::Level::Warn);
      EXPECT_EQ(w.message, record::RECORDING_FAILED);
      EXPECT_EQ(w.field("episode"), "ep-1");
      // Takes the file name from between the first space and the first colon: in "creating
      // ep-1.mcap: io: ..." these are at 8 and 18, which gives the nine characters of ep-1.mcap.
      // This runs only when something was logged, so the text is not empty here.
      const std::string file = r.first_failure.substr(r.first_failure.find(' ') + 1,
                                                      r.first_failure.find(':') - r.first_failure.find(' ') - 1);
      EXPECT_EQ(w.field("file"), prefix + file);
      EXPECT_EQ(w.field("error"), "io: Is a directory (os error 21)");
    }
  }
}

TEST(EpisodeRecord, WithoutARecordingDirectoryTheRecordIsBuiltButNothingWritten) {
  quodra_test::TempDir cwd;
  auto rec = EpisodeRecord::open(setup_in(std::nullopt), opening("ep-1"));
  EXPECT_FALSE(rec.has_file());
  // Having no directory is a choice and not a failure, so no creation error may be reported for
  // it.
  EXPECT_FALSE(rec.create_error());
  ASSERT_TRUE(rec.push_event(state_event(T0 + 1)));
  // No outcome and no manifest are both accepted. The missing outcome appears in the sidecar as
  // the unspecified value.
  const auto closed =
      std::move(rec).close(std::nullopt, {quodra_types::time::MonoNs{T0 + 3}, UNIX0 + T0 + 3}, "fnv1a:1", nullptr);
  EXPECT_TRUE(closed.errors.empty());
  ASSERT_TRUE(closed.sidecar);
  EXPECT_EQ(closed.sidecar->recording_mode(), pb::RECORDING_MODE_SIDECAR_ONLY);
  EXPECT_EQ(closed.sidecar->outcome(), pb::TERMINAL_OUTCOME_UNSPECIFIED);
  EXPECT_EQ(closed.sidecar->events_size(), 1);
  EXPECT_FALSE(closed.mcap_path);
  EXPECT_FALSE(closed.sidecar_path);
}

// The sidecar and the manifest line point readers at the MCAP file's path:
// a file moved or removed while the episode ran is not vouched for.
TEST(EpisodeRecord, AFileMovedOrRemovedWhileTheEpisodeRanIsALoss) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& rec)> act;  // while the episode runs
    bool whole;
  };
  const auto mcap = [](const fs::path& rec) { return rec / "ep-1.mcap"; };
  const std::vector<Row> rows = {
      {"left alone", [](const fs::path&, const fs::path&) {}, true},
      {"renamed away and back: the same file",
       [&](const fs::path& root, const fs::path& rec) {
         // A rename keeps the file itself and changes only its name, so data written while it was
         // away is still in the file that the path leads to afterwards.
         fs::rename(mcap(rec), root / "away.mcap");
         fs::rename(root / "away.mcap", mcap(rec));
       },
       true},
      {"unlinked", [&](const fs::path&, const fs::path& rec) { fs::remove(mcap(rec)); }, false},
      {"renamed", [&](const fs::path&, const fs::path& rec) { fs::rename(mcap(rec), rec / "ep-1.old"); }, false},
      {"replaced by another file of that name",
       [&](const fs::path&, const fs::path& rec) {
         // Here something does exist at the expected path when the record closes, so a check that
         // only asks whether the path exists would wrongly accept it.
         fs::remove(mcap(rec));
         std::ofstream(mcap(rec)) << "x";
       },
       false},
      {"the directory removed and made again",
       [](const fs::path& root, const fs::path&) {
         // The link still leads to a directory called "a", but to a new and empty one; the
         // recorded file went with the old one.
         fs::remove_all(root / "a");
         fs::create_directory(root / "a");
       },
       false},
      {"the directory's symbolic link pointed elsewhere",
       [](const fs::path& root, const fs::path& rec) {
         // Removes the link itself and not the directory behind it. The MCAP file stays intact in
         // "a", yet the path that readers would be given now leads into "b".
         fs::remove(rec);
         fs::create_directory_symlink(root / "b", rec);
       },
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quodra_test::TempDir root;
    // The recording directory is a symbolic link to "a", so that it can be
    // pointed elsewhere.
    fs::create_directory(root.path() / "a");
    fs::create_directory(root.path() / "b");
    const fs::path rec = root.path() / "rec";
    fs::create_directory_symlink(root.path() / "a", rec);
    auto manifest = quodra_sidecar::writer::ManifestWriter::open(rec);
    ASSERT_TRUE(manifest);
    auto sink = std::make_shared<quodra_platform::log::CaptureSink>();
    quodra_platform::log::ScopedSink scoped(sink);
    auto failures = std::make_shared<session::RecordingFailureSlot>();
    Opening o = opening("ep-1");
    o.failures = failures;
    auto rec_open = EpisodeRecord::open(setup_in(rec), o);
    ASSERT_TRUE(rec_open.has_file());
    ASSERT_TRUE(rec_open.push_event(state_event(T0 + 1)));
    // Must come after the opening, so that the file exists, and before the close, which is where
    // the loss has to be noticed.
    r.act(root.path(), rec);
    const auto closed = std::move(rec_open).close(Outcome::Success, {quodra_types::time::MonoNs{T0 + 3}, UNIX0 + T0 + 3},
                                                  "fnv1a:1", &*manifest);
    // The loss is not reported as a failed step of closing. It shows in the recording mode, the
    // missing MCAP path, the failure slot and the log.
    EXPECT_TRUE(closed.errors.empty());
    ASSERT_TRUE(closed.sidecar);
    EXPECT_EQ(closed.sidecar->recording_mode(),
              r.whole ? pb::RECORDING_MODE_LOCAL : pb::RECORDING_MODE_SIDECAR_ONLY);
    EXPECT_EQ(closed.mcap_path.has_value(), r.whole);
    // The episode is still listed, by a sidecar that claims no file.
    EXPECT_TRUE(closed.sidecar_path && fs::exists(*closed.sidecar_path));
    EXPECT_TRUE(closed.manifest_line);
    // The path is the one through the symbolic link, as given in the setup, and not the resolved
    // one.
    const std::string gone = (rec / "ep-1.mcap").native() + ": " + std::string(record::RECORDING_FILE_GONE);
    EXPECT_EQ(failures->first().value_or(""), r.whole ? "" : "recording " + gone);
    EXPECT_EQ(failures->count(), r.whole ? 0u : 1u);
    const auto logged = sink->records();
    ASSERT_EQ(logged.size(), r.whole ? 0u : 1u);
    if (!r.whole) {
      EXPECT_EQ(logged[0].message, record::RECORDING_FAILED);
      EXPECT_EQ(logged[0].field("error"), record::RECORDING_FILE_GONE);
    }
  }
}

// A manifest held by another writer past the wait: the line is not written,
// and the episode says who kept it from being written.
TEST(EpisodeRecord, AManifestHeldPastTheWaitIsSaid) {
  quodra_test::TempDir dir;
  // A wait of zero makes the append give up at once instead of holding up the test.
  auto manifest = quodra_sidecar::writer::ManifestWriter::open(dir.path(), std::chrono::nanoseconds(0));
  ASSERT_TRUE(manifest);
  const fs::path file = dir.path() / "manifest.jsonl";
  // Opened without O_CREAT, so this relies on the manifest writer having created the file already;
  // the writer must be opened first.
  const int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Zeroing matters: start and length 0 make the lock cover the whole file, and the kernel
  // requires l_pid to be 0 for this kind of lock.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // This lock belongs to the open file description and not to the process, so it conflicts with
  // the writer's own descriptor although both are in this process. With the classic F_SETLK the
  // two would not exclude each other and the test would prove nothing.
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
  auto failures = std::make_shared<session::RecordingFailureSlot>();
  Opening o = opening("ep-1");
  o.failures = failures;
  auto rec = EpisodeRecord::open(setup_in(dir.path()), o);
  // The other lock is still held during the close and released only afterwards, so the append is
  // certain to meet it.
  const auto closed =
      std::move(rec).close(Outcome::Success, {quodra_types::time::MonoNs{T0 + 3}, UNIX0 + T0 + 3}, "fnv1a:1", &*manifest);
  ::close(holder);
  // Only the manifest step fails; the sidecar was already written and its path is still returned.
  EXPECT_EQ(error_steps(closed), std::vector<std::string>{"manifest"});
  EXPECT_FALSE(closed.manifest_line);
  EXPECT_TRUE(closed.sidecar_path);
  EXPECT_EQ(failures->first().value_or(""),
            "appending to " + file.native() + ": " + std::string(record::MANIFEST_LOCKED) +
                ": io: Resource temporarily unavailable (os error 11)");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

// ------------------------------------------------------------------ whole episodes

TEST(ReducerRecording, ATerminalEpisodesFiles) {
  Harness h({.recording = true});
  // Set before the episode opens, because the episode takes its task from here; the manifest line
  // and the sidecar are later expected to repeat it.
  h.task->set(session::TaskContext{"stack the cups", {{"scene", "table"}, {"shift", "night"}}});
  auto ring = h.new_ring("ep-1");
  OpenOpts o;
  // With the hook set, ending the episode leads into a post-reset phase first. The episode becomes
  // Terminal only once the PostResetResult below is applied.
  o.hook = true;
  h.run({open_ep("ep-1", o), E::ResetResult{0, true, true}, E::Start{}});
  const std::int64_t opened = T0;
  // Fifty gate records stamped from T0 + 1 ms to T0 + 50 ms, each with an observation and an
  // action of seven values, the width the arm declares. Each must come back as one action message
  // and one observation message.
  for (std::uint64_t k = 1; k <= 50; ++k) {
    quodra_gate::record::GateRecord r;
    r.observation.emplace(7, 0.01 * static_cast<double>(k));
    r.t_ns = T0 + static_cast<std::int64_t>(k) * MS;
    r.tick = k;
    r.disposition = quodra_gate::record::GateDisposition::Pass;
    r.provenance = {quodra_types::provenance::Provenance::policy(), nullptr, false};
    r.action.emplace();
    r.action->values.assign(7, 0.1);
    ASSERT_TRUE(ring.try_push(std::move(r)));
  }
  // Moves the clock past the last record's stamp, so the episode's end at T0 + 100 ms can be told
  // from the time of its last tick.
  h.advance(100 * MS);
  h.run({terminate(Outcome::Success), E::PostResetResult{"done", 0, true}});
  ASSERT_EQ(h.fsm().episode->phase.kind(), PhaseKind::Terminal);

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 1u);
  const auto& line = recording.entries[0].line;
  EXPECT_EQ(line.at("episodeId"), "ep-1");
  EXPECT_EQ(line.at("outcome"), "TERMINAL_OUTCOME_SUCCESS");
  EXPECT_EQ(line.at("robotId"), "robot-1");
  EXPECT_EQ(line.at("cellId"), "cell-1");
  EXPECT_EQ(line.at("task"), "stack the cups");
  // The start is given in Unix time: the anchor's UNIX0 plus the monotonic opening time. It is
  // compared as text because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(line.at("tStartUnixNs"), absl::StrCat(UNIX0 + opened));
  EXPECT_EQ(fs::path(line.at("path")).filename(), "ep-1.sidecar.json");

  const auto& sc = recording.entries[0].sidecar;
  EXPECT_EQ(sc.episode_id(), "ep-1");
  EXPECT_EQ(sc.project(), "proj");
  EXPECT_EQ(sc.session_id(), "session-1");
  EXPECT_EQ(sc.robot_id(), "robot-1");
  EXPECT_EQ(sc.cell_id(), "cell-1");
  EXPECT_EQ(sc.task(), "stack the cups");
  EXPECT_EQ(sc.task_metadata().at("scene"), "table");
  EXPECT_EQ(sc.clock_anchor().monotonic_ns(), 0);
  EXPECT_EQ(sc.clock_anchor().unix_ns(), UNIX0);
  EXPECT_EQ(sc.recording_mode(), pb::RECORDING_MODE_LOCAL);
  EXPECT_FALSE(sc.born_claimed());
  EXPECT_TRUE(sc.post_reset_declared());
  EXPECT_EQ(sc.outcome(), pb::TERMINAL_OUTCOME_SUCCESS);
  EXPECT_FALSE(sc.has_retake());
  EXPECT_EQ(sc.robot_description_digest(), "fnv1a:abc");
  EXPECT_EQ(sc.bounds().t_start_ns(), opened);
  EXPECT_EQ(sc.bounds().t_end_ns(), T0 + 100 * MS);

  const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  EXPECT_EQ(topics.clock_anchor.at("monotonic_ns"), "0");
  EXPECT_EQ(topics.clock_anchor.at("unix_ns"), absl::StrCat(UNIX0));
  // The file holds every event of the sidecar, the post-reset phase included.
  const auto events = topics.messages<pb::EpisodeEvent>("/quodra/events");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(sc.events_size()));
  // Comparing the serialized bytes checks the whole of each event and its place in the order, not
  // only the number of events.
  for (int i = 0; i < sc.events_size(); ++i) EXPECT_EQ(events[i].SerializeAsString(), sc.events(i).SerializeAsString());
  EXPECT_EQ(events.back().state().to(), pb::EPISODE_STATE_TERMINAL);
  EXPECT_EQ(topics.messages<pb::ActionChunk>("/quodra/actions").size(), 50u);
  EXPECT_EQ(topics.messages<pb::ObservationUpdate>("/quodra/observations").size(), 50u);
}

TEST(ReducerRecording, APassWithNothingNewPutsWhatIsASecondOldIntoTheFile) {
  Harness h({.recording = true});
  auto ring = h.new_ring("ep-1");
  h.running("ep-1");
  // Five held ticks without an action. They are still recorded as messages on the action topic,
  // and those are what the loop below counts.
  for (std::uint64_t k = 1; k <= 5; ++k) {
    quodra_gate::record::GateRecord r;
    r.t_ns = T0 + static_cast<std::int64_t>(k) * MS;
    r.tick = k;
    r.disposition = quodra_gate::record::GateDisposition::Hold;
    ASSERT_TRUE(ring.try_push(std::move(r)));
  }
  // (clock moved on by, hold markers a crash then leaves readable, with the
  // opening's events ahead of them)
  const std::vector<std::pair<std::int64_t, std::size_t>> steps = {{0, 0}, {S - MS, 0}, {MS, 5}};
  for (const auto& [by, readable] : steps) {
    SCOPED_TRACE(by);
    h.advance(by);
    h.pass();
    const auto snapshot = h.dir->path() / "snapshot";
    // copy_file refuses to overwrite, so the previous round's copy must go first. In the first
    // round there is nothing to remove, which is not an error.
    fs::remove(snapshot);
    // Copies the file while the recorder still has it open, so the copy holds just what a reader
    // would find if the process died now. It has no proper ending, hence the reader for cut files.
    fs::copy_file(h.dir->path() / "ep-1.mcap", snapshot);
    const auto cut = quodra_test::read_cut_with_pypi_mcap(snapshot);
    ASSERT_TRUE(cut.ok) << cut.error;
    std::size_t actions = 0;
    std::size_t events = 0;
    for (const auto& m : cut.of("message")) {
      actions += m.fields.at(0) == "/quodra/actions" ? 1 : 0;
      events += m.fields.at(0) == "/quodra/events" ? 1 : 0;
    }
    EXPECT_EQ(actions, readable);
    // Events and actions must become readable together: either both are there or neither is.
    EXPECT_EQ(events > 0, readable > 0);
  }
}

TEST(ReducerRecording, ARetakeClosesThePredecessorAndOpensItsClaimedSuccessor) {
  const session::ResetSpec put_back(session::ResetSpec::Window{"put back", 5 * S, ActorKind::Agent});
  Harness h({.recording = true, .default_post_reset = put_back});
  h.running("ep-1");
  // The retake below is made in the name of claim c1, so that claim has to be granted and engaged
  // first.
  h.run({grant("c1"), engage("c1")});
  h.run({E::Retake{ClaimId("c1"), EpisodeId("ep-2"), 0, ActorKind::Teleoperator}});
  // The successor was opened on a later pass, with the session's post-reset window.
  ASSERT_TRUE(h.fsm().episode);
  EXPECT_EQ(h.fsm().episode->episode_id, EpisodeId("ep-2"));
  ASSERT_TRUE(h.fsm().episode->post_reset_window);
  EXPECT_EQ(h.fsm().episode->post_reset_window->prompt, "put back");
  // A record is open again after the retake: the successor's, since the predecessor's was closed.
  ASSERT_NE(h.reducer->open_record(), nullptr);
  h.advance(S);
  h.run({terminate(Outcome::Failure)});  // from Resetting: no post-reset phase

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 2u);
  const auto& first = recording.entries[0];
  EXPECT_EQ(first.line.at("episodeId"), "ep-1");
  EXPECT_EQ(first.line.at("outcome"), "TERMINAL_OUTCOME_ABORTED_RETAKE");
  EXPECT_EQ(first.sidecar.outcome(), pb::TERMINAL_OUTCOME_ABORTED_RETAKE);
  EXPECT_FALSE(first.sidecar.born_claimed());
  // Only the successor carries the link between the two episodes; the predecessor shows the retake
  // through its outcome alone.
  EXPECT_FALSE(first.sidecar.has_retake());
  const auto& second = recording.entries[1];
  EXPECT_EQ(second.line.at("episodeId"), "ep-2");
  EXPECT_EQ(second.line.at("outcome"), "TERMINAL_OUTCOME_FAILURE");
  EXPECT_TRUE(second.sidecar.born_claimed());
  // Declared does not mean run: the successor ended while still resetting, so its post-reset
  // window was never entered but is still noted.
  EXPECT_TRUE(second.sidecar.post_reset_declared());
  EXPECT_EQ(second.sidecar.retake().parent_episode_id(), "ep-1");
  EXPECT_EQ(second.sidecar.retake().successor_episode_id(), "ep-2");
  // The predecessor's record ends with its terminal transition; the
  // successor's starts with its opening.
  EXPECT_EQ(first.sidecar.events(first.sidecar.events_size() - 1).state().to(), pb::EPISODE_STATE_TERMINAL);
  EXPECT_EQ(second.sidecar.events(0).state().to(), pb::EPISODE_STATE_RESETTING);
}

TEST(ReducerRecording, ShutdownClosesTheLiveEpisodeWithoutAnOutcomeAndAppliesNothingMore) {
  Harness h({.recording = true});
  h.running("ep-1");
  h.inject(terminate(Outcome::Success));  // queued behind the shutdown: never applied
  h.mirror->update([](mirror::Status& s) { s.shutdown = true; });
  // The shutdown flag is already set when the loop starts, so run closes the open episode and
  // returns without taking the queued message.
  h.reducer->run(*h.rx, *h.tx);
  // The phase is still Running, which shows that the queued terminate was not applied.
  EXPECT_EQ(h.fsm().episode->phase.kind(), PhaseKind::Running);
  EXPECT_EQ(h.reducer->open_record(), nullptr);

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 1u);
  EXPECT_EQ(recording.entries[0].line.at("outcome"), "TERMINAL_OUTCOME_UNSPECIFIED");
  EXPECT_EQ(recording.entries[0].sidecar.outcome(), pb::TERMINAL_OUTCOME_UNSPECIFIED);
  const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  // A forced close must still finish the MCAP file: it holds as many events as the sidecar.
  EXPECT_EQ(topics.messages<pb::EpisodeEvent>("/quodra/events").size(),
            static_cast<std::size_t>(recording.entries[0].sidecar.events_size()));
}

// Another writer holds the manifest while episodes close: the reducer goes
// on with everything else (a claim comes and goes, the status follows each
// step) and the held lines go in, in the order the episodes closed, once it
// lets go; at the end, the last wait, and then each episode says who kept
// its line out.
TEST(ReducerRecording, AManifestHeldByAnotherWriterHoldsUpOnlyItsOwnLines) {
  enum class Freed { WhileRunning, BeforeShutdown, Never };
  for (const Freed freed : {Freed::WhileRunning, Freed::BeforeShutdown, Freed::Never}) {
    SCOPED_TRACE(static_cast<int>(freed));
    // The zero wait lets each attempt at the lock return at once, so the reducer is never stopped
    // by the other writer.
    Harness h({.recording = true, .manifest_lock_wait = std::chrono::nanoseconds(0)});
    const fs::path file = h.dir->path() / "manifest.jsonl";
    int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // An open file description lock, which keeps out the reducer's own writer even though it runs
    // in the same process.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
    const auto manifest = [&] {
      std::ifstream in(file);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };

    std::vector<std::shared_ptr<session::RecordingFailureSlot>> slots;
    for (const std::string id : {"ep-1", "ep-2"}) {
      slots.push_back(h.failure_slot(id));
      h.running(id);
      h.run({grant("c-" + id), engage("c-" + id)});
      EXPECT_TRUE(h.status().claim_active);
      h.run({release("c-" + id), terminate(Outcome::Success)});
      EXPECT_FALSE(h.status().claim_active);
      ASSERT_TRUE(h.status().episode_state);
      EXPECT_TRUE(h.status().episode_state->is(PhaseKind::Terminal));
      // The sidecar is on disk as soon as its episode closes. Only the manifest line waits for the
      // lock.
      EXPECT_TRUE(fs::exists(h.dir->path() / (id + ".sidecar.json")));
    }
    EXPECT_EQ(manifest(), "");
    // A line that is still waiting is not yet a failure, so nothing may be reported while it can
    // still go in.
    for (const auto& slot : slots) EXPECT_FALSE(slot->first());

    if (freed == Freed::WhileRunning) {
      ::close(std::exchange(holder, -1));
      h.advance(reducer::MAX_WAIT_NS);  // the next try is due
      h.pass();
      const std::string lines = manifest();
      const auto first = lines.find("\"episodeId\":\"ep-1\"");
      const auto second = lines.find("\"episodeId\":\"ep-2\"");
      EXPECT_NE(first, std::string::npos) << lines;
      EXPECT_NE(second, std::string::npos) << lines;
      EXPECT_LT(first, second);
    } else if (freed == Freed::BeforeShutdown) {
      ::close(std::exchange(holder, -1));
    }
    // In the BeforeShutdown case the lock has just been released and no pass has run since, so the
    // waiting lines can only be written during this run.
    h.mirror->update([](mirror::Status& s) { s.shutdown = true; });
    h.reducer->run(*h.rx, *h.tx);
    // In the Never case the lock is kept until run has returned, so the final attempt meets it as
    // well.
    if (holder >= 0) ::close(holder);

    const std::string lines = manifest();
    // Two episodes make two lines. When they were already written during the session, the count
    // also shows that shutdown does not write them again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), freed == Freed::Never ? 0 : 2) << lines;
    for (const auto& slot : slots) {
      if (freed == Freed::Never) {
        EXPECT_EQ(slot->first().value_or(""), "appending to " + file.native() + ": " +
                                                  std::string(record::MANIFEST_LOCKED) +
                                                  ": io: Resource temporarily unavailable (os error 11)");
      } else {
        EXPECT_FALSE(slot->first()) << *slot->first();
      }
    }
  }
}

// ------------------------------------------------------------------ losses the file does not show

TEST(ReducerRecording, DroppedTicksAndActionsThatDoNotFitAreTheEpisodesRecordingLosses) {
  // Kept small so that a few ticks overfill the ring: RING + 12 = 20 ticks leave 8 in it and 12
  // dropped.
  constexpr std::size_t RING = 8;
  const std::string dropped_12 =
      "12 gate ticks were dropped unrecorded: the recording fell behind the control loop and the gate's record ring "
      "was full";
  const auto misfit = [](std::string what, std::string why) {
    return "a " + what + " action does not fit the declared action space (" + why +
           "); its chunks are recorded without an action";
  };
  struct Row {
    std::string name;
    std::size_t width;       // values of each gated action (the arm declares 7)
    std::size_t ticks;       // gated while nothing drains the ring
    std::size_t dispatched;  // values of one dispatched action (0: none)
    std::vector<std::string> warned;  // each loss's own warning, in order
    pb::RecordingMode mode;
    std::size_t with_action;  // recorded chunks that hold their action
  };
  // One episode each, one after the other in one session.
  const std::vector<Row> rows = {
      {"a whole episode", 7, RING, 0, {}, pb::RECORDING_MODE_LOCAL, RING},
      {"ticks the full ring dropped", 7, RING + 12, 0, {dropped_12}, pb::RECORDING_MODE_SIDECAR_ONLY, RING},
      {"eight values on seven joints", 8, 3, 0, {misfit("gate", "given 8 values, declared 7")},
       pb::RECORDING_MODE_LOCAL, 0},
      {"none", 0, 3, 0, {misfit("gate", "given 0 values, declared 7")}, pb::RECORDING_MODE_LOCAL, 0},
      {"a dispatched action that does not fit", 7, 3, 9, {misfit("dispatched", "given 9 values, declared 7")},
       pb::RECORDING_MODE_LOCAL, 3},
      {"misfits of both kinds and drops: each loss said once, the first kept", 6, RING + 12, 5,
       {misfit("gate", "given 6 values, declared 7"), dropped_12}, pb::RECORDING_MODE_SIDECAR_ONLY, 0},
  };
  // One sink serves the whole session; the second loop sorts its warnings by episode. The checks
  // wait until then because the manifest is read once for all rows.
  auto sink = std::make_shared<quodra_platform::log::CaptureSink>();
  quodra_platform::log::ScopedSink scoped(sink);
  Harness h({.recording = true});
  std::vector<std::shared_ptr<session::RecordingFailureSlot>> failures;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    const std::string id = absl::StrCat("ep-", i);
    // The ring and the gate share this counter, and each episode gets a new one, so drops in one
    // row cannot count in the next.
    auto dropped = std::make_shared<quodra_gate::record::DropCount>(0);
    failures.push_back(h.failure_slot(id));
    quodra_gate::gate::Gate gate(h.clock, h.gate, h.new_ring(id, dropped, RING), dropped);
    h.running(id);
    const std::vector<double> values(r.width, 0.25);
    // The reducer makes no pass during this loop, so nothing empties the ring and the number of
    // drops is exact.
    for (std::size_t k = 0; k < r.ticks; ++k) (void)gate.gate(values, std::nullopt, std::nullopt);
    if (r.dispatched) {
      pumps::DispatchedAction d;
      d.action.values.assign(r.dispatched, 0.5);
      d.seq = 1;
      ASSERT_TRUE(h.dispatched_tx->send(std::move(d)));
    }
    // The gate's own count stays what it was.
    EXPECT_EQ(gate.records_dropped(), r.ticks > RING ? r.ticks - RING : 0);
    // This run also takes what the ring still holds, so those records reach the file before the
    // episode closes.
    h.run({terminate(Outcome::Success)});
    ASSERT_EQ(h.fsm().episode->phase.kind(), PhaseKind::Terminal);
  }

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), rows.size());
  const auto logged = sink->records();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    const std::string id = absl::StrCat("ep-", i);
    const std::string file = (h.dir->path() / (id + ".mcap")).native();
    std::vector<std::string> warned;
    for (const auto& w : logged) {
      if (w.target != "quodra_runtime::record" || w.field("episode") != id) continue;
      EXPECT_EQ(w.level, quodra_platform::log::Level::Warn);
      EXPECT_EQ(w.message, record::RECORDING_FAILED);
      EXPECT_EQ(w.field("file"), file);
      EXPECT_EQ(w.field("step"), "recording");
      warned.push_back(w.field("error").value_or(""));
    }
    EXPECT_EQ(warned, r.warned);
    // Counts kinds of loss and not lost items: the last row has eight gate chunks without an
    // action and twelve dropped ticks, but only two failures.
    EXPECT_EQ(failures[i]->count(), r.warned.size());
    EXPECT_EQ(failures[i]->first(), r.warned.empty()
                                        ? std::nullopt
                                        : std::optional<std::string>("recording " + file + ": " + r.warned[0]));

    const auto& entry = recording.entries[i];
    EXPECT_EQ(entry.sidecar.episode_id(), id);
    EXPECT_EQ(entry.sidecar.recording_mode(), r.mode);
    EXPECT_EQ(entry.line.at("outcome"), "TERMINAL_OUTCOME_SUCCESS");
    const auto topics = read_topics(file);
    ASSERT_TRUE(topics.ok) << topics.error;
    const auto chunks = topics.messages<pb::ActionChunk>("/quodra/actions");
    // Chunks whose action did not fit stay, without it.
    EXPECT_EQ(chunks.size(), std::min(r.ticks, RING) + (r.dispatched ? 1 : 0));
    // In the row with one dispatched action of nine values, four chunks are recorded and three
    // hold an action. In the last row all nine chunks are there and none does.
    std::size_t with_action = 0;
    for (const auto& c : chunks) with_action += c.actions_size() == 1 ? 1 : 0;
    EXPECT_EQ(with_action, r.with_action);
  }
}

TEST(ReducerRecording, ARetakesSuccessorOwnsOnlyTheDropsAfterItsOpening) {
  const session::ResetSpec put_back(session::ResetSpec::Window{"put back", 5 * S, ActorKind::Agent});
  auto sink = std::make_shared<quodra_platform::log::CaptureSink>();
  quodra_platform::log::ScopedSink scoped(sink);
  Harness h({.recording = true, .default_post_reset = put_back});
  // The test sets this counter by hand in place of a gate, so it decides exactly when each drop
  // happens.
  auto dropped = std::make_shared<quodra_gate::record::DropCount>(0);
  auto first = h.failure_slot("ep-1");
  auto ring = h.new_ring("ep-1", dropped, 4);
  h.running("ep-1");
  // What the predecessor's gate dropped (its ring goes on into the successor).
  dropped->store(3);
  h.run({grant("c1"), engage("c1")});
  h.run({E::Retake{ClaimId("c1"), EpisodeId("ep-2"), 0, ActorKind::Teleoperator}});
  ASSERT_EQ(h.fsm().episode->episode_id, EpisodeId("ep-2"));
  // The counter keeps the total over both episodes. It stood at 3 when the successor opened, so
  // the successor's own loss is 4 - 3 = 1.
  dropped->store(4);
  h.run({terminate(Outcome::Failure)});
  std::vector<std::pair<std::string, std::string>> warned;
  for (const auto& w : sink->records()) {
    // The first 28 characters are enough to tell the number and the singular or plural wording
    // apart.
    if (w.target == "quodra_runtime::record") warned.emplace_back(*w.field("episode"), w.field("error")->substr(0, 28));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"ep-1", "3 gate ticks were dropped un"},
                                                                     {"ep-2", "1 gate tick was dropped unre"}};
  EXPECT_EQ(warned, expected);
  EXPECT_EQ(first->count(), 1u);

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 2u);
  // A single dropped tick is enough to deny the file: the successor lost just one and is marked
  // the same way as its predecessor.
  EXPECT_EQ(recording.entries[0].sidecar.recording_mode(), pb::RECORDING_MODE_SIDECAR_ONLY);
  EXPECT_EQ(recording.entries[1].sidecar.recording_mode(), pb::RECORDING_MODE_SIDECAR_ONLY);
}

TEST(ReducerRecording, ShutdownInThePostResetPhaseRecordsThePinnedOutcome) {
  Harness h({.recording = true});
  OpenOpts o;
  o.hook = true;
  h.run({open_ep("ep-1", o), E::ResetResult{0, true, true}, E::Start{}});
  h.advance(100 * MS);
  h.run({terminate(Outcome::Success)});
  // The success is already fixed at this point although the episode is not Terminal yet, so the
  // shutdown that follows must keep it and not record an unspecified outcome.
  ASSERT_EQ(h.fsm().episode->phase.kind(), PhaseKind::PostReset);
  h.advance(50 * MS);
  h.mirror->update([](mirror::Status& s) { s.shutdown = true; });
  h.reducer->run(*h.rx, *h.tx);
  EXPECT_EQ(h.reducer->open_record(), nullptr);

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 1u);
  EXPECT_EQ(recording.entries[0].line.at("outcome"), "TERMINAL_OUTCOME_SUCCESS");
  const auto& sc = recording.entries[0].sidecar;
  EXPECT_EQ(sc.outcome(), pb::TERMINAL_OUTCOME_SUCCESS);
  EXPECT_EQ(sc.recording_mode(), pb::RECORDING_MODE_LOCAL);
  // The phase that never finished: its span is open (no end), it has no
  // result and is not marked failed, and no terminal transition follows it.
  ASSERT_TRUE(sc.has_post_reset_bounds());
  EXPECT_EQ(sc.post_reset_bounds().t_start_ns(), T0 + 100 * MS);
  EXPECT_EQ(sc.post_reset_bounds().t_end_ns(), 0);
  EXPECT_FALSE(sc.has_post_reset_result());
  EXPECT_FALSE(sc.post_reset_failed());
  EXPECT_EQ(sc.events(sc.events_size() - 1).state().to(), pb::EPISODE_STATE_POST_RESET);
  // The episode's own span ends at the shutdown, 100 + 50 ms after T0, even though the post-reset
  // span inside it has no end.
  EXPECT_EQ(sc.bounds().t_end_ns(), T0 + 150 * MS);
}

}  // namespace
}  // namespace rtest
