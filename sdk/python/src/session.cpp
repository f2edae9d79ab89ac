#include "session.hpp"

#include "session_data.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "args.hpp"
#include "episode.hpp"
#include "forked.hpp"
#include "logbridge.hpp"
#include "quodra_controlplane/grpc.hpp"
#include "quodra/v0/media.pb.h"
#include "quodra_media/media.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/plane_pump.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/text.hpp"
#include "verbs.hpp"
#include "wait.hpp"

namespace quodra_sdk_shim::session {

namespace core = quodra_runtime::session;
using quodra_types::text::quoted_debug;

namespace {

// The Python hooks among `pre` and `post`.
std::vector<KeptObject> kept_hooks(const std::optional<core::ResetSpec>& pre,
                                   const std::optional<core::ResetSpec>& post) {
  std::vector<KeptObject> kept;
  for (const auto* spec : {&pre, &post}) {
    const auto* h = *spec ? (*spec)->get_if<core::ResetSpec::Hook>() : nullptr;
    const auto* hook = h ? dynamic_cast<const verbs::PyResetHook*>(h->hook.get()) : nullptr;
    if (hook) kept.push_back(KeptObject{hook->kept()});
  }
  return kept;
}

// The hooks an opening's options hold.
std::vector<KeptObject> kept_hooks(const core::EpisodeOptions& options) {
  return kept_hooks(options.pre_reset.value_or(std::nullopt), options.post_reset.value_or(std::nullopt));
}

// Shown to the collector before the core is handed them: the core may keep
// an opening's hooks whatever becomes of the opening (refused, failed,
// interrupted). Hooks that only this list still holds go (their references
// queued, released by the entry point on its way out). Once the session has
// let go of its callables, a new opening's are let go of at once.
void keep_opening_hooks(SessionData& d, std::vector<KeptObject> hooks) {
  if (d.released) {
    for (KeptObject& k : hooks) k.ref->clear();
    return;
  }
  std::vector<KeptObject> gone;
  std::vector<KeptObject> kept;
  kept.reserve(d.episode_kept.size() + hooks.size());
  for (KeptObject& k : d.episode_kept) (k.ref.use_count() == 1 ? gone : kept).push_back(std::move(k));
  for (KeptObject& k : hooks) kept.push_back(std::move(k));
  d.episode_kept.swap(kept);
}

// Lets go of every Python callable the session keeps, once none of its
// threads can call them (the wrappers then find nothing to call). Lock held;
// the lists are emptied before any reference goes, since a release may run
// any Python code, this session's methods included.
void release_callables(SessionData& d) {
  d.released = true;
  // What the session's threads logged up to here is passed on by the
  // calling entry point. Every caller waits for the forwarder's end.
  if (const std::shared_ptr<logbridge::Forwarder> forwarder = d.log_forwarder) forwarder->stop();
  std::vector<KeptObject> kept = std::move(d.kept);
  std::vector<KeptObject> hooks = std::move(d.episode_kept);
  d.kept.clear();
  d.episode_kept.clear();
  for (KeptObject& k : kept) k.ref->clear();
  for (KeptObject& k : hooks) k.ref->clear();
  py::drain_releases();
}

// --- class SessionStamp --------------------------------------------------------

struct StampData {
  std::int64_t session_ns = 0;
  std::int64_t unix_ns = 0;
};

PyObject* stamp_get(PyObject* self, void* closure) {
  return py::guard([&]() -> py::Ref {
    const StampData& s = py::payload<StampData>(self);
    return py::integer(closure == nullptr ? s.session_ns : s.unix_ns);
  });
}

PyObject* stamp_repr(PyObject* self) {
  return py::guard([&]() -> py::Ref {
    const StampData& s = py::payload<StampData>(self);
    return py::str("SessionStamp(session_ns=" + std::to_string(s.session_ns) +
                   ", unix_ns=" + std::to_string(s.unix_ns) + ")");
  });
}

PyGetSetDef STAMP_FIELDS[] = {
    {"session_ns", stamp_get, nullptr, "Nanoseconds on the session-monotonic clock.", nullptr},
    {"unix_ns", stamp_get, nullptr, "Unix nanoseconds of the same read.", reinterpret_cast<void*>(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char STAMP_DOC[] = "One paired session-monotonic/Unix stamp, copied from core's single clock read.";

PyType_Slot STAMP_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(STAMP_DOC)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<StampData>)},
    {Py_tp_getset, STAMP_FIELDS},
    {Py_tp_repr, reinterpret_cast<void*>(stamp_repr)},
    {0, nullptr},
};

PyType_Spec STAMP_SPEC = {
    "quodra_sdk._core.SessionStamp",
    static_cast<int>(sizeof(py::Object<StampData>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    STAMP_SLOTS,
};

PyTypeObject* stamp_type() {
  static PyTypeObject* type = py::make_type(&STAMP_SPEC);
  return type;
}

// --- class AgentResult ---------------------------------------------------------

struct AgentResultData {
  std::string outcome;
  std::string episode_id;
  std::optional<std::string> recording_ref;
  std::string detail;
};

enum AgentField : std::uintptr_t { A_OUTCOME, A_EPISODE, A_RECORDING, A_DETAIL };

PyObject* agent_result_get(PyObject* self, void* closure) {
  return py::guard([&]() -> py::Ref {
    const AgentResultData& r = py::payload<AgentResultData>(self);
    switch (reinterpret_cast<std::uintptr_t>(closure)) {
      case A_OUTCOME:
        return py::str(r.outcome);
      case A_EPISODE:
        return py::str(r.episode_id);
      case A_RECORDING:
        return r.recording_ref ? py::str(*r.recording_ref) : py::none();
      case A_DETAIL:
        return py::str(r.detail);
    }
    return py::none();
  });
}

PyObject* agent_result_repr(PyObject* self) {
  return py::guard([&]() -> py::Ref {
    const AgentResultData& r = py::payload<AgentResultData>(self);
    std::string out = "AgentResult(outcome=" + quoted_debug(r.outcome) + ", episode_id=" + quoted_debug(r.episode_id) +
                      ", recording_ref=";
    out += r.recording_ref ? "Some(" + quoted_debug(*r.recording_ref) + ")" : std::string("None");
    out += ", detail=" + quoted_debug(r.detail) + ")";
    return py::str(out);
  });
}

PyGetSetDef AGENT_RESULT_FIELDS[] = {
    {"outcome", agent_result_get, nullptr, "\"success\", \"failure\", \"abort\" or \"aborted_retake\".",
     reinterpret_cast<void*>(A_OUTCOME)},
    {"episode_id", agent_result_get, nullptr, "The agent episode's id.", reinterpret_cast<void*>(A_EPISODE)},
    {"recording_ref", agent_result_get, nullptr, "The plane's recording reference for the episode, when it gave one.",
     reinterpret_cast<void*>(A_RECORDING)},
    {"detail", agent_result_get, nullptr, "The plane's detail text (empty when there is none).",
     reinterpret_cast<void*>(A_DETAIL)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char AGENT_RESULT_DOC[] =
    "The result of one agent-driven episode: a verbatim marshalling of\n"
    "`quodra_runtime::AgentOutcome` (flag `quodra.v0.agent`). Every field is\n"
    "the runtime's word; this class computes nothing.";

PyType_Slot AGENT_RESULT_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(AGENT_RESULT_DOC)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<AgentResultData>)},
    {Py_tp_getset, AGENT_RESULT_FIELDS},
    {Py_tp_repr, reinterpret_cast<void*>(agent_result_repr)},
    {0, nullptr},
};

PyType_Spec AGENT_RESULT_SPEC = {
    "quodra_sdk._core.AgentResult",
    static_cast<int>(sizeof(py::Object<AgentResultData>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    AGENT_RESULT_SLOTS,
};

PyTypeObject* agent_result_type() {
  static PyTypeObject* type = py::make_type(&AGENT_RESULT_SPEC);
  return type;
}

// --- class Session -------------------------------------------------------------

// The live Session objects, for the exit hook. Touched only with the
// interpreter lock held.
std::vector<PyObject*>& live_sessions() {
  static auto* v = new std::vector<PyObject*>;
  return *v;
}

void forget_live(PyObject* self) noexcept {
  auto& v = live_sessions();
  v.erase(std::remove(v.begin(), v.end(), self), v.end());
}

// Set (lock held) when the exit hook's wait was interrupted: the sessions
// still running are then left as they are, since what they wait for may
// never end, and the exit goes on.
bool g_abandoned = false;

// Whether `d` is to be left alone: its process is the parent of this one,
// or the exit gave up on it.
bool abandoned(const SessionData& d) noexcept { return g_abandoned || d.owner != forked::current(); }

// Leaks what `d` holds of its threads, files and connection: nothing of it
// is joined, locked or freed.
void abandon(SessionData& d) {
  if (d.core) forked::leak(std::move(*d.core));
  if (d.far_end) forked::leak(std::move(*d.far_end));
  if (d.shutting) forked::leak(std::move(*d.shutting));
  if (d.log_forwarder) forked::leak(std::move(d.log_forwarder));
  d.log_forwarder.reset();
  d.core.reset();
  d.far_end.reset();
  d.shutting.reset();
}

// "the hold callable Robot.hold, the post_reset_hook callable f".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "the " : ", the ") + n;
  return out;
}

// The warning of a shutdown of `d` still waiting after SLOW_WAIT, naming
// the callables of `d` its threads are in.
std::string slow_shutdown_text(const SessionData& d) {
  std::set<const py::KeptRef*> mine;
  for (const KeptObject& k : d.kept) mine.insert(k.ref.get());
  for (const KeptObject& k : d.episode_kept) mine.insert(k.ref.get());
  const std::vector<std::string> names =
      verbs::running_callables([&](const py::KeptRef* k) { return mine.contains(k); });
  std::string text = "shutdown has waited " + std::to_string(wait::SLOW_WAIT.count()) + " s";
  text += names.empty() ? " for the session's threads to end" : " for " + joined(names) + " to return";
  return text;
}

// Waits in slices for the core shutdown `call` of `d` (lock released
// between): when `interruptible`, a signal handler's error is raised at
// once and the shutdown goes on; after SLOW_WAIT one warning names what it
// waits for.
void wait_shutdown(const SessionData& d, const wait::Call<bool>& call, bool interruptible) {
  wait::in_slices([&](std::chrono::milliseconds slice) { return call.wait_slice(slice); }, interruptible, [&] {
    logbridge::warn(slow_shutdown_text(d),
                    interruptible ? logbridge::Interruptions::Raise : logbridge::Interruptions::Unraisable);
  });
}

// Runs the core shutdown with the interpreter lock released (verb dispatch
// may need the lock to finish a callback). Every call returns once the
// session's threads have ended and the verb in progress has returned; a
// call on a session thread (a verb or a reset hook) hands its own thread's
// join off. On the main thread it runs on a thread of its own, waited for
// in slices: when `interruptible`, a signal handler's error is raised at
// once and the shutdown goes on; a later call, a drop on the main thread or
// interpreter exit waits for it.
void shutdown_once(SessionData& d, bool interruptible) {
  if (d.core) {
    const core::Session handle = *d.core;
    const bool sliced = wait::on_main_thread();
    // A shutdown an earlier call left running is waited for, not started again.
    std::optional<wait::Call<bool>> call = sliced ? d.shutting : std::nullopt;
    if (sliced && !call) {
      try {
        // The call drops its copy of the handle before the caller hears.
        call.emplace(wait::Call<bool>::start("quodra-py-call", "failed to start the shutdown", [handle] {
          handle.shutdown();
          return true;
        }));
      } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();  // no thread to spare: shut down on this one
      }
    }
    if (call) {
      d.shutting = call;
      wait_shutdown(d, *call, interruptible);
      d.shutting.reset();
    } else {
      py::Unlocked unlocked;
      handle.shutdown();
    }
  }
  // None of the session's threads calls its callables any more.
  release_callables(d);
}

// What the drop and the collector do: the core shutdown unless one has
// ended, then the callables go. The core handle stays until the object is
// freed: a hook running meanwhile (the lock is released for the shutdown)
// may still call this session's methods, which answer as those of a
// shut-down session.
void release_session(SessionData& d) {
  if (d.released) return;  // shut down and let go of already
  // An interrupted shutdown still runs: on the main thread, its end is
  // waited for. Elsewhere (a session thread may be the caller, which that
  // shutdown would join) the core shutdown runs here too: it returns once
  // the session's threads have ended, beside another one still running.
  std::optional<wait::Call<bool>> running = std::move(d.shutting);
  d.shutting.reset();
  if (running && wait::on_main_thread()) {
    wait_shutdown(d, *running, false);
  } else if (d.core) {
    const core::Session handle = *d.core;
    py::Unlocked unlocked;
    handle.shutdown();
  }
  release_callables(d);
}

void session_dealloc(PyObject* self) {
  // Untracked first: the collector must not visit a half-released object
  // while the lock is released below.
  PyObject_GC_UnTrack(self);
  forget_live(self);
  SessionData& d = py::payload<SessionData>(self);
  if (abandoned(d)) abandon(d);
  release_session(d);
  // Nothing reaches the object now. The last handle joins what still runs
  // (threads that may be waiting for this lock): it goes with the lock
  // released.
  std::optional<core::Session> handle = std::move(d.core);
  std::optional<quodra_media::LoopbackFarEnd> far_end = std::move(d.far_end);
  d.core.reset();
  d.far_end.reset();
  if (handle || far_end) {
    py::Unlocked unlocked;
    handle.reset();
    far_end.reset();
  }
  py::drain_releases();
  py::dealloc<SessionData>(self);
}

// The collector sees the Python objects the session's verbs and reset hooks
// keep, so a cycle through them (bound methods of an object that holds the
// session) is found; breaking it does what the drop does, except that the
// object stays usable as a shut-down session.
int session_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  const SessionData& d = py::payload<SessionData>(self);
  for (const KeptObject& k : d.kept) Py_VISIT(k.ref->peek());
  for (const KeptObject& k : d.episode_kept) Py_VISIT(k.ref->peek());
  return 0;
}

int session_clear(PyObject* self) {
  SessionData& d = py::payload<SessionData>(self);
  if (!abandoned(d)) release_session(d);
  return 0;
}

PyTypeObject* session_type();

// Reset-phase arguments of start_episode and agent, from slot `at` on.
template <std::size_t N>
ResetArgs reset_args(const args::Parsed<N>& a, std::size_t at, const char* function, const char* kind_name,
                     const char* prompt_name, const char* timeout_name) {
  ResetArgs r;
  r.kind = args::opt_text(a[at], function, kind_name);
  r.hook = a[at + 1];
  r.prompt = args::opt_text(a[at + 2], function, prompt_name);
  if (a[at + 3] != nullptr) r.timeout_ns = args::i64(a[at + 3], function, timeout_name);
  return r;
}

using Opened = std::expected<core::Episode, quodra_runtime::RuntimeError>;

// Whether an opening with `options` runs a Python pre-reset hook inline.
bool runs_inline_hook(const core::Session& handle, const core::EpisodeOptions& options) {
  const std::optional<core::ResetSpec>& pre = options.pre_reset ? *options.pre_reset : handle.inner()->default_pre_reset;
  return pre && pre->is<core::ResetSpec::Hook>();
}

constexpr const char* INTERRUPTED = "keyboard interrupt";

// Passes the queued log events on just before another error is raised: an
// interruption a log handler raises meanwhile is dropped, the first one
// being the one raised.
void forward_before_raise() {
  try {
    logbridge::forward();
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();
  }
}

// Passes the queued log events on; an interruption a log handler raises is
// held in `latched`, for the late checks of the call.
void forward_into(wait::Latched& latched) {
  try {
    logbridge::forward();
  } catch (const py::ErrorAlreadySet&) {
    latched.keep_pending();
  }
}

// A shut-down session refuses openings as shutting down, whatever episode
// its status still shows.
void refuse_if_shut_down(const core::Session& handle) {
  if (handle.status().shutdown) {
    convert::raise_runtime_err(quodra_runtime::RuntimeError(quodra_runtime::RuntimeError::ShuttingDown{}));
  }
}

// A remote reset that nobody could answer would wait out its whole
// time-out; refused before anything opens. The test hooks of a loopback
// session stand in for the plane.
void refuse_unanswerable_reset(const SessionData& d, const core::EpisodeOptions& options) {
  if (auto why = core::remote_reset_refusal(*d.core->inner(), options, d.far_end.has_value())) {
    py::raise(PyExc_ValueError, *why);
  }
}

// Raises an opening's error; an episode still shown as active by a session
// that shut down meanwhile is that shutdown.
[[noreturn]] void raise_opening_error(const core::Session& handle, const quodra_runtime::RuntimeError& e) {
  if (e.is<quodra_runtime::RuntimeError::EpisodeActive>()) refuse_if_shut_down(handle);
  convert::raise_runtime_err(e);
}

// Ends an episode whose opening was interrupted: its caller never holds it.
void abort_interrupted(const core::Session& handle, const core::EpisodeId& id) {
  py::Unlocked unlocked;
  (void)handle.terminate_episode(id, quodra_fsm::episode::Outcome::Abort, INTERRUPTED);
}

// Opens on a thread of its own while this one watches its signal handlers.
// An interrupted opening that still waits out the previous episode's
// post-reset is withdrawn and opens nothing; one that went ahead is aborted
// while it waits on its pre-reset, and an episode it opened all the same is
// ended: the caller never holds it.
Opened open_interruptibly(const core::Session& handle, std::string task, core::EpisodeOptions options) {
  auto withdrawal = std::make_shared<core::OpeningWithdrawal>();
  auto call = wait::Call<std::optional<Opened>>::start_or_run(
      "quodra-py-open", "failed to spawn the episode opening",
      [session = handle, task = std::move(task), options = std::move(options), withdrawal]() mutable {
        std::optional<Opened> out = session.start_episode_with(std::move(task), std::move(options), *withdrawal);
        session = core::Session();
        return out;
      });
  wait::Latched latched;
  std::optional<std::optional<Opened>> opened = wait::finish_then_raise(call, latched, [&] {
    if (withdrawal->withdraw(handle)) return;  // nothing opened, nor will be
    // Only one opening runs at a time, and the armed one is this call's.
    if (!handle.inner()->opening_watch->view().armed) return;
    const auto status = handle.status();
    if (!status.episode_id || !status.episode_state ||
        !status.episode_state->is(quodra_fsm::episode::PhaseKind::Resetting)) {
      return;
    }
    abort_interrupted(handle, *status.episode_id);
  });
  if (latched) {
    if (opened && *opened && **opened) abort_interrupted(handle, (**opened)->id());
    latched.raise();
  }
  if (!opened || !*opened) py::raise(PyExc_RuntimeError, "the episode opening ended without a result");
  return std::move(**opened);
}

// Waits out the previous episode's post-reset in slices, where Ctrl-C ends
// the wait before anything is opened: an opening whose pre-reset hook runs
// on this thread cannot be watched while it waits. Only the main thread
// runs signal handlers; elsewhere the opening waits by itself.
void wait_out_post_reset(const core::Session& handle) {
  if (!wait::on_main_thread()) return;
  const auto in_post_reset = [](const quodra_runtime::mirror::Status& st) {
    return st.episode_state && st.episode_state->is(quodra_fsm::episode::PhaseKind::PostReset);
  };
  const core::SessionInner& inner = *handle.inner();
  wait::Latched latched;
  for (;;) {
    quodra_runtime::mirror::Status st;
    {
      py::Unlocked unlocked;
      st = inner.mirror->wait_until_for(
          inner.clock, std::chrono::nanoseconds(wait::SLICE).count(),
          [&](const quodra_runtime::mirror::Status& x) { return !in_post_reset(x); });
    }
    // The opening reports shutdown and a stopped reducer itself.
    if (!in_post_reset(st) || st.shutdown || st.reducer_stopped) return;
    if (latched.check_signals()) latched.raise();
  }
}

PyObject* session_start_episode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 10> NAMES = {
        "task",           "task_metadata",         "pre_reset_kind",  "pre_reset_hook",
        "pre_reset_prompt", "pre_reset_timeout_ns", "post_reset_kind", "post_reset_hook",
        "post_reset_prompt", "post_reset_timeout_ns"};
    constexpr const char* F = "start_episode";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    std::string task(args::text(a[0], F, "task"));
    auto metadata = args::opt_text_map(a[1], F, "task_metadata");
    const ResetArgs pre = reset_args(a, 2, F, "pre_reset_kind", "pre_reset_prompt", "pre_reset_timeout_ns");
    const ResetArgs post = reset_args(a, 6, F, "post_reset_kind", "post_reset_prompt", "post_reset_timeout_ns");
    core::EpisodeOptions options = episode_options(pre, post, std::move(metadata));
    SessionData& d = py::payload<SessionData>(self);
    core::Session handle = *d.core;
    // Checked here: the opening may run on a thread of its own, which would
    // not see that this one runs a reset hook.
    if (auto refused = core::opening_refusal(*handle.inner())) convert::raise_runtime_err(*refused);
    refuse_unanswerable_reset(d, options);
    refuse_if_shut_down(handle);
    keep_opening_hooks(d, kept_hooks(options));
    std::optional<Opened> opened;
    if (runs_inline_hook(handle, options)) {
      // The hook runs on this thread, as the caller's own code, where
      // Ctrl-C lands as anywhere else; the wait for a post-reset comes
      // first, in slices, and the rest of the opening is short.
      wait_out_post_reset(handle);
      verbs::InlineHookEscape escape;
      {
        py::Unlocked unlocked;
        opened.emplace(handle.start_episode_with(std::move(task), std::move(options)));
      }
      if (escape) {
        // The hook's failed reset aborted the opening.
        if (*opened) abort_interrupted(handle, (*opened)->id());
        forward_before_raise();
        escape.raise();
      }
    } else {
      opened.emplace(open_interruptibly(handle, std::move(task), std::move(options)));
    }
    // A signal that came while the opening finished would be raised in the
    // caller's frame (or in a log handler), which then never holds the
    // episode: it is ended here. Looked at before the log handlers run,
    // after them (what they raised included) and again last.
    std::optional<core::EpisodeId> id;
    if (*opened) id = (*opened)->id();
    wait::Latched late;
    const auto raise_if_interrupted = [&] {
      if (!late.check_signals()) return;
      if (id) abort_interrupted(handle, *id);
      forward_before_raise();
      late.raise();
    };
    raise_if_interrupted();
    forward_into(late);
    raise_if_interrupted();
    if (!*opened) raise_opening_error(handle, opened->error());
    py::Ref episode = episode::make_episode(handle, std::move(**opened), d.layout, d.gate_form);
    raise_if_interrupted();
    return episode;
  });
}

using AgentRun = std::expected<core::AgentOutcome, quodra_runtime::RuntimeError>;

py::Ref make_agent_result(core::AgentOutcome o) {
  return py::make_instance<AgentResultData>(agent_result_type(),
                                            AgentResultData{std::string(convert::outcome_text(o.outcome)),
                                                            o.episode_id.str(), std::move(o.recording_ref),
                                                            std::move(o.detail)});
}

PyObject* session_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 11> NAMES = {
        "prompt",          "timeout_ns",       "task_metadata",        "pre_reset_kind",
        "pre_reset_hook",  "pre_reset_prompt", "pre_reset_timeout_ns", "post_reset_kind",
        "post_reset_hook", "post_reset_prompt", "post_reset_timeout_ns"};
    constexpr const char* F = "agent";
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    std::string prompt(args::text(a[0], F, "prompt"));
    const std::int64_t timeout_ns = args::i64(a[1], F, "timeout_ns");
    auto metadata = args::opt_text_map(a[2], F, "task_metadata");
    const ResetArgs pre = reset_args(a, 3, F, "pre_reset_kind", "pre_reset_prompt", "pre_reset_timeout_ns");
    const ResetArgs post = reset_args(a, 7, F, "post_reset_kind", "post_reset_prompt", "post_reset_timeout_ns");
    core::EpisodeOptions options = episode_options(pre, post, std::move(metadata));
    SessionData& d = py::payload<SessionData>(self);
    const core::Session handle = *d.core;
    // The run opens its episode on a thread of its own: a reset hook of this
    // session asking for it would wait for that run, and the run for it.
    if (auto refused = core::opening_refusal(*handle.inner())) convert::raise_runtime_err(*refused);
    refuse_unanswerable_reset(d, options);
    refuse_if_shut_down(handle);
    keep_opening_hooks(d, kept_hooks(options));
    auto run = wait::Call<AgentRun>::start(
        "quodra-py-agent", "failed to spawn the agent run",
        [session = handle, prompt = std::move(prompt), timeout_ns, options = std::move(options)]() mutable {
          AgentRun result = session.run_agent(std::move(prompt), timeout_ns, std::move(options));
          // Nothing of the session is held once the caller hears.
          session = core::Session();
          return result;
        });

    // Never leave the robot driven by an agent whose caller has gone: ask on
    // every slice until the run reports.
    wait::Latched latched;
    std::optional<AgentRun> got = wait::finish_then_raise(run, latched, [&] {
      const auto status = handle.status();
      if (status.episode_id && status.agent_invited) {
        const auto id = *status.episode_id;
        py::Unlocked unlocked;
        (void)handle.terminate_episode(id, quodra_fsm::episode::Outcome::Abort, INTERRUPTED);
      }
    });
    if (latched) latched.raise();
    logbridge::forward();
    if (!got) py::raise(PyExc_RuntimeError, "the agent run ended without an outcome");
    if (!*got) raise_opening_error(handle, got->error());
    return make_agent_result(std::move(**got));
  });
}

PyObject* session_stamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("stamp", NAMES, 0, args, nargs, kwnames);
    const auto s = py::payload<SessionData>(self).core->stamp();
    return py::make_instance<StampData>(stamp_type(), StampData{s.mono.get(), s.unix_ns});
  });
}

// Appends the jog targets of `space` (named `part`, none at the top).
void append_jog_target(PyObject* list, const quodra_types::space::ActionSpace& space,
                       const std::optional<std::string_view>& part) {
  using quodra_types::space::SpaceSpec;
  if (const auto* composite = space.get_if<SpaceSpec::Composite>()) {
    for (const auto& p : composite->parts) append_jog_target(list, p.space, p.name.view());
    return;
  }
  py::Ref entry = py::check(PyDict_New());
  py::dict_set(entry.get(), "part", py::opt_str(part));
  if (const auto* jp = space.get_if<SpaceSpec::JointPosition>()) {
    py::dict_set(entry.get(), "kind", py::str("joint_position"));
    py::Ref joints = py::check(PyList_New(0));
    for (const auto& j : jp->joints) py::check_status(PyList_Append(joints.get(), py::str(j.name).get()));
    py::dict_set(entry.get(), "joints", joints);
  } else if (const auto* delta = space.get_if<SpaceSpec::EePoseDelta>()) {
    py::dict_set(entry.get(), "kind", py::str("ee_pose_delta"));
    py::dict_set(entry.get(), "frame", py::str(delta->frame_id.view()));
    py::dict_set(entry.get(), "rotation", py::str(quodra_types::space::debug_name(delta->rotation)));
    py::dict_set(entry.get(), "delta_frame", py::str(quodra_types::space::debug_name(delta->delta_frame)));
  } else {
    py::dict_set(entry.get(), "kind", py::str(quodra_types::space::debug_name(space.kind())));
    py::dict_set(entry.get(), "unsupported", py::boolean(true));
  }
  py::check_status(PyList_Append(list, entry.get()));
}

PyObject* session_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("status", NAMES, 0, args, nargs, kwnames);
    SessionData& d = py::payload<SessionData>(self);
    // Snapshots first; Python objects are made after every lock is let go.
    const quodra_runtime::mirror::Status s = d.core->status();
    // Read from the one word the gate itself reads, not from the status.
    const std::optional<std::string_view> gate_hold = d.core->inner()->gate->gate_hold();
    std::set<std::string> available;
    {
      std::lock_guard lk(d.frames_mutex);
      for (const auto& [name, frame] : d.frames) available.insert(name);
    }
    std::map<std::string, std::uint64_t> dropped;
    for (const auto& [name, dims] : *d.cameras) dropped[name] = d.core->camera_dropped(name);

    py::Ref out = py::check(PyDict_New());
    auto put = [&](const char* key, py::Ref v) { py::dict_set(out.get(), key, v); };
    put("episode_id", s.episode_id ? py::str(s.episode_id->view()) : py::none());
    put("episode_state", s.episode_state ? py::str(s.episode_state->debug()) : py::none());
    put("gate_mode", s.gate_mode ? py::str(quodra_types::outcome::debug_name(*s.gate_mode)) : py::none());
    put("claim_active", py::boolean(s.claim_active));
    put("active_claim_id", s.active_claim_id ? py::str(s.active_claim_id->view()) : py::none());
    put("provenance", s.provenance ? py::str(s.provenance->provenance.display()) : py::none());
    put("plane_connected", py::boolean(s.plane_connected));
    put("plane_registered", py::boolean(s.plane_registered));
    put("motion_feedforward_negotiated", py::boolean(s.motion_feedforward_negotiated));
    put("connector_binding_negotiated", py::boolean(s.connector_binding_negotiated));
    put("connector_binding_refused", py::boolean(s.connector_binding_refused));
    put("connector_registration_detail", py::str(s.connector_registration_detail));
    put("connector_registration_error_code",
        s.connector_registration_error_code ? py::str(*s.connector_registration_error_code) : py::none());
    put("chat_negotiated", py::boolean(s.chat_negotiated));
    put("task_sessions_negotiated", py::boolean(s.task_sessions_negotiated));
    put("calibration_measurements_negotiated", py::boolean(s.calibration_measurements_negotiated));
    put("workspace_artifacts_negotiated", py::boolean(s.workspace_artifacts_negotiated));
    put("agent_invited", py::boolean(s.agent_invited));
    put("agent_engaged", py::boolean(s.agent_engaged));
    put("shutdown", py::boolean(s.shutdown));
    put("estop_unregistered", py::boolean(s.estop_unregistered));
    put("reducer_stopped", py::boolean(s.reducer_stopped));
    put("gate_hold", gate_hold ? py::str(*gate_hold) : py::none());

    py::Ref cameras = py::check(PyList_New(0));
    for (const auto& [name, dims] : *d.cameras) {
      py::Ref cam = py::check(PyDict_New());
      py::dict_set(cam.get(), "name", py::str(name));
      py::dict_set(cam.get(), "width", py::unsigned_integer(dims.first));
      py::dict_set(cam.get(), "height", py::unsigned_integer(dims.second));
      py::dict_set(cam.get(), "available", py::boolean(available.contains(name)));
      py::dict_set(cam.get(), "dropped", py::unsigned_integer(dropped[name]));
      py::check_status(PyList_Append(cameras.get(), cam.get()));
    }
    put("cameras", cameras);

    py::Ref jog = py::check(PyList_New(0));
    if (d.space) append_jog_target(jog.get(), *d.space, std::nullopt);
    put("jog_targets", jog);
    return out;
  });
}

PyObject* session_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("shutdown", NAMES, 0, args, nargs, kwnames);
    shutdown_once(py::payload<SessionData>(self), true);
    // An interruption a log handler raises is the caller's.
    logbridge::forward();
    return py::none();
  });
}

constexpr const char START_EPISODE_DOC[] =
    "start_episode($self, task, task_metadata=None, pre_reset_kind=None, pre_reset_hook=None, "
    "pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=None, post_reset_hook=None, "
    "post_reset_prompt=None, post_reset_timeout_ns=...)\n--\n\n"
    "Open an episode and block through the reset pipeline (GIL released).\n"
    "\n"
    "Every reset-kind argument defaults to None, which inherits the\n"
    "session's declared default for that phase. Passing one overrides that\n"
    "phase for this episode only: \"none\" disables it, and \"hook\",\n"
    "\"teleop\" and \"agent\" mirror `create_session`'s own kinds (the\n"
    "inherit/disable contract of `EpisodeOptions`). Time-outs default to\n"
    "600 s. Returns the `Episode`.";

constexpr const char AGENT_DOC[] =
    "agent($self, prompt, timeout_ns, task_metadata=None, pre_reset_kind=None, pre_reset_hook=None, "
    "pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=None, post_reset_hook=None, "
    "post_reset_prompt=None, post_reset_timeout_ns=...)\n--\n\n"
    "Ask the service to drive one episode (feature \"quodra.v0.agent\").\n"
    "\n"
    "Opens an agent-invited episode whose invite prompt is also the\n"
    "episode's task, and blocks until that episode reaches a terminal\n"
    "outcome. `timeout_ns` is the invite deadline: no agent claim engaged in\n"
    "time aborts the episode, as does a plane refusal before the engage. The\n"
    "reset arguments are those of `start_episode`. While this blocks your\n"
    "thread is not ticking the gate: the invited agent claims through the\n"
    "intervention machinery and the core's bypass pump drives your `send`.\n"
    "\n"
    "Ctrl-C (or any signal handler that raises) asks the core to abort the\n"
    "agent episode, and keeps asking until the run reports finished; the\n"
    "call returns only once the core reports the run finished, and then\n"
    "raises `KeyboardInterrupt`.";

constexpr const char STAMP_METHOD_DOC[] =
    "stamp($self)\n--\n\n"
    "Capture paired session-monotonic and Unix nanoseconds from the core's\n"
    "session clock.";

constexpr const char STATUS_DOC[] =
    "status($self)\n--\n\n"
    "The core's authoritative session status plus declaration-only data\n"
    "for a user interface (cameras and jog targets). Each camera shows its\n"
    "declared size, whether a frame was accepted (`available`) and how many\n"
    "frames its uplink lost to overflow or failures (`dropped`).";

constexpr const char SHUTDOWN_DOC[] =
    "shutdown($self)\n--\n\n"
    "Join all core threads and flush the recorders. Idempotent. Blocks with\n"
    "the GIL released, since verb dispatch may need it to finish a callback.";

const PyMethodDef SESSION_METHODS[] = {
    {"start_episode", py::method_ptr(session_start_episode), METH_FASTCALL | METH_KEYWORDS, START_EPISODE_DOC},
    {"agent", py::method_ptr(session_agent), METH_FASTCALL | METH_KEYWORDS, AGENT_DOC},
    {"stamp", py::method_ptr(session_stamp), METH_FASTCALL | METH_KEYWORDS, STAMP_METHOD_DOC},
    {"status", py::method_ptr(session_status), METH_FASTCALL | METH_KEYWORDS, STATUS_DOC},
    {"shutdown", py::method_ptr(session_shutdown), METH_FASTCALL | METH_KEYWORDS, SHUTDOWN_DOC},
};

// The whole table: these, then the other files' methods, then the sentinel.
PyMethodDef* session_methods() {
  static std::vector<PyMethodDef>* all = [] {
    auto* v = new std::vector<PyMethodDef>(std::begin(SESSION_METHODS), std::end(SESSION_METHODS));
    for (auto part : {local_methods(), plane_methods(), testing_methods()}) v->insert(v->end(), part.begin(), part.end());
    // In a forked child every method refuses, and shutdown does nothing.
    forked::Guarded<SessionData>::wrap(*v, {"shutdown"});
    v->push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return all->data();
}


PyTypeObject* session_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(session_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(session_clear)},
      {Py_tp_methods, session_methods()},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "quodra_sdk._core.Session",
      static_cast<int>(sizeof(py::Object<SessionData>)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
      slots,
  };
  static PyTypeObject* type = py::make_type(&spec);
  return type;
}

}  // namespace

// --- episode options -------------------------------------------------------------

core::EpisodeOptions episode_options(const ResetArgs& pre, const ResetArgs& post,
                                     std::optional<std::map<std::string, std::string>> metadata) {
  core::EpisodeOptions options;
  if (pre.kind) {
    options.pre_reset = convert::parse_reset_spec("pre_reset", *pre.kind, pre.hook, pre.prompt, pre.timeout_ns);
  }
  if (post.kind) {
    options.post_reset = convert::parse_reset_spec("post_reset", *post.kind, post.hook, post.prompt, post.timeout_ns);
  }
  if (metadata) options.task_metadata = std::move(*metadata);
  return options;
}


// --- create_session ----------------------------------------------------------------

const char CREATE_SESSION_DOC[] =
    "create_session(project, robot_json, send=None, hold=None, resume=None, home=None, estop=None, "
    "estop_hardware=False, estop_latency_bound_ns=None, recording_dir=None, handoff_kind=\"hold_first\", "
    "handoff_ns=0, lease_enforcement=\"advisory\", testing_loopback=False, pre_reset_kind=\"none\", "
    "pre_reset_hook=None, pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=\"none\", "
    "post_reset_hook=None, post_reset_prompt=None, post_reset_timeout_ns=..., reset_verification=\"blocking\", "
    "transport_url=None, transport_token=None, connector_customer_id=None, connector_project_id=None, "
    "connector_workspace_id=None, connector_authorization_only=False, media_url=None, media_token=None)\n--\n\n"
    "Build and start a session.\n"
    "\n"
    "Every argument is plain data; the callables cross as opaque objects.\n"
    "The verbs (`send`, `hold`, `resume`, `home`, `estop`) run only on the\n"
    "runtime's verb-dispatch thread (\"quodra-verbs\"). The reset hooks never\n"
    "run there: a pre-reset hook runs on the thread that called\n"
    "`start_episode` or `agent`, before that call returns, or, for an\n"
    "episode the plane or a retake opened, on the runtime's reset-hook\n"
    "thread (\"quodra-reset-hooks\"), which also runs every post-reset hook.\n"
    "Reset time-outs default to 600 s.\n"
    "\n"
    "`transport_url` and `media_url` (with their tokens, which the plane\n"
    "mints and the SDK never does) wire the connected build: the control\n"
    "transport (the \"grpc\" feature) and the media plane (the \"livekit\"\n"
    "feature). A build without one of them raises when it is named rather\n"
    "than degrading to a silent offline session, since losing supervision\n"
    "quietly is the one failure mode a supervision layer must not have.\n"
    "`_core.FEATURES` is how the Python layer sees which are present.";

PyObject* create_session(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 31> NAMES = {
        "project",
        "robot_json",
        "send",
        "hold",
        "resume",
        "home",
        "estop",
        "estop_hardware",
        "estop_latency_bound_ns",
        "recording_dir",
        "handoff_kind",
        "handoff_ns",
        "lease_enforcement",
        "testing_loopback",
        "pre_reset_kind",
        "pre_reset_hook",
        "pre_reset_prompt",
        "pre_reset_timeout_ns",
        "post_reset_kind",
        "post_reset_hook",
        "post_reset_prompt",
        "post_reset_timeout_ns",
        "reset_verification",
        "transport_url",
        "transport_token",
        "connector_customer_id",
        "connector_project_id",
        "connector_workspace_id",
        "connector_authorization_only",
        "media_url",
        "media_token",
    };
    constexpr const char* F = "create_session";
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);

    // Types, in parameter order.
    const std::string_view project = args::text(a[0], F, "project");
    const std::string_view robot_json = args::text(a[1], F, "robot_json");
    PyObject* send = a.given(2) ? a[2] : nullptr;
    PyObject* hold = a.given(3) ? a[3] : nullptr;
    PyObject* resume = a.given(4) ? a[4] : nullptr;
    PyObject* home = a.given(5) ? a[5] : nullptr;
    PyObject* estop = a.given(6) ? a[6] : nullptr;
    const bool estop_hardware = a[7] ? args::flag(a[7], F, "estop_hardware") : false;
    const auto estop_latency = args::opt_i64(a[8], F, "estop_latency_bound_ns");
    const auto recording_dir = args::opt_text(a[9], F, "recording_dir");
    const std::string_view handoff_kind = a[10] ? args::text(a[10], F, "handoff_kind") : "hold_first";
    const std::int64_t handoff_ns = a[11] ? args::i64(a[11], F, "handoff_ns") : 0;
    const std::string_view lease_enforcement = a[12] ? args::text(a[12], F, "lease_enforcement") : "advisory";
    const bool testing_loopback = a[13] ? args::flag(a[13], F, "testing_loopback") : false;
    ResetArgs pre;
    pre.kind = a[14] ? args::text(a[14], F, "pre_reset_kind") : "none";
    pre.hook = a[15];
    pre.prompt = args::opt_text(a[16], F, "pre_reset_prompt");
    if (a[17]) pre.timeout_ns = args::i64(a[17], F, "pre_reset_timeout_ns");
    ResetArgs post;
    post.kind = a[18] ? args::text(a[18], F, "post_reset_kind") : "none";
    post.hook = a[19];
    post.prompt = args::opt_text(a[20], F, "post_reset_prompt");
    if (a[21]) post.timeout_ns = args::i64(a[21], F, "post_reset_timeout_ns");
    const std::string_view verification = a[22] ? args::text(a[22], F, "reset_verification") : "blocking";
    const auto transport_url = args::opt_text(a[23], F, "transport_url");
    const auto transport_token = args::opt_text(a[24], F, "transport_token");
    const auto customer_id = args::opt_text(a[25], F, "connector_customer_id");
    const auto project_id = args::opt_text(a[26], F, "connector_project_id");
    const auto workspace_id = args::opt_text(a[27], F, "connector_workspace_id");
    const bool authorization_only = a[28] ? args::flag(a[28], F, "connector_authorization_only") : false;
    const auto media_url = args::opt_text(a[29], F, "media_url");
    const auto media_token = args::opt_text(a[30], F, "media_token");

    // Checks, in their fixed order; nothing is started before all pass.
    quodra::v0::RobotDescription robot = convert::parse_robot_json(robot_json, convert::UnknownKeys::Warned);
    auto cameras = std::make_shared<CameraMap>();
    for (const auto& cam : robot.cameras()) cameras->insert_or_assign(cam.name(), std::pair(cam.width(), cam.height()));
    const auto handoff = convert::parse_handoff(handoff_kind, handoff_ns);
    const auto enforcement = convert::parse_enforcement(lease_enforcement);
    std::optional<core::ResetSpec> pre_spec =
        convert::parse_reset_spec("pre_reset", *pre.kind, pre.hook, pre.prompt, pre.timeout_ns);
    std::optional<core::ResetSpec> post_spec =
        convert::parse_reset_spec("post_reset", *post.kind, post.hook, post.prompt, post.timeout_ns);
    const auto mode = convert::parse_verification_mode(verification);
    if (media_url) {
      py::raise(PyExc_RuntimeError,
                "media_url requires a quodra-sdk built with the `livekit` feature; this build has none (see "
                "quodra_sdk._native.FEATURES)");
    }
    if (transport_token && !transport_url) {
      py::raise(PyExc_ValueError, "transport_token was given without transport_url");
    }
    std::optional<core::ConnectorBinding> binding;
    constexpr std::string_view ALL_OR_NONE =
        "connector_customer_id, connector_project_id, and connector_workspace_id must all be non-empty or all "
        "omitted";
    if (customer_id) {
      if (!project_id || !workspace_id || customer_id->empty() || project_id->empty() || workspace_id->empty()) {
        py::raise(PyExc_ValueError, ALL_OR_NONE);
      }
      if (!transport_url) py::raise(PyExc_ValueError, "connector binding requires transport_url");
      binding = core::ConnectorBinding::make(std::string(*customer_id), std::string(*project_id),
                                             std::string(*workspace_id));
      binding->authorization_only = authorization_only;
    } else if (project_id || workspace_id) {
      py::raise(PyExc_ValueError, ALL_OR_NONE);
    } else if (authorization_only) {
      py::raise(PyExc_ValueError, "connector_authorization_only requires a complete connector binding");
    }
    if (media_token) py::raise(PyExc_ValueError, "media_token was given without media_url");
    // A path cannot hold a NUL byte: the file system would see only what
    // comes before it.
    if (recording_dir && recording_dir->find('\0') != std::string_view::npos) {
      py::raise(PyExc_ValueError, "recording_dir must not contain a NUL byte");
    }
    // A transport that can never connect (an unusable endpoint, a token that
    // would travel in clear, a binding the metadata cannot carry) is refused
    // here: a session built on it would run unsupervised with only its
    // status saying so. Making the transport does no input or output.
    std::shared_ptr<quodra_controlplane::transport::ControlTransport> transport;
    if (transport_url) {
      quodra_controlplane::grpc::GrpcConfig config{std::string(*transport_url)};
      if (transport_token) config = std::move(config).with_token(std::string(*transport_token));
      transport = quodra_controlplane::grpc::connect(std::move(config));
      quodra::v0::RegisterRequest registration;
      registration.set_project(binding ? binding->project_id : std::string(project));
      if (binding) {
        registration.set_customer_id(binding->customer_id);
        registration.set_workspace_id(binding->workspace_id);
        registration.set_authorization_only(binding->authorization_only);
      }
      if (auto why = quodra_runtime::pumps::transport_refusal(*transport, registration)) {
        py::raise(PyExc_ValueError, *why);
      }
      if (const auto parent = quodra_controlplane::grpc::parent_with_grpc()) {
        py::raise(PyExc_RuntimeError,
                  "transport_url cannot be used in this process: it is a forked child of process " +
                      std::to_string(*parent) +
                      ", which had started gRPC, and gRPC does not survive fork(); start the child with the "
                      "'spawn' or 'forkserver' start method of multiprocessing instead");
      }
    }

    // Construction.
    std::shared_ptr<const quodra_types::space::ActionSpace> space = convert::declared_space(robot);
    std::shared_ptr<const convert::PartsLayout> layout = space ? convert::PartsLayout::of(*space) : nullptr;
    quodra_runtime::verbs::ControlRegistry control;
    // What the core will keep of Python, for the collector.
    std::vector<KeptObject> kept;
    auto unit = [&kept](PyObject* callable, const char* role) {
      auto verb = std::make_shared<verbs::PyUnit>(py::Ref::borrow(callable), role);
      kept.push_back(KeptObject{verb->kept()});
      return verb;
    };
    if (send) {
      auto verb = std::make_shared<verbs::PySend>(py::Ref::borrow(send), layout);
      kept.push_back(KeptObject{verb->kept()});
      control.send = std::move(verb);
    }
    if (hold) control.hold = unit(hold, "hold");
    if (resume) control.resume = unit(resume, "resume");
    if (home) control.home = unit(home, "home");
    if (estop) control.estop = quodra_runtime::verbs::EstopEntry{unit(estop, "estop"), estop_hardware, estop_latency};
    for (KeptObject& k : kept_hooks(pre_spec, post_spec)) kept.push_back(std::move(k));
    std::optional<core::SessionBuilder> builder;
    builder.emplace(std::string(project));
    builder->robot(std::move(robot));
    builder->control(std::move(control));
    builder->handoff = handoff;
    builder->lease_enforcement_advisory = enforcement == quodra_fsm::config::LeaseEnforcement::Advisory;
    builder->reset_verification_optimistic = mode == quodra_fsm::episode::VerificationMode::OptimisticAsync;
    if (recording_dir) builder->recording_dir(std::filesystem::path(std::string(*recording_dir)));
    if (pre_spec) builder->pre_reset(std::move(pre_spec));
    if (post_spec) builder->post_reset(std::move(post_spec));
    if (binding) builder->connector_binding(std::move(*binding));
    std::optional<quodra_media::LoopbackFarEnd> far_end;
    if (testing_loopback) {
      auto [media, far] = quodra_media::LoopbackMedia::make();
      builder->media(std::make_shared<quodra_media::LoopbackMedia>(std::move(media)));
      far_end.emplace(std::move(far));
    }
    if (transport) builder->transport(std::move(transport));

    std::expected<core::Session, quodra_runtime::RuntimeError> built;
    // Before the lock is let go: no other thread of the program can fork
    // while what the session's threads use is made.
    core::prepare_process();
    logbridge::install();
    {
      // The session's threads take this lock to run Python callables.
      py::Unlocked unlocked;
      built = std::move(*builder).build();
      // What a refused build kept (the callables among it) goes now.
      builder.reset();
    }
    py::drain_releases();
    if (!built) convert::raise_runtime_err(built.error());

    py::Ref obj;
    try {
      obj = py::make_instance<SessionData>(session_type());
    } catch (...) {
      py::Unlocked unlocked;
      built->shutdown();
      built = core::Session();
      throw;
    }
    SessionData& d = py::payload<SessionData>(obj.get());
    d.core = std::move(*built);
    d.far_end = std::move(far_end);
    d.cameras = std::move(cameras);
    d.layout = std::move(layout);
    d.gate_form = std::make_shared<const convert::RowForm>(convert::RowForm::of("gate", space.get()));
    d.space = std::move(space);
    d.kept = std::move(kept);
    live_sessions().push_back(obj.get());
    try {
      d.log_forwarder = logbridge::Forwarder::start();
    } catch (const std::system_error&) {
      // No thread to spare: the warnings wait for the binding calls.
    }
    logbridge::forward();
    return obj;
  });
}

// --- exit ------------------------------------------------------------------------

namespace {

// The warning of an exit still waiting for calls left running.
void warn_slow_calls() {
  const std::vector<std::string> names = verbs::running_callables([](const py::KeptRef*) { return true; });
  std::string text = "interpreter exit has waited " + std::to_string(wait::SLOW_WAIT.count()) +
                     " s for calls left running by an interruption";
  if (!names.empty()) text += "; still running: " + joined(names);
  logbridge::warn(text);
}

// Starts the core shutdown of `d` unless one runs already; waits for nothing.
void stop_without_waiting(SessionData& d) {
  if (!d.core || d.shutting || d.released) return;
  try {
    d.shutting.emplace(wait::Call<bool>::start("quodra-py-call", "failed to start the shutdown", [handle = *d.core] {
      handle.shutdown();
      return true;
    }));
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();  // no thread to spare: that session is left running
  }
}

}  // namespace

PyObject* shutdown_live_sessions(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("_shutdown_live_sessions", NAMES, 0, args, nargs, kwnames);
    std::vector<py::Ref> sessions;
    // A forked child leaves its parent's sessions alone.
    for (PyObject* s : live_sessions()) {
      if (!abandoned(py::payload<SessionData>(s))) sessions.push_back(py::Ref::borrow(s));
    }
    try {
      for (const py::Ref& s : sessions) shutdown_once(py::payload<SessionData>(s.get()), true);
      // From here on a foreign thread asking for the interpreter would be
      // ended by the finalization; none will ask.
      py::mark_interpreter_closing();
      // Calls a Ctrl-C left running (a terminate, say) end with their session.
      wait::wait_for_calls(warn_slow_calls);
    } catch (const py::ErrorAlreadySet&) {
      // Interrupted (Ctrl-C, or a signal handler's exit): the exit goes on
      // without waiting. Every session is told to stop, none is waited for,
      // and nothing of them is joined or freed later; the session threads no
      // longer enter the interpreter.
      py::HeldError interruption;
      interruption.fetch();
      g_abandoned = true;
      py::mark_interpreter_closing();
      for (const py::Ref& s : sessions) stop_without_waiting(py::payload<SessionData>(s.get()));
      interruption.raise();
    }
    sessions.clear();
    py::drain_releases();
    logbridge::forward();
    return py::none();
  });
}

void register_session(PyObject* module) {
  py::check_status(PyModule_AddObjectRef(module, "Session", reinterpret_cast<PyObject*>(session_type())));
}

void register_session_stamp(PyObject* module) {
  py::check_status(PyModule_AddObjectRef(module, "SessionStamp", reinterpret_cast<PyObject*>(stamp_type())));
}

void register_agent_result(PyObject* module) {
  py::check_status(
      PyModule_AddObjectRef(module, "AgentResult", reinterpret_cast<PyObject*>(agent_result_type())));
}

}  // namespace quodra_sdk_shim::session
