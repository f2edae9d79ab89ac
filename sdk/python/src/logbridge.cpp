#include "logbridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py.hpp"
#include "quodra_controlplane/client.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_platform/per_process.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/plane_pump.hpp"

namespace quodra_sdk_shim::logbridge {

namespace log = quodra_platform::log;

namespace {

constexpr const char* LOGGER = "quodra_sdk";

struct Queued {
  int level = 30;  // logging.WARNING
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::uint64_t seq = 0;  // the order events came in, across both queues
};

// A warning said lately, whose repeats (the same text and fields from the
// same place) within REPEAT_WINDOW are counted instead of queued.
struct Repeat {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::chrono::steady_clock::time_point said;
  std::size_t unsaid = 0;
};

struct Queue {
  std::mutex m;
  std::condition_variable cv;  // wakes the forwarders
  // Warnings, of which those past QUEUE_CAPACITY are dropped and counted.
  std::deque<Queued> items;
  std::size_t dropped = 0;
  // Errors and the lines of e-stops, holds and refusals: never dropped to
  // make room for warnings (past SAFETY_CAPACITY they are counted and said
  // as an error).
  std::deque<Queued> safety;
  std::size_t safety_dropped = 0;
  std::uint64_t next_seq = 0;
  std::vector<Repeat> repeats;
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

// Where the e-stop, the verbs and the refusals of steps log: their lines
// are never dropped nor folded behind other warnings.
bool safety_line(const log::Event& event) {
  if (event.level == log::Level::Error) return true;
  if (event.target == "quodra_runtime::verbs" || event.target == quodra_runtime::pumps::INTAKE_LOG_TARGET) return true;
  return event.message.find("e-stop") != std::string_view::npos;
}

// What a control plane's messages make the core say: a plane can repeat it
// at will, so its repeats are folded.
bool from_plane(std::string_view target) {
  return target == quodra_runtime::pumps::PLANE_PUMP_LOG_TARGET || target == quodra_controlplane::client::LOG_TARGET;
}

// The count of a repeated warning, once its window has passed: a warning
// queued in place of the repeats.
Queued repeat_note(Repeat& r) {
  Queued note;
  note.target = r.target;
  note.fields = r.fields;
  note.message = r.message + " (" + std::to_string(r.unsaid) + (r.unsaid == 1 ? " more time" : " more times") +
                 " in the " + std::to_string(REPEAT_WINDOW.count()) + " ms after it was logged)";
  r.unsaid = 0;
  return note;
}

// Queues a warning (under the queue's mutex): at the back, or counted when
// the queue is full.
void push_warning(Queue& q, Queued e) {
  if (q.items.size() < QUEUE_CAPACITY) {
    e.seq = q.next_seq++;
    q.items.push_back(std::move(e));
  } else {
    ++q.dropped;
  }
}

// Queues the counts of the repeats whose window has passed by `now` (under
// the queue's mutex); returns the earliest window still open with repeats
// counted, if any.
std::optional<std::chrono::steady_clock::time_point> flush_repeats(Queue& q, std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (Repeat& r : q.repeats) {
    if (r.unsaid == 0) continue;
    const auto end = r.said + REPEAT_WINDOW;
    if (now >= end) {
      push_warning(q, repeat_note(r));
    } else if (!next || end < *next) {
      next = end;
    }
  }
  return next;
}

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
    const bool safety = safety_line(event);
    const auto now = std::chrono::steady_clock::now();
    Queue& q = queue();
    std::lock_guard lk(q.m);
    if (safety) {
      if (q.safety.size() < SAFETY_CAPACITY) {
        e.seq = q.next_seq++;
        q.safety.push_back(std::move(e));
      } else {
        ++q.safety_dropped;
      }
    } else if (!from_plane(e.target) || !fold_repeat(q, e, now)) {
      push_warning(q, std::move(e));
    }
    q.pending.store(true, std::memory_order_release);
    q.cv.notify_all();
  }

 private:
  // A warning said less than REPEAT_WINDOW ago is counted, not queued: true
  // then. Otherwise the count of its earlier repeats goes first, and it is
  // said again from now on.
  static bool fold_repeat(Queue& q, const Queued& e, std::chrono::steady_clock::time_point now) {
    for (Repeat& r : q.repeats) {
      if (r.target != e.target || r.message != e.message || r.fields != e.fields) continue;
      if (now < r.said + REPEAT_WINDOW) {
        ++r.unsaid;
        return true;
      }
      if (r.unsaid != 0) push_warning(q, repeat_note(r));
      r.said = now;
      return false;
    }
    if (q.repeats.size() >= REPEAT_KINDS) {
      // Room from a warning whose window has passed with nothing counted;
      // else this one is not folded.
      auto idle = std::find_if(q.repeats.begin(), q.repeats.end(),
                               [&](const Repeat& r) { return r.unsaid == 0 && now >= r.said + REPEAT_WINDOW; });
      if (idle == q.repeats.end()) return false;
      q.repeats.erase(idle);
    }
    q.repeats.push_back(Repeat{e.target, e.message, e.fields, now, 0});
    return false;
  }
};

// How many events (notes of dropped ones included) are queued now, with the
// counts of repeats whose window has passed queued first.
std::size_t queued_now() {
  Queue& q = queue();
  std::lock_guard lk(q.m);
  (void)flush_repeats(q, std::chrono::steady_clock::now());
  return q.items.size() + q.safety.size() + (q.dropped != 0 ? 1 : 0) + (q.safety_dropped != 0 ? 1 : 0);
}

// The oldest queued event (of either queue), or the note of what was
// dropped; none when nothing is left.
std::optional<Queued> next() {
  Queue& q = queue();
  std::lock_guard lk(q.m);
  if (q.safety_dropped != 0) {
    Queued note;
    note.level = 40;
    note.message = std::to_string(std::exchange(q.safety_dropped, 0)) +
                   " core errors or safety lines were dropped: " + std::to_string(SAFETY_CAPACITY) +
                   " were already waiting to be logged";
    return note;
  }
  if (q.dropped != 0 && q.items.size() < QUEUE_CAPACITY) {
    Queued note;
    note.message = std::to_string(std::exchange(q.dropped, 0)) + " core log events were dropped: " +
                   std::to_string(QUEUE_CAPACITY) + " were already waiting to be logged";
    return note;
  }
  std::deque<Queued>* from = nullptr;
  if (!q.safety.empty() && (q.items.empty() || q.safety.front().seq < q.items.front().seq)) {
    from = &q.safety;
  } else if (!q.items.empty()) {
    from = &q.items;
  }
  if (from == nullptr) {
    q.pending.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  Queued e = std::move(from->front());
  from->pop_front();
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
  if (q.passing || PyErr_Occurred() != nullptr) return;
  if (!q.pending.load(std::memory_order_acquire)) {
    // Counted repeats whose window has passed are said too.
    std::lock_guard lk(q.m);
    const auto now = std::chrono::steady_clock::now();
    const bool due = std::any_of(q.repeats.begin(), q.repeats.end(),
                                 [&](const Repeat& r) { return r.unsaid != 0 && now >= r.said + REPEAT_WINDOW; });
    if (!due) return;
  }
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
            for (;;) {
              if (stop.stop_requested()) return;
              // Wakes for queued events, and at the end of a window in which
              // repeats were counted.
              const auto due = q.forwarding ? flush_repeats(q, std::chrono::steady_clock::now()) : std::nullopt;
              if (q.forwarding &&
                  (!q.items.empty() || !q.safety.empty() || q.dropped != 0 || q.safety_dropped != 0)) {
                break;
              }
              if (due) {
                q.cv.wait_until(lk, *due);
              } else {
                q.cv.wait(lk);
              }
            }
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
