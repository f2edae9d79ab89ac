// The core's warnings and errors, handed to Python's `logging` under the
// logger "quodra_sdk".
//
// The core logs on its own threads, where no Python may run: the sink only
// copies each event into a bounded queue (a C++ mutex, no Python object).
// Two ways lead on to the logger, each with the interpreter lock held and no
// C++ lock held:
// - binding calls off the tick path (create_session, start_episode, agent,
//   terminate, shutdown, Episode.recording_error) pass what is queued on the
//   caller's own thread before they return;
// - while a session runs, its forwarder thread ("quodra-py-log") waits for
//   events without the interpreter lock and passes them on as they come,
//   whatever the program does meanwhile (sleeping, polling status(), only
//   ticking the gate). Python runs signal handlers on the main thread only,
//   so a logging call there never swallows a KeyboardInterrupt.
// Only Warn and Error are taken, and nothing on the tick path logs at those
// levels, so the gate pays nothing for the bridge. A plane's warning
// repeated within REPEAT_WINDOW is said once with its count; errors and the
// lines of e-stops, verbs and refusals never wait behind warnings for room.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quodra_platform/thread.hpp"

namespace quodra_sdk_shim::logbridge {

// Warnings kept while nobody passes them on; past this they are counted, and
// the count is logged with the next ones.
inline constexpr std::size_t QUEUE_CAPACITY = 256;
// Errors and the lines of e-stops, verbs (hold, send, ...) and refused steps
// wait in a queue of their own, which warnings never fill; past this many
// they too are counted, and the count is logged as an error.
inline constexpr std::size_t SAFETY_CAPACITY = 4096;
// A warning of the control plane's doing repeated (same text and fields,
// same place) within this window of its being said is counted, not queued;
// the count is said once the window has passed. Kept for this many
// different warnings at a time.
inline constexpr std::chrono::milliseconds REPEAT_WINDOW{1000};
inline constexpr std::size_t REPEAT_KINDS = 64;

// Installs the queueing sink unless the process already has a sink (an
// embedding program's own stays). Idempotent; needs the interpreter lock.
void install();

// What becomes of a KeyboardInterrupt or SystemExit that a logging call
// raises (a signal handler ran meanwhile, or the handler raised it).
enum class Interruptions {
  // Left set and thrown as py::ErrorAlreadySet, for the calling binding
  // function to raise as it would its own.
  Raise,
  // Reported as unraisable like any other failure of a logging call: where
  // no caller could raise it (a session thread, a wait that cannot raise).
  Unraisable,
};

// Passes the events queued when it starts to logging.getLogger("quodra_sdk"),
// oldest first; what the handlers' own calls queue meanwhile waits for the
// next pass. Needs the interpreter lock; a check of one atomic when nothing
// is queued, and nothing at all while a Python exception is pending. What a
// logging call raises ends the pass, with the rest still queued: an
// interruption goes by `interruptions`; anything else is reported as
// unraisable and changes nothing of the calling function's result or error.
void forward(Interruptions interruptions = Interruptions::Raise);

// Logs `text` as a warning on logging.getLogger("quodra_sdk") at once, on
// the caller's thread (interpreter lock held); what the logging call raises
// goes as in `forward`.
void warn(const std::string& text, Interruptions interruptions = Interruptions::Raise);

// The least time between two passes of a forwarder: a handler whose own
// calls make the core log cannot keep it (and the interpreter) busy.
inline constexpr std::chrono::milliseconds FORWARD_GAP{50};

// A forwarder thread, "quodra-py-log": passes queued events on as they
// come. It ends when stopped or once the interpreter is closing.
class Forwarder {
 public:
  // Starts the thread (interpreter lock held). Throws std::system_error
  // when the system cannot start it.
  static std::shared_ptr<Forwarder> start();
  // Stops the thread and waits for its end with the interpreter lock
  // released (it may be waiting for that lock); on the forwarder itself it
  // only asks it to stop. Safe from several threads at once: each returns
  // once the thread has ended. Interpreter lock held on entry and return.
  void stop();

 private:
  Forwarder() = default;
  std::mutex join_mutex_;  // one joiner at a time; taken with the lock released
  quodra_platform::thread::JoinHandle thread_;
  std::thread::id id_;  // the thread's, set before anyone can stop it
};

// Test hook: forwarders pass nothing on while off (events then wait for a
// binding call); on by default.
void set_forwarding(bool on) noexcept;

}  // namespace quodra_sdk_shim::logbridge
