// One gRPC connection per attempt: the attempt's thread drives a completion
// queue on which every call of the connection completes, so the calls, the
// streams and the connection's state are only ever touched by that thread.
#include "quodra_controlplane/grpc.hpp"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/channel_arguments.h>

#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <system_error>

#include <absl/strings/str_cat.h>

#include "quodra_platform/channel.hpp"
#include "quodra_platform/mcap.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_types/pb.hpp"
#include "quodra_types/text.hpp"

namespace quodra_controlplane::grpc {

using quodra_platform::channel::Closer;
using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;
using transport::ClientMsg;
using transport::ServerMsg;

using Ready = std::expected<void, PlaneError>;

// What the transport, an attempt's thread and its bridge thread share: the
// handoff of outgoing messages to the completion queue, and the requests
// that wake it (new messages, the bridge's end, a stop).
class AttemptControl {
 public:
  struct Batch {
    std::vector<ClientMsg> msgs;
    bool bridge_done = false;
    bool stop = false;
    bool abandon_setup = false;
  };

  // From now on wake-ups fire `tag` on `cq` through `alarm`.
  void attach(::grpc::CompletionQueue* cq, ::grpc::Alarm* alarm, void* tag) {
    std::lock_guard lk(m_);
    cq_ = cq;
    alarm_ = alarm;
    tag_ = tag;
    if (!pending_.empty() || bridge_done_ || stop_ || abandon_setup_) arm_locked();
  }

  // Bridge thread: hands one message over; false once the connection ended.
  bool push(ClientMsg msg) {
    std::lock_guard lk(m_);
    if (closed_) return false;
    pending_.push_back(std::move(msg));
    arm_locked();
    return true;
  }

  void bridge_ended() {
    std::lock_guard lk(m_);
    bridge_done_ = true;
    arm_locked();
  }

  void request_stop() {
    std::lock_guard lk(m_);
    stop_ = true;
    arm_locked();
  }

  // Ends the attempt if it is still setting up; a ready connection stays.
  void abandon_setup() {
    std::lock_guard lk(m_);
    abandon_setup_ = true;
    arm_locked();
  }

  Batch take() {
    std::lock_guard lk(m_);
    armed_ = false;
    Batch b;
    b.msgs.reserve(pending_.size());
    for (auto& m : pending_) b.msgs.push_back(std::move(m));
    pending_.clear();
    b.bridge_done = bridge_done_;
    b.stop = stop_;
    b.abandon_setup = abandon_setup_;
    return b;
  }

  // The connection is ending: no more wake-ups; one already set is
  // cancelled (its tag still completes, with ok false).
  void detach() {
    std::lock_guard lk(m_);
    closed_ = true;
    if (armed_ && alarm_) alarm_->Cancel();
    pending_.clear();
    cq_ = nullptr;
    alarm_ = nullptr;
    tag_ = nullptr;
  }

  void mark_finished() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  void arm_locked() {
    if (armed_ || closed_ || alarm_ == nullptr) return;
    armed_ = true;
    alarm_->Set(cq_, gpr_time_0(GPR_CLOCK_MONOTONIC), tag_);
  }

  std::mutex m_;
  std::deque<ClientMsg> pending_;
  bool armed_ = false;
  bool closed_ = false;
  bool bridge_done_ = false;
  bool stop_ = false;
  bool abandon_setup_ = false;
  ::grpc::CompletionQueue* cq_ = nullptr;
  ::grpc::Alarm* alarm_ = nullptr;
  void* tag_ = nullptr;
  std::atomic<bool> finished_{false};
};

namespace {

using ::grpc::ByteBuffer;

// Starts a named thread of an attempt; the system's refusal (or the one a
// test plays through `fault`) comes back as the text of a failed connect.
template <class F>
std::expected<std::thread, PlaneError> start_thread(const SpawnFault& fault, const std::string& name, F&& body) {
  std::error_code refused;
  if (fault) refused = fault(name);
  if (!refused) {
    try {
      return quodra_platform::thread::spawn(name, absl::StrCat("spawn ", name), std::forward<F>(body));
    } catch (const std::system_error& e) {
      refused = e.code();
    }
  }
  return std::unexpected(PlaneError{absl::StrCat("connect: spawn ", name, ": ",
                                                 quodra_platform::mcap::os_error_text(refused.value()))});
}

ByteBuffer serialize(const google::protobuf::MessageLite& msg) {
  ByteBuffer bb;
  bool own = false;
  (void)::grpc::SerializationTraits<google::protobuf::MessageLite>::Serialize(msg, &bb, &own);
  return bb;
}

// Every body from the plane goes through the wire checker.
template <class T>
std::expected<T, CallError> decode_body(const ByteBuffer& bb) {
  std::vector<::grpc::Slice> slices;
  std::string joined;
  std::string_view bytes;
  if (!bb.Valid()) {
    bytes = {};
  } else if (!bb.Dump(&slices).ok()) {
    return std::unexpected(CallError{::grpc::StatusCode::INTERNAL, "unreadable message body", {}});
  } else if (slices.size() == 1) {
    bytes = std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
  } else {
    joined.reserve(bb.Length());
    for (const auto& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
    bytes = joined;
  }
  auto r = quodra_types::pb::decode<T>(bytes);
  if (!r) return std::unexpected(CallError{::grpc::StatusCode::INTERNAL, r.error().display(), {}, true});
  return std::move(*r);
}

// Whether the plane answered the call with trailers alone (an error status
// without response headers). gRPC exposes the check through its reactors only.
bool trailers_only(::grpc::ClientContext& ctx) {
  static const ::grpc::ClientUnaryReactor probe{};
  return probe.InternalTrailersOnly(ctx.c_call());
}

CallError call_error(const ::grpc::Status& status, const ::grpc::ClientContext& ctx) {
  CallError e{status.error_code(), status.error_message(), {}};
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    e.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return e;
}

// One operation pending on the completion queue. Its owner counts the
// pending ones, so that it is only freed once none is left.
class Tag {
 public:
  Tag(int& pending, std::function<void(bool)> fn) : pending_(&pending), fn_(std::move(fn)) {}
  void* arm() {
    ++*pending_;
    return this;
  }
  // `run` is false while the connection is being torn down: the operation
  // only completes.
  void fire(bool ok, bool run) {
    --*pending_;
    if (run) fn_(ok);
  }

 private:
  int* pending_;
  std::function<void(bool)> fn_;
};

class Conn;

// A call of the connection.
class Call {
 public:
  explicit Call(Conn& conn) : conn_(conn) {}
  virtual ~Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void cancel() { ctx_.TryCancel(); }
  // Finished and nothing pending: can be freed.
  bool done() const { return finished_ && pending_ == 0; }
  // A stream: once what its queue holds is written, the request side ends.
  virtual void close_writes() {}
  // A stream: it has ended (the plane's status is in, or it failed).
  virtual bool over() const { return finished_; }

 protected:
  Conn& conn_;
  ::grpc::ClientContext ctx_;
  int pending_ = 0;
  bool finished_ = false;
};

class Conn final : public CallHost {
 public:
  Conn(GrpcConfig config, quodra::v0::RegisterRequest request, Receiver<ClientMsg> out, Sender<ServerMsg> in,
       Sender<Ready> ready, std::shared_ptr<AttemptControl> control, SpawnFault spawn_fault,
       std::shared_ptr<transport::EndReason> why)
      : why_(std::move(why)),
        config_(std::move(config)),
        request_(std::move(request)),
        out_closer_(out.closer()),
        out_(std::move(out)),
        in_(std::move(in)),
        ready_(std::move(ready)),
        control_(std::move(control)),
        spawn_fault_(std::move(spawn_fault)),
        wake_(wake_pending_, [this](bool) { on_wake(); }) {}

  ~Conn() override { teardown(); }

  // The connection body: checks, set-up, readiness, then the loop.
  void run();
  // The worker let go of its sending end: what was handed over is written,
  // the request streams end, and the connection ends once the plane has
  // ended them (CLOSE_TIMEOUT at most).
  void begin_close();
  // While closing: ends the connection once every stream is over.
  void check_closed();
  bool closing() const { return closing_; }
  bool signalled() const { return signalled_; }
  void fail(PlaneError e);

  // For the calls.
  ::grpc::CompletionQueue* cq() { return &cq_; }
  ::grpc::GenericStub& stub() { return *stub_; }
  const RpcMetadata& metadata() const { return metadata_; }
  bool stopping() const { return stopping_; }
  // A call task failed: the connection ends.
  void fault() { ended_ = true; }
  void fault(std::string reason) {
    if (setup_done_ && !stopping_) why_->set(std::move(reason));
    ended_ = true;
  }
  // Delivers a ServerMsg from a call task; false when the worker's end is
  // gone.
  bool deliver(ServerMsg m) { return in_ && in_->send(std::move(m)).has_value(); }
  // The first registration answer releases what the streams brought before it.
  void registration_answered(ServerMsg answer, bool accepted);
  // A message of the GateActions or Heartbeat stream; false ends the stream.
  bool forward(ServerMsg m);
  // GateActions or Heartbeat ended (before or after set-up).
  void stream_ended(std::string_view what, const CallError& error);

  // CallHost.
  void start_call(ClientMsg msg) override;
  std::shared_ptr<inflight::RequestQueue<quodra::v0::ObservationUpdate>> open_observations() override;

  void fire(void* tag, bool ok) {
    static_cast<Tag*>(tag)->fire(ok, !stopping_);
    calls_.remove_if([](const std::unique_ptr<Call>& c) { return c->done(); });
  }

 private:
  void on_wake();
  void open_heartbeat();
  void teardown();

  std::shared_ptr<transport::EndReason> why_;
  GrpcConfig config_;
  quodra::v0::RegisterRequest request_;
  Closer<ClientMsg> out_closer_;
  std::optional<Receiver<ClientMsg>> out_;
  std::optional<Sender<ServerMsg>> in_;
  std::optional<Sender<Ready>> ready_;
  std::shared_ptr<AttemptControl> control_;
  SpawnFault spawn_fault_;

  ::grpc::CompletionQueue cq_;
  ::grpc::Alarm alarm_;
  int wake_pending_ = 0;
  Tag wake_;
  RpcMetadata metadata_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::grpc::GenericStub> stub_;

  std::shared_ptr<inflight::RequestQueue<quodra::v0::GateClientMessage>> gate_queue_;
  std::shared_ptr<inflight::RequestQueue<quodra::v0::HeartbeatPing>> heartbeat_queue_;
  std::unique_ptr<Call> gate_;
  std::unique_ptr<Call> heartbeat_;
  std::unique_ptr<Call> observations_;
  std::list<std::unique_ptr<Call>> calls_;
  std::optional<Outbound> outbound_;
  std::thread bridge_;

  bool awaiting_registration_ = true;
  std::deque<ServerMsg> held_;
  bool setup_done_ = false;
  std::optional<std::string> setup_failure_;
  bool ended_ = false;
  bool closing_ = false;
  std::chrono::system_clock::time_point close_deadline_;
  bool stopping_ = false;
  bool torn_down_ = false;
  bool signalled_ = false;
};

// A unary call: Register, Negotiate, ClaimEpisode or HandoffLease.
class UnaryCall final : public Call {
 public:
  using OnDone = std::function<void(Conn&, std::expected<ByteBuffer, CallError>)>;

  UnaryCall(Conn& conn, std::string_view path, const google::protobuf::MessageLite& request, OnDone on_done)
      : Call(conn), path_(path), request_(serialize(request)), on_done_(std::move(on_done)),
        finish_(pending_, [this](bool) { on_finish(); }) {}

  void start() {
    conn_.metadata().attach(ctx_);
    rpc_ = conn_.stub().PrepareUnaryCall(&ctx_, path_, request_, conn_.cq());
    rpc_->StartCall();
    rpc_->Finish(&response_, &status_, finish_.arm());
  }

 private:
  void on_finish() {
    finished_ = true;
    if (status_.ok()) {
      on_done_(conn_, std::move(response_));
    } else {
      on_done_(conn_, std::unexpected(call_error(status_, ctx_)));
    }
  }

  std::string path_;
  ByteBuffer request_;
  ByteBuffer response_;
  ::grpc::Status status_;
  OnDone on_done_;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> rpc_;
  Tag finish_;
};

// RequestReset: one request, then progress items until the plane ends it.
class ResetCall final : public Call {
 public:
  ResetCall(Conn& conn, const quodra::v0::ResetRequest& request)
      : Call(conn),
        request_(serialize(request)),
        start_(pending_, [this](bool ok) { on_start(ok); }),
        write_(pending_, [](bool) {}),
        read_(pending_, [this](bool ok) { on_read(ok); }),
        finish_(pending_, [this](bool) { on_finish(); }) {}

  void start() {
    conn_.metadata().attach(ctx_);
    rpc_ = conn_.stub().PrepareCall(&ctx_, std::string(method::REQUEST_RESET), conn_.cq());
    rpc_->StartCall(start_.arm());
  }

 private:
  void on_start(bool ok) {
    if (!ok) return finish();
    rpc_->WriteLast(request_, ::grpc::WriteOptions(), write_.arm());
    rpc_->Read(&buf_, read_.arm());
  }
  void on_read(bool ok) {
    if (!ok) return finish();
    auto item = decode_body<quodra::v0::ResetProgress>(buf_);
    if (!item) {
      conn_.fault(stream_end_reason("RequestReset", item.error()));
      return;
    }
    if (!quiet_) {
      if (!conn_.deliver(ServerMsg::ResetProgress{std::move(*item)})) {
        quiet_ = true;  // the worker no longer reads: end without a fault
        cancel();
      }
    }
    rpc_->Read(&buf_, read_.arm());
  }
  void finish() { rpc_->Finish(&status_, finish_.arm()); }
  void on_finish() {
    finished_ = true;
    if (!status_.ok() && !quiet_) conn_.fault();
  }

  ByteBuffer request_;
  ByteBuffer buf_;
  ::grpc::Status status_;
  bool quiet_ = false;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> rpc_;
  Tag start_, write_, read_, finish_;
};

// A bidirectional stream: GateActions, Heartbeat or StreamObservations. The
// writer takes the request queue's items one at a time once the call has
// started; the reader starts once the response headers are in (when
// `wait_headers`) or at once.
template <class Req, class Resp>
class StreamCall final : public Call {
 public:
  struct Hooks {
    std::function<void()> on_open;          // headers received
    std::function<bool(Resp&&)> on_message; // false ends the stream
    std::function<void(const CallError&)> on_end;
  };

  StreamCall(Conn& conn, std::string_view path, std::shared_ptr<inflight::RequestQueue<Req>> queue,
             bool wait_headers, Hooks hooks)
      : Call(conn),
        path_(path),
        queue_(std::move(queue)),
        wait_headers_(wait_headers),
        hooks_(std::move(hooks)),
        start_(pending_, [this](bool ok) { on_start(ok); }),
        headers_(pending_, [this](bool ok) { on_headers(ok); }),
        read_(pending_, [this](bool ok) { on_read(ok); }),
        write_(pending_, [this](bool ok) { on_write(ok); }),
        writes_done_(pending_, [this](bool) { writing_ = false; }),
        finish_(pending_, [this](bool) { on_finish(); }) {}

  void start() {
    queue_->on_push([this] { pump_writes(); });
    conn_.metadata().attach(ctx_);
    rpc_ = conn_.stub().PrepareCall(&ctx_, path_, conn_.cq());
    rpc_->StartCall(start_.arm());
  }

  void close_writes() override {
    closing_writes_ = true;
    pump_writes();
  }
  bool over() const override { return ended_; }

 private:
  void on_start(bool ok) {
    if (!ok) return finish();
    writable_ = true;
    pump_writes();
    if (wait_headers_) {
      rpc_->ReadInitialMetadata(headers_.arm());
    } else {
      rpc_->Read(&rbuf_, read_.arm());
    }
  }
  void on_headers(bool ok) {
    // A response made of trailers alone refuses the call.
    if (!ok || trailers_only(ctx_)) return finish();
    if (hooks_.on_open) hooks_.on_open();
    if (ended_ || conn_.stopping()) return;
    rpc_->Read(&rbuf_, read_.arm());
  }
  void on_read(bool ok) {
    if (!ok) return finish();
    auto m = decode_body<Resp>(rbuf_);
    if (!m) return end(m.error());
    if (!hooks_.on_message(std::move(*m))) {
      return end(CallError{::grpc::StatusCode::CANCELLED, "the worker no longer reads", {}});
    }
    if (!ended_) rpc_->Read(&rbuf_, read_.arm());
  }
  void pump_writes() {
    if (!writable_ || writing_ || ended_) return;
    auto next = queue_->take();
    if (!next) {
      if (closing_writes_ && !writes_closed_) {
        writes_closed_ = true;
        writing_ = true;
        rpc_->WritesDone(writes_done_.arm());
      }
      return;
    }
    writing_ = true;
    wbuf_ = serialize(*next);
    rpc_->Write(wbuf_, write_.arm());
  }
  void on_write(bool ok) {
    writing_ = false;
    if (!ok) return end(CallError{::grpc::StatusCode::UNAVAILABLE, "the request stream failed", {}});
    pump_writes();
  }
  void finish() {
    if (finishing_) return;
    finishing_ = true;
    rpc_->Finish(&status_, finish_.arm());
  }
  void on_finish() {
    finished_ = true;
    if (status_.ok()) {
      end(CallError{::grpc::StatusCode::OK, "the plane ended the stream", {}});
    } else {
      end(call_error(status_, ctx_));
    }
  }
  void end(const CallError& e) {
    if (ended_) return;
    ended_ = true;
    queue_->close();
    cancel();
    hooks_.on_end(e);
  }

  std::string path_;
  std::shared_ptr<inflight::RequestQueue<Req>> queue_;
  bool wait_headers_;
  Hooks hooks_;
  ByteBuffer rbuf_;
  ByteBuffer wbuf_;
  ::grpc::Status status_;
  bool writable_ = false;
  bool writing_ = false;
  bool closing_writes_ = false;
  bool writes_closed_ = false;
  bool finishing_ = false;
  bool ended_ = false;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> rpc_;
  Tag start_, headers_, read_, write_, writes_done_, finish_;
};

using GateCall = StreamCall<quodra::v0::GateClientMessage, quodra::v0::GateServerMessage>;
using HeartbeatCall = StreamCall<quodra::v0::HeartbeatPing, quodra::v0::HeartbeatAck>;
using ObservationsCall = StreamCall<quodra::v0::ObservationUpdate, quodra::v0::ObservationAck>;

// Carries the worker's outgoing messages to the completion queue, in order.
void bridge(Receiver<ClientMsg> out, const std::shared_ptr<AttemptControl>& control) {
  // The connection learns of the bridge's end however it came, a forced
  // unwind included. A failure falls through: the connection ends with it.
  struct Ended {
    AttemptControl& c;
    ~Ended() { c.bridge_ended(); }
  } ended{*control};
  quodra_platform::thread::run_guarded([&] {
    for (;;) {
      auto m = out.recv();
      if (!m) return;
      if (!control->push(std::move(*m))) return;  // the connection has ended: dropped
    }
  });
}

std::string setup_timeout_text() {
  return absl::StrCat("connection setup timed out after ", SETUP_TIMEOUT.count(), "s");
}

void Conn::fail(PlaneError e) {
  teardown();
  if (ready_) (void)ready_->send(Ready(std::unexpect, std::move(e)));
  ready_.reset();
  signalled_ = true;
}

void Conn::run() {
  auto md = RpcMetadata::make(config_, request_);
  if (!md) return fail(std::move(md.error()));
  metadata_ = std::move(*md);
  auto ep = check_config(config_, request_);
  if (!ep) return fail(std::move(ep.error()));

  std::shared_ptr<::grpc::ChannelCredentials> creds;
  if (ep->tls) {
    auto roots = system_root_certificates();
    if (!roots) return fail(PlaneError{absl::StrCat("tls config: ", roots.error())});
    ::grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = std::move(*roots);
    creds = ::grpc::SslCredentials(opts);
    if (!creds) return fail(PlaneError{"tls config: the TLS credentials could not be made"});
  } else {
    creds = ::grpc::InsecureChannelCredentials();
  }

  const auto deadline = std::chrono::system_clock::now() + SETUP_TIMEOUT;
  control_->attach(&cq_, &alarm_, static_cast<void*>(&wake_));
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a physical connection of our own
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // No proxy from the environment: a token allowed in clear over loopback
  // or a Unix socket must not travel to a proxy.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  channel_ = ::grpc::CreateCustomChannel(ep->target, creds, args);
  stub_ = std::make_unique<::grpc::GenericStub>(channel_);

  gate_queue_ = std::make_shared<inflight::RequestQueue<quodra::v0::GateClientMessage>>();
  heartbeat_queue_ = std::make_shared<inflight::RequestQueue<quodra::v0::HeartbeatPing>>();
  outbound_.emplace(gate_queue_, heartbeat_queue_);
  auto gate = std::make_unique<GateCall>(
      *this, method::GATE_ACTIONS, gate_queue_, true,
      GateCall::Hooks{
          [this] { open_heartbeat(); },
          [this](quodra::v0::GateServerMessage&& m) { return forward(ServerMsg::Gate{std::move(m)}); },
          [this](const CallError& e) { stream_ended("GateActions", e); },
      });
  gate->start();
  gate_ = std::move(gate);

  while (!setup_done_ && !ended_) {
    void* tag = nullptr;
    bool ok = false;
    const auto st = cq_.AsyncNext(&tag, &ok, deadline);
    if (st == ::grpc::CompletionQueue::TIMEOUT) {
      setup_failure_ = setup_timeout_text();
      break;
    }
    if (st == ::grpc::CompletionQueue::SHUTDOWN) break;
    fire(tag, ok);
  }
  if (!setup_done_ || ended_) {
    return fail(PlaneError{setup_failure_.value_or("connection attempt abandoned: the transport is shutting down")});
  }

  // The bridge starts before readiness is reported, so that a refusal to
  // start it fails the attempt instead of handing the worker a connection
  // that can never carry a message.
  auto bridge_thread = start_thread(spawn_fault_, "quodra-controlplane-grpc-tx",
                                    [rx = std::move(*out_), ctl = control_]() mutable { bridge(std::move(rx), ctl); });
  out_.reset();
  if (!bridge_thread) return fail(std::move(bridge_thread.error()));
  bridge_ = std::move(*bridge_thread);

  (void)ready_->send(Ready{});
  ready_.reset();
  signalled_ = true;

  while (!ended_) {
    void* tag = nullptr;
    bool ok = false;
    if (closing_) {
      if (cq_.AsyncNext(&tag, &ok, close_deadline_) != ::grpc::CompletionQueue::GOT_EVENT) break;
    } else if (!cq_.Next(&tag, &ok)) {
      break;
    }
    fire(tag, ok);
  }
  teardown();
}

void Conn::begin_close() {
  if (closing_ || ended_) return;
  closing_ = true;
  close_deadline_ = std::chrono::system_clock::now() + CLOSE_TIMEOUT;
  for (Call* c : {gate_.get(), heartbeat_.get(), observations_.get()}) {
    if (c) c->close_writes();
  }
  check_closed();
}

void Conn::check_closed() {
  for (Call* c : {gate_.get(), heartbeat_.get(), observations_.get()}) {
    if (c && !c->over()) return;
  }
  ended_ = true;
}

void Conn::open_heartbeat() {
  auto hb = std::make_unique<HeartbeatCall>(
      *this, method::HEARTBEAT, heartbeat_queue_, true,
      HeartbeatCall::Hooks{
          [this] { setup_done_ = true; },
          [this](quodra::v0::HeartbeatAck&& m) { return forward(ServerMsg::HeartbeatAck{std::move(m)}); },
          [this](const CallError& e) { stream_ended("Heartbeat", e); },
      });
  hb->start();
  heartbeat_ = std::move(hb);
}

void Conn::stream_ended(std::string_view what, const CallError& error) {
  if (closing_) return check_closed();  // the plane ends what the SDK closed
  if (setup_done_ && !stopping_) why_->set(stream_end_reason(what, error));
  if (!setup_done_ && !setup_failure_) {
    // A call that fails before the channel ever got ready failed to connect.
    const bool connected = channel_ && channel_->GetState(false) == GRPC_CHANNEL_READY;
    setup_failure_ = connected ? absl::StrCat(std::string(what), " open: ", error.display())
                               : absl::StrCat("connect: ", error.display());
  }
  ended_ = true;
}

bool Conn::forward(ServerMsg m) {
  if (awaiting_registration_) {
    // Kept until the registration is answered, which the worker must see
    // first; the plane may push before it answers.
    if (held_.size() >= HELD_BEFORE_REGISTRATION_MAX) return false;
    held_.push_back(std::move(m));
    return true;
  }
  return deliver(std::move(m));
}

void Conn::registration_answered(ServerMsg answer, bool accepted) {
  (void)deliver(std::move(answer));
  if (!awaiting_registration_) return;
  awaiting_registration_ = false;
  std::deque<ServerMsg> held;
  held.swap(held_);
  if (!accepted) return;
  for (auto& m : held) {
    if (!deliver(std::move(m))) {
      ended_ = true;
      return;
    }
  }
}

void Conn::on_wake() {
  auto batch = control_->take();
  if (batch.stop || (batch.abandon_setup && !setup_done_)) {
    ended_ = true;
    return;
  }
  for (auto& m : batch.msgs) {
    if (ended_ || !outbound_) break;
    if (!dispatch(std::move(m), *outbound_, *this)) ended_ = true;
  }
  if (batch.bridge_done) begin_close();
}

template <class Resp, class Make>
UnaryCall::OnDone answer_with(Make make) {
  return [make](Conn& c, std::expected<ByteBuffer, CallError> r) {
    if (!r) return c.fault();
    auto m = decode_body<Resp>(*r);
    if (!m) return c.fault(stream_end_reason(Resp::descriptor()->name(), m.error()));
    (void)c.deliver(make(std::move(*m)));
  };
}

void Conn::start_call(ClientMsg msg) {
  std::unique_ptr<Call> call;
  if (auto* r = msg.get_if<ClientMsg::Register>()) {
    auto u = std::make_unique<UnaryCall>(*this, method::REGISTER, r->msg,
                                         [](Conn& c, std::expected<ByteBuffer, CallError> res) {
                                           CallError error;
                                           if (res) {
                                             auto m = decode_body<quodra::v0::RegisterResponse>(*res);
                                             if (m) {
                                               return c.registration_answered(ServerMsg::Registered{std::move(*m)},
                                                                              true);
                                             }
                                             error = std::move(m.error());
                                           } else {
                                             error = std::move(res.error());
                                           }
                                           c.registration_answered(ServerMsg::Rejected{registration_rejection(error)},
                                                                   false);
                                           c.fault();
                                         });
    u->start();
    call = std::move(u);
  } else if (auto* n = msg.get_if<ClientMsg::Negotiate>()) {
    auto u = std::make_unique<UnaryCall>(*this, method::NEGOTIATE, n->msg,
                                         answer_with<quodra::v0::NegotiateResponse>([](auto&& m) {
                                           return ServerMsg(ServerMsg::Negotiated{std::move(m)});
                                         }));
    u->start();
    call = std::move(u);
  } else if (auto* ce = msg.get_if<ClientMsg::ClaimEpisode>()) {
    auto u = std::make_unique<UnaryCall>(*this, method::CLAIM_EPISODE, ce->msg,
                                         answer_with<quodra::v0::ClaimEpisodeResponse>([](auto&& m) {
                                           return ServerMsg(ServerMsg::ClaimEpisode{std::move(m)});
                                         }));
    u->start();
    call = std::move(u);
  } else if (auto* h = msg.get_if<ClientMsg::HandoffLease>()) {
    auto u = std::make_unique<UnaryCall>(*this, method::HANDOFF_LEASE, h->msg,
                                         answer_with<quodra::v0::HandoffLeaseResponse>([](auto&& m) {
                                           return ServerMsg(ServerMsg::HandoffLease{std::move(m)});
                                         }));
    u->start();
    call = std::move(u);
  } else if (auto* rs = msg.get_if<ClientMsg::Reset>()) {
    auto u = std::make_unique<ResetCall>(*this, rs->msg);
    u->start();
    call = std::move(u);
  } else {
    return;  // streams are not calls of their own
  }
  calls_.push_back(std::move(call));
}

std::shared_ptr<inflight::RequestQueue<quodra::v0::ObservationUpdate>> Conn::open_observations() {
  auto queue = std::make_shared<inflight::RequestQueue<quodra::v0::ObservationUpdate>>();
  auto call = std::make_unique<ObservationsCall>(
      *this, method::STREAM_OBSERVATIONS, queue, false,
      ObservationsCall::Hooks{
          nullptr,
          [](quodra::v0::ObservationAck&&) { return true; },  // acks carry nothing we use
          [this](const CallError& e) {
            if (closing_) return check_closed();
            fault(stream_end_reason("StreamObservations", e));  // even a clean end
          },
      });
  call->start();
  observations_ = std::move(call);
  return queue;
}

void Conn::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  // The worker's puts fail from here on; what it put and nobody took is
  // taken back by the worker.
  out_closer_.close();
  control_->detach();
  stopping_ = true;
  outbound_.reset();
  for (Call* c : {gate_.get(), heartbeat_.get(), observations_.get()}) {
    if (c) c->cancel();
  }
  for (auto& c : calls_) c->cancel();
  cq_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) static_cast<Tag*>(tag)->fire(ok, false);
  calls_.clear();
  observations_.reset();
  heartbeat_.reset();
  gate_.reset();
  gate_queue_.reset();
  heartbeat_queue_.reset();
  stub_.reset();
  channel_.reset();
  out_.reset();
  if (bridge_.joinable()) bridge_.join();
  held_.clear();
  in_.reset();
}

void run_attempt(GrpcConfig config, quodra::v0::RegisterRequest request, Receiver<ClientMsg> out,
                 Sender<ServerMsg> in, Sender<Ready> ready, const std::shared_ptr<AttemptControl>& control,
                 SpawnFault spawn_fault, std::shared_ptr<transport::EndReason> why) {
  std::optional<Sender<Ready>> fallback(ready);
  try {
    Conn conn(std::move(config), std::move(request), std::move(out), std::move(in), std::move(ready), control,
              std::move(spawn_fault), std::move(why));
    try {
      conn.run();
    } catch (const std::exception& e) {
      if (!conn.signalled()) conn.fail(PlaneError{absl::StrCat("completion-queue runtime: ", e.what())});
    }
  } catch (const std::exception& e) {
    (void)fallback->send(Ready(std::unexpect, PlaneError{absl::StrCat("completion-queue runtime: ", e.what())}));
  }
}

}  // namespace

namespace {

// The process that first started gRPC here; 0 while none has. A fork keeps
// it, which is how a child knows it is one.
std::atomic<pid_t> g_grpc_started_by{0};

}  // namespace

std::optional<pid_t> parent_with_grpc() {
  const pid_t by = g_grpc_started_by.load(std::memory_order_relaxed);
  if (by == 0 || by == getpid()) return std::nullopt;
  return by;
}

GrpcTransport::GrpcTransport(GrpcConfig config) : GrpcTransport(std::move(config), nullptr) {}

GrpcTransport::GrpcTransport(GrpcConfig config, SpawnFault spawn_fault)
    : config_(std::move(config)), spawn_fault_(std::move(spawn_fault)) {
  // A fork of a process that had started gRPC leaves gRPC alone: its state
  // is the parent's, locks and threads included.
  if (parent_with_grpc()) return;
  pid_t none = 0;
  g_grpc_started_by.compare_exchange_strong(none, getpid(), std::memory_order_relaxed);
  // Keeps gRPC's global state alive between attempts.
  grpc_init();
}

GrpcTransport::~GrpcTransport() {
  std::vector<Attempt> all;
  {
    std::lock_guard lk(mutex_);
    all.swap(attempts_);
  }
  for (auto& a : all) a.control->request_stop();
  for (auto& a : all) {
    if (a.thread.joinable()) a.thread.join();
  }
  if (!parent_with_grpc()) grpc_shutdown();
}

std::expected<transport::ControlConn, PlaneError> GrpcTransport::connect(const quodra::v0::RegisterRequest& request) {
  if (const auto parent = parent_with_grpc()) {
    return std::unexpected(PlaneError{absl::StrCat("this process is a forked child of process ", *parent,
                                                   ", which had started gRPC; gRPC does not survive fork(), so "
                                                   "no connection can be made here")});
  }
  {
    // Threads of attempts that have ended are joined here.
    std::lock_guard lk(mutex_);
    std::erase_if(attempts_, [](Attempt& a) {
      if (!a.control->finished()) return false;
      if (a.thread.joinable()) a.thread.join();
      return true;
    });
  }
  auto [out_tx, out_rx] = quodra_platform::channel::unbounded<ClientMsg>();
  auto [in_tx, in_rx] = quodra_platform::channel::unbounded<ServerMsg>();
  auto [ready_tx, ready_rx] = quodra_platform::channel::unbounded<Ready>();
  auto control = std::make_shared<AttemptControl>();
  auto why = std::make_shared<transport::EndReason>();
  auto t = start_thread(spawn_fault_, "quodra-controlplane-grpc",
                        [config = config_, request = request, out = std::move(out_rx), in = std::move(in_tx),
                         ready = std::move(ready_tx), control, fault = spawn_fault_, why]() mutable {
                          // Finished however the attempt ends, a forced unwind included. On a
                          // failure the readiness end is gone: connect reports the early exit.
                          struct Finished {
                            AttemptControl& c;
                            ~Finished() { c.mark_finished(); }
                          } finished{*control};
                          quodra_platform::thread::run_guarded([&] {
                            run_attempt(std::move(config), std::move(request), std::move(out), std::move(in),
                                        std::move(ready), control, std::move(fault), why);
                          });
                        });
  if (!t) return std::unexpected(std::move(t.error()));  // nothing was started
  {
    std::lock_guard lk(mutex_);
    attempts_.push_back(Attempt{std::move(*t), control});
  }
  auto r = ready_rx.recv();
  if (!r) return std::unexpected(PlaneError{"grpc worker exited before signalling readiness"});
  if (!*r) return std::unexpected(std::move(r->error()));
  return transport::ControlConn{std::move(out_tx), std::move(in_rx), std::move(why)};
}

std::string GrpcTransport::describe_failure(const PlaneError& error) const {
  return describe_connect_failure(config_.endpoint, error.message);
}

void GrpcTransport::abandon_setups() noexcept {
  std::lock_guard lk(mutex_);
  for (auto& a : attempts_) a.control->abandon_setup();
}

std::shared_ptr<transport::ControlTransport> connect(GrpcConfig config) {
  return std::make_shared<GrpcTransport>(std::move(config));
}

}  // namespace quodra_controlplane::grpc
