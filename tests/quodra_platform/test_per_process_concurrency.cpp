// Process-wide objects after fork(): the child's is another one, free even
// when a parent thread held the parent's lock at the fork, and made from the
// parent's when its type says so; the parent keeps its own.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quodra_platform/per_process.hpp"

namespace {

namespace pp = quodra_platform::per_process;
using namespace std::chrono_literals;

struct Fresh {
  std::mutex m;
  int value = 0;
};

struct Carried {
  Carried() = default;
  Carried(pp::AfterFork, Carried& parent) : value(parent.value) {}
  std::mutex m;
  int value = 0;
};

// Sets the parent's value to 7 and forks while another thread holds its
// lock. The child's exit status: 0 when its object is another one, its lock
// free and its value `want`.
template <class T>
int fork_while_held(int want) {
  T& parent = pp::PerProcess<T>::get();
  parent.value = 7;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard lk(parent.m);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const pid_t pid = ::fork();
  if (pid == 0) {
    T& mine = pp::PerProcess<T>::get();
    const bool ok = &mine != &parent && mine.m.try_lock() && mine.value == want;
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  release = true;
  holder.join();
  EXPECT_EQ(&pp::PerProcess<T>::get(), &parent);
  return status;
}

TEST(PerProcess, AForkedChildHasAnObjectOfItsOwn) {
  EXPECT_EQ(fork_while_held<Fresh>(0), 0) << "made new";
  EXPECT_EQ(fork_while_held<Carried>(7), 0) << "made from the parent's";
}

}  // namespace
