// The session's pumps and what they hand to the reducer.
#pragma once

#include <cstdint>
#include <variant>

#include "quodra/v0/services.pb.h"
#include "quodra_gate/owned_action.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/verbs.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_runtime::pumps {

// A step the bypass pump sent through the `send` verb itself.
struct DispatchedAction {
  quodra_gate::gate::OwnedAction action;
  quodra_types::provenance::ProvenanceTag provenance;
  std::int64_t t_ns = 0;       // dispatch time, session-monotonic
  std::int64_t t_unix_ns = 0;  // from the same stamp
  std::uint64_t seq = 0;       // dispatch sequence number
  // The `send` callable failed with this text: recorded as failed, not as
  // sent.
  std::optional<std::string> failure;
};

struct HostedRunCommandCases {
  struct Request {
    quodra::v0::HostedRunRequest request;
    std::uint64_t generation = 0;  // connection generation it arrived on
  };
  struct ConnectionLost {
    std::uint64_t generation = 0;
  };
  using Variant = std::variant<Request, ConnectionLost>;
};
class HostedRunCommand : public quodra_platform::tagged::Tagged<HostedRunCommandCases> {
 public:
  using Tagged::Tagged;
};

struct HostedRunResult {
  quodra::v0::HostedRunStatus status;
  std::uint64_t generation = 0;
};

// Starts "quodra-verb-outcomes": turns each verb outcome into a VerbOutcome
// event stamped at the verb's completion. Ends when the verb thread (the
// only sender of `outcomes`) is gone, or soon after request_stop() on the
// handle (so that a verb blocked for good cannot hold up a join; outcomes
// not yet taken are then dropped). Throws std::system_error ("spawn
// verb-outcome pump: ...") when the thread cannot start.
quodra_platform::thread::JoinHandle spawn_outcome_pump(quodra_platform::channel::Receiver<verbs::VerbOutcome> outcomes,
                               quodra_platform::channel::Sender<ack::Injected> reducer,
                               clock::RuntimeClock clock);

}  // namespace quodra_runtime::pumps
