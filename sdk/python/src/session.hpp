// The class Session (with SessionStamp and AgentResult), the function
// create_session, and the shutdown of live sessions at interpreter exit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "convert.hpp"
#include "py.hpp"
#include "quodra_runtime/session.hpp"

namespace quodra_sdk_shim::session {

// The episode options of start_episode and agent. Each hook is a borrowed
// object (null or None: none); a kind absent inherits the session default.
struct ResetArgs {
  std::optional<std::string_view> kind;
  PyObject* hook = nullptr;
  std::optional<std::string_view> prompt;
  std::int64_t timeout_ns = 600'000'000'000;
};
quodra_runtime::session::EpisodeOptions episode_options(const ResetArgs& pre, const ResetArgs& post,
                                                        std::optional<std::map<std::string, std::string>> metadata);

PyObject* create_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char CREATE_SESSION_DOC[];

// Shuts every live session down and stops foreign threads from entering the
// interpreter afterwards; the package calls it from `atexit`.
PyObject* shutdown_live_sessions(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

void register_session(PyObject* module);
void register_session_stamp(PyObject* module);
void register_agent_result(PyObject* module);

}  // namespace quodra_sdk_shim::session
