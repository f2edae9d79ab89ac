// Routing of outgoing messages onto one connection's calls and streams.
#include <utility>

#include "quodra_controlplane/grpc.hpp"

namespace quodra_controlplane::grpc {

using inflight::Inflight;
using inflight::Slot;
using transport::ClientMsg;

// Creates one budget of INFLIGHT_LIMIT slots for heartbeats and another for stills, so a backlog
// of one cannot use up the other's slots. No observation queue is passed in, because dispatch
// opens that stream on first use.
Outbound::Outbound(std::shared_ptr<inflight::RequestQueue<quodra::v0::GateClientMessage>> gate_queue,
                   std::shared_ptr<inflight::RequestQueue<quodra::v0::HeartbeatPing>> heartbeat_queue)
    : gate(std::move(gate_queue)),
      heartbeat(std::move(heartbeat_queue)),
      heartbeat_inflight(std::make_shared<InflightBudget>(INFLIGHT_LIMIT)),
      observations_inflight(std::make_shared<InflightBudget>(INFLIGHT_LIMIT)) {}

namespace {

// Queues `msg` on `queue`; a closed queue drops it (releasing its slot).
template <class T>
bool put(inflight::RequestQueue<T>& queue, T msg, Slot slot) {
  return queue.push(Inflight<T>{std::move(msg), std::move(slot)}).has_value();
}

}  // namespace

// Returns false only when a push meets a closed queue. A message dropped over budget still counts
// as true.
bool dispatch(ClientMsg msg, Outbound& out, CallHost& host) {
  if (auto* o = msg.get_if<ClientMsg::Observation>()) {
    if (!out.observations) out.observations = host.open_observations();
    Slot slot;
    // Only stills take a slot. Other observations are queued with an empty Slot and no bound on
    // their number.
    if (o->msg.has_still()) {
      auto taken = Slot::take(out.observations_inflight);
      if (!taken) return true;  // over budget: dropped, the connection goes on
      slot = std::move(*taken);
    }
    return put(*out.observations, std::move(o->msg), std::move(slot));
  }
  if (auto* g = msg.get_if<ClientMsg::Gate>()) return put(*out.gate, std::move(g->msg), Slot{});
  if (auto* h = msg.get_if<ClientMsg::Heartbeat>()) {
    auto taken = Slot::take(out.heartbeat_inflight);
    if (!taken) return true;
    return put(*out.heartbeat, std::move(h->msg), std::move(*taken));
  }
  // The remaining kinds are handed to the host as calls; true here says nothing about their
  // outcome.
  host.start_call(std::move(msg));
  return true;
}

}  // namespace quodra_controlplane::grpc
