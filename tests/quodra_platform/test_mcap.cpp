/*
 * Exercises the MCAP writer by writing small files and reading them back with an independent
 * Python reader. Most tests share one path: open_writer makes a writer in a TempDir, the W helpers
 * add schemas, channels and messages, and finish_and_read closes the file and parses it into a
 * McapDump whose record kinds and fields are compared. Ids must come from the writer before a
 * message uses them, and finish ends all writing. The later tests break the output on purpose,
 * with a file size limit or a pipe without a reader, to pin down what survives and which error is
 * reported.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quodra_platform/mcap.hpp"
#include "quodra_platform/test_mcap_dump.hpp"

namespace {

namespace mcap = quodra_platform::mcap;
using quodra_test::McapDump;
using quodra_test::read_cut_with_pypi_mcap;
using quodra_test::read_with_pypi_mcap;
using quodra_test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The default chunk size of 1 MiB is far above what most tests write, so their chunks close only
// through metadata, age or finish. Tests that need full chunks pass a small size.
mcap::WriterOptions options(std::uint64_t chunk_size = 1 << 20,
                            mcap::Compression compression = mcap::Compression::Zstd) {
  mcap::WriterOptions o;
  o.library = "test-lib";
  o.profile = "x-test";
  o.chunk_size = chunk_size;
  o.compression = compression;
  return o;
}

// Shorthand that fails the test on any writer error.
struct W {
  // Left reachable so that tests can call the writer directly where they expect an error, which
  // the helpers below would turn into a test failure.
  mcap::Writer w;
  std::uint16_t schema(std::string_view name, std::string_view data = "schema-bytes") {
    auto r = w.add_schema(name, "x-test", data);
    EXPECT_TRUE(r) << r.error();
    // EXPECT does not stop the test, so a value is still needed after a failure. Id 0 is never
    // handed out by the writer.
    return r.value_or(0);
  }
  std::uint16_t channel(std::uint16_t schema, std::string_view topic,
                        const mcap::Entries& meta = {}) {
    auto r = w.add_channel(schema, topic, "x-enc", meta);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(0);
  }
  // A publish time of 0 stands for "same as the log time", so a message at time 10 with no publish
  // argument is read back with 10 in both fields.
  void msg(std::uint16_t ch, std::uint32_t seq, std::uint64_t t, std::string_view data,
           std::uint64_t publish = 0) {
    auto r = w.write({ch, seq, t, publish == 0 ? t : publish, data});
    EXPECT_TRUE(r) << r.error();
  }
  void meta(std::string_view name, const mcap::Entries& entries) {
    auto r = w.write_metadata(name, entries);
    EXPECT_TRUE(r) << r.error();
  }
};

// Throws instead of using EXPECT because there is no writer to return when create fails; gtest
// reports the exception as a failure of the running test.
W open_writer(const std::filesystem::path& path, mcap::WriterOptions o) {
  auto w = mcap::Writer::create(path, std::move(o));
  if (!w) throw std::runtime_error(w.error().display());
  return W{std::move(*w)};
}

// A failed finish is recorded but the file is read all the same, so the reader's own complaint
// shows up next to the writer's error.
McapDump finish_and_read(W& w, const std::filesystem::path& path) {
  auto r = w.w.finish();
  EXPECT_TRUE(r) << r.error();
  return read_with_pypi_mcap(path);
}

// Drops the value and keeps the error, so that add_channel, which returns an id, fits the same
// table column as write, which returns nothing.
template <class T>
std::expected<void, mcap::McapError> as_void(const std::expected<T, mcap::McapError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

struct LayoutCase {
  const char* name;
  mcap::WriterOptions options;
  std::function<void(W&)> write;
  // Expected record kinds in file order. The records inside a chunk are listed after its "chunk"
  // entry, and one summary_offset is expected for each group of summary records: schemas,
  // channels, statistics, chunk indexes and metadata indexes give five.
  std::vector<std::string> layout;
};

TEST(McapWriter, RecordLayoutAsReadByPypiMcap) {
  const std::string big(5000, 'b');
  const std::vector<LayoutCase> cases = {
      {"empty file: header, data end, statistics, offsets, footer",
       options(),
       [](W&) {},
       {"header", "data_end", "statistics", "summary_offset", "footer"}},
      {"metadata only, outside any chunk and indexed",
       options(),
       [](W& w) { w.meta("m", {{"a", "1"}, {"b", ""}}); },
       {"header", "metadata", "data_end", "statistics", "metadata_index", "summary_offset",
        "summary_offset", "footer"}},
      {"one chunk, a channel without schema, one index per channel",
       options(1 << 20, mcap::Compression::None),
       [](W& w) {
         const auto s = w.schema("pkg.A");
         const auto a = w.channel(s, "/a");
         const auto b = w.channel(0, "/b");
         w.msg(a, 0, 5, "one");
         w.msg(b, 0, 6, "two");
         w.msg(a, 1, 7, "three");
       },
       {"header", "chunk", "schema", "channel", "channel", "message", "message", "message",
        "message_index", "message_index", "data_end", "summary_schema", "summary_channel",
        "summary_channel", "statistics", "chunk_index", "summary_offset", "summary_offset",
        "summary_offset", "summary_offset", "footer"}},
      {"metadata closes the open chunk",
       options(),
       [](W& w) {
         // The second chunk repeats neither schema nor channel, since the first chunk already
         // carries both.
         const auto c = w.channel(w.schema("pkg.A"), "/a");
         w.msg(c, 0, 1, "x");
         w.meta("between", {});
         w.msg(c, 1, 2, "y");
       },
       {"header", "chunk", "schema", "channel", "message", "message_index", "metadata",
        "chunk", "message", "message_index", "data_end", "summary_schema", "summary_channel",
        "statistics", "chunk_index", "chunk_index", "metadata_index", "summary_offset",
        "summary_offset", "summary_offset", "summary_offset", "summary_offset", "footer"}},
      {"a message larger than the chunk size fills a chunk of its own",
       options(1024),
       [&big](W& w) {
         // The big message alone passes the 1024-byte limit, so its chunk closes at once and the
         // small message starts another. The channel has no schema, hence no schema records in the
         // layout.
         const auto c = w.channel(0, "/a");
         w.msg(c, 0, 1, big);
         w.msg(c, 1, 2, "small");
       },
       {"header", "chunk", "channel", "message", "message_index", "chunk", "message",
        "message_index", "data_end", "summary_channel", "statistics", "chunk_index",
        "chunk_index", "summary_offset", "summary_offset", "summary_offset", "footer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the writer so that it is destroyed after it: the directory must still exist
    // when the writer goes away, even if an assertion leaves the scope early.
    TempDir dir;
    const auto path = dir / "f.mcap";
    W w = open_writer(path, c.options);
    c.write(w);
    const McapDump d = finish_and_read(w, path);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_THAT(d.layout(), ElementsAreArray(c.layout));
  }
}

TEST(McapWriter, RecordContentsReachTheReader) {
  TempDir dir;
  const auto path = dir / "f.mcap";
  W w = open_writer(path, options(1 << 20, mcap::Compression::None));
  // The length is given because the data begins with a NUL byte, where a plain C string would end.
  // The space after \xff is needed too: the "b" of "binary" is a hex digit and would otherwise
  // join the escape.
  const std::string data("\0\x01\xff binary", 10);
  const auto s = w.schema("pkg.A", data);
  const auto a = w.channel(s, "/a", {{"k1", "v1"}, {"k2", ""}});
  const auto b = w.channel(0, "/b");
  EXPECT_EQ(s, 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // Out of order on purpose: the index is sorted, the chunk keeps file order.
  w.msg(a, 7, 30, "late", 29);
  w.msg(b, 0, 10, "");
  w.msg(a, 8, 20, data);
  w.meta("anchor", {{"monotonic_ns", "0"}, {"unix_ns", "-5"}});
  const McapDump d = finish_and_read(w, path);
  ASSERT_TRUE(d.ok) << d.error;

  using F = std::vector<std::string>;
  EXPECT_THAT(d.of("header")[0].fields, ElementsAre("x-test", "test-lib"));
  EXPECT_THAT(d.of("chunk")[0].fields[0], "");  // uncompressed
  // The chunk's time range is the smallest and largest log time, 10 and 30, although the message
  // at 30 was written first.
  EXPECT_THAT(d.of("chunk")[0].fields[1], "10");
  EXPECT_THAT(d.of("chunk")[0].fields[2], "30");
  EXPECT_THAT(d.of("schema")[0].fields, ElementsAre("1", "pkg.A", "x-test", data));
  const auto channels = d.of("channel");
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].fields, (F{"1", "1", "/a", "x-enc", "k1", "v1", "k2", ""}));
  EXPECT_EQ(channels[1].fields, (F{"2", "0", "/b", "x-enc"}));
  const auto messages = d.of("message");
  ASSERT_EQ(messages.size(), 3u);
  // Fields are channel id, sequence, log time, publish time and data. Only this message was given
  // a publish time of its own, 29.
  EXPECT_EQ(messages[0].fields, (F{"1", "7", "30", "29", "late"}));
  EXPECT_EQ(messages[1].fields, (F{"2", "0", "10", "10", ""}));
  EXPECT_EQ(messages[2].fields, (F{"1", "8", "20", "20", data}));
  EXPECT_EQ(d.of("metadata")[0].fields, (F{"anchor", "monotonic_ns", "0", "unix_ns", "-5"}));
  // In order: 3 messages, 1 schema, 2 channels, 0 attachments, 1 metadata record, 1 chunk, first
  // and last log time, then the message count per channel, so "1:2" is two messages on channel 1.
  EXPECT_EQ(d.of("statistics")[0].fields, (F{"3", "1", "2", "0", "1", "1", "10", "30", "1:2", "2:1"}));
  EXPECT_EQ(d.of("undecoded").size(), 3u);  // no protobuf schema here
}

TEST(McapWriter, SmallChunksCarryEachSchemaAndChannelOnce) {
  TempDir dir;
  const auto path = dir / "f.mcap";
  W w = open_writer(path, options(4096));
  const auto a = w.channel(w.schema("pkg.A"), "/a");
  std::uint16_t b = 0;
  const std::string payload(300, 'p');
  for (std::uint32_t i = 0; i < 100; ++i) {
    if (i == 50) b = w.channel(w.schema("pkg.B"), "/b");
    // While b is 0 the second channel does not exist and everything goes to a. From message 50 on,
    // odd numbers go to b, whose schema and channel records therefore first appear in a later
    // chunk.
    w.msg(i % 2 == 0 || b == 0 ? a : b, i, 1000 + i, payload);
  }
  const McapDump d = finish_and_read(w, path);
  ASSERT_TRUE(d.ok) << d.error;
  // A message record takes 331 bytes, 31 of framing and fixed fields plus the 300-byte payload, so
  // about 13 fill a 4096-byte chunk and 100 messages need at least seven chunks.
  EXPECT_GE(d.of("chunk").size(), 7u);
  EXPECT_EQ(d.of("chunk").size(), d.of("chunk_index").size());
  EXPECT_EQ(d.of("schema").size(), 2u);
  EXPECT_EQ(d.of("channel").size(), 2u);
  EXPECT_EQ(d.of("message").size(), 100u);
  for (const auto& c : d.of("chunk")) EXPECT_EQ(c.fields[0], "zstd");
}

TEST(McapWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  W w = open_writer(dir / "f.mcap", options());
  const auto s = w.schema("pkg.A");
  struct Case {
    const char* name;
    std::expected<void, mcap::McapError> got;
    mcap::McapError want;
    const char* text;
  };
  // The calls run while this array is being built, so all three refusals happen on a writer that
  // is still open. The one schema has id 1, which makes s + 1 the unknown id 2.
  const Case cases[] = {
      {"channel 0", w.w.write({0, 0, 0, 0, "x"}), mcap::McapError::UnknownChannel{0},
       "unknown channel id 0"},
      {"channel never added", w.w.write({9, 0, 0, 0, "x"}), mcap::McapError::UnknownChannel{9},
       "unknown channel id 9"},
      {"schema never added", as_void(w.w.add_channel(static_cast<std::uint16_t>(s + 1), "/t", "e")),
       mcap::McapError::UnknownSchema{2}, "unknown schema id 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.want);
    EXPECT_EQ(c.got.error().display(), c.text);
  }

  ASSERT_TRUE(w.w.finish());
  // All three calls are made before the loop body first runs. Channel 1 was never added either, so
  // the expected text also shows that the finished state is checked ahead of the channel id.
  for (auto r : {w.w.write({1, 0, 0, 0, "x"}), w.w.write_metadata("m", {}), w.w.finish()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the writer is already finished");
  }

  const auto missing = mcap::Writer::create(dir / "no" / "such" / "f.mcap", options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // A symbolic link at the path is refused, and its target left alone.
  std::filesystem::create_symlink(dir / "f.mcap", dir / "link.mcap");
  const auto size = std::filesystem::file_size(dir / "f.mcap");
  const auto linked = mcap::Writer::create(dir / "link.mcap", options());
  ASSERT_FALSE(linked);
  // ELOOP is what open reports for a symbolic link when told not to follow it.
  EXPECT_EQ(linked.error(), mcap::McapError::Io{ELOOP});
  EXPECT_EQ(std::filesystem::file_size(dir / "f.mcap"), size);
}

TEST(McapWriter, ChannelIdsRunOutAt65535) {
  TempDir dir;
  W w = open_writer(dir / "f.mcap", options());
  // Ids are 16 bits wide and start at 1, which leaves 65535 of them. The topic is the same each
  // time, so this also shows that equal channels are not merged but get an id each.
  for (int i = 0; i < 65535; ++i) {
    auto r = w.w.add_channel(0, "/t", "e");
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, i + 1);
  }
  const auto r = w.w.add_channel(0, "/t", "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no channel id left (65535 in use)");
}

TEST(McapWriter, DestroyingAnUnfinishedWriterFinishesTheFile) {
  TempDir dir;
  const auto path = dir / "f.mcap";
  {
    // The inner scope destroys the writer without a call to finish. Three short messages come
    // nowhere near filling the 1 MiB chunk, so they reach the file only through the destructor.
    W w = open_writer(path, options());
    const auto c = w.channel(0, "/a");
    for (std::uint32_t i = 0; i < 3; ++i) w.msg(c, i, i + 1, "m");
  }
  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.of("message").size(), 3u);
}

struct AgeCase {
  const char* name;
  std::uint64_t chunk_size;
  // A chunk's age runs from its first message's log time and counts as reached at equality: with
  // an age of 1000 and a first message at 0, a check at 1000 sends the chunk out and one at 999
  // does not.
  std::uint64_t chunk_age;
  // Messages on one channel at these log times (300-byte payloads: three
  // fill a 1 KiB chunk that also holds the schema, four the next), then
  // write_aged at `check` unless it is 0.
  std::vector<std::uint64_t> times;
  std::uint64_t check;
  // Log times a streaming reader finds in the file as it stands then.
  std::vector<std::uint64_t> in_file;
  std::size_t chunks_when_finished;
};

TEST(McapWriter, ChunksOlderThanTheChunkAgeReachTheFileBeforeFinish) {
  // In the case with ten messages the chunks start at 0, 300 and 700. At 1250 their ages are 1250,
  // 950 and 550, so only the first, holding 0, 100 and 200, is in the file. In the case stamped
  // 5000, the check time lies before the message, and an unsigned difference would wrap to a huge
  // age.
  const std::vector<AgeCase> cases = {
      {"a message a chunk age newer than the first sends the chunk out before it joins",
       1 << 20, 1000, {0, 400, 1000}, 0, {0, 400}, 2},
      {"the check sends the open chunk out with no message arriving",
       1 << 20, 1000, {0, 400}, 1000, {0, 400}, 1},
      {"a chunk younger than the age stays in memory",
       1 << 20, 1000, {0, 400}, 999, {}, 1},
      {"a message stamped after the check time does not age its chunk",
       1 << 20, 1000, {5000}, 1000, {}, 1},
      {"full chunks in flight go out once aged, younger ones and the open one stay",
       1024, 1000, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}, 1250, {0, 100, 200}, 3},
      {"without a chunk age chunks close only when full",
       1 << 20, 0, {0, 5000}, 1'000'000, {}, 1},
  };
  const std::string payload(300, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "f.mcap";
    auto o = options(c.chunk_size);
    o.chunk_age = c.chunk_age;
    W w = open_writer(path, o);
    const auto ch = w.channel(w.schema("pkg.A"), "/a");
    for (std::uint32_t i = 0; i < c.times.size(); ++i) w.msg(ch, i, c.times[i], payload);
    if (c.check != 0) {
      auto r = w.w.write_aged(c.check);
      EXPECT_TRUE(r) << r.error();
    }
    // What a crash right now would leave: the file as the kernel has it.
    EXPECT_EQ(w.w.written(), std::filesystem::file_size(path));
    // Reading a copy fixes the state at this moment, while the writer stays open and goes on to
    // finish the original below.
    const auto snapshot = dir / "snapshot.mcap";
    std::filesystem::copy_file(path, snapshot);
    const McapDump cut = read_cut_with_pypi_mcap(snapshot);
    ASSERT_TRUE(cut.ok) << cut.error;
    std::vector<std::uint64_t> found;
    for (const auto& m : cut.of("message")) found.push_back(std::stoull(m.fields.at(2)));
    EXPECT_EQ(found, c.in_file);
    // No data end or footer has been written yet, so the stream reader has to run out of file,
    // even where no message is found.
    EXPECT_THAT(cut.of("end").at(0).fields, ElementsAre("cut"));

    const McapDump d = finish_and_read(w, path);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.of("message").size(), c.times.size());
    EXPECT_EQ(d.of("chunk").size(), c.chunks_when_finished);
  }
}

// Caps the size of files this process may write, for the scope.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ matters: its default action kills the process, whereas an ignored signal lets
  // the write fail with EFBIG. Only the soft limit is lowered, because a process without
  // privileges can raise that again up to the hard limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(McapWriter, AChunkThatCannotBeWrittenIsCutOffAndLaterChunksLand) {
  TempDir dir;
  const auto path = dir / "f.mcap";
  W w = open_writer(path, options(4096, mcap::Compression::None));
  const auto s = w.schema("pkg.A");
  const auto c = w.channel(s, "/a");
  const std::string payload(1000, 'p');
  // Schema and channel records are still in the open chunk, so this is the length the file must
  // return to when the first chunk fails.
  const auto before = std::filesystem::file_size(path);
  std::uint32_t failed_at = 0;
  {
    // The 100 spare bytes let the chunk be written in part before the limit stops it, so there is
    // a torn piece to cut off.
    FileSizeLimit limit(before + 100);  // the first chunk starts, then the disk is "full"
    // Messages 0-3 fill the first chunk, with the schema and channel records
    // and a channel used only there. A later chunk brings a channel of its
    // own on the same schema. The first chunk is written, and fails, once
    // the chunks compressed after it have taken every other slot.
    for (std::uint32_t i = 0; i < 100 && failed_at == 0; ++i) {
      std::expected<void, mcap::McapError> r;
      if (i == 1) {
        // Takes channel id 2, since "/a" has 1; "/b" below then gets 3. Both messages carry
        // sequence 0.
        r = w.w.write({w.channel(s, "/only-in-lost-chunk"), 0, i + 1, i + 1, payload});
      } else if (i == 5) {
        r = w.w.write({w.channel(s, "/b"), 0, i + 1, i + 1, payload});
      } else {
        r = w.w.write({c, i, i + 1, i + 1, payload});
      }
      if (!r) {
        EXPECT_EQ(r.error(), mcap::McapError(mcap::McapError::Io{EFBIG}));
        failed_at = i;
      }
    }
    // The failure must come after message 5, or channel 3 would not exist yet and the expectations
    // below would not hold.
    ASSERT_GT(failed_at, 5u);
    EXPECT_EQ(std::filesystem::file_size(path), before);  // cut back, nothing half-written
  }
  // The limit ended with the scope above, so this write must succeed even though an earlier chunk
  // was lost.
  w.msg(c, 100, 101, payload);

  const auto finished = w.w.finish();  // the summary lands, the loss is still reported
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), mcap::McapError(mcap::McapError::Io{EFBIG}));
  const McapDump d = read_with_pypi_mcap(path);
  ASSERT_TRUE(d.ok) << d.error;
  // The schema and channel records of the lost chunk go out in front of the
  // next chunk that relies on them.
  const auto layout = d.layout();
  ASSERT_GE(layout.size(), 7u);
  // The chunk shown here is the second one: message 4, then the record of channel 3, then message
  // 5.
  EXPECT_THAT(std::vector<std::string>(layout.begin(), layout.begin() + 7),
              ElementsAre("header", "schema", "channel", "chunk", "message", "channel", "message"));
  // Channel 2 went with the lost chunk; the writer re-sends records it is
  // unsure reached the file, so a record may appear twice (identical).
  std::set<std::string> schema_ids, channel_ids;
  for (const auto& l : d.of("schema")) schema_ids.insert(l.fields[0]);
  for (const auto& l : d.of("channel")) channel_ids.insert(l.fields[0]);
  EXPECT_THAT(schema_ids, ElementsAre("1"));
  EXPECT_THAT(channel_ids, ElementsAre("1", "3"));
  std::vector<std::string> got;
  for (const auto& m : d.of("message")) got.push_back(m.fields[0] + "/" + m.fields[1]);
  // Messages 0 to 3 are lost with the first chunk. The message whose write returned the error is
  // expected in the file, hence the inclusive bound: that error concerns the older chunk, not the
  // message passed in.
  std::vector<std::string> want = {"1/4", "3/0"};
  for (std::uint32_t i = 6; i <= failed_at; ++i) want.push_back("1/" + std::to_string(i));
  want.push_back("1/100");
  EXPECT_EQ(got, want);
  // The summary lists what the data section holds.
  std::vector<std::string> summary_channels;
  for (const auto& l : d.of("summary_channel")) summary_channels.push_back(l.fields[0]);
  EXPECT_THAT(summary_channels, ElementsAre("1", "3"));
}

TEST(McapWriter, AFailedSummaryLeavesTheDataSectionWhole) {
  TempDir dir;
  const auto path = dir / "f.mcap";
  W w = open_writer(path, options());
  w.meta("m", {});
  const auto size = std::filesystem::file_size(path);
  // The limit equals the current size, so the first byte of the summary already fails. Declared
  // after the writer, it is lifted before the writer is destroyed.
  FileSizeLimit limit(size);
  const auto r = w.w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mcap::McapError(mcap::McapError::Io{EFBIG}));
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

TEST(McapWriter, AFileThatCannotBeCutBackStopsTheWriter) {
  ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The read end stays open until start has returned, so that only later writes meet a broken
  // pipe. SIGPIPE is ignored above because it would otherwise end the process before write could
  // return EPIPE.
  auto started = mcap::Writer::start(p[1], options(64));
  ASSERT_TRUE(started) << started.error();
  ::close(p[0]);  // every later write fails, and a pipe cannot be truncated
  mcap::Writer w = std::move(*started);
  const auto ch = w.add_channel(0, "/a", "e");
  ASSERT_TRUE(ch);
  // Full chunks are only handed to zstd; writing the first fails once the
  // ring of chunks in flight comes round to it.
  std::expected<void, mcap::McapError> first;
  // Each message takes 131 bytes against a chunk size of 64 and so fills a chunk by itself. The
  // bound of 100 only keeps the loop finite if no error ever comes.
  std::uint32_t seq = 0;
  while (first && seq < 100) first = w.write({*ch, seq++, 1, 1, std::string(100, 'x')});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), mcap::McapError(mcap::McapError::Io{EPIPE}));
  const auto next = w.write({*ch, seq, 3, 3, "y"});
  ASSERT_FALSE(next);
  // Unlike the size limit case, where the file could be cut back and writing went on, the failure
  // here is permanent, and later writes get a different error that quotes the first.
  EXPECT_TRUE(next.error().is<mcap::McapError::Unusable>()) << next.error();
  EXPECT_THAT(next.error().display(),
              ::testing::StartsWith("the writer is unusable after an earlier failure: Broken pipe"));
  const auto fin = w.finish();
  ASSERT_FALSE(fin);
  // finish returns the original error itself, not the Unusable wrapper that write gives.
  EXPECT_EQ(fin.error(), mcap::McapError(mcap::McapError::Io{EPIPE}));
}

}  // namespace
