// deps: quodra_sidecar quodra_platform
// The episode recording's MCAP writer on a tick-shaped episode (one
// ActionChunk of 7 values and one proprioceptive observation per tick),
// next to compressing the same record bytes with zstd alone.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra_platform/mcap.hpp"
#include "quodra_sidecar/mcaprec.hpp"

namespace {

namespace v0 = quodra::v0;
namespace mcap = quodra_platform::mcap;
using quodra_sidecar::mcaprec::McapEpisodeWriter;

constexpr std::int64_t kTickNs = 2'000'000;  // 500 Hz
constexpr std::int64_t kEpisodeTicks = 250'000;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quodra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file(int n) const { return dir_ / ("ep-" + std::to_string(n) + ".mcap"); }

 private:
  std::filesystem::path dir_;
};

struct Tick {
  v0::ActionChunk action;
  v0::ObservationUpdate observation;

  Tick() {
    auto* joints = action.add_actions()->mutable_joint_position();
    for (int j = 0; j < 7; ++j) joints->add_values(0.0);
    action.set_source_id("quodra_sdk.gate");
    action.mutable_provenance()->set_kind(v0::PROVENANCE_KIND_POLICY);
    auto* p = observation.mutable_proprio();
    for (int j = 0; j < 7; ++j) {
      p->add_joint_pos(0.0);
      p->add_joint_vel(0.0);
    }
    p->set_gripper(0.0);
  }
  // Values drift like a real arm's, so compression sees realistic data.
  void at(std::int64_t tick, std::int64_t period_ns = kTickNs) {
    const std::int64_t t = period_ns * tick + 1;
    const double phase = static_cast<double>(tick) * 1e-3;
    auto* joints = action.mutable_actions(0)->mutable_joint_position();
    auto* p = observation.mutable_proprio();
    for (int j = 0; j < 7; ++j) {
      joints->set_values(j, 0.3 * j + phase + 1e-7 * static_cast<double>(tick % 97));
      p->set_joint_pos(j, 0.3 * j + phase - 1e-4);
      p->set_joint_vel(j, 1e-3 * static_cast<double>((tick + j) % 13));
    }
    p->set_gripper(static_cast<double>(tick % 500) / 500.0);
    action.set_t_emitted_ns(t);
    action.set_t_obs_ns(t);
    action.set_seq(static_cast<std::uint64_t>(tick));
    observation.set_t_ns(t);
  }
};

constexpr std::size_t kRecordOverhead = 1 + 8 + 2 + 4 + 8 + 8;
constexpr std::int64_t kPreparedTicks = 200'000;

// The encoded messages of kPreparedTicks ticks, and the message records
// they make, built once.
struct Prepared {
  std::vector<std::string> actions;
  std::vector<std::string> observations;
  std::string records;

  Prepared() {
    Tick tick;
    for (std::int64_t n = 0; n < kPreparedTicks; ++n) {
      tick.at(n);
      actions.push_back(tick.action.SerializeAsString());
      observations.push_back(tick.observation.SerializeAsString());
      append_record(1, n, actions.back());
      append_record(2, n, observations.back());
    }
  }
  void append_record(std::uint16_t ch, std::int64_t n, const std::string& data) {
    const std::uint64_t len = kRecordOverhead - 9 + data.size();
    const auto seq = static_cast<std::uint32_t>(n);
    const std::uint64_t t = kTickNs * n + 1;
    records.push_back(0x05);
    records.append(reinterpret_cast<const char*>(&len), 8);
    records.append(reinterpret_cast<const char*>(&ch), 2);
    records.append(reinterpret_cast<const char*>(&seq), 4);
    records.append(reinterpret_cast<const char*>(&t), 8);
    records.append(reinterpret_cast<const char*>(&t), 8);
    records += data;
  }
};

const Prepared& prepared() {
  static const Prepared p;
  return p;
}

// Tick periods of the log times: at 500 Hz a chunk ages (1 s) long before
// it fills (1 MiB); at 10 kHz it fills first, as in a burst.
constexpr std::int64_t kAgesFirst = kTickNs;
constexpr std::int64_t kFillsFirst = 100'000;

// The whole episode writer: protobuf encoding, chunking, compression,
// indexes, file; a new file every kEpisodeTicks ticks; arg = tick period of
// the log times (ns).
void BM_EpisodeWriterTicks(benchmark::State& state) {
  Scratch scratch;
  Tick tick;
  const std::int64_t period = state.range(0);
  std::int64_t n = 0;
  int files = 0;
  std::uint64_t bytes = 0;
  auto w = McapEpisodeWriter::create(scratch.file(files), 0, 1);
  for (auto _ : state) {
    tick.at(n, period);
    if (!w->write_action(tick.action) || !w->write_observation(tick.observation)) {
      state.SkipWithError("write failed");
      break;
    }
    bytes += 2 * kRecordOverhead + tick.action.ByteSizeLong() + tick.observation.ByteSizeLong();
    if (++n % kEpisodeTicks == 0) {
      (void)std::move(*w).finish();
      std::filesystem::remove(scratch.file(files));
      w = McapEpisodeWriter::create(scratch.file(++files), 0, 1);
    }
  }
  (void)std::move(*w).finish();
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(2 * n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EpisodeWriterTicks)->Arg(kAgesFirst)->Arg(kFillsFirst)->Iterations(1'000'000)->UseRealTime();

// The MCAP writer alone (what the episode writer asks of it) on the same
// tick messages, encoded beforehand: two small messages per tick; arg = tick
// period of the log times (ns).
void BM_McapWriterTickMessages(benchmark::State& state) {
  const Prepared& p = prepared();
  Scratch scratch;
  const auto period = static_cast<std::uint64_t>(state.range(0));
  mcap::WriterOptions o;
  o.library = "bench";
  o.chunk_age = quodra_sidecar::mcaprec::CHUNK_AGE_NS;
  auto w = mcap::Writer::create(scratch.file(0), o);
  const auto s = w->add_schema("s", "protobuf", "x");
  const auto a = *w->add_channel(*s, "/quodra/actions", "protobuf");
  const auto b = *w->add_channel(*s, "/quodra/observations", "protobuf");
  std::int64_t n = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const std::size_t i = static_cast<std::size_t>(n % kPreparedTicks);
    const std::uint64_t t = period * static_cast<std::uint64_t>(n) + 1;
    const auto seq = static_cast<std::uint32_t>(n);
    if (!w->write({a, seq, t, t, p.actions[i]}) || !w->write({b, seq, t, t, p.observations[i]})) {
      state.SkipWithError("write failed");
      break;
    }
    bytes += 2 * kRecordOverhead + p.actions[i].size() + p.observations[i].size();
    ++n;
  }
  (void)w->finish();
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(2 * n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_McapWriterTickMessages)->Arg(kAgesFirst)->Arg(kFillsFirst)->Iterations(2'000'000)->UseRealTime();

// What an aged chunk's trip to the disk costs the reducer's pass: 64 KiB
// (about a second of 1 kHz ticks, compressed) appended, then arg 0: the
// write-back started (sync_file_range, what the episode writer does); arg 1:
// waited for (fdatasync, what durability against power loss would cost).
void BM_AgedChunkWriteBack(benchmark::State& state) {
  Scratch scratch;
  const int fd = ::open(scratch.file(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(64 * 1024, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  off_t at = 0;
  for (auto _ : state) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      state.SkipWithError("write failed");
      break;
    }
    const int r = state.range(0) == 0
                      ? ::sync_file_range(fd, at, static_cast<off_t>(block.size()), SYNC_FILE_RANGE_WRITE)
                      : ::fdatasync(fd);
    if (r != 0) {
      state.SkipWithError("sync failed");
      break;
    }
    at += static_cast<off_t>(block.size());
  }
  ::close(fd);
}
BENCHMARK(BM_AgedChunkWriteBack)->Arg(0)->Arg(1)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same record bytes compressed by zstd alone, in 1 MiB frames at the
// same level; arg = zstd worker threads (0: the calling thread).
void BM_ZstdAloneSameBytes(benchmark::State& state) {
  const std::string& records = prepared().records;
  constexpr std::size_t kChunk = 1 << 20;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(state.range(0)));
  std::vector<char> out(ZSTD_compressBound(kChunk));
  std::size_t at = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const std::size_t n = std::min(kChunk, records.size() - at);
    const std::size_t r = ZSTD_compress2(cctx, out.data(), out.size(), records.data() + at, n);
    if (ZSTD_isError(r)) {
      state.SkipWithError("zstd failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    bytes += n;
    at = (at + n == records.size()) ? 0 : at + n;
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ZstdAloneSameBytes)
    ->Arg(0)
    ->Arg(static_cast<int>(mcap::physical_core_count()))
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
