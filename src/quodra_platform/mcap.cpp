#include "quodra_platform/mcap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

namespace quodra_platform::mcap {

static_assert(std::endian::native == std::endian::little,
              "records are laid out by copying little-endian integers");

std::string os_error_text(int errnum) {
  return absl::StrCat(std::system_category().message(errnum), " (os error ", errnum, ")");
}

namespace {

unsigned count_physical_cores() {
  namespace fs = std::filesystem;
  std::set<std::pair<long, long>> cores;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    long package = -1;
    long core = -1;
    std::ifstream(it->path() / "topology" / "physical_package_id") >> package;
    std::ifstream(it->path() / "topology" / "core_id") >> core;
    if (package < 0 || core < 0) continue;  // offline, or no topology exposed
    cores.emplace(package, core);
  }
  if (!cores.empty()) return static_cast<unsigned>(cores.size());
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned physical_core_count() noexcept {
  static const unsigned n = [] {
    try {
      return count_physical_cores();
    } catch (...) {
      return std::max(1u, std::thread::hardware_concurrency());
    }
  }();
  return n;
}

std::string McapError::display() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return os_error_text(e.os_error); }
    std::string operator()(const TooLarge& e) const {
      return absl::StrCat("record too large: ", e.what);
    }
    std::string operator()(const UnknownSchema& e) const {
      return absl::StrCat("unknown schema id ", e.id);
    }
    std::string operator()(const UnknownChannel& e) const {
      return absl::StrCat("unknown channel id ", e.id);
    }
    std::string operator()(const IdsExhausted& e) const {
      return absl::StrCat("no ", absl::string_view(e.kind.data(), e.kind.size()),
                          " id left (65535 in use)");
    }
    std::string operator()(const Finished&) const { return "the writer is already finished"; }
    std::string operator()(const Unusable& e) const {
      return absl::StrCat("the writer is unusable after an earlier failure: ", e.cause);
    }
  };
  return std::visit(Visitor{}, v_);
}

std::ostream& operator<<(std::ostream& os, const McapError& e) { return os << e.display(); }

namespace {

enum Op : std::uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
constexpr std::size_t kRecordPrefix = 1 + 8;  // opcode + content length
constexpr std::size_t kMessageFields = 2 + 4 + 8 + 8;
// zstd's smallest job for its workers (ZSTDMT_JOBSIZE_MIN).
constexpr int kJobSize = 512 * 1024;
// Chunks in memory at once: the filling one and the ones still compressed.
constexpr int kSlots = 4;
// While a chunk fills, its records go to zstd in slices of this size, so
// the workers start on a full job as soon as there is one.
constexpr std::size_t kFeedSlice = 128 * 1024;

// A growable byte buffer whose growth leaves the new bytes uninitialised.
class Bytes {
 public:
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }
  void resize_down(std::size_t n) noexcept { size_ = n; }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::size_t c = std::max<std::size_t>({n, cap_ + cap_ / 2, 256});
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(c);
    if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    cap_ = c;
  }
  // Appends n bytes and returns where they start.
  std::uint8_t* extend(std::size_t n) {
    if (cap_ - size_ < n) reserve(size_ + n);
    std::uint8_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }

  void u8(std::uint8_t v) { *extend(1) = v; }
  void u16(std::uint16_t v) { std::memcpy(extend(2), &v, 2); }
  void u32(std::uint32_t v) { std::memcpy(extend(4), &v, 4); }
  void u64(std::uint64_t v) { std::memcpy(extend(8), &v, 8); }
  void raw(const void* p, std::size_t n) {
    if (n != 0) std::memcpy(extend(n), p, n);
  }
  // A string: u32 length, then the bytes (lengths are checked by callers).
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  // A map of strings: u32 byte length, then key/value strings.
  void map(const Entries& entries) {
    const std::size_t at = size_;
    u32(0);
    for (const auto& [k, v] : entries) {
      str(k);
      str(v);
    }
    patch_u32(at, static_cast<std::uint32_t>(size_ - at - 4));
  }
  // Starts a record; returns its start for end_record.
  std::size_t begin_record(Op op) {
    const std::size_t at = size_;
    u8(op);
    u64(0);
    return at;
  }
  void end_record(std::size_t at) {
    const std::uint64_t len = size_ - at - kRecordPrefix;
    std::memcpy(data_.get() + at + 1, &len, 8);
  }
  void patch_u32(std::size_t at, std::uint32_t v) { std::memcpy(data_.get() + at, &v, 4); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

std::uint32_t crc_update(std::uint32_t crc, const void* p, std::size_t n) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, static_cast<const Bytef*>(p), static_cast<z_size_t>(n)));
}

std::size_t map_size(const Entries& entries) {
  std::size_t n = 4;
  for (const auto& [k, v] : entries) n += 8 + k.size() + v.size();
  return n;
}

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::expected<void, McapError> check_len(std::string_view what, std::size_t n) {
  if (n > kMaxU32) {
    return std::unexpected(McapError::TooLarge{absl::StrCat(
        absl::string_view(what.data(), what.size()), " of ", static_cast<std::uint64_t>(n),
        " bytes")});
  }
  return {};
}

// A buffered, append-only view of the file that counts the bytes it was
// given and their running CRC-32, and can cut the file back to a mark.
class Output {
 public:
  struct Mark {
    std::uint64_t pos = 0;
    std::uint32_t crc = 0;
  };

  Output(int fd, std::size_t buffer) : fd_(fd), cap_(std::max<std::size_t>(buffer, 1)) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap_);
  }
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::uint64_t pos() const noexcept { return pos_; }
  std::uint32_t crc() const noexcept { return crc_; }
  void reset_crc() noexcept { crc_ = 0; }
  Mark mark() const noexcept { return {pos_, crc_}; }
  bool open() const noexcept { return fd_ >= 0; }

  std::expected<void, McapError> write(const void* p, std::size_t n) {
    if (n == 0) return {};
    crc_ = crc_update(crc_, p, n);
    pos_ += n;
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    if (used_ + n <= cap_) {
      std::memcpy(buf_.get() + used_, bytes, n);
      used_ += n;
      return {};
    }
    if (auto r = flush(); !r) return r;
    if (n < cap_) {
      std::memcpy(buf_.get(), bytes, n);
      used_ = n;
      return {};
    }
    return write_all(bytes, n);
  }
  std::expected<void, McapError> write(const Bytes& b) { return write(b.data(), b.size()); }

  std::expected<void, McapError> flush() {
    if (used_ == 0) return {};
    const std::size_t n = used_;
    used_ = 0;  // a failed flush drops the bytes; the caller rewinds
    return write_all(buf_.get(), n);
  }

  // Drops buffered bytes and cuts the file back to `m`, which must have been
  // taken right after a successful flush.
  std::expected<void, McapError> rewind(Mark m) {
    used_ = 0;
    if (::ftruncate(fd_, static_cast<off_t>(m.pos)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(m.pos), SEEK_SET) < 0) {
      return std::unexpected(McapError::Io{errno});
    }
    pos_ = m.pos;
    crc_ = m.crc;
    return {};
  }

  std::expected<void, McapError> close() {
    used_ = 0;
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(McapError::Io{errno});
    return {};
  }

 private:
  std::expected<void, McapError> write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, std::min<std::size_t>(n, 1u << 30));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(McapError::Io{errno});
      }
      if (w == 0) return std::unexpected(McapError::Io{EIO});
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  int fd_;
  std::size_t cap_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t used_ = 0;
  std::uint64_t pos_ = 0;
  std::uint32_t crc_ = 0;
};

// Where a schema or channel record stands.
enum class Placement : std::uint8_t {
  InChunk,  // in the open chunk, or in the chunk still being compressed
  InFile,   // in a chunk that reached the file
  Lost,     // its chunk failed to reach the file; written again before next use
};

struct IndexEntry {
  std::uint64_t log_time;
  std::uint64_t offset;
};

struct SchemaState {
  std::string name;
  std::string encoding;
  std::string data;
  Placement placement = Placement::InChunk;
};

struct ChannelState {
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string encoding;
  Entries metadata;
  Placement placement = Placement::InChunk;
  std::vector<IndexEntry> index;  // the open chunk's messages
  std::uint64_t messages = 0;     // messages in the file
};

// One chunk's records and the zstd frame made of them. The slots form a
// ring: one chunk fills while the ones before it are compressed by the zstd
// workers of their own contexts; the oldest reaches the file when its slot
// is needed again, or earlier, before a metadata record or the summary.
struct Slot {
  ZSTD_CCtx* cctx = nullptr;  // none: chunks go out uncompressed
  Bytes raw;                  // the records; kept whole for the file's sake
  Bytes compressed;
  bool zstd = false;  // the frame is intact so far
  std::size_t fed = 0;  // bytes of `raw` handed to zstd
  std::uint32_t crc = 0;
  std::size_t crc_done = 0;

  // Set when the chunk closes.
  bool pending = false;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::uint64_t messages = 0;
  Bytes indexes;  // its message index records, by channel id
  struct ChannelPart {
    std::uint16_t id;
    std::uint64_t index_offset;  // within `indexes`
    std::uint64_t messages;
  };
  std::vector<ChannelPart> parts;
  std::vector<std::uint16_t> schema_records;
  std::vector<std::uint16_t> channel_records;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (cctx != nullptr) ZSTD_freeCCtx(cctx);
  }
};

}  // namespace

struct Writer::Impl {
  Impl(int fd, WriterOptions o) : options(std::move(o)), out(fd, options.write_buffer) {}

  WriterOptions options;
  Output out;

  std::vector<SchemaState> schemas;    // id - 1
  std::vector<ChannelState> channels;  // id - 1

  Slot slots[kSlots];
  int head = 0;  // the open chunk's slot; the ones after it, oldest first, are in flight
  Slot& open() { return slots[head]; }
  Bytes& chunk() { return slots[head].raw; }

  // The open chunk.
  std::uint64_t chunk_start_time = 0;
  std::uint64_t chunk_end_time = 0;
  std::uint64_t chunk_messages = 0;
  std::vector<std::uint16_t> chunk_channels;  // channels with messages in it
  std::vector<std::uint16_t> chunk_schema_records;
  std::vector<std::uint16_t> chunk_channel_records;

  Bytes scratch;

  // What reached the file, for the summary.
  Bytes chunk_indexes;
  Bytes metadata_indexes;
  std::uint32_t chunk_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint64_t message_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;

  std::optional<McapError> loss;    // first failure that cost data
  std::optional<McapError> broken;  // the file could not be cut back
  bool finished = false;

  std::expected<void, McapError> usable() const {
    if (finished) return std::unexpected(McapError::Finished{});
    if (broken) return std::unexpected(*broken);
    return {};
  }

  void setup_compression() {
    if (options.compression != Compression::Zstd) return;
    // The workers are shared out between the slots' contexts.
    const unsigned workers = std::min<unsigned>(options.compression_workers, 256);
    for (Slot& s : slots) {
      s.cctx = ZSTD_createCCtx();
      if (s.cctx == nullptr) continue;  // its chunks go out uncompressed
      ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_compressionLevel, options.compression_level);
      if (workers > 0) {
        const size_t r = ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_nbWorkers,
                                                static_cast<int>(std::max(1u, workers / kSlots)));
        if (ZSTD_isError(r)) {
          // A zstd built without multithreading: compress on this thread.
          ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_nbWorkers, 0);
        } else {
          // zstd's smallest job, so a chunk's first half is compressed
          // while its second half fills.
          ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_jobSize, kJobSize);
        }
      }
      s.zstd = true;
    }
  }

  // Writes `unit` as one whole unit: on failure the file is cut back to
  // where it was, or the writer becomes unusable when that fails too.
  template <class Fn>
  std::expected<void, McapError> write_unit(Fn&& fn) {
    const Output::Mark mark = out.mark();
    auto r = fn();
    if (r) r = out.flush();
    if (r) return {};
    if (auto back = out.rewind(mark); !back) {
      broken = McapError::Unusable{absl::StrCat(r.error().display(), "; cutting the file back: ",
                                                back.error().display())};
    }
    if (!loss) loss = r.error();
    return r;
  }

  void schema_record(Bytes& b, std::uint16_t id) {
    const SchemaState& s = schemas[id - 1];
    const std::size_t at = b.begin_record(kSchema);
    b.u16(id);
    b.str(s.name);
    b.str(s.encoding);
    b.str(s.data);
    b.end_record(at);
  }

  void channel_record(Bytes& b, std::uint16_t id) {
    const ChannelState& c = channels[id - 1];
    const std::size_t at = b.begin_record(kChannel);
    b.u16(id);
    b.u16(c.schema_id);
    b.str(c.topic);
    b.str(c.encoding);
    b.map(c.metadata);
    b.end_record(at);
  }

  // Puts the schema record into the open chunk unless it is already known
  // to readers of the file.
  void place_schema(std::uint16_t id) {
    if (id == 0) return;
    SchemaState& s = schemas[id - 1];
    if (s.placement != Placement::Lost) return;
    schema_record(chunk(), id);
    s.placement = Placement::InChunk;
    chunk_schema_records.push_back(id);
  }

  void place_channel(std::uint16_t id) {
    ChannelState& c = channels[id - 1];
    if (c.placement != Placement::Lost) return;
    place_schema(c.schema_id);
    channel_record(chunk(), id);
    c.placement = Placement::InChunk;
    chunk_channel_records.push_back(id);
  }

  void update_crc(Slot& s) {
    s.crc = crc_update(s.crc, s.raw.data() + s.crc_done, s.raw.size() - s.crc_done);
    s.crc_done = s.raw.size();
  }

  // Hands the records not yet given to zstd over to it. ZSTD_e_continue
  // returns once zstd took them (its workers compress full 512 KiB jobs in
  // the background); ZSTD_e_end waits until the frame is complete. A zstd
  // failure makes the chunk go out uncompressed.
  void feed(Slot& s, ZSTD_EndDirective mode) {
    if (!s.zstd) return;
    for (;;) {
      ZSTD_inBuffer in{s.raw.data(), s.raw.size(), s.fed};
      const std::size_t room =
          std::max(ZSTD_CStreamOutSize(), ZSTD_compressBound(in.size - in.pos));
      s.compressed.reserve(s.compressed.size() + room);
      ZSTD_outBuffer o{s.compressed.data(), s.compressed.capacity(), s.compressed.size()};
      const std::size_t r = ZSTD_compressStream2(s.cctx, &o, &in, mode);
      s.fed = in.pos;
      s.compressed.resize_down(o.pos);
      if (ZSTD_isError(r)) {
        ZSTD_CCtx_reset(s.cctx, ZSTD_reset_session_only);
        s.zstd = false;
        return;
      }
      if (mode == ZSTD_e_end ? r == 0 : in.pos == in.size) return;
    }
  }

  void reset_open_chunk() {
    for (std::uint16_t id : chunk_channels) channels[id - 1].index.clear();
    chunk_channels.clear();
    chunk_schema_records.clear();
    chunk_channel_records.clear();
    chunk_messages = 0;
    chunk_start_time = 0;
    chunk_end_time = 0;
    Slot& s = open();
    s.raw.clear();
    s.compressed.clear();
    s.fed = 0;
    s.crc = 0;
    s.crc_done = 0;
    s.zstd = s.cctx != nullptr;
  }

  // Closes the open chunk: notes what its file records need, hands the
  // rest of it to zstd and moves on to the next slot, whose chunk (the
  // oldest in flight) goes to the file first. Returns that write's failure.
  std::expected<void, McapError> close_chunk() {
    if (chunk().empty()) return {};
    Slot& p = open();
    update_crc(p);
    feed(p, ZSTD_e_continue);
    p.pending = true;
    p.start_time = chunk_start_time;
    p.end_time = chunk_end_time;
    p.messages = chunk_messages;
    p.schema_records.swap(chunk_schema_records);
    p.channel_records.swap(chunk_channel_records);

    // Message indexes follow the chunk, one per channel, by channel id.
    std::sort(chunk_channels.begin(), chunk_channels.end());
    p.indexes.clear();
    p.parts.clear();
    for (std::uint16_t id : chunk_channels) {
      std::vector<IndexEntry>& index = channels[id - 1].index;
      auto by_time = [](const IndexEntry& a, const IndexEntry& b) {
        return a.log_time < b.log_time;
      };
      if (!std::is_sorted(index.begin(), index.end(), by_time)) {
        std::stable_sort(index.begin(), index.end(), by_time);
      }
      p.parts.push_back({id, p.indexes.size(), index.size()});
      const std::size_t at = p.indexes.begin_record(kMessageIndex);
      p.indexes.u16(id);
      p.indexes.u32(static_cast<std::uint32_t>(index.size() * 16));
      std::uint8_t* dst = p.indexes.extend(index.size() * 16);
      for (const IndexEntry& e : index) {
        std::memcpy(dst, &e.log_time, 8);
        std::memcpy(dst + 8, &e.offset, 8);
        dst += 16;
      }
      p.indexes.end_record(at);
    }

    head = (head + 1) % kSlots;
    auto written = write_chunk(open());
    reset_open_chunk();
    return written;
  }

  // Writes every chunk still in flight, oldest first, then nothing is
  // buffered. Returns the first failure.
  std::expected<void, McapError> drain_chunks() {
    std::expected<void, McapError> result = close_chunk();
    for (int k = 1; k <= kSlots; ++k) {
      auto r = write_chunk(slots[(head + k) % kSlots]);
      if (!r && result) result = r;
    }
    return result;
  }

  // Whether a chunk whose oldest message has log time `oldest` is due at
  // `now`. A message stamped later than `now` does not age its chunk.
  bool aged(std::uint64_t oldest, std::uint64_t now) const noexcept {
    return now >= oldest && now - oldest >= options.chunk_age;
  }

  // Writes out the chunks `now` ages, oldest first: the chunks in flight up
  // to the newest aged one, or all of them and the open one when that one is
  // aged. Returns the first failure.
  std::expected<void, McapError> write_aged(std::uint64_t now) {
    if (options.chunk_age == 0) return {};
    if (chunk_messages > 0 && aged(chunk_start_time, now)) return drain_chunks();
    int last = 0;
    for (int k = 1; k < kSlots; ++k) {
      const Slot& s = slots[(head + k) % kSlots];
      if (s.pending && aged(s.start_time, now)) last = k;
    }
    std::expected<void, McapError> result;
    for (int k = 1; k <= last; ++k) {
      auto r = write_chunk(slots[(head + k) % kSlots]);
      if (!r && result) result = r;
    }
    return result;
  }

  // Completes a closed chunk's frame and writes, as one unit, the schema
  // and channel records it relies on that the file lacks (their chunk was
  // lost), the chunk and its message indexes; then notes it for the summary.
  std::expected<void, McapError> write_chunk(Slot& p) {
    if (!p.pending) return {};
    p.pending = false;
    if (broken) return std::unexpected(*broken);
    feed(p, ZSTD_e_end);
    const std::string_view compression = p.zstd ? "zstd" : "";
    const Bytes& records = p.zstd ? p.compressed : p.raw;

    auto contains = [](const std::vector<std::uint16_t>& ids, std::uint16_t id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    Bytes& head_bytes = scratch;
    head_bytes.clear();
    std::vector<std::uint16_t> missing_schemas;
    std::vector<std::uint16_t> missing_channels;
    auto need_schema = [&](std::uint16_t channel_id) {
      const std::uint16_t s = channels[channel_id - 1].schema_id;
      if (s == 0 || schemas[s - 1].placement == Placement::InFile ||
          contains(p.schema_records, s) || contains(missing_schemas, s)) {
        return;
      }
      missing_schemas.push_back(s);
      schema_record(head_bytes, s);
    };
    for (const auto& part : p.parts) {
      if (channels[part.id - 1].placement != Placement::InFile &&
          !contains(p.channel_records, part.id)) {
        missing_channels.push_back(part.id);
      }
    }
    for (std::uint16_t id : missing_channels) need_schema(id);
    for (std::uint16_t id : p.channel_records) need_schema(id);
    for (std::uint16_t id : missing_channels) channel_record(head_bytes, id);

    const std::uint64_t chunk_start = out.pos() + head_bytes.size();
    const std::uint64_t content =
        8 + 8 + 8 + 4 + 4 + compression.size() + 8 + static_cast<std::uint64_t>(records.size());
    head_bytes.u8(kChunk);
    head_bytes.u64(content);
    head_bytes.u64(p.start_time);
    head_bytes.u64(p.end_time);
    head_bytes.u64(p.raw.size());
    head_bytes.u32(p.crc);
    head_bytes.str(compression);
    head_bytes.u64(records.size());
    const std::uint64_t chunk_length = kRecordPrefix + content;

    auto written = write_unit([&]() -> std::expected<void, McapError> {
      if (auto r = out.write(head_bytes); !r) return r;
      if (auto r = out.write(records); !r) return r;
      return out.write(p.indexes);
    });
    if (!written) {
      for (std::uint16_t id : p.schema_records) schemas[id - 1].placement = Placement::Lost;
      for (std::uint16_t id : p.channel_records) channels[id - 1].placement = Placement::Lost;
      return written;
    }

    Bytes& ci = chunk_indexes;
    const std::size_t at = ci.begin_record(kChunkIndex);
    ci.u64(p.start_time);
    ci.u64(p.end_time);
    ci.u64(chunk_start);
    ci.u64(chunk_length);
    ci.u32(static_cast<std::uint32_t>(p.parts.size() * 10));
    for (const auto& part : p.parts) {
      ci.u16(part.id);
      ci.u64(chunk_start + chunk_length + part.index_offset);
    }
    ci.u64(p.indexes.size());
    ci.str(compression);
    ci.u64(records.size());
    ci.u64(p.raw.size());
    ci.end_record(at);
    ++chunk_count;

    if (p.messages > 0) {
      if (message_count == 0) {
        message_start_time = p.start_time;
        message_end_time = p.end_time;
      } else {
        message_start_time = std::min(message_start_time, p.start_time);
        message_end_time = std::max(message_end_time, p.end_time);
      }
      message_count += p.messages;
    }
    for (const auto& part : p.parts) channels[part.id - 1].messages += part.messages;
    for (auto* ids : {&p.schema_records, &missing_schemas}) {
      for (std::uint16_t id : *ids) schemas[id - 1].placement = Placement::InFile;
    }
    for (auto* ids : {&p.channel_records, &missing_channels}) {
      for (std::uint16_t id : *ids) channels[id - 1].placement = Placement::InFile;
    }
    return {};
  }

  std::expected<void, McapError> write_header() {
    return write_unit([&]() -> std::expected<void, McapError> {
      Bytes& b = scratch;
      b.clear();
      b.raw(kMagic, sizeof kMagic);
      const std::size_t at = b.begin_record(kHeader);
      b.str(options.profile);
      b.str(options.library);
      b.end_record(at);
      return out.write(b);
    });
  }

  std::expected<void, McapError> write_summary_and_footer() {
    Bytes& b = scratch;
    b.clear();
    const std::size_t data_end = b.begin_record(kDataEnd);
    b.u32(out.crc());
    b.end_record(data_end);
    const std::uint64_t summary_start = out.pos() + b.size();
    const std::size_t summary_at = b.size();

    struct Group {
      std::uint8_t op;
      std::uint64_t start;
      std::uint64_t length;
    };
    std::vector<Group> groups;
    auto group = [&](std::uint8_t op, std::size_t from) {
      if (b.size() > from) groups.push_back({op, summary_start + (from - summary_at), b.size() - from});
    };

    // Only what the data section holds: a schema or channel whose chunk was
    // lost and that was never used again is left out.
    std::uint16_t schema_count = 0;
    std::size_t from = b.size();
    for (std::size_t i = 0; i < schemas.size(); ++i) {
      if (schemas[i].placement != Placement::InFile) continue;
      schema_record(b, static_cast<std::uint16_t>(i + 1));
      ++schema_count;
    }
    group(kSchema, from);

    std::vector<std::uint16_t> channel_ids;
    from = b.size();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      if (channels[i].placement != Placement::InFile) continue;
      channel_ids.push_back(static_cast<std::uint16_t>(i + 1));
      channel_record(b, channel_ids.back());
    }
    group(kChannel, from);

    from = b.size();
    const std::size_t stats = b.begin_record(kStatistics);
    b.u64(message_count);
    b.u16(schema_count);
    b.u32(static_cast<std::uint32_t>(channel_ids.size()));
    b.u32(0);  // attachments
    b.u32(metadata_count);
    b.u32(chunk_count);
    b.u64(message_start_time);
    b.u64(message_end_time);
    b.u32(static_cast<std::uint32_t>(channel_ids.size() * 10));
    for (std::uint16_t id : channel_ids) {
      b.u16(id);
      b.u64(channels[id - 1].messages);
    }
    b.end_record(stats);
    group(kStatistics, from);

    from = b.size();
    b.raw(chunk_indexes.data(), chunk_indexes.size());
    group(kChunkIndex, from);

    from = b.size();
    b.raw(metadata_indexes.data(), metadata_indexes.size());
    group(kMetadataIndex, from);

    const std::uint64_t offsets_start = summary_start + (b.size() - summary_at);
    for (const Group& g : groups) {
      const std::size_t at = b.begin_record(kSummaryOffset);
      b.u8(g.op);
      b.u64(g.start);
      b.u64(g.length);
      b.end_record(at);
    }

    const std::size_t footer = b.begin_record(kFooter);
    b.u64(summary_start);
    b.u64(offsets_start);
    b.end_record(footer);  // patched below once the CRC is in
    const std::uint64_t footer_len = 8 + 8 + 4;
    std::memcpy(b.data() + footer + 1, &footer_len, 8);

    return write_unit([&]() -> std::expected<void, McapError> {
      if (auto r = out.write(b.data(), summary_at); !r) return r;
      out.reset_crc();  // the summary CRC starts at the summary
      if (auto r = out.write(b.data() + summary_at, b.size() - summary_at); !r) return r;
      const std::uint32_t summary_crc = out.crc();
      if (auto r = out.write(&summary_crc, 4); !r) return r;
      return out.write(kMagic, sizeof kMagic);
    });
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (impl_ && !impl_->finished) (void)finish();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Writer::~Writer() {
  if (impl_ && !impl_->finished) {
    try {
      (void)finish();
    } catch (...) {
      // Destructors do not throw; the file is closed by Output either way.
    }
  }
}

std::expected<Writer, McapError> Writer::create(const std::filesystem::path& path,
                                                WriterOptions options) {
  // A symbolic link at `path` is refused (ELOOP), never written through.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(McapError::Io{errno});
  return start(fd, std::move(options));
}

std::expected<Writer, McapError> Writer::start(int fd, WriterOptions options) {
  auto impl = std::make_unique<Impl>(fd, std::move(options));
  if (auto e = check_len("profile", impl->options.profile.size()); !e) {
    return std::unexpected(e.error());
  }
  if (auto e = check_len("library", impl->options.library.size()); !e) {
    return std::unexpected(e.error());
  }
  impl->setup_compression();
  for (Slot& slot : impl->slots) {
    slot.raw.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(impl->options.chunk_size, 64ull << 20) + 4096));
  }
  if (auto r = impl->write_header(); !r) return std::unexpected(r.error());
  return Writer(std::move(impl));
}

std::expected<std::uint16_t, McapError> Writer::add_schema(std::string_view name,
                                                           std::string_view encoding,
                                                           std::string_view data) {
  if (!impl_) return std::unexpected(McapError::Finished{});  // moved from
  Impl& w = *impl_;
  if (auto u = w.usable(); !u) return std::unexpected(u.error());
  if (w.schemas.size() >= 65535) return std::unexpected(McapError::IdsExhausted{"schema"});
  if (auto e = check_len("schema name", name.size()); !e) return std::unexpected(e.error());
  if (auto e = check_len("schema encoding", encoding.size()); !e) return std::unexpected(e.error());
  if (auto e = check_len("schema data", data.size()); !e) return std::unexpected(e.error());
  w.schemas.push_back(SchemaState{std::string(name), std::string(encoding), std::string(data),
                                  Placement::Lost});
  const auto id = static_cast<std::uint16_t>(w.schemas.size());
  w.place_schema(id);
  return id;
}

std::expected<std::uint16_t, McapError> Writer::add_channel(std::uint16_t schema_id,
                                                            std::string_view topic,
                                                            std::string_view message_encoding,
                                                            const Entries& metadata) {
  if (!impl_) return std::unexpected(McapError::Finished{});  // moved from
  Impl& w = *impl_;
  if (auto u = w.usable(); !u) return std::unexpected(u.error());
  if (schema_id > w.schemas.size()) return std::unexpected(McapError::UnknownSchema{schema_id});
  if (w.channels.size() >= 65535) return std::unexpected(McapError::IdsExhausted{"channel"});
  if (auto e = check_len("topic", topic.size()); !e) return std::unexpected(e.error());
  if (auto e = check_len("message encoding", message_encoding.size()); !e) {
    return std::unexpected(e.error());
  }
  if (auto e = check_len("channel metadata", map_size(metadata)); !e) {
    return std::unexpected(e.error());
  }
  for (const auto& [k, v] : metadata) {
    if (auto e = check_len("channel metadata entry", std::max(k.size(), v.size())); !e) {
      return std::unexpected(e.error());
    }
  }
  ChannelState c;
  c.schema_id = schema_id;
  c.topic = std::string(topic);
  c.encoding = std::string(message_encoding);
  c.metadata = metadata;
  c.placement = Placement::Lost;
  w.channels.push_back(std::move(c));
  const auto id = static_cast<std::uint16_t>(w.channels.size());
  w.place_channel(id);
  return id;
}

std::expected<void, McapError> Writer::write(const Message& m) {
  if (!impl_) return std::unexpected(McapError::Finished{});  // moved from
  Impl& w = *impl_;
  if (w.finished || w.broken) return w.usable();
  if (m.channel_id == 0 || m.channel_id > w.channels.size()) {
    return std::unexpected(McapError::UnknownChannel{m.channel_id});
  }
  // What this message ages goes out before it joins the open chunk; a
  // failure there is this call's to report, after the message is in.
  auto aged = w.write_aged(m.log_time);
  if (w.broken) return aged;
  ChannelState& c = w.channels[m.channel_id - 1];
  if (c.placement == Placement::Lost) w.place_channel(m.channel_id);

  Bytes& chunk = w.chunk();
  const std::size_t offset = chunk.size();
  std::uint8_t* p = chunk.extend(kRecordPrefix + kMessageFields + m.data.size());
  const std::uint64_t len = kMessageFields + m.data.size();
  p[0] = kMessage;
  std::memcpy(p + 1, &len, 8);
  std::memcpy(p + 9, &m.channel_id, 2);
  std::memcpy(p + 11, &m.sequence, 4);
  std::memcpy(p + 15, &m.log_time, 8);
  std::memcpy(p + 23, &m.publish_time, 8);
  if (!m.data.empty()) std::memcpy(p + 31, m.data.data(), m.data.size());

  if (c.index.empty()) w.chunk_channels.push_back(m.channel_id);
  c.index.push_back({m.log_time, offset});
  if (w.chunk_messages == 0) {
    w.chunk_start_time = m.log_time;
    w.chunk_end_time = m.log_time;
  } else {
    w.chunk_start_time = std::min(w.chunk_start_time, m.log_time);
    w.chunk_end_time = std::max(w.chunk_end_time, m.log_time);
  }
  ++w.chunk_messages;

  // A full chunk goes to the zstd workers; the one before it, compressed
  // while this one filled, goes to the file.
  if (chunk.size() >= w.options.chunk_size) {
    auto closed = w.close_chunk();
    return aged ? closed : aged;
  }
  Slot& open = w.open();
  if (open.zstd && chunk.size() - open.fed >= kFeedSlice) {
    w.update_crc(open);
    w.feed(open, ZSTD_e_continue);
  }
  return aged;
}

std::expected<void, McapError> Writer::write_aged(std::uint64_t now) {
  if (!impl_) return std::unexpected(McapError::Finished{});  // moved from
  Impl& w = *impl_;
  if (auto u = w.usable(); !u) return u;
  return w.write_aged(now);
}

std::uint64_t Writer::written() const noexcept { return impl_ ? impl_->out.pos() : 0; }

std::expected<void, McapError> Writer::write_metadata(std::string_view name,
                                                      const Entries& entries) {
  if (!impl_) return std::unexpected(McapError::Finished{});  // moved from
  Impl& w = *impl_;
  if (auto u = w.usable(); !u) return u;
  if (auto e = check_len("metadata name", name.size()); !e) return e;
  if (auto e = check_len("metadata", map_size(entries)); !e) return e;
  for (const auto& [k, v] : entries) {
    if (auto e = check_len("metadata entry", std::max(k.size(), v.size())); !e) return e;
  }
  // Chunks hold only schemas, channels and messages.
  auto chunk_result = w.drain_chunks();
  if (w.broken) return chunk_result;

  Bytes& b = w.scratch;
  b.clear();
  const std::size_t at = b.begin_record(kMetadata);
  b.str(name);
  b.map(entries);
  b.end_record(at);
  const std::uint64_t offset = w.out.pos();
  auto written = w.write_unit([&] { return w.out.write(b); });
  if (written) {
    const std::size_t i = w.metadata_indexes.begin_record(kMetadataIndex);
    w.metadata_indexes.u64(offset);
    w.metadata_indexes.u64(b.size());
    w.metadata_indexes.str(name);
    w.metadata_indexes.end_record(i);
    ++w.metadata_count;
  }
  if (!chunk_result) return chunk_result;
  return written;
}

std::expected<void, McapError> Writer::finish() {
  if (!impl_) return std::unexpected(McapError::Finished{});  // moved from
  Impl& w = *impl_;
  if (w.finished) return std::unexpected(McapError::Finished{});
  std::expected<void, McapError> result;
  if (!w.broken) {
    (void)w.drain_chunks();  // a failure is kept in `loss`
    if (!w.broken) result = w.write_summary_and_footer();
  }
  w.finished = true;
  // The zstd workers end with their contexts.
  for (Slot& slot : w.slots) {
    if (slot.cctx != nullptr) ZSTD_freeCCtx(std::exchange(slot.cctx, nullptr));
  }
  auto closed = w.out.close();
  if (w.loss) return std::unexpected(*w.loss);
  if (w.broken) return std::unexpected(*w.broken);
  if (!result) return result;
  return closed;
}

}  // namespace quodra_platform::mcap
