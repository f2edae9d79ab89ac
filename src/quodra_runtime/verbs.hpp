// Verb dispatch: the integrator's verbs run on one thread, "quodra-verbs",
// but for the e-stop, which has a thread of its own, "quodra-estop", so that
// it never waits behind another verb's callable. Everyone else queues a
// request, or raises the e-stop or hold flag; the hold is served before
// anything queued. Every call is timed and its outcome reported on a queue
// that the verb-outcome pump turns into reducer events. A callable that has
// run for 5 s is said once, and again when it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// The verb thread's last look before a `send`: false when the step may
// not go (the SDK holds or stops the robot, the step was discarded, the
// check refuses it).
class LastLook {
 public:
  virtual bool may_send() = 0;
  // Right before `send` is entered, after a look that said yes: an e-stop
  // raised on a thread of its own between the two returns only after this.
  virtual void entering() noexcept {}

 protected:
  ~LastLook() = default;
};

class SendVerb {
 public:
  virtual ~SendVerb() = default;
  virtual VerbResult send(const quodra_types::action::ActionChunk& chunk) = 0;
  // Takes `look` right before entering `send`, with nothing in between that
  // lets an e-stop's or a hold's requester, or `estop`, run unseen (a
  // binding takes it under the lock its callables run under); none when
  // the look said no.
  virtual std::optional<VerbResult> send_looked(const quodra_types::action::ActionChunk& chunk, LastLook& look) {
    if (!look.may_send()) return std::nullopt;
    look.entering();
    return send(chunk);
  }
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
  // An e-stop whose request was told when it was made (on_estop_request):
  // this outcome only says how its call went.
  bool stop_told = false;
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

// Looks at each step right before `send` gets it, on the verb thread: a
// step it refuses is not sent.
class SendCheck {
 public:
  virtual ~SendCheck() = default;
  virtual bool admit(const quodra_types::action::ActionChunk& chunk) = 0;
  // How the `send` of an admitted step went (`error` when it failed).
  virtual void settled(const quodra_types::action::ActionChunk&, const VerbResult&) {}
};

// A callable running this long is said.
inline constexpr std::chrono::nanoseconds LONG_CALL{5'000'000'000};

class VerbDispatch {
 public:
  // Starts "quodra-verbs" and "quodra-estop"; throws std::system_error
  // ("spawn verb dispatch: ...") when a thread cannot start. The gate's halt
  // word (a private one without `gate`) says while `hold` or `estop` runs,
  // counts the e-stops and carries the send epoch: every tick answers Hold
  // meanwhile, and a raised e-stop holds the gates of the episodes opened
  // before it returned for good. `check` (may be null) sees each step
  // before `send`.
  static std::unique_ptr<VerbDispatch> spawn(ControlRegistry registry, clock::RuntimeClock clock,
                                             quodra_platform::channel::Sender<VerbOutcome> outcomes,
                                             std::shared_ptr<quodra_gate::gate::GateShared> gate = nullptr,
                                             std::shared_ptr<SendCheck> check = nullptr,
                                             std::chrono::nanoseconds long_call = LONG_CALL);
  VerbDispatch(const VerbDispatch&) = delete;
  VerbDispatch& operator=(const VerbDispatch&) = delete;
  // Sets the stop flag and joins the verb thread (never itself).
  ~VerbDispatch();

  // Queues a request; never blocks; dropped once the verb thread is gone.
  void request(VerbRequest r) const;
  // The same for a Send taken from a buffer when the epoch was `epoch`
  // (send_epoch()): a purge, hold or e-stop since then discards it.
  void request_at(VerbRequest r, std::uint64_t epoch) const;
  // Moves on with every purge, every e-stop request and every hold that
  // returns.
  std::uint64_t send_epoch() const noexcept;
  // The e-stop: its own thread calls `estop` at once, whatever other verb
  // runs; from the request on no `send` begins and the steps buffered for
  // the gate are discarded. The hold: served by the verb thread before
  // anything queued. Several raises before the thread looks give one call.
  // True when the verb will be called: a flag raised before the threads end
  // is served before they end, even after stop(); false once they have
  // ended (nothing will call the verb; an e-stop still holds the gates).
  // `tell`: the request is told to on_estop_request's listener (the state
  // machine, which commands the e-stop itself, passes false).
  bool raise_estop(bool tell = true) const noexcept;
  bool raise_hold() noexcept;
  // Called on every told e-stop request, as it is made, before `estop` can
  // be entered; never after the threads have ended. Set once, before any
  // raise; must not wait for the interpreter lock.
  void on_estop_request(std::function<void()> listener);
  // How many requests have been told to that listener so far.
  std::uint64_t estops_told() const noexcept;
  // Discards every queued Send not yet started (the claim that produced
  // them is gone). A hold that returns and an e-stop request do this too
  // (before the outcome is sent), so sends queued before or during them
  // never drive the robot; sends queued after the outcome run.
  void purge_sends() noexcept;
  // Queued requests are never served after this; the verb in progress
  // finishes, then the raised flags are served and the thread ends.
  void stop() noexcept;
  // stop(), then waits until both threads have ended (after the verb in
  // progress and any raised flag; a verb that never returns keeps it
  // waiting, and is said). Never waits for itself: on either thread it only
  // stops. Safe from several threads at once.
  void stop_and_join() noexcept;
  bool on_verb_thread() const noexcept {
    const auto me = std::this_thread::get_id();
    return me == thread_id_ || me == estop_thread_id_;
  }
  const std::shared_ptr<quodra_gate::gate::GateShared>& gate() const noexcept { return gate_; }
  const DispatchStats& stats() const noexcept { return *stats_; }

  // The threads' shared state (verbs.cpp).
  struct Shared;

 private:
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
  quodra_platform::thread::JoinHandle estop_thread_;
  std::thread::id thread_id_;
  std::thread::id estop_thread_id_;
  // One caller joins; the others wait for it to be done.
  std::mutex join_m_;
  std::condition_variable join_cv_;
  bool joining_ = false;
  bool joined_ = false;
};

}  // namespace quodra_runtime::verbs
