// Structured-event logging: a level, the emitting module (the target), a
// message and key/value fields, handed to one process-wide sink.
//
// No sink is installed unless someone installs one (the SDK itself never
// does). With none, or with one that does not want the level, a log call is
// one atomic load: fields are built on the caller's stack from references
// and are rendered to text only when a sink receives them, so nothing is
// formatted or allocated for an event nobody reads.
//
//   inline constexpr quodra_platform::log::Logger kLog{"quodra_runtime::media_uplink"};
//   kLog.warn("push_frame failed; dropping frame", {{"camera", name}, {"error", err}});
//
// Fields refer to their values; they are valid only during the log call.
// Sinks are called from any thread, possibly at once, and must be
// thread-safe. A sink that throws loses that event, never the caller's work.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quodra_platform::log {

// In decreasing severity; a sink wanting Info also receives Warn and Error.
enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// Anything with a `display()` that yields text (the components' errors).
template <class T>
concept Displayable = requires(const T& v) {
  { v.display() } -> std::convertible_to<std::string>;
};

// One key/value pair of an event. Holds the value by reference (texts,
// displayable objects) or by copy (numbers) and renders it on demand.
class Field {
 public:
  Field(std::string_view key, std::string_view text) noexcept : key_(key), kind_(Kind::Text) { v_.text = text; }
  Field(std::string_view key, const char* text) noexcept : Field(key, std::string_view(text ? text : "")) {}
  Field(std::string_view key, const std::string& text) noexcept : Field(key, std::string_view(text)) {}
  Field(std::string_view key, bool value) noexcept : key_(key), kind_(Kind::Bool) { v_.b = value; }
  Field(std::string_view key, double value) noexcept : key_(key), kind_(Kind::Float) { v_.f = value; }
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view key, I value) noexcept : key_(key), kind_(Kind::Int) {
    v_.i = static_cast<std::int64_t>(value);
  }
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view key, I value) noexcept : key_(key), kind_(Kind::Uint) {
    v_.u = static_cast<std::uint64_t>(value);
  }
  // Rendered through `value.display()` only when a sink takes the event.
  template <Displayable T>
    requires(!std::convertible_to<const T&, std::string_view>)
  Field(std::string_view key, const T& value) noexcept : key_(key), kind_(Kind::Display) {
    v_.d.obj = &value;
    v_.d.render = [](const void* obj, std::string& out) { out += static_cast<const T*>(obj)->display(); };
  }

  std::string_view key() const noexcept { return key_; }
  // Appends the value's text: texts as they are, numbers in decimal, bools
  // as "true"/"false", displayable values through display().
  void append_value(std::string& out) const;
  std::string value() const;

 private:
  enum class Kind : std::uint8_t { Text, Bool, Float, Int, Uint, Display };
  struct Deferred {
    const void* obj;
    void (*render)(const void*, std::string&);
  };
  union Value {
    std::string_view text;
    bool b;
    double f;
    std::int64_t i;
    std::uint64_t u;
    Deferred d;
    Value() noexcept : u(0) {}
  };

  std::string_view key_;
  Kind kind_;
  Value v_;
};

// One event as a sink sees it; every view is valid only during the call.
struct Event {
  Level level;
  std::string_view target;  // the emitting module, e.g. "quodra_runtime::media_uplink"; may be empty
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level this sink wants, read once when it is installed.
  virtual Level max_level() const noexcept { return Level::Trace; }
  // Called from any thread, possibly concurrently.
  virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink (a null pointer clears it). The previous
// sink is released outside the facade's lock, so a sink may log from its
// destructor. A write already under way on another thread may still finish
// on the previous sink after this returns.
void install_sink(std::shared_ptr<Sink> sink);
void clear_sink();
std::shared_ptr<Sink> current_sink();

namespace detail {
// Most verbose level the installed sink wants; -1 while no sink is installed.
extern std::atomic<int> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields);
}  // namespace detail

// Whether an event of `level` would reach a sink; lets a caller skip
// expensive preparation of its fields.
inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_acquire);
}

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, {}, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, {}, message, fields);
}
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, {}, message, fields);
}
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, {}, message, fields);
}
inline void trace(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, {}, message, fields);
}

// The same calls on behalf of one named module.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) noexcept : target_(target) {}
  constexpr std::string_view target() const noexcept { return target_; }

  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Error, target_, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Warn, target_, message, fields);
  }
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Info, target_, message, fields);
  }
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Debug, target_, message, fields);
  }
  void trace(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Trace, target_, message, fields);
  }

 private:
  std::string_view target_;
};

// An event copied out of the call, as a capturing sink keeps it.
struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in call order

  // The text of the first field named `key`.
  std::optional<std::string> field(std::string_view key) const;
};

// Keeps every event it receives; for tests and diagnostics.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level max_level = Level::Trace) noexcept : max_(max_level) {}
  Level max_level() const noexcept override { return max_; }
  void write(const Event& event) override;

  std::vector<Record> records() const;  // a copy, oldest first
  std::vector<Record> take();           // the records so far, leaving none
  std::size_t size() const;

 private:
  Level max_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a sink for the life of a scope and puts back the one it replaced.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(current_sink()) { install_sink(std::move(sink)); }
  ~ScopedSink() { install_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace quodra_platform::log
