// Ticks of one instrument and day from a folder of HDF5 tick files, one
// file per instrument and one dataset per day, prices stored times 10000.
#include "tick_record.hpp"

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

// new_ticks[name] = ticks[name] / divisor; a field the file lacks stays zero.
void scale_tick_field(nb::handle ticks, nb::handle new_ticks, nb::handle name, nb::handle divisor) {
    if (is_plain_structured(ticks)) {
        morvane::ArrayView src_view(ticks), dest_view(new_ticks);
        morvane::Column src, dest;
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
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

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
        nb::object new_ticks = nb::borrow(S.np_zeros)(nb::len(ticks), dtype);
        for (nb::handle triple : fields) scale_tick_field(ticks, new_ticks, triple[0], triple[2]);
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
