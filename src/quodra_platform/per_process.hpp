// Process-wide objects that a forked child gets afresh.
//
// A forked child has only the thread that called fork(): an object that
// other threads lock or fill (a queue, a registry, a sink's slot) may be left
// locked, or half-changed, by a thread that does not exist there.
// `PerProcess<T>::get()` is made when the library is loaded (so no thread
// can be caught making it) and never destroyed (threads may use it while the
// process exits); in a forked child it is replaced by a new `T` before the
// child runs anything else. The parent's object is left as it was, leaked.
//
// A `T` constructible from `(AfterFork, T& parent)` is made that way in the
// child, to carry over what survives a fork. Such a constructor runs in the
// child's fork handler: it may read the parent's object but not lock it, and
// should only copy and allocate.
#pragma once

#include <new>
#include <type_traits>

namespace quodra_platform::per_process {

struct AfterFork {};

namespace detail {
// Runs `renew` in every forked child, right after the fork, in the order
// registered.
void renew_in_child(void (*renew)() noexcept) noexcept;
}  // namespace detail

template <class T>
class PerProcess {
 public:
  static T& get() noexcept { return *slot_; }

 private:
  static T* make() {
    detail::renew_in_child(&renew);
    return new T;
  }

  static void renew() noexcept {
    try {
      if constexpr (std::is_constructible_v<T, AfterFork, T&>) {
        slot_ = new T(AfterFork{}, *slot_);
      } else {
        slot_ = new T;
      }
    } catch (...) {
      // Out of memory: the child keeps the parent's object, as it would
      // have without this.
    }
  }

  static inline T* slot_ = make();
};

}  // namespace quodra_platform::per_process
