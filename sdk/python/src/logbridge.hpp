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
#include <string>

namespace quodra_sdk_shim::logbridge {

// Events kept while nobody passes them on; past this they are counted, and
// the count is logged with the next ones.
inline constexpr std::size_t QUEUE_CAPACITY = 256;

// Installs the queueing sink unless the process already has a sink (an
// embedding program's own stays). Idempotent; needs the interpreter lock.
void install();

// Passes the events queued when it starts to logging.getLogger("quodra_sdk"),
// oldest first; what the handlers' own calls queue meanwhile waits for the
// next pass. Needs the interpreter lock; a check of one atomic when nothing
// is queued, and nothing at all while a Python exception is pending. What a
// logging call raises ends the pass, with the rest still queued: a
// KeyboardInterrupt or SystemExit (a signal handler ran meanwhile) is left
// set and thrown as py::ErrorAlreadySet, for the calling binding function
// to raise as it would its own; anything else is reported as unraisable
// and changes nothing of that function's result or error.
void forward();

// Logs `text` as a warning on logging.getLogger("quodra_sdk") at once, on
// the caller's thread (interpreter lock held); what the logging call raises
// goes as in `forward`.
void warn(const std::string& text);

}  // namespace quodra_sdk_shim::logbridge
