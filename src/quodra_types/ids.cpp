/*
 * Allocates and frees the shared block behind SharedText.
 */
#include "quodra_types/ids.hpp"

#include <cstring>
#include <new>
#include <ostream>

namespace quodra_types::ids {

SharedText::SharedText(std::string_view s) {
  if (s.empty()) return;
  // The extra byte is for the NUL: "abc" takes sizeof(Rep) + 4 bytes.
  void* mem = ::operator new(sizeof(Rep) + s.size() + 1);
  rep_ = ::new (mem) Rep{{1}, s.size()};
  char* dst = reinterpret_cast<char*>(rep_ + 1);
  std::memcpy(dst, s.data(), s.size());
  dst[s.size()] = '\0';
}

void SharedText::release() noexcept {
  if (!rep_) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (rep_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(static_cast<void*>(rep_));
  }
  rep_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

}  // namespace quodra_types::ids
