// Python callables as the session's verbs and reset hooks, and the class
// Chunk that the `send` callable receives. The runtime calls these on its
// own threads; each call takes the interpreter lock for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert.hpp"
#include "py.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_runtime/verbs.hpp"

namespace quodra_sdk_shim::verbs {

// The failure of a verb while the interpreter cannot be attached.
inline constexpr std::string_view INTERPRETER_UNAVAILABLE = "Python interpreter unavailable";
// The failure of a verb its session has already let go of (it was shut down).
inline constexpr std::string_view VERB_RELEASED = "the session was shut down: its Python callable is released";

// When a verb's callable raises, a warning on the "quodra_sdk" logger, at
// most once per WARN_EVERY per verb (those left out are counted in the next).
inline constexpr std::chrono::seconds WARN_EVERY{1};

struct FailureWarnings {
  std::optional<std::chrono::steady_clock::time_point> last;
  std::uint64_t left_out = 0;
};

class PySend final : public quodra_runtime::verbs::SendVerb {
 public:
  PySend(py::Ref callable, std::shared_ptr<const convert::PartsLayout> layout)
      : callable_(std::make_shared<py::KeptRef>(std::move(callable))), layout_(std::move(layout)) {}
  quodra_runtime::verbs::VerbResult send(const quodra_types::action::ActionChunk& chunk) override;
  std::optional<quodra_runtime::verbs::VerbResult> send_looked(const quodra_types::action::ActionChunk& chunk,
                                                               quodra_runtime::verbs::LastLook& look) override;
  const std::shared_ptr<py::KeptRef>& kept() const noexcept { return callable_; }

 private:
  std::shared_ptr<py::KeptRef> callable_;
  std::shared_ptr<const convert::PartsLayout> layout_;
  FailureWarnings warnings_;  // interpreter lock held
};

class PyUnit final : public quodra_runtime::verbs::UnitVerb {
 public:
  // `role` is the verb's parameter name ("hold", "resume", "home", "estop").
  PyUnit(py::Ref callable, const char* role)
      : callable_(std::make_shared<py::KeptRef>(std::move(callable))), role_(role) {}
  quodra_runtime::verbs::VerbResult call() override;
  const std::shared_ptr<py::KeptRef>& kept() const noexcept { return callable_; }

 private:
  std::shared_ptr<py::KeptRef> callable_;
  const char* role_;
  FailureWarnings warnings_;  // interpreter lock held
};

class PyResetHook final : public quodra_runtime::session::ResetHook {
 public:
  // `role` is the hook's parameter name ("pre_reset_hook", "post_reset_hook").
  PyResetHook(py::Ref hook, const char* role) : hook_(std::make_shared<py::KeptRef>(std::move(hook))), role_(role) {}
  quodra_runtime::session::HookResult run(const std::string& task) override;
  const std::shared_ptr<py::KeptRef>& kept() const noexcept { return hook_; }

 private:
  std::shared_ptr<py::KeptRef> hook_;
  const char* role_;
};

// The Python callables the session threads are in now (a verb or a reset
// hook), each as "<role> callable <qualified name>", oldest call first:
// those whose kept reference `mine` accepts. Interpreter lock held.
std::vector<std::string> running_callables(const std::function<bool(const py::KeptRef*)>& mine);

// Set up by an opening that runs its pre-reset hook on the calling thread,
// while that opening runs (interpreter lock held to make and drop it): a
// KeyboardInterrupt or SystemExit the hook raises is kept here, for the
// opening's caller to raise, instead of being reported as unraisable. Only
// the hook the core calls on this thread sees it, not hooks its code runs.
class InlineHookEscape {
 public:
  InlineHookEscape() noexcept;
  InlineHookEscape(const InlineHookEscape&) = delete;
  InlineHookEscape& operator=(const InlineHookEscape&) = delete;
  ~InlineHookEscape();
  explicit operator bool() const noexcept { return static_cast<bool>(held_); }
  // Sets the kept exception again and unwinds to the entry point's guard.
  [[noreturn]] void raise() { held_.raise(); }
  // The reset hook: keeps the pending exception when it is one of the two
  // and this thread's opening set up an escape; true when kept.
  static bool keep_pending() noexcept;

 private:
  InlineHookEscape* previous_;
  py::HeldError held_;
};

// The text of the pending Python exception (cleared): repr of its value,
// or "<qualified type name>: <text>" when repr raises.
std::string py_err_repr() noexcept;

// The class Chunk; made once by the module.
PyTypeObject* chunk_type();
void register_chunk(PyObject* module);

}  // namespace quodra_sdk_shim::verbs
