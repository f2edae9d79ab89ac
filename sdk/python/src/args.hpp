// The one argument parser of every function and method of the module
// (METH_FASTCALL | METH_KEYWORDS), and the conversions of single arguments.
// Errors read like the interpreter's own and always name the argument.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py.hpp"

namespace quodra_sdk_shim::args {

// A function's parameters: every one passable by position or by keyword,
// the first `required` of them mandatory.
struct Signature {
  const char* function;  // the name errors show, without parentheses
  std::span<const char* const> names;
  std::size_t required;
};

// Fills `out` (one slot per parameter) with borrowed references; a slot
// stays null when its argument was not given. Raises TypeError for a
// missing, surplus, unknown or repeated argument.
void parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out);

template <std::size_t N>
struct Parsed {
  std::array<PyObject*, N> slot{};
  PyObject* operator[](std::size_t i) const noexcept { return slot[i]; }
  // Given and not None.
  bool given(std::size_t i) const noexcept { return slot[i] != nullptr && slot[i] != Py_None; }
};

template <std::size_t N>
Parsed<N> parse(const char* function, const std::array<const char*, N>& names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Parsed<N> p;
  parse(Signature{function, names, required}, args, nargs, kwnames, p.slot);
  return p;
}

// Conversions of one argument `o` of `function` named `name`. Absent (null)
// arguments are the caller's business; the optional forms take None as
// absent.
std::string_view text(PyObject* o, const char* function, const char* name);
std::optional<std::string_view> opt_text(PyObject* o, const char* function, const char* name);
bool flag(PyObject* o, const char* function, const char* name);
// Integers: an int, or any object with __index__ (NumPy's integer scalars).
// A value out of the type's range raises OverflowError naming the argument.
std::int64_t i64(PyObject* o, const char* function, const char* name);
std::optional<std::int64_t> opt_i64(PyObject* o, const char* function, const char* name);
std::int8_t i8(PyObject* o, const char* function, const char* name);
// How u64 words a value below zero: as out of the type's range ("does not
// fit an unsigned 64-bit integer", as for one above it) or as a sign error
// ("must be non-negative").
enum class Negative { OutOfRange, MustBeNonNegative };
std::uint64_t u64(PyObject* o, const char* function, const char* name, Negative negative = Negative::OutOfRange);
// Floats: a float, or any number the interpreter converts (int, NumPy
// scalars); a str or bytes is refused rather than parsed.
double f64(PyObject* o, const char* function, const char* name);
std::optional<double> opt_f64(PyObject* o, const char* function, const char* name);
// A tuple of exactly three floats (a list is refused: the arity is part of
// the type).
std::array<double, 3> f64_triple(PyObject* o, const char* function, const char* name);
// A sequence of str, in order. A str itself is refused: it is a sequence of
// one-letter strs, never what the caller meant.
std::vector<std::string> texts(PyObject* o, const char* function, const char* name);
// None, or a mapping (a dict or any collections.abc.Mapping) from str to
// str, ordered by key.
std::optional<std::map<std::string, std::string>> opt_text_map(PyObject* o, const char* function,
                                                               const char* name);

// Python's own bool or NumPy's boolean scalar.
bool is_bool(PyObject* o) noexcept;

}  // namespace quodra_sdk_shim::args
