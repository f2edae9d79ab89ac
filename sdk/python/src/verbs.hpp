// Python callables as the session's verbs and reset hooks, and the class
// Chunk that the `send` callable receives. The runtime calls these on its
// own threads; each call takes the interpreter lock for itself.
#pragma once

#include <memory>
#include <string>

#include "convert.hpp"
#include "py.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_runtime/verbs.hpp"

namespace quodra_sdk_shim::verbs {

// The failure of a verb while the interpreter cannot be attached.
inline constexpr std::string_view INTERPRETER_UNAVAILABLE = "Python interpreter unavailable";
// The failure of a verb its session has already let go of (it was shut down).
inline constexpr std::string_view VERB_RELEASED = "the session was shut down: its Python callable is released";

class PySend final : public quodra_runtime::verbs::SendVerb {
 public:
  PySend(py::Ref callable, std::shared_ptr<const convert::PartsLayout> layout)
      : callable_(std::make_shared<py::KeptRef>(std::move(callable))), layout_(std::move(layout)) {}
  quodra_runtime::verbs::VerbResult send(const quodra_types::action::ActionChunk& chunk) override;
  const std::shared_ptr<py::KeptRef>& kept() const noexcept { return callable_; }

 private:
  std::shared_ptr<py::KeptRef> callable_;
  std::shared_ptr<const convert::PartsLayout> layout_;
};

class PyUnit final : public quodra_runtime::verbs::UnitVerb {
 public:
  explicit PyUnit(py::Ref callable) : callable_(std::make_shared<py::KeptRef>(std::move(callable))) {}
  quodra_runtime::verbs::VerbResult call() override;
  const std::shared_ptr<py::KeptRef>& kept() const noexcept { return callable_; }

 private:
  std::shared_ptr<py::KeptRef> callable_;
};

class PyResetHook final : public quodra_runtime::session::ResetHook {
 public:
  explicit PyResetHook(py::Ref hook) : hook_(std::make_shared<py::KeptRef>(std::move(hook))) {}
  quodra_runtime::session::HookResult run(const std::string& task) override;
  const std::shared_ptr<py::KeptRef>& kept() const noexcept { return hook_; }

 private:
  std::shared_ptr<py::KeptRef> hook_;
};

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
