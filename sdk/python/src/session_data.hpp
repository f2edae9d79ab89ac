// What the Python class Session holds, shared by the files that define its
// methods (session.cpp: episodes, status, shutdown; session_local.cpp: local
// controls, frames and reports; session_plane.cpp: chat and plane services;
// session_testing.cpp: the test hooks).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "forked.hpp"
#include "logbridge.hpp"
#include "py.hpp"
#include "quodra_media/media.hpp"
#include "quodra_runtime/session.hpp"
#include "wait.hpp"

namespace quodra_sdk_shim::session {

using CameraMap = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;

// The last frame per camera the core accepted (written by publish_frame).
struct LatestRawFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // packed RGB8, row-major
};

// A Python object the core keeps (a verb callable, a reset hook): the one
// reference its wrapper calls, which the collector is shown and which the
// session lets go of once shut down.
struct KeptObject {
  std::shared_ptr<py::KeptRef> ref;
};

struct SessionData {
  // The process that made the session (see forked.hpp).
  pid_t owner = forked::current();
  std::optional<quodra_runtime::session::Session> core;  // dropped with the interpreter lock released
  std::mutex far_end_mutex;
  std::optional<quodra_media::LoopbackFarEnd> far_end;  // only with testing_loopback
  std::shared_ptr<const CameraMap> cameras;
  std::atomic<std::uint64_t> teleop_seq{1};
  std::atomic<std::uint64_t> chunk_seq{1};
  std::shared_ptr<const convert::PartsLayout> layout;
  std::shared_ptr<const quodra_types::space::ActionSpace> space;
  // What the episodes' gate says it takes when refusing an action.
  std::shared_ptr<const convert::RowForm> gate_form;
  std::mutex frames_mutex;
  std::map<std::string, LatestRawFrame> frames;
  // The core shutdown while it runs (a Ctrl-C does not stop it).
  std::optional<wait::Call<bool>> shutting;
  // Changed only with the interpreter lock held.
  std::vector<KeptObject> kept;
  // The hooks given to openings (start_episode, agent) that the core may
  // still hold, whatever became of the opening.
  std::vector<KeptObject> episode_kept;
  // Set (lock held) once the shutdown has ended and the callables above were
  // let go of: a later opening's hooks are let go of at once.
  bool released = false;
  // Passes the core's warnings to Python while the session runs; stopped
  // (lock released meanwhile) with the callables, so it is never joined
  // with the lock held.
  std::shared_ptr<logbridge::Forwarder> log_forwarder;
};

// The method tables of the class, one per file; each ends with its last
// method (no sentinel). session.cpp joins them in this order.
std::span<const PyMethodDef> local_methods();
std::span<const PyMethodDef> plane_methods();
std::span<const PyMethodDef> testing_methods();

}  // namespace quodra_sdk_shim::session
