// Small Python C-API helpers shared by the modules: each turns a failed call
// into a C++ exception carrying the pending Python error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace morvane {

namespace nb = nanobind;

// An interned str, owned for the life of the process.
inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

// Owns a new reference from the C-API; a null result raises the pending error.
inline nb::object steal_or_throw(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Gives up ownership, for objects held in module state for the process.
inline PyObject* keep(nb::object o) { return o.release().ptr(); }

// Python truth of a value, as an `if` would test it.
inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `key in container`.
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// a == b for a text compared with a fixed text; plain strs skip rich comparison.
inline bool text_equals(nb::handle a, PyObject* b) {
    if (a.ptr() == b) return true;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b))
        return PyUnicode_GET_LENGTH(a.ptr()) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a.ptr(), b) == 0;
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline nb::object getattr(nb::handle obj, PyObject* name) { return steal_or_throw(PyObject_GetAttr(obj.ptr(), name)); }

// name(*argv) on argv[0], with the vectorcall protocol.
template <std::size_t N>
nb::object call_method(PyObject* name, PyObject* const (&argv)[N]) {
    return steal_or_throw(PyObject_VectorcallMethod(name, const_cast<PyObject**>(argv),
                                                    N | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// container[key]; exact dicts skip the generic subscript.
inline nb::object get_item(nb::handle container, nb::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject* value;
        int r = PyDict_GetItemRef(container.ptr(), key.ptr(), &value);
        if (r > 0) return nb::steal(value);
        if (r < 0) throw nb::python_error();
    }
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));  // raises the usual KeyError
}

// container[key], or an invalid object when that raises KeyError.
inline nb::object find_item(nb::handle container, nb::handle key) {
    PyObject* value;
    if (PyDict_CheckExact(container.ptr())) {
        if (PyDict_GetItemRef(container.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return nb::steal(value);
    }
    value = PyObject_GetItem(container.ptr(), key.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// container[key] = value; exact dicts skip the generic subscript.
inline void set_item(nb::handle container, nb::handle key, nb::handle value) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                               : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
}

// Largest bar or tick count taken: more than one a minute for a million years,
// and small enough that no sum or product made of it overflows.
constexpr long long MAX_COUNT = 1000000000000LL;

// A count argument as a C integer, refused with a ValueError naming the
// argument unless 0 <= count <= MAX_COUNT.
inline long long count_arg(nb::handle value, const char* name) {
    nb::object i = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < 0 || v > MAX_COUNT) {
        PyErr_Format(PyExc_ValueError, "%s must be between 0 and %lld, not %R", name, MAX_COUNT, i.ptr());
        throw nb::python_error();
    }
    return v;
}

[[noreturn]] inline void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

}  // namespace morvane
