/*
 * Plays the plane's side of a control connection inside the test process. connect takes the next
 * queued Answer, builds one channel per direction, hands one end of each to the caller and keeps
 * the others in a Peer, which the test or a script thread then drives. Attempts are logged
 * together with their Peer, and the wait helpers block on that log. The virtual clock moves only
 * when someone sleeps on it. Locks guard the state that worker, script and test threads share.
 */
#include "support_fake.hpp"

#include <stdexcept>

#include "quodra_platform/thread.hpp"

namespace cpfake {

using quodra_platform::channel::unbounded;

void VirtualClock::sleep(std::chrono::nanoseconds d,
                         const quodra_controlplane::client::ShutdownFlag& shutdown) const {
  {
    std::unique_lock lk(m_);
    if (paused_) {
      // Counts the callers standing still. The notify is for wait_parked, which shares this
      // condition variable with the sleepers that resume wakes.
      ++parked_;
      cv_.notify_all();
      // The shutdown flag has no hook here: look at it every millisecond.
      while (paused_ && !shutdown.is_set()) cv_.wait_for(lk, std::chrono::milliseconds(1));
      --parked_;
    }
  }
  // A shutdown ends the sleep without moving the clock, whether it came before or while parked.
  if (shutdown.is_set()) return;
  ns_.fetch_add(d.count());
  std::this_thread::sleep_for(std::chrono::microseconds(5));
}

// Holds only sleeps that have not passed their check yet; one already past it still advances the
// clock, so call wait_parked before relying on a worker that stands still.
void VirtualClock::pause() {
  std::lock_guard lk(m_);
  paused_ = true;
}

void VirtualClock::resume() {
  {
    std::lock_guard lk(m_);
    paused_ = false;
  }
  cv_.notify_all();
}

bool VirtualClock::wait_parked(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return parked_ > 0; });
}

// closer_ comes from the member, as the parameter is already moved from. This needs from_worker_
// to be declared before closer_.
Peer::Peer(quodra_platform::channel::Receiver<ClientMsg> from_worker,
           quodra_platform::channel::Sender<ServerMsg> to_worker)
    : from_worker_(std::move(from_worker)), closer_(from_worker_.closer()), to_worker_(std::move(to_worker)) {}

std::optional<ClientMsg> Peer::next(std::chrono::nanoseconds timeout) {
  auto m = from_worker_.recv_timeout(timeout);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::vector<ClientMsg> Peer::drain() {
  std::vector<ClientMsg> out;
  while (auto m = from_worker_.try_recv()) out.push_back(std::move(*m));
  return out;
}

// After drop_in the message is silently discarded. The lock lets a script thread reply while the
// test drops the sender.
void Peer::reply(ServerMsg m) {
  std::lock_guard lk(m_);
  if (to_worker_) (void)to_worker_->send(std::move(m));
}

void Peer::close_out() { closer_.close(); }

void Peer::drop_in() {
  std::lock_guard lk(m_);
  to_worker_.reset();
}

// Puts are refused first, so a worker that sees its input disconnect already finds the output
// closed.
void Peer::end() {
  close_out();
  drop_in();
}

FakeTransport::FakeTransport(std::shared_ptr<const quodra_controlplane::client::WaitClock> clock)
    : clock_(clock ? std::move(clock) : quodra_controlplane::client::steady_wait_clock()) {}

// Scripts have to return by themselves, or the join blocks.
FakeTransport::~FakeTransport() {
  for (auto& t : scripts_) t.join();
}

void FakeTransport::push(Answer a) {
  std::lock_guard lk(m_);
  answers_.push_back(std::move(a));
}

std::expected<ControlConn, PlaneError> FakeTransport::connect(const quodra::v0::RegisterRequest& request) {
  Answer a = Answer::fail();
  {
    std::lock_guard lk(m_);
    if (!answers_.empty()) {
      a = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Slept without the lock, so push and the log readers are not held up.
  if (a.connect_delay.count() > 0) std::this_thread::sleep_for(a.connect_delay);

  // Stamped after the delay and on the calling thread: at_ns marks the end of the delay, and
  // thread_name belongs to whoever called connect.
  Attempt at{request, clock_->now().count(), a.connect, quodra_platform::thread::current_os_name(), nullptr};
  std::optional<ControlConn> conn;
  if (a.connect) {
    auto [out_tx, out_rx] = unbounded<ClientMsg>();
    auto [in_tx, in_rx] = unbounded<ServerMsg>();
    auto peer = std::make_shared<Peer>(std::move(out_rx), std::move(in_tx));
    for (auto& r : a.replies) peer->reply(std::move(r));
    if (a.end_after_replies) peer->drop_in();
    at.peer = peer;
    conn.emplace(ControlConn{std::move(out_tx), std::move(in_rx)});
    if (a.script) {
      std::lock_guard lk(m_);
      scripts_.emplace_back([peer, f = std::move(a.script)] { f(*peer); });
    }
  }
  {
    // Logged ahead of the throw and the refusal below, since waiters count failed attempts too.
    std::lock_guard lk(m_);
    log_.push_back(std::move(at));
  }
  cv_.notify_all();
  if (a.throws) throw std::runtime_error("transport broke");
  if (!conn) return std::unexpected(PlaneError{"connection refused"});
  return std::move(*conn);
}

// Returns on timeout as well, then with fewer than `n` entries, so the size has to be checked.
std::vector<Attempt> FakeTransport::wait_attempts(std::size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, timeout, [&] { return log_.size() >= n; });
  return log_;
}

std::vector<Attempt> FakeTransport::attempts() const {
  std::lock_guard lk(m_);
  return log_;
}

// Index 0 needs one log entry, hence i + 1. Null on timeout and for an attempt that was refused.
std::shared_ptr<Peer> FakeTransport::peer(std::size_t i) {
  auto log = wait_attempts(i + 1);
  return i < log.size() ? log[i].peer : nullptr;
}

ClientMsg event_msg(std::int64_t n) {
  quodra::v0::GateClientMessage g;
  g.mutable_event()->set_t_ns(n);
  return ClientMsg::Gate{std::move(g)};
}

ClientMsg proprio_msg(std::int64_t n, const std::string& part) {
  quodra::v0::ObservationUpdate o;
  o.set_t_ns(n);
  o.mutable_proprio()->set_part(part);
  return ClientMsg::Observation{std::move(o)};
}

ClientMsg heartbeat_msg(std::int64_t n) {
  quodra::v0::HeartbeatPing h;
  h.set_t_ns(n);
  return ClientMsg::Heartbeat{std::move(h)};
}

ClientMsg ack_msg(std::int64_t n) {
  quodra::v0::GateClientMessage g;
  // Calling the mutable accessor already marks the field as set, even with nothing in it.
  g.mutable_ack();
  return ClientMsg::Gate{std::move(g)};
}

// A heartbeat gives its time as well. An ack is a Gate without an event, so it matches none of the
// tests and gives -1.
std::int64_t tag_of(const ClientMsg& m) {
  if (const auto* g = m.get_if<ClientMsg::Gate>(); g && g->msg.has_event()) return g->msg.event().t_ns();
  if (const auto* o = m.get_if<ClientMsg::Observation>()) return o->msg.t_ns();
  if (const auto* h = m.get_if<ClientMsg::Heartbeat>()) return h->msg.t_ns();
  return -1;
}

ServerMsg registered(std::vector<std::string> features) {
  quodra::v0::RegisterResponse r;
  r.set_session_id("plane-session");
  for (auto& f : features) r.add_accepted_feature_flags(std::move(f));
  return ServerMsg::Registered{std::move(r)};
}

ServerMsg rejected(std::string code, std::string compatibility) {
  return ServerMsg::Rejected{RegistrationRejection{std::move(code), std::move(compatibility)}};
}

ServerMsg gate_server_msg() {
  quodra::v0::GateServerMessage g;
  g.mutable_claim();
  return ServerMsg::Gate{std::move(g)};
}

std::string next_kind(const ControlPlaneClient& c, PlaneEvent* out, std::chrono::nanoseconds timeout) {
  auto e = c.recv_event_timeout(timeout);
  if (!e) return "none";
  // The name is copied out before the event is moved to `out`.
  std::string k(e->kind_name());
  if (out) *out = std::move(*e);
  return k;
}

// The timeout applies to each event, not to the whole run. On silence the list ends with "none".
std::vector<std::string> kinds_until(const ControlPlaneClient& c, std::string_view kind,
                                     std::chrono::nanoseconds timeout) {
  std::vector<std::string> kinds;
  for (;;) {
    kinds.push_back(next_kind(c, nullptr, timeout));
    if (kinds.back() == kind || kinds.back() == "none") return kinds;
  }
}

ClientConfig virtual_config(quodra::v0::RegisterRequest tmpl) {
  ClientConfig c(std::move(tmpl));
  c.poll_interval = std::chrono::microseconds(1);
  return c;
}

// The predicate is tested before the deadline, so it runs at least once, even with a zero timeout.
bool poll_until(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace cpfake
