/*
 * Carries values between Python and the runtime: option strings and robot descriptions in, rows of
 * floats in and out, and runtime errors out as Python exceptions. extract_f64s fills an F64s
 * either by borrowing a buffer of doubles in place or by copying item by item, and takes its
 * refusal text from a RowForm built beforehand from the action space. In the other direction
 * f64_array makes NumPy arrays, and PartsLayout::by_part uses it to cut a whole row into named
 * parts. A borrowed row keeps the Python buffer held until F64s::reset, which also runs at the
 * start of each extraction. The NumPy objects are looked up once and shared by later calls.
 */
#include "convert.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logbridge.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_types/text.hpp"
#include "verbs.hpp"

namespace quodra_sdk_shim::convert {

namespace {

using quodra_types::text::quoted_debug;

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text passes through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decides whether a buffer's items can be read as doubles without swapping bytes. On a
// little-endian machine "<d" qualifies and ">d" does not, so such a buffer is converted item by
// item.
bool native_double(const char* format) noexcept {
  if (format == nullptr) return false;  // no format means unsigned bytes
  std::string_view f(format);
  if (f == "d" || f == "@d" || f == "=d") return true;
  if constexpr (std::endian::native == std::endian::little) return f == "<d";
  return f == ">d" || f == "!d";
}

// A shape as Python writes a tuple: "(2, 7)".
std::string shape_text(std::span<const Py_ssize_t> shape) {
  std::string out("(");
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A one-element tuple needs its trailing comma: "(7,)".
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// A mapping that is not a dict (a collections.abc.Mapping).
bool abc_mapping(PyObject* o) {
  // extract_f64s asks this only after its tuple, list and dict checks, so ordinary rows never pay
  // for the lookup.
  py::Ref abc = py::check(PyImport_ImportModule("collections.abc"));
  py::Ref mapping = py::check(PyObject_GetAttrString(abc.get(), "Mapping"));
  const int is = PyObject_IsInstance(o, mapping.get());
  py::check_status(is);
  return is == 1;
}

// An item that is itself a row of values (not a str or bytes).
bool nested_row(PyObject* item) {
  // These are sequences or buffers too, but a bad text item should keep its own conversion error
  // rather than be reported as a nested row.
  if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item)) return false;
  return PySequence_Check(item) != 0 || PyObject_CheckBuffer(item) != 0;
}

// Raises TypeError for `item`, the row at `index` of the sequence `o`, in
// place of the conversion error pending.
[[noreturn]] void raise_nested(const RowForm& form, PyObject* o, Py_ssize_t index, PyObject* item) {
  PyErr_Clear();
  std::string got;
  const Py_ssize_t n = PySequence_Size(o);
  // A failing length only costs detail: the error is dropped and the plainer wording below is
  // used.
  if (n < 0) PyErr_Clear();
  const Py_ssize_t inner = PySequence_Check(item) != 0 ? PySequence_Size(item) : -1;
  if (inner < 0) PyErr_Clear();
  // A shape is given only when the very first item is a row. A list of two 7-item lists reads "a
  // nested list of shape (2, 7)", with the width taken from the first row alone; [1.0, [2.0]]
  // reads "a list whose item 1 is a list".
  if (index == 0 && n >= 0 && inner >= 0) {
    const std::array<Py_ssize_t, 2> shape = {n, inner};
    got = "a nested " + py::type_name(o) + " of shape " + shape_text(shape);
  } else {
    got = "a " + py::type_name(o) + " whose item " + std::to_string(index) + " is a " + py::type_name(item);
  }
  py::raise(PyExc_TypeError, form.text + ", got " + got);
}

}  // namespace

// Builds the sentence that refusals start with, for example "act takes one flat row of 7 float
// values in the declared part order (arm: 6, gripper: 1)". A null space, or one without a known
// width, just leaves the number out.
RowForm RowForm::of(std::string_view who, const quodra_types::space::ActionSpace* space) {
  RowForm form;
  form.text = std::string(who) + " takes one flat row of ";
  const std::optional<std::size_t> n = space != nullptr ? space->dims() : std::nullopt;
  if (n) form.text += std::to_string(*n) + " ";
  form.text += "float values";
  const auto* parts = space != nullptr ? space->parts() : nullptr;
  if (parts != nullptr) {
    // extract_f64s reads this to add a hint when a dict is passed where a flat row belongs.
    form.composite = true;
    form.text += " in the declared part order (";
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const auto& part = (*parts)[i];
      if (i != 0) form.text += ", ";
      form.text += part.name.str();
      if (const auto rows = part.space.dims()) form.text += ": " + std::to_string(*rows);
    }
    form.text += ")";
  }
  return form;
}

quodra::v0::RobotDescription parse_robot_json(std::string_view json, UnknownKeys unknown) {
  // Collected only under Warned; otherwise the list stays empty and the warning loop does nothing.
  // Warnings are issued only once the description has parsed.
  std::vector<quodra_sidecar::json::UnknownKey> keys;
  auto msg = quodra_sidecar::json::message_from_json<quodra::v0::RobotDescription>(
      "quodra.v0.RobotDescription", json, unknown == UnknownKeys::Warned ? &keys : nullptr);
  if (!msg) py::raise(PyExc_ValueError, msg.error().display());
  for (const auto& k : keys) {
    std::string text = "unknown key " + k.path + " in the robot description is ignored";
    if (!k.nearest.empty()) text += " (did you mean " + k.nearest + "?)";
    logbridge::warn(text);
  }
  return std::move(*msg);
}

// The kind is matched exactly, case included. hold_first carries no duration, so `handoff_ns` is
// not used for it.
quodra_fsm::config::HandoffPolicy parse_handoff(std::string_view kind, std::int64_t handoff_ns) {
  using quodra_fsm::config::HandoffPolicy;
  if (kind == "immediate") return HandoffPolicy::Immediate{handoff_ns};
  if (kind == "chunk_boundary") return HandoffPolicy::ChunkBoundary{handoff_ns};
  if (kind == "hold_first") return HandoffPolicy::HoldFirst{};
  py::raise(PyExc_ValueError, "unknown handoff kind " + quoted_debug(kind));
}

quodra_fsm::config::LeaseEnforcement parse_enforcement(std::string_view text) {
  using quodra_fsm::config::LeaseEnforcement;
  // Case does not matter here, and the error below quotes the lowered text rather than what was
  // typed.
  const std::string lower = ascii_lower(text);
  if (lower == "advisory") return LeaseEnforcement::Advisory;
  if (lower == "enforced") return LeaseEnforcement::Enforced;
  py::raise(PyExc_ValueError, "lease_enforcement=" + quoted_debug(lower) + ": expected \"advisory\" or \"enforced\"");
}

quodra_fsm::episode::VerificationMode parse_verification_mode(std::string_view text) {
  using quodra_fsm::episode::VerificationMode;
  // Unlike the enforcement and outcome options, this match is case-sensitive: "Blocking" is
  // refused.
  if (text == "blocking") return VerificationMode::Blocking;
  if (text == "optimistic") return VerificationMode::OptimisticAsync;
  py::raise(PyExc_ValueError,
            "reset_verification=" + quoted_debug(text) + ": expected \"blocking\" or \"optimistic\"");
}

quodra_fsm::episode::Outcome parse_outcome(std::string_view text) {
  using quodra_fsm::episode::Outcome;
  // Accepts three of the four texts that outcome_text can produce; "aborted_retake" is reported
  // but not taken as input.
  const std::string lower = ascii_lower(text);
  if (lower == "success") return Outcome::Success;
  if (lower == "failure") return Outcome::Failure;
  if (lower == "abort") return Outcome::Abort;
  py::raise(PyExc_ValueError,
            "outcome=" + quoted_debug(lower) + ": expected \"success\", \"failure\" or \"abort\"");
}

std::string_view outcome_text(quodra_fsm::episode::Outcome o) noexcept {
  using quodra_fsm::episode::Outcome;
  switch (o) {
    case Outcome::Success:
      return "success";
    case Outcome::Failure:
      return "failure";
    case Outcome::Abort:
      return "abort";
    case Outcome::AbortedRetake:
      return "aborted_retake";
  }
  // Reached only by a value outside the enumerators; the function is noexcept and still has to
  // return a text.
  return "abort";
}

// `phase` is the prefix of the Python parameter names in the errors: "pre_reset" gives
// "pre_reset_kind" and "pre_reset_hook". The prompt and timeout matter only for the teleop and
// agent kinds, the hook only for "hook".
std::optional<quodra_runtime::session::ResetSpec> parse_reset_spec(std::string_view phase, std::string_view kind,
                                                                   PyObject* hook,
                                                                   std::optional<std::string_view> prompt,
                                                                   std::int64_t timeout_ns) {
  using quodra_runtime::session::ResetSpec;
  using quodra_types::provenance::ActorKind;
  const std::string p(phase);
  if (kind == "none") return std::nullopt;
  if (kind == "hook") {
    if (hook == nullptr || hook == Py_None) {
      py::raise(PyExc_ValueError, p + "_kind=\"hook\" requires " + p + "_hook to be set");
    }
    auto wrapped = std::make_shared<verbs::PyResetHook>(py::Ref::borrow(hook),
                                                        p == "pre_reset" ? "pre_reset_hook" : "post_reset_hook");
    return ResetSpec(ResetSpec::Hook{std::move(wrapped)});
  }
  if (kind == "teleop" || kind == "agent") {
    // A missing prompt becomes an empty string, so the window cannot tell the two apart.
    return ResetSpec(ResetSpec::Window{std::string(prompt.value_or(std::string_view())), timeout_ns,
                                       kind == "teleop" ? ActorKind::Teleoperator : ActorKind::Agent});
  }
  py::raise(PyExc_ValueError,
            p + "_kind=" + quoted_debug(kind) + ": expected \"none\", \"hook\", \"teleop\", or \"agent\"");
}

std::shared_ptr<const quodra_types::space::ActionSpace> declared_space(const quodra::v0::RobotDescription& pb) {
  if (!pb.has_action_space()) return nullptr;
  auto space = quodra_types::space::ActionSpace::from_pb(pb.action_space());
  // A space that does not convert is treated like one that was not declared: the error is dropped
  // and the caller gets null, which RowForm::of accepts.
  if (!space) return nullptr;
  return std::make_shared<const quodra_types::space::ActionSpace>(std::move(*space));
}

std::shared_ptr<const PartsLayout> PartsLayout::of(const quodra_types::space::ActionSpace& space) {
  const auto* parts = space.parts();
  // Only a space made of parts has a layout; null tells the caller there is nothing to split.
  if (parts == nullptr) return nullptr;
  auto layout = std::make_shared<PartsLayout>();
  for (const auto& part : *parts) {
    const std::optional<std::size_t> rows = part.space.dims();
    // One part of unknown width leaves the start of every later part unknown, so the whole layout
    // is given up.
    if (!rows) return nullptr;
    layout->parts.emplace_back(part.name.str(), *rows);
    layout->total += *rows;
  }
  return layout;
}

py::Ref PartsLayout::by_part(std::span<const double> row, std::optional<std::string_view> part) const {
  py::Ref dict = py::check(PyDict_New());
  auto put = [&](std::string_view name, std::span<const double> values) {
    py::Ref key = py::str(name);
    py::Ref arr = f64_array(values);
    // The dict takes its own references, so `key` and `arr` can be released when `put` returns.
    py::check_status(PyDict_SetItem(dict.get(), key.get(), arr.get()));
  };
  // With a part named, the row belongs to that part alone and goes in whole, without being
  // measured against `total`.
  if (part) {
    put(*part, row);
    return dict;
  }
  // An empty row gives each part an empty array, so the dict has its usual keys instead of failing
  // the size check.
  if (row.empty()) {
    for (const auto& [name, rows] : parts) put(name, {});
    return dict;
  }
  // Has to pass before the split, because subspan beyond the end of the row is undefined
  // behaviour.
  if (row.size() != total) {
    py::raise(PyExc_ValueError, "a whole-robot action carries the declared space's " + std::to_string(total) +
                                    " rows (its parts concatenated in declaration order); got " +
                                    std::to_string(row.size()));
  }
  // `at` is where the next part starts. With arm 6 and gripper 1, arm gets rows 0 to 5 and gripper
  // row 6.
  std::size_t at = 0;
  for (const auto& [name, rows] : parts) {
    put(name, row.subspan(at, rows));
    at += rows;
  }
  return dict;
}

// --- float vectors in ------------------------------------------------------

void F64s::reset() noexcept {
  // The flag makes sure a held buffer is released exactly once. The view is emptied last because
  // it may point into that buffer or into `owned_`.
  if (borrowed_) {
    PyBuffer_Release(&buffer_);
    borrowed_ = false;
  }
  owned_.clear();
  view_ = {};
}

void extract_f64s(PyObject* o, F64s& out, const RowForm* form) {
  // Frees what an earlier extraction held. If this one throws, the view stays empty.
  out.reset();
  if (PyObject_CheckBuffer(o) != 0) {
    Py_buffer& b = out.buffer_;
    // Asks for format and strides and accepts read-only memory. The buffer is filled inside `out`
    // because a borrowed row must keep it after this function returns.
    if (PyObject_GetBuffer(o, &b, PyBUF_RECORDS_RO) == 0) {
      if (b.ndim == 1 && b.itemsize == static_cast<Py_ssize_t>(sizeof(double)) && native_double(b.format)) {
        const Py_ssize_t n = b.shape[0];
        // The stride can be negative, as for a reversed array; `buf` then points at the first item
        // in reading order, so base + i * stride still holds.
        const Py_ssize_t stride = b.strides != nullptr ? b.strides[0] : b.itemsize;
        const auto* base = static_cast<const char*>(b.buf);
        const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
        // Tested before `base`, which may be null for an empty buffer. The buffer is still held,
        // so reset has to release it.
        if (n == 0) {
          out.borrowed_ = true;
          return;
        }
        if (base != nullptr && stride == b.itemsize && aligned) {
          out.borrowed_ = true;
          // No copy is made: the view reads the exporter's own memory, and writes to it from
          // Python show through until reset.
          out.view_ = {reinterpret_cast<const double*>(base), static_cast<std::size_t>(n)};
          return;
        }
        // A strided or unaligned view: copied, value for value.
        try {
          out.owned_.resize(static_cast<std::size_t>(n));
        } catch (...) {
          // `borrowed_` is still false here, so reset would not release the buffer; it has to be
          // done by hand.
          PyBuffer_Release(&b);
          throw;
        }
        for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out.owned_[i], base + i * stride, sizeof(double));
        PyBuffer_Release(&b);
        out.view_ = out.owned_;
        return;
      }
      if (form != nullptr && b.ndim >= 2 && b.shape != nullptr) {
        std::string got;
        try {
          // Built before the release, since `b.shape` belongs to the buffer.
          got = shape_text({b.shape, static_cast<std::size_t>(b.ndim)});
        } catch (...) {
          PyBuffer_Release(&b);
          throw;
        }
        PyBuffer_Release(&b);
        py::raise(PyExc_TypeError, form->text + ", got an array of shape " + got);
      }
      // Another item type, such as float32, is not an error: its values are converted one by one
      // below.
      PyBuffer_Release(&b);
    } else {
      // An exporter that cannot meet the request may still work as a sequence, so its refusal is
      // dropped.
      PyErr_Clear();
    }
  }

  if (PyUnicode_Check(o)) py::raise(PyExc_TypeError, "Can't extract `str` to `Vec`");

  // `i` only shapes the text of a nested row's refusal.
  auto convert = [&](PyObject* item, Py_ssize_t i) {
    const double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred() != nullptr) {
      // Without a form the interpreter's own conversion error is kept.
      if (form != nullptr && nested_row(item)) raise_nested(*form, o, i, item);
      throw py::ErrorAlreadySet{};
    }
    return d;
  };
  if (PyTuple_Check(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    out.owned_.reserve(static_cast<std::size_t>(n));
    // A tuple cannot change while a conversion runs Python code, so its borrowed items and the
    // length read above stay valid.
    for (Py_ssize_t i = 0; i < n; ++i) out.owned_.push_back(convert(PyTuple_GetItem(o, i), i));
  } else if (PyList_Check(o)) {
    // A conversion may run Python code that changes the list: hold each
    // item and re-read the length.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(o, i));
      out.owned_.push_back(convert(item.get(), i));
    }
  } else if (form != nullptr && (PyDict_Check(o) || abc_mapping(o))) {
    std::string text = form->text + ", not a ";
    text += PyDict_Check(o) ? std::string("dict") : "mapping (" + py::type_name(o) + ")";
    if (form->composite) text += "; a takeover's answer comes back as a dict";
    py::raise(PyExc_TypeError, text);
  } else if (PySequence_Check(o) != 0) {
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw py::ErrorAlreadySet{};
    out.owned_.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::Ref item = py::check(PySequence_GetItem(o, i));
      out.owned_.push_back(convert(item.get(), i));
    }
  } else {
    // Sets and generators end up here, as they cannot be indexed.
    py::raise(PyExc_TypeError, "'" + py::type_name(o) + "' object is not an instance of 'Sequence'");
  }
  // Set only after the last push_back, which may move the storage.
  out.view_ = out.owned_;
}

// --- float vectors out -----------------------------------------------------

namespace {

struct NumPy {
  PyObject* empty = nullptr;
  // The float64 dtype instance: numpy.empty takes it several times faster
  // than the scalar type numpy.float64.
  PyObject* float64 = nullptr;
  // Argument tuples (n, float64) for the common widths, made once.
  static constexpr std::size_t CACHED = 33;
  std::array<PyObject*, CACHED> args{};
};

// Imported on the first array made; kept for the interpreter's lifetime.
const NumPy& numpy() {
  static NumPy np;
  // `empty` doubles as the sign that the cache is ready.
  if (np.empty == nullptr) {
    py::Ref mod = py::check(PyImport_ImportModule("numpy"));
    py::Ref empty = py::check(PyObject_GetAttrString(mod.get(), "empty"));
    py::Ref dtype = py::check(PyObject_GetAttrString(mod.get(), "dtype"));
    py::Ref f64 = py::check(PyObject_CallFunction(dtype.get(), "s", "float64"));
    // Built aside and copied into `np` at the end, so a failure midway leaves the cache marked as
    // not ready and the next call starts again.
    NumPy made;
    for (std::size_t n = 0; n < NumPy::CACHED; ++n) {
      py::Ref len = py::check(PyLong_FromSize_t(n));
      made.args[n] = py::check(PyTuple_Pack(2, len.get(), f64.get())).release();
    }
    made.float64 = f64.release();
    made.empty = empty.release();
    np = made;
  }
  return np;
}

}  // namespace

py::Ref f64_array(std::span<const double> values) {
  const NumPy& np = numpy();
  py::Ref arr;
  // Widths 0 to 32 reuse a ready argument tuple; from 33 on the length object is made for each
  // call.
  if (values.size() < NumPy::CACHED) {
    arr = py::check(PyObject_Call(np.empty, np.args[values.size()], nullptr));
  } else {
    py::Ref n = py::check(PyLong_FromSize_t(values.size()));
    arr = py::check(PyObject_CallFunctionObjArgs(np.empty, n.get(), np.float64, nullptr));
  }
  if (!values.empty()) {
    Py_buffer b;
    // numpy.empty leaves the memory uninitialised, so the copy has to cover all of it. The array
    // is new, one-dimensional and contiguous, hence a plain writable buffer is enough and its size
    // equals size_bytes().
    py::check_status(PyObject_GetBuffer(arr.get(), &b, PyBUF_SIMPLE | PyBUF_WRITABLE));
    std::memcpy(b.buf, values.data(), values.size_bytes());
    PyBuffer_Release(&b);
  }
  return arr;
}

py::Ref float_list(std::span<const double> values) {
  // The new list's slots are null until they are set, so it must not reach Python code before the
  // loop is done.
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyList_SetItem steals the new reference.
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::floating(values[i]).release()));
  }
  return list;
}

// Errors the runtime classes as bad input become ValueError and the rest RuntimeError. Control
// does not come back to the caller.
void raise_runtime_err(const quodra_runtime::RuntimeError& e) {
  py::raise(e.is_bad_input() ? PyExc_ValueError : PyExc_RuntimeError, e.display());
}

}  // namespace quodra_sdk_shim::convert
