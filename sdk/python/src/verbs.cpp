#include "verbs.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "args.hpp"
#include "logbridge.hpp"
#include "quodra_platform/per_process.hpp"

namespace quodra_sdk_shim::verbs {

using quodra_runtime::verbs::VerbResult;

namespace {

// Text of a str, never failing: unencodable characters are escaped.
std::string lenient_utf8(PyObject* s) {
  PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
  if (bytes == nullptr) {
    PyErr_Clear();
    return {};
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  std::string out;
  if (PyBytes_AsStringAndSize(bytes, &data, &n) == 0) out.assign(data, static_cast<std::size_t>(n));
  PyErr_Clear();
  Py_DECREF(bytes);
  return out;
}

// --- class Chunk -------------------------------------------------------------

struct ChunkData {
  py::Ref steps;                   // list of (values, gripper, offset_ns)
  py::Ref velocity_feedforwards;   // list aligned with steps
  py::Ref provenance;              // str
  py::Ref seq;                     // int
};

int chunk_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  const ChunkData& c = py::payload<ChunkData>(self);
  Py_VISIT(c.steps.get());
  Py_VISIT(c.velocity_feedforwards.get());
  return 0;
}

int chunk_clear(PyObject* self) {
  ChunkData& c = py::payload<ChunkData>(self);
  // Cleared one at a time: a release may run code that reads the others.
  py::Ref steps = std::move(c.steps);
  py::Ref ffs = std::move(c.velocity_feedforwards);
  return 0;
}

PyObject* get_field(PyObject* self, void* closure) {
  const ChunkData& c = py::payload<ChunkData>(self);
  const py::Ref* fields[] = {&c.steps, &c.velocity_feedforwards, &c.provenance, &c.seq};
  const py::Ref& f = *fields[reinterpret_cast<std::uintptr_t>(closure)];
  return py::Ref::borrow(f ? f.get() : Py_None).release();
}

PyGetSetDef CHUNK_FIELDS[] = {
    {"steps", get_field, nullptr, "One tuple (values, gripper, offset_ns) per step, in order.",
     reinterpret_cast<void*>(0)},
    {"velocity_feedforwards", get_field, nullptr,
     "Aligned with `steps`: each step's velocity feed-forward, or None.", reinterpret_cast<void*>(1)},
    {"provenance", get_field, nullptr, "\"policy\", \"teleop\", \"agent\" or \"custom:<name>\".",
     reinterpret_cast<void*>(2)},
    {"seq", get_field, nullptr, "The chunk's sequence number.", reinterpret_cast<void*>(3)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char CHUNK_DOC[] =
    "One dispatched chunk, the one argument of the `send` callable.\n"
    "\n"
    "`steps` keeps its tuples (values, gripper, offset_ns) and\n"
    "`velocity_feedforwards` is an aligned optional payload list (None where\n"
    "a step carries none), so existing callbacks keep working. `offset_ns`\n"
    "is the step's playback offset within the chunk.\n"
    "\n"
    "`values` is a float64 array of the declared action space's width, with\n"
    "two departures. A gripper-only step (hold the arm, move the gripper)\n"
    "has an empty array and its gripper set. On a `Composite` declaration\n"
    "`values` is a dict of that step's rows keyed by declared part\n"
    "(`PartsLayout::by_part`), because a bare 7-row array out of a 14-row\n"
    "cell cannot say which arm it commands: a step addressing one part maps\n"
    "only that part, a whole-robot step maps every declared part in\n"
    "declaration order. The two compose: a gripper-only step on such a\n"
    "declaration is a dict whose parts all map to empty arrays.\n"
    "\n"
    "A feed-forward crosses in the same form as its step's values.";

PyType_Slot CHUNK_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CHUNK_DOC)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ChunkData>)},
    {Py_tp_traverse, reinterpret_cast<void*>(chunk_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(chunk_clear)},
    {Py_tp_getset, CHUNK_FIELDS},
    {0, nullptr},
};

PyType_Spec CHUNK_SPEC = {
    "quodra_sdk._core.Chunk",
    static_cast<int>(sizeof(py::Object<ChunkData>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    CHUNK_SLOTS,
};

}  // namespace

PyTypeObject* chunk_type() {
  static PyTypeObject* type = py::make_type(&CHUNK_SPEC);
  return type;
}

void register_chunk(PyObject* module) {
  py::check_status(PyModule_AddObjectRef(module, "Chunk", reinterpret_cast<PyObject*>(chunk_type())));
}

std::string py_err_repr() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out;
  if (value != nullptr) {
    if (PyObject* r = PyObject_Repr(value)) {
      out = lenient_utf8(r);
      Py_DECREF(r);
    } else {
      PyErr_Clear();
      if (type != nullptr) {
        if (PyObject* q = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))) {
          out = lenient_utf8(q);
          Py_DECREF(q);
        }
        PyErr_Clear();
      }
      out += ": ";
      if (PyObject* s = PyObject_Str(value)) {
        out += lenient_utf8(s);
        Py_DECREF(s);
      }
      PyErr_Clear();
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return out;
}

// --- an inline hook's escape ---------------------------------------------------

namespace {

// The escape of the opening that runs on this thread, if any.
thread_local InlineHookEscape* t_escape = nullptr;

}  // namespace

InlineHookEscape::InlineHookEscape() noexcept : previous_(std::exchange(t_escape, this)) {}

InlineHookEscape::~InlineHookEscape() { t_escape = previous_; }

bool InlineHookEscape::keep_pending() noexcept {
  InlineHookEscape* e = t_escape;
  if (e == nullptr || e->held_) return false;
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
  e->held_.fetch();
  return true;
}

// --- the callables running now -------------------------------------------------

namespace {

struct RunningEntry {
  std::uint64_t seq;
  const py::KeptRef* owner;
  const char* role;
  PyObject* callable;  // held by the call for as long as the entry stands
};

struct RunningList {
  std::mutex m;
  std::uint64_t next = 0;
  std::vector<RunningEntry> entries;
};

// Never destroyed: a session thread may leave a callable while the process
// exits. A forked child starts with an empty list: the parent's threads run
// nothing there.
RunningList& running_list() { return quodra_platform::per_process::PerProcess<RunningList>::get(); }

// Stands in the list for the length of one call of a callable.
class RunningScope {
 public:
  RunningScope(const py::KeptRef& owner, const char* role, PyObject* callable) {
    RunningList& r = running_list();
    std::lock_guard lk(r.m);
    seq_ = r.next++;
    try {
      r.entries.push_back(RunningEntry{seq_, &owner, role, callable});
    } catch (...) {
      seq_ = UINT64_MAX;  // out of memory: this call goes unnamed
    }
  }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
  ~RunningScope() {
    RunningList& r = running_list();
    std::lock_guard lk(r.m);
    std::erase_if(r.entries, [&](const RunningEntry& e) { return e.seq == seq_; });
  }

 private:
  std::uint64_t seq_ = UINT64_MAX;
};

// "Robot.hold": the callable's qualified name, else its repr.
std::string callable_name(PyObject* callable) {
  for (const char* attr : {"__qualname__", "__name__"}) {
    PyObject* name = PyObject_GetAttrString(callable, attr);
    if (name != nullptr && PyUnicode_Check(name)) {
      std::string out = lenient_utf8(name);
      Py_DECREF(name);
      return out;
    }
    Py_XDECREF(name);
    PyErr_Clear();
  }
  if (PyObject* r = PyObject_Repr(callable)) {
    std::string out = lenient_utf8(r);
    Py_DECREF(r);
    return out;
  }
  PyErr_Clear();
  return "<unrepr-able>";
}

}  // namespace

std::vector<std::string> running_callables(const std::function<bool(const py::KeptRef*)>& mine) {
  std::vector<std::pair<const char*, py::Ref>> found;
  {
    RunningList& r = running_list();
    std::lock_guard lk(r.m);
    for (const RunningEntry& e : r.entries) {
      // A reference of our own: the names are read after the mutex goes.
      if (mine(e.owner)) found.emplace_back(e.role, py::Ref::borrow(e.callable));
    }
  }
  std::vector<std::string> out;
  for (const auto& [role, callable] : found) out.push_back(std::string(role) + " callable " + callable_name(callable.get()));
  return out;
}

// --- verbs ---------------------------------------------------------------------

namespace {

// The warning for a verb whose callable raised, unless one was logged for
// this verb less than WARN_EVERY ago (then it is counted for the next).
void warn_failed(FailureWarnings& w, const char* role, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  if (w.last && now - *w.last < WARN_EVERY) {
    ++w.left_out;
    return;
  }
  w.last = now;
  std::string text = std::string("the ") + role + " verb's callable raised " + error;
  if (const std::uint64_t n = std::exchange(w.left_out, 0); n != 0) {
    text += " (and " + std::to_string(n) + " more time" + (n == 1 ? "" : "s") + " since the last warning)";
  }
  // A verb thread has no caller to raise anything to.
  logbridge::warn(text, logbridge::Interruptions::Unraisable);
}

// The failures left out of the warnings, once the window has passed and
// the callable returned: not kept back until its next failure.
void flush_failed(FailureWarnings& w, const char* role) {
  if (w.left_out == 0 || !w.last || std::chrono::steady_clock::now() - *w.last < WARN_EVERY) return;
  const std::uint64_t n = std::exchange(w.left_out, 0);
  w.last.reset();
  logbridge::warn(std::string("the ") + role + " verb's callable raised " + std::to_string(n) + " more time" +
                      (n == 1 ? "" : "s") + " since the last warning",
                  logbridge::Interruptions::Unraisable);
}

// Runs `f` inside the interpreter for a verb: the failure text of whatever
// it raises, which is also logged (at most once per WARN_EVERY per verb).
template <class F>
VerbResult run_verb(FailureWarnings& warnings, const char* role, F&& f) {
  std::optional<py::Attached> attached = py::Attached::attach();
  if (!attached) return VerbResult::failure(std::string(INTERPRETER_UNAVAILABLE));
  try {
    f();
    flush_failed(warnings, role);
    return VerbResult::success();
  } catch (abi::__forced_unwind&) {
    attached->abandon();
    throw;
  } catch (const py::ErrorAlreadySet&) {
    std::string error = py_err_repr();
    // A failed e-stop is said by the runtime, as an error.
    if (std::string_view(role) != "estop") warn_failed(warnings, role, error);
    return VerbResult::failure(std::move(error));
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return VerbResult::failure("MemoryError()");
  } catch (const std::exception& e) {
    PyErr_Clear();
    return VerbResult::failure(e.what());
  } catch (...) {
    PyErr_Clear();
    return VerbResult::failure("unknown C++ exception in the quodra_sdk binding");
  }
}

// A callable held for one call (the session may let go of it meanwhile).
// Queued for release afterwards, never released here: the last reference
// may free objects whose teardown releases the interpreter lock, which must
// not happen at the end of a session thread's call, when the interpreter
// may be finalizing.
class Held {
 public:
  explicit Held(const py::KeptRef& kept) noexcept : p_(kept.get().release()) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { py::release_later(p_); }
  PyObject* get() const noexcept { return p_; }

 private:
  PyObject* p_;
};

// The verb's callable for one call; a verb whose session let go of it fails.
PyObject* verb_callable(const Held& held) {
  if (held.get() == nullptr) throw std::runtime_error(std::string(VERB_RELEASED));
  return held.get();
}

}  // namespace

VerbResult PySend::send(const quodra_types::action::ActionChunk& chunk) {
  struct Always final : quodra_runtime::verbs::LastLook {
    bool may_send() override { return true; }
  } always;
  return *send_looked(chunk, always);
}

std::optional<VerbResult> PySend::send_looked(const quodra_types::action::ActionChunk& chunk,
                                              quodra_runtime::verbs::LastLook& look) {
  bool looked_no = false;
  VerbResult r = run_verb(warnings_, "send", [&] {
    const Held held(*callable_);
    PyObject* callable = verb_callable(held);
    const RunningScope running(*callable_, "send", callable);
    auto values_of = [&](std::span<const double> row, const std::optional<quodra_types::ids::SharedText>& part) {
      if (!layout_) return convert::f64_array(row);
      std::optional<std::string_view> name;
      if (part) name = part->view();
      return layout_->by_part(row, name);
    };
    py::Ref steps = py::check(PyList_New(0));
    py::Ref ffs = py::check(PyList_New(0));
    for (const auto& step : chunk.steps) {
      py::Ref values = values_of(step.values, step.part);
      py::Ref gripper = py::opt_floating(step.gripper);
      py::Ref offset = py::integer(step.t_offset_ns);
      py::Ref tuple = py::check(PyTuple_Pack(3, values.get(), gripper.get(), offset.get()));
      py::check_status(PyList_Append(steps.get(), tuple.get()));
      py::Ref ff = step.velocity_feedforward ? values_of(*step.velocity_feedforward, step.part) : py::none();
      py::check_status(PyList_Append(ffs.get(), ff.get()));
    }
    py::Ref obj = py::make_instance<ChunkData>(chunk_type(), std::move(steps), std::move(ffs),
                                               py::str(chunk.provenance.provenance.display()),
                                               py::unsigned_integer(chunk.seq));
    // The last look, then the call, with the interpreter lock held in
    // between: `request_estop()` and `request_hold()` from Python, and the
    // `estop` callable, run either before the look (which then sees them)
    // or after `send` was entered.
    if (!look.may_send()) {
      looked_no = true;
      return;
    }
    look.entering();
    py::check(PyObject_CallFunctionObjArgs(callable, obj.get(), nullptr));
  });
  if (looked_no) return std::nullopt;
  return r;
}

VerbResult PyUnit::call() {
  return run_verb(warnings_, role_, [&] {
    const Held held(*callable_);
    PyObject* callable = verb_callable(held);
    const RunningScope running(*callable_, role_, callable);
    py::check(PyObject_CallNoArgs(callable));
  });
}

quodra_runtime::session::HookResult PyResetHook::run(const std::string& task) {
  std::optional<py::Attached> attached = py::Attached::attach();
  if (!attached) return {false, std::nullopt};
  // Held for the call: the session may let go of its hook meanwhile.
  const Held hook(*hook_);
  if (hook.get() == nullptr) return {false, std::nullopt};  // the session was shut down
  // Hooks that this hook's own code makes run (an opening of another
  // session) keep nothing for this thread's opening.
  InlineHookEscape* const escape = std::exchange(t_escape, nullptr);
  struct Restore {
    InlineHookEscape* escape;
    ~Restore() { t_escape = escape; }
  } restore{escape};
  try {
    py::Ref arg = py::str(task);
    PyObject* raw = nullptr;
    {
      const RunningScope running(*hook_, role_, hook.get());
      raw = PyObject_CallFunctionObjArgs(hook.get(), arg.get(), nullptr);
    }
    if (raw == nullptr) {
      // Ctrl-C or an exit in a hook run on the caller's own thread is the
      // caller's; the reset still counts as failed.
      t_escape = escape;
      if (!InlineHookEscape::keep_pending()) PyErr_WriteUnraisable(hook.get());
      return {false, std::nullopt};
    }
    py::Ref result = py::Ref::steal(raw);
    auto truth = [](PyObject* o) {
      const int t = PyObject_IsTrue(o);
      py::check_status(t);
      return t != 0;
    };
    // A plain boolean answers both questions.
    if (args::is_bool(result.get())) {
      const bool b = truth(result.get());
      return {b, b};
    }
    if (PyTuple_Check(result.get()) && PyTuple_Size(result.get()) == 2) {
      PyObject* ok = PyTuple_GetItem(result.get(), 0);
      PyObject* verified = PyTuple_GetItem(result.get(), 1);
      if (args::is_bool(ok)) {
        if (verified == Py_None) return {truth(ok), std::nullopt};
        if (args::is_bool(verified)) return {truth(ok), truth(verified)};
      }
    }
    std::string shown;
    if (PyObject* r = PyObject_Repr(result.get())) {
      shown = lenient_utf8(r);
      Py_DECREF(r);
    } else {
      PyErr_Clear();
      shown = "<unrepr-able>";
    }
    const std::string msg = "reset hook must return bool or (bool, Optional[bool]); got " + shown;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    PyErr_WriteUnraisable(result.get());
    return {false, std::nullopt};
  } catch (abi::__forced_unwind&) {
    attached->abandon();
    throw;
  } catch (...) {
    // A conversion failed on the way (out of memory and the like).
    py::set_from_current_exception();
    PyErr_WriteUnraisable(hook.get());
    return {false, std::nullopt};
  }
}

}  // namespace quodra_sdk_shim::verbs
