// Verb dispatch: the integrator's verbs run on exactly one thread,
// "quodra-verbs". Everyone else queues a request, or raises the e-stop or
// hold flag, which the verb thread serves before anything queued. Every call
// is timed and its outcome reported on a queue that the verb-outcome pump
// turns into reducer events.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/verb.hpp"

namespace quodra_runtime::verbs {

using quodra_types::grants::Verb;
using quodra_types::verb::VerbRequest;

// What a verb callable returns: success, or failure with a text.
struct VerbResult {
  bool ok = true;
  std::string error;  // when !ok
  static VerbResult success() { return {}; }
  static VerbResult failure(std::string text) { return {false, std::move(text)}; }
};

class SendVerb {
 public:
  virtual ~SendVerb() = default;
  virtual VerbResult send(const quodra_types::action::ActionChunk& chunk) = 0;
};

class UnitVerb {
 public:
  virtual ~UnitVerb() = default;
  virtual VerbResult call() = 0;
};

struct EstopEntry {
  std::shared_ptr<UnitVerb> verb;
  bool hardware = false;
  std::optional<std::int64_t> latency_bound_ns;
};

struct ControlRegistry {
  std::optional<EstopEntry> estop;
  std::shared_ptr<SendVerb> send;
  std::shared_ptr<UnitVerb> hold;
  std::shared_ptr<UnitVerb> resume;
  std::shared_ptr<UnitVerb> home;
};

struct VerbOutcome {
  enum class Result : std::uint8_t { Success, NoCallback, Failed, Caught };
  Result result = Result::Success;
  std::string error;  // the callable's failure text (Failed)
  std::int64_t latency_ns = 0;
  std::int64_t completed_at_ns = 0;  // session-monotonic, just after the call
  Verb verb = Verb::Send;
};

// At most 256 dispatch latencies, oldest first; written by the verb thread.
class DispatchStats {
 public:
  static constexpr std::size_t CAPACITY = 256;
  void record(std::uint64_t latency_ns);
  std::vector<std::uint64_t> snapshot() const;

 private:
  mutable std::mutex m_;
  std::deque<std::uint64_t> latencies_;
};

class VerbDispatch {
 public:
  // Starts "quodra-verbs"; throws std::system_error ("spawn verb dispatch:
  // ...") when the thread cannot start.
  static std::unique_ptr<VerbDispatch> spawn(ControlRegistry registry, clock::RuntimeClock clock,
                                             quodra_platform::channel::Sender<VerbOutcome> outcomes);
  VerbDispatch(const VerbDispatch&) = delete;
  VerbDispatch& operator=(const VerbDispatch&) = delete;
  // Sets the stop flag and joins the verb thread (never itself).
  ~VerbDispatch();

  // Queues a request; never blocks; dropped once the verb thread is gone.
  void request(VerbRequest r) const;
  // Served before anything queued; several raises before the thread looks
  // give one call.
  void raise_estop() noexcept;
  void raise_hold() noexcept;
  // Discards every queued Send not yet started (the claim that produced
  // them is gone). The verb thread also does this itself when an e-stop or
  // a hold returns (before its outcome is sent), so sends queued before or
  // during it never drive the robot; sends queued after the outcome run.
  void purge_sends() noexcept;
  // Requests and raises after this are never served.
  void stop() noexcept;
  const DispatchStats& stats() const noexcept { return *stats_; }

 private:
  struct Shared;
  struct Queue;
  VerbDispatch() = default;
  // Ends the verb thread's wait so that it looks at its flags.
  void wake() const noexcept;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<DispatchStats> stats_;
  // The request queue's only sending end: the verb thread sees the queue
  // disconnect once the dispatcher is gone.
  std::shared_ptr<Queue> queue_;
  quodra_platform::thread::JoinHandle thread_;
};

}  // namespace quodra_runtime::verbs
