// One-dimensional arrays of native 64-bit integers, checked before any element
// is read and then read in place at their own stride (field views of record
// arrays and read-only arrays included).
#pragma once

#include "common/date_codes.hpp"
#include "common/numpy_api.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace morvane {

namespace nb = nanobind;

struct Int64Span {
    const char* data = nullptr;
    npy_intp size = 0;
    npy_intp stride = 0;

    template <typename T>
    T at(npy_intp i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

namespace detail {

inline std::string type_name(nb::handle h) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
}

inline std::string dtype_text(PyArray_Descr* d) {
    return nb::cast<std::string>(nb::str(nb::handle(reinterpret_cast<PyObject*>(d))));
}

}  // namespace detail

// True when `d` is a plain 64-bit integer type of the given numpy kind ('i' or
// 'u') in native byte order.
inline bool is_native_int64(PyArray_Descr* d, char kind) {
    return d->kind == kind && PyDataType_ELSIZE(d) == 8 && !PyDataType_HASFIELDS(d) &&
           !PyDataType_HASSUBARRAY(d) && PyArray_ISNBO(d->byteorder);
}

inline std::string int64_requirement(char kind) {
    return kind == 'u' ? "native-endian uint64" : "native-endian int64";
}

// TypeError for a non-array, ValueError for the wrong shape or element type.
inline Int64Span int64_span(nb::handle h, char kind, const char* func, const char* arg) {
    if (!PyArray_Check(h.ptr())) {
        throw nb::type_error((std::string(func) + "() argument '" + arg + "' must be numpy.ndarray, not " +
                              detail::type_name(h)).c_str());
    }
    auto* a = reinterpret_cast<PyArrayObject*>(h.ptr());
    if (PyArray_NDIM(a) != 1) {
        throw nb::value_error((std::string(func) + "() argument '" + arg + "' must be one-dimensional, not " +
                               std::to_string(PyArray_NDIM(a)) + "-dimensional").c_str());
    }
    if (!is_native_int64(PyArray_DESCR(a), kind)) {
        throw nb::value_error((std::string(func) + "() argument '" + arg + "' must hold " + int64_requirement(kind) +
                               " values, not " + detail::dtype_text(PyArray_DESCR(a))).c_str());
    }
    return Int64Span{static_cast<const char*>(PyArray_DATA(a)), PyArray_DIM(a, 0), PyArray_STRIDE(a, 0)};
}

// Minute offsets of YYYYMMDDHHMMSS codes from the first code's clock minute,
// written to out[0..n).
inline void minute_offsets(const Int64Span& dt, int64_t* out) {
    if (dt.size == 0) return;
    const int64_t start = clock_minute(dt.at<uint64_t>(0));
    for (npy_intp i = 0; i < dt.size; ++i) out[i] = minute_offset(clock_minute(dt.at<uint64_t>(i)), start);
}

// A new one-dimensional int64 array of n elements, uninitialised.
inline nb::object new_int64_array(npy_intp n) {
    PyObject* a = PyArray_SimpleNew(1, &n, NPY_INT64);
    if (!a) throw nb::python_error();
    return nb::steal(a);
}

inline int64_t* int64_data(nb::handle array) {
    return static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
}

}  // namespace morvane
