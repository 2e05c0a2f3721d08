// Algorithm bars: daily VWAP, TWAP and volume of an intraday window,
// computed from the minute files into one HDF5 file per window and kept up to
// date under that file's lock.
#include "hdf5_rows.hpp"
#include "tick_record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace depot {
namespace {

nb::object h5py_open(nb::handle path, const char* mode) { return nb::borrow(S.h5py_File)(path, mode); }

// HDF5 changes a file in place, data first and its own bookkeeping last,
// reusing freed space: a writer killed midway can leave a file that reads
// cleanly with wrong rows. So a window file is changed only while its marker
// exists, made before the first write and removed once the file is closed; a
// file found with its marker is never trusted. The kernel keeps them in
// order across a kill; syncing them against a power cut as well would slow a
// first request by a fifth.
nb::object marker_of(nb::handle algo_file) { return algo_file + nb::str(".writing"); }

void begin_write(nb::handle algo_file) { make_marker(marker_of(algo_file)); }

void end_write(nb::handle algo_file) { os_module().attr("unlink")(marker_of(algo_file)); }

// Under the lock: a window file whose last change never finished is set
// aside, so its bars are computed anew. True when a marker was found.
bool set_aside_if_interrupted(nb::handle algo_file) {
    nb::object marker = marker_of(algo_file);
    if (!truthy(nb::borrow(S.os_path_exists)(marker))) return false;
    if (truthy(nb::borrow(S.os_path_exists)(algo_file))) {
        nb::object aside = set_aside(algo_file);
        morvane::log("user_system_log", "warning", "算法单文件上次写入未完成，已移至 {} 并重新计算.", aside);
    }
    os_module().attr("unlink")(marker);
    return true;
}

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

nb::object read_index(nb::handle f) { return read_whole(f, nb::str("index")); }

// An instrument's algorithm bars, all rows; the dataset's lookup error when
// the file has none.
nb::object read_records(nb::handle f, nb::handle order_book_id) {
    if (!PyUnicode_Check(order_book_id.ptr())) return f[order_book_id][nb::tuple()];
    return read_whole(f, order_book_id);
}

// The first minute day to compute from, the day after the last stored one,
// or None when the stored days are complete.
nb::object decide(nb::handle index, nb::handle algo_file, nb::handle order_book_id) {
    morvane::ArrayView minute(index);
    morvane::Column dates = index_field(minute, S.s_date);
    npy_intp n_min = minute.size();
    if (n_min == 0) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
    nb::object first_day = nb::int_(dates.as_int64(0));
    if (!truthy(nb::borrow(S.os_path_exists)(algo_file))) return first_day;

    return morvane::with_context(h5py_open(algo_file, "r"), [&](nb::object f) -> nb::object {
        if (!contains(f, order_book_id)) return first_day;
        nb::object records = read_records(f, order_book_id);
        morvane::ArrayView stored(records);
        npy_intp n_stored = stored.size();
        // An empty dataset has no last day to extend from.
        if (n_stored == 0) return first_day;
        int64_t last_stored = index_field(stored, S.s_date).as_int64(n_stored - 1);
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

nb::object Algo_get_update_start_date(nb::handle self, nb::object order_book_id, nb::object start_min,
                                      nb::object end_min) {
    nb::object min_file = self.attr("_file_map")[order_book_id];
    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object index = morvane::with_context(h5py_open(min_file, "r"), [](nb::object f) { return read_index(f); });
    return decide(index, algo_file, order_book_id);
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
double nan_sum(const double* a, size_t n) {
    if (std::none_of(a, a + n, [](double x) { return std::isnan(x); })) return n == 0 ? 0.0 : pairwise_sum(a, n);
    std::vector<double> v(a, a + n);
    for (double& x : v)
        if (std::isnan(x)) x = 0.0;
    return pairwise_sum(v.data(), n);
}

double nan_mean(const double* a, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += !std::isnan(a[i]);
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return nan_sum(a, n) / static_cast<double>(count);
}

// A grouped sum, compensated as the frame's group sum is.
double kahan_nan_sum(const double* a, size_t n) {
    double sum = 0.0, comp = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double x = a[i];
        if (std::isnan(x)) continue;
        double y = x - comp;
        double t = sum + y;
        comp = (t - sum) - y;
        sum = t;
    }
    return sum;
}

// The five columns of some window bars, in row order.
struct WindowBars {
    std::vector<double> high, low, turnover, volume, close;

    void append(const WindowBars& from, size_t begin, size_t end) {
        for (auto [to, src] : {std::pair{&high, &from.high}, {&low, &from.low}, {&turnover, &from.turnover},
                               {&volume, &from.volume}, {&close, &from.close}})
            to->insert(to->end(), src->begin() + static_cast<std::ptrdiff_t>(begin),
                       src->begin() + static_cast<std::ptrdiff_t>(end));
    }
};

// Rows [begin, end) of some window bars: one trading day's.
struct DayBars {
    const WindowBars* bars;
    size_t begin, end;

    size_t size() const { return end - begin; }
    const double* col(const std::vector<double>& c) const { return c.data() + begin; }
};

double as_multiplier(nb::handle m) {
    double v = PyFloat_AsDouble(m.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

double vwap(const DayBars& d, double multiplier) {
    size_t n = d.size();
    const double *high = d.col(d.bars->high), *low = d.col(d.bars->low);
    bool flat = n > 0;
    for (size_t i = 0; i < n && flat; ++i) flat = high[i] == low[i];
    for (size_t i = 1; i < n && flat; ++i) flat = high[i] == high[0];
    if (flat) return high[0];
    nb::object q = nb::borrow(S.safe_div)(nb::float_(nan_sum(d.col(d.bars->turnover), n)),
                                          nb::float_(nan_sum(d.col(d.bars->volume), n)));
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

constexpr int64_t NO_DAY = INT64_MIN;

// Trading date of every bar from the first kept line on: each kept day
// labels the row of its first line (the later of two days on one line
// wins), then dates run forward.
std::vector<int64_t> trading_days(const std::vector<int64_t>& kept_dates, const std::vector<int64_t>& kept_lines,
                                  npy_intp rows) {
    const int64_t first_line = kept_lines[0];
    std::vector<int64_t> day_of_row(static_cast<size_t>(rows), NO_DAY);
    for (size_t k = 0; k < kept_dates.size(); ++k) {
        int64_t pos = kept_lines[k] - first_line;
        if (pos >= 0 && pos < rows) day_of_row[static_cast<size_t>(pos)] = kept_dates[k];
    }
    for (npy_intp r = 1; r < rows; ++r)
        if (day_of_row[r] == NO_DAY) day_of_row[r] = day_of_row[r - 1];
    return day_of_row;
}

// A float column read at full speed when it is native float64.
struct DoubleColumn {
    morvane::Column c;
    bool native;

    explicit DoubleColumn(const morvane::Column& col)
        : c(col), native(col.kind == 'f' && col.size == 8 && !col.swapped) {}
    double at(npy_intp i) const { return native ? c.raw<double>(i) : c.as_double(i); }
};

// The window bars of every trading day, gathered block by block into one
// set of columns in row order, with the run of rows each day's bars form
// (one run a day, unless the index's lines go back).
struct WindowGroups {
    struct Run {
        int64_t day;
        size_t begin, end;
    };
    int64_t start = 0, end = 0;  // HHMMSS bounds, both included
    std::vector<int64_t> day_of_row;
    WindowBars bars;
    std::vector<Run> runs;
    size_t in_window = 0;

    // Rows [row0, row0 + block.size()) of the bars. The window is applied on
    // each bar's own calendar date.
    void add(const morvane::ArrayView& block, npy_intp row0) {
        morvane::Column dt = block.field(S.s_datetime);
        const bool dt_native = dt.kind == 'u' && dt.size == 8 && !dt.swapped;
        DoubleColumn close(block.field(nb::str("close"))), volume(block.field(S.s_volume)),
            turnover(block.field(nb::str("total_turnover"))), high(block.field(nb::str("high"))),
            low(block.field(nb::str("low")));
        for (npy_intp i = 0; i < block.size(); ++i) {
            int64_t code = static_cast<int64_t>(dt_native ? dt.raw<uint64_t>(i) : dt.as_uint64(i));
            int64_t base = code / 1000000 * 1000000;
            if (code < base + start || code > base + end) continue;
            ++in_window;
            int64_t day = day_of_row[static_cast<size_t>(row0 + i)];
            if (day == NO_DAY) continue;
            size_t at = bars.high.size();
            if (runs.empty() || runs.back().day != day) runs.push_back(Run{day, at, at});
            runs.back().end = at + 1;
            bars.high.push_back(high.at(i));
            bars.low.push_back(low.at(i));
            bars.turnover.push_back(turnover.at(i));
            bars.volume.push_back(volume.at(i));
            bars.close.push_back(close.at(i));
        }
    }
};

// Bars read per block: about a megabyte of records, so a block stays in the
// cache while it is reduced and no year of bars is held at once.
constexpr npy_intp BLOCK_BYTES = npy_intp{1} << 20;

// Gathers rows [first_line, end) of "data": whole stored records read block
// by block where they read without a conversion, else h5py's read of the six
// fields.
void gather_bars(nb::handle f, int64_t first_line, WindowGroups& w, const std::vector<int64_t>& kept_dates,
                 const std::vector<int64_t>& kept_lines) {
    nb::object dset_id = open_data(f);
    StoredLayout l = stored_layout(dset_id);
    bool has_fields = l.rows >= 0;
    for (nb::handle name : nb::borrow(S.algo_read_fields))
        has_fields = has_fields && dtype_field(l.dtype, name) != nullptr;
    if (first_line < 0 || !has_fields) {
        nb::object data = f[nb::str("data")].attr("fields")(nb::borrow(S.algo_read_fields));
        nb::object bars = data[nb::slice(nb::int_(first_line), nb::none(), nb::none())];
        morvane::ArrayView view(bars);
        w.day_of_row = trading_days(kept_dates, kept_lines, view.size());
        w.add(view, 0);
        return;
    }
    npy_intp rows = l.rows - static_cast<npy_intp>(std::min<int64_t>(first_line, l.rows));
    w.day_of_row = trading_days(kept_dates, kept_lines, rows);
    npy_intp itemsize = static_cast<npy_intp>(PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr*>(l.dtype.ptr())));
    npy_intp block_rows = std::max<npy_intp>(1, BLOCK_BYTES / std::max<npy_intp>(1, itemsize));
    nb::object block = morvane::new_array(std::min(block_rows, rows), l.dtype);
    for (npy_intp row0 = 0; row0 < rows; row0 += block_rows) {
        npy_intp n = std::min(block_rows, rows - row0);
        nb::object part = n == block_rows ? block : morvane::steal_or_throw(PySequence_GetSlice(block.ptr(), 0, n));
        read_rows(dset_id, static_cast<npy_intp>(first_line) + row0, n, part, l.type);
        w.add(morvane::ArrayView(part), row0);
    }
}

// One record per kept day: its window aggregates, NaN prices and volume 0
// for a day without window bars.
nb::object day_records(nb::handle instrument, const std::vector<int64_t>& kept_dates, WindowGroups& w) {
    // A day met in more than one run (an index whose lines go back) has its
    // runs joined in row order first.
    std::map<int64_t, std::vector<size_t>> runs_of_day;
    for (size_t k = 0; k < w.runs.size(); ++k) runs_of_day[w.runs[k].day].push_back(k);
    std::map<int64_t, DayAggregate> per_day;
    std::vector<WindowBars> joined;
    joined.reserve(runs_of_day.size());
    for (auto& [day, run_ids] : runs_of_day) {
        DayBars bars{&w.bars, w.runs[run_ids[0]].begin, w.runs[run_ids[0]].end};
        if (run_ids.size() > 1) {
            joined.emplace_back();
            for (size_t k : run_ids) joined.back().append(w.bars, w.runs[k].begin, w.runs[k].end);
            bars = DayBars{&joined.back(), 0, joined.back().high.size()};
        }
        double multiplier = as_multiplier(instrument.attr("contract_multiplier"));
        size_t n = bars.size();
        per_day[day] = DayAggregate{vwap(bars, multiplier), nan_mean(bars.col(bars.bars->close), n),
                                    kahan_nan_sum(bars.col(bars.bars->volume), n)};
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
    return records;
}

// The records into the open window file: appended after the stored days, or
// replacing the dataset.
void write_records(nb::handle self, nb::handle out, nb::handle order_book_id, nb::handle records,
                   bool from_first_day, int64_t first_date) {
    if (contains(out, order_book_id)) {
        nb::object dset = out[order_book_id];
        Py_ssize_t stored = nb::cast<Py_ssize_t>(dset.attr("shape")[0]);
        // A computation from the first minute day replaces the dataset
        // whole, whatever an interrupted append left in it (rows dated 0).
        bool replace = from_first_day || stored == 0 ||
                       as_int64(dset.attr("fields")("date")[nb::int_(stored - 1)]) >= first_date;
        if (replace) out.attr("__delitem__")(order_book_id);
    }
    if (contains(out, order_book_id)) {
        self.attr("_append")(out[order_book_id], records);
    } else {
        nb::tuple maxshape = nb::make_tuple(nb::none());
        out.attr("create_dataset")(order_book_id, "data"_a = records, "chunks"_a = true, "compression"_a = 9,
                                   "shuffle"_a = false, "maxshape"_a = maxshape);
    }
}

// Computes the days of the index from first_date on out of the open minute
// file and writes them into the window's file: appended after the stored
// days, or replacing the dataset.
void update_from(nb::handle self, nb::handle instrument, nb::handle start_min, nb::handle end_min,
                 int64_t first_date, nb::handle f, nb::handle index) {
    nb::object order_book_id = instrument.attr("order_book_id");
    morvane::host_logger("user_system_log").attr("info")(morvane::format("正在计算算法单数据，请稍后（{}）.", order_book_id));

    morvane::ArrayView days(index);
    morvane::Column dates = index_field(days, S.s_date), lines = index_field(days, S.s_line_no);
    bool from_first_day = days.size() > 0 && first_date <= dates.as_int64(0);
    std::vector<int64_t> kept_dates, kept_lines;
    for (npy_intp i = 0; i < days.size(); ++i) {
        if (dates.as_int64(i) < first_date) continue;
        kept_dates.push_back(dates.as_int64(i));
        kept_lines.push_back(lines.as_int64(i));
    }
    if (kept_dates.empty()) raise(PyExc_IndexError, nb::str("index 0 is out of bounds for axis 0 with size 0"));
    WindowGroups w;
    w.start = as_int64(start_min) * 100;
    w.end = as_int64(end_min) * 100;
    gather_bars(f, kept_lines[0], w, kept_dates, kept_lines);
    if (w.in_window == 0) return;
    nb::object records = day_records(instrument, kept_dates, w);

    nb::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    begin_write(algo_file);
    nb::object file;
    try {
        file = open_guarded(algo_file);
    } catch (nb::python_error& e) {
        // An open refused with an errno (no access, held by another program)
        // wrote nothing: the file stays trusted.
        if (e.matches(PyExc_OSError) && !e.value().attr("errno").is_none()) end_write(algo_file);
        throw;
    }
    try {
        nb::object opened = h5py_open(file, guarded_is_new(file) ? "w" : "r+");
        morvane::with_context(opened, [&](nb::object out) -> nb::object {
            write_records(self, out, order_book_id, records, from_first_day, first_date);
            return nb::none();
        });
    } catch (...) {
        close_guarded(file);
        throw;
    }
    // A write the disk refused leaves the marker: the file is set aside.
    finish_guarded(file);
    end_write(algo_file);
}

nb::object Algo_update(nb::handle self, nb::object instrument, nb::object start_min, nb::object end_min,
                       nb::object update_start_date) {
    nb::object start_date = require_int("_update", "update_start_date", update_start_date);
    nb::object min_file = self.attr("_file_map").attr("get")(instrument.attr("order_book_id"));
    if (min_file.is_none() || !truthy(min_file)) return nb::none();
    int64_t first_date = clamped_date(start_date);
    morvane::with_context(h5py_open(min_file, "r"), [&](nb::object f) -> nb::object {
        update_from(self, instrument, start_min, end_min, first_date, f, read_index(f));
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

// A window file left half-written, or that HDF5 cannot read, is set aside so
// that its bars are computed anew: they are derived from the minute files.
bool set_aside_if_damaged(nb::handle algo_file) {
    if (set_aside_if_interrupted(algo_file)) return true;
    nb::object cause = damage_of(algo_file);
    if (cause.is_none()) return false;
    nb::object aside = set_aside(algo_file);
    morvane::log("user_system_log", "warning", "算法单文件无法读取（{}），已移至 {} 并重新计算.", cause, aside);
    return true;
}

// Brings the instrument's dataset up to date and reads it, under the lock.
// Our own class takes the direct road; a subclass, or a class or instance
// whose steps were replaced, goes through its methods.
nb::object update_and_read(nb::handle self, nb::handle instrument, nb::handle start_min, nb::handle end_min,
                           nb::handle order_book_id, nb::handle algo_file, nb::handle min_file) {
    static PyObject* decide_name = morvane::intern("_get_update_start_date");
    static PyObject* update_name = morvane::intern("_update");
    if (S.algo_class.runs_own(self, decide_name, update_name)) {
        // The minute file is opened once: its index serves the decision and
        // the computation.
        morvane::with_context(h5py_open(min_file, "r"), [&](nb::object f) -> nb::object {
            nb::object index = read_index(f);
            nb::object update_start_date = decide(index, algo_file, order_book_id);
            if (!update_start_date.is_none())
                update_from(self, instrument, start_min, end_min, clamped_date(update_start_date), f, index);
            return nb::none();
        });
    } else {
        nb::object update_start_date = self.attr("_get_update_start_date")(order_book_id, start_min, end_min);
        if (!update_start_date.is_none()) self.attr("_update")(instrument, start_min, end_min, update_start_date);
    }
    return morvane::with_context(host_attr("h5_file")(algo_file, "mode"_a = "r"),
                                 [&](nb::object f) { return read_records(f, order_book_id); });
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
            set_aside_if_interrupted(algo_file);
            try {
                return update_and_read(self, instrument, start_min, end_min, order_book_id, algo_file, min_file);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception) || !set_aside_if_damaged(algo_file)) throw;
            }
            return update_and_read(self, instrument, start_min, end_min, order_book_id, algo_file, min_file);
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
    nb::object cls = morvane::PyClass(m, "AlgoStore")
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
    S.algo_class.set(cls);
}

}  // namespace depot
