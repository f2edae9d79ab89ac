#include "quodra_sidecar/writer.hpp"

#include <absl/strings/str_cat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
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
  bool partial_line = false;
};

std::expected<OpenedManifest, SidecarError> open_manifest(const std::filesystem::path& path) {
  const int fd = open_retry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(SidecarError::io(errno));
  // A line left cut short by an earlier process must not swallow our first.
  bool partial = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const int rfd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      char last = '\n';
      if (::pread(rfd, &last, 1, st.st_size - 1) == 1) partial = last != '\n';
      ::close(rfd);
    }
  }
  return OpenedManifest{fd, partial};
}

}  // namespace

std::expected<ManifestWriter, SidecarError> ManifestWriter::open(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / MANIFEST_FILE;
  auto opened = open_manifest(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ManifestWriter(std::move(path), opened->fd, opened->partial_line);
}

ManifestWriter::ManifestWriter(ManifestWriter&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), partial_line_(other.partial_line_) {}

ManifestWriter& ManifestWriter::operator=(ManifestWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    partial_line_ = other.partial_line_;
  }
  return *this;
}

ManifestWriter::~ManifestWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, SidecarError> ManifestWriter::follow_path() {
  // Lines written to a file that is no longer at the path reach no reader.
  struct stat at {};
  struct stat held {};
  if (fd_ >= 0 && ::stat(path_.c_str(), &at) == 0 && ::fstat(fd_, &held) == 0 && at.st_dev == held.st_dev &&
      at.st_ino == held.st_ino) {
    return {};
  }
  auto opened = open_manifest(path_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (fd_ >= 0) ::close(fd_);
  fd_ = opened->fd;
  partial_line_ = opened->partial_line;
  return {};
}

std::expected<void, SidecarError> ManifestWriter::append(
    const quodra::v0::Sidecar& sidecar, const std::filesystem::path& sidecar_path) {
  if (path_.empty()) return std::unexpected(SidecarError::io(EBADF));
  if (auto r = follow_path(); !r) return r;
  std::string line;
  line.reserve(128);
  const std::size_t lead = partial_line_ ? 1 : 0;
  if (lead) line.push_back('\n');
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

  // An append-mode write lands at the end: where the line began is known
  // once its first bytes are in.
  std::size_t written = 0;
  std::optional<off_t> began;
  int err = 0;
  while (written < line.size()) {
    const ssize_t w = ::write(fd_, line.data() + written, line.size() - written);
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
  if (err != 0) {
    if (written > 0) cut_back(began, written, lead);
    return std::unexpected(SidecarError::io(err));
  }
  partial_line_ = false;
  if (const int e = fsync_retry(fd_); e != 0) return std::unexpected(SidecarError::io(e));
  return {};
}

void ManifestWriter::cut_back(std::optional<off_t> began, std::size_t written, std::size_t lead) noexcept {
  // Only our own bytes go: the cut is made when they are the file's end,
  // in one piece (no other writer's line came between or after them).
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  if (began && end >= 0 && static_cast<std::size_t>(end - *began) == written && ::fstat(fd_, &st) == 0 &&
      st.st_size == end && ::ftruncate(fd_, *began) == 0) {
    return;  // the file is as it was, partial line or not
  }
  // The fragment stays; the next line starts on a line of its own (unless
  // only the line feed before this line got in).
  partial_line_ = written > lead;
}

}  // namespace quodra_sidecar::writer
