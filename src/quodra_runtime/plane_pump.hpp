// The plane pump, thread "quodra-plane-pump": the one way in for everything
// the control plane says. Each pass forwards finished hosted-run answers,
// sends a heartbeat every 500 ms while registered, and handles at most one
// PlaneEvent: connection changes update the published status and become
// ControlPlaneLost / ControlPlaneReconnected; server messages are dispatched
// arm by arm into reducer events, the intervention intake, the chat and
// plane-service inboxes and the hosted-run pump. The pump never steps the
// state machine itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/descriptors.pb.h"
#include "quodra_controlplane/client.hpp"
#include "quodra_controlplane/transport.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/chat.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/plane_events.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_types/ids.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/space.hpp"

namespace quodra_runtime::pumps {

using quodra_platform::channel::Receiver;

inline constexpr std::int64_t HEARTBEAT_PERIOD_NS = 500'000'000;
// The longest one pass waits for a plane event: it bounds the heartbeat and
// shutdown latency.
inline constexpr std::chrono::milliseconds PLANE_EVENT_WAIT{20};
inline constexpr std::size_t REGISTRATION_DETAIL_MAX = 2048;
// The plane's other texts kept in the status (reset progress, agent task)
// are cut the same way: the status is copied on every pass of every pump.
inline constexpr std::size_t PLANE_TEXT_MAX = 2048;
// The pump's log target (what the plane says that is ignored).
inline constexpr std::string_view PLANE_PUMP_LOG_TARGET = "quodra_runtime::plane_pump";

// Where forwarded server messages go.
struct PlaneSinks {
  Sender<ack::Injected> reducer;
  std::shared_ptr<mirror::Mirror> mirror;
  std::shared_ptr<IntakeProducerLock> intake;
  std::shared_ptr<const quodra_types::space::ActionSpace> space;
  std::shared_ptr<InterventionStreamState> stream;
  std::shared_ptr<chat::ChatInbox> chat;
  std::shared_ptr<plane_events::PlaneEvents> events;
  Sender<HostedRunCommand> hosted;
  // The robot's declared grants: a plane's chunks need a send grant for
  // their space. Null only where no chunk is checked (pump tests).
  std::shared_ptr<const std::vector<quodra_types::grants::Grant>> grants;
};

// Everything the thread is started with.
struct PlanePumpInputs {
  PlaneSinks sinks;
  clock::RuntimeClock clock;
  std::shared_ptr<const quodra_controlplane::client::ControlPlaneClient> client;
  Receiver<HostedRunResult> hosted_results;
  // A connector binding is configured: a registration that does not accept
  // it is a refusal.
  bool binding_configured = false;
  // The session announces remote reset windows: a registration that does not
  // accept them ends any window open then.
  bool reset_remote_announced = false;
};

// Intervention chunks that arrive right behind a grant, before the reducer
// has published that claim as active. Without this they would be dropped as
// chunks without a claim: the plane sends GRANT and the first chunks at once.
// Held chunks reach the intake, in order and timed at their arrival, as soon
// as the status shows the granted claim active; they are dropped when it
// does not within MAX_HOLD_NS (the grant was refused or replaced).
class GrantFollowers {
 public:
  static constexpr std::size_t MAX_CHUNKS = 64;
  static constexpr std::int64_t MAX_HOLD_NS = 500'000'000;

  struct Held {
    quodra::v0::ActionChunk chunk;
    std::int64_t arrived_ns = 0;
  };

  // A claim was granted (a GRANT or a reset-window ENGAGE was injected).
  // Chunks held for an earlier grant are dropped.
  void granted(quodra_types::ids::ClaimId claim, std::int64_t now);
  // The grant still waits to be published.
  bool pending() const noexcept { return claim_.has_value(); }
  const std::optional<quodra_types::ids::ClaimId>& claim() const noexcept { return claim_; }
  // Keeps a chunk until the grant shows (the oldest goes when full).
  void hold(quodra::v0::ActionChunk chunk, std::int64_t now);
  // Whether `status` shows the pending claim active.
  bool shows(const mirror::Status& status) const noexcept;
  // Takes the held chunks out (the grant is no longer pending).
  std::deque<Held> release();
  // Gives up a grant that did not show in time; true when it did.
  bool expire(std::int64_t now);
  // The connection is gone: nothing held belongs to the next one.
  void clear() noexcept;

  std::size_t held() const noexcept { return held_.size(); }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::optional<quodra_types::ids::ClaimId> claim_;
  std::int64_t granted_ns_ = 0;
  std::deque<Held> held_;
  std::uint64_t dropped_ = 0;
};

// The thread's own state, with its initial values.
struct PlanePumpState {
  // The current registration's session id; heartbeats go out only while set.
  std::optional<std::string> heartbeat_session_id;
  // The session id of the latest registration, kept across disconnections.
  std::optional<std::string> last_plane_session;
  std::int64_t next_heartbeat_ns = 0;
  // PlaneEvent::Connected seen so far; tags hosted-run traffic.
  std::uint64_t generation = 0;
  // Whether the reducer was last told the plane is reachable. While it was
  // told otherwise, only an ack that answers a ping sent under the current
  // registration (the client's UnansweredPings decides) tells it the plane
  // is back; a registration alone is no proof.
  bool up = true;
  bool acks_accepted = false;
  bool hosted_runs_accepted = false;
  GrantFollowers followers;
  // When an ignored verb request of the plane was last said, by verb; an
  // e-stop request is said every time.
  std::int64_t verb_said_ns[8] = {};
  // Whether the latest registration can answer the session's reset windows.
  bool reset_remote_answered = true;
};

// The acknowledgement group of a directive: none unless acks are accepted
// and the directive carries an id.
std::shared_ptr<ack::AckGroup> ack_group(bool acks_accepted, const std::optional<std::string>& directive_id,
                                         std::uint32_t count);

// The actor a directive names: the protocol actor when present with a kind
// of 1..6, else an anonymous teleoperator.
quodra_types::provenance::ActorRef directive_actor(const quodra::v0::ActorRef* actor);

// Forgets everything the last registration negotiated: the two pump flags,
// the published flags (first, so a request checked against them afterwards
// finds its connection already declared lost), then the open chat turn and
// the outstanding plane-service requests.
void forget_negotiated_flags(mirror::Mirror& mirror, chat::ChatInbox& chat, plane_events::PlaneEvents& events,
                             bool& acks_accepted, bool& hosted_runs_accepted);

// Dispatches one forwarded server message received at `now`.
void forward_server_msg(quodra_controlplane::transport::ServerMsg msg, const PlaneSinks& sinks, std::int64_t now,
                        PlanePumpState& state);

// Sends the waiting hosted-run answers that belong to the current
// connection (only while hosted runs are accepted); drops the others.
void forward_hosted_run_results(const quodra_controlplane::client::ControlPlaneClient& client,
                                const Receiver<HostedRunResult>& results, std::uint64_t generation,
                                bool hosted_runs_accepted);

// One pump: the thread runs pass() until it returns false; tests may drive
// it directly.
class PlanePump {
 public:
  explicit PlanePump(PlanePumpInputs inputs);

  // One pass; false once the status shows shutdown.
  bool pass();
  // Handles one plane event received at `now`.
  void handle(quodra_controlplane::client::PlaneEvent event, std::int64_t now);

  const PlanePumpState& state() const noexcept { return state_; }

 private:
  void registered(const quodra::v0::RegisterResponse& response, std::int64_t now);
  void lost(std::int64_t now);
  void heartbeat_acked(std::int64_t now);
  void settle_followers(const mirror::Status& status, std::int64_t now);

  PlanePumpInputs in_;
  PlanePumpState state_;
};

// Why `transport` can never connect with `registration` (an unusable
// endpoint, a token that would travel in clear, an incomplete connector
// binding), or none when it may. Only the gRPC transport can be judged.
std::optional<std::string> transport_refusal(const quodra_controlplane::transport::ControlTransport& transport,
                                             const quodra::v0::RegisterRequest& registration);

// The registration error code published for a transport that can never
// connect; the detail is the refusal's text.
inline constexpr std::string_view TRANSPORT_REFUSED_CODE = "invalid_transport_config";

// Publishes the refusal in the registration fields of the status and tells
// the reducer, once, that the plane is unreachable.
void report_transport_refusal(mirror::Mirror& mirror, const Sender<ack::Injected>& reducer,
                              const clock::RuntimeClock& clock, std::string_view why);

// Starts "quodra-plane-pump". Throws std::system_error ("spawn plane pump:
// ...") when the thread cannot start.
quodra_platform::thread::JoinHandle spawn_plane_pump(PlanePumpInputs inputs);

}  // namespace quodra_runtime::pumps
