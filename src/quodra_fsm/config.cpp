/*
 * Builds a session configuration from a local actor, a handoff policy and an enforcement mode,
 * leaving the other fields at their defaults.
 */
#include "quodra_fsm/config.hpp"

namespace quodra_fsm::config {

SessionConfig SessionConfig::minimal(std::string_view local_actor_id, HandoffPolicy handoff,
                                     LeaseEnforcement lease_enforcement) {
  SessionConfig c;
  c.handoff = std::move(handoff);
  c.local_actor_id = ClientId(local_actor_id);
  c.lease_enforcement = lease_enforcement;
  return c;
}

}  // namespace quodra_fsm::config
