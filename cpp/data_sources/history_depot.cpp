// Local history stores of the backtest data source: one-minute bars and
// ticks kept in one HDF5 file per instrument, ticks from the market-data
// service, futures trading parameters and opening-auction volumes kept in the
// host's auto-updating bundle files, and algorithm bars computed from the
// minute files into HDF5 files of their own under a file lock.
#include "common/date_codes.hpp"
#include "common/host_log.hpp"
#include "common/numpy_api.hpp"
#include "common/py_class.hpp"
#include "common/py_context.hpp"
#include "common/py_util.hpp"
#include "common/records.hpp"

#include <nanobind/stl/string.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using morvane::contains;
using morvane::intern;
using morvane::keep;
using morvane::raise_not_implemented;
using morvane::truthy;

// ---------------------------------------------------------------- module state

// Objects the module keeps for the life of the process (never released, so
// that nothing is torn down after the interpreter).
struct State {
    PyObject* module = nullptr;        // this module: h5_file is looked up here at call time
    PyObject* np_dtype = nullptr;      // numpy.dtype
    PyObject* h5s_create_simple = nullptr;
    PyObject* h5t_py_create = nullptr;
    PyObject* h5d_open = nullptr;
    PyObject* datetime_memtype = nullptr;  // HDF5 memory type of a lone uint64 datetime
    PyObject* known_types = nullptr;   // list of (HDF5 record type, numpy dtype)
    PyObject* plans = nullptr;         // (file dtype, fields) -> read plan
    PyObject* dt_u8 = nullptr;         // dtype('<u8')
    PyObject* dt_f8 = nullptr;         // dtype('<f8')
    PyObject* s_datetime = nullptr;
    PyObject* s_volume = nullptr;
    PyObject* s_limit_up = nullptr;
    PyObject* s_limit_down = nullptr;
    PyObject* s_date = nullptr;
    PyObject* s_line_no = nullptr;
    PyObject* b_data = nullptr;
    PyObject* s_index = nullptr;
    PyObject* s_h5_file = nullptr;
    PyObject* s_get_index = nullptr;
    PyObject* s_get_h5_file_path = nullptr;
    PyObject* s_get_empty = nullptr;
    PyObject* s_file_map = nullptr;
    PyObject* s_dtypes_map = nullptr;
    PyObject* s_id = nullptr;
    PyObject* s_time = nullptr;
    PyObject* s_open_interest = nullptr;
    PyObject* np_zeros = nullptr;
    PyObject* np_frombuffer = nullptr;
    PyObject* np_concatenate = nullptr;
    PyObject* np_ndarray = nullptr;
    PyObject* pd = nullptr;
    PyObject* os_path_join = nullptr;
    PyObject* os_path_exists = nullptr;
    PyObject* os_makedirs = nullptr;
    PyObject* glob_glob = nullptr;
    PyObject* h5py_File = nullptr;
    PyObject* safe_div = nullptr;
    PyObject* COMMISSION_TYPE = nullptr;
    PyObject* Environment = nullptr;
    PyObject* date_type = nullptr;
    PyObject* algo_dtype = nullptr;        // record of the algorithm-bar files
    PyObject* algo_read_fields = nullptr;  // the minute fields the algorithm bars need
};
// These pointers are null until module import: init_state fills them, apart from algo_dtype, which
// the module body sets afterwards from the AlgoStore field list. Helpers such as make_dtype and
// same_name use them without a null check, so nothing that reaches them may run before init_state.
State S;

// Stands for both ends of the range in Store_get_date_range when no data is found. It has the form
// of a datetime code divided by 1000000, so callers can compare it with real dates as a plain
// integer.
constexpr int64_t NO_DATA_DATE = 19800101;

// Bounds of the per-process caches; a full cache is emptied and refilled.
constexpr Py_ssize_t MAX_KNOWN_TYPES = 64;
constexpr Py_ssize_t MAX_PLANS = 256;

// ---------------------------------------------------------------- helpers

[[noreturn]] void raise(PyObject* type, nb::handle text) {
    // The error is set on the interpreter first because nb::python_error picks up the pending
    // Python exception when it is constructed. From then on it travels as a C++ exception until a
    // catch block or the binding layer takes it.
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

// The RuntimeError type is part of the contract: Store_get_minute_bar turns it into None and
// Store_get_date_range into the NO_DATA_DATE pair. With another type those calls would raise for
// an instrument that has no file. Python's own format is used, so an id of another type than str
// can be shown as well.
[[noreturn]] void raise_missing_data(nb::handle order_book_id) {
    raise(PyExc_RuntimeError, nb::str("Missing data for {}.").attr("format")(order_book_id));
}

// Subclasses match too, so a NotImplementedError or RecursionError also counts as a RuntimeError
// here.
bool is_runtime_error(const nb::python_error& e) { return e.matches(PyExc_RuntimeError); }

// Field names usually arrive as interned strings, so the pointer test settles the common match. An
// equal string built at run time is a different object and needs the full comparison, which can
// raise for objects with their own equality.
bool same_name(nb::handle a, PyObject* interned) {
    if (a.ptr() == interned) return true;
    int eq = PyObject_RichCompareBool(a.ptr(), interned, Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
}

bool is_limit(nb::handle name) { return same_name(name, S.s_limit_up) || same_name(name, S.s_limit_down); }

// A function later assigned to the module's h5_file attribute is used from the next call on,
// because the lookup is repeated here instead of being held in State.
nb::object call_h5_file(nb::handle path) {
    PyObject* fn = PyObject_GetAttr(S.module, S.s_h5_file);
    if (!fn) throw nb::python_error();
    return nb::steal(fn)(path);
}

// os.path.join for one more component.
std::string join_path(const std::string& dir, const std::string& name) {
    // "/data/bars" and "x.h5" give "/data/bars/x.h5"; with "/data/bars/" no second slash is added,
    // and an empty folder gives the bare name. Names come from a directory listing and so hold no
    // slash of their own.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Uses Python's file system encoding and its error handler, so on POSIX a file name that is not
// valid text still becomes a str that Python can turn back into the same bytes when the file is
// opened.
nb::object decode_fs(const std::string& s) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Top-down walk: a folder's own files first, then each sub-folder in listing
// order, so a file deeper down replaces a same-named one above it. Links to
// folders are neither files nor entered; unreadable folders are skipped.
void scan_folder(const std::string& dir, nb::dict& file_map) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // Sub-folders are collected and entered after closedir, so one directory handle is open at a
    // time however deep the tree is. It also puts this folder's own files into the map before
    // deeper ones can replace them.
    std::vector<std::string> subfolders;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = join_path(dir, name);
        bool is_dir = e->d_type == DT_DIR;
        bool is_link = e->d_type == DT_LNK;
        // Some file systems do not report an entry's type in the listing. lstat is used instead of
        // stat so that a link shows up as a link and not as its target. If lstat fails, both flags
        // stay false and the entry is recorded as a file.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(full.c_str(), &st) == 0) {
                is_dir = S_ISDIR(st.st_mode);
                is_link = S_ISLNK(st.st_mode);
            }
        }
        // stat follows the link. A link to a folder is dropped here, which also keeps a link back
        // to a parent from causing endless recursion. A link to a file, or one whose target is
        // gone, falls through and is recorded like a file.
        if (is_link) {
            struct stat st;
            if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        }
        if (is_dir) {
            subfolders.push_back(std::move(full));
        } else {
            // The key is the bare file name with its suffix, whatever that suffix is;
            // Store_get_h5_file_path therefore adds ".h5" or "-sample.h5" to the id before it
            // looks here.
            file_map[decode_fs(name)] = decode_fs(full);
        }
    }
    closedir(d);
    for (const std::string& sub : subfolders) scan_folder(sub, file_map);
}

// Accepts str, bytes or a path object, as PyOS_FSPath does, and raises TypeError for anything
// else. The walk runs on raw bytes, and decode_fs turns the results back into str, so the map
// holds str keys and values even for a bytes path. An empty path gives an empty map.
nb::dict build_file_map(nb::handle directory) {
    nb::dict file_map;
    PyObject* fs = PyOS_FSPath(directory.ptr());
    if (!fs) throw nb::python_error();
    nb::object path = nb::steal(fs);
    nb::object raw = path;
    if (PyUnicode_Check(path.ptr())) {
        PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
        if (!b) throw nb::python_error();
        raw = nb::steal(b);
    }
    std::string top(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    // The C calls below would stop at a null byte and walk another folder.
    if (top.find('\0') != std::string::npos)
        throw nb::value_error("scandir: embedded null character in path");
    if (!top.empty()) scan_folder(top, file_map);
    return file_map;
}

// A field of the in-memory index; a malformed index fails as numpy's field
// access does.
morvane::Column index_field(const morvane::ArrayView& index, PyObject* name) {
    morvane::Column c;
    if (!index.find_field(name, c))
        raise(PyExc_ValueError, nb::str("no field of name {}").attr("format")(nb::handle(name)));
    return c;
}

// PyNumber_Index admits Python and numpy integers but refuses floats and strings with TypeError. A
// return of -1 may be a real value or a failure, so the pending error decides; an integer beyond
// 64 bits ends in OverflowError.
int64_t as_date(nb::handle date) {
    PyObject* i = PyNumber_Index(date.ptr());
    if (!i) throw nb::python_error();
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// First row of the ascending `dates` whose value is not less than `date`.
npy_intp lower_bound(const morvane::Column& dates, npy_intp n, int64_t date) {
    // With 20240102, 20240103, 20240105 and a search for 20240104: mid 1 is smaller, so lo becomes
    // 2; mid 2 is not smaller, so hi becomes 2 and the result is 2. The row found may hold a later
    // date, and n comes back when all dates are smaller, so callers must check both before they
    // rely on a match.
    npy_intp lo = 0, hi = n;
    while (lo < hi) {
        npy_intp mid = lo + (hi - lo) / 2;
        if (dates.as_int64(mid) < date) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Field names of a record dtype, in stored order.
nb::tuple dtype_names(nb::handle dtype) {
    // A plain, non-record dtype yields an empty tuple instead of an error, so callers can loop
    // over the result without a check.
    auto* d = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    PyObject* n = PyDataType_NAMES(d);
    if (!n || n == Py_None) return nb::tuple();
    return nb::borrow<nb::tuple>(n);
}

// The type of field `name` of a record dtype, or null when it has none.
PyObject* dtype_field(nb::handle dtype, nb::handle name) {
    // The pointer returned is borrowed from the dtype's own field table, so it lives only as long
    // as that dtype. A caller that keeps it must take its own reference, as build_plan does. Null
    // with no Python error pending means the field is absent.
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

// Precondition: `name` is a field of `dtype`, a record. build_plan meets it by passing names it
// has just taken from the same record; the lookup does not set a Python error for a missing name.
npy_intp dtype_offset(nb::handle dtype, nb::handle name) {
    auto* d = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    PyObject* entry = PyDict_GetItemWithError(PyDataType_FIELDS(d), name.ptr());
    if (!entry) throw nb::python_error();
    return PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
}

// Takes whatever numpy.dtype takes; here that is a list of (name, type) pairs, a layout dict with
// explicit offsets, or a finished dtype. A list with a repeated field name fails here with numpy's
// ValueError.
nb::object make_dtype(nb::handle spec) {
    PyObject* d = PyObject_CallOneArg(S.np_dtype, spec.ptr());
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

// How one get_minute_bar request maps the file's record onto the result.
struct ReadPlan {
    nb::object result_dtype;   // record of the result, or the plain column type
    nb::object memtype;        // HDF5 memory type: the requested members at their result offsets
    bool single = false;       // one field asked for: a plain column
    // True when the result record has this column although the caller did not ask for it. Nothing
    // is read into it, so Store_get_minute_bar writes NaN there.
    bool fill_limit_up = false;
    bool fill_limit_down = false;
};

// The result's record: the two limits first, then the requested fields with
// datetime as uint64 and volume as float64, every other field as stored.
ReadPlan build_plan(nb::handle file_dtype, nb::handle fields) {
    // `fields` must be None or a non-empty tuple; plan_read makes sure of both. None stands for
    // all fields of the file, in stored order.
    nb::tuple wanted = fields.is_none() ? dtype_names(file_dtype) : nb::borrow<nb::tuple>(fields);
    size_t count = nb::len(wanted);

    nb::list spec;
    spec.append(nb::make_tuple(nb::handle(S.s_limit_up), nb::handle(S.dt_f8)));
    spec.append(nb::make_tuple(nb::handle(S.s_limit_down), nb::handle(S.dt_f8)));
    bool want_up = false, want_down = false;
    // Kept in step with `wanted`, including the limits that are left out of `spec`, so the
    // single-field case below can take types[0] whichever field was requested.
    std::vector<nb::object> types(count);
    for (size_t k = 0; k < count; ++k) {
        nb::handle name = wanted[k];
        if (same_name(name, S.s_datetime)) {
            types[k] = nb::borrow(S.dt_u8);
        } else if (same_name(name, S.s_volume)) {
            types[k] = nb::borrow(S.dt_f8);
        } else if (same_name(name, S.s_limit_up)) {
            types[k] = nb::borrow(S.dt_f8);
            want_up = true;
            // The limits already lead the record, so adding one again would repeat a field name,
            // which numpy refuses. A requested limit therefore sits at the front whatever its
            // place in the request; the flag records that it is to be read from the file.
            continue;
        } else if (same_name(name, S.s_limit_down)) {
            types[k] = nb::borrow(S.dt_f8);
            want_down = true;
            continue;
        } else {
            PyObject* t = dtype_field(file_dtype, name);
            // An ordinary name the file lacks ends in KeyError here. This takes precedence over
            // the ValueError for a missing special field, because that check waits for the loop
            // after the record is built.
            if (!t) raise(PyExc_KeyError, name);
            types[k] = nb::borrow(t);
        }
        spec.append(nb::make_tuple(name, types[k]));
    }
    nb::object record = make_dtype(spec);

    // A special field is converted from the file's column, which must exist.
    for (size_t k = 0; k < count; ++k) {
        nb::handle name = wanted[k];
        bool special = same_name(name, S.s_datetime) || same_name(name, S.s_volume) || is_limit(name);
        if (special && !dtype_field(file_dtype, name))
            raise(PyExc_ValueError, nb::str("no field of name {}").attr("format")(name));
    }

    ReadPlan plan;
    nb::list mem_names, mem_formats, mem_offsets;
    if (count == 1) {
        // HDF5 selects compound members by name, so even a plain column needs a one-member memory
        // record. For "close" stored as an 8-byte float that is one member at offset 0 with an
        // item size of 8, which has the same bytes as an ordinary float64 array.
        plan.single = true;
        plan.result_dtype = make_dtype(types[0]);
        mem_names.append(wanted[0]);
        mem_formats.append(types[0]);
        mem_offsets.append(0);
    } else {
        plan.result_dtype = record;
        plan.fill_limit_up = !want_up;
        plan.fill_limit_down = !want_down;
        for (nb::handle name : dtype_names(record)) {
            // A limit that was not requested may be absent from the file, so it gets no member in
            // the memory type. With fields datetime and an 8-byte close, the result has limit_up
            // at 0, limit_down at 8, datetime at 16 and close at 24; the memory type names only
            // the last two, at 16 and 24.
            if ((same_name(name, S.s_limit_up) && !want_up) || (same_name(name, S.s_limit_down) && !want_down))
                continue;
            mem_names.append(name);
            mem_formats.append(nb::borrow(dtype_field(record, name)));
            mem_offsets.append(dtype_offset(record, name));
        }
    }
    nb::dict layout;
    layout["names"] = mem_names;
    layout["formats"] = mem_formats;
    layout["offsets"] = mem_offsets;
    // The memory record must be exactly as wide as one result element, 32 bytes in the case of two
    // limits, datetime and close, so that HDF5 places row i at i times that width in the result
    // array.
    layout["itemsize"] = plan.result_dtype.attr("itemsize");
    nb::object mem_dtype = make_dtype(layout);
    PyObject* mt = PyObject_CallOneArg(S.h5t_py_create, mem_dtype.ptr());
    if (!mt) throw nb::python_error();
    plan.memtype = nb::steal(mt);
    return plan;
}

// Plans are cached as Python tuples inside a Python dict. plan_from_tuple reads the items back by
// position, so a new or moved member of ReadPlan has to change in both functions.
nb::object plan_as_tuple(const ReadPlan& p) {
    return nb::make_tuple(p.result_dtype, p.memtype, p.single, p.fill_limit_up, p.fill_limit_down);
}

// Takes new references to the two objects, so the plan stays valid even if the cache is emptied
// while it is in use. The flags were stored as Python bools, which is why comparing with Py_True
// is enough.
ReadPlan plan_from_tuple(nb::handle t) {
    ReadPlan p;
    p.result_dtype = nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0));
    p.memtype = nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1));
    p.single = PyTuple_GET_ITEM(t.ptr(), 2) == Py_True;
    p.fill_limit_up = PyTuple_GET_ITEM(t.ptr(), 3) == Py_True;
    p.fill_limit_down = PyTuple_GET_ITEM(t.ptr(), 4) == Py_True;
    return p;
}

// Building a plan costs more than the day's read (HDF5 type creation), and
// a run asks the same few field lists of the same few record types.
ReadPlan plan_read(nb::handle file_dtype, nb::handle fields) {
    // Returns the cached plan for this record type and field list, building it on the first
    // request. None and an empty sequence share one key, as both mean all fields. Field order is
    // part of the key because it sets the column order of the result.
    nb::object fields_key;
    if (fields.is_none()) {
        fields_key = nb::none();
    } else {
        PyObject* t = PySequence_Tuple(fields.ptr());
        if (!t) throw nb::python_error();
        fields_key = nb::steal(t);
        if (PyTuple_GET_SIZE(t) == 0) fields_key = nb::none();
    }
    nb::object key = nb::make_tuple(file_dtype, fields_key);
    // A field list may hold something unhashable, such as a nested list. The hash error is then
    // cleared and the plan built without the cache, so that build_plan decides whether the request
    // is acceptable.
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return build_plan(file_dtype, fields_key);
    }
    PyObject* cached = PyDict_GetItemWithError(S.plans, key.ptr());
    if (cached) return plan_from_tuple(cached);
    if (PyErr_Occurred()) throw nb::python_error();
    ReadPlan plan = build_plan(file_dtype, fields_key);
    if (PyDict_GET_SIZE(S.plans) >= MAX_PLANS) PyDict_Clear(S.plans);
    if (PyDict_SetItem(S.plans, key.ptr(), plan_as_tuple(plan).ptr()) < 0) throw nb::python_error();
    return plan;
}

// The numpy record type of a dataset. h5py builds it from the HDF5 type at
// some cost on every open, so the types met are remembered; a transient copy
// is kept, which outlives the file.
nb::object file_dtype(nb::handle dset_id) {
    // Types are found by a linear scan with ==, the comparison h5py offers between type objects;
    // the list stays short because MAX_KNOWN_TYPES bounds it. A hit skips the conversion to a
    // numpy dtype, the step that costs time.
    nb::object type = dset_id.attr("get_type")();
    Py_ssize_t n = PyList_GET_SIZE(S.known_types);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* entry = PyList_GET_ITEM(S.known_types, k);
        int eq = PyObject_RichCompareBool(type.ptr(), PyTuple_GET_ITEM(entry, 0), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::borrow(PyTuple_GET_ITEM(entry, 1));
    }
    nb::object dtype = type.attr("dtype");
    // The whole list is dropped at once, and the type just met becomes its first new entry.
    // `dtype` was fetched before this, so it does not depend on the entries removed.
    if (n >= MAX_KNOWN_TYPES) PyList_SetSlice(S.known_types, 0, n, nullptr);
    nb::object entry = nb::make_tuple(type.attr("copy")(), dtype);
    if (PyList_Append(S.known_types, entry.ptr()) < 0) throw nb::python_error();
    return dtype;
}

// The dataset "data" of an open file, as h5py's low-level dataset; a file
// without it raises KeyError.
nb::object open_data(nb::handle file) {
    // The low-level call wants the numeric file id and a bytes name, hence file.id and b"data" in
    // place of the usual file["data"].
    PyObject* d = PyObject_CallFunctionObjArgs(S.h5d_open, file.attr(S.s_id).ptr(), S.b_data, nullptr);
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

// The column must be a float field. That holds for the two callers' limit columns, which
// build_plan declares as 8-byte floats.
void fill_nan(nb::handle result, PyObject* name) {
    morvane::ArrayView view(result);
    morvane::Column c = view.field(name);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (npy_intp i = 0; i < view.size(); ++i) c.put_double(i, nan);
}

// Rows [left, left + count) of the dataset, converted by HDF5 straight into
// `dest` through the memory type.
void read_rows(nb::handle dset_id, npy_intp left, npy_intp count, nb::handle dest, nb::handle memtype) {
    // Two selections have to agree in size: the file space picks `count` rows from `left`, and the
    // memory space describes `count` elements from the start of `dest`. left 240 and count 240
    // read rows 240 to 479 into elements 0 to 239. The range must lie inside the dataset, and
    // `dest` must be laid out as `memtype` says.
    nb::object fspace = dset_id.attr("get_space")();
    fspace.attr("select_hyperslab")(nb::make_tuple(left), nb::make_tuple(count));
    PyObject* ms = PyObject_CallOneArg(S.h5s_create_simple, nb::make_tuple(count).ptr());
    if (!ms) throw nb::python_error();
    nb::object mspace = nb::steal(ms);
    dset_id.attr("read")(mspace, fspace, dest, memtype);
}

// read_rows selects along a single axis, so a dataset of another rank is refused with ValueError
// here, before a selection is made.
npy_intp dataset_rows(nb::handle dset_id) {
    nb::tuple shape = nb::borrow<nb::tuple>(dset_id.attr("shape"));
    if (nb::len(shape) != 1) throw nb::value_error("expected a one-dimensional dataset");
    return nb::cast<npy_intp>(shape[0]);
}

// ---------------------------------------------------------------- AbstractMinBarStore

void Abstract_get_minute_bar(nb::handle, nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }
// Like the two methods around it, this raises and reads nothing. H5MinBarStore derives from the
// abstract class and supplies its own form of all three.
void Abstract_get_date_range(nb::handle, nb::handle) { raise_not_implemented(); }
void Abstract_get_empty(nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }

// ---------------------------------------------------------------- H5MinBarStore

void Store_init(nb::handle self, nb::object directory, nb::object dtypes_map) {
    self.attr("_directory") = directory;
    self.attr("_dtypes_map") = dtypes_map;
    // The folder is walked once, when the store is created. A file added later is not found by
    // this instance, and one that has been removed still has its path here and fails when opened.
    self.attr("_file_map") = build_file_map(directory);
}

// The full file takes precedence over the sample file: for id "X" the map is asked for "X.h5" and
// then for "X-sample.h5". With neither, the RuntimeError of raise_missing_data tells the callers
// that there is no data for the instrument.
nb::object Store_get_h5_file_path(nb::handle self, nb::object order_book_id) {
    nb::object file_map = self.attr(S.s_file_map);
    for (const char* suffix : {".h5", "-sample.h5"}) {
        PyObject* name = PyNumber_Add(order_book_id.ptr(), nb::str(suffix).ptr());
        if (!name) throw nb::python_error();
        nb::object key = nb::steal(name);
        PyObject* path = PyObject_CallMethod(file_map.ptr(), "get", "O", key.ptr());
        if (!path) throw nb::python_error();
        nb::object found = nb::steal(path);
        int truthy = PyObject_IsTrue(found.ptr());
        if (truthy < 0) throw nb::python_error();
        if (truthy) return found;
    }
    raise_missing_data(order_book_id);
}

// Reads the whole "index" dataset into memory before the file closes, so the array stays usable
// afterwards. Its rows give the trading date and the first line of that day in "data". It is
// registered as memoized and called through the attribute, so repeated day requests need not open
// the file for the index again.
nb::object Store_get_index(nb::handle self, nb::object order_book_id) {
    nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
    return morvane::with_context(call_h5_file(path), [](nb::object f) -> nb::object {
        try {
            nb::object dset = f[nb::handle(S.s_index)];
            return dset[nb::tuple()];
        } catch (nb::python_error& e) {
            // A file without an "index" dataset gives None, which Store_get_minute_bar reports as
            // no data. Other errors, such as a damaged file, go on to the caller.
            if (e.matches(PyExc_KeyError)) return nb::none();
            throw;
        }
    });
}

// Finds the date in the index, turns it into a row range and has HDF5 convert just those rows.
// With line_no 0, 240, 480 and 720 rows in total, the second day is rows 240 to 479 and the third
// 480 to 719. None means no file, no index or an unlisted date; a listed day without rows gives an
// empty array instead.
nb::object Store_get_minute_bar(nb::handle self, nb::object order_book_id, nb::object date, nb::object fields) {
    nb::object index;
    try {
        index = self.attr(S.s_get_index)(order_book_id);
    } catch (nb::python_error& e) {
        // The guard covers the index lookup and nothing after it. Once the index is known, a
        // RuntimeError from opening or reading the data file reaches the caller.
        if (is_runtime_error(e)) return nb::none();
        throw;
    }
    if (index.is_none()) return nb::none();

    morvane::ArrayView days(index);
    morvane::Column dates = index_field(days, S.s_date);
    npy_intp n_days = days.size();
    int64_t wanted = as_date(date);
    npy_intp pos = lower_bound(dates, n_days, wanted);
    // lower_bound returns the next later day when the date is absent, so without the equality test
    // a holiday would deliver the bars of the following trading day.
    if (pos == n_days || dates.as_int64(pos) != wanted) return nb::none();
    morvane::Column lines = index_field(days, S.s_line_no);
    int64_t left = lines.as_int64(pos);

    nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
    return morvane::with_context(call_h5_file(path), [&](nb::object f) -> nb::object {
        nb::object dset_id = open_data(f);
        int64_t total = dataset_rows(dset_id);
        // The index stores first lines but no ends: a day stops where the next one starts, and the
        // last day runs to the end of the dataset.
        int64_t right = pos + 1 < n_days ? lines.as_int64(pos + 1) : total;
        // An index that does not fit the data is cut to the rows that exist. With 500 rows, a day
        // from 480 to 720 becomes 480 to 500, and a next line below `left` gives zero rows instead
        // of a negative count.
        left = std::clamp<int64_t>(left, 0, total);
        right = std::clamp<int64_t>(right, left, total);
        npy_intp count = static_cast<npy_intp>(right - left);

        ReadPlan plan = plan_read(file_dtype(dset_id), fields);
        nb::object result = morvane::new_array(count, plan.result_dtype);
        // The read has no member for a limit the caller did not request, so those columns get
        // their values here.
        if (plan.fill_limit_up) fill_nan(result, S.s_limit_up);
        if (plan.fill_limit_down) fill_nan(result, S.s_limit_down);
        if (count > 0) read_rows(dset_id, static_cast<npy_intp>(left), count, result, plan.memtype);
        return result;
    });
}

// Reads a single row through a memory type that holds nothing but datetime as uint64, so it fits
// an 8-byte cell. Dropping the last six digits leaves the date: 20240105093100 / 1000000 is
// 20240105.
nb::object datetime_of_row(nb::handle dset_id, npy_intp row, nb::handle memtype) {
    nb::object cell = morvane::new_array(1, nb::handle(S.dt_u8));
    read_rows(dset_id, row, 1, cell, memtype);
    uint64_t code = morvane::ArrayView(cell).column().as_uint64(0);
    return nb::int_(code / 1000000);
}

// Looks at the first and the last row only, which gives the true range as long as the rows are in
// time order. A RuntimeError yields the NO_DATA_DATE pair, and the try block spans the reading as
// well as the path lookup. A missing "data" dataset or an empty one still raises.
nb::object Store_get_date_range(nb::handle self, nb::object order_book_id) {
    try {
        nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
        return morvane::with_context(call_h5_file(path), [](nb::object f) -> nb::object {
            nb::object dset_id = open_data(f);
            npy_intp total = dataset_rows(dset_id);
            // The first row is taken before its datetime is.
            if (total == 0) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
            if (!dtype_field(file_dtype(dset_id), S.s_datetime))
                raise(PyExc_ValueError, nb::str("no field of name datetime"));
            nb::handle mt(S.datetime_memtype);
            return nb::make_tuple(datetime_of_row(dset_id, 0, mt), datetime_of_row(dset_id, total - 1, mt));
        });
    } catch (nb::python_error& e) {
        if (is_runtime_error(e)) return nb::make_tuple(NO_DATA_DATE, NO_DATA_DATE);
        throw;
    }
}

// The cached _get_empty needs hashable arguments, so a list of fields is turned into a tuple
// first. None is not a sequence and raises TypeError here; an empty sequence is the way to ask for
// the full record.
nb::object Store_get_empty(nb::handle self, nb::object fields, nb::object instrument_type) {
    PyObject* t = PySequence_Tuple(fields.ptr());
    if (!t) throw nb::python_error();
    return self.attr(S.s_get_empty)(nb::steal(t), instrument_type);
}

// Builds a zero-length array with the types a read would give: datetime as uint64, volume and the
// limits as float64. Unlike build_plan it adds no limits that were not requested, and a single
// field still gives a one-field record, not a plain column.
nb::object Store__get_empty(nb::handle self, nb::object fields, nb::object instrument_type) {
    nb::object rec = self.attr(S.s_dtypes_map)[instrument_type];
    nb::object dtype;
    if (nb::len(fields) == 0) {
        dtype = rec.attr("dtype");
    } else {
        nb::list spec;
        for (nb::handle name : fields) {
            nb::object type;
            if (same_name(name, S.s_datetime)) {
                type = nb::borrow(S.dt_u8);
            } else if (same_name(name, S.s_volume) || is_limit(name)) {
                type = nb::borrow(S.dt_f8);
            } else {
                try {
                    type = rec[name];
                } catch (nb::python_error& e) {
                    // A field unknown to this instrument type makes the whole answer None instead
                    // of an array without that column.
                    if (e.matches(PyExc_KeyError)) return nb::none();
                    throw;
                }
            }
            spec.append(nb::make_tuple(name, type));
        }
        dtype = spec;
    }
    return morvane::new_array(0, make_dtype(dtype));
}

// ---------------------------------------------------------------- helpers of the stores below

bool is_none_or_empty(nb::handle df) { return df.is_none() || truthy(df.attr("empty")); }

// Arguments declared str, dict or list must be exactly of that type.
void require_exact(bool ok, const char* func, const char* arg, const char* type, nb::handle value) {
    // Passing the result of the CheckExact macros means subclasses are refused as well: a
    // defaultdict fails where a dict is asked for, and None fails too. The type name in the
    // message is that of the value received.
    if (ok) return;
    nb::str text = morvane::format("{}() argument '{}' must be {}, not {}", func, arg, type,
                                   nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
    raise(PyExc_TypeError, text);
}

void require_str(const char* func, const char* arg, nb::handle v) {
    require_exact(PyUnicode_CheckExact(v.ptr()), func, arg, "str", v);
}
void require_dict(const char* func, const char* arg, nb::handle v) {
    require_exact(PyDict_CheckExact(v.ptr()), func, arg, "dict", v);
}
void require_list(const char* func, const char* arg, nb::handle v) {
    require_exact(PyList_CheckExact(v.ptr()), func, arg, "list", v);
}

// An argument declared int: numbers are converted, anything else refused.
nb::object require_int(const char* func, const char* arg, nb::handle v) {
    // An int, and so also a bool, passes through unchanged. Other numbers go through int():
    // 20240105.0 becomes 20240105 and 5.7 becomes 5. Text is refused even when it holds digits,
    // although PyNumber_Long would parse it.
    if (PyLong_Check(v.ptr())) return nb::borrow(v);
    if (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && PyNumber_Check(v.ptr())) {
        PyObject* i = PyNumber_Long(v.ptr());
        if (!i) throw nb::python_error();
        return nb::steal(i);
    }
    require_exact(false, func, arg, "int", v);
    // Not reached, because require_exact throws when its condition is false; the return satisfies
    // the compiler.
    return nb::object();
}

// Asked for at each use and not kept in State, so a store sees the instance that is current when
// it needs it.
nb::object environment() { return nb::borrow(S.Environment).attr("get_instance")(); }

// Looks the name up on this module at call time. The module body puts AutomaticUpdateBundle,
// FileLock, Timeout and h5_file there, and a value assigned over one of them later is used by the
// next call.
nb::object host_attr(const char* name) {
    PyObject* o = PyObject_GetAttrString(S.module, name);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The import happens at the moment of the test, so korvoc is not needed merely to load this
// module. Callers are inside a catch block, where nb::python_error already holds the error, so the
// import starts with no exception pending.
bool is_permission_denied(const nb::python_error& e) {
    nb::object cls = nb::module_::import_("korvoc.share.errors").attr("PermissionDenied");
    return e.matches(cls);
}

bool equals_text(nb::handle obj, const char* text) {
    int r = PyObject_RichCompareBool(obj.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---------------------------------------------------------------- tick record

constexpr int DISH_COUNT = 5;

// The 28 tick fields in record order: (name, type code, divisor). Prices in
// tick files are stored times 10000.
nb::list tick_fields() {
    nb::list fields;
    auto add = [&](const std::string& name, const char* type, int divisor) {
        fields.append(nb::make_tuple(nb::str(name.c_str()), nb::str(type), nb::int_(divisor)));
    };
    add("date", "<u4", 1);
    add("time", "<u4", 1);
    add("last", "<f8", 10000);
    add("high", "<f8", 10000);
    add("low", "<f8", 10000);
    add("volume", "<f8", 1);
    add("open_interest", "<f8", 1);
    add("total_turnover", "<f8", 1);
    // Levels are interleaved as a1, b1, a2, b2 and so on, first the ten prices and then the ten
    // volumes; with the eight fields above that makes 28. The order fixes the byte layout of the
    // tick record. The divisor is used by H5TicksLoader, while KorvoTicksLoader takes just names
    // and types.
    for (int i = 1; i <= DISH_COUNT; ++i) {
        add("a" + std::to_string(i), "<f8", 10000);
        add("b" + std::to_string(i), "<f8", 10000);
    }
    for (int i = 1; i <= DISH_COUNT; ++i) {
        add("a" + std::to_string(i) + "_v", "<f8", 1);
        add("b" + std::to_string(i) + "_v", "<f8", 1);
    }
    return fields;
}

nb::list tick_dtypes(const nb::list& fields) {
    nb::list out;
    for (nb::handle f : fields) out.append(nb::make_tuple(f[0], f[1]));
    return out;
}

nb::list tick_names(const nb::list& fields) {
    nb::list out;
    for (nb::handle f : fields) out.append(f[0]);
    return out;
}

// Element types the record helpers read and write; others (half or extended
// floats, among them) go through numpy's own conversion.
bool loadable(const morvane::Column& c) {
    if (c.kind == 'f') return c.size == 4 || c.size == 8;
    return c.kind == 'i' || c.kind == 'u' || c.kind == 'b';
}

// A float into an integer field, truncated toward zero as numpy's cast does;
// NaN and values beyond int64 give 0 rather than undefined behaviour.
int64_t truncate_to_int(double v) {
    // The test is written as a negation because a comparison with NaN is false, which sends NaN to
    // the 0 branch. The bound of 9.2e18 lies just inside the int64 limit of about 9.223e18, so the
    // cast below it is well defined.
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;
    return static_cast<int64_t>(v);
}

// Writes the low bytes of the value at the column's width. Two's complement makes this right for
// signed columns too: -1 in a 2-byte column is 0xFFFF. A value too wide for the column loses its
// high bits, so the range has to be settled beforehand, as truncate_into does for floats.
void put_int(const morvane::Column& c, npy_intp i, int64_t v) {
    switch (c.size) {
        case 8: {
            uint64_t u = static_cast<uint64_t>(v);
            return morvane::detail::store<uint64_t>(c, i, u);
        }
        case 4: return morvane::detail::store<uint32_t>(c, i, static_cast<uint32_t>(v));
        case 2: return morvane::detail::store<uint16_t>(c, i, static_cast<uint16_t>(v));
        case 1: return morvane::detail::store<uint8_t>(c, i, static_cast<uint8_t>(v));
    }
    throw std::runtime_error("unsupported column type");
}

bool integer_column(const morvane::Column& c) { return c.kind == 'i' || c.kind == 'u'; }

// A float truncated into a narrow integer field; a value beyond the field's
// range is no code, so it becomes 0 rather than wrapping into a plausible one.
int64_t truncate_into(const morvane::Column& c, double v) {
    // For a 2-byte unsigned column span is 65536 and low is 0: 65535.9 becomes 65535, while
    // 70000.0 and -1.0 become 0. For a signed one low is -32768, so -32768.0 is kept and 32768.0
    // becomes 0. NaN fails the range test and gives 0. Eight-byte columns use the int64 bounds
    // instead.
    if (c.size >= 8) return truncate_to_int(v);
    double t = std::trunc(v);
    double span = std::ldexp(1.0, 8 * c.size);
    double low = c.kind == 'u' ? 0.0 : -span / 2;
    if (!(t >= low && t < low + span)) return 0;
    return static_cast<int64_t>(t);
}

// dest[i] = src[i] / divisor for the first n rows, converted to dest's type.
void convert_column(const morvane::Column& src, const morvane::Column& dest, npy_intp n, double divisor) {
    // Each value passes through a double, so a stored price of 123400 with divisor 10000 arrives
    // as 12.34. Integers above 2^53 would lose digits on this path, which is why copy_column
    // treats integer pairs separately.
    bool to_int = integer_column(dest);
    for (npy_intp i = 0; i < n; ++i) {
        double v = src.as_double(i) / divisor;
        if (to_int) put_int(dest, i, truncate_into(dest, v));
        else dest.put_double(i, v);
    }
}

// dest[i] = src[i] converted to dest's type, integers kept exact.
void copy_column(const morvane::Column& src, const morvane::Column& dest, npy_intp n) {
    // Integer and bool sources go into an integer column without a detour through double. A float
    // source, or a float destination, goes through convert_column with a divisor of 1, including
    // its handling of NaN and out-of-range values.
    if (integer_column(dest) && src.kind != 'f') {
        for (npy_intp i = 0; i < n; ++i) put_int(dest, i, src.as_int64(i));
        return;
    }
    convert_column(src, dest, n, 1.0);
}

// Tells whether ArrayView may be used to look up fields directly: a numpy array with one axis and
// named fields. Anything else takes numpy's own, slower path.
bool is_plain_structured(nb::handle arr) {
    if (!PyArray_Check(arr.ptr())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
    return PyArray_NDIM(a) == 1 && PyDataType_HASFIELDS(PyArray_DESCR(a));
}

// ---------------------------------------------------------------- H5TicksLoader

void Ticks_init(nb::handle self, nb::object h5_tick_path) { self.attr("_path") = h5_tick_path; }

// Asks the disk and not a folder map, so it looks directly inside the tick folder and not in
// sub-folders. The full file is preferred to the sample. The method is registered as memoized, and
// a missing pair of files ends in the same RuntimeError as in the bar store.
nb::object Ticks_get_h5_file_path(nb::handle self, nb::object order_book_id) {
    nb::object folder = self.attr("_path");
    for (const char* suffix : {".h5", "-sample.h5"}) {
        PyObject* name = PyNumber_Add(order_book_id.ptr(), nb::str(suffix).ptr());
        if (!name) throw nb::python_error();
        nb::object path = nb::borrow(S.os_path_join)(folder, nb::steal(name));
        if (truthy(nb::borrow(S.os_path_exists)(path))) return path;
    }
    raise_missing_data(order_book_id);
}

// new_ticks[name] = ticks[name] / divisor; a field the file lacks stays zero.
void scale_tick_field(nb::handle ticks, nb::handle new_ticks, nb::handle name, nb::handle divisor) {
    // Two routes lead to the same result. Simple float and integer columns are scaled in a direct
    // loop; nested fields, sub-arrays, bool targets and unusual float sizes drop out of this block
    // and are left to numpy below.
    if (is_plain_structured(ticks)) {
        morvane::ArrayView src_view(ticks), dest_view(new_ticks);
        morvane::Column src, dest;
        // Returning here leaves the zeros that Ticks_get_ticks_by_date allocated.
        if (!src_view.find_field(name, src)) return;
        if (dest_view.find_field(name, dest) && loadable(src) && loadable(dest) && dest.kind != 'b' &&
            !PyDataType_HASFIELDS(src.dtype) && !PyDataType_HASSUBARRAY(src.dtype)) {
            double d = PyFloat_AsDouble(divisor.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            convert_column(src, dest, src_view.size(), d);
            return;
        }
    }
    try {
        // A numpy float64 divisor, not a Python float: numpy would keep a
        // half-float column in half precision for the weaker Python float.
        nb::object quotient = ticks[name] / nb::handle(S.dt_f8).attr("type")(divisor);
        new_ticks[name] = quotient;
    } catch (nb::python_error& e) {
        // numpy reports an unknown field name as ValueError, so that error is ignored and the
        // column keeps its zeros, in line with the direct route. Other errors are passed on.
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

// A tick file holds one dataset per day, named by the date as text, such as "20240105"; a day
// without one gives None. The result has the full record of DTYPES whatever the file stores, and
// FIELDS must name the same columns, since it drives the copy and supplies the divisors.
nb::object Ticks_get_ticks_by_date(nb::handle self, nb::object order_book_id, nb::object date) {
    nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
    nb::object fields = self.attr("FIELDS");
    nb::object dtype = make_dtype(self.attr("DTYPES"));
    return morvane::with_context(call_h5_file(path), [&](nb::object f) -> nb::object {
        nb::object ticks;
        try {
            nb::object dset = f[nb::str(date)];
            ticks = dset[nb::tuple()];
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_KeyError)) return nb::none();
            throw;
        }
        // Zeroed memory is needed, not just any new array: scale_tick_field skips columns the file
        // lacks, and they keep what is here.
        nb::object new_ticks = nb::borrow(S.np_zeros)(nb::len(ticks), dtype);
        for (nb::handle triple : fields) scale_tick_field(ticks, new_ticks, triple[0], triple[2]);
        return new_ticks;
    });
}

// ---------------------------------------------------------------- KorvoTicksLoader

nb::object korvoc() { return nb::module_::import_("korvoc"); }

// 2024-01-05 gives 2024 * 10000 + 1 * 100 + 5 = 20240105. Works for anything with year, month and
// day attributes.
nb::object date_to_number(nb::object dt) {
    nb::object y = dt.attr("year"), m = dt.attr("month"), d = dt.attr("day");
    return y * nb::int_(10000) + m * nb::int_(100) + d;
}

// 09:30:15.5 gives 90000000 + 3000000 + 15000 + 500.0 = 93015500.0. The microseconds are divided
// as a float, so the result is a float and may carry a fraction of a millisecond; tick_codes
// computes the same code in whole milliseconds.
nb::object time_to_number(nb::object dt) {
    nb::object whole = dt.attr("hour") * nb::int_(10000000) + dt.attr("minute") * nb::int_(100000) +
                       dt.attr("second") * nb::int_(1000);
    PyObject* frac = PyNumber_TrueDivide(dt.attr("microsecond").ptr(), nb::int_(1000).ptr());
    if (!frac) throw nb::python_error();
    return whole + nb::steal(frac);
}

void Korvo_init(nb::handle self) { morvane::log("system_log", "debug", "KorvoTicksLoader initiated"); }

// Tries the raw client call first and falls back to the public API on an ordinary exception,
// whatever its cause. None from the raw call means an empty answer and is returned as it is,
// without a second attempt.
nb::object Korvo_get_ticks_by_date(nb::handle self, nb::object order_book_id, nb::object date) {
    try {
        return self.attr("get_data_by_client")(order_book_id, date);
    } catch (nb::python_error& e) {
        // Interrupts and exits are the user's, not a sign that the raw call changed.
        if (!e.matches(PyExc_Exception)) throw;
    }
    morvane::log("system_log", "info", "The underlying layer of korvoc has changed and the data will be obtained through api");
    nb::object by_api = self.attr("get_ticks_by_api");
    // Stored on the instance, this attribute hides the class method, so after one failure later
    // calls on the same loader go straight to the API. Other instances still begin with the raw
    // call.
    self.attr("get_ticks_by_date") = by_api;
    return by_api(order_book_id, date);
}

// Fetches one day as raw column buffers and assembles the tick record from them. An exception
// raised anywhere in here, such as a changed answer layout or a missing field, makes
// Korvo_get_ticks_by_date switch to the API.
nb::object Korvo_get_data_by_client(nb::handle self, nb::object order_book_id, nb::object date) {
    nb::object names = self.attr("FIELD_NAMES");
    nb::object client = korvoc().attr("client").attr("get_client")();
    nb::list wanted;
    for (nb::handle n : names) wanted.append(n);
    nb::object answer = client.attr("execute")("get_tickbar", order_book_id, date, date, wanted, "cn");
    Py_ssize_t length = PyObject_Length(answer.ptr());
    if (length < 0) throw nb::python_error();
    if (length == 0) return nb::none();
    nb::object buffers = answer[0][1];

    std::vector<nb::object> columns;
    // -1 means no column has been seen yet. Afterwards it holds the shortest column length: 4800
    // and 4799 elements give 4799 rows, so no column is read past its end.
    npy_intp rows = -1;
    for (nb::handle name : names) {
        nb::object spec = buffers[name];
        // The entry for a field is used as the positional arguments of numpy.frombuffer, which
        // wraps the received bytes without copying. The arrays are held in `columns` until the
        // record has been filled.
        PyObject* args = PySequence_Tuple(spec.ptr());
        if (!args) throw nb::python_error();
        PyObject* col = PyObject_Call(S.np_frombuffer, args, nullptr);
        Py_DECREF(args);
        if (!col) throw nb::python_error();
        columns.push_back(nb::steal(col));
        npy_intp n = static_cast<npy_intp>(nb::len(columns.back()));
        rows = rows < 0 ? n : std::min(rows, n);
    }
    if (rows < 0) rows = 0;

    nb::object result = morvane::new_array(rows, make_dtype(self.attr("DTYPES")));
    morvane::ArrayView out(result);
    size_t k = 0;
    for (nb::handle name : names) {
        nb::handle col = columns[k++];
        morvane::ArrayView in(col);
        morvane::Column src = in.column(), dest = out.field(name);
        if (loadable(src) && loadable(dest) && dest.kind != 'b') {
            copy_column(src, dest, rows);
        } else {
            // numpy converts the element types the direct loop does not handle. The slice cuts the
            // column to `rows`, since the assignment needs equal lengths.
            result[name] = col[nb::slice(nb::int_(0), nb::int_(rows), nb::none())];
        }
    }
    return result;
}

// Date and time codes of a datetime column, or false when a NaT needs the
// element-wise converters.
bool tick_codes(nb::handle stamps, std::vector<uint32_t>& dates, std::vector<uint32_t>& times) {
    // On false the two vectors are only partly filled, and the caller must ignore them and use
    // date_to_number and time_to_number instead.
    nb::object series = nb::borrow(stamps);
    nb::object accessor = series.attr("dt");
    // Dropping the time zone keeps the local wall-clock time, so 09:30 in the exchange's zone
    // stays 09:30. Converting the column straight to datetime64 would give UTC.
    if (!accessor.attr("tz").is_none()) series = accessor.attr("tz_localize")(nb::none());
    // The cast to nanoseconds comes before the integer view because pandas may hold a column in
    // another unit, while the arithmetic below counts in nanoseconds.
    nb::object ns = series.attr("to_numpy")().attr("astype")("datetime64[ns]").attr("view")("i8");
    morvane::ArrayView view(ns);
    morvane::Column c = view.column();
    npy_intp n = view.size();
    dates.resize(static_cast<size_t>(n));
    times.resize(static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
        int64_t v = c.as_int64(i);
        // NaT is stored as the smallest 64-bit integer, which would otherwise turn into a
        // meaningless date.
        if (v == INT64_MIN) return false;
        // Floor division keeps times before 1970 right: one nanosecond before the epoch belongs to
        // day -1 at the very end of that day, where plain C++ division would give day 0 and a
        // negative time.
        int64_t day = morvane::floor_div(v, morvane::NS_PER_DAY);
        int64_t in_day = morvane::floor_mod(v, morvane::NS_PER_DAY);
        morvane::CivilDate d = morvane::civil_from_days(day);
        dates[static_cast<size_t>(i)] = static_cast<uint32_t>(morvane::date_code(
            static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day)));
        int64_t ms = in_day / 1000000;
        int64_t secs = ms / 1000;
        // At 09:30:15.5, ms is 34215500 and secs is 34215: 9 hours give 90000000, 570 % 60 = 30
        // minutes give 3000000, 15 seconds give 15000 and the rest 500, in total 93015500. The
        // largest code, 235959999, fits in 32 bits.
        times[static_cast<size_t>(i)] = static_cast<uint32_t>(
            secs / 3600 * 10000000 + secs / 60 % 60 * 100000 + secs % 60 * 1000 + ms % 1000);
    }
    return true;
}

// Builds the same record as the raw path from a price frame. reset_index turns the index levels
// into columns, which is how "datetime" becomes available. Date and time are derived from that
// column, and the other names are copied across.
nb::object Korvo_get_ticks_by_api(nb::handle self, nb::object order_book_id, nb::object date) {
    nb::object frame = korvoc().attr("get_price")(order_book_id, date, date, "tick");
    if (frame.is_none()) return nb::none();
    nb::object df = frame.attr("reset_index")();
    nb::object stamps = df.attr("datetime");
    nb::object names = self.attr("FIELD_NAMES");
    nb::object result = morvane::new_array(static_cast<npy_intp>(nb::len(df)), make_dtype(self.attr("DTYPES")));

    std::vector<uint32_t> dates, times;
    bool fast = tick_codes(stamps, dates, times);
    if (!fast) {
        nb::object accessor = stamps.attr("dt");
        // The converters are taken from the module, where they are wrapped in a cache, so the many
        // ticks that share a date do not repeat the calculation.
        df["date"] = accessor.attr("date").attr("apply")(nb::borrow(S.module).attr("date_to_number"));
        df["time"] = accessor.attr("time").attr("apply")(nb::borrow(S.module).attr("time_to_number"));
    }
    nb::object columns = df.attr("columns");
    morvane::ArrayView out(result);
    for (nb::handle name : names) {
        bool is_date = same_name(name, S.s_date), is_time = same_name(name, S.s_time);
        if (fast && (is_date || is_time)) {
            const std::vector<uint32_t>& codes = is_date ? dates : times;
            morvane::Column dest = out.field(name);
            for (size_t i = 0; i < codes.size(); ++i) put_int(dest, static_cast<npy_intp>(i), codes[i]);
            continue;
        }
        // Not every instrument has open interest; when the frame lacks the column, zeros are
        // written explicitly. Other missing columns raise KeyError at the copy below.
        if (same_name(name, S.s_open_interest) && !contains(columns, name)) {
            morvane::Column dest = out.field(name);
            for (npy_intp i = 0; i < out.size(); ++i) dest.put_double(i, 0.0);
            continue;
        }
        result[name] = df[name].attr("to_numpy")();
    }
    return result;
}

// ---------------------------------------------------------------- FuturesTradingParametersStore

const char* const SERVICE_PARAMETER_COLUMNS[] = {"long_margin_ratio", "short_margin_ratio", "commission_type",
                                                 "open_commission", "close_commission", "close_commission_today"};

nb::list service_parameter_columns() {
    nb::list cols;
    for (const char* c : SERVICE_PARAMETER_COLUMNS) cols.append(c);
    return cols;
}

// Field names as kept in the bundle. The three commission fields end in "_ratio" here but not in
// the names sent to the service; Params_get_trading_parameters translates between the two, so both
// lists and its table of pairs belong together.
nb::list futures_parameter_fields() {
    nb::list f;
    for (const char* c : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
                          "close_commission_ratio", "close_commission_today_ratio"})
        f.append(c);
    return f;
}

// Dotted version numbers compared part by part; a part's trailing non-digits
// (as in "12rc1") are ignored, and a part without leading digits ends it.
std::vector<long> version_parts(const std::string& text) {
    std::vector<long> parts;
    size_t pos = 0;
    // The bound includes the end of the text so that a trailing dot leads to one more, empty part,
    // which stops the loop: "2." gives {2}. An empty text gives no parts.
    while (pos <= text.size()) {
        size_t dot = text.find('.', pos);
        std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        size_t digits = 0;
        while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
        if (digits == 0) break;
        // Cutting the part to nine digits keeps std::stol in range even where long has 32 bits, so
        // an overlong number cannot throw.
        parts.push_back(std::stol(part.substr(0, std::min<size_t>(digits, 9))));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts;
}

bool version_below(const std::string& text, std::vector<long> floor) {
    std::vector<long> have = version_parts(text);
    size_t n = std::max(have.size(), floor.size());
    have.resize(n, 0);
    floor.resize(n, 0);
    return have < floor;
}

// The outcome is the `init` attribute. When it is false, the bundle and the custom data have not
// been set up, so a caller has to look at `init` before asking for parameters. An old client only
// leads to a warning, and the set-up goes on.
void Params_init(nb::handle self, nb::object auto_update_bundle_path, nb::object end_date, nb::object custom_future_info) {
    require_str("FuturesTradingParametersStore", "auto_update_bundle_path", auto_update_bundle_path);
    require_dict("FuturesTradingParametersStore", "custom_future_info", custom_future_info);
    nb::object env = environment();
    self.attr("_env") = env;
    if (!truthy(env.attr("korvoc_init"))) {
        self.attr("init") = false;
        return;
    }
    nb::object client = korvoc();
    std::string version = nb::cast<std::string>(nb::str(client.attr("__version__")));
    if (version_below(version, {2, 11, 12})) {
        morvane::host_logger("user_system_log").attr("warning")(morvane::gettext(
            "Travik already supports backtesting using futures historical margins and rates, please upgrade Korvoc "
            "to version 2.11.12 and above to use it"));
    }
    try {
        // A trial request whose answer is dropped: it shows whether the account may use this
        // service before the bundle is created. PermissionDenied turns the feature off with a
        // warning, and other errors leave the constructor.
        client.attr("futures").attr("get_trading_parameters")("A2401");
        self.attr("init") = true;
        // The bundle receives this object's own get_trading_parameters as its source of new data,
        // so what that method returns has to match the fields named here.
        self.attr("_auto_update_bundle_module") = host_attr("AutomaticUpdateBundle")(
            "path"_a = auto_update_bundle_path, "filename"_a = "futures_trading_parameters.h5",
            "api"_a = self.attr("get_trading_parameters"), "fields"_a = host_attr("FUTURES_TRADING_PARAMETERS_FIELDS"),
            "end_date"_a = end_date, "start_date"_a = 20100401);
        self.attr("_custom_data") = custom_future_info;
    } catch (nb::python_error& e) {
        if (!is_permission_denied(e)) throw;
        morvane::host_logger("user_system_log").attr("warning")(morvane::gettext(
            "Korvoc does not have permission to obtain futures histrical trading parameters, "
            "\"config.base.futures_time_series_trading_parameters\" will be disabled."));
        self.attr("init") = false;
    }
}

// Takes the record for an instrument and date from the bundle, lays the user's own values over it
// and converts it to a FuturesTradingParameters. None, together with a warning, means the bundle
// had nothing for that date. Requires a store whose `init` is true.
nb::object Params_get_futures_trading_parameters(nb::handle self, nb::object instrument, nb::object dt) {
    nb::object data = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
    if (data.is_none()) {
        nb::str text = morvane::format(
            "{}'s trading parameters are abnormal on {}, the lastst parameters will be used for calculations.\n"
            "Please contract Morvane to repair: 0000-00000000",
            nb::str(instrument.attr("order_book_id")), nb::str(dt));
        morvane::host_logger("user_system_log").attr("warn")(morvane::gettext(text.c_str()));
        return nb::none();
    }
    nb::object custom = self.attr("_custom_data");
    if (truthy(custom)) {
        nb::object info = custom.attr("get")(instrument.attr("order_book_id"));
        // Settings for the exact contract come first; those for its underlying symbol are used
        // when the contract has none or has an empty entry. The two are not merged.
        if (info.is_none() || !truthy(info)) info = custom.attr("get")(instrument.attr("underlying_symbol"));
        if (!info.is_none() && truthy(info)) data = self.attr("_set_custom_info")(data, info);
    }
    return self.attr("_to_namedtuple")(data);
}

// Changes `data` in place and returns the same object. Keys must be fields of the record. The
// commission type is stored as a number, 0 for BY_MONEY and 1 for anything else, which
// _to_namedtuple translates back through COMMISSION_TYPE_MAP, so the custom values have to be
// applied before that step.
nb::object Params_set_custom_info(nb::handle self, nb::object data, nb::object custom_info) {
    require_dict("_set_custom_info", "custom_info", custom_info);
    nb::object by_money = nb::borrow(S.COMMISSION_TYPE).attr("BY_MONEY");
    nb::dict items = nb::borrow<nb::dict>(custom_info);
    for (auto [key, value] : items) {
        if (equals_text(key, "commission_type")) {
            int eq = PyObject_RichCompareBool(value.ptr(), by_money.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            data[key] = nb::int_(eq ? 0 : 1);
        } else {
            data[key] = value;
        }
    }
    return data;
}

// Pairs the record's field names with its values by position and passes them on as keyword
// arguments, so the names must match the parameters of FuturesTradingParameters. The record must
// contain trading_dt, which is taken out first, and a commission_type of 0 or 1. A float code
// works too, because Python hashes 1.0 and 1 alike.
nb::object Params_to_namedtuple(nb::handle self, nb::object arr) {
    nb::dict values;
    nb::object names = arr.attr("dtype").attr("names");
    Py_ssize_t k = 0;
    for (nb::handle name : names) values[name] = arr[nb::int_(k++)];
    nb::object trading_dt = values.attr("pop")("trading_dt");
    nb::object type_map = self.attr("COMMISSION_TYPE_MAP");
    values["commission_type"] = type_map[values["commission_type"]];
    PyObject* r = PyObject_Call(host_attr("FuturesTradingParameters").ptr(), nb::tuple().ptr(), values.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The source behind the bundle: fetches the parameters of one contract, or of the successive
// dominant contracts for an id that contains "88", and returns a frame indexed by order_book_id
// and trading_date. None stands for no data.
nb::object Params_get_trading_parameters(nb::handle self, nb::object order_book_id, nb::object start_date,
                                         nb::object end_date, nb::object fields) {
    require_str("get_trading_parameters", "order_book_id", order_book_id);
    nb::object df;
    if (contains(order_book_id, nb::str("88"))) {
        df = self.attr("_get_trading_parameters_of_continuous")(order_book_id, start_date, end_date);
    } else {
        df = korvoc().attr("futures").attr("get_trading_parameters")(order_book_id, start_date, end_date,
                                                                     "fields"_a = service_parameter_columns());
    }
    if (is_none_or_empty(df)) return nb::none();
    df = df.attr("reset_index")();
    nb::object trading_date = df.attr("pop")("trading_date");
    // Each date is moved to 15:00 of the same day, so 2024-01-05 becomes 2024-01-05 15:00.
    df["trading_date"] = trading_date + nb::borrow(S.pd).attr("Timedelta")("hours"_a = 15);
    nb::list keys;
    keys.append("order_book_id");
    keys.append("trading_date");
    nb::object records = df.attr("set_index")(keys).attr("to_records")();

    nb::object dtype = self.attr("futures_trading_parameters_dtype");
    // Zeros matter for commission_type, which starts as 0, the code for BY_MONEY, and is raised to
    // 1 further down for rows charged by volume.
    nb::object arr = nb::borrow(S.np_zeros)(nb::len(records), dtype);
    // All rows get the id that was requested. For a continuous contract this replaces the ids of
    // the real contracts behind it, so the rows form one series under the continuous id.
    arr["order_book_id"] = order_book_id;
    const char* pairs[][2] = {{"trading_date", "trading_date"},
                              {"long_margin_ratio", "long_margin_ratio"},
                              {"short_margin_ratio", "short_margin_ratio"},
                              {"open_commission", "open_commission_ratio"},
                              {"close_commission", "close_commission_ratio"},
                              {"close_commission_today", "close_commission_today_ratio"}};
    for (auto& p : pairs) arr[p[1]] = records[p[0]];
    nb::object by_volume = records["commission_type"].attr("__eq__")("by_volume");
    // Comparing gives a bool per row, which is added to the zeros: "by_volume" makes 1 and any
    // other text stays 0, in agreement with COMMISSION_TYPE_MAP.
    arr["commission_type"] = arr["commission_type"] + by_volume;
    return nb::borrow(S.pd).attr("DataFrame")(arr).attr("set_index")(keys);
}

// Asks which real contract was dominant on each day, joins neighbouring days with the same
// contract into runs, and fetches the parameters of each run separately. The frames are put
// together in date order.
nb::object Params_of_continuous(nb::handle self, nb::object order_book_id, nb::object start_date, nb::object end_date) {
    require_str("_get_trading_parameters_of_continuous", "order_book_id", order_book_id);
    nb::object underlying = self.attr("_env").attr("get_instrument")(order_book_id).attr("underlying_symbol");
    nb::object futures = korvoc().attr("futures");
    nb::object dominant = futures.attr("get_dominant")(underlying, start_date, end_date);
    if (is_none_or_empty(dominant)) return nb::none();

    // Runs of one contract, both ends inclusive, as dates.
    nb::object index = dominant.attr("index");
    nb::object values = dominant.attr("tolist")();
    nb::object to_date = nb::borrow(S.pd).attr("Timestamp");
    auto date_at = [&](nb::handle stamp) { return to_date(stamp).attr("to_pydatetime")().attr("date")(); };
    size_t n = nb::len(values);
    nb::list runs;
    nb::object current = values[0];
    nb::object run_start = date_at(index[nb::int_(0)]);
    nb::object run_end = run_start;
    nb::object last_date = date_at(index[nb::int_(-1)]);
    for (size_t k = 0; k < n; ++k) {
        nb::object day = date_at(index[nb::int_(k)]);
        nb::object contract = values[k];
        // For contracts A, A, B on days 1, 2, 3 the change is seen on day 3: (A, 1, 2) is stored
        // and a new run starts at 3. As day 3 is also the last date, (B, 3, 3) follows at once
        // below. The closing test compares dates, so it counts on each day appearing once in the
        // index.
        if (!contract.equal(current)) {
            runs.append(nb::make_tuple(current, run_start, run_end));
            current = contract;
            run_start = day;
        }
        run_end = day;
        if (run_end.equal(last_date)) runs.append(nb::make_tuple(current, run_start, run_end));
    }

    nb::list parts;
    for (nb::handle run : runs) {
        nb::object answer = futures.attr("get_trading_parameters")(run[0], run[1], run[2],
                                                                   "fields"_a = service_parameter_columns());
        if (!answer.is_none()) parts.append(answer);
    }
    // pandas refuses to concatenate an empty list, so an empty frame is returned instead; the
    // caller treats it like None.
    if (nb::len(parts) == 0) return nb::borrow(S.pd).attr("DataFrame")();
    return nb::borrow(S.pd).attr("concat")(parts);
}

// ---------------------------------------------------------------- OpenAuctionVolumeStore

void Auction_init(nb::handle self, nb::object auto_update_bundle_path, nb::object end_date) {
    require_str("OpenAuctionVolumeStore", "auto_update_bundle_path", auto_update_bundle_path);
    nb::object env = environment();
    if (!truthy(env.attr("korvoc_init"))) {
        self.attr("init") = false;
        return;
    }
    try {
        nb::object today = nb::borrow(S.date_type).attr("today")();
        // The answer is not used. The request for one stock shows whether the account has access
        // before the bundle is set up; on PermissionDenied `init` becomes false, and the caller
        // has to use the daily data instead.
        korvoc().attr("get_open_auction_info")("000001.XSHE", today, today);
        self.attr("init") = true;
        nb::list fields;
        fields.append("volume");
        self.attr("_auto_update_bundle_module") = host_attr("AutomaticUpdateBundle")(
            "path"_a = auto_update_bundle_path, "filename"_a = "open_auction_volume.h5",
            "api"_a = self.attr("get_open_auction_info"), "fields"_a = fields, "end_date"_a = end_date);
    } catch (nb::python_error& e) {
        if (!is_permission_denied(e)) throw;
        morvane::host_logger("user_system_log").attr("warn")(morvane::gettext(
            "Korvoc does not have permission to obtain open auction info data, daily bundle will be used for "
            "calculation."));
        self.attr("init") = false;
    }
}

// No record and an empty record both count as a volume of 0, so the caller gets a number either
// way. The bundle exists only if `init` is true.
nb::object Auction_get_open_auction_volume(nb::handle self, nb::object instrument, nb::object dt) {
    nb::object data = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
    if (data.is_none() || nb::len(data) == 0) return nb::int_(0);
    return data["volume"];
}

// Fetches the auction rows for the bundle and adds a zero row for each trading date that has none.
// A day without an auction then reads as volume 0 instead of looking like data still to be
// fetched.
nb::object Auction_get_open_auction_info(nb::handle self, nb::object order_book_id, nb::object start_date,
                                         nb::object end_date, nb::object fields) {
    require_str("get_open_auction_info", "order_book_id", order_book_id);
    require_list("get_open_auction_info", "fields", fields);
    nb::object df = korvoc().attr("get_open_auction_info")(order_book_id, start_date, end_date, fields);
    if (is_none_or_empty(df)) return nb::none();
    nb::object env = environment();
    nb::object instrument = env.attr("get_instrument")(order_book_id);
    nb::object source = env.attr("data_proxy").attr("_data_source");
    nb::object own_rows = df.attr("loc")[order_book_id];
    // Rows are timestamps while the calendar holds dates, so each stamp is first mapped to its
    // trading date. Equal counts are taken to mean that no day is missing, and the frame is
    // returned as it came.
    nb::object trading_dt = source.attr("batch_get_trading_date")(own_rows.attr("index"));
    nb::object trading_dates = source.attr("get_trading_dates")(start_date, end_date);
    if (nb::len(trading_dt) == nb::len(trading_dates)) return df;

    nb::object pd = nb::borrow(S.pd);
    nb::object builtins = nb::module_::import_("builtins");
    nb::object missing = builtins.attr("set")(trading_dates).attr("difference")(builtins.attr("set")(trading_dt));
    nb::object nine_hours = pd.attr("Timedelta")("hours"_a = 9);
    nb::list shifted;
    // A missing day is represented by 09:00 on that date, for example 2024-01-05 09:00. Sorting
    // first keeps the added rows in date order, since a set has no order of its own.
    for (nb::handle day : builtins.attr("sorted")(missing)) shifted.append(day + nine_hours);

    nb::object records = df.attr("to_records")();
    nb::object dtype = records.attr("dtype");
    // The filler shares the record type of the real rows, so the two can be joined, and starts as
    // zeros. Only the two key columns are set, so volume and the other numbers stay 0.
    nb::object fill = nb::borrow(S.np_zeros)(nb::len(shifted), dtype);
    if (nb::len(shifted) > 0) {
        fill["datetime"] = pd.attr("DatetimeIndex")(shifted).attr("to_numpy")().attr("astype")(dtype["datetime"]);
        fill["order_book_id"] = instrument.attr("order_book_id");
    }
    nb::list both;
    // to_records gives a record array; viewing it as a plain ndarray makes both parts the same
    // kind of array before they are joined. No data is copied by the view.
    both.append(records.attr("view")(nb::handle(S.np_ndarray)));
    both.append(fill);
    nb::object joined = nb::borrow(S.np_concatenate)(both);
    nb::list order = nb::borrow<nb::list>(builtins.attr("list")(dtype.attr("names")));
    // The index levels come first in the records, so sorting by the columns in stored order puts
    // the added days among the real ones by their keys. Merge sort is stable, so equal rows keep
    // their order.
    nb::object frame = pd.attr("DataFrame")(joined).attr("sort_values")(order, "kind"_a = "mergesort");
    nb::list keys;
    keys.append("order_book_id");
    keys.append("datetime");
    return frame.attr("set_index")(keys);
}

// ---------------------------------------------------------------- AlgoStore

nb::object h5py_open(nb::handle path, const char* mode) { return nb::borrow(S.h5py_File)(path, mode); }

// Creates the output folder if needed and maps instrument ids to minute files. Only the last
// suffix is cut off, so "000001.XSHE.h5" is filed under "000001.XSHE", and a "-sample" file keeps
// that ending in its key. The map is made once, so files added later are not seen by this
// instance.
void Algo_init(nb::handle self, nb::object path, nb::object min_path) {
    self.attr("_path") = path;
    nb::borrow(S.os_makedirs)(path, "exist_ok"_a = true);
    nb::dict file_map;
    nb::object pattern = nb::borrow(S.os_path_join)(min_path, "**/*.h5");
    nb::object basename = nb::module_::import_("os.path").attr("basename");
    nb::object splitext = nb::module_::import_("os.path").attr("splitext");
    for (nb::handle found : nb::borrow(S.glob_glob)(pattern, "recursive"_a = true)) {
        nb::object key = splitext(basename(found))[0];
        file_map[key] = found;
    }
    self.attr("_file_map") = file_map;
}

// One file per time window, such as algo_931_945.h5 for 931 and 945, with one dataset per
// instrument inside. Two instruments with the same window therefore share a file and its lock.
nb::object Algo_get_algo_file_path(nb::handle self, nb::object start_min, nb::object end_min) {
    nb::str name = morvane::format("algo_{}_{}.h5", start_min, end_min);
    return nb::borrow(S.os_path_join)(self.attr("_path"), name);
}

// One field of a whole dataset, read alone.
nb::object read_field(nb::handle dataset, const char* name) {
    return dataset.attr("fields")(name)[nb::tuple()];
}

// Decides how much get_bars must compute: the first minute day for a full rebuild, the day after
// the last stored one for an extension, or None when the stored bars are up to date. An unknown id
// raises KeyError, so get_bars checks the file map first.
nb::object Algo_get_update_start_date(nb::handle self, nb::object order_book_id, nb::object start_min,
                                      nb::object end_min) {
    nb::object min_file = self.attr("_file_map")[order_book_id];
    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_dates = morvane::with_context(h5py_open(min_file, "r"), [](nb::object f) -> nb::object {
        return read_field(f[nb::str("index")], "date");
    });
    morvane::ArrayView minute(min_dates);
    morvane::Column dates = minute.column();
    npy_intp n_min = minute.size();
    if (n_min == 0) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
    nb::object first_day = nb::int_(dates.as_int64(0));
    if (!truthy(nb::borrow(S.os_path_exists)(algo_file))) return first_day;

    return morvane::with_context(h5py_open(algo_file, "r"), [&](nb::object f) -> nb::object {
        if (!contains(f, order_book_id)) return first_day;
        nb::object algo_dates = read_field(f[order_book_id], "date");
        morvane::ArrayView stored(algo_dates);
        npy_intp n_stored = stored.size();
        // An empty dataset has no last day to extend from.
        if (n_stored == 0) return first_day;
        int64_t last_stored = stored.column().as_int64(n_stored - 1);
        npy_intp up_to_last = 0;
        // Counts the minute days up to the last stored day; they must equal the stored rows. With
        // minute days 2, 3, 4, 5 and stored days 2, 3 both are 2, so work resumes at day 4. Stored
        // days 3, 4 give 3 against 2, which shows that earlier history is missing, and everything
        // is rebuilt.
        for (npy_intp i = 0; i < n_min; ++i) up_to_last += dates.as_int64(i) <= last_stored;
        if (up_to_last != n_stored) return first_day;
        if (last_stored < dates.as_int64(n_min - 1)) {
            npy_intp pos = lower_bound(dates, n_min, last_stored);
            // The stored days must end on a minute day to be extended after it.
            if (dates.as_int64(pos) != last_stored) return first_day;
            // pos + 1 is within the index because the last stored day was just found to lie before
            // the last minute day.
            return nb::int_(dates.as_int64(pos + 1));
        }
        return nb::none();
    });
}

// Grows the dataset along its first axis and writes the new rows at the end: 5 stored rows and 3
// new ones give size 8, with rows 5 to 7 written. Resizing needs the unlimited maxshape that
// Algo_update sets when it creates the dataset.
void Algo_append(nb::object origin, nb::object new_records) {
    Py_ssize_t origin_len = nb::cast<Py_ssize_t>(origin.attr("shape")[0]);
    Py_ssize_t new_len = static_cast<Py_ssize_t>(nb::len(new_records));
    origin.attr("resize")(origin_len + new_len, "axis"_a = 0);
    origin[nb::slice(nb::int_(origin_len), nb::int_(origin_len + new_len), nb::none())] = new_records;
}

// numpy's pairwise summation, so that sums match a frame's sum() bit for bit.
double pairwise_sum(const double* a, size_t n) {
    if (n < 8) {
        // Negative zero is the neutral start value: adding -0.0 to it keeps -0.0, whereas a start
        // of 0.0 would turn the result into 0.0.
        double r = -0.0;
        for (size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= 128) {
        // Eight running sums are kept side by side and then joined in fixed pairs. Rounding
        // depends on the order of additions, so simplifying this to one loop would change the last
        // bits of the result.
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The split is rounded down to a multiple of 8 so that the left part fills whole blocks: 250
    // becomes 120 and 130, and the 130 is split again into 64 and 66.
    size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// Sum with missing values skipped, as a frame's sum() gives it.
double nan_sum(std::vector<double> v) {
    // The argument is taken by value, so the caller's values keep their NaN. Missing entries
    // become zeros instead of being removed, because dropping them would shift the later values
    // into other blocks of pairwise_sum.
    for (double& x : v)
        if (std::isnan(x)) x = 0.0;
    return v.empty() ? 0.0 : pairwise_sum(v.data(), v.size());
}

double nan_mean(const std::vector<double>& v) {
    size_t count = 0;
    // Divides by the number of values present, not by the number of bars. Without a single present
    // value the result is NaN, not a division by zero.
    for (double x : v) count += !std::isnan(x);
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return nan_sum(v) / static_cast<double>(count);
}

// A grouped sum, compensated as the frame's group sum is.
double kahan_nan_sum(const std::vector<double>& v) {
    // `comp` holds the part of the last addition that rounding lost and takes it off the next
    // value. In exact arithmetic it would be zero, so a compiler option that lets floating-point
    // maths be reordered would remove the correction.
    double sum = 0.0, comp = 0.0;
    for (double x : v) {
        if (std::isnan(x)) continue;
        double y = x - comp;
        double t = sum + y;
        comp = (t - sum) - y;
        sum = t;
    }
    return sum;
}

// The window bars of one trading day, as parallel columns: entry i of each vector belongs to the
// same bar, so they must be extended together.
struct WindowBars {
    std::vector<double> high, low, turnover, volume, close;
};

double as_multiplier(nb::handle m) {
    double v = PyFloat_AsDouble(m.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// When every bar has the same single price, that price is returned directly, which also covers
// windows that did not trade. Otherwise it is turnover / volume / multiplier: 3000000 / 100 / 300
// = 100. A NaN price is not equal to itself, so it sends the window to the division.
double vwap(const WindowBars& b, double multiplier) {
    size_t n = b.high.size();
    bool flat = n > 0;
    for (size_t i = 0; i < n && flat; ++i) flat = b.high[i] == b.low[i];
    for (size_t i = 1; i < n && flat; ++i) flat = b.high[i] == b.high[0];
    if (flat) return b.high[0];
    nb::object q = nb::borrow(S.safe_div)(nb::float_(nan_sum(b.turnover)), nb::float_(nan_sum(b.volume)));
    return as_multiplier(q) / multiplier;
}

std::vector<double> float_column(nb::handle df, const char* name) {
    nb::object arr = df[name].attr("to_numpy")("dtype"_a = "float64");
    morvane::ArrayView v(arr);
    morvane::Column c = v.column();
    std::vector<double> out(static_cast<size_t>(v.size()));
    for (npy_intp i = 0; i < v.size(); ++i) out[static_cast<size_t>(i)] = c.as_double(i);
    return out;
}

// The same calculation as vwap, but on a data frame and with the frame's own sums. Algo_update
// works on its grouped vectors and does not come through here, so a change to the rule for flat
// prices has to be made in both places.
nb::object Algo_calc_vwap(nb::handle self, nb::object df, double contract_multiplier) {
    WindowBars b;
    b.high = float_column(df, "high");
    b.low = float_column(df, "low");
    b.turnover = float_column(df, "total_turnover");
    b.volume = float_column(df, "volume");
    size_t n = b.high.size();
    bool flat = n > 0;
    for (size_t i = 0; i < n && flat; ++i) flat = b.high[i] == b.low[i];
    for (size_t i = 1; i < n && flat; ++i) flat = b.high[i] == b.high[0];
    if (flat) return df["high"].attr("iloc")[0];
    nb::object q = nb::borrow(S.safe_div)(df["total_turnover"].attr("sum")(), df["volume"].attr("sum")());
    return q / nb::float_(contract_multiplier);
}

int64_t as_index_int(nb::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw nb::python_error();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// A start date beyond 64 bits keeps no index day, or every one, as the plain
// integer comparison does.
int64_t clamped_date(nb::handle date) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(date.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return v;
}

// Per-day window aggregates, in ascending trading date.
struct DayAggregate {
    // `twap` is the plain mean of the minute closes in the window, and `volume` is the compensated
    // sum of the minute volumes.
    double vwap, twap, volume;
};

// Computes one record per trading day from `update_start_date` on and stores it in the window's
// file. It reads the minute data, labels each bar with its trading day, groups the bars inside the
// window and writes the results. It takes no lock itself; get_bars calls it with the file lock
// held.
nb::object Algo_update(nb::handle self, nb::object instrument, nb::object start_min, nb::object end_min,
                       nb::object update_start_date) {
    nb::object start_date = require_int("_update", "update_start_date", update_start_date);
    nb::object order_book_id = instrument.attr("order_book_id");
    nb::object min_file = self.attr("_file_map").attr("get")(order_book_id);
    if (min_file.is_none() || !truthy(min_file)) return nb::none();
    morvane::host_logger("user_system_log").attr("info")(morvane::format("正在计算算法单数据，请稍后（{}）.", order_book_id));

    int64_t first_date = clamped_date(start_date);
    std::vector<int64_t> kept_dates, kept_lines;
    nb::object data;
    morvane::with_context(h5py_open(min_file, "r"), [&](nb::object f) -> nb::object {
        nb::object index = f[nb::str("index")][nb::tuple()];
        morvane::ArrayView days(index);
        morvane::Column dates = index_field(days, S.s_date), lines = index_field(days, S.s_line_no);
        for (npy_intp i = 0; i < days.size(); ++i) {
            if (dates.as_int64(i) < first_date) continue;
            kept_dates.push_back(dates.as_int64(i));
            kept_lines.push_back(lines.as_int64(i));
        }
        if (kept_dates.empty()) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
        nb::object fields = nb::borrow(S.algo_read_fields);
        // Only the needed columns are read, from the first kept day's first line to the end of the
        // file. Row 0 of `data` is therefore file line kept_lines[0], and later line numbers must
        // be reduced by that amount.
        data = f[nb::str("data")].attr("fields")(fields)[nb::slice(nb::int_(kept_lines[0]), nb::none(), nb::none())];
        return nb::none();
    });

    // Trading date of every bar: each kept day labels the row of its first
    // line (the later of two days on one line wins), then dates run forward.
    morvane::ArrayView bars(data);
    npy_intp rows = bars.size();
    const int64_t first_line = kept_lines[0];
    constexpr int64_t NO_DAY = INT64_MIN;
    std::vector<int64_t> day_of_row(static_cast<size_t>(rows), NO_DAY);
    for (size_t k = 0; k < kept_dates.size(); ++k) {
        int64_t pos = kept_lines[k] - first_line;
        if (pos >= 0 && pos < rows) day_of_row[static_cast<size_t>(pos)] = kept_dates[k];
    }
    for (npy_intp r = 1; r < rows; ++r)
        if (day_of_row[r] == NO_DAY) day_of_row[r] = day_of_row[r - 1];

    // Window on each bar's own calendar date, both bounds included.
    const int64_t start = as_index_int(start_min) * 100, end = as_index_int(end_min) * 100;
    morvane::Column dt = bars.field(nb::str("datetime")), close = bars.field(nb::str("close")),
                    volume = bars.field(nb::str("volume")), turnover = bars.field(nb::str("total_turnover")),
                    high = bars.field(nb::str("high")), low = bars.field(nb::str("low"));
    std::map<int64_t, WindowBars> groups;
    size_t in_window = 0;
    for (npy_intp r = 0; r < rows; ++r) {
        int64_t code = static_cast<int64_t>(dt.as_uint64(r));
        int64_t base = code / 1000000 * 1000000;
        if (code < base + start || code > base + end) continue;
        ++in_window;
        if (day_of_row[r] == NO_DAY) continue;
        // Bars are selected by their own clock time but collected under their trading date, so an
        // evening bar counts towards the trading day its rows belong to in the index.
        WindowBars& g = groups[day_of_row[r]];
        g.high.push_back(high.as_double(r));
        g.low.push_back(low.as_double(r));
        g.turnover.push_back(turnover.as_double(r));
        g.volume.push_back(volume.as_double(r));
        g.close.push_back(close.as_double(r));
    }
    // With no bar in the window for any of the days read, the method returns before it opens the
    // output file, so nothing is written.
    if (in_window == 0) return nb::none();

    std::map<int64_t, DayAggregate> per_day;
    for (auto& [day, g] : groups) {
        double multiplier = as_multiplier(instrument.attr("contract_multiplier"));
        per_day[day] = DayAggregate{vwap(g, multiplier), nan_mean(g.close), kahan_nan_sum(g.volume)};
    }

    npy_intp n = static_cast<npy_intp>(kept_dates.size());
    nb::object records = morvane::new_array(n, nb::borrow(S.algo_dtype));
    morvane::ArrayView out(records);
    morvane::Column c_date = out.field(S.s_date), c_vwap = out.field(nb::str("VWAP")),
                    c_twap = out.field(nb::str("TWAP")), c_volume = out.field(S.s_volume);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each kept day gets a record, even one without a bar in the window: its prices are NaN and
    // its volume is 0. Leaving such days out would break the row count that _get_update_start_date
    // compares with the minute index, and would force a rebuild on every call.
    for (npy_intp k = 0; k < n; ++k) {
        int64_t day = kept_dates[static_cast<size_t>(k)];
        auto it = per_day.find(day);
        put_int(c_date, k, day);
        c_vwap.put_double(k, it == per_day.end() ? nan : it->second.vwap);
        c_twap.put_double(k, it == per_day.end() ? nan : it->second.twap);
        double vol = it == per_day.end() ? 0.0 : it->second.volume;
        // The stored volume is an unsigned integer, so a negative sum becomes 0 and a fraction is
        // cut off.
        put_int(c_volume, k, vol > 0 ? truncate_to_int(vol) : 0);
    }

    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    morvane::with_context(h5py_open(algo_file, "a"), [&](nb::object f) -> nb::object {
        if (contains(f, order_book_id)) {
            nb::object dset = f[order_book_id];
            Py_ssize_t stored = nb::cast<Py_ssize_t>(dset.attr("shape")[0]);
            // Stored days that reach into the new range mean the dataset is written afresh. With
            // 20240103 stored last, a start of 20240104 appends, while 20240102 deletes and
            // recreates. Only the days computed in this call are then written, so an overlapping
            // call must start from the first minute day to keep the whole history.
            bool replace = stored == 0 || as_index_int(dset.attr("fields")("date")[nb::int_(stored - 1)]) >= first_date;
            if (replace) f.attr("__delitem__")(order_book_id);
        }
        if (contains(f, order_book_id)) {
            self.attr("_append")(f[order_book_id], records);
        } else {
            nb::tuple maxshape = nb::make_tuple(nb::none());
            // The unlimited maxshape is what lets _append extend the dataset on later runs, and
            // HDF5 requires chunked storage for that.
            f.attr("create_dataset")(order_book_id, "data"_a = records, "chunks"_a = true, "compression"_a = 9,
                                     "shuffle"_a = false, "maxshape"_a = maxshape);
        }
        return nb::none();
    });
    return nb::none();
}

// Does what "raise ... from ..." does in Python, so the traceback shows the original error too.
// Setting the cause and the context each take over a reference, hence a new one for each call; the
// exception's own reference is released after PyErr_SetObject has taken its share.
[[noreturn]] void raise_chained(PyObject* type, nb::handle text, nb::python_error& cause) {
    PyObject* exc = PyObject_CallOneArg(type, text.ptr());
    if (!exc) throw nb::python_error();
    PyException_SetCause(exc, Py_NewRef(cause.value().ptr()));
    PyException_SetContext(exc, Py_NewRef(cause.value().ptr()));
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

// Brings the stored bars of this instrument and window up to date and returns them all as an
// array. The minute file is checked on disk as well as in the map, because the map dates from the
// creation of the store.
nb::object Algo_get_bars(nb::handle self, nb::object instrument, nb::object start_min, nb::object end_min) {
    nb::object order_book_id = instrument.attr("order_book_id");
    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_file = self.attr("_file_map").attr("get")(order_book_id);
    if (min_file.is_none() || !truthy(min_file) || !truthy(nb::borrow(S.os_path_exists)(min_file)))
        raise(PyExc_RuntimeError,
              morvane::format("算法单异常：分钟线数据不存在，请更新数据 brunvik update-data --minbar {}", order_book_id));
    try {
        // The lock is a separate file next to the data file. It is held over the check, the update
        // and the final read, so another process using the same lock cannot rewrite the file
        // between these steps.
        nb::object lock = host_attr("FileLock")(algo_file + nb::str(".lock"));
        return morvane::with_context(lock, [&](nb::object) -> nb::object {
            nb::object update_start_date = self.attr("_get_update_start_date")(order_book_id, start_min, end_min);
            if (!update_start_date.is_none())
                self.attr("_update")(instrument, start_min, end_min, update_start_date);
            return morvane::with_context(host_attr("h5_file")(algo_file, "mode"_a = "r"), [&](nb::object f) {
                // The empty-tuple index copies the dataset into memory, which has to happen before
                // the file is closed at the end of this block.
                return nb::object(f[order_book_id][nb::tuple()]);
            });
        });
    } catch (nb::python_error& e) {
        // A file in use and a lock that could not be obtained in time are both reported as OSError
        // with the file name. Other errors, such as the KeyError for an instrument with no stored
        // bars, pass through unchanged.
        if (!e.matches(PyExc_OSError) && !e.matches(host_attr("Timeout"))) throw;
        raise_chained(PyExc_OSError, nb::str("算法单文件更新失败，请检查文件是否被占用: ") + nb::str(algo_file), e);
    }
}

// ---------------------------------------------------------------- module init

void init_state(nb::module_& m) {
    // A plain pointer without a reference of its own, unlike the entries that go through keep.
    S.module = m.ptr();
    nb::module_ np = nb::module_::import_("numpy");
    S.np_dtype = keep(np.attr("dtype"));
    S.dt_u8 = keep(np.attr("dtype")("<u8"));
    S.dt_f8 = keep(np.attr("dtype")("<f8"));
    S.h5s_create_simple = keep(nb::module_::import_("h5py.h5s").attr("create_simple"));
    S.h5t_py_create = keep(nb::module_::import_("h5py.h5t").attr("py_create"));
    S.h5d_open = keep(nb::module_::import_("h5py.h5d").attr("open"));
    S.known_types = keep(nb::list());
    S.plans = keep(nb::dict());
    S.s_datetime = intern("datetime");
    S.s_volume = intern("volume");
    S.s_limit_up = intern("limit_up");
    S.s_limit_down = intern("limit_down");
    S.s_date = intern("date");
    S.s_line_no = intern("line_no");
    S.b_data = keep(nb::bytes("data"));
    S.s_index = intern("index");
    S.s_h5_file = intern("h5_file");
    S.s_get_index = intern("_get_index");
    S.s_get_h5_file_path = intern("_get_h5_file_path");
    S.s_get_empty = intern("_get_empty");
    S.s_file_map = intern("_file_map");
    S.s_dtypes_map = intern("_dtypes_map");
    S.s_id = intern("id");
    S.s_time = intern("time");
    S.s_open_interest = intern("open_interest");
    S.np_zeros = keep(np.attr("zeros"));
    S.np_frombuffer = keep(np.attr("frombuffer"));
    S.np_concatenate = keep(np.attr("concatenate"));
    S.np_ndarray = keep(np.attr("ndarray"));
    S.pd = keep(nb::module_::import_("pandas"));
    nb::module_ os = nb::module_::import_("os");
    S.os_path_join = keep(os.attr("path").attr("join"));
    S.os_path_exists = keep(os.attr("path").attr("exists"));
    S.os_makedirs = keep(os.attr("makedirs"));
    S.glob_glob = keep(nb::module_::import_("glob").attr("glob"));
    S.h5py_File = keep(nb::module_::import_("h5py").attr("File"));
    S.safe_div = keep(nb::module_::import_("travik.utils").attr("safe_div"));
    S.COMMISSION_TYPE = keep(nb::module_::import_("travik.const").attr("COMMISSION_TYPE"));
    S.Environment = keep(nb::module_::import_("travik.environment").attr("Environment"));
    S.date_type = keep(nb::module_::import_("datetime").attr("date"));
    nb::list algo_fields;
    for (const char* f : {"datetime", "close", "volume", "total_turnover", "high", "low"}) algo_fields.append(f);
    S.algo_read_fields = keep(algo_fields);
    nb::dict layout;
    layout["names"] = nb::make_tuple(nb::handle(S.s_datetime));
    layout["formats"] = nb::make_tuple(nb::handle(S.dt_u8));
    // This comes last because it depends on the interned name, the uint64 dtype, numpy.dtype and
    // py_create set above. The type has one 8-byte member, which matches the plain uint64 cell in
    // datetime_of_row.
    S.datetime_memtype = keep(nb::borrow(S.h5t_py_create)(make_dtype(layout)));
}

}  // namespace

NB_MODULE(history_depot, m) {
    // Has to come before any use of the numpy C API, which the array and dtype helpers below rely
    // on.
    morvane::import_numpy();
    // Registers the extra compression filters, so compressed files open.
    m.attr("hdf5plugin") = nb::module_::import_("hdf5plugin");
    nb::module_ storages = nb::module_::import_("travik.data.storages");
    m.attr("FuturesTradingParameters") = storages.attr("FuturesTradingParameters");
    m.attr("h5_file") = storages.attr("h5_file");
    nb::object dtype_map = morvane::import_attr("travik_mod_morvane_data.data_sources.utils", "DTYPE_MAP");
    m.attr("DTYPE_MAP") = dtype_map;
    // The class set-up below already calls make_dtype and reads S.COMMISSION_TYPE, so the shared
    // state must be filled at this point.
    init_state(m);

    nb::object abstract = morvane::PyClass(m, "AbstractMinBarStore")
        .method("get_minute_bar", &Abstract_get_minute_bar, "order_book_id"_a.none(), "date"_a.none(), "fields"_a.none())
        .method("get_date_range", &Abstract_get_date_range, "order_book_id"_a.none())
        .method("get_empty", &Abstract_get_empty, "fields"_a.none(), "instrument_type"_a.none())
        .finish();

    // The bodies above call the underscore methods through `self`, so those calls go through the
    // memoized forms registered here and can be overridden by a subclass.
    morvane::PyClass(m, "H5MinBarStore", nb::make_tuple(abstract))
        .init(&Store_init, "directory"_a.none(), "dtypes_map"_a.none() = dtype_map)
        .memoized("_get_h5_file_path", nb::int_(1024), &Store_get_h5_file_path, "order_book_id"_a.none())
        .memoized("_get_index", nb::none(), &Store_get_index, "order_book_id"_a.none())
        .method("get_minute_bar", &Store_get_minute_bar, "order_book_id"_a.none(), "date"_a.none(), "fields"_a.none())
        .method("get_date_range", &Store_get_date_range, "order_book_id"_a.none())
        .method("get_empty", &Store_get_empty, "fields"_a.none(), "instrument_type"_a.none())
        .memoized("_get_empty", nb::none(), &Store__get_empty, "fields"_a.none(), "instrument_type"_a.none())
        .finish();

    nb::object lru_cache = nb::module_::import_("travik.utils.functools").attr("lru_cache");
    // FIELDS, DTYPES and COLUMNS come from this one list, so names, types and divisors stay in
    // step.
    nb::list fields = tick_fields();
    morvane::PyClass(m, "H5TicksLoader")
        .attr("DISH_COUNT", DISH_COUNT)
        .attr("FIELDS", fields)
        .attr("DTYPES", tick_dtypes(fields))
        .attr("COLUMNS", tick_names(fields))
        .init(&Ticks_init, "h5_tick_path"_a.none())
        .memoized("get_ticks_by_date", nb::int_(1024), &Ticks_get_ticks_by_date, "order_book_id"_a.none(), "date"_a.none())
        .memoized("_get_h5_file_path", nb::int_(1024), &Ticks_get_h5_file_path, "order_book_id"_a.none())
        .finish();

    // Replaces the bare function with a cached one under the same module name.
    // Korvo_get_ticks_by_api looks it up there, so its element-wise conversion benefits from the
    // cache.
    m.attr("date_to_number") = lru_cache(1024)(nb::cpp_function(&date_to_number, nb::name("date_to_number"), "dt"_a.none()));
    m.attr("time_to_number") = lru_cache(1024)(nb::cpp_function(&time_to_number, nb::name("time_to_number"), "dt"_a.none()));
    // A second list of its own, so a change made to the class attributes of one loader does not
    // show up in the other.
    nb::list korvo_fields = tick_fields();
    morvane::PyClass(m, "KorvoTicksLoader")
        .attr("DISH_COUNT", DISH_COUNT)
        .attr("DTYPES", tick_dtypes(korvo_fields))
        .attr("FIELD_NAMES", tick_names(korvo_fields))
        .init(&Korvo_init)
        .method("get_ticks_by_date", &Korvo_get_ticks_by_date, "order_book_id"_a.none(), "date"_a.none())
        .method("get_data_by_client", &Korvo_get_data_by_client, "order_book_id"_a.none(), "date"_a.none())
        .method("get_ticks_by_api", &Korvo_get_ticks_by_api, "order_book_id"_a.none(), "date"_a.none())
        .finish();

    m.attr("AutomaticUpdateBundle") = morvane::import_attr("travik.data.bundle", "AutomaticUpdateBundle");
    m.attr("FUTURES_TRADING_PARAMETERS_FIELDS") = futures_parameter_fields();
    nb::object commission_type = nb::borrow(S.COMMISSION_TYPE);
    // The reverse of the codes written by _set_custom_info and get_trading_parameters, 0 for by
    // money and 1 for by volume; all three must agree.
    nb::dict commission_map;
    commission_map[nb::int_(0)] = commission_type.attr("BY_MONEY");
    commission_map[nb::int_(1)] = commission_type.attr("BY_VOLUME");
    nb::list params_record;
    params_record.append(nb::make_tuple("order_book_id", "O"));
    params_record.append(nb::make_tuple("trading_date", "datetime64[ns]"));
    // commission_type is a float here like the ratios, so its codes are stored as 0.0 and 1.0.
    for (nb::handle f : futures_parameter_fields()) params_record.append(nb::make_tuple(f, "<f8"));
    morvane::PyClass(m, "FuturesTradingParametersStore")
        .attr("COMMISSION_TYPE_MAP", commission_map)
        .attr("futures_trading_parameters_dtype", make_dtype(params_record))
        .init(&Params_init, "auto_update_bundle_path"_a.none(), "end_date"_a.none(), "custom_future_info"_a.none())
        .memoized("get_futures_trading_parameters", nb::int_(128), &Params_get_futures_trading_parameters,
                  "instrument"_a.none(), "dt"_a.none())
        .method("_set_custom_info", &Params_set_custom_info, "data"_a.none(), "custom_info"_a.none())
        .method("_to_namedtuple", &Params_to_namedtuple, "arr"_a.none())
        .method("get_trading_parameters", &Params_get_trading_parameters, "order_book_id"_a.none(),
                "start_date"_a.none(), "end_date"_a.none(), "fields"_a.none() = nb::none())
        .method("_get_trading_parameters_of_continuous", &Params_of_continuous, "order_book_id"_a.none(),
                "start_date"_a.none(), "end_date"_a.none())
        .finish();

    morvane::PyClass(m, "OpenAuctionVolumeStore")
        .init(&Auction_init, "auto_update_bundle_path"_a.none(), "end_date"_a.none())
        .method("get_open_auction_volume", &Auction_get_open_auction_volume, "instrument"_a.none(), "dt"_a.none())
        .method("get_open_auction_info", &Auction_get_open_auction_info, "order_book_id"_a.none(),
                "start_date"_a.none(), "end_date"_a.none(), "fields"_a.none())
        .finish();

    nb::module_ filelock = nb::module_::import_("filelock");
    m.attr("FileLock") = filelock.attr("FileLock");
    m.attr("Timeout") = filelock.attr("Timeout");
    // The insertion order of this dict becomes the record layout of the algorithm files: a 4-byte
    // date followed by three 8-byte values. Datasets already on disk have that layout, and _append
    // adds rows to them, so a change here affects existing files.
    nb::dict algo_types;
    algo_types["date"] = "<u4";
    algo_types["VWAP"] = "<f8";
    algo_types["TWAP"] = "<f8";
    algo_types["volume"] = "<u8";
    // Set here and not in init_state because it is derived from the same dict that AlgoStore
    // exposes as DTYPES. Algo_update allocates its output records from it.
    S.algo_dtype = keep(make_dtype(nb::module_::import_("builtins").attr("list")(algo_types.attr("items")())));
    morvane::PyClass(m, "AlgoStore")
        .init(&Algo_init, "path"_a.none(), "min_path"_a.none())
        .method("_get_algo_file_path", &Algo_get_algo_file_path, "start_min"_a.none(), "end_min"_a.none())
        .method("_get_update_start_date", &Algo_get_update_start_date, "order_book_id"_a.none(), "start_min"_a.none(),
                "end_min"_a.none())
        .attr("DTYPES", algo_types)
        .static_method("_append", &Algo_append, "origin"_a.none(), "new"_a.none())
        .method("_calc_vwap", &Algo_calc_vwap, "df"_a.none(), "contract_multiplier"_a)
        .method("_update", &Algo_update, "instrument"_a.none(), "start_min"_a.none(), "end_min"_a.none(),
                "update_start_date"_a.none())
        .memoized("get_bars", nb::int_(1024), &Algo_get_bars, "instrument"_a.none(), "start_min"_a.none(),
                  "end_min"_a.none())
        .finish();
}
