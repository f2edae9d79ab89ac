#include "quodra_platform/thread.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "quodra_platform/per_process.hpp"

namespace quodra_platform::thread {

std::string os_name(std::string_view full) {
  return std::string(full.substr(0, OS_NAME_MAX));
}

void name_current(std::string_view full) {
  const std::string n = os_name(full);
  (void)::pthread_setname_np(::pthread_self(), n.c_str());
}

std::string current_os_name() {
  char buf[OS_NAME_MAX + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

namespace detail {
namespace {

// How long the reaper waits for more work before it ends.
constexpr auto REAPER_IDLE = std::chrono::milliseconds(100);
// How long process exit waits for a busy reaper.
constexpr auto REAPER_EXIT_WAIT = std::chrono::seconds(1);

// The reaper joins threads that could not join themselves. It runs only
// while it has work; the thread object of a reaper that went idle is joined
// by whoever starts the next one, or at process exit.
class Reaper {
 public:
  void hand_over(std::thread t) noexcept {
    std::thread previous;
    try {
      std::lock_guard lk(m_);
      pending_.push_back(std::move(t));
      if (running_) {
        cv_.notify_all();
        return;
      }
      // The previous reaper has left its loop: only its return remains.
      previous = std::move(worker_);
      try {
        worker_ = std::thread([this] { loop(); });
      } catch (...) {
        worker_ = std::move(previous);
        t = std::move(pending_.back());
        pending_.pop_back();
        throw;
      }
      running_ = true;
    } catch (...) {
      // No reaper can be had (no memory, no thread): the thread is on its
      // way out, so letting it go is the least harm.
      if (t.joinable()) t.detach();
      return;
    }
    if (previous.joinable()) previous.join();
  }

  // Process exit: let a busy reaper finish for a bounded time, then join it.
  // A reaper still busy after that (a handed-over thread that does not end)
  // is left alone rather than holding up the exit.
  void at_exit() {
    std::unique_lock lk(m_);
    exiting_ = true;
    cv_.notify_all();
    if (!done_.wait_for(lk, REAPER_EXIT_WAIT, [&] { return !running_; })) return;
    std::thread last = std::move(worker_);
    lk.unlock();
    if (last.joinable()) last.join();
  }

 private:
  void loop() {
    name_current("quodra-reaper");
    std::unique_lock lk(m_);
    for (;;) {
      if (pending_.empty()) {
        if (!exiting_) cv_.wait_for(lk, REAPER_IDLE, [&] { return !pending_.empty() || exiting_; });
        if (pending_.empty()) {
          running_ = false;
          done_.notify_all();
          return;
        }
      }
      std::thread t = std::move(pending_.front());
      pending_.pop_front();
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::thread> pending_;
  std::thread worker_;
  bool running_ = false;
  bool exiting_ = false;
};

// Never destroyed: a thread object still held at exit must not meet
// std::thread's destructor (std::terminate). A forked child has a reaper of
// its own: the parent's may be locked, or counted as running, by a thread
// the child does not have.
Reaper& reaper() { return per_process::PerProcess<Reaper>::get(); }

struct ReaperAtExit {
  ~ReaperAtExit() { reaper().at_exit(); }
} g_reaper_at_exit;

}  // namespace

void hand_to_reaper(std::thread t) noexcept {
  if (!t.joinable()) return;
  reaper().hand_over(std::move(t));
}

}  // namespace detail

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    if (t_.joinable()) request_stop();
    join();
    st_ = std::move(o.st_);
    t_ = std::move(o.t_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (t_.joinable()) request_stop();
  join();
}

void JoinHandle::request_stop() noexcept {
  if (st_) st_->stop.store(true);
}

bool JoinHandle::stop_requested() const noexcept { return st_ && st_->stop.load(); }

bool JoinHandle::exited() const noexcept { return st_ && st_->exited.load(); }

bool JoinHandle::is_current() const noexcept {
  return t_.joinable() && t_.get_id() == std::this_thread::get_id();
}

void JoinHandle::join() noexcept {
  if (!t_.joinable()) return;
  if (is_current()) {
    detail::hand_to_reaper(std::move(t_));
    return;
  }
  try {
    t_.join();
  } catch (...) {
    // join fails only for a thread that is not joinable or is this one,
    // both ruled out above.
  }
}

}  // namespace quodra_platform::thread
