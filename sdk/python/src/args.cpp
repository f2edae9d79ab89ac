/*
 * Turns the raw arguments of a fastcall into C++ values in two steps. parse first sorts positional
 * and keyword objects into one slot per parameter, and a converter then turns a single slot into
 * text, a number or a container. A refusal sets a Python exception and leaves by a C++ one, so
 * callers need no status checks. The integer converters share exact_int and long_long, which split
 * "is it an integer" from "does it fit"; the float ones share float_value. String views returned
 * here point into the str argument and must not outlive it.
 */
#include "args.hpp"

#include <cstdint>
#include <string>

namespace quodra_sdk_shim::args {

namespace {

[[noreturn]] void type_error(std::string message) { py::raise(PyExc_TypeError, message); }

// `expected` goes into the message word for word, so the optional forms pass text such as "str or
// None".
[[noreturn]] void wrong_type(PyObject* o, const char* function, const char* name, const char* expected) {
  std::string msg = std::string(function) + "() argument '" + name + "' must be " + expected + ", not ";
  msg += py::type_name(o);
  type_error(std::move(msg));
}

// The UTF-8 text of a str argument. A str UTF-8 cannot carry (a lone
// surrogate) raises UnicodeEncodeError naming the argument.
std::string_view arg_utf8(PyObject* o, const char* function, const char* name) {
  Py_ssize_t n = 0;
  // The UTF-8 bytes are cached inside the str object, so the view costs no copy but is valid only
  // while that object lives. The explicit length keeps text with embedded null characters whole.
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p != nullptr) return {p, static_cast<std::size_t>(n)};
  // Other failures, such as running out of memory, skip the rewording and propagate unchanged.
  if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) != 0) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    // Fetching takes ownership of the three references and clears the pending error, so the calls
    // below can run. Normalizing then makes `value` a real exception instance, which the reason
    // accessors need.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr) {
      if (PyObject* reason = PyUnicodeEncodeError_GetReason(value)) {
        // A reason "surrogates not allowed" becomes "surrogates not allowed in f() argument
        // 'name'".
        PyObject* named = PyUnicode_FromFormat("%U in %s() argument '%s'", reason, function, name);
        Py_DECREF(reason);
        if (named != nullptr) {
          if (const char* text = PyUnicode_AsUTF8AndSize(named, nullptr)) PyUnicodeEncodeError_SetReason(value, text);
          Py_DECREF(named);
        }
      }
      PyErr_Clear();  // a failure above leaves the original text
    }
    // Hands the three references back to the interpreter, so they are not released here.
    PyErr_Restore(type, value, tb);
  }
  throw py::ErrorAlreadySet{};
}

}  // namespace

void parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out) {
  const std::size_t n = sig.names.size();
  // Null marks a slot as not given. The keyword pass relies on it to spot a repeated argument, and
  // the last loop to spot a missing one.
  for (PyObject*& s : out) s = nullptr;
  if (nargs < 0) nargs = 0;
  const auto given = static_cast<std::size_t>(nargs);
  // Must come before the copy below: `out` has one slot per name, and a surplus argument would be
  // written past its end.
  if (given > n) {
    type_error(std::string(sig.function) + "() takes at most " + std::to_string(n) +
               (n == 1 ? " argument (" : " arguments (") + std::to_string(given) + " given)");
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];

  // In this calling convention the keyword values follow the positional ones in `args`, and
  // `kwnames` holds only their names. For f(1, b=2), `args` is {1, 2} and `given` is 1, so keyword
  // 0 has its value at args[1].
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) throw py::ErrorAlreadySet{};
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed
      if (key == nullptr) throw py::ErrorAlreadySet{};
      // `n` stands for "no such parameter", since valid indexes stop at n - 1.
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        type_error(std::string(sig.function) + "() got an unexpected keyword argument '" +
                   std::string(py::utf8(key)) + "'");
      }
      // A filled slot means a second value for the same parameter. With `a` as the first name,
      // f(1, a=2) finds slot 0 taken and reports position 1.
      if (out[idx] != nullptr) {
        type_error(std::string("argument for ") + sig.function + "() given by name ('" + sig.names[idx] +
                   "') and position (" + std::to_string(idx + 1) + ")");
      }
      out[idx] = args[given + static_cast<std::size_t>(k)];
    }
  }

  // Runs after the keyword pass, so a required argument given by name counts. Only the first
  // missing one is reported.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      type_error(std::string(sig.function) + "() missing required argument '" + sig.names[i] + "' (pos " +
                 std::to_string(i + 1) + ")");
    }
  }
}

std::string_view text(PyObject* o, const char* function, const char* name) {
  if (!PyUnicode_Check(o)) wrong_type(o, function, name, "str");
  return arg_utf8(o, function, name);
}

std::optional<std::string_view> opt_text(PyObject* o, const char* function, const char* name) {
  // An omitted argument and an explicit None give the same result, so callers cannot tell them
  // apart.
  if (o == nullptr || o == Py_None) return std::nullopt;
  if (!PyUnicode_Check(o)) wrong_type(o, function, name, "str or None");
  return arg_utf8(o, function, name);
}

bool is_bool(PyObject* o) noexcept {
  if (PyBool_Check(o)) return true;
  // NumPy's boolean scalar ("numpy.bool", "numpy.bool_" before NumPy 2),
  // recognised without importing NumPy.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    // This function only answers yes or no, so a failed lookup must leave no error pending.
    PyErr_Clear();
    return false;
  }
  // The module alone is not enough, as other NumPy scalars such as numpy.int64 share it; the type
  // name is compared next.
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!numpy) return false;
  PyObject* tname = PyType_GetName(Py_TYPE(o));
  if (tname == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool b = PyUnicode_CompareWithASCIIString(tname, "bool") == 0 ||
                 PyUnicode_CompareWithASCIIString(tname, "bool_") == 0;
  Py_DECREF(tname);
  return b;
}

bool flag(PyObject* o, const char* function, const char* name) {
  // True and False are singletons, so comparing pointers settles the usual case. Truthiness is not
  // accepted: the int 1 fails is_bool and is refused.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (!is_bool(o)) wrong_type(o, function, name, "bool");
  const int t = PyObject_IsTrue(o);
  // PyObject_IsTrue gives -1 on failure, which would read as true if it were not checked first.
  py::check_status(t);
  return t != 0;
}

namespace {

[[noreturn]] void out_of_range(const char* function, const char* name, const char* what) {
  py::raise(PyExc_OverflowError, std::string(function) + "() argument '" + name + "' " + what);
}

// The exact int behind an integer argument: the object itself, or what its
// __index__ gives. Anything else is the wrong type (`expected` names the
// right one).
py::Ref exact_int(PyObject* o, const char* function, const char* name, const char* expected) {
  // bool is a subclass of int, so True passes here as 1. A float has no __index__, so 2.0 is
  // refused below.
  if (PyLong_Check(o)) return py::Ref::borrow(o);
  if (!PyIndex_Check(o)) wrong_type(o, function, name, expected);
  return py::check(PyNumber_Index(o));
}

// An exact int as a long long; `overflow` is -1 or +1 when it lies below or
// above that range (the value is then meaningless).
long long long_long(const py::Ref& v, int& overflow) {
  overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  // -1 can be a real value, an overflow or a failure. Only with `overflow` at zero and an error
  // pending is it a failure.
  if (out == -1 && overflow == 0 && PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet{};
  return out;
}

std::int64_t to_i64(const py::Ref& v, const char* function, const char* name) {
  int overflow = 0;
  const long long out = long_long(v, overflow);
  // 2**63 - 1 is the largest value that passes; 2**63 sets `overflow` to 1 and raises.
  if (overflow != 0) out_of_range(function, name, "does not fit a signed 64-bit integer");
  return out;
}

// The float value of a number; none when the object is no number (a str
// or bytes counts as none: float() would parse it, a float argument does
// not). An int too large for a float raises TypeError naming the argument
// (`expected` is the type it must be; none for an item of a tuple); any other
// error propagates.
std::optional<double> float_value(PyObject* o, const char* function, const char* name, const char* expected) {
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  if (PyUnicode_Check(o) || PyBytes_Check(o)) return std::nullopt;
  const double d = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so the pending error decides.
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    // For example 10**400, which is a number but beyond the range of a double.
    if (PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
      PyErr_Clear();
      const std::string arg = std::string(function) + "() argument '" + name + "' must ";
      if (expected == nullptr) type_error(arg + "hold floats, found an int too large to convert to float");
      type_error(arg + "be " + expected + ", not " + py::type_name(o) + " (too large to convert to float)");
    }
    // TypeError means the object offers no float conversion. It is cleared so that the caller can
    // word the refusal; an error of another type raised by the object's own __float__ goes
    // through.
    if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) throw py::ErrorAlreadySet{};
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::int64_t i64(PyObject* o, const char* function, const char* name) {
  // The int from exact_int is a temporary that lives to the end of this expression, long enough
  // for to_i64 to read it.
  return to_i64(exact_int(o, function, name, "int"), function, name);
}

std::optional<std::int64_t> opt_i64(PyObject* o, const char* function, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_i64(exact_int(o, function, name, "int or None"), function, name);
}

std::int8_t i8(PyObject* o, const char* function, const char* name) {
  int overflow = 0;
  const long long n = long_long(exact_int(o, function, name, "int"), overflow);
  // `overflow` is tested first because `n` means nothing when it is set. The accepted range is
  // -128 to 127, so 200 raises.
  if (overflow != 0 || n < INT8_MIN || n > INT8_MAX) {
    out_of_range(function, name, "does not fit a signed 8-bit integer");
  }
  return static_cast<std::int8_t>(n);
}

std::uint64_t u64(PyObject* o, const char* function, const char* name, Negative negative) {
  constexpr const char* TOO_BIG = "does not fit an unsigned 64-bit integer";
  const py::Ref v = exact_int(o, function, name, "int");
  int overflow = 0;
  // The signed read settles the sign of an int of any size and the value up to 2**63 - 1. Only
  // larger ones need the unsigned read: 2**63 comes back with `overflow` 1 and succeeds there,
  // while 2**64 fails in both.
  const long long small = long_long(v, overflow);
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    out_of_range(function, name, negative == Negative::MustBeNonNegative ? "must be non-negative" : TOO_BIG);
  }
  if (overflow == 0) return static_cast<std::uint64_t>(small);
  const unsigned long long big = PyLong_AsUnsignedLongLong(v.get());
  // 2**64 - 1 has the same bits as the error value, so a pending error must confirm the failure.
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) == 0) throw py::ErrorAlreadySet{};
    PyErr_Clear();
    out_of_range(function, name, TOO_BIG);
  }
  return big;
}

double f64(PyObject* o, const char* function, const char* name) {
  const std::optional<double> d = float_value(o, function, name, "float");
  if (!d) wrong_type(o, function, name, "float");
  return *d;
}

std::optional<double> opt_f64(PyObject* o, const char* function, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  const std::optional<double> d = float_value(o, function, name, "float or None");
  // Here an empty result means "not a number", since None has already returned above.
  if (!d) wrong_type(o, function, name, "float or None");
  return d;
}

std::array<double, 3> f64_triple(PyObject* o, const char* function, const char* name) {
  const std::string arg = std::string(function) + "() argument '" + name + "' ";
  if (!PyTuple_Check(o)) type_error(arg + "must be tuple[float, float, float], not " + py::type_name(o));
  const Py_ssize_t n = PyTuple_Size(o);
  if (n != 3) type_error(arg + "must be a tuple of 3 floats, not of " + std::to_string(n));
  std::array<double, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PyTuple_GetItem(o, i);  // borrowed
    if (item == nullptr) throw py::ErrorAlreadySet{};
    // The null `expected` selects the wording for an item. The item is only borrowed, but the
    // tuple cannot change and keeps it alive while its __float__ runs.
    const std::optional<double> d = float_value(item, function, name, nullptr);
    if (!d) type_error(arg + "must hold floats, found an item of type " + py::type_name(item));
    out[static_cast<std::size_t>(i)] = *d;
  }
  return out;
}

std::vector<std::string> texts(PyObject* o, const char* function, const char* name) {
  const std::string arg = std::string(function) + "() argument '" + name + "'";
  // The wording of the float-vector conversion's refusal of a str.
  if (PyUnicode_Check(o)) type_error(arg + ": Can't extract `str` to `Vec`");
  if (PySequence_Check(o) == 0 || PyDict_Check(o)) {
    type_error(arg + " must be a sequence of str, not " + py::type_name(o));
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw py::ErrorAlreadySet{};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  // The length is read once. If the sequence shrinks while it is read, PySequence_GetItem raises
  // and the error propagates.
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::check(PySequence_GetItem(o, i));
    if (!PyUnicode_Check(item.get())) {
      type_error(arg + " must be a sequence of str, found an item of type " + py::type_name(item.get()));
    }
    // Copies the text, because `item` may be the last reference to the str and is dropped at the
    // end of this round.
    out.emplace_back(arg_utf8(item.get(), function, name));
  }
  return out;
}

namespace {

// collections.abc.Mapping, looked up once under the interpreter lock (kept
// for the interpreter's lifetime).
PyObject* mapping_abc() {
  static PyObject* abc = nullptr;
  // A failed import leaves the pointer null, so the next call tries again. The reference returned
  // is borrowed.
  if (abc == nullptr) {
    py::Ref module = py::check(PyImport_ImportModule("collections.abc"));
    PyObject* found = py::check(PyObject_GetAttrString(module.get(), "Mapping")).release();
    if (abc == nullptr) {
      abc = found;
    } else {
      Py_DECREF(found);  // another thread got here first while this one imported
    }
  }
  return abc;
}

}  // namespace

std::optional<std::map<std::string, std::string>> opt_text_map(PyObject* o, const char* function,
                                                               const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  std::map<std::string, std::string> out;
  auto put = [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyObject* bad = PyUnicode_Check(key) ? value : key;
      type_error(std::string(function) + "() argument '" + name + "' must map str to str, found " +
                 (bad == key ? "a key" : "a value") + " of type " + py::type_name(bad));
    }
    // Both texts are copied, so the map does not depend on the Python objects. If a mapping's
    // items() repeats a key, the last value wins.
    out.insert_or_assign(std::string(arg_utf8(key, function, name)), std::string(arg_utf8(value, function, name)));
  };
  // Dict subclasses also take this path, so an items() method they override is not called.
  // PyDict_Next lends its references and the dict must not change during the walk; `put` only
  // reads them.
  if (PyDict_Check(o)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value) != 0) put(key, value);
    return out;
  }
  // Any other mapping (a MappingProxyType, a user's Mapping) through its
  // items().
  const int is_mapping = PyObject_IsInstance(o, mapping_abc());
  py::check_status(is_mapping);
  if (is_mapping == 0) wrong_type(o, function, name, "Mapping[str, str] or None");
  py::Ref items = py::check(PyMapping_Items(o));
  const Py_ssize_t n = PyList_Size(items.get());
  if (n < 0) throw py::ErrorAlreadySet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed
    if (pair == nullptr) throw py::ErrorAlreadySet{};
    // A user's items() may yield anything, so the shape is checked before the two reads below,
    // whose results are not tested for null.
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      type_error(std::string(function) + "() argument '" + name + "': its items() must give (key, value) pairs");
    }
    put(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
  }
  return out;
}

}  // namespace quodra_sdk_shim::args
