// What the local history stores share: the module's state (imported
// callables and interned names, kept for the life of the process), error
// helpers, argument checks and the host lookups made at call time.
#pragma once

#include "common/host_log.hpp"
#include "common/numpy_api.hpp"
#include "common/py_class.hpp"
#include "common/py_context.hpp"
#include "common/py_util.hpp"
#include "common/records.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>

namespace depot {

namespace nb = nanobind;
using namespace nb::literals;
using morvane::contains;
using morvane::intern;
using morvane::keep;
using morvane::truthy;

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
    morvane::OwnClass algo_class;          // AlgoStore itself, told apart from subclasses
    PyObject* algo_dtype = nullptr;        // record of the algorithm-bar files
    PyObject* algo_read_fields = nullptr;  // the minute fields the algorithm bars need
    PyObject* tick_spec = nullptr;         // the tick loader's DTYPES, as a tuple
    PyObject* tick_dtype = nullptr;        // and their record type
    PyObject* tick_scratch = nullptr;      // a day's ticks as stored, reused by every read
};
extern State S;

[[noreturn]] inline void raise(PyObject* type, nb::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

[[noreturn]] inline void raise_missing_data(nb::handle order_book_id) {
    raise(PyExc_RuntimeError, nb::str("Missing data for {}.").attr("format")(order_book_id));
}

inline bool same_name(nb::handle a, PyObject* interned) {
    if (a.ptr() == interned) return true;
    int eq = PyObject_RichCompareBool(a.ptr(), interned, Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
}

inline nb::object call_h5_file(nb::handle path) {
    PyObject* fn = PyObject_GetAttr(S.module, S.s_h5_file);
    if (!fn) throw nb::python_error();
    return nb::steal(fn)(path);
}

inline nb::object make_dtype(nb::handle spec) {
    PyObject* d = PyObject_CallOneArg(S.np_dtype, spec.ptr());
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

inline bool is_none_or_empty(nb::handle df) { return df.is_none() || truthy(df.attr("empty")); }

// Arguments declared str, dict or list must be exactly of that type.
inline void require_exact(bool ok, const char* func, const char* arg, const char* type, nb::handle value) {
    if (ok) return;
    nb::str text = morvane::format("{}() argument '{}' must be {}, not {}", func, arg, type,
                                   nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
    raise(PyExc_TypeError, text);
}

inline void require_str(const char* func, const char* arg, nb::handle v) {
    require_exact(PyUnicode_CheckExact(v.ptr()), func, arg, "str", v);
}
inline void require_dict(const char* func, const char* arg, nb::handle v) {
    require_exact(PyDict_CheckExact(v.ptr()), func, arg, "dict", v);
}
inline void require_list(const char* func, const char* arg, nb::handle v) {
    require_exact(PyList_CheckExact(v.ptr()), func, arg, "list", v);
}

// An argument declared int: numbers are converted, anything else refused.
inline nb::object require_int(const char* func, const char* arg, nb::handle v) {
    if (PyLong_Check(v.ptr())) return nb::borrow(v);
    if (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && PyNumber_Check(v.ptr())) {
        PyObject* i = PyNumber_Long(v.ptr());
        if (!i) throw nb::python_error();
        return nb::steal(i);
    }
    require_exact(false, func, arg, "int", v);
    return nb::object();
}

inline nb::object environment() { return nb::borrow(S.Environment).attr("get_instance")(); }

inline nb::module_ os_module() { return nb::module_::import_("os"); }

// An empty file at `path`, kept if it is there: a marker whose presence is what counts.
inline void make_marker(nb::handle path) {
    nb::module_ os = os_module();
    os.attr("close")(os.attr("open")(path, os.attr("O_WRONLY") | os.attr("O_CREAT"), 0644));
}

// What HDF5 cannot read in the file at path (a bad header, chunk or B-tree,
// whatever the error it gives), as text; None when every dataset reads or
// there is no file. Errors with an errno (no access, the file held by another
// program) are no damage.
inline nb::object damage_of(nb::handle path) {
    if (!truthy(nb::borrow(S.os_path_exists)(path))) return nb::none();
    try {
        morvane::with_context(nb::borrow(S.h5py_File)(path, "r"), [](nb::object f) -> nb::object {
            for (nb::handle name : f.attr("keys")()) nb::object rows = f[name][nb::tuple()];
            return nb::none();
        });
        return nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (e.matches(PyExc_OSError) && !e.value().attr("errno").is_none()) return nb::none();
        return nb::str(e.value());
    }
}

// A damaged file moves aside, to path.damaged, for a person to look at.
inline nb::object set_aside(nb::handle path) {
    nb::object aside = path + nb::str(".damaged");
    os_module().attr("replace")(path, aside);
    return aside;
}

inline nb::object host_attr(const char* name) {
    PyObject* o = PyObject_GetAttrString(S.module, name);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

inline bool is_permission_denied(const nb::python_error& e) {
    nb::object cls = nb::module_::import_("korvoc.share.errors").attr("PermissionDenied");
    return e.matches(cls);
}

// A bundle store's set-up against the service: when the service refuses it
// for want of permission, the store logs why (at the given level) and works
// without the service.
template <typename SetUp>
void set_up_with_service(nb::handle self, const char* level, const char* refused, SetUp&& set_up) {
    try {
        set_up();
    } catch (nb::python_error& e) {
        if (!is_permission_denied(e)) throw;
        morvane::host_logger("user_system_log").attr(level)(morvane::gettext(refused));
        self.attr("init") = false;
    }
}

// The bundle's record of an instrument's day. The bundle file is the host's to
// write, and a run killed while the host wrote it can leave a file no later run
// reads: damage HDF5 reports is set aside under the bundle's own lock, with a
// warning, and the data fetched anew.
inline nb::object bundle_data(nb::handle self, nb::handle instrument, nb::handle dt) {
    nb::object bundle = self.attr("_auto_update_bundle_module");
    try {
        return bundle.attr("get_data")(instrument, dt);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object file = self.attr("_bundle_file");
        if (damage_of(file).is_none()) throw;
        morvane::with_context(host_attr("FileLock")(file + nb::str(".lock")), [&](nb::object) -> nb::object {
            // another process may have set it aside and fetched anew meanwhile
            nb::object cause = damage_of(file);
            if (!cause.is_none())
                morvane::log("user_system_log", "warning",
                             "The bundle file {} cannot be read ({}); it was moved to {} and its data is fetched anew.",
                             file, cause, set_aside(file));
            return nb::none();
        });
    }
    return bundle.attr("get_data")(instrument, dt);
}

inline bool equals_text(nb::handle obj, const char* text) {
    int r = PyObject_RichCompareBool(obj.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// An integer argument (a date, a clock time), taken through __index__.
inline int64_t as_int64(nb::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw nb::python_error();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

inline nb::object korvoc() { return nb::module_::import_("korvoc"); }

// A file for h5py to change through our own disk writes (guarded_file.cpp):
// opened for writing under HDF5's lock; new while it is empty; finished by
// closing it and raising the first write the disk refused.
nb::object open_guarded(nb::handle path);
bool guarded_is_new(nb::handle file);
void finish_guarded(nb::handle file);
void close_guarded(nb::handle file);

// Each store adds its class (and the module attributes it looks up at call
// time) to the module, in this order.
void add_minute_stores(nb::module_& m, nb::handle dtype_map);
void add_h5_ticks_loader(nb::module_& m);
void add_service_ticks_loader(nb::module_& m);
void add_trading_parameters_store(nb::module_& m);
void add_auction_volume_store(nb::module_& m);
void add_algo_store(nb::module_& m);
void add_guarded_file(nb::module_& m);
void add_tick_view(nb::module_& m);
void add_tick_day(nb::module_& m);

}  // namespace depot
