// One pass of a session thread's loop, run so that what it throws ends the
// pass and not the thread, with the failure kept as text for the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "quodra_platform/thread.hpp"

namespace quodra_runtime::guard {

// What a failed call threw, as text. Kept without allocating, so that a
// failure to allocate can still be told; long texts are cut.
class Failure {
 public:
  explicit Failure(const char* what) noexcept {
    std::size_t n = what ? ::strnlen(what, buf_.size()) : 0;
    // Cut on a character boundary.
    if (n == buf_.size()) {
      while (n > 0 && (static_cast<unsigned char>(what[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buf_.data(), what ? what : "", n);
    len_ = n;
  }
  std::string_view text() const noexcept { return {buf_.data(), len_}; }

 private:
  std::array<char, 256> buf_{};
  std::size_t len_ = 0;
};

// Runs `f`: nothing when it returned, its failure when it threw. A forced
// unwind always passes through.
template <class F>
QUODRA_FORCED_UNWIND_HANDLER std::optional<Failure> run_caught(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return Failure(e.what());
  } catch (...) {
    return Failure("unknown exception");
  }
}

}  // namespace quodra_runtime::guard
