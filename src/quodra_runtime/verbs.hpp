// Verb dispatch: the integrator's verbs run on exactly one thread,
// "quodra-verbs". Everyone else queues a request, or raises the e-stop or
// hold flag, which the verb thread serves before anything queued. Every call
// is timed and its outcome reported on a queue that the verb-outcome pump
// turns into reducer events.
#pragma once

#include <atomic>
#include <condition_variable>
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

namespace quodra_gate::gate {
class GateShared;
}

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
  // ...") when the thread cannot start. With `gate`, every tick answers Hold
  // while a hold or e-stop callable runs, and a raised e-stop holds the gates
  // of the episodes opened before it for good.
  static std::unique_ptr<VerbDispatch> spawn(ControlRegistry registry, clock::RuntimeClock clock,
                                             quodra_platform::channel::Sender<VerbOutcome> outcomes,
                                             std::shared_ptr<quodra_gate::gate::GateShared> gate = nullptr);
  VerbDispatch(const VerbDispatch&) = delete;
  VerbDispatch& operator=(const VerbDispatch&) = delete;
  // Sets the stop flag and joins the verb thread (never itself).
  ~VerbDispatch();

  // Queues a request; never blocks; dropped once the verb thread is gone.
  void request(VerbRequest r) const;
  // The same for a Send taken from a buffer when the epoch was `epoch`
  // (send_epoch()): a purge, hold or e-stop since then discards it.
  void request_at(VerbRequest r, std::uint64_t epoch) const;
  // Moves on with every purge and every hold or e-stop that returns.
  std::uint64_t send_epoch() const noexcept;
  // Served before anything queued; several raises before the thread looks
  // give one call. True when the verb will be called: a flag raised before
  // the verb thread ends is served before it ends, even after stop(); false
  // once it has ended (nothing will call the verb).
  bool raise_estop() noexcept;
  bool raise_hold() noexcept;
  // Discards every queued Send not yet started (the claim that produced
  // them is gone). The verb thread also does this itself when an e-stop or
  // a hold returns (before its outcome is sent), so sends queued before or
  // during it never drive the robot; sends queued after the outcome run.
  void purge_sends() noexcept;
  // Queued requests are never served after this; the verb in progress
  // finishes, then the raised flags are served and the thread ends.
  void stop() noexcept;
  // stop(), then waits until the verb thread has ended (after its verb in
  // progress and any raised flag; a verb that never returns keeps it
  // waiting). Never waits for itself: on the verb thread it only stops.
  // Safe from several threads at once.
  void stop_and_join() noexcept;
  bool on_verb_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }
  const DispatchStats& stats() const noexcept { return *stats_; }

 private:
  struct Shared;
  struct Queue;
  VerbDispatch() = default;
  // Ends the verb thread's wait so that it looks at its flags.
  void wake() const noexcept;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<quodra_gate::gate::GateShared> gate_;
  std::shared_ptr<DispatchStats> stats_;
  // The request queue's only sending end: the verb thread sees the queue
  // disconnect once the dispatcher is gone.
  std::shared_ptr<Queue> queue_;
  quodra_platform::thread::JoinHandle thread_;
  std::thread::id thread_id_;
  // One caller joins; the others wait for it to be done.
  std::mutex join_m_;
  std::condition_variable join_cv_;
  bool joining_ = false;
  bool joined_ = false;
};

}  // namespace quodra_runtime::verbs
