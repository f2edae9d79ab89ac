/*
 * Records one episode into an MCAP file, from opening it to making it durable. `create` opens the
 * file, starts the MCAP writer on it and stores the clock anchor before any message can be
 * written. Events, actions and observations are then encoded into one shared buffer and pass
 * through `write_message`, which registers a topic on first use and numbers its messages.
 * `write_aged` is called between writes to push out old chunks, and `finish` comes last because it
 * completes the writer and gives up the descriptor kept for flushing.
 */
#include "quodra_sidecar/mcaprec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "quodra_types/pb.hpp"

namespace quodra_sidecar::mcaprec {

namespace mcap = quodra_platform::mcap;

namespace {

constexpr std::string_view kProtobuf = "protobuf";

// Lets the channel map, keyed by std::string, be searched without building a temporary string for
// each message.
absl::string_view absl_view(std::string_view s) { return {s.data(), s.size()}; }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Makes the file's directory entry durable: 0, or the errno.
int sync_directory(const std::filesystem::path& dir, const FileSync& sync) {
  // The parent path of a bare file name such as "a.mcap" is empty, and open would fail on an empty
  // path, so the current directory stands in.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = open_retry(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = sync(fd);
  ::close(fd);
  return err;
}

}  // namespace

int fsync_file(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Without the self-assignment check, `reset` would close the very descriptor about to be taken
// over.
McapEpisodeWriter::SyncHandle& McapEpisodeWriter::SyncHandle::operator=(SyncHandle&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// The field is set to -1 as the descriptor is closed, so the destructor running after `finish`
// does not close a number that may since belong to another file.
void McapEpisodeWriter::SyncHandle::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

McapEpisodeWriter::McapEpisodeWriter(mcap::Writer writer, SyncHandle file, std::filesystem::path dir,
                                     FileSync sync, std::pair<dev_t, ino_t> identity)
    : writer_(std::move(writer)),
      file_(std::move(file)),
      dir_(std::move(dir)),
      sync_(std::move(sync)),
      identity_(identity) {}

std::expected<McapEpisodeWriter, SidecarError> McapEpisodeWriter::create(
    const std::filesystem::path& path, std::int64_t monotonic_ns, std::int64_t unix_ns) {
  return create(path, monotonic_ns, unix_ns, fsync_file);
}

std::expected<McapEpisodeWriter, SidecarError> McapEpisodeWriter::create(
    const std::filesystem::path& path, std::int64_t monotonic_ns, std::int64_t unix_ns, FileSync sync) {
  // A link planted at the episode's path is refused, not written through.
  const int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SidecarError::io(errno));
  // The duplicate refers to the same open file, so an fsync through it covers what the writer
  // wrote, even after the writer has closed its own descriptor.
  SyncHandle file(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (file.get() < 0 || ::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(SidecarError::io(err));
  }

  mcap::WriterOptions options;
  options.profile = "";
  options.library = std::string(LIBRARY);
  options.chunk_size = CHUNK_SIZE;
  options.chunk_age = CHUNK_AGE_NS;
  options.compression = mcap::Compression::Zstd;
  options.compression_level = 0;
  options.compression_workers = mcap::physical_core_count();
  options.write_buffer = WRITE_BUFFER;
  auto writer = mcap::Writer::start(fd, std::move(options));
  if (!writer) return std::unexpected(SidecarError::mcap(std::move(writer.error())));

  // The same instant on both clocks, as decimal text. With monotonic_ns 500 and unix_ns 9500, a
  // message at 700 happened at Unix time 9700.
  const mcap::Entries anchor = {
      {"monotonic_ns", absl::StrCat(monotonic_ns)},
      {"unix_ns", absl::StrCat(unix_ns)},
  };
  if (auto r = writer->write_metadata(CLOCK_ANCHOR, anchor); !r) {
    return std::unexpected(SidecarError::mcap(std::move(r.error())));
  }
  // An empty `sync` is replaced by `fsync_file`, since calling an empty std::function throws. The
  // identity comes from fstat on the open descriptor, not from another look at the path.
  return McapEpisodeWriter(std::move(*writer), std::move(file), path.parent_path(),
                           sync ? std::move(sync) : FileSync(fsync_file), {st.st_dev, st.st_ino});
}

std::expected<void, SidecarError> McapEpisodeWriter::write_message(std::string_view topic,
                                                                   std::string_view schema_name,
                                                                   std::int64_t time_ns,
                                                                   std::string_view data) {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  // Sequences count per topic from 0: the first message takes 0 and stores 1 as the next, the
  // second takes 1 and stores 2. A number is used up even if the write then fails. A topic enters
  // the map only once its channel exists, so a failed registration is tried again with the next
  // message.
  if (auto it = channels_.find(absl_view(topic)); it != channels_.end()) {
    channel_id = it->second.id;
    sequence = it->second.next_sequence++;
  } else {
    auto schema = writer_.add_schema(schema_name, kProtobuf, quodra_types::pb::FILE_DESCRIPTOR_SET);
    if (!schema) return std::unexpected(SidecarError::mcap(std::move(schema.error())));
    auto channel = writer_.add_channel(*schema, topic, kProtobuf);
    if (!channel) return std::unexpected(SidecarError::mcap(std::move(channel.error())));
    channel_id = *channel;
    channels_.emplace(std::string(topic), Channel{channel_id, 1});
  }
  // Clamped before the cast, which would turn -1 into 18446744073709551615.
  const auto time = static_cast<std::uint64_t>(std::max<std::int64_t>(time_ns, 0));
  auto r = writer_.write(mcap::Message{channel_id, sequence, time, time, data});
  if (!r) return std::unexpected(SidecarError::mcap(std::move(r.error())));
  return {};
}

template <class T>
std::expected<void, SidecarError> McapEpisodeWriter::write_proto(std::string_view topic,
                                                                 std::int64_t time_ns,
                                                                 const T& msg) {
  // Same bytes as encode_to_vec, into a buffer that keeps its capacity.
  encoded_.clear();
  msg.AppendToString(&encoded_);
  return write_message(topic, quodra_types::pb::full_name<T>(), time_ns, encoded_);
}

std::expected<void, SidecarError> McapEpisodeWriter::write_event(
    const quodra::v0::EpisodeEvent& event) {
  return write_proto(TOPIC_EVENTS, event.t_ns(), event);
}

std::expected<void, SidecarError> McapEpisodeWriter::write_action(
    const quodra::v0::ActionChunk& chunk) {
  return write_proto(TOPIC_ACTIONS, chunk.t_emitted_ns(), chunk);
}

std::expected<void, SidecarError> McapEpisodeWriter::write_observation(
    const quodra::v0::ObservationUpdate& update) {
  return write_proto(TOPIC_OBSERVATIONS, update.t_ns(), update);
}

std::expected<void, SidecarError> McapEpisodeWriter::write_aged(std::int64_t now_ns) {
  auto r = writer_.write_aged(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ns, 0)));
  // Power loss: the disk gets the bytes now rather than at the kernel's
  // 30 s dirty expiry; only `finish` waits for them (fsync), so a slow disk
  // never holds up the reducer's pass.
  const std::uint64_t written = writer_.written();
  // With 4096 bytes already started and 10000 written, the range is 5904 bytes from offset 4096.
  // The guard also keeps out a length of 0, which sync_file_range takes as "to the end of the
  // file".
  if (written > written_back_ && file_.get() >= 0) {
    (void)::sync_file_range(file_.get(), static_cast<off64_t>(written_back_),
                            static_cast<off64_t>(written - written_back_), SYNC_FILE_RANGE_WRITE);
  }
  written_back_ = written;
  // Checked only now, so that a failed write does not hold back the bytes that did reach the file.
  if (!r) return std::unexpected(SidecarError::mcap(std::move(r.error())));
  return {};
}

std::expected<void, SidecarError> McapEpisodeWriter::finish() && {
  auto finished = writer_.finish();
  // Flushed even after a loss, so that what did reach the file stays.
  int err = file_.get() >= 0 ? sync_(file_.get()) : EBADF;
  file_.reset();
  // Skipped when the file's own flush failed, which keeps that first error. A writer error
  // outranks both in the result.
  if (err == 0) err = sync_directory(dir_, sync_);
  if (!finished) return std::unexpected(SidecarError::mcap(std::move(finished.error())));
  if (err != 0) return std::unexpected(SidecarError::io(err));
  return {};
}

}  // namespace quodra_sidecar::mcaprec
