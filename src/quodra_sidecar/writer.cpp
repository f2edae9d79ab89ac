#include "quodra_sidecar/writer.hpp"

#include <absl/strings/str_cat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "quodra_sidecar/json.hpp"
#include "quodra_types/text.hpp"
#include "quodra_types/utf8.hpp"

namespace quodra_sidecar::writer {
namespace {

constexpr int kFileMode = 0666;  // reduced by the umask

int open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes all of `data`; returns the bytes written and 0, or the bytes written
// so far and the error. A write that takes no bytes counts as EIO.
std::pair<std::size_t, int> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (w == 0) return {done, EIO};
    done += static_cast<std::size_t>(w);
  }
  return {done, 0};
}

int fsync_retry(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// close() may report a failure, but the descriptor is gone either way; EINTR
// is not retried (Linux has already released it).
int close_checked(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = open_retry(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retry(fd);
  ::close(fd);
}

// Length of the ill-formed subsequence starting at s[0] (at least 1): the
// lead byte and the continuation bytes that still fit its pattern.
std::size_t maximal_subpart(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < len && n < s.size()) {
    const auto c = static_cast<unsigned char>(s[n]);
    const bool fits = n == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t ok = quodra_types::utf8::valid_prefix(bytes);
    out.append(bytes.substr(0, ok));
    bytes.remove_prefix(ok);
    if (bytes.empty()) break;
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(maximal_subpart(bytes));
  }
  return out;
}

std::string_view outcome_name(int outcome) noexcept {
  switch (outcome) {
    case quodra::v0::TERMINAL_OUTCOME_SUCCESS: return "TERMINAL_OUTCOME_SUCCESS";
    case quodra::v0::TERMINAL_OUTCOME_FAILURE: return "TERMINAL_OUTCOME_FAILURE";
    case quodra::v0::TERMINAL_OUTCOME_ABORT: return "TERMINAL_OUTCOME_ABORT";
    case quodra::v0::TERMINAL_OUTCOME_ABORTED_RETAKE: return "TERMINAL_OUTCOME_ABORTED_RETAKE";
    default: return "TERMINAL_OUTCOME_UNSPECIFIED";
  }
}

std::expected<std::filesystem::path, SidecarError> write_sidecar(
    const std::filesystem::path& dir, const quodra::v0::Sidecar& sidecar) {
  const std::string& id = sidecar.episode_id();
  if (id.empty()) {
    return std::unexpected(SidecarError::invalid_record("sidecar has an empty episode_id"));
  }
  // The id names a file: it must not reach outside the directory.
  if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
    return std::unexpected(SidecarError::invalid_record(
        absl::StrCat("sidecar episode_id ", quodra_types::text::quoted_debug(id),
                     " is not a plain file name")));
  }
  auto json = json::sidecar_to_json(sidecar);
  if (!json) return std::unexpected(std::move(json.error()));
  json->push_back('\n');

  const std::filesystem::path final_path = dir / (id + std::string(SIDECAR_SUFFIX));
  const std::filesystem::path temp_path = dir / (id + std::string(SIDECAR_TEMP_SUFFIX));

  const int fd = open_retry(temp_path.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(SidecarError::io(errno));

  // From here on a failure leaves the temporary file where it is.
  if (auto [written, err] = write_all(fd, *json); err != 0) {
    ::close(fd);
    return std::unexpected(SidecarError::io(err));
  }
  if (const int err = fsync_retry(fd); err != 0) {
    ::close(fd);
    return std::unexpected(SidecarError::io(err));
  }
  if (const int err = close_checked(fd); err != 0) return std::unexpected(SidecarError::io(err));
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(SidecarError::io(errno));
  }
  sync_directory(dir);
  return final_path;
}

namespace {

struct OpenedManifest {
  int fd = -1;
  bool readable = false;
};

// Only a regular file is kept: a FIFO, a device or a socket at the path
// would take lines no reader lists, or block the append for good. Opened
// without blocking (a FIFO with no reader), then set back to blocking.
std::expected<OpenedManifest, SidecarError> kept_if_regular(int fd, bool readable) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(SidecarError::io(err));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedManifest{fd, readable};
}

std::expected<OpenedManifest, SidecarError> open_manifest(const std::filesystem::path& path) {
  // Read access for the tail check; a manifest we may only write to is
  // still appended to, without it.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // A socket, or a FIFO with no reader, is no file either.
  const auto failed = [] { return std::unexpected(SidecarError::io(errno == ENXIO ? EINVAL : errno)); };
  int fd = open_retry(path.c_str(), O_RDWR | kFlags, kFileMode);
  if (fd >= 0) return kept_if_regular(fd, true);
  if (errno != EACCES) return failed();
  fd = open_retry(path.c_str(), O_WRONLY | kFlags, kFileMode);
  if (fd < 0) return failed();
  return kept_if_regular(fd, false);
}

// The whole file, write-locked or unlocked, as an open-file-description
// lock: owned by the open file, not the process, so two descriptors of one
// process exclude each other, and closing another descriptor of the same
// file does not drop it.
int ofd_lock(int fd, short type) noexcept {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// File systems without locks: appends go on as they would without any.
bool no_locks_here(int err) noexcept { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

}  // namespace

std::expected<ManifestWriter, SidecarError> ManifestWriter::open(const std::filesystem::path& dir,
                                                                 std::chrono::nanoseconds lock_wait) {
  std::filesystem::path path = dir / MANIFEST_FILE;
  auto opened = open_manifest(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ManifestWriter(std::move(path), opened->fd, opened->readable, lock_wait);
}

ManifestWriter::ManifestWriter(ManifestWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      readable_(other.readable_),
      lock_wait_(other.lock_wait_),
      after_write_for_tests_(std::move(other.after_write_for_tests_)) {}

ManifestWriter& ManifestWriter::operator=(ManifestWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    readable_ = other.readable_;
    lock_wait_ = other.lock_wait_;
    after_write_for_tests_ = std::move(other.after_write_for_tests_);
  }
  return *this;
}

ManifestWriter::~ManifestWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool ManifestWriter::at_path() const noexcept {
  struct stat at {};
  struct stat held {};
  return fd_ >= 0 && ::stat(path_.c_str(), &at) == 0 && ::fstat(fd_, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

std::expected<void, SidecarError> ManifestWriter::follow_path() {
  // Lines written to a file that is no longer at the path reach no reader.
  if (at_path()) return {};
  auto opened = open_manifest(path_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (fd_ >= 0) ::close(fd_);
  fd_ = opened->fd;
  readable_ = opened->readable;
  return {};
}

int ManifestWriter::lock(std::chrono::steady_clock::time_point deadline, bool& locked) {
  locked = false;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (auto r = follow_path(); !r) {
      const auto* io = r.error().get_if<SidecarError::Io>();
      return io ? io->os_error : EIO;
    }
    const int err = ofd_lock(fd_, F_WRLCK);
    if (err == 0) {
      // The path may have been given another file while we waited.
      if (at_path()) {
        locked = true;
        return 0;
      }
      unlock();
      if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
      continue;
    }
    if (no_locks_here(err)) return 0;
    if (err != EAGAIN && err != EACCES) return err;
    // Held by another writer: it lets go once its line is in. A writer that
    // never does (a process stopped while holding it) costs this append,
    // not the session.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

std::optional<pid_t> ManifestWriter::holder() const noexcept {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd_ < 0 || ::fcntl(fd_, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return std::nullopt;
  return fl.l_pid;
}

void ManifestWriter::unlock() noexcept {
  if (fd_ >= 0) (void)ofd_lock(fd_, F_UNLCK);
}

bool ManifestWriter::tail_is_cut() const noexcept {
  struct stat st {};
  if (!readable_ || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  for (;;) {
    const ssize_t n = ::pread(fd_, &last, 1, st.st_size - 1);
    if (n == 1) return last != '\n';
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::expected<void, SidecarError> ManifestWriter::append(
    const quodra::v0::Sidecar& sidecar, const std::filesystem::path& sidecar_path) {
  return append(sidecar, sidecar_path, std::chrono::steady_clock::now() + lock_wait_);
}

std::expected<void, SidecarError> ManifestWriter::append(const quodra::v0::Sidecar& sidecar,
                                                         const std::filesystem::path& sidecar_path,
                                                         std::chrono::steady_clock::time_point deadline) {
  if (path_.empty()) return std::unexpected(SidecarError::io(EBADF));
  std::string line;
  line.reserve(128);
  line.push_back('\n');  // dropped below unless the file ends in a cut line
  const auto field = [&line](std::string_view key, std::string_view value, bool first = false) {
    if (!first) line.push_back(',');
    json::append_json_string(line, key);
    line.push_back(':');
    // Texts set in C++ are not checked for UTF-8; the line must stay JSON.
    json::append_json_string(line, utf8_lossy(value));
  };
  line.push_back('{');
  field("cellId", sidecar.cell_id(), true);
  field("episodeId", sidecar.episode_id());
  field("outcome", outcome_name(sidecar.outcome()));
  field("path", sidecar_path.native());
  field("robotId", sidecar.robot_id());
  field("tStartUnixNs", absl::StrCat(sidecar.t_start_unix_ns()));
  field("task", sidecar.task());
  line += "}\n";

  bool locked = false;
  if (const int err = lock(deadline, locked); err != 0) {
    return std::unexpected(SidecarError::io(err));
  }
  // Let go on every way out, an unwinding thread included.
  struct Unlock {
    ManifestWriter& w;
    bool locked;
    ~Unlock() {
      if (locked) w.unlock();
    }
  } unlock_guard{*this, locked};

  // The tail is read under the lock: another writer's line is either all in
  // or not begun.
  const std::string_view out = tail_is_cut() ? std::string_view(line) : std::string_view(line).substr(1);

  // An append-mode write lands at the end: where the line began is known
  // once its first bytes are in.
  std::size_t written = 0;
  std::optional<off_t> began;
  int err = 0;
  while (written < out.size()) {
    const ssize_t w = ::write(fd_, out.data() + written, out.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (w == 0) {
      err = EIO;
      break;
    }
    if (!began) {
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= w) began = end - w;
    }
    written += static_cast<std::size_t>(w);
  }
  if (after_write_for_tests_) after_write_for_tests_();
  if (err != 0) {
    if (written > 0) cut_back(began, written);
    return std::unexpected(SidecarError::io(err));
  }
  if (locked) {
    unlock_guard.locked = false;
    unlock();
  }
  // Flushed outside the lock: the line is whole, and other writers need not
  // wait for the disk.
  if (const int e = fsync_retry(fd_); e != 0) return std::unexpected(SidecarError::io(e));
  return {};
}

void ManifestWriter::cut_back(std::optional<off_t> began, std::size_t written) noexcept {
  // Only our own bytes go: the cut is made when they are the file's end,
  // in one piece (a writer that takes no lock may have come between). A
  // fragment that stays is ended by the next append's tail check.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  if (began && end >= 0 && static_cast<std::size_t>(end - *began) == written && ::fstat(fd_, &st) == 0 &&
      st.st_size == end) {
    (void)::ftruncate(fd_, *began);
  }
}

}  // namespace quodra_sidecar::writer
