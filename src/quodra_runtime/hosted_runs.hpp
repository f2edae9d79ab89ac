// Hosted runs: the control plane opens an episode on an idle session by
// itself. The thread "quodra-hosted-runs" admits requests one at a time,
// answers each with one HostedRunStatus (accepted, rejected or busy), watches
// the one active run and ends it with a hold and an ABORT when its time-out
// passes or when the connection it came on is lost. Requests come from the
// plane pump, answers go back through it (it sends only those of the current
// connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "quodra/v0/services.pb.h"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_runtime::pumps {

using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;

inline constexpr std::size_t HOSTED_RUN_CACHE_MAX = 1024;
inline constexpr std::size_t HOSTED_RUN_ID_MAX = 128;
inline constexpr std::string_view HOSTED_RUN_TIMEOUT = "hosted run timeout";
inline constexpr std::string_view HOSTED_RUN_CONNECTION_LOST = "hosted run connection lost";
// The longest one pass waits for a command.
inline constexpr std::int64_t HOSTED_RUN_WAIT_NS = 20'000'000;

// The one run being watched. Only the episode's id is kept: a held Episode
// would hold the session itself, and a session nobody else holds any more
// must still be able to shut down.
struct ActiveHostedRun {
  quodra_types::ids::EpisodeId episode;
  std::uint64_t generation = 0;  // connection it was requested on
  std::int64_t deadline_ns = 0;  // session-monotonic
};

// The first answer given to each request id; never shrinks.
using AdmissionCache = absl::flat_hash_map<std::string, quodra::v0::HostedRunStatus>;

// One admission answer with an empty context.
quodra::v0::HostedRunStatus hosted_run_status(std::string_view request_id, quodra::v0::HostedRunStatusKind kind,
                                              std::string_view episode_id, std::string_view code,
                                              std::string_view message);

// Answers one request that arrived on connection `generation`: a request id
// that is empty or longer than 128 bytes gets no answer; a cached id gets its
// first answer again; otherwise the request is admitted or refused, and the
// answer is cached (unless the cache is full) and sent.
void handle_hosted_run_request(const session::Session& session, std::uint64_t generation,
                               const quodra::v0::HostedRunRequest& request, AdmissionCache& cache,
                               std::optional<ActiveHostedRun>& active, const Sender<HostedRunResult>& results);

// Ends the active run, if any: asks the robot to hold, then terminates the
// episode with ABORT and `reason`, waiting until it is terminal (or the
// session shuts down).
void stop_hosted_run(const session::Session& session, std::optional<ActiveHostedRun>& active, std::string_view reason);

// Starts "quodra-hosted-runs". The thread holds the session weakly: it ends
// on shutdown, when the session is gone, or when the plane pump (the only
// sender of `commands`) is gone. Throws std::system_error ("spawn hosted-run
// pump: ...") when the thread cannot start.
quodra_platform::thread::JoinHandle spawn_hosted_run_pump(const session::Session& session,
                                                          Receiver<HostedRunCommand> commands,
                                                          Sender<HostedRunResult> results);

}  // namespace quodra_runtime::pumps
