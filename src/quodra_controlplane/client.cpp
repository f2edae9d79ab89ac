#include "quodra_controlplane/client.hpp"


#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "quodra_platform/log.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_platform/uuid.hpp"

namespace quodra_controlplane::client {

using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;
using quodra_platform::channel::TryRecvError;
using transport::ClientMsg;
using transport::ControlConn;
using transport::ServerMsg;

ClientConfig::ClientConfig(quodra::v0::RegisterRequest registration_)
    : registration(std::move(registration_)),
      backoff_schedule_ns{1'000'000'000, 4'000'000'000, 16'000'000'000},
      backoff_cap_ns(16'000'000'000),
      poll_interval(std::chrono::milliseconds(1)),
      offline_capacity(4096),
      heartbeat_ack_timeout(std::chrono::seconds(2)),
      registration_timeout(std::chrono::seconds(10)),
      warning_repeat(std::chrono::seconds(60)) {}

void ShutdownFlag::set(std::chrono::nanoseconds flush) {
  {
    std::lock_guard lk(m_);
    if (!set_.load(std::memory_order_relaxed)) flush_ns_.store(std::max<std::int64_t>(flush.count(), 0));
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool ShutdownFlag::sleep_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, d, [&] { return set_.load(std::memory_order_acquire); });
}

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep(std::chrono::nanoseconds d, const ShutdownFlag& shutdown) const override { shutdown.sleep_for(d); }
};

}  // namespace

std::shared_ptr<const WaitClock> steady_wait_clock() {
  static const auto clock = std::make_shared<const SteadyWaitClock>();
  return clock;
}

void buffer_offline(ClientMsg msg, buffer::OfflineBuffer& buf) {
  if (transport::is_connection_scoped(msg)) return;
  buf.push(std::move(msg));
}

namespace {

constexpr quodra_platform::log::Logger kLog{LOG_TARGET};

void emit(const Sender<PlaneEvent>& events, PlaneEvent e) {
  (void)events.send(std::move(e));  // nobody reading: the event is discarded
}

void report_drops(buffer::OfflineBuffer& buf, const Sender<PlaneEvent>& events) {
  if (const std::uint64_t n = buf.take_unreported_drops(); n > 0) emit(events, PlaneEvent::OfflineDropped{n});
}

// Moves everything now waiting in the runtime queue into the buffer.
void drain_runtime(const Receiver<ClientMsg>& runtime, buffer::OfflineBuffer& buf) {
  while (auto m = runtime.try_recv()) buffer_offline(std::move(*m), buf);
}

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string say_duration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

UnansweredPings::UnansweredPings(std::string session_id) : session_id_(std::move(session_id)) {}

void UnansweredPings::sent(std::int64_t t_ns, std::string_view session_id, std::chrono::nanoseconds at) {
  // The oldest one times the connection; beyond the bound, the newest
  // goes (the runtime pings twice a second, so only a stalled plane
  // with a long time-out comes near it).
  if (pings_.size() >= MAX) pings_.pop_back();
  pings_.push_back({t_ns, at, session_id == session_id_});
}

bool UnansweredPings::answered(std::int64_t echo_t_ns) {
  auto it = std::find_if(pings_.rbegin(), pings_.rend(), [&](const Ping& p) { return p.t_ns == echo_t_ns; });
  if (it == pings_.rend()) return false;
  const bool of_registration = it->of_registration;
  pings_.erase(pings_.begin(), it.base());
  return of_registration;
}

std::optional<std::chrono::nanoseconds> UnansweredPings::oldest() const {
  if (pings_.empty()) return std::nullopt;
  return pings_.front().at;
}

void backoff_draining(std::int64_t delay_ns, const ShutdownFlag& shutdown, const Receiver<ClientMsg>& runtime,
                      buffer::OfflineBuffer& buf, const Sender<PlaneEvent>& events) {
  backoff_draining(delay_ns, shutdown, runtime, buf, events, *steady_wait_clock());
}

void backoff_draining(std::int64_t delay_ns, const ShutdownFlag& shutdown, const Receiver<ClientMsg>& runtime,
                      buffer::OfflineBuffer& buf, const Sender<PlaneEvent>& events, const WaitClock& clock) {
  // Short slices keep the runtime queue drained while waiting.
  constexpr auto slice = std::chrono::milliseconds(5);
  const auto delay = std::chrono::nanoseconds(std::max<std::int64_t>(delay_ns, 0));
  const auto start = clock.now();
  for (;;) {
    drain_runtime(runtime, buf);
    const auto elapsed = clock.now() - start;
    if (elapsed >= delay || shutdown.is_set()) break;
    clock.sleep(std::min<std::chrono::nanoseconds>(delay - elapsed, slice), shutdown);
  }
  report_drops(buf, events);
}

namespace {

class Worker {
 public:
  Worker(ClientConfig config, Receiver<ClientMsg> runtime, Sender<PlaneEvent> events,
         std::shared_ptr<transport::ControlTransport> transport, std::shared_ptr<ShutdownFlag> shutdown,
         std::shared_ptr<const WaitClock> clock)
      : config_(std::move(config)),
        runtime_(std::move(runtime)),
        events_(std::move(events)),
        transport_(std::move(transport)),
        shutdown_(std::move(shutdown)),
        clock_(std::move(clock)),
        buffer_(config_.offline_capacity) {}

  void run() {
    if (stopping()) return;
    for (;;) {
      if (!quodra_platform::thread::run_guarded([&] { attempt(); })) {
        // Whatever broke, the connection of this attempt is gone (unwound
        // with it): report and retry as for any failed attempt, so that the
        // runtime hears of it and later sends are kept, not dropped.
        recover();
      }
      if (done_ || stopping()) break;
    }
    // A session that ends during an outage still says what it lost.
    (void)quodra_platform::thread::run_guarded([&] { say_outage_drops(); });
  }

 private:
  bool stopping() const { return shutdown_->is_set(); }

  // Logs `text` unless the same text was logged less than the repeat
  // interval ago: a failure that persists is said once, not per retry.
  void warn_once(const std::string& text) {
    const auto now = clock_->now();
    auto it = said_.find(text);
    if (it != said_.end() && now - it->second < config_.warning_repeat) return;
    if (said_.size() >= 64) {
      // Texts may carry details that vary (sizes, addresses): keep only the
      // ones that can still hold a repeat back.
      std::erase_if(said_, [&](const auto& e) { return now - e.second >= config_.warning_repeat; });
    }
    said_[text] = now;
    kLog.warn(text);
  }

  // At the end of an outage (or of the worker during one): how many
  // messages the full offline buffer discarded meanwhile, said once.
  void say_outage_drops() {
    const std::uint64_t n = buffer_.dropped() - said_dropped_;
    const std::uint64_t samples = buffer_.dropped_samples() - said_dropped_samples_;
    said_dropped_ = buffer_.dropped();
    said_dropped_samples_ = buffer_.dropped_samples();
    if (n == 0) return;
    kLog.warn("control plane outage outlasted the offline buffer: its oldest messages were dropped and never "
              "reach the plane; the local recording, when one is configured, keeps every episode event",
              {{"dropped", n}, {"events_and_other_messages", n - samples}, {"observation_samples", samples},
               {"capacity", buffer_.capacity()}});
  }

  // A registered connection ended: says why, when the connection told.
  void say_lost(const ControlConn& conn, std::optional<std::string> why = std::nullopt) {
    if (!why && conn.why) why = conn.why->get();
    warn_once("control plane connection lost: " + why.value_or("the connection ended"));
  }

  std::int64_t delay_for(std::uint32_t counter) const {
    const auto& s = config_.backoff_schedule_ns;
    return counter < s.size() ? s[counter] : config_.backoff_cap_ns;
  }
  std::int64_t first_delay() const { return delay_for(0); }

  void backoff(std::int64_t delay_ns) { backoff_draining(delay_ns, *shutdown_, runtime_, buffer_, events_, *clock_); }
  void poll_sleep() { clock_->sleep(config_.poll_interval, *shutdown_); }

  // A failure before a registration was accepted: wait by the counter, then
  // count the attempt.
  void fail_attempt() {
    emit(events_, PlaneEvent::Disconnected{});
    backoff(delay_for(counter_));
    if (counter_ < std::numeric_limits<std::uint32_t>::max()) ++counter_;
  }

  void recover() {
    if (!quodra_platform::thread::run_guarded([&] { fail_attempt(); })) {
      // Even the report failed: wait a poll interval so that a persistent
      // fault cannot spin this thread.
      (void)quodra_platform::thread::run_guarded([&] { poll_sleep(); });
    }
  }

  // Ends a registered connection. What the connection never took out of its
  // outgoing queue goes back into the offline buffer ahead of anything the
  // runtime queues later; only the worker's own registration request is not
  // kept, it belongs to this connection.
  void take_back(ControlConn& conn) {
    for (auto& m : conn.out.close_and_take()) {
      if (m.is<ClientMsg::Register>()) continue;
      buffer_offline(std::move(m), buffer_);
    }
  }

  // The answer to the registration; none when the connection ended or
  // said something else first, or (with `timed_out` set) when no answer
  // came within the registration time-out.
  std::optional<RegistrationOutcome> await_registration(ControlConn& conn, bool& timed_out) {
    const auto since = clock_->now();
    for (;;) {
      if (stopping()) return std::nullopt;
      drain_runtime(runtime_, buffer_);
      auto r = conn.in.try_recv();
      if (!r) {
        if (r.error() == TryRecvError::Disconnected) return std::nullopt;
        if (clock_->now() - since >= config_.registration_timeout) {
          timed_out = true;
          return std::nullopt;
        }
        poll_sleep();
        continue;
      }
      if (auto* ok = r->get_if<ServerMsg::Registered>()) {
        return RegistrationOutcome{RegistrationOutcome::Accepted{std::move(ok->msg)}};
      }
      if (auto* no = r->get_if<ServerMsg::Rejected>()) {
        return RegistrationOutcome{RegistrationOutcome::Rejected{std::move(no->msg)}};
      }
      return std::nullopt;  // anything else before the answer abandons the attempt
    }
  }

  bool wants_exact_binding() const {
    const auto& r = config_.registration;
    return !r.customer_id().empty() || !r.workspace_id().empty() || r.authorization_only();
  }

  // One connection attempt, from the nonce to the end of the connection.
  // The connection is always let go before a backoff wait starts.
  void attempt() {
    auto nonce = quodra_platform::uuid::Uuid::try_new_v4();
    if (!nonce) {
      fail_attempt();
      return;
    }
    quodra::v0::RegisterRequest request = config_.registration;
    request.set_session_nonce(nonce->simple());

    std::optional<ControlConn> conn;
    if (auto made = transport_->connect(request)) {
      conn.emplace(std::move(*made));
    } else {
      if (stopping()) return;  // abandoned by the close, or nobody listens any more
      warn_once(transport_->describe_failure(made.error()));
      fail_attempt();
      return;
    }
    auto abandon = [&] {
      conn.reset();
      fail_attempt();
    };

    emit(events_, PlaneEvent::Connected{});
    if (!conn->out.send(ClientMsg::Register{std::move(request)})) {
      abandon();
      return;
    }

    bool unanswered_registration = false;
    auto outcome = await_registration(*conn, unanswered_registration);
    report_drops(buffer_, events_);
    if (stopping()) return;
    if (!outcome) {
      if (unanswered_registration) {
        warn_once(transport_->describe_failure(PlaneError{
            std::string(transport::REGISTRATION_UNANSWERED) + say_duration(config_.registration_timeout)}));
      }
      abandon();
      return;
    }
    if (auto* no = std::get_if<RegistrationOutcome::Rejected>(&outcome->v)) {
      emit(events_, PlaneEvent::Rejected{std::move(no->msg)});
      abandon();
      return;
    }
    auto& response = std::get<RegistrationOutcome::Accepted>(outcome->v).msg;
    std::vector<std::string> accepted(response.accepted_feature_flags().begin(),
                                      response.accepted_feature_flags().end());
    std::string session_id = response.session_id();
    emit(events_, PlaneEvent::Registered{std::move(response)});

    if (wants_exact_binding() &&
        std::find(accepted.begin(), accepted.end(), transport::feature::CONNECTOR_BINDING) == accepted.end()) {
      abandon();  // nothing was replayed on this connection
      return;
    }

    // The outage, if one came before, is over.
    say_outage_drops();

    // Ends the registered connection: what it never took goes back into the
    // buffer, then the connection is let go.
    auto lose = [&] {
      take_back(*conn);
      conn.reset();
    };

    // Replay, oldest first. Buffered messages are never gated: gated ones
    // are connection-scoped and were not kept.
    auto pending = buffer_.take_all();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto put = conn->out.send(std::move(pending[i]));
      if (put) continue;
      lose();
      buffer_offline(std::move(put.error()), buffer_);
      for (std::size_t j = i + 1; j < pending.size(); ++j) buffer_offline(std::move(pending[j]), buffer_);
      emit(events_, PlaneEvent::Disconnected{});
      backoff(first_delay());
      counter_ = 1;
      return;
    }

    // Registered: forward both ways until something ends the connection.
    // A plane that stops answering heartbeats (stalled, frozen, or a network
    // that silently lost it) ends the connection as if it had closed it.
    UnansweredPings unanswered(std::move(session_id));
    for (;;) {
      if (stopping()) {
        done_ = true;
        close_registered(*conn, accepted);
        return;
      }
      if (const auto since = unanswered.oldest(); since && clock_->now() - *since >= config_.heartbeat_ack_timeout) {
        say_lost(*conn, std::string(NO_HEARTBEAT_ACK));
        lose();
        emit(events_, PlaneEvent::Disconnected{});
        backoff(first_delay());
        counter_ = 1;
        return;
      }
      for (;;) {
        auto m = runtime_.try_recv();
        if (!m) {
          if (m.error() == TryRecvError::Disconnected) {
            done_ = true;  // the handle is gone
            return;
          }
          break;
        }
        if (!transport::gate_open(*m, accepted)) continue;
        std::optional<quodra::v0::HeartbeatPing> ping;
        if (const auto* hb = m->get_if<ClientMsg::Heartbeat>()) ping = hb->msg;
        auto put = conn->out.send(std::move(*m));
        if (put && ping) unanswered.sent(ping->t_ns(), ping->session_id(), clock_->now());
        if (!put) {
          lose();
          buffer_offline(std::move(put.error()), buffer_);
          emit(events_, PlaneEvent::Disconnected{});
          counter_ = 0;
          return;  // reconnect at once
        }
      }
      auto r = conn->in.try_recv();
      if (!r) {
        if (r.error() == TryRecvError::Empty) {
          poll_sleep();
          continue;
        }
        say_lost(*conn);
        lose();
        emit(events_, PlaneEvent::Disconnected{});
        backoff(first_delay());
        counter_ = 1;
        return;
      }
      bool answers_ping = false;
      if (const auto* ack = r->get_if<ServerMsg::HeartbeatAck>()) {
        answers_ping = unanswered.answered(ack->msg.echo_t_ns());
      }
      if (r->is<ServerMsg::Registered>()) {
        // A second answer means the plane lost track of this registration:
        // register afresh on a new connection with a new nonce.
        lose();
        emit(events_, PlaneEvent::Disconnected{});
        counter_ = 0;
        return;
      }
      emit(events_, PlaneEvent::Server{std::move(*r), answers_ping});
    }
  }

  // Shutdown on a registered connection, when a flush was asked for: what
  // the runtime queued goes out as in the registered loop, then the worker
  // lets go of its sending end (the connection writes what it holds, ends
  // its streams and then ends) and waits for that end, at most the flush
  // bound. Nothing is said of this end: the SDK closed the connection.
  void close_registered(ControlConn& conn, const std::vector<std::string>& accepted) {
    const auto limit = shutdown_->flush();
    if (limit <= std::chrono::nanoseconds::zero()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto m = runtime_.try_recv()) {
      if (!transport::gate_open(*m, accepted)) continue;
      if (!conn.out.send(std::move(*m))) return;  // the connection has ended already
    }
    { const auto last = std::move(conn.out); }
    // Real time: the shutdown flag, which wakes the worker's sleeps, is set.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      auto r = conn.in.recv_timeout(deadline - now);  // what the plane still says is of no use now
      if (!r && r.error() == quodra_platform::channel::RecvTimeoutError::Disconnected) return;
    }
  }

  ClientConfig config_;
  Receiver<ClientMsg> runtime_;
  Sender<PlaneEvent> events_;
  std::shared_ptr<transport::ControlTransport> transport_;
  std::shared_ptr<ShutdownFlag> shutdown_;
  std::shared_ptr<const WaitClock> clock_;
  buffer::OfflineBuffer buffer_;
  std::uint32_t counter_ = 0;
  bool done_ = false;
  // Warnings by text, with when each was last logged.
  std::map<std::string, std::chrono::nanoseconds> said_;
  // Drops of the offline buffer already said.
  std::uint64_t said_dropped_ = 0;
  std::uint64_t said_dropped_samples_ = 0;
};

}  // namespace

ControlPlaneClient::ControlPlaneClient(Sender<ClientMsg> runtime, std::shared_ptr<ShutdownFlag> shutdown,
                                       Receiver<PlaneEvent> events)
    : runtime_(std::move(runtime)), shutdown_(std::move(shutdown)), events_(std::move(events)) {}

std::unique_ptr<ControlPlaneClient> ControlPlaneClient::spawn(std::shared_ptr<transport::ControlTransport> transport,
                                                              ClientConfig config) {
  return spawn(std::move(transport), std::move(config), steady_wait_clock());
}

std::unique_ptr<ControlPlaneClient> ControlPlaneClient::spawn(std::shared_ptr<transport::ControlTransport> transport,
                                                              ClientConfig config,
                                                              std::shared_ptr<const WaitClock> clock) {
  auto [runtime_tx, runtime_rx] = quodra_platform::channel::unbounded<ClientMsg>();
  auto [events_tx, events_rx] = quodra_platform::channel::unbounded<PlaneEvent>();
  auto shutdown = std::make_shared<ShutdownFlag>();
  std::weak_ptr<transport::ControlTransport> weak_transport = transport;
  auto worker = std::make_unique<Worker>(std::move(config), std::move(runtime_rx), std::move(events_tx),
                                         std::move(transport), shutdown, std::move(clock));
  std::unique_ptr<ControlPlaneClient> client(
      new ControlPlaneClient(std::move(runtime_tx), shutdown, std::move(events_rx)));
  client->transport_ = std::move(weak_transport);
  auto ended = std::make_shared<std::promise<void>>();
  client->worker_ended_ = ended->get_future();
  client->worker_ = quodra_platform::thread::spawn("quodra-controlplane", "spawn control-plane client",
                                                   [w = std::move(worker), ended]() mutable {
                                                     struct Ended {
                                                       std::promise<void>& p;
                                                       ~Ended() { p.set_value(); }
                                                     } said{*ended};
                                                     // run() handles its own failures; nothing is left to do.
                                                     (void)quodra_platform::thread::run_guarded([&] { w->run(); });
                                                     // Release the connection and the queue ends here,
                                                     // before the thread is joined.
                                                     w.reset();
                                                   });
  return client;
}

ControlPlaneClient::~ControlPlaneClient() { close(std::chrono::nanoseconds::zero()); }

void ControlPlaneClient::close(std::chrono::nanoseconds flush) noexcept {
  shutdown_->set(flush);
  std::lock_guard lk(close_mutex_);
  if (!worker_.joinable()) return;
  // A connect in progress is not waited out (up to its set-up limit).
  while (worker_ended_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (auto t = transport_.lock()) t->abandon_setups();
  }
  worker_.join();
}

void ControlPlaneClient::send(ClientMsg msg) const {
  (void)runtime_.send(std::move(msg));  // worker gone: the message is lost
}

std::optional<PlaneEvent> ControlPlaneClient::recv_event_timeout(std::chrono::nanoseconds timeout) const {
  std::lock_guard lk(events_mutex_);
  auto e = events_.recv_timeout(timeout);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace quodra_controlplane::client
