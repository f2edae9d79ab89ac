// The descriptor pool is built once, by whichever thread asks first, and is
// then shared; the JSON functions may run on any threads at once.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
