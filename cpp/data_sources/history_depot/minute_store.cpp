// One-minute bars kept in one HDF5 file per instrument ("index" of trading
// days, "data" of bars), found by a scan of the bar folder; each day is read
// through a cached plan that lets HDF5 convert straight into the result, and
// several days through one opening of the file.
#include "hdf5_rows.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace depot {
namespace {

using morvane::raise_not_implemented;

// Turns an instrument id and trading dates into arrays of bars. The id leads to a path through the
// name map made when the store is constructed; the index read from that file then gives, for a
// date, the range of rows to take from "data". A plan worked out from the file's record type and
// the requested fields fixes the result's layout and the HDF5 memory type before any row is read.
// Absence travels as a RuntimeError and becomes None or a placeholder date pair, while damage and
// bad field names reach the caller as errors. The plans sit in the shared state S, so every store
// in the process uses the same cache.
constexpr int64_t NO_DATA_DATE = 19800101;
// Bound of the plan cache in S.plans; plan_read empties the whole cache on reaching it and lets it
// refill.
constexpr Py_ssize_t MAX_PLANS = 256;

// RuntimeError, subclasses included, is what this code reads as "no data for this instrument".
// KeyError, ValueError and OSError do not match, so they pass through the handlers that use this
// test.
bool is_runtime_error(const nb::python_error& e) { return e.matches(PyExc_RuntimeError); }

bool is_limit(nb::handle name) { return same_name(name, S.s_limit_up) || same_name(name, S.s_limit_down); }

// os.path.join for one more component.
std::string join_path(const std::string& dir, const std::string& name) {
    // A trailing slash is not doubled: "/" and "a" give "/a", while "/x" and "a" give "/x/a".
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Uses Python's filesystem encoding and its error handler, so the names agree with what Python's
// own os functions would return.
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
    std::vector<std::string> subfolders;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = join_path(dir, name);
        bool is_dir = e->d_type == DT_DIR;
        bool is_link = e->d_type == DT_LNK;
        // Some filesystems do not report an entry's type. lstat looks at the entry itself, so a
        // link still shows as a link; if it fails, both flags stay false and the entry is recorded
        // as a file.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(full.c_str(), &st) == 0) {
                is_dir = S_ISDIR(st.st_mode);
                is_link = S_ISLNK(st.st_mode);
            }
        }
        // stat follows the link, so a link to a folder is dropped here, while a link to a file, or
        // one whose target cannot be examined, is recorded under its own name.
        if (is_link) {
            struct stat st;
            if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        }
        if (is_dir) {
            // Sub-folders wait until this folder's files are all recorded, which is what lets a
            // deeper file overwrite a same-named one. Descending after closedir also keeps a
            // single directory handle open at a time, however deep the tree is.
            subfolders.push_back(std::move(full));
        } else {
            file_map[decode_fs(name)] = decode_fs(full);
        }
    }
    closedir(d);
    for (const std::string& sub : subfolders) scan_folder(sub, file_map);
}

// Accepts str, bytes or a path-like object; anything else fails in PyOS_FSPath. The map goes from
// bare file name to full path, both as str.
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
    // The explicit length keeps any embedded null byte in the string, which the check below
    // depends on.
    std::string top(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    // The C calls below would stop at a null byte and walk another folder.
    if (top.find('\0') != std::string::npos)
        throw nb::value_error("scandir: embedded null character in path");
    if (!top.empty()) scan_folder(top, file_map);
    return file_map;
}

// How one get_minute_bar request maps the file's record onto the result.
struct ReadPlan {
    nb::object result_dtype;   // record of the result, or the plain column type
    nb::object memtype;        // HDF5 memory type: the requested members at their result offsets
    bool single = false;       // one field asked for: a plain column
    // Set when the result is a record with a limit_up column nobody asked for; read_day then fills
    // that column with NaN.
    bool fill_limit_up = false;
    bool fill_limit_down = false;
};

// The result's record: the two limits first, then the requested fields with
// datetime as uint64 and volume as float64, every other field as stored.
ReadPlan build_plan(nb::handle file_dtype, nb::handle fields) {
    // With None, the file's own field names are taken in stored order, so a file whose record has
    // one field also gives a plain column.
    nb::tuple wanted = fields.is_none() ? dtype_names(file_dtype) : nb::borrow<nb::tuple>(fields);
    size_t count = nb::len(wanted);

    nb::list spec;
    // Both limits are in the record whether or not they were asked for, so multi-field results
    // begin with the same two columns.
    spec.append(nb::make_tuple(nb::handle(S.s_limit_up), nb::handle(S.dt_f8)));
    spec.append(nb::make_tuple(nb::handle(S.s_limit_down), nb::handle(S.dt_f8)));
    bool want_up = false, want_down = false;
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
            // The column is already in the spec; appending it again would repeat a field name,
            // which numpy rejects.
            continue;
        } else if (same_name(name, S.s_limit_down)) {
            types[k] = nb::borrow(S.dt_f8);
            want_down = true;
            continue;
        } else {
            // An ordinary field keeps its stored type, so a name the file lacks has no type to
            // give and raises KeyError. The special fields have a fixed type and are checked
            // against the file further down, with ValueError instead.
            PyObject* t = dtype_field(file_dtype, name);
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
    // A single field gives a plain array, but the memory type is still a compound with one named
    // member at offset 0: HDF5 matches members by name and so picks that column out of the file's
    // record.
    if (count == 1) {
        plan.single = true;
        plan.result_dtype = make_dtype(types[0]);
        mem_names.append(wanted[0]);
        mem_formats.append(types[0]);
        mem_offsets.append(0);
    } else {
        plan.result_dtype = record;
        plan.fill_limit_up = !want_up;
        plan.fill_limit_down = !want_down;
        // Unrequested limits stay out of the memory type, since the file may not have them. For
        // ("datetime", "close") with an 8-byte close, the record has limit_up at 0, limit_down at
        // 8, datetime at 16 and close at 24; the memory type lists just the last two, at 16 and
        // 24, in a 32-byte element.
        for (nb::handle name : dtype_names(record)) {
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
    // The memory type's element must be as large as the result's, so that successive rows land in
    // successive result elements even when members are left out.
    layout["itemsize"] = plan.result_dtype.attr("itemsize");
    nb::object mem_dtype = make_dtype(layout);
    PyObject* mt = PyObject_CallOneArg(S.h5t_py_create, mem_dtype.ptr());
    if (!mt) throw nb::python_error();
    plan.memtype = nb::steal(mt);
    return plan;
}

// The order of the items is a contract with plan_from_tuple, which reads them by position.
nb::object plan_as_tuple(const ReadPlan& p) {
    return nb::make_tuple(p.result_dtype, p.memtype, p.single, p.fill_limit_up, p.fill_limit_down);
}

// Takes its own references to the two objects, so the plan stays valid if the cache is cleared
// while it is in use. The flags were stored as Python bools, so comparing identity with Py_True is
// enough.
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
    // The key uses a tuple so that a list of fields can be hashed. None and an empty sequence
    // share one key, as both mean every field of the file.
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
    // A key that cannot be hashed cannot be cached; the error is dropped and the plan is built
    // afresh for this call.
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return build_plan(file_dtype, fields_key);
    }
    PyObject* cached = PyDict_GetItemWithError(S.plans, key.ptr());
    if (cached) return plan_from_tuple(cached);
    if (PyErr_Occurred()) throw nb::python_error();
    // Built before the cache is touched, so a request that fails, for instance on an unknown
    // field, neither empties the cache nor leaves an entry in it.
    ReadPlan plan = build_plan(file_dtype, fields_key);
    if (PyDict_GET_SIZE(S.plans) >= MAX_PLANS) PyDict_Clear(S.plans);
    if (PyDict_SetItem(S.plans, key.ptr(), plan_as_tuple(plan).ptr()) < 0) throw nb::python_error();
    return plan;
}

// `result` must be a record array with a float64 field `name`; build_plan sets the fill flags just
// for records, which have both limits.
void fill_nan(nb::handle result, PyObject* name) {
    morvane::ArrayView view(result);
    morvane::Column c = view.field(name);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (npy_intp i = 0; i < view.size(); ++i) c.put_double(i, nan);
}

// ---------------------------------------------------------------- AbstractMinBarStore

void Abstract_get_minute_bar(nb::handle, nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }
void Abstract_get_date_range(nb::handle, nb::handle) { raise_not_implemented(); }
void Abstract_get_empty(nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }

// ---------------------------------------------------------------- H5MinBarStore

void Store_init(nb::handle self, nb::object directory, nb::object dtypes_map) {
    // The folder is scanned once, here; files that appear later are not in the map of this store.
    self.attr("_directory") = directory;
    self.attr("_dtypes_map") = dtypes_map;
    self.attr("_file_map") = build_file_map(directory);
}

// Tries the full file before the sample: id "A" looks for "A.h5", then "A-sample.h5". An empty or
// None path counts as not found, and when both names miss, the missing-data error is raised.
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

// Reads the whole index into memory, so the array does not depend on the file staying open. The
// path is fetched through the attribute on self, which goes by way of the memoized method.
nb::object Store_get_index(nb::handle self, nb::object order_book_id) {
    nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
    return morvane::with_context(call_h5_file(path), [](nb::object f) -> nb::object {
        try {
            nb::object dset = f[nb::handle(S.s_index)];
            return dset[nb::tuple()];
        } catch (nb::python_error& e) {
            // KeyError has two meanings here. If the file does not list "index", the answer is
            // None; if it does list it, the dataset is damaged and the error becomes an OSError,
            // so damage is not mistaken for an instrument without data.
            if (!e.matches(PyExc_KeyError)) throw;
            if (!is_listed(f, S.s_index)) return nb::none();
            raise_unreadable(e, nb::str("dataset {}").attr("format")(nb::handle(S.s_index)));
        }
    });
}

// The instrument's day index, or None when it has no file or no index.
nb::object day_index(nb::handle self, nb::handle order_book_id) {
    try {
        return self.attr(S.s_get_index)(order_book_id);
    } catch (nb::python_error& e) {
        if (is_runtime_error(e)) return nb::none();
        throw;
    }
}

// Index positions of the dates asked, -1 for a date the index lacks.
std::vector<npy_intp> day_positions(nb::handle index, nb::handle dates_asked) {
    // The index must be in ascending date order for the binary search. With days 3, 5 and 8,
    // asking 5 gives position 1; asking 6 lands on position 2, which holds 8, so it gives -1;
    // asking 9 gives 3, the size, and also -1. The size is tested first because that position
    // cannot be read.
    morvane::ArrayView days(index);
    morvane::Column dates = index_field(days, S.s_date);
    npy_intp n_days = days.size();
    std::vector<npy_intp> positions;
    for (nb::handle date : dates_asked) {
        int64_t wanted = as_int64(date);
        npy_intp pos = lower_bound(dates, n_days, wanted);
        positions.push_back(pos == n_days || dates.as_int64(pos) != wanted ? -1 : pos);
    }
    return positions;
}

// The bars of the index's day at `pos`, through the plan, from an open "data".
nb::object read_day(nb::handle index, npy_intp pos, nb::handle dset_id, int64_t total, const ReadPlan& plan) {
    // line_no is the first row of a day, and the day ends where the next one starts, or at the end
    // of "data" for the last day. With line numbers 0, 240, 480 and 700 rows, position 1 covers
    // rows 240 to 479 and position 2 the 220 rows from 480.
    morvane::ArrayView days(index);
    morvane::Column lines = index_field(days, S.s_line_no);
    int64_t left = lines.as_int64(pos);
    int64_t right = pos + 1 < days.size() ? lines.as_int64(pos + 1) : total;
    // Keeps the range inside the dataset when the index and the data disagree. `left` is clamped
    // first because it is the lower bound for `right`, so the count cannot be negative. With line
    // numbers 240 and 480 but just 400 rows, the first day gives 160 rows and the next gives none.
    left = std::clamp<int64_t>(left, 0, total);
    right = std::clamp<int64_t>(right, left, total);
    npy_intp count = static_cast<npy_intp>(right - left);

    nb::object result = morvane::new_array(count, plan.result_dtype);
    // The NaNs go in before the read, which relies on HDF5 leaving alone the bytes that the memory
    // type does not name.
    if (plan.fill_limit_up) fill_nan(result, S.s_limit_up);
    if (plan.fill_limit_down) fill_nan(result, S.s_limit_down);
    // A day without rows skips the read and returns an empty array that still has the planned
    // type.
    if (count > 0) read_rows(dset_id, static_cast<npy_intp>(left), count, result, plan.memtype);
    return result;
}

// Each date's bars (None where the index lacks it), the file opened once for all of them.
nb::list read_days(nb::handle self, nb::handle order_book_id, nb::handle dates, nb::handle fields) {
    // The result has one entry per date, in the order asked; a repeated date is read again.
    // `dates` must have a length and allow iteration, which is why the callers pass a tuple.
    nb::list result;
    nb::object index = day_index(self, order_book_id);
    std::vector<npy_intp> positions;
    if (!index.is_none()) positions = day_positions(index, dates);
    bool any = false;
    for (npy_intp pos : positions) any = any || pos >= 0;
    // Also covers a missing index, where `positions` is empty. The file is not opened for bars in
    // this case, so unknown field names go unreported when no date is found.
    if (!any) {
        for (size_t k = 0, n = nb::len(dates); k < n; ++k) result.append(nb::none());
        return result;
    }
    nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
    morvane::with_context(call_h5_file(path), [&](nb::object f) -> nb::object {
        // A file that has an index but no "data" raises KeyError here rather than giving None.
        nb::object dset_id = open_data(f);
        int64_t total = dataset_rows(dset_id);
        // One plan serves all the dates, since they come from the same dataset with the same
        // fields.
        ReadPlan plan = plan_read(file_dtype(dset_id), fields);
        for (npy_intp pos : positions)
            result.append(pos < 0 ? nb::none() : read_day(index, pos, dset_id, total, plan));
        return nb::none();
    });
    return result;
}

nb::object Store_get_minute_bar(nb::handle self, nb::object order_book_id, nb::object date, nb::object fields) {
    return read_days(self, order_book_id, nb::make_tuple(date), fields)[0];
}

nb::list Store_get_minute_bars(nb::handle self, nb::object order_book_id, nb::object dates, nb::object fields) {
    // Copying into a tuple lets a generator be passed, as read_days may both count the dates and
    // walk them.
    PyObject* t = PySequence_Tuple(dates.ptr());
    if (!t) throw nb::python_error();
    return read_days(self, order_book_id, nb::steal(t), fields);
}

// Reads one row's datetime as uint64 and drops its last six decimal digits by integer division:
// 12345678901234 becomes 12345678.
nb::object datetime_of_row(nb::handle dset_id, npy_intp row, nb::handle memtype) {
    nb::object cell = morvane::new_array(1, nb::handle(S.dt_u8));
    read_rows(dset_id, row, 1, cell, memtype);
    uint64_t code = morvane::ArrayView(cell).column().as_uint64(0);
    return nb::int_(code / 1000000);
}

// Takes the range from the first and last rows of "data", not from the index, so it relies on the
// bars being stored in time order. With a single row both ends are the same.
nb::object Store_get_date_range(nb::handle self, nb::object order_book_id) {
    try {
        nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
        return morvane::with_context(call_h5_file(path), [](nb::object f) -> nb::object {
            nb::object dset_id = open_data(f);
            npy_intp total = dataset_rows(dset_id);
            // The first row is taken before its datetime is.
            if (total == 0) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
            // Checked before reading because the memory type names just this member, and the file
            // must have it to supply a value.
            if (!dtype_field(file_dtype(dset_id), S.s_datetime))
                raise(PyExc_ValueError, nb::str("no field of name datetime"));
            nb::handle mt(S.datetime_memtype);
            return nb::make_tuple(datetime_of_row(dset_id, 0, mt), datetime_of_row(dset_id, total - 1, mt));
        });
    } catch (nb::python_error& e) {
        // An instrument without a file gets the placeholder pair; an empty dataset or a missing
        // "data" still raises.
        if (is_runtime_error(e)) return nb::make_tuple(NO_DATA_DATE, NO_DATA_DATE);
        throw;
    }
}

nb::object Store_get_empty(nb::handle self, nb::object fields, nb::object instrument_type) {
    // The tuple makes a list of fields hashable for the memoized _get_empty.
    PyObject* t = PySequence_Tuple(fields.ptr());
    if (!t) throw nb::python_error();
    return self.attr(S.s_get_empty)(nb::steal(t), instrument_type);
}

// With no fields the instrument type's whole record is used. Otherwise the result is a record even
// for one field, unlike get_minute_bar, and it has the limits just when they are asked for. An
// unknown instrument type raises KeyError, while an unknown field gives None.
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

}  // namespace

void add_minute_stores(nb::module_& m, nb::handle dtype_map) {
    nb::object abstract = morvane::PyClass(m, "AbstractMinBarStore")
        .method("get_minute_bar", &Abstract_get_minute_bar, "order_book_id"_a.none(), "date"_a.none(), "fields"_a.none())
        .method("get_date_range", &Abstract_get_date_range, "order_book_id"_a.none())
        .method("get_empty", &Abstract_get_empty, "fields"_a.none(), "instrument_type"_a.none())
        .finish();

    // The methods above reach the three memoized members by name through self, so these names must
    // match the strings interned in init_state; calling the C++ functions directly would bypass
    // the memo.
    morvane::PyClass(m, "H5MinBarStore", nb::make_tuple(abstract))
        .init(&Store_init, "directory"_a.none(), "dtypes_map"_a.none() = dtype_map)
        .memoized("_get_h5_file_path", nb::int_(1024), &Store_get_h5_file_path, "order_book_id"_a.none())
        .memoized("_get_index", nb::none(), &Store_get_index, "order_book_id"_a.none())
        .method("get_minute_bar", &Store_get_minute_bar, "order_book_id"_a.none(), "date"_a.none(), "fields"_a.none())
        .method("get_minute_bars", &Store_get_minute_bars, "order_book_id"_a.none(), "dates"_a.none(),
                "fields"_a.none())
        .method("get_date_range", &Store_get_date_range, "order_book_id"_a.none())
        .method("get_empty", &Store_get_empty, "fields"_a.none(), "instrument_type"_a.none())
        .memoized("_get_empty", nb::none(), &Store__get_empty, "fields"_a.none(), "instrument_type"_a.none())
        .finish();
}

}  // namespace depot
