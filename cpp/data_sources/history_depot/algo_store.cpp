// Algorithm bars: daily VWAP, TWAP and volume of an intraday window,
// computed from the minute files into one HDF5 file per window and kept up to
// date under that file's lock.
#include "hdf5_rows.hpp"
#include "tick_record.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace depot {
namespace {

nb::object h5py_open(nb::handle path, const char* mode) { return nb::borrow(S.h5py_File)(path, mode); }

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

nb::object Algo_get_algo_file_path(nb::handle self, nb::object start_min, nb::object end_min) {
    nb::str name = morvane::format("algo_{}_{}.h5", start_min, end_min);
    return nb::borrow(S.os_path_join)(self.attr("_path"), name);
}

// One field of a whole dataset, read alone.
nb::object read_field(nb::handle dataset, const char* name) {
    return dataset.attr("fields")(name)[nb::tuple()];
}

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
        for (npy_intp i = 0; i < n_min; ++i) up_to_last += dates.as_int64(i) <= last_stored;
        if (up_to_last != n_stored) return first_day;
        if (last_stored < dates.as_int64(n_min - 1)) {
            npy_intp pos = lower_bound(dates, n_min, last_stored);
            // The stored days must end on a minute day to be extended after it.
            if (dates.as_int64(pos) != last_stored) return first_day;
            return nb::int_(dates.as_int64(pos + 1));
        }
        return nb::none();
    });
}

void Algo_append(nb::object origin, nb::object new_records) {
    Py_ssize_t origin_len = nb::cast<Py_ssize_t>(origin.attr("shape")[0]);
    Py_ssize_t new_len = static_cast<Py_ssize_t>(nb::len(new_records));
    origin.attr("resize")(origin_len + new_len, "axis"_a = 0);
    origin[nb::slice(nb::int_(origin_len), nb::int_(origin_len + new_len), nb::none())] = new_records;
}

// numpy's pairwise summation, so that sums match a frame's sum() bit for bit.
double pairwise_sum(const double* a, size_t n) {
    if (n < 8) {
        double r = -0.0;
        for (size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// Sum with missing values skipped, as a frame's sum() gives it.
double nan_sum(std::vector<double> v) {
    for (double& x : v)
        if (std::isnan(x)) x = 0.0;
    return v.empty() ? 0.0 : pairwise_sum(v.data(), v.size());
}

double nan_mean(const std::vector<double>& v) {
    size_t count = 0;
    for (double x : v) count += !std::isnan(x);
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return nan_sum(v) / static_cast<double>(count);
}

// A grouped sum, compensated as the frame's group sum is.
double kahan_nan_sum(const std::vector<double>& v) {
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

struct WindowBars {
    std::vector<double> high, low, turnover, volume, close;
};

double as_multiplier(nb::handle m) {
    double v = PyFloat_AsDouble(m.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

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
    double vwap, twap, volume;
};

nb::object Algo_update(nb::handle self, nb::object instrument, nb::object start_min, nb::object end_min,
                       nb::object update_start_date) {
    nb::object start_date = require_int("_update", "update_start_date", update_start_date);
    nb::object order_book_id = instrument.attr("order_book_id");
    nb::object min_file = self.attr("_file_map").attr("get")(order_book_id);
    if (min_file.is_none() || !truthy(min_file)) return nb::none();
    morvane::host_logger("user_system_log").attr("info")(morvane::format("正在计算算法单数据，请稍后（{}）.", order_book_id));

    int64_t first_date = clamped_date(start_date);
    bool from_first_day = false;
    std::vector<int64_t> kept_dates, kept_lines;
    nb::object data;
    morvane::with_context(h5py_open(min_file, "r"), [&](nb::object f) -> nb::object {
        nb::object index = f[nb::str("index")][nb::tuple()];
        morvane::ArrayView days(index);
        morvane::Column dates = index_field(days, S.s_date), lines = index_field(days, S.s_line_no);
        from_first_day = days.size() > 0 && first_date <= dates.as_int64(0);
        for (npy_intp i = 0; i < days.size(); ++i) {
            if (dates.as_int64(i) < first_date) continue;
            kept_dates.push_back(dates.as_int64(i));
            kept_lines.push_back(lines.as_int64(i));
        }
        if (kept_dates.empty()) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
        nb::object fields = nb::borrow(S.algo_read_fields);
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
        WindowBars& g = groups[day_of_row[r]];
        g.high.push_back(high.as_double(r));
        g.low.push_back(low.as_double(r));
        g.turnover.push_back(turnover.as_double(r));
        g.volume.push_back(volume.as_double(r));
        g.close.push_back(close.as_double(r));
    }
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
    for (npy_intp k = 0; k < n; ++k) {
        int64_t day = kept_dates[static_cast<size_t>(k)];
        auto it = per_day.find(day);
        put_int(c_date, k, day);
        c_vwap.put_double(k, it == per_day.end() ? nan : it->second.vwap);
        c_twap.put_double(k, it == per_day.end() ? nan : it->second.twap);
        double vol = it == per_day.end() ? 0.0 : it->second.volume;
        put_int(c_volume, k, vol > 0 ? truncate_to_int(vol) : 0);
    }

    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    morvane::with_context(h5py_open(algo_file, "a"), [&](nb::object f) -> nb::object {
        if (contains(f, order_book_id)) {
            nb::object dset = f[order_book_id];
            Py_ssize_t stored = nb::cast<Py_ssize_t>(dset.attr("shape")[0]);
            // A computation from the first minute day replaces the dataset
            // whole, whatever an interrupted append left in it (rows dated 0).
            bool replace = from_first_day || stored == 0 ||
                           as_index_int(dset.attr("fields")("date")[nb::int_(stored - 1)]) >= first_date;
            if (replace) f.attr("__delitem__")(order_book_id);
        }
        if (contains(f, order_book_id)) {
            self.attr("_append")(f[order_book_id], records);
        } else {
            nb::tuple maxshape = nb::make_tuple(nb::none());
            f.attr("create_dataset")(order_book_id, "data"_a = records, "chunks"_a = true, "compression"_a = 9,
                                     "shuffle"_a = false, "maxshape"_a = maxshape);
        }
        return nb::none();
    });
    return nb::none();
}

[[noreturn]] void raise_chained(PyObject* type, nb::handle text, nb::python_error& cause) {
    PyObject* exc = PyObject_CallOneArg(type, text.ptr());
    if (!exc) throw nb::python_error();
    PyException_SetCause(exc, Py_NewRef(cause.value().ptr()));
    PyException_SetContext(exc, Py_NewRef(cause.value().ptr()));
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

nb::object Algo_get_bars(nb::handle self, nb::object instrument, nb::object start_min, nb::object end_min) {
    nb::object order_book_id = instrument.attr("order_book_id");
    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_file = self.attr("_file_map").attr("get")(order_book_id);
    if (min_file.is_none() || !truthy(min_file) || !truthy(nb::borrow(S.os_path_exists)(min_file)))
        raise(PyExc_RuntimeError,
              morvane::format("算法单异常：分钟线数据不存在，请更新数据 brunvik update-data --minbar {}", order_book_id));
    try {
        nb::object lock = host_attr("FileLock")(algo_file + nb::str(".lock"));
        return morvane::with_context(lock, [&](nb::object) -> nb::object {
            nb::object update_start_date = self.attr("_get_update_start_date")(order_book_id, start_min, end_min);
            if (!update_start_date.is_none())
                self.attr("_update")(instrument, start_min, end_min, update_start_date);
            return morvane::with_context(host_attr("h5_file")(algo_file, "mode"_a = "r"), [&](nb::object f) {
                return nb::object(f[order_book_id][nb::tuple()]);
            });
        });
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(host_attr("Timeout"))) throw;
        raise_chained(PyExc_OSError, nb::str("算法单文件更新失败，请检查文件是否被占用: ") + nb::str(algo_file), e);
    }
}

}  // namespace

void add_algo_store(nb::module_& m) {
    nb::module_ filelock = nb::module_::import_("filelock");
    m.attr("FileLock") = filelock.attr("FileLock");
    m.attr("Timeout") = filelock.attr("Timeout");
    nb::dict algo_types;
    algo_types["date"] = "<u4";
    algo_types["VWAP"] = "<f8";
    algo_types["TWAP"] = "<f8";
    algo_types["volume"] = "<u8";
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

}  // namespace depot
