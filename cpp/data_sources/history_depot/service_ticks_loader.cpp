// Ticks of one instrument and day from the market-data service: the raw
// client call first, and the general price query once that has failed.
#include "tick_record.hpp"

#include "common/date_codes.hpp"

#include <vector>

namespace depot {
namespace {

// The code is plain decimal arithmetic on the Python attributes: 15 March 2024 gives 2024 * 10000
// + 3 * 100 + 15 = 20240315.
nb::object date_to_number(nb::object dt) {
    nb::object y = dt.attr("year"), m = dt.attr("month"), d = dt.attr("day");
    return y * nb::int_(10000) + m * nb::int_(100) + d;
}

// Builds HHMMSSmmm, with the hour's leading zero lost: 09:31:05.250000 gives 90000000 + 3100000 +
// 5000 + 250.0 = 93105250.0.
nb::object time_to_number(nb::object dt) {
    nb::object whole = dt.attr("hour") * nb::int_(10000000) + dt.attr("minute") * nb::int_(100000) +
                       dt.attr("second") * nb::int_(1000);
    // True division keeps what lies below a millisecond and makes the sum a float: 250500
    // microseconds add 250.5.
    PyObject* frac = PyNumber_TrueDivide(dt.attr("microsecond").ptr(), nb::int_(1000).ptr());
    if (!frac) throw nb::python_error();
    return whole + nb::steal(frac);
}

void Korvo_init(nb::handle self) { morvane::log("system_log", "debug", "KorvoTicksLoader initiated"); }

// Only an exception leads to the price query. A None from get_data_by_client, its answer for a day
// without data, is returned as it is.
nb::object Korvo_get_ticks_by_date(nb::handle self, nb::object order_book_id, nb::object date) {
    try {
        return self.attr("get_data_by_client")(order_book_id, date);
    } catch (nb::python_error& e) {
        // Interrupts and exits are the user's, not a sign that the raw call changed.
        if (!e.matches(PyExc_Exception)) throw;
    }
    morvane::log("system_log", "info", "The underlying layer of korvoc has changed and the data will be obtained through api");
    nb::object by_api = self.attr("get_ticks_by_api");
    // The attribute set on this loader hides the class's method, so its later calls go straight to
    // the price query. It is set before the query runs, so the switch holds even if that query
    // raises.
    self.attr("get_ticks_by_date") = by_api;
    return by_api(order_book_id, date);
}

// Asks for one day by passing the date as both start and end, decodes one buffer per field, then
// copies the columns into a single record array.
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
    npy_intp rows = -1;
    for (nb::handle name : names) {
        nb::object spec = buffers[name];
        // Each field's entry is the sequence of positional arguments for the frombuffer call,
        // hence the tuple.
        PyObject* args = PySequence_Tuple(spec.ptr());
        if (!args) throw nb::python_error();
        PyObject* col = PyObject_Call(S.np_frombuffer, args, nullptr);
        Py_DECREF(args);
        if (!col) throw nb::python_error();
        columns.push_back(nb::steal(col));
        npy_intp n = static_cast<npy_intp>(nb::len(columns.back()));
        // The shortest column sets the row count, so no copy reads past a buffer's end: lengths
        // 100, 100 and 98 give 98 rows. The initial -1 means no column has been seen yet.
        rows = rows < 0 ? n : std::min(rows, n);
    }
    if (rows < 0) rows = 0;

    nb::object result = morvane::new_array(rows, make_dtype(self.attr("DTYPES")));
    morvane::ArrayView out(result);
    // Both loops walk FIELD_NAMES in the same order, so k pairs each name with its decoded column.
    size_t k = 0;
    for (nb::handle name : names) {
        nb::handle col = columns[k++];
        morvane::ArrayView in(col);
        morvane::Column src = in.column(), dest = out.field(name);
        // Boolean fields are left to numpy, because copy_column has no case for them and would
        // write them as floats.
        if (loadable(src) && loadable(dest) && dest.kind != 'b') {
            copy_column(src, dest, rows);
        } else {
            // Cut to the common length, as numpy refuses to assign a longer column to the field.
            nb::object head = col[nb::slice(nb::int_(0), nb::int_(rows), nb::none())];
            if (!put_float_codes(head, dest, rows)) result[name] = head;
        }
    }
    return result;
}

// Date and time codes of a datetime column without NaT.
void tick_codes(nb::handle stamps, std::vector<uint32_t>& dates, std::vector<uint32_t>& times) {
    nb::object series = nb::borrow(stamps);
    nb::object accessor = series.attr("dt");
    // Dropping the zone keeps the local wall clock, so the codes show local time and not UTC.
    if (!accessor.attr("tz").is_none()) series = accessor.attr("tz_localize")(nb::none());
    // The cast to nanoseconds comes before the integer view, so a column in another unit still
    // fits NS_PER_DAY.
    nb::object ns = series.attr("to_numpy")().attr("astype")("datetime64[ns]").attr("view")("i8");
    morvane::ArrayView view(ns);
    morvane::Column c = view.column();
    npy_intp n = view.size();
    dates.resize(static_cast<size_t>(n));
    times.resize(static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
        int64_t v = c.as_int64(i);
        // Flooring keeps the time of day non-negative before 1970: -1 ns falls on day -1, at
        // 23:59:59.999.
        int64_t day = morvane::floor_div(v, morvane::NS_PER_DAY);
        int64_t in_day = morvane::floor_mod(v, morvane::NS_PER_DAY);
        morvane::CivilDate d = morvane::civil_from_days(day);
        dates[static_cast<size_t>(i)] = static_cast<uint32_t>(morvane::date_code(
            static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day)));
        // Anything below a millisecond is cut off. 34265250 ms is 34265 s, or 9 h 31 min 5 s, and
        // gives 93105250.
        int64_t ms = in_day / 1000000;
        int64_t secs = ms / 1000;
        times[static_cast<size_t>(i)] = static_cast<uint32_t>(
            secs / 3600 * 10000000 + secs / 60 % 60 * 100000 + secs % 60 * 1000 + ms % 1000);
    }
}

nb::object Korvo_get_ticks_by_api(nb::handle self, nb::object order_book_id, nb::object date) {
    nb::object frame = korvoc().attr("get_price")(order_book_id, date, date, "tick");
    if (frame.is_none()) return nb::none();
    nb::object df = frame.attr("reset_index")();
    nb::object stamps = df.attr("datetime");
    // A row without a timestamp is no tick: it is left out, not dated 0.
    nb::object stamped = stamps.attr("notna")();
    // The stamps are read again after the filter so that they match the remaining rows one to one;
    // tick_codes relies on there being no NaT.
    if (!truthy(stamped.attr("all")())) {
        df = df[stamped];
        stamps = df.attr("datetime");
    }
    nb::object names = self.attr("FIELD_NAMES");
    nb::object result = morvane::new_array(static_cast<npy_intp>(nb::len(df)), make_dtype(self.attr("DTYPES")));

    std::vector<uint32_t> dates, times;
    tick_codes(stamps, dates, times);
    nb::object columns = df.attr("columns");
    morvane::ArrayView out(result);
    for (nb::handle name : names) {
        bool is_date = same_name(name, S.s_date), is_time = same_name(name, S.s_time);
        if (is_date || is_time) {
            const std::vector<uint32_t>& codes = is_date ? dates : times;
            morvane::Column dest = out.field(name);
            for (size_t i = 0; i < codes.size(); ++i) put_int(dest, static_cast<npy_intp>(i), codes[i]);
            continue;
        }
        // Only open_interest may be absent, and then reads 0; another missing column raises at the
        // lookup below.
        if (same_name(name, S.s_open_interest) && !contains(columns, name)) {
            morvane::Column dest = out.field(name);
            for (npy_intp i = 0; i < out.size(); ++i) dest.put_double(i, 0.0);
            continue;
        }
        result[name] = df[name].attr("to_numpy")();
    }
    return result;
}

}  // namespace

void add_service_ticks_loader(nb::module_& m) {
    nb::object lru_cache = nb::module_::import_("travik.utils.functools").attr("lru_cache");
    m.attr("date_to_number") = lru_cache(1024)(nb::cpp_function(&date_to_number, nb::name("date_to_number"), "dt"_a.none()));
    m.attr("time_to_number") = lru_cache(1024)(nb::cpp_function(&time_to_number, nb::name("time_to_number"), "dt"_a.none()));
    nb::list korvo_fields = tick_fields();
    // The methods find each other and the field tables by these attribute names through self, so
    // renaming one here means changing the lookups above as well.
    morvane::PyClass(m, "KorvoTicksLoader")
        .attr("DISH_COUNT", DISH_COUNT)
        .attr("DTYPES", tick_dtypes(korvo_fields))
        .attr("FIELD_NAMES", tick_names(korvo_fields))
        .init(&Korvo_init)
        .method("get_ticks_by_date", &Korvo_get_ticks_by_date, "order_book_id"_a.none(), "date"_a.none())
        .method("get_data_by_client", &Korvo_get_data_by_client, "order_book_id"_a.none(), "date"_a.none())
        .method("get_ticks_by_api", &Korvo_get_ticks_by_api, "order_book_id"_a.none(), "date"_a.none())
        .finish();
}

}  // namespace depot
