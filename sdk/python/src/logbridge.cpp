#include "logbridge.hpp"

#include <atomic>
#include <condition_variable>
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
  std::condition_variable cv;  // wakes the forwarders
  std::deque<Queued> items;
  std::size_t dropped = 0;
  std::atomic<bool> pending{false};
  bool forwarding = true;  // the test hook's switch
  // A pass runs (interpreter lock held): a handler that calls back into the
  // binding does not start a second one. Made afresh with the queue in a
  // forked child: a fork while a forwarder's handler had let go of the lock
  // would otherwise leave it set there, where no pass runs.
  bool passing = false;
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
    q.cv.notify_all();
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

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (!log::current_sink()) log::install_sink(std::make_shared<QueueingSink>());
}

namespace {

// Runs `log` (logging calls); what they raise goes by `interruptions`.
template <class F>
QUODRA_FORCED_UNWIND_HANDLER void guarded(Interruptions interruptions, F&& log) {
  try {
    log();
  } catch (const py::ErrorAlreadySet&) {
    if (interruptions == Interruptions::Raise &&
        (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit))) {
      throw;
    }
    PyErr_WriteUnraisable(nullptr);
  } catch (abi::__forced_unwind&) {
    throw;  // the finalization ends this thread
  } catch (...) {
    py::set_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
}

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

void forward(Interruptions interruptions) {
  Queue& q = queue();
  if (!q.pending.load(std::memory_order_acquire) || q.passing || PyErr_Occurred() != nullptr) return;
  q.passing = true;
  struct Reset {
    bool& passing;
    ~Reset() { passing = false; }
  } reset{q.passing};
  guarded(interruptions, forward_pass);
}

void warn(const std::string& text, Interruptions interruptions) {
  guarded(interruptions, [&] {
    py::Ref logging = py::check(PyImport_ImportModule("logging"));
    py::Ref logger = py::check(PyObject_CallMethod(logging.get(), "getLogger", "s", LOGGER));
    py::Ref message = py::str(text);
    py::Ref done = py::check(PyObject_CallMethod(logger.get(), "warning", "sO", "%s", message.get()));
  });
}

namespace {

// One pass of a forwarder: false once the interpreter is closing.
QUODRA_FORCED_UNWIND_HANDLER bool forward_on_this_thread() {
  std::optional<py::Attached> attached = py::Attached::attach();
  if (!attached) return false;
  try {
    forward(Interruptions::Unraisable);
  } catch (abi::__forced_unwind&) {
    attached->abandon();
    throw;
  }
  return true;
}

}  // namespace

std::shared_ptr<Forwarder> Forwarder::start() {
  std::shared_ptr<Forwarder> f(new Forwarder);
  f->thread_ = quodra_platform::thread::spawn_joinable(
      "quodra-py-log", "failed to start the log forwarder",
      [&q = queue()](const quodra_platform::thread::StopToken& stop) {
        for (;;) {
          {
            std::unique_lock lk(q.m);
            q.cv.wait(lk, [&] {
              return stop.stop_requested() || (q.forwarding && (!q.items.empty() || q.dropped != 0));
            });
            if (stop.stop_requested()) return;
          }
          if (!forward_on_this_thread()) return;
          std::unique_lock lk(q.m);
          if (q.cv.wait_for(lk, FORWARD_GAP, [&] { return stop.stop_requested(); })) return;
        }
      });
  f->id_ = f->thread_.id();
  return f;
}

void Forwarder::stop() {
  thread_.request_stop();
  {
    // Under the mutex: a forwarder between its look at the flag and its
    // wait cannot miss the wake-up.
    Queue& q = queue();
    std::lock_guard lk(q.m);
    q.cv.notify_all();
  }
  if (std::this_thread::get_id() == id_) {
    // A handler on the forwarder let go of its session: the thread ends
    // after this pass. Whoever joins it meanwhile holds the mutex; else it
    // goes to the reaper now.
    if (join_mutex_.try_lock()) {
      thread_.join();
      join_mutex_.unlock();
    }
    return;
  }
  py::Unlocked unlocked;
  std::lock_guard lk(join_mutex_);
  thread_.join();
}

void set_forwarding(bool on) noexcept {
  Queue& q = queue();
  {
    std::lock_guard lk(q.m);
    q.forwarding = on;
  }
  q.cv.notify_all();
}

}  // namespace quodra_sdk_shim::logbridge
