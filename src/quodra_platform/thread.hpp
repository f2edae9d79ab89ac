// Named threads. Every SDK thread is started here so that it carries its
// name ("quodra-" and the role) and never lets an exception escape its body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace quodra_platform::thread {

// The kernel keeps this many bytes of a thread's name.
inline constexpr std::size_t OS_NAME_MAX = 15;

// The name the operating system shows for a thread named `full`: its first
// OS_NAME_MAX bytes.
std::string os_name(std::string_view full);

// Names the calling thread (best effort: a refusal by the system is ignored).
void name_current(std::string_view full);

// The calling thread's name as the operating system shows it.
std::string current_os_name();

// Starts `body` on a new thread named `name`. The body runs inside a
// catch-all: an exception ends the thread quietly instead of the process.
// When the system cannot start the thread, throws std::system_error whose
// text is `what` followed by the system's error.
template <class F>
std::thread spawn(std::string name, std::string_view what, F&& body) {
  auto run = [name = std::move(name), f = std::decay_t<F>(std::forward<F>(body))]() mutable {
    name_current(name);
    try {
      f();
    } catch (...) {
    }
  };
  try {
    return std::thread(std::move(run));
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), std::string(what));
  }
}

}  // namespace quodra_platform::thread
