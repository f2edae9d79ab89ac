// The core's warnings and errors, handed to Python's `logging` under the
// logger "quodra_sdk".
//
// The core logs on its own threads, where no Python may run: the sink only
// copies each event into a bounded queue (a C++ mutex, no Python object).
// Binding calls off the tick path (create_session, start_episode, agent,
// terminate, shutdown, Episode.recording_error) pass what is queued to the
// logger on the caller's own thread, with the interpreter lock held and no
// C++ lock held. Only Warn and Error are taken, and nothing on the tick path
// logs at those levels, so the gate pays nothing for the bridge.
#pragma once

#include <cstddef>

namespace quodra_sdk_shim::logbridge {

// Events kept while nobody passes them on; past this they are counted, and
// the count is logged with the next ones.
inline constexpr std::size_t QUEUE_CAPACITY = 256;

// Installs the queueing sink unless the process already has a sink (an
// embedding program's own stays). Idempotent; needs the interpreter lock.
void install();

// Passes the queued events to logging.getLogger("quodra_sdk"), oldest
// first. Needs the interpreter lock; a check of one atomic when nothing is
// queued, and nothing at all while a Python exception is pending. An
// exception raised by a logging call (a KeyboardInterrupt arriving in a
// handler, say) ends the pass with the rest still queued and is thrown as
// py::ErrorAlreadySet.
void forward();

// As forward, for a call whose result must reach its caller (an opened
// episode, a finished run, a terminate's own error): what a logging call
// raises is reported as unraisable instead of replacing that result.
void forward_keeping_result();

}  // namespace quodra_sdk_shim::logbridge
