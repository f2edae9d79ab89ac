// Waits on the core that Ctrl-C can reach. A blocking core call runs on a
// thread of its own while the caller waits for it in short slices with the
// interpreter lock released, running Python's signal handlers between
// slices (they run only on the main thread, and only while it holds the
// lock). What the call was asked to do stands when a handler raises: the
// call thread carries on and finishes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "py.hpp"
#include "quodra_platform/thread.hpp"

namespace quodra_sdk_shim::wait {

// The longest a caller goes without looking at its signal handlers.
inline constexpr std::chrono::milliseconds SLICE{50};

// A Python exception a signal handler raised, held while a wait finishes.
class Latched {
 public:
  explicit operator bool() const noexcept { return static_cast<bool>(held_); }
  // Sets the held exception again and unwinds to the entry point's guard.
  [[noreturn]] void raise() { held_.raise(); }
  // Runs the pending signal handlers (lock held). The first error a handler
  // raises is held; a later one is dropped. True when an error is held.
  bool check_signals() noexcept;
  // Holds the pending Python exception as check_signals does a handler's.
  void keep_pending() noexcept;

 private:
  py::HeldError held_;
};

// Whether the calling thread is the interpreter's main thread, which the
// module's import learns (learn_main_thread).
void learn_main_thread();
bool on_main_thread() noexcept;

// How long a wait of shutdown goes before it says what it waits for.
inline constexpr std::chrono::seconds SLOW_WAIT{5};

// Says once, after SLOW_WAIT, that a wait is slow.
class SlowWatch {
 public:
  // True the first time it is asked once SLOW_WAIT has passed since it was made.
  bool due() noexcept {
    if (warned_ || std::chrono::steady_clock::now() - since_ < SLOW_WAIT) return false;
    warned_ = true;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool warned_ = false;
};

// Waits in slices until `done_within(slice)` (which waits at most `slice`
// with the interpreter lock released) says the wait is over. Between
// slices, when `interruptible`, a signal handler's error is raised at once;
// `on_slow` runs once (lock held) when the wait passes SLOW_WAIT.
template <class Done, class Slow>
void in_slices(Done&& done_within, bool interruptible, Slow&& on_slow) {
  Latched latched;
  SlowWatch slow;
  while (!done_within(SLICE)) {
    if (interruptible && latched.check_signals()) latched.raise();
    if (slow.due()) on_slow();
  }
}

// Calls started and not yet finished, counted so that interpreter exit can
// wait for them.
void call_started() noexcept;
void call_finished() noexcept;
// Waits in slices until every started call finished; on the main thread a
// signal handler's error is raised at once. `on_slow` runs once (lock held)
// when the wait passes SLOW_WAIT.
void wait_for_calls(void (*on_slow)());

// In a forked child: the thread that forked is the main one (see forked.hpp).
void after_fork_in_child() noexcept;

// One started call in that count, given back exactly once by its last
// owner: the call thread's body when it ran, else the start that failed,
// however it failed.
class Counted {
 public:
  Counted() noexcept { call_started(); }
  Counted(Counted&& o) noexcept : owned_(std::exchange(o.owned_, false)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (owned_) call_finished();
  }

 private:
  bool owned_ = true;
};

// Test hook: the next `n` starts of a call thread fail as out of memory
// would, after the call was counted.
void fail_next_starts(long n) noexcept;
// Throws std::bad_alloc while such failures are asked for.
void maybe_fail_start();

// One blocking call on a thread of its own; its result is kept until read.
// An empty result means the call ended by an exception.
template <class T>
class Call {
 public:
  // Starts `work` (returning T) on a thread named `name`. When the thread
  // cannot be started, raises RuntimeError with `what`, ": " and the
  // system's error text.
  template <class F>
  static Call start(std::string name, const char* what, F work) {
    Call c;
    c.st_ = std::make_shared<State>();
    Counted counted;
    try {
      maybe_fail_start();
      quodra_platform::thread::spawn(std::move(name), what,
                                     [st = c.st_, work = std::optional<F>(std::move(work)),
                                      counted = std::move(counted)]() mutable {
                                       // Finished even when `work` throws.
                                       struct Done {
                                         State& st;
                                         Counted counted;  // given back after the waiters hear
                                         ~Done() {
                                           {
                                             std::lock_guard lk(st.m);
                                             st.done = true;
                                           }
                                           st.cv.notify_all();
                                         }
                                       } done{*st, std::move(counted)};
                                       // What `work` holds (a session handle, say) goes before
                                       // the waiter hears: it may be the last reference. Reset in
                                       // place, not moved out: a const capture would be copied.
                                       struct Drop {
                                         std::optional<F>& work;
                                         ~Drop() { work.reset(); }
                                       } drop{work};
                                       T out = (*work)();
                                       std::lock_guard lk(st->m);
                                       st->result.emplace(std::move(out));
                                     })
          .detach();
    } catch (const std::system_error& e) {
      py::raise(PyExc_RuntimeError, std::string(what) + ": " + e.code().message());
    }
    return c;
  }

  // As start on the main thread, the only one Python runs signal handlers
  // on. Any other thread runs `work` itself, with the interpreter lock
  // released: it may be a session thread (a hook calling shutdown) that a
  // call thread would wait on.
  template <class F>
  static Call start_or_run(std::string name, const char* what, F work) {
    if (on_main_thread()) return start(std::move(name), what, std::move(work));
    Call c;
    c.st_ = std::make_shared<State>();
    {
      // What `work` holds goes with the lock released too.
      py::Unlocked unlocked;
      F f = std::move(work);
      c.st_->result.emplace(f());
    }
    c.st_->done = true;
    return c;
  }

  // Waits at most `slice` with the interpreter lock released; true once the
  // call has finished.
  bool wait_slice(std::chrono::milliseconds slice) const {
    py::Unlocked unlocked;
    std::unique_lock lk(st_->m);
    return st_->cv.wait_for(lk, slice, [&] { return st_->done; });
  }

  // Waits for the end without a bound (lock released, no signals looked at).
  void wait_all() const {
    py::Unlocked unlocked;
    std::unique_lock lk(st_->m);
    st_->cv.wait(lk, [&] { return st_->done; });
  }

  // After the call finished: what it returned (moved out).
  std::optional<T> take() const {
    std::lock_guard lk(st_->m);
    return std::move(st_->result);
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> result;
  };
  std::shared_ptr<State> st_;
};

// Waits for `call` in slices. A signal handler's error is raised at once;
// the call carries on by itself.
template <class T>
std::optional<T> finish(const Call<T>& call) {
  Latched latched;
  while (!call.wait_slice(SLICE)) {
    if (latched.check_signals()) latched.raise();
  }
  return call.take();
}

// Waits for `call` in slices until it has finished, whatever the signal
// handlers raise: once one has raised (its error is in `latched`, for the
// caller to raise), `on_interrupt` runs after every slice, to hurry the call
// to its end.
template <class T, class F>
std::optional<T> finish_then_raise(const Call<T>& call, Latched& latched, F on_interrupt) {
  while (!call.wait_slice(SLICE)) {
    if (latched.check_signals()) on_interrupt();
  }
  return call.take();
}

// `work(handle)` on a call thread named "quodra-py-call", waited for by
// `finish`. `what` names the operation in errors ("the jog").
template <class H, class F>
auto call_with(H handle, const char* what, F work) {
  using T = std::invoke_result_t<F&, const H&>;
  const std::string name(what);
  std::optional<T> out = finish(Call<T>::start_or_run("quodra-py-call", ("failed to start " + name).c_str(),
                                               [handle = std::move(handle), work = std::move(work)]() mutable {
                                                 return work(std::as_const(handle));
                                               }));
  if (!out) py::raise(PyExc_RuntimeError, name + " ended without a result");
  return std::move(*out);
}

}  // namespace quodra_sdk_shim::wait
