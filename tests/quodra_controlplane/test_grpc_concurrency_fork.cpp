// A forked child of a process that had started gRPC: a transport made there
// touches nothing of gRPC (whose threads stayed in the parent) and refuses
// each attempt at once, saying why, instead of waiting on a connection that
// cannot come up.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support_grpc_conn.hpp"

namespace {

using quodra_controlplane::grpc::GrpcConfig;
using quodra_controlplane::grpc::GrpcTransport;
using quodra_controlplane::grpc::parent_with_grpc;

TEST(GrpcFork, AChildOfAProcessThatStartedGrpcRefusesEveryAttempt) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's ASan runtime does not hold its allocator's lock across
  // fork(): a child forked while one of gRPC's threads allocates can wait for
  // ever in its first allocation. The TSan run keeps the check.
  GTEST_SKIP() << "ASan's allocator is not fork-safe here";
#endif
  GrpcTransport started(GrpcConfig("unix:/nonexistent/plane.sock"));
  EXPECT_FALSE(parent_with_grpc().has_value());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit codes, not assertions: the child leaves at once.
    const auto recorded = parent_with_grpc();
    if (!recorded || *recorded != parent) ::_exit(1);
    GrpcTransport t(GrpcConfig("unix:/nonexistent/plane.sock"));
    auto refused = t.connect(fresh_request());
    const std::string want = "this process is a forked child of process " + std::to_string(parent) +
                             ", which had started gRPC; gRPC does not survive fork(), so no connection can be "
                             "made here";
    ::_exit(!refused && refused.error().message == want ? 0 : 2);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
