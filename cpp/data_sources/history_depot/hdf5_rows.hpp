// Reading HDF5 datasets through h5py's low-level objects: row ranges read
// straight into a numpy array through an HDF5 memory type, the numpy record
// type of a dataset (remembered per HDF5 type), and lookups in an index.
#pragma once

#include "depot.hpp"

namespace depot {

// Bound of the cache of record types; a full cache is emptied and refilled.
inline constexpr Py_ssize_t MAX_KNOWN_TYPES = 64;

// A field of the in-memory index; a malformed index fails as numpy's field
// access does.
inline morvane::Column index_field(const morvane::ArrayView& index, PyObject* name) {
    morvane::Column c;
    if (!index.find_field(name, c))
        raise(PyExc_ValueError, nb::str("no field of name {}").attr("format")(nb::handle(name)));
    return c;
}

// First row of the ascending `dates` whose value is not less than `date`.
inline npy_intp lower_bound(const morvane::Column& dates, npy_intp n, int64_t date) {
    npy_intp lo = 0, hi = n;
    while (lo < hi) {
        npy_intp mid = lo + (hi - lo) / 2;
        if (dates.as_int64(mid) < date) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Field names of a record dtype, in stored order.
inline nb::tuple dtype_names(nb::handle dtype) {
    auto* d = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    PyObject* n = PyDataType_NAMES(d);
    if (!n || n == Py_None) return nb::tuple();
    return nb::borrow<nb::tuple>(n);
}

// The type of field `name` of a record dtype, or null when it has none.
inline PyObject* dtype_field(nb::handle dtype, nb::handle name) {
    auto* d = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    PyObject* fields = PyDataType_FIELDS(d);
    if (!fields || fields == Py_None) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(fields, name.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    return PyTuple_GET_ITEM(entry, 0);
}

inline npy_intp dtype_offset(nb::handle dtype, nb::handle name) {
    auto* d = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    PyObject* entry = PyDict_GetItemWithError(PyDataType_FIELDS(d), name.ptr());
    if (!entry) throw nb::python_error();
    return PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
}

// The numpy record type of an HDF5 type. h5py builds it at some cost on
// every open, so the types met are remembered; a transient copy is kept,
// which outlives the file.
inline nb::object dtype_of_type(nb::handle type) {
    Py_ssize_t n = PyList_GET_SIZE(S.known_types);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* entry = PyList_GET_ITEM(S.known_types, k);
        int eq = PyObject_RichCompareBool(type.ptr(), PyTuple_GET_ITEM(entry, 0), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::borrow(PyTuple_GET_ITEM(entry, 1));
    }
    nb::object dtype = type.attr("dtype");
    if (n >= MAX_KNOWN_TYPES) PyList_SetSlice(S.known_types, 0, n, nullptr);
    nb::object entry = nb::make_tuple(type.attr("copy")(), dtype);
    if (PyList_Append(S.known_types, entry.ptr()) < 0) throw nb::python_error();
    return dtype;
}

inline nb::object file_dtype(nb::handle dset_id) { return dtype_of_type(dset_id.attr("get_type")()); }

// A dataset of an open file, as h5py's low-level dataset; KeyError when the
// file has none of that name.
inline nb::object open_dataset(nb::handle file, nb::handle name_bytes) {
    PyObject* d = PyObject_CallFunctionObjArgs(S.h5d_open, file.attr(S.s_id).ptr(), name_bytes.ptr(), nullptr);
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

// Whether the open file lists `name`. h5py answers KeyError both for a name
// the file lacks and for an object it lists but cannot open: the latter is
// damage, not absence. An object on the name's path that cannot be opened
// counts as listed.
inline bool is_listed(nb::handle file, nb::handle name) {
    int in = PySequence_Contains(file.ptr(), name.ptr());
    if (in >= 0) return in == 1;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return true;
}

// The OSError of other damage for a listed object HDF5 could not open or read.
[[noreturn]] inline void raise_unreadable(nb::python_error& e, nb::handle what) {
    nb::object args = e.value().attr("args");
    nb::object reason = nb::len(args) == 1 ? nb::str(args[0]) : nb::str(e.value());
    nb::raise_from(e, PyExc_OSError, "%U is in the file but cannot be read: %U", what.ptr(), reason.ptr());
}

// The dataset "data" of an open file, as h5py's low-level dataset; a file
// without it raises KeyError.
inline nb::object open_data(nb::handle file) { return open_dataset(file, nb::handle(S.b_data)); }

// Rows [left, left + count) of the dataset, converted by HDF5 straight into
// `dest` through the memory type.
inline void read_rows(nb::handle dset_id, npy_intp left, npy_intp count, nb::handle dest, nb::handle memtype) {
    nb::object fspace = dset_id.attr("get_space")();
    fspace.attr("select_hyperslab")(nb::make_tuple(left), nb::make_tuple(count));
    PyObject* ms = PyObject_CallOneArg(S.h5s_create_simple, nb::make_tuple(count).ptr());
    if (!ms) throw nb::python_error();
    nb::object mspace = nb::steal(ms);
    dset_id.attr("read")(mspace, fspace, dest, memtype);
}

// How a dataset's rows read as stored: with the file's own HDF5 type as the
// memory type, HDF5 copies whole records without converting them. Only a
// one-dimensional array of plain records qualifies (rows < 0 otherwise);
// h5py's own read handles the rest.
struct StoredLayout {
    nb::object type, dtype;
    npy_intp rows = -1;
};

inline StoredLayout stored_layout(nb::handle dset_id) {
    StoredLayout l;
    l.type = dset_id.attr("get_type")();
    l.dtype = dtype_of_type(l.type);
    auto* d = reinterpret_cast<PyArray_Descr*>(l.dtype.ptr());
    if (!PyDataType_HASFIELDS(d) || PyDataType_REFCHK(d)) return l;
    nb::tuple shape = nb::borrow<nb::tuple>(dset_id.attr("shape"));
    if (nb::len(shape) == 1) l.rows = nb::cast<npy_intp>(shape[0]);
    return l;
}

// A whole dataset of an open file, in its stored layout where that reads
// without a conversion; the dataset's lookup error when the file has none.
inline nb::object read_whole(nb::handle file, nb::handle name) {
    nb::object dset_id = open_dataset(file, name.attr("encode")());
    StoredLayout l = stored_layout(dset_id);
    if (l.rows < 0) return file[name][nb::tuple()];
    nb::object rows = morvane::new_array(l.rows, l.dtype);
    if (l.rows > 0) read_rows(dset_id, 0, l.rows, rows, l.type);
    return rows;
}

inline npy_intp dataset_rows(nb::handle dset_id) {
    nb::tuple shape = nb::borrow<nb::tuple>(dset_id.attr("shape"));
    if (nb::len(shape) != 1) throw nb::value_error("expected a one-dimensional dataset");
    return nb::cast<npy_intp>(shape[0]);
}

}  // namespace depot
