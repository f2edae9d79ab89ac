#include "quodra_platform/log.hpp"

#include <cxxabi.h>

#include <absl/strings/str_cat.h>

#include "quodra_platform/per_process.hpp"

namespace quodra_platform::log {
namespace {

struct SinkSlot {
  SinkSlot() = default;
  // A forked child keeps the installed sink, under a lock of its own. The
  // parent's lock is not taken: sinks are installed while a session is set
  // up, by the thread setting it up, not by the threads a fork leaves behind.
  SinkSlot(per_process::AfterFork, SinkSlot& parent) : sink(parent.sink) {}

  std::mutex mu;
  std::shared_ptr<Sink> sink;
};

// Never destroyed: threads may still log while static objects are torn down.
SinkSlot& slot() { return per_process::PerProcess<SinkSlot>::get(); }

std::shared_ptr<Sink> swap_sink(std::shared_ptr<Sink> next) {
  const int max = next ? static_cast<int>(next->max_level()) : -1;
  SinkSlot& s = slot();
  std::lock_guard lk(s.mu);
  std::swap(s.sink, next);
  detail::g_max_level.store(max, std::memory_order_release);
  return next;  // the previous sink, released by the caller after the lock
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

void Field::append_value(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      out.append(v_.text);
      return;
    case Kind::Bool:
      out.append(v_.b ? "true" : "false");
      return;
    case Kind::Float:
      absl::StrAppend(&out, v_.f);
      return;
    case Kind::Int:
      absl::StrAppend(&out, v_.i);
      return;
    case Kind::Uint:
      absl::StrAppend(&out, v_.u);
      return;
    case Kind::Display:
      v_.d.render(v_.d.obj, out);
      return;
  }
}

std::string Field::value() const {
  std::string out;
  append_value(out);
  return out;
}

namespace detail {

constinit std::atomic<int> g_max_level{-1};

void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::shared_ptr<Sink> sink;
  {
    SinkSlot& s = slot();
    std::lock_guard lk(s.mu);
    sink = s.sink;
  }
  if (!sink || static_cast<int>(level) > static_cast<int>(sink->max_level())) return;
  try {
    sink->write(Event{level, target, message, fields});
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A failing sink costs its event, never the caller's work.
  }
}

}  // namespace detail

void install_sink(std::shared_ptr<Sink> sink) { swap_sink(std::move(sink)); }

void clear_sink() { swap_sink(nullptr); }

std::shared_ptr<Sink> current_sink() {
  SinkSlot& s = slot();
  std::lock_guard lk(s.mu);
  return s.sink;
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void CaptureSink::write(const Event& event) {
  Record r;
  r.level = event.level;
  r.target = std::string(event.target);
  r.message = std::string(event.message);
  r.fields.reserve(event.fields.size());
  for (const Field& f : event.fields) r.fields.emplace_back(std::string(f.key()), f.value());
  std::lock_guard lk(mu_);
  records_.push_back(std::move(r));
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<Record> CaptureSink::take() {
  std::lock_guard lk(mu_);
  return std::exchange(records_, {});
}

std::size_t CaptureSink::size() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

}  // namespace quodra_platform::log
