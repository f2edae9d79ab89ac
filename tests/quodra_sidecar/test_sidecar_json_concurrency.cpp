// The descriptor pool is built once, by whichever thread asks first, and is
// then shared; the JSON functions may run on any threads at once. A forked
// child uses them whatever another thread was doing with them at the fork.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quodra/v0/descriptors.pb.h"
#include "quodra_sidecar/json.hpp"

namespace {

namespace v0 = quodra::v0;
namespace sj = quodra_sidecar::json;

TEST(SidecarJsonConcurrency, FirstUseFromManyThreads) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const google::protobuf::Descriptor*> seen(kThreads);
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      seen[i] = *sj::descriptor("quodra.v0.RobotDescription");
      v0::RobotDescription robot;
      robot.set_name("arm-" + std::to_string(i));
      for (int k = 0; k < 50; ++k) {
        auto json = sj::message_to_json("quodra.v0.RobotDescription", robot);
        auto back = sj::message_from_json<v0::RobotDescription>("quodra.v0.RobotDescription", *json);
        ASSERT_TRUE(back.has_value());
        texts[i] = *json;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(texts[i], "{\"name\":\"arm-" + std::to_string(i) + "\"}");
  }
}

// The child's pool is its own: the parent's factory locks its table on every
// use, and a parent thread may hold that lock at the fork.
TEST(SidecarJsonConcurrency, AForkedChildHasAPoolOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's ASan runtime does not hold its allocator's lock across
  // fork(): a child forked while the writer allocates can wait for ever in
  // its first allocation. The TSan run keeps the check.
  GTEST_SKIP() << "ASan's allocator is not fork-safe here";
#endif
  constexpr int kForks = 8;
  constexpr auto kChildBound = std::chrono::seconds(10);
  // What a session makes before it starts any thread.
  quodra_types::pb::load_descriptors();
  sj::load_pool();
  const google::protobuf::Descriptor* parents = *sj::descriptor("quodra.v0.RobotDescription");
  v0::RobotDescription robot;
  robot.set_name("arm");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) (void)sj::message_to_json("quodra.v0.RobotDescription", robot);
  });
  std::vector<pid_t> children;
  for (int i = 0; i < kForks; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Exit codes, not assertions: the child leaves at once.
      if (*sj::descriptor("quodra.v0.RobotDescription") == parents) ::_exit(1);
      auto json = sj::message_to_json("quodra.v0.RobotDescription", robot);
      if (!json) ::_exit(2);
      auto back = sj::message_from_json<v0::RobotDescription>("quodra.v0.RobotDescription", *json);
      ::_exit(back && back->name() == "arm" ? 0 : 3);
    }
    if (pid > 0) children.push_back(pid);
  }
  stop = true;
  writer.join();
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kForks));
  const auto end = std::chrono::steady_clock::now() + kChildBound;
  for (const pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "a child never finished";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(*sj::descriptor("quodra.v0.RobotDescription"), parents);
}

}  // namespace
