/*
 * Defines two Python types: a live episode handle, and the read-only record of what its last gate
 * call decided. A gate call reads its arguments into C++ rows, asks the core episode for a
 * decision under the episode's mutex, hands back a Python result and stores the decision as the
 * last one. Reading that last decision copies it under the same mutex and wraps the copy in a new
 * object. Terminating and the status attributes go through the session handle that the episode
 * object also holds. Both handles belong to the process that opened the episode, so use and
 * destruction check for a fork first. Instances are made from C++ through the two factory
 * functions, and two register functions add the types to the module.
 */
#include "episode.hpp"
#include "wait.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "forked.hpp"
#include "logbridge.hpp"
#include "quodra_types/text.hpp"

namespace quodra_sdk_shim::episode {

namespace core = quodra_runtime::session;
using quodra_gate::gate::GateDecision;
using quodra_types::text::number_debug;
using quodra_types::text::quoted_debug;

namespace {

// The views point at string literals, so callers may keep them without a lifetime concern.
std::string_view kind_text(GateInfoData::Kind k) noexcept {
  switch (k) {
    case GateInfoData::Kind::Pass:
      return "pass";
    case GateInfoData::Kind::Substitute:
      return "substitute";
    case GateInfoData::Kind::Blend:
      return "blend";
    case GateInfoData::Kind::Noop:
      return "noop";
    case GateInfoData::Kind::Hold:
      return "hold";
  }
  // Reached only by a value outside the enumerators; it reads as a hold, the kind that carries no
  // action.
  return "hold";
}

// --- class GateInfo ----------------------------------------------------------

enum GateInfoField : std::uintptr_t { KIND, PROVENANCE, PROGRESS, GRIPPER, FEEDFORWARD, PART };

// One getter serves the whole attribute table: the closure pointer carries a GateInfoField number
// rather than an address, and the cast back picks the field. An unset optional becomes None. A new
// field needs an enumerator, a case here and a table row with the same enumerator.
PyObject* gate_info_get(PyObject* self, void* closure) {
  return py::guard([&]() -> py::Ref {
    const GateInfoData& g = py::payload<GateInfoData>(self);
    switch (reinterpret_cast<std::uintptr_t>(closure)) {
      case KIND:
        return py::str(kind_text(g.kind));
      case PROVENANCE:
        return g.provenance ? py::str(g.provenance->display()) : py::none();
      case PROGRESS:
        return py::opt_floating(g.progress);
      case GRIPPER:
        return py::opt_floating(g.gripper);
      case FEEDFORWARD:
        return g.velocity_feedforward ? convert::float_list(*g.velocity_feedforward) : py::none();
      case PART:
        return g.part ? py::str(g.part->view()) : py::none();
    }
    return py::none();
  });
}

// Writes an optional as Some(...) or None, so that in the repr an empty string that is present
// stays distinct from one that is absent.
void append_opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    out += "Some(" + quoted_debug(*v) + ")";
  } else {
    out += "None";
  }
}

void append_opt_number(std::string& out, const std::optional<double>& v) {
  if (v) {
    out += "Some(" + number_debug(*v) + ")";
  } else {
    out += "None";
  }
}

// Builds the repr from the payload alone, with no call into the session or the gate. After a pass,
// progress, gripper, velocity_feedforward and part all print as None, since the gate clears them.
PyObject* gate_info_repr(PyObject* self) {
  return py::guard([&]() -> py::Ref {
    const GateInfoData& g = py::payload<GateInfoData>(self);
    std::string out = "GateInfo(kind=" + quoted_debug(kind_text(g.kind)) + ", provenance=";
    append_opt_text(out, g.provenance ? std::optional<std::string>(g.provenance->display()) : std::nullopt);
    out += ", progress=";
    append_opt_number(out, g.progress);
    out += ", gripper=";
    append_opt_number(out, g.gripper);
    out += ", velocity_feedforward=";
    // A feedforward that is present but has no values prints Some([]), not None.
    if (g.velocity_feedforward) {
      out += "Some([";
      for (std::size_t i = 0; i < g.velocity_feedforward->size(); ++i) {
        if (i != 0) out += ", ";
        out += number_debug((*g.velocity_feedforward)[i]);
      }
      out += "])";
    } else {
      out += "None";
    }
    out += ", part=";
    append_opt_text(out, g.part ? std::optional<std::string>(g.part->str()) : std::nullopt);
    out += ")";
    return py::str(out);
  });
}

// The null setters make the attributes read-only. KIND is 0, so its closure is a null pointer,
// which the getter casts back to 0 like any other number. The all-null last row ends the table for
// CPython.
PyGetSetDef GATE_INFO_FIELDS[] = {
    {"kind", gate_info_get, nullptr, "\"pass\" | \"substitute\" | \"blend\" | \"noop\" | \"hold\"",
     reinterpret_cast<void*>(KIND)},
    {"provenance", gate_info_get, nullptr,
     "Provenance as the runtime computed it, verbatim (\"policy\", \"teleop\",\n"
     "\"agent\" or \"custom:<name>\"); None on hold, where no provenance attaches.",
     reinterpret_cast<void*>(PROVENANCE)},
    {"progress", gate_info_get, nullptr, "Blend progress in [0, 1]; None outside a blend window.",
     reinterpret_cast<void*>(PROGRESS)},
    {"gripper", gate_info_get, nullptr, "The substitute/blend action's gripper command, when one rode along.",
     reinterpret_cast<void*>(GRIPPER)},
    {"velocity_feedforward", gate_info_get, nullptr,
     "The known trajectory velocity on an unchanged substituted target. An\n"
     "interpolated blend clears it in the gate; a blend without anchor may\n"
     "retain it because the target path is unchanged.",
     reinterpret_cast<void*>(FEEDFORWARD)},
    {"part", gate_info_get, nullptr,
     "The declared part the substitute/blend action addressed; None for the\n"
     "whole robot (every action on a non-composite declaration).\n"
     "\n"
     "The returned array is that part's rows in that part's order, not the\n"
     "whole declared space. This is needed because a 7-row command for one\n"
     "arm of a 14-row bimanual cell is otherwise indistinguishable from a\n"
     "whole-robot command, and a composite declaration always announces the\n"
     "parts feature, so a plane may send one.",
     reinterpret_cast<void*>(PART)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char GATE_INFO_DOC[] =
    "What the last `gate()` call decided (marshalled from the core decision \xe2\x80\x94\n"
    "Python never computes any of this).";

PyType_Slot GATE_INFO_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(GATE_INFO_DOC)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<GateInfoData>)},
    {Py_tp_getset, GATE_INFO_FIELDS},
    {Py_tp_repr, reinterpret_cast<void*>(gate_info_repr)},
    {0, nullptr},
};

// The size covers the Python object header together with the C++ payload stored in it. Calling the
// type from Python raises TypeError, so a payload is there for every getter to read.
PyType_Spec GATE_INFO_SPEC = {
    "quodra_sdk._core.GateInfo",
    static_cast<int>(sizeof(py::Object<GateInfoData>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    GATE_INFO_SLOTS,
};

// The function-local static makes the type on first use and keeps that reference for the life of
// the process, so instances and the module entry share one type.
PyTypeObject* gate_info_type() {
  static PyTypeObject* type = py::make_type(&GATE_INFO_SPEC);
  return type;
}

// --- class Episode -------------------------------------------------------------

struct EpisodeData {
  // Members are initialised in declaration order, not in the order written here: id is declared
  // before episode, so e.id() is read before e is moved from. Moving the id field below episode
  // would read the id of a moved-from handle.
  EpisodeData(core::Session s, core::Episode e, std::shared_ptr<const convert::PartsLayout> l,
              std::shared_ptr<const convert::RowForm> f)
      : session(std::move(s)), id(e.id()), episode(std::move(e)), layout(std::move(l)), gate_form(std::move(f)) {}

  // The process that opened the episode (see forked.hpp).
  pid_t owner = forked::current();
  std::optional<core::Session> session;  // dropped with the interpreter lock released
  quodra_types::ids::EpisodeId id;
  // Serialises gate calls (the record ring has one producer) and guards
  // what the last one decided: one lock per tick, not two.
  std::mutex gate_mutex;
  // Optional so that the deallocator can take it out and release it early; the constructor fills
  // it, and the methods use it without testing it. Calls to gate and records_dropped go through
  // gate_mutex.
  std::optional<core::Episode> episode;
  // Empty until a first gate call has finished; guarded by gate_mutex.
  std::optional<GateInfoData> last;
  // Null when actions go back as one flat array; when set, they go back as a dict keyed by part.
  std::shared_ptr<const convert::PartsLayout> layout;
  std::shared_ptr<const convert::RowForm> gate_form;  // never null
};

// Releases the two handles before the payload itself is destroyed, because their release may block
// and must not do so with the interpreter lock held. In a forked child the handles are leaked
// instead, and the rest of the function then finds nothing to release.
void episode_dealloc(PyObject* self) {
  EpisodeData& d = py::payload<EpisodeData>(self);
  if (d.owner != forked::current()) {
    // The parent's: nothing of it is released here.
    if (d.episode) forked::leak(std::move(*d.episode));
    if (d.session) forked::leak(std::move(*d.session));
    // Moving a value out leaves the optional engaged, so it is reset here. Otherwise the test
    // further down would still see a handle and take the unlocked release path in the child.
    d.episode.reset();
    d.session.reset();
  }
  // The episode's gate and the session handle may be the last references to
  // the session, whose release joins threads that need this lock.
  std::optional<core::Episode> episode = std::move(d.episode);
  // Both handles are moved to locals while the interpreter lock is still held, so the unlocked
  // block touches no part of the Python object.
  std::optional<core::Session> session = std::move(d.session);
  if (episode || session) {
    {
      // Threads joined by the release may be waiting for the interpreter lock; holding it here
      // would leave both sides waiting for each other. The inner scope takes the lock back before
      // any further Python work.
      py::Unlocked unlocked;
      episode.reset();
      session.reset();
    }
    py::drain_releases();
  }
  py::dealloc<EpisodeData>(self);
}

// Turns the core's action into the Python result. With a layout of two 7-row parts, 14 values with
// no part give a dict of two arrays, and 7 values naming one part give a dict with that single
// key. 12 values with no part raise ValueError. The caller must not hold gate_mutex, since this
// makes Python objects.
py::Ref action_values(const EpisodeData& d, const quodra_gate::gate::OwnedAction& a) {
  if (!d.layout) return convert::f64_array(a.values);
  std::optional<std::string_view> part;
  if (a.part) part = a.part->view();
  return d.layout->by_part(a.values, part);
}

// Runs one tick in three stages: read the arguments, decide under gate_mutex, then build the
// result and publish the decision. A pass takes a short cut that publishes in the same locked
// section and returns the caller's object.
PyObject* episode_gate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> NAMES = {"action", "obs", "gripper"};
    const auto a = args::parse("gate", NAMES, 1, args, nargs, kwnames);
    const std::optional<double> gripper = args::opt_f64(a[2], "gate", "gripper");
    EpisodeData& d = py::payload<EpisodeData>(self);
    // These must outlive the gate call: the spans passed to it may point straight into the
    // caller's buffers, which stay borrowed while the two objects live.
    convert::F64s action;
    convert::F64s obs;
    // Both rows are read before the mutex is taken, because the sequence protocol can run
    // arbitrary Python code, including another gate call on this episode. A refused argument
    // therefore leaves the episode and its last decision untouched.
    convert::extract_f64s(a[0], action, d.gate_form.get());
    // An omitted observation reaches the gate as nullopt, which is distinct from an observation of
    // zero values.
    const bool has_obs = a.given(1);
    if (has_obs) {
      // The observation's own form; a str would otherwise be refused in
      // words that name neither the argument nor what it takes.
      static const convert::RowForm OBS_FORM{"gate() argument 'obs' takes one flat row of float values", false};
      if (PyUnicode_Check(a[1])) py::raise(PyExc_TypeError, OBS_FORM.text + ", not a str");
      convert::extract_f64s(a[1], obs, &OBS_FORM);
    }

    // This thread holds the interpreter lock while it waits here, so no holder of the mutex may
    // need that lock. If Python code ran in the locked section and another thread got the
    // interpreter lock, that thread could block on the mutex while this one waited for the
    // interpreter lock, and neither would go on.
    std::unique_lock lk(d.gate_mutex);
    GateDecision decision = d.episode->gate(
        action.as_slice(), has_obs ? std::optional<std::span<const double>>(obs.as_slice()) : std::nullopt,
        gripper);

    using Cases = quodra_gate::gate::GateDecisionCases;
    // A reference into the local decision. The pointers taken from it below stay valid after the
    // mutex is released, as no other thread can reach this object.
    auto& v = decision.variant();
    if (auto* pass = std::get_if<Cases::Pass>(&v)) {
      // The hot path: nothing but C++ under the lock, and no array made.
      GateInfoData& last = d.last ? *d.last : d.last.emplace();
      // The slot is reused from tick to tick, so every field is written: a gripper or part left
      // from an earlier substitute would otherwise show up beside this pass.
      last.kind = GateInfoData::Kind::Pass;
      last.provenance = std::move(pass->provenance.provenance);
      last.progress.reset();
      last.gripper.reset();
      last.velocity_feedforward.reset();
      last.part.reset();
      lk.unlock();
      // Returns a new reference to the very object passed in, so the caller's `is` test holds even
      // when the values were copied for reading.
      return py::Ref::borrow(a[0]);
    }
    // Python objects are made with the lock let go; the last gate changes
    // only once the result exists (a width error leaves it as it was).
    lk.unlock();
    py::Ref result;
    // Hold is what remains when none of the branches below match: no tag, no step, and so None
    // with no provenance.
    GateInfoData::Kind kind = GateInfoData::Kind::Hold;
    quodra_types::provenance::ProvenanceTag* tag = nullptr;
    quodra_gate::gate::OwnedAction* step = nullptr;
    std::optional<double> progress;
    if (auto* sub = std::get_if<Cases::Substitute>(&v)) {
      kind = GateInfoData::Kind::Substitute;
      tag = &sub->provenance;
      step = &sub->action;
    } else if (auto* blend = std::get_if<Cases::Blend>(&v)) {
      kind = GateInfoData::Kind::Blend;
      tag = &blend->provenance;
      step = &blend->action;
      progress = static_cast<double>(blend->progress);
    } else if (auto* noop = std::get_if<Cases::Noop>(&v)) {
      kind = GateInfoData::Kind::Noop;
      // A no-op sets a tag but no step: the caller gets None, as on a hold, but last_gate still
      // tells whose provenance applied.
      tag = &noop->provenance;
    }
    // This must come before the moves below, as it reads the step's values and part. If it throws,
    // the lines that change the last decision are not reached.
    result = step ? action_values(d, *step) : py::none();

    lk.lock();
    GateInfoData& last = d.last ? *d.last : d.last.emplace();
    last.kind = kind;
    if (tag) {
      last.provenance = std::move(tag->provenance);
    } else {
      last.provenance.reset();
    }
    last.progress = progress;
    // The gripper is recorded here because the returned array does not carry it. A gripper-only
    // action of 0 rows with gripper 0.5 returns an empty array on a flat space, and
    // last_gate.gripper reads 0.5.
    if (step) {
      last.gripper = step->gripper;
      last.velocity_feedforward = std::move(step->velocity_feedforward);
      last.part = std::move(step->part);
    } else {
      last.gripper.reset();
      last.velocity_feedforward.reset();
      last.part.reset();
    }
    lk.unlock();
    return result;
  });
}

// Parses both arguments first, so an unknown outcome raises ValueError before the session is asked
// for anything. The call goes by episode id rather than through the episode handle, and does not
// take gate_mutex.
PyObject* episode_terminate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"outcome", "reason"};
    const auto a = args::parse("terminate", NAMES, 0, args, nargs, kwnames);
    const std::string_view outcome_text = a[0] ? args::text(a[0], "terminate", "outcome") : "abort";
    // Copied into a string of its own, since the parsed text is a view and the closure below needs
    // a value it can own.
    std::string reason(a[1] ? args::text(a[1], "terminate", "reason") : "");
    const auto outcome = convert::parse_outcome(outcome_text);
    EpisodeData& d = py::payload<EpisodeData>(self);
    // Interrupted, the terminate still runs to its end.
    const auto ended = wait::call_with(
        *d.session, "the terminate",
        [id = d.id, outcome, reason = std::move(reason)](const core::Session& session) {
          // The closure owns its id, outcome and reason and is handed the session, so it refers to
          // nothing in this stack frame or in the Python object.
          return session.terminate_episode(id, outcome, reason);
        });
    // Placed before the error check, so that it runs whether the terminate succeeded or failed.
    logbridge::forward();
    if (!ended) convert::raise_runtime_err(ended.error());
    return py::none();
  });
}

enum EpisodeField : std::uintptr_t { ID, DONE, OUTCOME, LAST_GATE, RECORDS_DROPPED, POST_RESET_FAILED, RECORDING_ERROR };

// Shared getter for the episode's attributes, chosen by the closure number as for GateInfo. Some
// cases ask the session, others the episode handle, and the last decision comes from the payload.
PyObject* episode_get(PyObject* self, void* closure) {
  return py::guard([&]() -> py::Ref {
    EpisodeData& d = py::payload<EpisodeData>(self);
    // The fork guard in episode_methods wraps the method table only, so attributes need their own
    // check. It comes before any handle is used, and so covers even the id.
    if (d.owner != forked::current()) forked::raise_foreign(d.owner);
    switch (reinterpret_cast<std::uintptr_t>(closure)) {
      case ID:
        return py::str(d.id.view());
      case DONE:
        return py::boolean(d.session->episode_done(d.id));
      case OUTCOME: {
        // One status snapshot serves both reads, so the terminal and the pinned outcome come from
        // the same moment. The terminal one wins when both are set.
        const auto status = d.session->status();
        auto o = status.terminal_outcome ? status.terminal_outcome : status.pinned_outcome;
        return o ? py::str(convert::outcome_text(*o)) : py::none();
      }
      case LAST_GATE: {
        // The decision is copied under the mutex and the Python object is made after it is
        // released, for the reason given in gate. The object is thus a snapshot: later ticks do
        // not change it, and each read makes a new one.
        std::optional<GateInfoData> last;
        {
          std::lock_guard lk(d.gate_mutex);
          last = d.last;
        }
        return last ? make_gate_info(std::move(*last)) : py::none();
      }
      case RECORDS_DROPPED: {
        // The mutex covers the handle, which a gate call may be using; the Python integer is made
        // once it is released.
        std::uint64_t n = 0;
        {
          std::lock_guard lk(d.gate_mutex);
          n = d.episode->records_dropped();
        }
        return py::unsigned_integer(n);
      }
      case POST_RESET_FAILED:
        return py::boolean(d.session->status().post_reset_failed);
      case RECORDING_ERROR: {
        // The slot is the episode's own and never replaced: no gate lock.
        const std::optional<std::string> error = d.episode->recording_error();
        logbridge::forward();
        return error ? py::str(*error) : py::none();
      }
    }
    return py::none();
  });
}

// The first line, up to the `--` and the blank line, is the form CPython parses into the text
// signature that help() and inspect show; it is cut from the visible doc. Keep it in step with the
// NAMES array and the defaults in episode_gate.
constexpr const char GATE_DOC[] =
    "gate($self, action, obs=None, gripper=None)\n--\n\n"
    "Gate one control tick: returns what the caller should send.\n"
    "\n"
    "On pass, the caller's own `action` object (identity preserved, whatever\n"
    "its type); on substitute or blend, a fresh float64 array; on no-op and\n"
    "hold, None (send nothing). Synchronous and fast: it keeps the\n"
    "interpreter lock and waits on nothing but short locks, so it is safe at\n"
    "the loop's rate. A float64 vector `action` and `obs` are read in place.\n"
    "\n"
    "`action` is one flat row of float values in the declared order (on a\n"
    "`Composite`, the parts' rows one after the other in declaration order).\n"
    "A dict, an array of two or more dimensions or a nested sequence raises\n"
    "TypeError naming the row the gate takes.\n"
    "\n"
    "A substitute or blend array has the declared width, except for a\n"
    "gripper-only action: an empty array, with the gripper set in\n"
    "`last_gate`. On a `Composite` declaration a substitute or blend is a\n"
    "dict keyed by declared part: one part for an action addressing one arm\n"
    "(its absent parts are commanded nothing), every declared part for a\n"
    "whole-robot action; `last_gate.part` names the addressed part either\n"
    "way.\n"
    "\n"
    "The record captures the values at call time, so mutating the array\n"
    "afterwards, before your own send, makes the dispatched action diverge\n"
    "from the recorded one.";

constexpr const char TERMINATE_DOC[] =
    "terminate($self, outcome=\"abort\", reason=\"\")\n--\n\n"
    "Terminate with an outcome (\"success\" | \"failure\" | \"abort\"); blocks\n"
    "until the core confirms the terminal state (GIL released). A no-op\n"
    "when this episode is no longer the live one \xe2\x80\x94 it never terminates a\n"
    "successor. Raises RuntimeError when the session's reducer thread has\n"
    "stopped, so that nothing can end the episode any more.";

// In a forked child every method refuses.
PyMethodDef* episode_methods() {
  // Allocated once and not freed: CPython keeps pointers to the PyMethodDef entries for as long as
  // the type and its method objects live.
  static std::vector<PyMethodDef>* all = [] {
    auto* v = new std::vector<PyMethodDef>{
        {"gate", py::method_ptr(episode_gate), METH_FASTCALL | METH_KEYWORDS, GATE_DOC},
        {"terminate", py::method_ptr(episode_terminate), METH_FASTCALL | METH_KEYWORDS, TERMINATE_DOC},
    };
    // The wrap runs while the vector holds real methods only; the null end marker is added after
    // it. The push may move the storage, so data() is taken last.
    forked::Guarded<EpisodeData>::wrap(*v, {});
    v->push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return all->data();
}

PyGetSetDef EPISODE_FIELDS[] = {
    {"id", episode_get, nullptr, nullptr, reinterpret_cast<void*>(ID)},
    {"done", episode_get, nullptr,
     "True once this episode reached a terminal outcome or its post-reset\n"
     "phase, a successor replaced it, the session shut down, or its reducer\n"
     "thread stopped (status()[\"reducer_stopped\"]). It flips at\n"
     "post-reset entry, where the outcome is already pinned and `terminate`\n"
     "becomes a no-op.",
     reinterpret_cast<void*>(DONE)},
    {"outcome", episode_get, nullptr,
     "The session's terminal outcome, else its pinned one (\"success\",\n"
     "\"failure\", \"abort\", \"aborted_retake\"); None when neither exists. The\n"
     "outcome read when `done` flips at post-reset entry equals the later\n"
     "terminal one, so a caller polling `done` never sees a spurious None.\n"
     "Read from the session's status, which describes its live episode.",
     reinterpret_cast<void*>(OUTCOME)},
    {"last_gate", episode_get, nullptr, "What the last `gate()` call decided; `None` before the first call.",
     reinterpret_cast<void*>(LAST_GATE)},
    {"records_dropped", episode_get, nullptr,
     "Gate records dropped because the recording fell behind the loop.\n"
     "Nonzero means training-data loss.",
     reinterpret_cast<void*>(RECORDS_DROPPED)},
    {"post_reset_failed", episode_get, nullptr,
     "Whether the post-reset phase failed. Permanent once set, and it never\n"
     "alters the pinned outcome.",
     reinterpret_cast<void*>(POST_RESET_FAILED)},
    {"recording_error", episode_get, nullptr,
     "None while this episode's recording is whole; otherwise the first\n"
     "failure to record it (creating, writing or finishing its MCAP file,\n"
     "writing its sidecar, appending its manifest line), naming the step,\n"
     "the file and the operating system's error. When set, the recording on\n"
     "disk is incomplete: the MCAP file misses data or is missing, and the\n"
     "sidecar (when written) says RECORDING_MODE_SIDECAR_ONLY. Set by the\n"
     "time `terminate` returns; the failure is also logged once as a\n"
     "warning on the \"quodra_sdk\" logger. The episode itself goes on.\n"
     "A manifest line another process keeps out (holding the manifest's\n"
     "lock) is appended once it lets go: this stays None when `terminate`\n"
     "returns, and is set later only when that late append fails, or when\n"
     "the session ends first (by the time `shutdown` returns).",
     reinterpret_cast<void*>(RECORDING_ERROR)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// episode_type fills the methods entry by its index, 1, so that entry must stay second in this
// array.
PyType_Slot EPISODE_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(episode_dealloc)},
    {Py_tp_methods, nullptr},  // episode_methods(), set when the type is made
    {Py_tp_getset, EPISODE_FIELDS},
    {0, nullptr},
};

// As with GateInfo, Python cannot create an instance or alter the type, so the methods and getters
// can count on a payload built by make_episode.
PyType_Spec EPISODE_SPEC = {
    "quodra_sdk._core.Episode",
    static_cast<int>(sizeof(py::Object<EpisodeData>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    EPISODE_SLOTS,
};

PyTypeObject* episode_type() {
  static PyTypeObject* type = [] {
    // The slot must be filled before make_type reads the spec. Both steps sit in the static's
    // initialiser, so they are done together on first use.
    EPISODE_SLOTS[1].pfunc = episode_methods();
    return py::make_type(&EPISODE_SPEC);
  }();
  return type;
}

}  // namespace

// Takes the data by value and moves it into the new object, which shares nothing with the episode
// it came from.
py::Ref make_gate_info(GateInfoData info) {
  return py::make_instance<GateInfoData>(gate_info_type(), std::move(info));
}

// Takes over both handles, which the new object releases when it is destroyed. `layout` may be
// null, and substitutes then come back as flat arrays; `gate_form` must not be null, as it gives
// gate its wording for refusing a dict or a nested row.
py::Ref make_episode(core::Session session, core::Episode episode, std::shared_ptr<const convert::PartsLayout> layout,
                     std::shared_ptr<const convert::RowForm> gate_form) {
  return py::make_instance<EpisodeData>(episode_type(), std::move(session), std::move(episode), std::move(layout),
                                        std::move(gate_form));
}

// PyModule_AddObjectRef takes a reference of its own, so the one held by the static in
// episode_type stays valid whatever happens to the module.
void register_episode(PyObject* module) {
  py::check_status(PyModule_AddObjectRef(module, "Episode", reinterpret_cast<PyObject*>(episode_type())));
}

void register_gate_info(PyObject* module) {
  py::check_status(PyModule_AddObjectRef(module, "GateInfo", reinterpret_cast<PyObject*>(gate_info_type())));
}

}  // namespace quodra_sdk_shim::episode
