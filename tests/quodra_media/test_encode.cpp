// Encoders: the pass-through copy, baseline JPEG read back by TurboJPEG's
// decoder and by an independent reader (Pillow), size and quality refusals,
// and the encoder factory.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_media/encode.hpp"

namespace {

using quodra_media::EncodedFrame;
using quodra_media::MediaError;
using quodra_media::PassthroughEncoder;
using quodra_media::encode::Encoding;
using quodra_media::encode::JpegEncoder;
using quodra_media::encode::make_encoder;

struct Rgb {
  int r, g, b;
};

// Four flat quadrants (red, green / blue, white): channel order, row order
// and stride mistakes all show up as wrong colours in a known place.
std::vector<std::uint8_t> quadrants(int w, int h) {
  // Indexed by quadrant: 0 and 1 are the top pair, 2 and 3 the bottom pair. probes() repeats these
  // colours in the same order, so change both together.
  const Rgb colours[4] = {{220, 20, 20}, {20, 200, 30}, {30, 40, 210}, {240, 240, 240}};
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The lower half adds 2 and the right half adds 1. Halves round down: a 17x9 image has 8
      // left columns and 4 top rows, and the single pixel of a 1x1 image is white.
      const Rgb& c = colours[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
      // Rows are packed with no padding, three bytes to a pixel, which is the layout the encoder's
      // size check expects.
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
    }
  }
  return px;
}

// The centre of each quadrant, as (x, y) and its colour.
struct Probe {
  int x, y;
  Rgb want;
};
// For 640x480 the points are (160,120), (480,120), (160,360) and (480,360), far from the quadrant
// edges, where JPEG blends neighbouring colours.
std::vector<Probe> probes(int w, int h) {
  return {{w / 4, h / 4, {220, 20, 20}},
          {3 * w / 4, h / 4, {20, 200, 30}},
          {w / 4, 3 * h / 4, {30, 40, 210}},
          {3 * w / 4, 3 * h / 4, {240, 240, 240}}};
}

constexpr int kTolerance = 12;  // JPEG at quality 80 on flat areas

// Baseline means a SOF0 frame header and no progressive (SOF2) one.
bool is_baseline_jpeg(std::span<const std::uint8_t> b) {
  // A JPEG starts with the two-byte marker FF D8, which carries no length, so the segment walk
  // begins at offset 2.
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  bool sof0 = false;
  std::size_t i = 2;
  // Each turn needs the marker and its length, four bytes in all. Running out of data or meeting a
  // byte other than FF ends the walk, and the answer then rests on what was seen so far.
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xC0) sof0 = true;
    if (marker == 0xC2) return false;
    if (marker == 0xDA) break;  // start of scan: headers are over
    // The big-endian length counts its own two bytes but not the marker, hence the extra 2: a
    // length of 00 10 moves on by 18 bytes.
    i += 2 + ((static_cast<std::size_t>(b[i + 2]) << 8) | b[i + 3]);
  }
  return sof0;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// EXPECT is used here because the function returns a value, and ASSERT would need a void one. A
// decoding failure is therefore reported while the code carries on to free the handle.
Decoded turbo_decode(std::span<const std::uint8_t> jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  EXPECT_NE(h, nullptr);
  int subsamp = 0, colorspace = 0;
  auto* src = const_cast<unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(h, src, jpeg.size(), &d.width, &d.height, &subsamp, &colorspace), 0)
      << tjGetErrorStr2(h);
  // The size comes from the header, so the header must be read before the buffer can be made large
  // enough for the pixels.
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // A pitch of 0 means tightly packed rows, width times 3 bytes, which matches how expect_colours
  // indexes the result.
  EXPECT_EQ(tjDecompress2(h, src, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(h);
  tjDestroy(h);
  return d;
}

// Probe points are worked out from the decoded size, so callers check that size themselves; a
// wrong one would only move the points.
void expect_colours(const Decoded& d, const char* reader) {
  for (const auto& p : probes(d.width, d.height)) {
    const std::uint8_t* px = &d.rgb[(static_cast<std::size_t>(p.y) * d.width + p.x) * 3];
    EXPECT_NEAR(px[0], p.want.r, kTolerance) << reader << " at " << p.x << "," << p.y;
    EXPECT_NEAR(px[1], p.want.g, kTolerance) << reader << " at " << p.x << "," << p.y;
    EXPECT_NEAR(px[2], p.want.b, kTolerance) << reader << " at " << p.x << "," << p.y;
  }
}

TEST(JpegEncoderTest, StillsDecodeBackToTheirSizeAndColours) {
  // 17x9 and 33x2 do not fill whole 8x8 blocks, so the encoder has to pad the right and bottom
  // edges.
  const std::vector<std::pair<int, int>> sizes = {{640, 480}, {1, 1}, {17, 9}, {33, 2}, {1280, 720}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    JpegEncoder enc(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 80);
    const auto px = quadrants(w, h);
    auto frame = enc.encode(123456789, px);
    ASSERT_TRUE(frame.has_value()) << frame.error().display();
    EXPECT_EQ(frame->t_ns, 123456789);
    EXPECT_TRUE(frame->key_frame);
    EXPECT_TRUE(is_baseline_jpeg(frame->data()));
    const Decoded d = turbo_decode(frame->data());
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    // Smaller images are checked for size only, since their quadrants are too small to keep flat
    // colours: in 33x2 each one is a single row high. Here that leaves 640x480 and 1280x720 for
    // the colour check.
    if (w >= 16 && h >= 16) expect_colours(d, "turbojpeg");
  }
}

TEST(JpegEncoderTest, QualityChangesTheOutput) {
  const auto px = quadrants(64, 64);
  // Noise so that quantisation matters.
  auto noisy = px;
  // A fixed seed gives the same noise on each run, so the size comparison below cannot vary with
  // the input.
  std::uint32_t s = 1;
  for (auto& b : noisy) {
    s = s * 1664525u + 1013904223u;
    // Flips only the low six bits, so a channel moves by at most 63 and the quadrants stay visible
    // under the noise.
    b = static_cast<std::uint8_t>(b ^ ((s >> 24) & 0x3F));
  }
  // The encoder is a temporary that is gone by the next statement, while its frame is still read
  // below.
  auto low = JpegEncoder(64, 64, 10).encode(0, noisy);
  auto high = JpegEncoder(64, 64, 95).encode(0, noisy);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

TEST(JpegEncoderTest, RefusalsAreValuesAndTheEncoderCarriesOn) {
  struct Case {
    const char* name;
    std::uint16_t w, h;
    std::uint8_t quality;
    std::size_t bytes;
    MediaError want;
  };
  // The right size for 640x480 is 640 * 480 * 3 = 921600 bytes. In zero_width the empty buffer
  // matches the expected 0, so the refusal has to come from the missing pixels and says so;
  // zero_height_bytes is already refused for its 3 bytes. The quality cases pass the correct 4 * 4
  // * 3 = 48 bytes, leaving the quality as the only thing to refuse.
  const std::vector<Case> cases = {
      {"one_byte_short", 640, 480, 80, 921599, MediaError::FrameSize{921599, 921600, "RGB8"}},
      {"one_byte_long", 640, 480, 80, 921601, MediaError::FrameSize{921601, 921600, "RGB8"}},
      {"empty_buffer", 640, 480, 80, 0, MediaError::FrameSize{0, 921600, "RGB8"}},
      // A 70,000-pixel-wide frame meets an encoder clamped to 65,535.
      {"clamped_width", 65535, 1, 80, 70000 * 3, MediaError::FrameSize{210000, 196605, "RGB8"}},
      {"zero_width", 0, 480, 80, 0, MediaError::FrameSize{0, 0, "RGB8; a 0x480 image has no pixels"}},
      {"zero_height_bytes", 640, 0, 80, 3, MediaError::FrameSize{3, 0, "RGB8"}},
      {"quality_zero", 4, 4, 0, 48, MediaError::Encode{"JPEG quality 0 is outside 1 to 100"}},
      {"quality_101", 4, 4, 101, 48, MediaError::Encode{"JPEG quality 101 is outside 1 to 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction accepts bad sizes and qualities without complaint; the refusal comes as a value
    // from encode().
    JpegEncoder enc(c.w, c.h, c.quality);
    const std::vector<std::uint8_t> px(c.bytes, 0x80);
    auto r = enc.encode(7, px);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want) << r.error().display();
  }

  // A refused frame leaves the encoder usable for the next, correct one.
  JpegEncoder enc(640, 480, 80);
  EXPECT_FALSE(enc.encode(1, std::vector<std::uint8_t>(921599)).has_value());
  auto ok = enc.encode(2, quadrants(640, 480));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(turbo_decode(ok->data()).width, 640);
}

TEST(JpegEncoderTest, MovedEncoderKeepsWorking) {
  JpegEncoder a(32, 16, 75);
  ASSERT_TRUE(a.encode(0, quadrants(32, 16)).has_value());  // compressor and buffer exist now
  JpegEncoder b(std::move(a));
  JpegEncoder c(8, 8, 50);
  // c was built for 8x8 at quality 50. After the assignment it must have taken on the size and
  // quality first given to a, and accept a 32x16 frame.
  c = std::move(b);
  EXPECT_EQ(c.width(), 32);
  EXPECT_EQ(c.height(), 16);
  EXPECT_EQ(c.quality(), 75);
  auto r = c.encode(1, quadrants(32, 16));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(turbo_decode(r->data()).height, 16);
}

TEST(PassthroughEncoderTest, CopiesAnyBytes) {
  PassthroughEncoder enc;
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{921600}}) {
    std::vector<std::uint8_t> px(n);
    // Multiplying by 7 runs through all 256 byte values before repeating, so a dropped or shifted
    // byte shows up.
    for (std::size_t i = 0; i < n; ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    auto r = enc.encode(-5, px);
    ASSERT_TRUE(r.has_value());
    const auto copy = px;
    std::fill(px.begin(), px.end(), 0xEE);  // the frame owns its bytes
    EXPECT_TRUE(std::equal(r->data().begin(), r->data().end(), copy.begin(), copy.end()));
    EXPECT_EQ(r->t_ns, -5);
    EXPECT_TRUE(r->key_frame);
  }
}

TEST(MakeEncoderTest, ChoosesByEncoding) {
  struct Case {
    const char* name;
    Encoding encoding;
    bool jpeg;  // else passthrough, unless refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"raw", Encoding::Raw, false, false},
      {"jpeg", Encoding::Jpeg, true, false},
      {"h264", Encoding::H264, false, true},
      {"unknown", static_cast<Encoding>(9), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quality comes before width and height in this call. The getter checks below use three
    // different values, so a mix-up would be noticed.
    auto r = make_encoder(c.encoding, 80, 640, 480);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      // A value outside the enum gets the same refusal as H264, with the same text, rather than
      // falling back to one of the working encoders.
      EXPECT_EQ(r.error(), MediaError(MediaError::NotYetImplemented{
                               "h264 encoding (the production codec integration is deferred; use Jpeg)"}));
      EXPECT_EQ(r.error().display(),
                "not yet implemented: h264 encoding (the production codec integration is deferred; use Jpeg)");
      continue;
    }
    ASSERT_TRUE(r.has_value());
    auto* jpeg = dynamic_cast<JpegEncoder*>(r->get());
    EXPECT_EQ(jpeg != nullptr, c.jpeg);
    // Checking both casts also rules out a third encoder type, which would fail one of the two
    // comparisons.
    EXPECT_EQ(dynamic_cast<PassthroughEncoder*>(r->get()) != nullptr, !c.jpeg);
    if (jpeg) {
      EXPECT_EQ(jpeg->width(), 640);
      EXPECT_EQ(jpeg->height(), 480);
      EXPECT_EQ(jpeg->quality(), 80);
      // 640x480 takes exactly 921,600 bytes.
      EXPECT_TRUE((*r)->encode(0, std::vector<std::uint8_t>(921600, 9)).has_value());
      auto bad = (*r)->encode(0, std::vector<std::uint8_t>(921599, 9));
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().display(), "frame buffer is 921599 bytes; expected 921600 (RGB8)");
    }
  }
}

// ---- independent reader: Pillow, from the project's Python environment ----

std::string python_path() {
  // The environment variable wins over the project's virtual environment, so another interpreter
  // can be used without a rebuild.
  if (const char* p = std::getenv("QUODRA_PYTHON")) return p;
  return std::string(QUODRA_SOURCE_DIR) + "/.venv/bin/python";
}

// Returns the command's standard output, or an empty string when the pipe cannot be opened. A
// non-zero status is added to the text, so callers that compare or parse the output notice the
// failure.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose gives a wait status rather than the bare exit code: on Linux, exit code 1 appears here
  // as 256.
  const int rc = ::pclose(f);
  if (rc != 0) out += "\n<exit " + std::to_string(rc) + ">";
  return out;
}

TEST(JpegEncoderTest, IndependentReaderSeesTheSameImage) {
  const std::string py = python_path();
  if (::access(py.c_str(), X_OK) != 0) GTEST_SKIP() << "no Python at " << py;
  // echo runs only when the import succeeded. Otherwise the output holds just the added status
  // text, which differs from "ok" and leads to the skip.
  if (run_capture("'" + py + "' -c 'import PIL' 2>/dev/null && echo ok") != "ok\n") {
    GTEST_SKIP() << "Pillow is not installed in " << py;
  }
  constexpr int w = 640, h = 480;
  auto frame = JpegEncoder(w, h, 80).encode(0, quadrants(w, h));
  ASSERT_TRUE(frame.has_value());

  // The process id keeps test processes running at the same time from writing to each other's
  // file.
  const auto path = std::filesystem::temp_directory_path() / ("quodra-still-" + std::to_string(::getpid()) + ".jpg");
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frame->data().data()), static_cast<std::streamsize>(frame->size()));
  }
  // Prints one line of five words about the image, then one "r g b" line for each point, in
  // argument order. The parsing below depends on exactly this layout.
  std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
      "print(im.format, im.mode, im.size[0], im.size[1], 'progressive' in im.info)\n"
      "for xy in sys.argv[2:]:\n"
      "    x, y = map(int, xy.split(','))\n"
      "    print(*im.getpixel((x, y)))\n";
  // The script travels in an environment variable because it contains newlines and single quotes.
  // The shell expands it inside double quotes as one argument, with no escaping needed. The
  // variable must be set before the command runs, since the child inherits it.
  std::string cmd = "'" + py + "' -c \"$QUODRA_PIL_SCRIPT\" '" + path.string() + "'";
  for (const auto& p : probes(w, h)) cmd += " " + std::to_string(p.x) + "," + std::to_string(p.y);
  ::setenv("QUODRA_PIL_SCRIPT", script.c_str(), 1);
  // Standard error is merged in, so a Python traceback ends up in the failure message.
  const std::string out = run_capture(cmd + " 2>&1");
  std::filesystem::remove(path);

  std::istringstream in(out);
  std::string format, mode, progressive;
  int rw = 0, rh = 0;
  in >> format >> mode >> rw >> rh >> progressive;
  // Stops here when Python failed, because the first word is then not the format and the numbers
  // after it mean nothing.
  ASSERT_EQ(format, "JPEG") << out;
  EXPECT_EQ(mode, "RGB");
  EXPECT_EQ(rw, w);
  EXPECT_EQ(rh, h);
  EXPECT_EQ(progressive, "False");
  for (const auto& p : probes(w, h)) {
    // The smallest wanted channel is 20, so neither the -1 nor the 0 that a failed read can store
    // comes within the tolerance of 12. A missing line therefore fails the checks.
    int r = -1, g = -1, b = -1;
    in >> r >> g >> b;
    EXPECT_NEAR(r, p.want.r, kTolerance) << "pillow at " << p.x << "," << p.y << "\n" << out;
    EXPECT_NEAR(g, p.want.g, kTolerance) << "pillow at " << p.x << "," << p.y;
    EXPECT_NEAR(b, p.want.b, kTolerance) << "pillow at " << p.x << "," << p.y;
  }
}

}  // namespace
