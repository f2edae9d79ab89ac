// Test doubles for the control-plane client: a virtual wait clock, a scripted
// transport whose connections are played by the test (no network), message
// builders and bounded poll-until helpers.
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

#include "quodra_controlplane/client.hpp"
#include "quodra_controlplane/transport.hpp"
#include "quodra_platform/channel.hpp"

namespace cpfake {

using quodra_controlplane::PlaneError;
using quodra_controlplane::client::ClientConfig;
using quodra_controlplane::client::ControlPlaneClient;
using quodra_controlplane::client::PlaneEvent;
using quodra_controlplane::transport::ClientMsg;
using quodra_controlplane::transport::ControlConn;
using quodra_controlplane::transport::RegistrationRejection;
using quodra_controlplane::transport::ServerMsg;
using namespace std::chrono_literals;

// Generous bound for anything a test waits for; never a timing assertion.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Virtual time: a sleep advances the clock by the full amount at once (and
// yields a few microseconds of real time so polling loops do not spin hot).
// While paused, a sleep parks its caller until `resume` (or shutdown), which
// lets a test act while the worker is known to stand still.
class VirtualClock final : public quodra_controlplane::client::WaitClock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  void sleep(std::chrono::nanoseconds d, const quodra_controlplane::client::ShutdownFlag& shutdown) const override;

  void pause();
  void resume();
  // Waits until a sleeper is parked by the pause.
  bool wait_parked(std::chrono::nanoseconds timeout = kPatience);

 private:
  mutable std::atomic<std::int64_t> ns_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool paused_ = false;
  mutable int parked_ = 0;
};

// The plane's side of one fake connection.
class Peer {
 public:
  Peer(quodra_platform::channel::Receiver<ClientMsg> from_worker,
       quodra_platform::channel::Sender<ServerMsg> to_worker);

  // The next message the worker put, waiting at most `timeout`.
  std::optional<ClientMsg> next(std::chrono::nanoseconds timeout = kPatience);
  // Whatever the worker put that was not read yet.
  std::vector<ClientMsg> drain();
  void reply(ServerMsg m);
  // The connection refuses further puts; `in` stays open.
  void close_out();
  // `in` reads as disconnected once empty; `out` still takes puts (a
  // connection whose teardown lags behind).
  void drop_in();
  // The connection ends: puts fail, then `in` disconnects.
  void end();

 private:
  quodra_platform::channel::Receiver<ClientMsg> from_worker_;
  quodra_platform::channel::Closer<ClientMsg> closer_;
  std::mutex m_;
  std::optional<quodra_platform::channel::Sender<ServerMsg>> to_worker_;
};

// How the transport answers one connect call.
struct Answer {
  bool connect = true;
  // Real time the connect call blocks first.
  std::chrono::milliseconds connect_delay{0};
  // Put into `in` at once, ahead of the worker's Register.
  std::vector<ServerMsg> replies;
  // After `replies`, `in` disconnects (as a connection that carried the
  // Register, answered and then ended).
  bool end_after_replies = false;
  // Played on a thread of its own; joined when the transport goes.
  std::function<void(Peer&)> script;
  // connect throws instead of answering (a transport breaking its promise
  // of an error value); the attempt is still logged.
  bool throws = false;

  static Answer fail() {
    Answer a;
    a.connect = false;
    return a;
  }
};

struct Attempt {
  quodra::v0::RegisterRequest request;
  std::int64_t at_ns = 0;  // on the transport's clock
  bool connected = false;
  std::string thread_name;
  std::shared_ptr<Peer> peer;  // when connected
};

class FakeTransport final : public quodra_controlplane::transport::ControlTransport {
 public:
  // Attempts are timed on `clock` (real monotonic time when null).
  explicit FakeTransport(std::shared_ptr<const quodra_controlplane::client::WaitClock> clock = nullptr);
  ~FakeTransport() override;

  // Answers in order; once they run out every connect fails.
  void push(Answer a);
  std::expected<ControlConn, PlaneError> connect(const quodra::v0::RegisterRequest& request) override;

  // Waits until at least `n` connect calls were made; returns the log.
  std::vector<Attempt> wait_attempts(std::size_t n, std::chrono::nanoseconds timeout = kPatience);
  std::vector<Attempt> attempts() const;
  // The peer of attempt `i` (0-based), once that attempt connected.
  std::shared_ptr<Peer> peer(std::size_t i);

 private:
  std::shared_ptr<const quodra_controlplane::client::WaitClock> clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::vector<Attempt> log_;
  std::vector<std::thread> scripts_;
};

// Message builders. `n` tags the message so tests can follow it.
ClientMsg event_msg(std::int64_t n);
ClientMsg proprio_msg(std::int64_t n, const std::string& part = "");
ClientMsg heartbeat_msg(std::int64_t n);
ClientMsg ack_msg(std::int64_t n);
// The tag of an event or observation message; -1 for anything else.
std::int64_t tag_of(const ClientMsg& m);

ServerMsg registered(std::vector<std::string> features = {});
ServerMsg rejected(std::string code, std::string compatibility = "");
ServerMsg gate_server_msg();

// The next event's kind name, or "none" when none came within `timeout`;
// the event itself goes to `out` when given.
std::string next_kind(const ControlPlaneClient& c, PlaneEvent* out = nullptr,
                      std::chrono::nanoseconds timeout = kPatience);
// Reads events until one of kind `kind` (inclusive); the kinds read, in order.
std::vector<std::string> kinds_until(const ControlPlaneClient& c, std::string_view kind,
                                     std::chrono::nanoseconds timeout = kPatience);

// A configuration for virtual time: the real schedule, a 1 µs poll.
ClientConfig virtual_config(quodra::v0::RegisterRequest tmpl = {});

// Polls `pred` every millisecond until it holds or `timeout` passes.
bool poll_until(const std::function<bool()>& pred, std::chrono::nanoseconds timeout = kPatience);

}  // namespace cpfake
