/*
 * Exercises the MCAP episode writer through its results: tests create a writer on a path in a
 * scratch directory, write protobuf messages, finish it and compare what a separate reader finds
 * with what was written. Small builders make messages whose values depend on time and sequence, so
 * a swapped or lost one shows. The other tests cover refused or failed creation, data written out
 * before the end, and the flushes made by finish. The reader needs a finished file, except in the
 * one test that reads a copy of a recording still in progress.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/episode.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra_platform/test_mcap_dump.hpp"
#include "quodra_sidecar/mcaprec.hpp"
#include "quodra_types/pb.hpp"

namespace {

namespace v0 = quodra::v0;
namespace pb = google::protobuf;
using quodra_sidecar::error::SidecarError;
using quodra_sidecar::mcaprec::McapEpisodeWriter;
using quodra_test::McapDump;
using quodra_test::read_with_pypi_mcap;
using quodra_test::TempDir;
using ::testing::ElementsAre;

// Needs all 19 digits to survive: a double cannot hold every integer of this size, so a detour
// through floating point could change the last ones.
constexpr std::int64_t kUnixAnchor = 1'700'000'000'123'456'789;

v0::EpisodeEvent event(std::int64_t t, v0::EpisodeState from, v0::EpisodeState to) {
  v0::EpisodeEvent e;
  e.set_t_ns(t);
  e.set_episode_id("ep-1");
  e.mutable_state()->set_from(from);
  e.mutable_state()->set_to(to);
  e.mutable_state()->set_reason("start");
  return e;
}

// Builds one seven-joint action whose values encode the sequence number: joint 3 of seq 2 is 0.3 +
// 0.002 = 0.302. Emission and observation time are both t.
v0::ActionChunk action(std::int64_t t, std::uint64_t seq) {
  v0::ActionChunk c;
  auto* joints = c.add_actions()->mutable_joint_position();
  for (int j = 0; j < 7; ++j) joints->add_values(0.1 * j + 1e-3 * static_cast<double>(seq));
  c.set_t_emitted_ns(t);
  c.set_t_obs_ns(t);
  c.set_seq(seq);
  c.set_source_id("quodra_sdk.gate");
  c.mutable_provenance()->set_kind(v0::PROVENANCE_KIND_POLICY);
  return c;
}

// Joint values encode the time: joint 2 at t = 1'000'000 is -1.0 + 0.001 = -0.999. A larger joint
// count makes the message bigger without changing its type.
v0::ObservationUpdate observation(std::int64_t t, int joints = 7) {
  v0::ObservationUpdate u;
  u.set_t_ns(t);
  auto* p = u.mutable_proprio();
  for (int j = 0; j < joints; ++j) p->add_joint_pos(-0.5 * j + 1e-9 * static_cast<double>(t));
  p->set_gripper(0.25);
  return u;
}

// What the test wrote, per topic in order.
using Written = std::map<std::string, std::vector<std::shared_ptr<pb::Message>>>;

// Stores a copy at the end of its topic's list. The position there is the sequence number the
// reader must report for it, so call this once per successful write and in the same order.
template <class T>
void keep(Written& w, std::string_view topic, const T& msg) {
  w[std::string(topic)].push_back(std::make_shared<T>(msg));
}

// Every message the reader decoded equals the one written (decoded through
// the schema in the file, printed as text, parsed back here).
void expect_decoded_as_written(const McapDump& d, const Written& written) {
  // Decoded messages per topic, compared with the written counts at the end.
  std::map<std::string, std::size_t> seen;
  for (const auto& l : d.of("decoded")) {
    const std::string& topic = l.fields[0];
    const std::size_t seq = std::stoull(l.fields[1]);
    const auto it = written.find(topic);
    ASSERT_NE(it, written.end()) << topic;
    // The sequence number comes from the file, so it is checked before it is used as an index.
    ASSERT_LT(seq, it->second.size()) << topic;
    const pb::Message& want = *it->second[seq];
    EXPECT_EQ(l.fields[2], want.GetDescriptor()->full_name());
    // New() gives an empty message of the same concrete type, which the caller owns.
    std::unique_ptr<pb::Message> got(want.New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(l.fields[3], got.get())) << l.fields[3];
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, want))
        << topic << " #" << seq << ": " << got->ShortDebugString() << " vs "
        << want.ShortDebugString();
    ++seen[topic];
  }
  EXPECT_TRUE(d.of("undecoded").empty());
  // Catches messages that never arrived, which the loop above cannot notice. A topic the reader
  // did not report gets a count of 0 from the map lookup.
  for (const auto& [topic, msgs] : written) EXPECT_EQ(seen[topic], msgs.size()) << topic;
}

// The log time expected for a message time: -7 becomes 0, while 1'000 stays 1'000. The time inside
// the message itself is not clamped.
std::int64_t logged(std::int64_t t) { return t > 0 ? t : 0; }

// Interleaves the three message kinds and then checks the whole file: header, anchor, record
// order, schemas, channels, message records and decoded contents.
TEST(McapEpisodeWriter, ThreeTopicEpisodeReadsBackWithPypiMcap) {
  TempDir dir;
  const auto path = dir / "ep-1.mcap";
  auto w = McapEpisodeWriter::create(path, 0, kUnixAnchor);
  ASSERT_TRUE(w) << w.error();
  Written written;
  std::vector<std::pair<std::string, std::int64_t>> order;  // topic, time as written

  // Each of these helpers writes first, then records the message for the content check and its
  // topic and time for the order check. A failed ASSERT leaves only the lambda, not the test.
  auto ev = [&](const v0::EpisodeEvent& e) {
    ASSERT_TRUE(w->write_event(e));
    keep(written, "/quodra/events", e);
    order.emplace_back("/quodra/events", e.t_ns());
  };
  auto act = [&](const v0::ActionChunk& c) {
    ASSERT_TRUE(w->write_action(c));
    keep(written, "/quodra/actions", c);
    order.emplace_back("/quodra/actions", c.t_emitted_ns());
  };
  auto obs = [&](const v0::ObservationUpdate& u) {
    ASSERT_TRUE(w->write_observation(u));
    keep(written, "/quodra/observations", u);
    order.emplace_back("/quodra/observations", u.t_ns());
  };
  // Times of 0 and below are logged at 0.
  ev(event(-7, v0::EPISODE_STATE_UNSPECIFIED, v0::EPISODE_STATE_READY));
  act(action(0, 0));
  obs(observation(1'000));
  // Twenty pairs, each action 500 ns after its observation. With the three messages before and the
  // event after, the file holds 3 + 40 + 1 = 44 messages.
  for (std::int64_t i = 1; i <= 20; ++i) {
    obs(observation(1'000'000 * i));
    act(action(1'000'000 * i + 500, static_cast<std::uint64_t>(i)));
  }
  ev(event(25'000'000, v0::EPISODE_STATE_RUNNING, v0::EPISODE_STATE_TERMINAL));
  // finish is called on an rvalue and ends the use of the writer; the file is read only after it
  // has succeeded.
  ASSERT_TRUE(std::move(*w).finish());

  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;
  using F = std::vector<std::string>;
  EXPECT_EQ(d.of("header")[0].fields, (F{"", "quodra-sidecar"}));
  EXPECT_EQ(d.of("metadata")[0].fields,
            (F{"quodra/clock_anchor", "monotonic_ns", "0", "unix_ns", "1700000000123456789"}));
  // Schemas and channels in order of first use, each right before its first message.
  const auto layout = d.layout();
  // Twelve records are enough, since the first three messages are on three different topics and
  // each brings in its own schema and channel.
  EXPECT_THAT(std::vector<std::string>(layout.begin(), layout.begin() + 12),
              ElementsAre("header", "metadata", "chunk", "schema", "channel", "message",
                          "schema", "channel", "message", "schema", "channel", "message"));
  const std::string set(quodra_types::pb::FILE_DESCRIPTOR_SET);
  const auto schemas = d.of("schema");
  ASSERT_EQ(schemas.size(), 3u);
  const F names = {"quodra.v0.EpisodeEvent", "quodra.v0.ActionChunk",
                   "quodra.v0.ObservationUpdate"};
  const F topics = {"/quodra/events", "/quodra/actions", "/quodra/observations"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Ids count from 1 in order of first use. Each topic has its own schema, so a channel's id
    // equals its schema's id.
    const auto id = std::to_string(i + 1);
    const auto& s = schemas[i].fields;
    EXPECT_EQ(s[0], id);
    EXPECT_EQ(s[1], names[i]);
    EXPECT_EQ(s[2], "protobuf");
    // Compared inside EXPECT_TRUE so that a failure prints the short note and not the whole binary
    // descriptor set.
    EXPECT_TRUE(s[3] == set) << "schema data is not the embedded descriptor set";
    EXPECT_EQ(d.of("channel")[i].fields, (F{id, id, topics[i], "protobuf"}));  // no metadata
  }
  // The summary repeats each schema and channel once.
  EXPECT_EQ(d.of("summary_schema").size(), 3u);
  EXPECT_EQ(d.of("summary_channel").size(), 3u);
  for (const auto& c : d.of("chunk")) EXPECT_EQ(c.fields[0], "zstd");

  // Message records in write order: channel, per-channel sequence, times.
  const auto messages = d.of("message");
  ASSERT_EQ(messages.size(), order.size());
  std::map<std::string, int> next_seq;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [topic, t] = order[i];
    // The position in topics plus one is the channel id: "/quodra/actions" is at index 1, so it
    // must be on channel 2.
    const auto channel = std::to_string(
        std::find(topics.begin(), topics.end(), topic) - topics.begin() + 1);
    const auto time = std::to_string(logged(t));
    // Only the first four fields are compared. Sequence numbers start at 0 on each topic, and both
    // times are the clamped one, so the first event, at -7, must read 1, 0, 0, 0.
    EXPECT_EQ(F(messages[i].fields.begin(), messages[i].fields.begin() + 4),
              (F{channel, std::to_string(next_seq[topic]++), time, time}))
        << "message " << i;
  }
  EXPECT_EQ(d.of("statistics")[0].fields[0], std::to_string(order.size()));
  expect_decoded_as_written(d, written);
}

// With no messages there is no chunk, schema or channel record. The negative anchor values must
// come back as given, unlike message times, which are clamped at 0.
TEST(McapEpisodeWriter, EmptyEpisodeHasAnchorAndSummaryOnly) {
  TempDir dir;
  const auto path = dir / "empty.mcap";
  auto w = McapEpisodeWriter::create(path, -3, -4);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(std::move(*w).finish());
  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;
  // The two summary offsets belong to the two summary groups present, statistics and metadata
  // index.
  EXPECT_THAT(d.layout(), ElementsAre("header", "metadata", "data_end", "statistics",
                                      "metadata_index", "summary_offset", "summary_offset",
                                      "footer"));
  EXPECT_THAT(d.of("metadata")[0].fields,
              ElementsAre("quodra/clock_anchor", "monotonic_ns", "-3", "unix_ns", "-4"));
  // The single 1 is the metadata count, for the clock anchor; messages, schemas, channels,
  // attachments, chunks and both times are 0.
  EXPECT_THAT(d.of("statistics")[0].fields,
              ElementsAre("0", "0", "0", "0", "1", "0", "0", "0"));
}

TEST(McapEpisodeWriter, EpisodeLargerThanOneChunkReadsBack) {
  TempDir dir;
  const auto path = dir / "big.mcap";
  auto w = McapEpisodeWriter::create(path, 0, kUnixAnchor);
  ASSERT_TRUE(w) << w.error();
  Written written;
  std::size_t bytes = 0;
  // Wide observations keep the message count (and the reader's time) down.
  for (std::int64_t tick = 0; bytes < 2 * (1 << 20) + (1 << 19); ++tick) {
    // Times start at 1 and so stay clear of the clamp at 0.
    const std::int64_t t = 2'000'000 * tick + 1;
    const auto u = observation(t, 120);
    const auto c = action(t, static_cast<std::uint64_t>(tick));
    ASSERT_TRUE(w->write_observation(u));
    ASSERT_TRUE(w->write_action(c));
    keep(written, "/quodra/observations", u);
    keep(written, "/quodra/actions", c);
    // Adds 31 bytes to each of the two payloads, so the total is more than the message bodies
    // alone.
    bytes += u.ByteSizeLong() + c.ByteSizeLong() + 2 * 31;
  }
  ASSERT_TRUE(std::move(*w).finish());

  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_GE(d.of("chunk").size(), 3u);
  EXPECT_EQ(d.of("chunk").size(), d.of("chunk_index").size());
  for (const auto& c : d.of("chunk")) {
    EXPECT_EQ(c.fields[0], "zstd");
    // The last 4096 bytes are tolerance above the chunk size, giving a limit of 1'052'672.
    EXPECT_LE(std::stoull(c.fields[3]), (1u << 20) + 4096);  // 1 MiB chunks
  }
  expect_decoded_as_written(d, written);
}

// The oldest waiting message decides when data goes out. The observation is logged at 1'000: at
// 1'000'000'999 it is 999'999'999 ns old and nothing is readable; one nanosecond later it is a
// full second old and both messages are, although the action is only about half a second old.
TEST(McapEpisodeWriter, WhatIsASecondOldReachesTheFileBeforeFinish) {
  TempDir dir;
  const auto path = dir / "ep.mcap";
  auto w = McapEpisodeWriter::create(path, 0, kUnixAnchor);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->write_observation(observation(1'000)));
  ASSERT_TRUE(w->write_action(action(500'000'000, 1)));
  // (check time, observations and actions a crash then leaves readable)
  const std::vector<std::tuple<std::int64_t, std::size_t>> checks = {
      {1'000'000'999, 0},  // a nanosecond short of a second
      {1'000'001'000, 2},
  };
  for (const auto& [now, readable] : checks) {
    SCOPED_TRACE(now);
    ASSERT_TRUE(w->write_aged(now));
    const auto snapshot = dir / "snapshot.mcap";
    // copy_file refuses an existing target, so the copy from the previous round has to go first.
    std::filesystem::remove(snapshot);
    // Copied while the writer is still open, so the snapshot has only the bytes that had reached
    // the file by then.
    std::filesystem::copy_file(path, snapshot);
    const McapDump cut = quodra_test::read_cut_with_pypi_mcap(snapshot);
    ASSERT_TRUE(cut.ok) << cut.error;
    EXPECT_EQ(cut.of("message").size(), readable);
  }
  ASSERT_TRUE(std::move(*w).finish());
  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;
  // Still two after finish: writing data out early neither repeats nor drops a message.
  EXPECT_EQ(d.of("message").size(), 2u);
}

// create does not make missing parent directories. The error must match both as a value and as
// text, which carries the Linux error number: 2 for ENOENT, 21 for EISDIR.
TEST(McapEpisodeWriter, CreateReportsTheFileSystemsRefusal) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    int os_error;
    const char* text;
  };
  const Case cases[] = {
      {"missing directory", dir / "no" / "ep.mcap", ENOENT,
       "io: No such file or directory (os error 2)"},
      {"path is a directory", dir.path(), EISDIR, "io: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = McapEpisodeWriter::create(c.path, 0, 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), SidecarError::io(c.os_error));
    EXPECT_EQ(w.error().display(), c.text);
  }
}

// Uses the process's file size limit to make writes fail after the file has been opened. SIGXFSZ
// is ignored because its default action would kill the process; ignored, it lets the write fail
// with EFBIG, number 27.
TEST(McapEpisodeWriter, CreateReportsAFailedStartAsMcap) {
  TempDir dir;
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Room for the magic and header, not for the clock anchor.
  for (const rlim_t limit : {rlim_t{20}, rlim_t{50}}) {
    SCOPED_TRACE(limit);
    rlimit lim = saved;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise
    // the soft one again.
    lim.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    const auto w = McapEpisodeWriter::create(dir / "ep.mcap", 0, kUnixAnchor);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The saved limit is back before the assertions run, because a failed ASSERT leaves the test
    // and would keep the cap on later writes.
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "mcap: File too large (os error 27)");
    // The kind separates a failed write of the opening records from a refused open, which is an Io
    // error.
    EXPECT_TRUE(w.error().is<SidecarError::Mcap>());
  }
}

TEST(McapEpisodeWriter, CreateTruncatesAndHonoursTheUmask) {
  TempDir dir;
  const auto path = dir / "ep.mcap";
  // Filler that would trail a shorter recording if create did not truncate, so that the file would
  // no longer end with the closing magic.
  std::ofstream(path) << std::string(100000, 'z');
  // The umask belongs to the whole process, so it is changed only around create and put back
  // before any assertion can leave the test.
  const mode_t old = ::umask(027);
  auto w = McapEpisodeWriter::create(path, 0, 1);
  ::umask(old);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->write_event(event(5, v0::EPISODE_STATE_READY, v0::EPISODE_STATE_RUNNING)));
  ASSERT_TRUE(std::move(*w).finish());
  // The file existed: its mode stays; a fresh file gets 0666 less the umask.
  const auto fresh = dir / "fresh.mcap";
  const mode_t old2 = ::umask(027);
  auto w2 = McapEpisodeWriter::create(fresh, 0, 1);
  ::umask(old2);
  ASSERT_TRUE(w2);
  ASSERT_TRUE(std::move(*w2).finish());
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640: the group loses write, others lose everything.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;  // nothing of the old content is left
  EXPECT_EQ(d.of("decoded").size(), 1u);
}

}  // namespace

namespace {

// A symbolic link planted at the episode's path is refused with the OS
// error; nothing is written through it, and a dangling link creates nothing.
TEST(McapEpisodeWriter, CreateRefusesASymbolicLinkAtThePath) {
  TempDir dir;
  const auto victim = dir / "victim";
  std::ofstream(victim) << "precious";
  struct Case {
    const char* name;
    std::filesystem::path target;
  };
  const Case cases[] = {
      {"link to a file", victim},
      {"dangling link", dir / "would-be-created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = dir / "ep.mcap";
    // Removes the link itself and not its target, so the victim is still there for the final
    // check. In the first round there is nothing to remove, which is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.target, link);
    const auto w = McapEpisodeWriter::create(link, 0, kUnixAnchor);
    ASSERT_FALSE(w);
    // Both kinds of link give ELOOP, so a dangling one is not reported as a missing file.
    EXPECT_EQ(w.error(), SidecarError::io(ELOOP));
    EXPECT_EQ(w.error().display(), "io: Too many levels of symbolic links (os error 40)");
  }
  // Checked after both rounds, so neither attempt may have changed the victim or created the
  // dangling target.
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "would-be-created"));
}

// What a flush saw of the descriptor it was given.
struct Flush {
  // These defaults stay in place when the descriptor cannot be examined.
  bool directory = false;
  std::uintmax_t size = 0;
  ino_t inode = 0;
  bool ends_with_magic = false;
};

// Records every flush; the flush numbered `fail_at` (0-based) fails with
// `fail_with`.
struct FlushLog {
  // The recording's path, needed to read its last bytes back during a flush.
  std::filesystem::path file;
  std::vector<Flush> flushes;
  // -1 matches no flush number, so by default no flush is made to fail.
  int fail_at = -1;
  int fail_with = 0;

  // The returned function keeps a pointer to this log, so the log must stay in place and outlive
  // the writer that holds the function.
  quodra_sidecar::mcaprec::FileSync hook() {
    return [this](int fd) {
      struct stat st{};
      Flush f;
      if (::fstat(fd, &st) == 0) {
        f.directory = S_ISDIR(st.st_mode);
        f.size = static_cast<std::uintmax_t>(st.st_size);
        f.inode = st.st_ino;
        if (!f.directory) {
          // The writer's descriptor is write-only: read the tail by name.
          std::ifstream in(file, std::ios::binary);
          std::string tail(8, '\0');
          // A file shorter than eight bytes makes the seek and then the read fail, which leaves
          // ends_with_magic false.
          in.seekg(-8, std::ios::end);
          f.ends_with_magic = in.read(tail.data(), 8) && tail == std::string_view("\x89MCAP0\r\n", 8);
        }
      }
      // Recorded before the failure is decided, so a failing flush is counted and described too.
      flushes.push_back(f);
      const int n = static_cast<int>(flushes.size()) - 1;
      // The error number itself is returned, and the real flush is skipped; EIO here must come out
      // of finish as io(EIO).
      if (n == fail_at) return fail_with;
      return quodra_sidecar::mcaprec::fsync_file(fd);
    };
  }
};

// Gives 0 when the path cannot be examined.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// finish flushes the complete file (summary and closing magic written), then
// its directory, before it reports success; a failed flush is an Io error
// and leaves the file complete.
TEST(McapEpisodeWriter, FinishFlushesTheCompleteFileThenItsDirectory) {
  struct Case {
    const char* name;
    int fail_at;
    int fail_with;
    // Flushes expected to be attempted. A failed file flush ends finish at 1, so the directory is
    // not tried; a failed directory flush still counts, making 2.
    std::size_t flushes;
    std::optional<SidecarError> error;
  };
  const Case cases[] = {
      {"both flushes succeed", -1, 0, 2, std::nullopt},
      {"file flush fails", 0, EIO, 1, SidecarError::io(EIO)},
      {"directory flush fails", 1, ENOSPC, 2, SidecarError::io(ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "ep-1.mcap";
    // Declared before the writer and so destroyed after it, as the hook points into this log.
    FlushLog log{path, {}, c.fail_at, c.fail_with};
    auto w = McapEpisodeWriter::create(path, 0, kUnixAnchor, log.hook());
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->write_event(event(5, v0::EPISODE_STATE_READY, v0::EPISODE_STATE_RUNNING)));
    EXPECT_TRUE(log.flushes.empty());  // nothing is flushed before finish
    const auto r = std::move(*w).finish();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }

    ASSERT_EQ(log.flushes.size(), c.flushes);
    const Flush& file = log.flushes[0];
    EXPECT_FALSE(file.directory);
    // The same inode shows that the flushed descriptor is the file at this path and not some other
    // file.
    EXPECT_EQ(file.inode, inode_of(path));
    // The size at the flush equals the final size, so nothing was appended afterwards.
    EXPECT_EQ(file.size, std::filesystem::file_size(path));
    EXPECT_TRUE(file.ends_with_magic);
    // When the file flush fails there is no second entry to look at.
    if (c.flushes > 1) {
      EXPECT_TRUE(log.flushes[1].directory);
      EXPECT_EQ(log.flushes[1].inode, inode_of(dir.path()));
    }
    // Runs for the failing cases too: an error from finish must still leave a readable file with
    // its one event.
    const McapDump d = read_with_pypi_mcap(path);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.of("decoded").size(), 1u);
  }
}

}  // namespace
