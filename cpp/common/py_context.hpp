// Python's `with` statement for C++ code: runs a body inside a context
// manager such as the host's h5_file, so that the managed resource is released
// on every exit, normal or by an exception.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace morvane {

namespace nb = nanobind;

// with cm as value: return body(value)
//
// A Python exception from the body reaches __exit__ with its type, value and
// traceback; when __exit__ answers true the exception is swallowed, as in
// Python, and the result is None. A C++ exception that is no Python error yet
// closes the manager with (None, None, None) and propagates unchanged.
template <typename Body>
nb::object with_context(nb::handle cm, Body&& body) {
    nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    nb::object exit = type.attr("__exit__");
    nb::object value = type.attr("__enter__")(cm);
    nb::object result;
    try {
        result = nb::object(std::forward<Body>(body)(value));
    } catch (nb::python_error& e) {
        nb::object tb = e.traceback();
        nb::object suppressed = exit(cm, e.type(), e.value(), tb.is_valid() ? tb : nb::none());
        int swallow = PyObject_IsTrue(suppressed.ptr());
        if (swallow < 0) throw nb::python_error();
        if (swallow == 1) return nb::none();
        throw;
    } catch (...) {
        exit(cm, nb::none(), nb::none(), nb::none());
        throw;
    }
    exit(cm, nb::none(), nb::none(), nb::none());
    return result;
}

}  // namespace morvane
