/*
 * Draws random bytes from the kernel and turns them into version 4 UUIDs and their text. The
 * system call is tried first, and the device file takes over when the kernel lacks it. Failures
 * travel up as error codes until new_v4 turns them into an exception.
 */
#include "quodra_platform/uuid.hpp"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quodra_platform::uuid {
namespace {

std::expected<void, std::error_code> fill_from_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so EIO is reported; the code is saved before close can
      // overwrite errno.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

void append_hex(std::string& s, std::uint8_t b) {
  static constexpr char digits[] = "0123456789abcdef";
  s.push_back(digits[b >> 4]);
  s.push_back(digits[b & 0x0f]);
}

}  // namespace

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the unfilled tail is handed over, so bytes already drawn are kept.
      if (errno == ENOSYS) return fill_from_urandom(out.subspan(done));
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Uuid, std::error_code> Uuid::try_new_v4() {
  Bytes b{};
  if (auto r = fill_random(b); !r) return std::unexpected(r.error());
  // The low four bits stay random: 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Six bits stay random: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

Uuid Uuid::new_v4() {
  auto u = try_new_v4();
  if (!u) throw std::system_error(u.error(), "random source");
  return *u;
}

std::string Uuid::hyphenated() const {
  std::string s;
  // Sixteen bytes give 32 digits, plus four hyphens.
  s.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    append_hex(s, bytes_[i]);
  }
  return s;
}

std::string Uuid::simple() const {
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : bytes_) append_hex(s, b);
  return s;
}

}  // namespace quodra_platform::uuid
