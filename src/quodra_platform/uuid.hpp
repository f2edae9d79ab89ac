// Random UUIDs (version 4, RFC 4122 variant) drawn from the operating
// system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace quodra_platform::uuid {

// Fills `out` from the kernel's random source (getrandom, retried on
// interruption and short reads; /dev/urandom where the call is missing).
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out);

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The given bytes as they stand (no version or variant is imposed).
  static constexpr Uuid from_bytes(const Bytes& b) { return Uuid(b); }

  // A fresh random version 4 UUID, or the random source's error.
  static std::expected<Uuid, std::error_code> try_new_v4();
  // The same; throws std::system_error when the system offers no randomness.
  static Uuid new_v4();

  const Bytes& bytes() const noexcept { return bytes_; }
  // Version nibble (4 for `new_v4`).
  int version() const noexcept { return bytes_[6] >> 4; }

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string hyphenated() const;
  // 32 lowercase hexadecimal digits without hyphens.
  std::string simple() const;

  bool operator==(const Uuid&) const = default;

 private:
  constexpr explicit Uuid(const Bytes& b) : bytes_(b) {}
  Bytes bytes_{};
};

}  // namespace quodra_platform::uuid
