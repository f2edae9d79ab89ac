// deps: quodra_media
// A 640x480 RGB8 still at quality 80 through JpegEncoder (what the uplink's
// still path runs), next to a bare tjCompress2 call on the same pixels with
// the same subsampling, measured in the same run. The difference is the
// encoder's own cost: the size check and the copy into shared frame bytes.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "quodra_media/encode.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kQuality = 80;

// Smooth gradients with fine texture, closer to a camera frame than a flat
// fill (which compresses unrealistically well).
const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::uint32_t s = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        s = s * 1664525u + 1013904223u;
        const int noise = static_cast<int>((s >> 27) & 0x0F) - 8;
        std::uint8_t* p = &v[(static_cast<std::size_t>(y) * kWidth + x) * 3];
        p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / kWidth + noise, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / kHeight + noise, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(((x / 40 + y / 40) % 2) * 160 + 40 + noise, 0, 255));
      }
    }
    return v;
  }();
  return px;
}

void BM_JpegEncoder(benchmark::State& state) {
  quodra_media::encode::JpegEncoder enc(kWidth, kHeight, kQuality);
  const auto& px = frame();
  std::size_t bytes = 0;
  std::int64_t t = 0;
  for (auto _ : state) {
    auto r = enc.encode(t++, px);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    bytes = r->size();
    benchmark::DoNotOptimize(r->bytes.get());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareTjCompress2(benchmark::State& state) {
  tjhandle h = tjInitCompress();
  if (h == nullptr) {
    state.SkipWithError("tjInitCompress failed");
    return;
  }
  const auto& px = frame();
  const unsigned long cap = tjBufSize(kWidth, kHeight, TJSAMP_420);
  unsigned char* out = tjAlloc(static_cast<int>(cap));
  unsigned long size = 0;
  for (auto _ : state) {
    size = cap;
    if (tjCompress2(h, px.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  tjFree(out);
  tjDestroy(h);
}

BENCHMARK(BM_JpegEncoder)->Name("jpeg_still_640x480_q80/JpegEncoder")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTjCompress2)->Name("jpeg_still_640x480_q80/bare_tjCompress2")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
