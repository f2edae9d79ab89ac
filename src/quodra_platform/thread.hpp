// Named threads. Every SDK thread is started here so that it carries its
// name ("quodra-" and the role) and never lets an exception escape its body.
//
// Two ways to start one:
// - `spawn` returns a plain std::thread (the caller joins it);
// - `spawn_joinable` returns a JoinHandle: a stop flag the body can watch,
//   an exited latch, and a join that is safe from anywhere, the thread
//   itself included (shutdown may run on the very thread it would join).
//
// Every body runs inside a catch-all that lets only a forced unwind through:
// glibc ends a thread by pthread_exit with one (CPython does this to a thread
// that asks for the interpreter lock during finalization), and swallowing it
// aborts the process.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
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

// glibc's forced unwind carries no exception object, so a handler that lets
// it through binds its reference to nothing; UBSan's null check would report
// that standard idiom. Put this on every function with such a handler (it
// must not be inlined into a checked caller).
#define QUODRA_FORCED_UNWIND_HANDLER __attribute__((no_sanitize("null"), noinline))

// Runs `f`: true when it returned, false when it threw (the exception is
// swallowed and released). A forced unwind always passes through.
template <class F>
QUODRA_FORCED_UNWIND_HANDLER bool run_guarded(F&& f) {
  try {
    f();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

namespace detail {

// Starts `run` on a std::thread; a start failure becomes std::system_error
// whose text is `what`, ": " and the system's error.
template <class R>
std::thread start(std::string_view what, R&& run) {
  try {
    return std::thread(std::forward<R>(run));
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), std::string(what));
  }
}

// Joins `t` on the process-wide reaper thread ("quodra-reaper"), started on
// demand and ended once idle. Used when a thread would join itself.
void hand_to_reaper(std::thread t) noexcept;

// What a JoinHandle and its thread share.
struct ThreadState {
  std::atomic<bool> stop{false};
  std::atomic<bool> exited{false};
};

}  // namespace detail

// Starts `body` on a new thread named `name`. The body runs inside a
// catch-all: an exception ends the thread quietly instead of the process.
// When the system cannot start the thread, throws std::system_error whose
// text is `what` followed by the system's error.
template <class F>
std::thread spawn(std::string name, std::string_view what, F&& body) {
  auto run = [name = std::move(name), f = std::decay_t<F>(std::forward<F>(body))]() mutable {
    name_current(name);
    run_guarded(f);
  };
  return detail::start(what, std::move(run));
}

// The body's view of its handle's stop flag.
class StopToken {
 public:
  bool stop_requested() const noexcept { return st_->stop.load(); }

 private:
  template <class F>
  friend class JoinHandleFactory;
  friend class JoinHandle;
  explicit StopToken(std::shared_ptr<detail::ThreadState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ThreadState> st_;
};

// The owner's end of a thread started by `spawn_joinable`. Move-only; one
// owner calls its operations (they are not meant to race each other).
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  // Stops and joins (or reaps) the thread this handle held first, as the
  // destructor does.
  JoinHandle& operator=(JoinHandle&& o) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // Raises the stop flag, then joins a thread still held (on the thread
  // itself, hands it to the reaper). A body that watches its flag ends.
  ~JoinHandle();

  // Raises the stop flag the body sees through its StopToken.
  void request_stop() noexcept;
  bool stop_requested() const noexcept;
  // True once the body has returned (or ended by an exception) and released
  // what it captured.
  bool exited() const noexcept;
  // A thread is held (not yet joined or handed over).
  bool joinable() const noexcept { return t_.joinable(); }
  // Called on the held thread itself.
  bool is_current() const noexcept;
  // The held thread's id (a default id once joined or handed over).
  std::thread::id id() const noexcept { return t_.get_id(); }
  // Waits for the thread to end. Never joins itself: called on the thread,
  // it hands the thread to the reaper and returns at once. Afterwards the
  // handle holds no thread. Never throws.
  void join() noexcept;

  // A token for the same stop flag (for code that runs beside the body).
  StopToken token() const { return StopToken(st_); }

 private:
  template <class F>
  friend class JoinHandleFactory;
  JoinHandle(std::shared_ptr<detail::ThreadState> st, std::thread t) : st_(std::move(st)), t_(std::move(t)) {}

  std::shared_ptr<detail::ThreadState> st_;
  std::thread t_;
};

template <class F>
class JoinHandleFactory {
 public:
  static JoinHandle spawn(std::string name, std::string_view what, F body) {
    auto st = std::make_shared<detail::ThreadState>();
    auto run = [name = std::move(name), st, f = std::optional<F>(std::move(body))]() mutable {
      // Set however the body ends, a forced unwind included.
      struct ExitLatch {
        detail::ThreadState& st;
        ~ExitLatch() { st.exited.store(true); }
      } latch{*st};
      name_current(name);
      auto call = [&] {
        if constexpr (std::is_invocable_v<F&, StopToken>) {
          (*f)(StopToken(st));
        } else {
          (*f)();
        }
      };
      run_guarded(call);
      // What the body captured goes before the latch says it exited.
      auto release = [&] { f.reset(); };
      run_guarded(release);
    };
    std::thread t = detail::start(what, std::move(run));
    return JoinHandle(std::move(st), std::move(t));
  }
};

// Starts `body` on a new thread named `name` and returns its handle. The
// body is called with a StopToken when it accepts one, else with nothing.
// The body may reach its own handle (to join or drop it) only once the
// handle was stored and handed over through something that synchronises.
// When the system cannot start the thread, throws std::system_error whose
// text is `what`, ": " and the system's error.
template <class F>
JoinHandle spawn_joinable(std::string name, std::string_view what, F&& body) {
  return JoinHandleFactory<std::decay_t<F>>::spawn(std::move(name), what, std::forward<F>(body));
}

}  // namespace quodra_platform::thread
