#include "logbridge.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_platform/per_process.hpp"

namespace quodra_sdk_shim::logbridge {

namespace log = quodra_platform::log;

namespace {

constexpr const char* LOGGER = "quodra_sdk";

struct Queued {
  int level = 30;  // logging.WARNING
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Queue {
  std::mutex m;
  std::deque<Queued> items;
  std::size_t dropped = 0;
  std::atomic<bool> pending{false};
};

// Never destroyed: a core thread may still log while statics are torn down.
// A forked child starts with an empty queue: what the parent's threads
// logged is the parent's to pass on.
Queue& queue() { return quodra_platform::per_process::PerProcess<Queue>::get(); }

class QueueingSink final : public log::Sink {
 public:
  log::Level max_level() const noexcept override { return log::Level::Warn; }
  void write(const log::Event& event) override {
    Queued e;
    e.level = event.level == log::Level::Error ? 40 : 30;
    e.target = std::string(event.target);
    e.message = std::string(event.message);
    e.fields.reserve(event.fields.size());
    for (const log::Field& f : event.fields) e.fields.emplace_back(std::string(f.key()), f.value());
    Queue& q = queue();
    std::lock_guard lk(q.m);
    if (q.items.size() < QUEUE_CAPACITY) {
      q.items.push_back(std::move(e));
    } else {
      ++q.dropped;
    }
    q.pending.store(true, std::memory_order_release);
  }
};

// How many events (a note of dropped ones included) are queued now.
std::size_t queued_now() {
  Queue& q = queue();
  std::lock_guard lk(q.m);
  return q.items.size() + (q.dropped != 0 ? 1 : 0);
}

// The oldest queued event, or the note of what was dropped once the queue
// has room again; none when nothing is left.
std::optional<Queued> next() {
  Queue& q = queue();
  std::lock_guard lk(q.m);
  if (q.dropped != 0 && q.items.size() < QUEUE_CAPACITY) {
    Queued note;
    note.message = std::to_string(std::exchange(q.dropped, 0)) + " core log events were dropped: " +
                   std::to_string(QUEUE_CAPACITY) + " were already waiting to be logged";
    return note;
  }
  if (q.items.empty()) {
    q.pending.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  Queued e = std::move(q.items.front());
  q.items.pop_front();
  return e;
}

// "message (key=value, key=value)".
std::string text_of(const Queued& e) {
  std::string out = e.message;
  if (e.fields.empty()) return out;
  out += " (";
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    if (i != 0) out += ", ";
    out += e.fields[i].first;
    out += "=";
    out += e.fields[i].second;
  }
  out += ")";
  return out;
}

// logger.log(level, "%s", text, extra={"quodra_target": ..., "quodra_fields": {...}})
void emit(PyObject* logger, const Queued& e) {
  py::Ref log_method = py::check(PyObject_GetAttrString(logger, "log"));
  py::Ref args = py::check(PyTuple_New(3));
  py::check_status(PyTuple_SetItem(args.get(), 0, py::integer(e.level).release()));
  py::check_status(PyTuple_SetItem(args.get(), 1, py::str("%s").release()));
  py::check_status(PyTuple_SetItem(args.get(), 2, py::str(text_of(e)).release()));
  py::Ref fields = py::check(PyDict_New());
  for (const auto& [k, v] : e.fields) py::check_status(PyDict_SetItem(fields.get(), py::str(k).get(), py::str(v).get()));
  py::Ref extra = py::check(PyDict_New());
  py::dict_set(extra.get(), "quodra_target", py::str(e.target));
  py::dict_set(extra.get(), "quodra_fields", fields);
  py::Ref kwargs = py::check(PyDict_New());
  py::dict_set(kwargs.get(), "extra", extra);
  py::check(PyObject_Call(log_method.get(), args.get(), kwargs.get()));
}

// Guarded by the interpreter lock: a handler that calls back into the
// binding does not start a second pass.
bool g_forwarding = false;

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (!log::current_sink()) log::install_sink(std::make_shared<QueueingSink>());
}

namespace {

// One pass; a logging call's error is thrown.
void forward_pass() {
  py::Ref logging = py::check(PyImport_ImportModule("logging"));
  py::Ref logger = py::check(PyObject_CallMethod(logging.get(), "getLogger", "s", LOGGER));
  // What the handlers' own calls queue meanwhile waits for the next pass:
  // a handler that makes the core log on every event would otherwise keep
  // this one going for ever. An event whose call raised is not tried again
  // (a failing filter would otherwise fail every later call); the rest stay
  // queued.
  for (std::size_t left = queued_now(); left != 0; --left) {
    auto e = next();
    if (!e) break;
    emit(logger.get(), *e);
  }
}

}  // namespace

void forward() {
  if (!queue().pending.load(std::memory_order_acquire) || g_forwarding || PyErr_Occurred() != nullptr) return;
  g_forwarding = true;
  struct Reset {
    ~Reset() { g_forwarding = false; }
  } reset;
  try {
    forward_pass();
  } catch (const py::ErrorAlreadySet&) {
    // Ctrl-C or an exit (a signal handler's, or the handler's own) is the
    // caller's, as from its own code.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) throw;
    PyErr_WriteUnraisable(nullptr);
  } catch (abi::__forced_unwind&) {
    throw;  // the finalization ends this thread
  } catch (...) {
    py::set_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
}

void warn(const std::string& text) {
  try {
    py::Ref logging = py::check(PyImport_ImportModule("logging"));
    py::Ref logger = py::check(PyObject_CallMethod(logging.get(), "getLogger", "s", LOGGER));
    py::Ref message = py::str(text);
    py::Ref done = py::check(PyObject_CallMethod(logger.get(), "warning", "sO", "%s", message.get()));
  } catch (const py::ErrorAlreadySet&) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) throw;
    PyErr_WriteUnraisable(nullptr);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace quodra_sdk_shim::logbridge
