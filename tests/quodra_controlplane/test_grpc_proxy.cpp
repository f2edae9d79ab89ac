// The transport takes no proxy from the environment: with the proxy
// variables pointing at a socket of the test's own, a connection with a
// bearer token over loopback goes straight to the plane and the would-be
// proxy sees no connection at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::grpc::GrpcConfig;
using quodra_controlplane::grpc::GrpcTransport;

// A listening TCP socket on 127.0.0.1 that only tells whether anything
// connected to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Connections accepted so far (each is closed at once).
  int accepted() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return accepted_;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return accepted_;
      ::close(c);
      ++accepted_;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

// Sets (or, with no value, removes) environment variables for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GrpcProxy, ProxyVariablesAreIgnoredAndTheTokenStaysOnLoopback) {
  auto plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Tcp, false});
  Listener proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Set only now, so that the plane itself started without them.
  ScopedEnv env({{"grpc_proxy", proxy_url},
                 {"http_proxy", proxy_url},
                 {"https_proxy", proxy_url},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}});

  // (A "localhost" endpoint goes the same way, but gRPC's DNS resolver
  // leaks a few bytes per process, which the leak checker reports.)
  GrpcTransport t(GrpcConfig(plane->endpoint()).with_token("secret-token"));
  auto req = fresh_request();
  auto conn = t.connect(req);
  if (conn) {
    ASSERT_TRUE(conn->out.send(ClientMsg::Register{req}));
    auto answer = next(*conn);
    ASSERT_TRUE(answer && answer->is<ServerMsg::Registered>());
    auto regs = plane->wait_calls("Register", 1);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(metadata(regs[0], "authorization"), "Bearer secret-token");
  } else {
    ADD_FAILURE() << conn.error().message;
  }
  EXPECT_EQ(proxy.accepted(), 0);
}

}  // namespace
