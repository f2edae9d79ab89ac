// The control-plane client: one worker thread, "quodra-controlplane", keeps
// one registered connection to the plane alive over any ControlTransport. It
// connects, registers with a fresh session nonce, replays what it kept while
// offline, forwards in both directions, drops the optional messages that the
// plane did not accept, and on any failure backs off and tries again. The
// runtime sees only PlaneEvents, never a transport error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "quodra/v0/services.pb.h"
#include "quodra_controlplane/buffer.hpp"
#include "quodra_controlplane/transport.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/tagged.hpp"

namespace quodra_controlplane::client {

// What the worker hands to the runtime.
struct PlaneEventCases {
  // The transport made a connection; the registration is being sent on it.
  struct Connected {};
  // The plane accepted the registration of this connection.
  struct Registered {
    quodra::v0::RegisterResponse msg;
  };
  // The plane refused the registration; a Disconnected always follows.
  struct Rejected {
    transport::RegistrationRejection msg;
  };
  // A server message received on a registered connection (never Registered).
  struct Server {
    transport::ServerMsg msg;
    // A heartbeat ack that answers a ping sent under this connection's
    // registration, one no ack answered before (see UnansweredPings): the
    // plane is there.
    bool answers_ping = false;
  };
  // A connection attempt failed, or a connection ended.
  struct Disconnected {};
  // The offline buffer discarded this many messages since the last report.
  struct OfflineDropped {
    std::uint64_t count;
  };

  using Variant = std::variant<Connected, Registered, Rejected, Server, Disconnected, OfflineDropped>;
};

class PlaneEvent : public quodra_platform::tagged::Tagged<PlaneEventCases> {
 public:
  using Tagged::Tagged;

  std::string_view kind_name() const noexcept {
    static constexpr std::string_view names[] = {"Connected", "Registered",   "Rejected",
                                                 "Server",    "Disconnected", "OfflineDropped"};
    return names[v_.index()];
  }
};

// The fixed policy of the client.
struct ClientConfig {
  // The runtime's registration request, with the values below.
  explicit ClientConfig(quodra::v0::RegisterRequest registration);

  // Copied for every attempt, with that attempt's session nonce filled in.
  quodra::v0::RegisterRequest registration;
  // Delay before the next attempt, by attempt counter: 1 s, 4 s, 16 s.
  std::vector<std::int64_t> backoff_schedule_ns;
  // Delay for every attempt past the end of the schedule: 16 s.
  std::int64_t backoff_cap_ns;
  // Sleep between empty polls of the queues: 1 ms.
  std::chrono::nanoseconds poll_interval;
  // Most messages kept while offline: 4096.
  std::size_t offline_capacity;
  // A registered connection whose oldest unanswered heartbeat ping is this
  // old is ended as lost: 2 s. Only an ack that echoes a ping sent on the
  // same connection answers it.
  std::chrono::nanoseconds heartbeat_ack_timeout;
  // A plane that has not answered the registration this long after it was
  // sent fails the attempt, which is retried with the backoff: 10 s.
  std::chrono::nanoseconds registration_timeout;
  // The same warning is logged again at most this often: 60 s.
  std::chrono::nanoseconds warning_repeat;
};

// The worker's log target.
inline constexpr std::string_view LOG_TARGET = "quodra_controlplane::client";
// Why a registered connection is ended when the plane stops answering
// heartbeats.
inline constexpr std::string_view NO_HEARTBEAT_ACK = "no heartbeat ack for 2 s";

// The heartbeat pings put on one registered connection that no ack has
// answered yet, oldest first: the one record of them. The worker keeps one
// per connection; its oldest ping times the connection, and whether an ack
// answers a ping of the registration goes to the runtime with the ack.
// An ack answers the ping whose time it echoes, and every older one with
// it; an ack that echoes anything else (a ping answered before, a ping of an
// earlier connection) answers nothing, so a plane that replays an old ack
// cannot pass for alive.
class UnansweredPings {
 public:
  // For the connection whose registration gave `session_id`.
  explicit UnansweredPings(std::string session_id);

  // A ping with this time and session id was put on the connection at `at`.
  void sent(std::int64_t t_ns, std::string_view session_id, std::chrono::nanoseconds at);
  // An ack echoed `echo_t_ns`. True when it answers a ping that carried
  // the registration's session id (not one queued under an earlier one).
  bool answered(std::int64_t echo_t_ns);
  // Since when the oldest unanswered ping waits, if one does.
  std::optional<std::chrono::nanoseconds> oldest() const;

 private:
  static constexpr std::size_t MAX = 64;
  struct Ping {
    std::int64_t t_ns;
    std::chrono::nanoseconds at;
    bool of_registration;
  };
  std::string session_id_;
  std::deque<Ping> pings_;
};

// Set once by the handle, read by the worker. Sleeping on it wakes at once
// when it is set, so no wait of the worker outlasts a shutdown.
class ShutdownFlag {
 public:
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // Sets the flag. With a `flush` above zero the worker first hands what the
  // runtime queued to a registered connection and waits at most that long
  // for the connection to end (see ControlPlaneClient::close).
  void set(std::chrono::nanoseconds flush = std::chrono::nanoseconds::zero());
  // The flush bound given to `set`; read once the flag is seen set.
  std::chrono::nanoseconds flush() const noexcept { return std::chrono::nanoseconds(flush_ns_.load()); }
  // Sleeps for `d` or until the flag is set; returns whether it is set.
  bool sleep_for(std::chrono::nanoseconds d) const;

 private:
  std::atomic<bool> set_{false};
  std::atomic<std::int64_t> flush_ns_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
};

// Where the worker's waits take their time from: the monotonic clock and
// real sleeps in service; a virtual clock in tests, so that backoff delays
// can be checked exactly without waiting them out.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
  // Sleeps for at most `d`; returns early once `shutdown` is set.
  virtual void sleep(std::chrono::nanoseconds d, const ShutdownFlag& shutdown) const = 0;
};

// The monotonic clock with real sleeps that wake on shutdown.
std::shared_ptr<const WaitClock> steady_wait_clock();

// The result of a registration wait that ended with an answer.
struct RegistrationOutcome {
  struct Accepted {
    quodra::v0::RegisterResponse msg;
  };
  struct Rejected {
    transport::RegistrationRejection msg;
  };
  std::variant<Accepted, Rejected> v;
};

// Keeps `msg` for replay, unless it is connection-scoped, which is dropped.
void buffer_offline(transport::ClientMsg msg, buffer::OfflineBuffer& buf);

// Waits out `delay_ns` (negative counts as 0) while moving what the runtime
// queues into the offline buffer: the queue is drained at least once, then
// again after every sleep of at most 5 ms. Returns early on shutdown. Ends
// with an OfflineDropped report when the buffer dropped messages that were
// not reported yet.
void backoff_draining(std::int64_t delay_ns, const ShutdownFlag& shutdown,
                      const quodra_platform::channel::Receiver<transport::ClientMsg>& runtime,
                      buffer::OfflineBuffer& buf, const quodra_platform::channel::Sender<PlaneEvent>& events);
// The same, timed by `clock`.
void backoff_draining(std::int64_t delay_ns, const ShutdownFlag& shutdown,
                      const quodra_platform::channel::Receiver<transport::ClientMsg>& runtime,
                      buffer::OfflineBuffer& buf, const quodra_platform::channel::Sender<PlaneEvent>& events,
                      const WaitClock& clock);

// The handle the runtime shares between its threads.
class ControlPlaneClient {
 public:
  // Starts the worker thread "quodra-controlplane". Throws std::system_error
  // ("spawn control-plane client: ...") when the system cannot start it.
  static std::unique_ptr<ControlPlaneClient> spawn(std::shared_ptr<transport::ControlTransport> transport,
                                                   ClientConfig config);
  // The same, with the worker's waits timed by `clock`.
  static std::unique_ptr<ControlPlaneClient> spawn(std::shared_ptr<transport::ControlTransport> transport,
                                                   ClientConfig config, std::shared_ptr<const WaitClock> clock);

  ControlPlaneClient(const ControlPlaneClient&) = delete;
  ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;

  // Sets the shutdown flag and joins the worker (unless `close` did). The
  // worker notices within a poll interval or a few milliseconds of backoff;
  // only a transport `connect` already in progress is waited out.
  ~ControlPlaneClient();

  // Stops the worker and joins it, so that no thread, connection or offline
  // buffer is left. On a registered connection the worker first sends what
  // the runtime queued before this call (by the feature gate, as always),
  // then lets go of the connection's sending end, which ends its streams
  // once all of it is written, and waits at most `flush` for the connection
  // to end. The end of a connection the client closed itself is not
  // reported. Safe from several threads at once; every caller returns once
  // the worker has ended, a later call (or the drop) finds it ended. Never
  // called on the worker thread (nothing the worker runs calls it). A
  // connection attempt still setting up is abandoned, not waited out.
  void close(std::chrono::nanoseconds flush) noexcept;

  // Queues one message for the plane; never blocks. A message sent after
  // the worker ended is discarded.
  void send(transport::ClientMsg msg) const;

  // The next event, waiting at most `timeout`; none when the time ran out or
  // the worker has ended and every event was read.
  std::optional<PlaneEvent> recv_event_timeout(std::chrono::nanoseconds timeout) const;

 private:
  ControlPlaneClient(quodra_platform::channel::Sender<transport::ClientMsg> runtime,
                     std::shared_ptr<ShutdownFlag> shutdown,
                     quodra_platform::channel::Receiver<PlaneEvent> events);

  quodra_platform::channel::Sender<transport::ClientMsg> runtime_;
  std::shared_ptr<ShutdownFlag> shutdown_;
  mutable std::mutex events_mutex_;
  quodra_platform::channel::Receiver<PlaneEvent> events_;
  // One closer joins; the others wait for it.
  std::mutex close_mutex_;
  std::thread worker_;
  // Ready once the worker has ended.
  std::future<void> worker_ended_;
  // The worker's transport, for abandoning an attempt's set-up on close.
  std::weak_ptr<transport::ControlTransport> transport_;
};

}  // namespace quodra_controlplane::client
