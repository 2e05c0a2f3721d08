// The numpy C API for one extension module. Call import_numpy() in its
// NB_MODULE body; a module of several sources shares the one table through
// PY_ARRAY_UNIQUE_SYMBOL and NO_IMPORT_ARRAY, which the build defines.
#pragma once

#include <nanobind/nanobind.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace morvane {

#ifndef NO_IMPORT_ARRAY
inline void import_numpy() {
    if (PyArray_ImportNumPyAPI() < 0) throw nanobind::python_error();
}
#endif

}  // namespace morvane
