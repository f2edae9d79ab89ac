// deps: quodra_runtime
// Session figures, printed and never asserted:
// - an idle session's build and shutdown (target: shutdown <= 50 ms);
// - start_episode_with to Ready with no pre-reset (target <= 5 ms);
// - resident memory (VmRSS) of a session with one open, recording episode
//   (target <= 64 MB).
// A percentile harness: each figure is taken many times and reported as
// p50 / p90 / p99 / max. The recording episode's gate records are drained by
// the reducer as in service; `records_dropped` is reported, and a figure taken
// while records were dropped is void.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "quodra_runtime/session.hpp"
#include "quodra_sidecar/json.hpp"

namespace {

using namespace quodra_runtime;
using namespace quodra_runtime::session;
using Clock = std::chrono::steady_clock;

constexpr const char* ROBOT_JSON = R"({
  "name": "bench-arm", "robotId": "bench-arm-1", "cellId": "bench-cell",
  "actionSpace": {
    "jointPosition": {"joints": [{"name": "j1"}, {"name": "j2"}, {"name": "j3"}, {"name": "j4"},
                                 {"name": "j5"}, {"name": "j6"}, {"name": "j7"}]},
    "rateHz": 100,
    "chunking": {"horizonSteps": 1, "replan": "REPLAN_POLICY_IMMEDIATE", "interpolation": "INTERPOLATION_LINEAR"}
  },
  "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"}]
})";

class Ok final : public verbs::UnitVerb {
 public:
  verbs::VerbResult call() override { return verbs::VerbResult::success(); }
};
class SendOk final : public verbs::SendVerb {
 public:
  verbs::VerbResult send(const quodra_types::action::ActionChunk&) override { return verbs::VerbResult::success(); }
};

quodra::v0::RobotDescription robot() {
  auto r = quodra_sidecar::json::message_from_json<quodra::v0::RobotDescription>("quodra.v0.RobotDescription",
                                                                                  ROBOT_JSON);
  if (!r) {
    std::fprintf(stderr, "robot: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return *r;
}

Session build(const std::optional<std::filesystem::path>& dir) {
  verbs::ControlRegistry control;
  control.send = std::make_shared<SendOk>();
  control.hold = std::make_shared<Ok>();
  control.estop = verbs::EstopEntry{std::make_shared<Ok>(), false, std::nullopt};
  SessionBuilder b("bench");
  b.robot(robot()).control(std::move(control));
  if (dir) b.recording_dir(*dir);
  auto s = std::move(b).build();
  if (!s) {
    std::fprintf(stderr, "build: %s\n", s.error().display().c_str());
    std::exit(1);
  }
  return *s;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v, const char* target) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  std::printf("%-44s n=%-4zu p50=%8.3f ms  p90=%8.3f ms  p99=%8.3f ms  max=%8.3f ms  (target %s)\n", what, v.size(),
              at(0.5), at(0.9), at(0.99), v.back(), target);
}

long vm_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  // 1. Idle build and shutdown.
  {
    std::vector<double> builds, shutdowns, releases;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = Clock::now();
      std::optional<Session> s = build(std::nullopt);
      const auto t1 = Clock::now();
      s->shutdown();
      const auto t2 = Clock::now();
      s.reset();  // the verb thread is joined with the last handle
      const auto t3 = Clock::now();
      builds.push_back(ms(t1 - t0));
      shutdowns.push_back(ms(t2 - t1));
      releases.push_back(ms(t3 - t2));
    }
    report("idle session: build", builds, "-");
    report("idle session: shutdown", shutdowns, "<= 50 ms");
    report("idle session: last handle released", releases, "-");
  }

  // 2. start_episode_with to Ready, no pre-reset.
  {
    Session s = build(std::nullopt);
    std::vector<double> starts;
    for (int i = 0; i < 300; ++i) {
      const auto t0 = Clock::now();
      auto ep = s.start_episode_with("bench", {});
      const auto t1 = Clock::now();
      if (!ep) {
        std::fprintf(stderr, "start: %s\n", ep.error().display().c_str());
        return 1;
      }
      starts.push_back(ms(t1 - t0));
      s.terminate_episode(ep->id(), quodra_fsm::episode::Outcome::Success, "next");
    }
    report("start_episode_with to Ready (no pre-reset)", starts, "<= 5 ms");
    s.shutdown();
  }

  // 3. Resident memory with one open, recording episode.
  {
    char tmpl[] = "/tmp/quodra-bench-session-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path dir(tmpl);
    const long before = vm_rss_kb();
    Session s = build(dir / "rec");
    auto ep = s.start_episode_with("memory", {});
    if (!ep) return 1;
    const std::vector<double> joints = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    // Ten seconds of a 100 Hz loop, ticked as fast as the reducer keeps up.
    for (int i = 0; i < 1000; ++i) {
      ep->gate(joints, std::span<const double>(joints));
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long during = vm_rss_kb();
    const std::uint64_t dropped = ep->records_dropped();
    std::printf("%-44s VmRSS=%ld kB (process before the session: %ld kB; session's share: %ld kB)  records_dropped=%llu%s  (target <= 64 MB)\n",
                "one open recording episode", during, before, during - before,
                static_cast<unsigned long long>(dropped), dropped ? "  void" : "");
    s.terminate_episode(ep->id(), quodra_fsm::episode::Outcome::Success, "done");
    s.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
