// The floor of a Python-to-native call: a bare limited-API FASTCALL function
// that takes a float64 array through the buffer protocol, reads it in place
// and hands the caller's object back, as a pass-through gate does. Built only
// for the benchmark (tools/bench_python.sh); never part of the SDK.
#define Py_LIMITED_API 0x030B0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

double g_sink = 0.0;

PyObject* floor_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "floor() takes one argument");
    return nullptr;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(args[0], &view, PyBUF_RECORDS_RO) != 0) return nullptr;
  if (view.ndim == 1 && view.shape[0] > 0) g_sink += *static_cast<const double*>(view.buf);
  PyBuffer_Release(&view);
  Py_INCREF(args[0]);
  return args[0];
}

PyMethodDef METHODS[] = {
    {"floor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_call)), METH_FASTCALL,
     "floor(array): read a float64 array in place and return it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "_gate_floor", nullptr, 0, METHODS, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__gate_floor(void) { return PyModuleDef_Init(&MODULE); }
