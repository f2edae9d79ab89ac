// A small MCAP writer: magic, header, schemas, channels, zstd-compressed
// chunks with their message indexes, metadata records, and a summary with
// statistics, chunk and metadata indexes, summary offsets and the footer.
// Every chunk carries the CRC-32 of its uncompressed records; the data and
// summary sections carry theirs in the data-end record and the footer.
//
// Full chunks are compressed by zstd's worker threads while the next ones
// fill: up to four chunks are in memory, and a chunk reaches the file when
// three more have closed after it, or before a metadata record or the
// summary is written. With a chunk age set, a chunk also reaches the file
// once its oldest message is that much older than the newest message or the
// time given to `write_aged`, so a crash loses only the last moments: the
// file's whole units stay readable by a streaming reader up to the cut.
//
// Failure model: nothing reaches the file except whole units (the header, a
// metadata record, a chunk followed by its message indexes, the summary).
// When writing a unit fails, the file is cut back to the end of the last
// whole unit and the writer carries on, so the file stays readable and every
// later unit is still attempted (schema and channel records that went down
// with a chunk are written again in front of the next chunk that needs
// them). The loss is reported by the call that tried to write the unit, and
// again by `finish`. Only when the file cannot be cut back does the writer
// refuse all further work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quodra_platform/tagged.hpp"

namespace quodra_platform::mcap {

// "<description> (os error N)" for an errno value.
std::string os_error_text(int errnum);

// Physical processor cores of the machine (hardware threads when the
// topology cannot be read); at least 1. Computed once.
unsigned physical_core_count() noexcept;

// The alternatives of McapError.
struct McapErrorCases {
  // An operating-system call failed (errno).
  struct Io {
    int os_error = 0;
    bool operator==(const Io&) const = default;
  };
  // A field does not fit its length prefix (`what` names it).
  struct TooLarge {
    std::string what;
    bool operator==(const TooLarge&) const = default;
  };
  struct UnknownSchema {
    std::uint16_t id = 0;
    bool operator==(const UnknownSchema&) const = default;
  };
  struct UnknownChannel {
    std::uint16_t id = 0;
    bool operator==(const UnknownChannel&) const = default;
  };
  // All 65535 ids of a kind ("schema" or "channel") are taken.
  struct IdsExhausted {
    std::string_view kind;
    bool operator==(const IdsExhausted&) const = default;
  };
  // The writer was finished already.
  struct Finished {
    bool operator==(const Finished&) const = default;
  };
  // An earlier failure left the file in a state the writer cannot repair.
  struct Unusable {
    std::string cause;
    bool operator==(const Unusable&) const = default;
  };

  enum class Kind : std::uint8_t {
    Io,
    TooLarge,
    UnknownSchema,
    UnknownChannel,
    IdsExhausted,
    Finished,
    Unusable,
  };

  using Variant =
      std::variant<Io, TooLarge, UnknownSchema, UnknownChannel, IdsExhausted, Finished, Unusable>;
};

class McapError : public quodra_platform::tagged::Tagged<McapErrorCases> {
 public:
  using Tagged::Tagged;

  std::string display() const;

  bool operator==(const McapError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const McapError& e);

enum class Compression : std::uint8_t { None, Zstd };

struct WriterOptions {
  std::string profile;
  std::string library;
  // A chunk is closed once its uncompressed records reach this size.
  std::uint64_t chunk_size = 1024 * 1024;
  // In log-time units: a chunk whose oldest message is this much older than
  // the newest message (or the time given to `write_aged`) is closed and
  // written out with every chunk before it. 0: chunks close only when full.
  std::uint64_t chunk_age = 0;
  Compression compression = Compression::Zstd;
  // zstd level; 0 is zstd's default level.
  int compression_level = 0;
  // zstd worker threads, shared out between the chunks in memory; 0
  // compresses on the calling thread. Ignored when the zstd library was
  // built without multithreading. They end when the writer finishes.
  unsigned compression_workers = physical_core_count();
  // Size of the buffer in front of the file.
  std::size_t write_buffer = 8192;
};

// Key/value entries of a metadata record or a channel, kept in this order.
using Entries = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::string_view data;
};

class Writer {
 public:
  // Opens (creates or truncates, mode 0666 less the umask) and starts the
  // file. A symbolic link at `path` is refused with ELOOP.
  static std::expected<Writer, McapError> create(const std::filesystem::path& path,
                                                 WriterOptions options);
  // Takes ownership of `fd` (closed on every path, failures included), which
  // must be an empty file opened for writing, and writes magic and header.
  static std::expected<Writer, McapError> start(int fd, WriterOptions options);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // An unfinished writer finishes its file on destruction (errors dropped),
  // so buffered messages are not lost when a caller forgets `finish`.
  ~Writer();

  // Ids start at 1; 0 never names a schema.
  std::expected<std::uint16_t, McapError> add_schema(std::string_view name,
                                                     std::string_view encoding,
                                                     std::string_view data);
  // `schema_id` 0 means no schema.
  std::expected<std::uint16_t, McapError> add_channel(std::uint16_t schema_id,
                                                      std::string_view topic,
                                                      std::string_view message_encoding,
                                                      const Entries& metadata = {});
  // Adds the message to the open chunk. When that fills the chunk, the
  // oldest chunk in memory is written out, and a failure there is returned
  // here (that chunk's messages are lost). Chunks the message's log time
  // ages are written out first, as by `write_aged`.
  std::expected<void, McapError> write(const Message& message);
  // Writes out, oldest first, every chunk in memory whose oldest message is
  // at least the chunk age older than `now` (log time), closing the open
  // chunk for it when it is one of them. Their bytes are handed to the
  // kernel before this returns. Nothing without a chunk age.
  std::expected<void, McapError> write_aged(std::uint64_t now);
  // Bytes handed to the file so far (none are held in the writer's buffer
  // between calls).
  std::uint64_t written() const noexcept;
  // Closes the open chunk first, then writes the record outside any chunk.
  std::expected<void, McapError> write_metadata(std::string_view name, const Entries& entries);
  // Writes the open chunk, the data-end record, the summary and the footer,
  // then closes the file (always). Returns the first error that cost data
  // during the writer's life, if any, even when the summary itself was
  // written.
  std::expected<void, McapError> finish();

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quodra_platform::mcap
