// A session reaching the test plane over TLS on loopback, through the real
// client and gRPC transport. The transport trusts the operating system's
// store of root certificates and nothing else; to trust the plane's fresh
// self-signed certificate without touching the machine, this process moves
// into a private mount namespace and replaces the store's bundle there with
// the system bundle plus that certificate. Nothing reads an environment
// variable. Where the system refuses a private namespace the tests skip.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plane_fixture.hpp"

namespace {

using namespace planefix;

// Where the transport reads the system's trusted roots first.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

class PrivateTrustStore {
 public:
  // Enters the namespace once per process (it must still be single
  // threaded then); the reason when that is impossible.
  static std::optional<std::string> enter() {
    static const std::optional<std::string> result = []() -> std::optional<std::string> {
      if (!std::filesystem::exists(kSystemBundle)) return std::string("no ").append(kSystemBundle);
      std::ifstream in(kSystemBundle);
      std::stringstream text;
      text << in.rdbuf();
      system_pem() = text.str();
      if (::unshare(CLONE_NEWNS) != 0) {
        const int first = errno;
        // Unprivileged: a user namespace of our own grants the mount.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
          return std::string("unshare: ") + std::strerror(first) + " / " + std::strerror(errno);
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + std::strerror(errno);
      }
      return std::nullopt;
    }();
    return result;
  }

  // The bundle the transport reads is the system's plus `pem`. One file,
  // mounted once and rewritten after (a mount over a removed file could not
  // be replaced); it is removed when the process ends.
  static void trust(const std::string& pem) {
    static const struct Bundle {
      std::string path = std::filesystem::temp_directory_path() /
                         ("quodra-trust-" + std::to_string(::getpid()) + ".pem");
      ~Bundle() { std::filesystem::remove(path); }
    } bundle;
    static bool mounted = false;
    std::ofstream(bundle.path, std::ios::trunc) << system_pem() << "\n" << pem;
    if (!mounted) {
      ASSERT_EQ(::mount(bundle.path.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      mounted = true;
    }
  }

 private:
  static std::string& system_pem() {
    static std::string pem;
    return pem;
  }
};

#define ENTER_PRIVATE_TRUST_STORE()                                           \
  do {                                                                        \
    if (auto why = PrivateTrustStore::enter()) GTEST_SKIP() << *why;          \
  } while (0)

std::unique_ptr<TestPlane> tls_plane() {
  return TestPlane::start(TestPlane::Options{TestPlane::Listen::Tcp, true});
}

// Waits until the reducer has heard that the plane is unreachable.
bool plane_unreachable(PlaneSession& ps) {
  return poll_until([&] {
    const auto st = ps.session.status();
    return st.gate_mode.has_value() && !st.plane_connected;
  });
}

TEST(PlaneTls, ATrustedConnectionCarriesTheToken) {
  ENTER_PRIVATE_TRUST_STORE();
  auto plane = tls_plane();
  ASSERT_EQ(plane->endpoint().rfind("https://127.0.0.1:", 0), 0u);
  PrivateTrustStore::trust(plane->ok(R"({"op": "cert"})")["pem"].str());
  PlaneSession ps({{"quodra.v0.plane.acks"}, "tok-tls"}, std::move(plane));
  ASSERT_TRUE(ps.registered());
  for (const auto* method : {"Register", "GateActions", "Heartbeat"}) {
    const auto calls = ps.plane->wait_calls(method, 1);
    ASSERT_FALSE(calls.empty()) << method;
    EXPECT_EQ(grpcplane::metadata(calls[0], "authorization"), "Bearer tok-tls") << method;
  }
}

TEST(PlaneTls, ACertificateForAnotherHostIsRefused) {
  ENTER_PRIVATE_TRUST_STORE();
  auto plane = tls_plane();
  // Trusted, but issued to another name than the one dialled.
  PrivateTrustStore::trust(plane->ok(R"({"op": "tls_identity", "names": ["plane.other.example"]})")["pem"].str());
  PlaneSession ps({{}, "tok-tls"}, std::move(plane));
  ASSERT_TRUE(plane_unreachable(ps));
  EXPECT_FALSE(ps.session.status().plane_registered);
  EXPECT_TRUE(ps.plane->calls().empty());  // not one call got through
}

TEST(PlaneTls, AnUntrustedCertificateIsRefused) {
  ENTER_PRIVATE_TRUST_STORE();
  PlaneSession ps({{}, "tok-tls"}, tls_plane());  // its certificate is in no store
  ASSERT_TRUE(plane_unreachable(ps));
  EXPECT_FALSE(ps.session.status().plane_registered);
  EXPECT_TRUE(ps.plane->calls().empty());
}

}  // namespace
