// Ticks of one instrument and day from a folder of HDF5 tick files, one
// file per instrument and one dataset per day, prices stored times 10000.
#include "hdf5_rows.hpp"
#include "tick_record.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace depot {
namespace {

void Ticks_init(nb::handle self, nb::object h5_tick_path) { self.attr("_path") = h5_tick_path; }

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

// One field converted in C++: new_ticks[name] = ticks[name] / divisor.
struct Scaling {
    morvane::Column src, dest;
    double divisor;
};

// Rows of the stored ticks converted at a time: each field's pass over a
// block finds the block's records still in the cache.
constexpr npy_intp BLOCK_ROWS = 256;

void convert_blocks(const std::vector<Scaling>& scalings, npy_intp rows) {
    for (npy_intp row0 = 0; row0 < rows; row0 += BLOCK_ROWS) {
        npy_intp n = std::min(BLOCK_ROWS, rows - row0);
        for (Scaling s : scalings) {
            s.src.base += row0 * s.src.stride;
            s.dest.base += row0 * s.dest.stride;
            convert_column(s.src, s.dest, n, s.divisor);
        }
    }
}

// new_ticks[name] = ticks[name] / divisor; a field the file lacks stays zero.
// Plain numeric fields are left in `scalings` for convert_blocks.
void scale_tick_field(nb::handle ticks, nb::handle new_ticks, nb::handle name, nb::handle divisor,
                      std::vector<Scaling>& scalings) {
    if (is_plain_structured(ticks)) {
        morvane::ArrayView src_view(ticks), dest_view(new_ticks);
        morvane::Column src, dest;
        if (!src_view.find_field(name, src)) return;
        if (dest_view.find_field(name, dest) && loadable(src) && loadable(dest) && dest.kind != 'b' &&
            !PyDataType_HASFIELDS(src.dtype) && !PyDataType_HASSUBARRAY(src.dtype)) {
            double d = PyFloat_AsDouble(divisor.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            scalings.push_back(Scaling{src, dest, d});
            return;
        }
    }
    try {
        // A numpy float64 divisor, not a Python float: numpy would keep a
        // half-float column in half precision for the weaker Python float.
        nb::object quotient = ticks[name] / nb::handle(S.dt_f8).attr("type")(divisor);
        morvane::Column dest;
        if (morvane::ArrayView(new_ticks).find_field(name, dest) &&
            put_float_codes(quotient, dest, static_cast<npy_intp>(nb::len(new_ticks))))
            return;
        new_ticks[name] = quotient;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

// Largest buffer kept between calls; an unusually long day gets its own.
constexpr npy_intp MAX_SCRATCH_BYTES = npy_intp{16} << 20;

// Room for a day's rows as stored, kept between calls: the rows are only
// converted from it, and fresh pages for every day cost more than the read.
nb::object scratch_rows(npy_intp n, nb::handle dtype) {
    auto* d = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    if (S.tick_scratch) {
        auto* a = reinterpret_cast<PyArrayObject*>(S.tick_scratch);
        if (PyArray_DIM(a, 0) >= n && PyArray_EquivTypes(PyArray_DESCR(a), d))
            return morvane::steal_or_throw(PySequence_GetSlice(S.tick_scratch, 0, n));
    }
    nb::object rows = morvane::new_array(n, dtype);
    if (n * static_cast<npy_intp>(PyDataType_ELSIZE(d)) <= MAX_SCRATCH_BYTES) {
        Py_XDECREF(S.tick_scratch);
        S.tick_scratch = keep(nb::object(rows));
    }
    return rows;
}

// A day's rows as stored, or null when h5py's own read must convert them.
nb::object read_stored(nb::handle dset_id) {
    StoredLayout l = stored_layout(dset_id);
    if (l.rows < 0) return nb::object();
    nb::object rows = scratch_rows(l.rows, l.dtype);
    if (l.rows > 0) read_rows(dset_id, 0, l.rows, rows, l.type);
    return rows;
}

// The record type of the loader's DTYPES, rebuilt only when they change.
nb::object tick_dtype(nb::handle dtypes) {
    nb::object spec = morvane::steal_or_throw(PySequence_Tuple(dtypes.ptr()));
    if (S.tick_spec) {
        int eq = PyObject_RichCompareBool(spec.ptr(), S.tick_spec, Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::borrow(S.tick_dtype);
    }
    nb::object dtype = make_dtype(dtypes);
    Py_XDECREF(S.tick_spec);
    Py_XDECREF(S.tick_dtype);
    S.tick_spec = keep(spec);
    S.tick_dtype = keep(dtype);
    return dtype;
}

nb::object zeros(npy_intp n, nb::handle dtype) {
    nb::object a = morvane::new_array(n, dtype);
    auto* arr = reinterpret_cast<PyArrayObject*>(a.ptr());
    std::memset(PyArray_DATA(arr), 0, static_cast<size_t>(PyArray_NBYTES(arr)));
    return a;
}

nb::object Ticks_get_ticks_by_date(nb::handle self, nb::object order_book_id, nb::object date) {
    nb::object path = self.attr(S.s_get_h5_file_path)(order_book_id);
    nb::object fields = self.attr("FIELDS");
    nb::object dtype = tick_dtype(self.attr("DTYPES"));
    nb::str name(date);
    return morvane::with_context(call_h5_file(path), [&](nb::object f) -> nb::object {
        nb::object ticks;
        try {
            ticks = read_stored(open_dataset(f, name.attr("encode")()));
            if (!ticks.is_valid()) ticks = f[name][nb::tuple()];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            if (!is_listed(f, name)) return nb::none();
            raise_unreadable(e, nb::str("day {}").attr("format")(name));
        }
        nb::object new_ticks = zeros(static_cast<npy_intp>(nb::len(ticks)), dtype);
        std::vector<Scaling> scalings;
        for (nb::handle triple : fields) scale_tick_field(ticks, new_ticks, triple[0], triple[2], scalings);
        convert_blocks(scalings, static_cast<npy_intp>(nb::len(ticks)));
        // the memo hands out this one array: a write into it would change every tick built over it
        PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(new_ticks.ptr()), NPY_ARRAY_WRITEABLE);
        return new_ticks;
    });
}

}  // namespace

void add_h5_ticks_loader(nb::module_& m) {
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
}

}  // namespace depot
