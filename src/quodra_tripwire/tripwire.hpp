#pragma once

// Tripwires: safety rules checked on a fixed period against the latest
// observation of the robot, independently of the control loop. A rule that
// starts to fire asks for its verb (typically hold or e-stop) once, and again
// only after a pass in which it did not fire.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quodra_platform/thread.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/time.hpp"

namespace quodra_tripwire {

using quodra_types::grants::Verb;

// The observation the rules look at.
struct ObsSnapshot {
  std::optional<std::array<double, 3>> ee_position;  // end effector x, y, z
  std::optional<double> force;                       // measured force, N
  std::int64_t t_ns = 0;                             // session-monotonic time of the observation
  absl::InlinedVector<double, 16> joints;            // joint positions, rad

  bool operator==(const ObsSnapshot&) const = default;
};

// One rule: its check, its name (rules are told apart by name) and the verb
// to ask for when it fires.
struct Tripwire {
  // An axis-aligned box; the faces are inside.
  struct WorkspaceBox {
    std::array<double, 3> min{};
    std::array<double, 3> max{};
  };
  // Per joint (in joint order) a (lower, upper) limit pair; fires inside
  // `margin` of either limit.
  struct JointLimitMargin {
    double margin = 0.0;
    std::vector<std::pair<double, double>> limits;
  };
  // A measured force above `limit` newtons.
  struct ForceLimit {
    double limit = 0.0;
  };
  // An observation older than `max_age_ns`.
  struct Staleness {
    std::int64_t max_age_ns = 0;
  };
  using Kind = std::variant<WorkspaceBox, JointLimitMargin, ForceLimit, Staleness>;

  Kind kind;
  std::string name;
  Verb verb = Verb::Hold;
};

// One fired rule.
struct TripwireFire {
  std::string name;  // the rule's name
  Verb verb = Verb::Hold;
  std::string message;
  std::int64_t t_ns = 0;  // evaluation time

  bool operator==(const TripwireFire&) const = default;
};

// Fires of one evaluation; two fit without allocating.
using Fires = absl::InlinedVector<TripwireFire, 2>;

// The rules, in the order given.
class Evaluator {
 public:
  Evaluator() = default;
  Evaluator(std::vector<Tripwire> rules) : rules_(std::move(rules)) {}  // NOLINT: a rule list is an evaluator

  // The fires of snapshot `s` at session-monotonic time `now`, in rule
  // order, at most one per rule.
  Fires evaluate(const ObsSnapshot& s, std::int64_t now) const;

  const std::vector<Tripwire>& rules() const noexcept { return rules_; }

 private:
  std::vector<Tripwire> rules_;
};

// A stop flag shared by copies; false when made.
class ShutdownToken {
 public:
  ShutdownToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void shutdown() const noexcept { flag_->store(true, std::memory_order_seq_cst); }
  bool is_shutdown() const noexcept { return flag_->load(std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Where the newest observation comes from. Called from the tripwire thread only.
class ObsSource {
 public:
  virtual ~ObsSource() = default;
  // A copy of the newest snapshot, or nothing before the first.
  virtual std::optional<ObsSnapshot> latest() = 0;
};

// Where fires go. Called from the tripwire thread only.
class TripwireSink {
 public:
  virtual ~TripwireSink() = default;
  virtual void request(TripwireFire fire) = 0;
};

// The evaluation loop without its sleep: one latch per rule, set when the
// rule's fire has been requested and cleared by a pass in which the rule did
// not fire. A request that throws leaves its latch clear, so the next firing
// pass asks again.
class EvaluationLoop {
 public:
  explicit EvaluationLoop(Evaluator evaluator)
      : evaluator_(std::move(evaluator)), latched_(evaluator_.rules().size(), false) {}

  // One pass: without a snapshot nothing is evaluated and the latches stay;
  // otherwise evaluates at the clock's now and requests each newly firing rule.
  template <quodra_types::time::ClockLike C>
  void pass(const C& clock, ObsSource& source, TripwireSink& sink) {
    std::optional<ObsSnapshot> snapshot = source.latest();
    if (!snapshot) return;
    apply(evaluator_.evaluate(*snapshot, clock.stamp_now().mono.get()), sink);
  }

  bool latched(std::size_t rule) const noexcept { return latched_.at(rule); }

 private:
  void apply(const Fires& fires, TripwireSink& sink);

  Evaluator evaluator_;
  std::vector<bool> latched_;
};

// Starts the thread "quodra-tripwire": until `token` is set, one pass and
// then a sleep of `period`. Throws std::system_error with the text
// "spawn tripwire evaluator" and the system's error when the thread cannot be
// started.
template <quodra_types::time::ClockLike C>
std::thread spawn_evaluator(Evaluator evaluator, C clock, std::shared_ptr<ObsSource> source,
                            std::shared_ptr<TripwireSink> sink, std::chrono::nanoseconds period,
                            ShutdownToken token) {
  return quodra_platform::thread::spawn(
      "quodra-tripwire", "spawn tripwire evaluator",
      [loop = EvaluationLoop(std::move(evaluator)), clock = std::move(clock), source = std::move(source),
       sink = std::move(sink), period, token = std::move(token)]() mutable {
        while (!token.is_shutdown()) {
          // A failing source or sink costs one pass, not the safety thread.
          try {
            loop.pass(clock, *source, *sink);
          } catch (...) {
          }
          std::this_thread::sleep_for(period);
        }
      });
}

// Number forms of the fire messages, exposed for tests.
namespace detail {
// quodra_types::text::number_debug: shortest decimal that reads back to
// `v`, never in exponent form; a whole number gets ".0"; "NaN", "inf" and
// "-inf" otherwise.
std::string shortest_decimal(double v);
}  // namespace detail

}  // namespace quodra_tripwire
