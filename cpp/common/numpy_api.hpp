// The numpy C API for one extension module. Include this from the module's
// single translation unit and call import_numpy() in its NB_MODULE body.
#pragma once

#include <nanobind/nanobind.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace morvane {

inline void import_numpy() {
    if (PyArray_ImportNumPyAPI() < 0) throw nanobind::python_error();
}

}  // namespace morvane
