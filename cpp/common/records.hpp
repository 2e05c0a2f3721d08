// Reading and writing numpy arrays, structured or plain, through their raw
// buffers: packed records leave fields unaligned, so every element goes
// through memcpy, and byte order and type come from each field's dtype.
#pragma once

#include "common/numpy_api.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace morvane {

namespace nb = nanobind;

// One column of an array: for a structured array a field, for a plain array
// the array itself.
struct Column {
    char* base = nullptr;      // first element of the column
    npy_intp stride = 0;       // bytes between rows
    char kind = 0;             // numpy kind: 'f', 'i', 'u', 'b', ...
    int size = 0;              // bytes per element
    bool swapped = false;      // stored in non-native byte order
    PyArray_Descr* dtype = nullptr;  // element type, borrowed from the array

    template <typename T>
    T raw(npy_intp i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }

    double as_double(npy_intp i) const;
    int64_t as_int64(npy_intp i) const;
    uint64_t as_uint64(npy_intp i) const;
    void put_double(npy_intp i, double v) const;
    void put_uint64(npy_intp i, uint64_t v) const;
};

namespace detail {

template <typename T>
inline T bswap(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    for (size_t k = 0; k < sizeof(T) / 2; ++k) std::swap(b[k], b[sizeof(T) - 1 - k]);
    std::memcpy(&v, b, sizeof v);
    return v;
}

template <typename T>
inline T load(const Column& c, npy_intp i) {
    T v = c.raw<T>(i);
    return c.swapped ? bswap(v) : v;
}

template <typename T>
inline void store(const Column& c, npy_intp i, T v) {
    if (c.swapped) v = bswap(v);
    std::memcpy(c.base + i * c.stride, &v, sizeof v);
}

template <typename R, typename F>
inline R dispatch(const Column& c, npy_intp i, F&& on_value) {
    switch (c.kind) {
        case 'f':
            if (c.size == 8) return on_value(load<double>(c, i));
            if (c.size == 4) return on_value(load<float>(c, i));
            break;
        case 'i':
            if (c.size == 8) return on_value(load<int64_t>(c, i));
            if (c.size == 4) return on_value(load<int32_t>(c, i));
            if (c.size == 2) return on_value(load<int16_t>(c, i));
            if (c.size == 1) return on_value(load<int8_t>(c, i));
            break;
        case 'u':
            if (c.size == 8) return on_value(load<uint64_t>(c, i));
            if (c.size == 4) return on_value(load<uint32_t>(c, i));
            if (c.size == 2) return on_value(load<uint16_t>(c, i));
            if (c.size == 1) return on_value(load<uint8_t>(c, i));
            break;
        case 'b':
            return on_value(load<uint8_t>(c, i));
    }
    throw std::runtime_error("unsupported column type");
}

}  // namespace detail

inline double Column::as_double(npy_intp i) const {
    return detail::dispatch<double>(*this, i, [](auto v) { return static_cast<double>(v); });
}
inline int64_t Column::as_int64(npy_intp i) const {
    return detail::dispatch<int64_t>(*this, i, [](auto v) { return static_cast<int64_t>(v); });
}
inline uint64_t Column::as_uint64(npy_intp i) const {
    return detail::dispatch<uint64_t>(*this, i, [](auto v) { return static_cast<uint64_t>(v); });
}

inline void Column::put_double(npy_intp i, double v) const {
    switch (kind) {
        case 'f':
            if (size == 8) return detail::store<double>(*this, i, v);
            if (size == 4) return detail::store<float>(*this, i, static_cast<float>(v));
            break;
        case 'i':
            if (size == 8) return detail::store<int64_t>(*this, i, static_cast<int64_t>(v));
            if (size == 4) return detail::store<int32_t>(*this, i, static_cast<int32_t>(v));
            break;
        case 'u':
            if (size == 8) return detail::store<uint64_t>(*this, i, static_cast<uint64_t>(v));
            if (size == 4) return detail::store<uint32_t>(*this, i, static_cast<uint32_t>(v));
            break;
    }
    throw std::runtime_error("unsupported column type");
}

inline void Column::put_uint64(npy_intp i, uint64_t v) const {
    if (kind == 'u' && size == 8) return detail::store<uint64_t>(*this, i, v);
    if (kind == 'i' && size == 8) return detail::store<int64_t>(*this, i, static_cast<int64_t>(v));
    put_double(i, static_cast<double>(v));
}

// Calls f with a value of the C++ type of a numeric column (float of 4 or 8
// bytes, signed or unsigned integer of 1 to 8), so that a loop over the
// column is compiled for its type; false for any other column.
template <typename F>
bool visit_numeric(const Column& c, F&& f) {
    switch (c.kind) {
        case 'f':
            if (c.size == 8) return f(double{}), true;
            if (c.size == 4) return f(float{}), true;
            return false;
        case 'i':
            if (c.size == 8) return f(int64_t{}), true;
            if (c.size == 4) return f(int32_t{}), true;
            if (c.size == 2) return f(int16_t{}), true;
            if (c.size == 1) return f(int8_t{}), true;
            return false;
        case 'u':
            if (c.size == 8) return f(uint64_t{}), true;
            if (c.size == 4) return f(uint32_t{}), true;
            if (c.size == 2) return f(uint16_t{}), true;
            if (c.size == 1) return f(uint8_t{}), true;
            return false;
    }
    return false;
}

inline Column column_of_descr(char* base, npy_intp stride, PyArray_Descr* d) {
    Column c;
    c.base = base;
    c.stride = stride;
    c.kind = d->kind;
    c.size = static_cast<int>(PyDataType_ELSIZE(d));
    c.swapped = PyArray_ISNBO(d->byteorder) == 0;
    c.dtype = d;
    return c;
}

// A borrowed view of a one-dimensional numpy array.
class ArrayView {
public:
    ArrayView() = default;
    explicit ArrayView(nb::handle h) {
        if (!PyArray_Check(h.ptr())) throw nb::type_error("expected a numpy array");
        arr_ = reinterpret_cast<PyArrayObject*>(h.ptr());
        if (PyArray_NDIM(arr_) != 1) throw nb::value_error("expected a one-dimensional array");
    }

    npy_intp size() const { return PyArray_DIM(arr_, 0); }
    npy_intp stride() const { return PyArray_STRIDE(arr_, 0); }
    char* data() const { return static_cast<char*>(PyArray_DATA(arr_)); }
    PyArray_Descr* descr() const { return PyArray_DESCR(arr_); }
    bool structured() const { return PyDataType_HASFIELDS(descr()); }
    PyArrayObject* ptr() const { return arr_; }

    // The array as one column (plain arrays).
    Column column() const { return column_of_descr(data(), stride(), descr()); }

    // A field of a structured array; throws KeyError (Python's) when missing.
    Column field(nb::handle name) const {
        Column c;
        if (!find_field(name, c)) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw nb::python_error();
        }
        return c;
    }

    bool find_field(nb::handle name, Column& out) const {
        PyObject* fields = PyDataType_FIELDS(descr());
        if (!fields || fields == Py_None) return false;
        PyObject* entry = PyDict_GetItemWithError(fields, name.ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        auto* fd = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
        npy_intp offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
        out = column_of_descr(data() + offset, stride(), fd);
        return true;
    }

    // Field names in dtype order.
    nb::tuple names() const {
        PyObject* n = PyDataType_NAMES(descr());
        if (!n || n == Py_None) return nb::tuple();
        return nb::borrow<nb::tuple>(n);
    }

private:
    PyArrayObject* arr_ = nullptr;
};

// A new one-dimensional array of n rows of dtype `dtype` (anything
// numpy.dtype accepts), uninitialised.
inline nb::object new_array(npy_intp n, nb::handle dtype) {
    PyArray_Descr* d = nullptr;
    if (!PyArray_DescrConverter(dtype.ptr(), &d)) throw nb::python_error();
    PyObject* a = PyArray_NewFromDescr(&PyArray_Type, d, 1, &n, nullptr, nullptr, 0, nullptr);
    if (!a) throw nb::python_error();
    return nb::steal(a);
}

}  // namespace morvane
