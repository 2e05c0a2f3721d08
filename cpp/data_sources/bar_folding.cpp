// Folds one trading day of one-minute bars into N-minute bars: by clock
// windows for most futures, by bar count for everything else.
//
// Each result column is filled in one pass over the matching bars column,
// read in place at the record stride. Columns of unusual types (sub-arrays,
// objects, bool, half floats) and rules other than the built-in ones go
// through the numpy operation itself, so every rule keeps numpy's meaning.
#include "common/int_arrays.hpp"
#include "common/py_util.hpp"
#include "common/records.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::ArrayView;
using morvane::Column;

namespace {

using morvane::keep;
using morvane::truthy;

// ---- module state (references held for the life of the process)

struct State {
    PyObject* np = nullptr;
    PyObject* table = nullptr;  // FIELD_AGG_FUNCTIONS
    PyObject* add = nullptr;
    PyObject* maximum = nullptr;
    PyObject* minimum = nullptr;
    PyObject* first = nullptr;
    PyObject* last = nullptr;
    PyObject* datetime = nullptr;
    PyObject* future = nullptr;
    PyObject* cffex = nullptr;
    PyObject* ccfx = nullptr;
    PyObject* result_types = nullptr;  // (bars' record type, field names) -> result record type
};

// Bound of the result-type cache; a full cache is emptied and refilled.
constexpr Py_ssize_t MAX_RESULT_TYPES = 256;

State S;

// ---- arguments

npy_intp folding_factor(nb::handle resample) {
    PyObject* idx = PyNumber_Index(resample.ptr());
    if (!idx) throw nb::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Any factor past the longest possible day folds alike.
    if (overflow > 0) return NPY_MAX_INTP;
    if (overflow < 0 || v < 1) {
        std::string text = nb::cast<std::string>(
            nb::str("resample must be a positive integer, not {!r}").attr("format")(resample));
        throw nb::value_error(text.c_str());
    }
    return static_cast<npy_intp>(v);
}

bool equals(nb::handle a, PyObject* b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq != 0;
}

// ---- result record type

nb::object field_dtype(nb::handle descr, nb::handle name) {
    PyObject* fd = PyObject_GetItem(descr.ptr(), name.ptr());
    if (!fd) throw nb::python_error();
    return nb::steal(fd);
}

nb::object build_result_dtype(nb::handle descr, nb::handle names) {
    nb::list spec;
    for (nb::handle name : names) spec.append(nb::make_tuple(name, field_dtype(descr, name)));
    PyArray_Descr* d = nullptr;
    if (!PyArray_DescrConverter(spec.ptr(), &d)) throw nb::python_error();
    return nb::steal(reinterpret_cast<PyObject*>(d));
}

// None: the bars' own type; a str: that one field; else an iterable of names.
// Building a record type through numpy costs more than folding a day, and
// callers ask the same few field lists of the same few bar layouts, so the
// types are kept per (layout, names).
nb::object result_dtype(const ArrayView& bars, nb::handle fields) {
    nb::handle descr(reinterpret_cast<PyObject*>(bars.descr()));
    if (fields.is_none()) return nb::borrow(descr);
    nb::object names = PyUnicode_Check(fields.ptr()) ? nb::make_tuple(fields)
                                                     : morvane::steal_or_throw(PySequence_Tuple(fields.ptr()));
    nb::object key = nb::make_tuple(descr, names);
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return build_result_dtype(descr, names);
    }
    PyObject* cached = PyDict_GetItemWithError(S.result_types, key.ptr());
    if (cached) return nb::borrow(cached);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object dtype = build_result_dtype(descr, names);
    if (PyDict_GET_SIZE(S.result_types) >= MAX_RESULT_TYPES) PyDict_Clear(S.result_types);
    if (PyDict_SetItem(S.result_types, key.ptr(), dtype.ptr()) < 0) throw nb::python_error();
    return dtype;
}

nb::object finish(nb::object result, nb::handle fields) {
    if (!PyUnicode_Check(fields.ptr())) return result;
    PyObject* col = PyObject_GetItem(result.ptr(), fields.ptr());
    if (!col) throw nb::python_error();
    return nb::steal(col);
}

// ---- groups of bars

// Group k covers bar rows [start(k), start(k + 1)), the last group up to n.
struct Groups {
    npy_intp n = 0;                   // bar rows taken, after any cut
    npy_intp len = 0;                 // groups, one result row each
    npy_intp every = 0;               // count folding: group k starts at k * every
    const int64_t* starts = nullptr;  // clock folding: explicit group starts
    bool ascending = true;            // starts strictly rising inside [0, n)

    npy_intp start(npy_intp k) const { return starts ? static_cast<npy_intp>(starts[k]) : k * every; }

    // One past the group's last row; a start that does not rise gives a
    // one-row group, as ufunc.reduceat does.
    npy_intp end(npy_intp k) const {
        npy_intp b = start(k), e = k + 1 < len ? start(k + 1) : n;
        return e > b ? e : b + 1;
    }

    // The row before the next group's first row (wrapping like a negative
    // index); the bars' last row for the last group.
    npy_intp last_row(npy_intp k) const {
        if (k + 1 == len) return n - 1;
        npy_intp r = start(k + 1) - 1;
        return r < 0 ? r + n : r;
    }
};

enum class Rule { First, Last, Add, Max, Min, Other };

Rule classify(PyObject* rule) {
    if (rule == S.first) return Rule::First;
    if (rule == S.last) return Rule::Last;
    if (rule == S.add) return Rule::Add;
    if (rule == S.maximum) return Rule::Max;
    if (rule == S.minimum) return Rule::Min;
    if (PyUnicode_Check(rule)) {
        if (PyUnicode_Compare(rule, S.first) == 0) return Rule::First;
        if (PyUnicode_Compare(rule, S.last) == 0) return Rule::Last;
    }
    return Rule::Other;
}

// Groups from arbitrary starts (only out-of-order minutes produce such) must
// index inside the bars, as numpy's indexing and reduceat require.
void check_starts(const Groups& g, Rule rule) {
    if (g.ascending) return;
    if (g.n == 0) throw nb::index_error("index -1 is out of bounds for axis 0 with size 0");
    for (npy_intp k = 0; k < g.len; ++k) {
        npy_intp s = g.start(k);
        bool ok = rule == Rule::Last ? (k == 0 || (s >= 0 && s <= g.n)) : (s >= 0 && s < g.n);
        if (!ok) {
            throw nb::index_error(("index " + std::to_string(s) + " out-of-bounds in bar folding [0, " +
                                   std::to_string(g.n) + ")").c_str());
        }
    }
}

// ---- column kernels

template <size_t Size>
void copy_rows(const Column& src, const Column& dst, const Groups& g, bool first, size_t size) {
    const size_t n = Size ? Size : size;
    for (npy_intp k = 0; k < g.len; ++k) {
        npy_intp row = first ? g.start(k) : g.last_row(k);
        std::memcpy(dst.base + k * dst.stride, src.base + row * src.stride, n);
    }
}

void fold_copy(const Column& src, const Column& dst, const Groups& g, bool first) {
    const size_t size = static_cast<size_t>(src.size);
    switch (size) {
        case 8: return copy_rows<8>(src, dst, g, first, size);
        case 4: return copy_rows<4>(src, dst, g, first, size);
        case 2: return copy_rows<2>(src, dst, g, first, size);
        case 1: return copy_rows<1>(src, dst, g, first, size);
        default: return copy_rows<0>(src, dst, g, first, size);
    }
}

// A column whose byte order is known at compile time, so that the loops
// below test it once per column rather than once per element.
template <typename T, bool Swapped>
struct Typed {
    const char* base;
    npy_intp stride;

    T operator[](npy_intp i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof v);
        if constexpr (Swapped) v = morvane::detail::bswap(v);
        return v;
    }
};

// numpy's pairwise summation, so float sums agree with ufunc.reduceat to
// the last bit.
template <typename T, typename C>
T pairwise_sum(const C& c, npy_intp i0, npy_intp n) {
    if (n < 8) {
        T res = static_cast<T>(-0.0);
        for (npy_intp i = 0; i < n; ++i) res += c[i0 + i];
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) r[j] = c[i0 + j];
        npy_intp i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += c[i0 + i + j];
        }
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += c[i0 + i];
        return res;
    }
    npy_intp n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum<T>(c, i0, n2) + pairwise_sum<T>(c, i0 + n2, n - n2);
}

template <typename T, typename C>
T group_sum(const C& c, npy_intp b, npy_intp e) {
    if constexpr (std::is_floating_point_v<T>) {
        T first = c[b];
        return e - b > 1 ? first + pairwise_sum<T>(c, b + 1, e - b - 1) : first;
    } else {
        // Integer sums wrap, as numpy's do.
        uint64_t acc = 0;
        for (npy_intp i = b; i < e; ++i) acc += static_cast<uint64_t>(c[i]);
        return static_cast<T>(acc);
    }
}

// NaN wins, as in numpy.maximum / numpy.minimum.
template <typename T, bool Max, typename C>
T group_extreme(const C& c, npy_intp b, npy_intp e) {
    T acc = c[b];
    for (npy_intp i = b + 1; i < e; ++i) {
        T v = c[i];
        if constexpr (std::is_floating_point_v<T>) {
            bool keep_acc = Max ? (acc >= v || std::isnan(acc)) : (acc <= v || std::isnan(acc));
            if (!keep_acc) acc = v;
        } else {
            if (Max ? v > acc : v < acc) acc = v;
        }
    }
    return acc;
}

template <typename T, Rule R, bool Swapped>
void reduce_groups(const Column& src, const Column& dst, const Groups& g) {
    Typed<T, Swapped> in{src.base, src.stride};
    for (npy_intp k = 0; k < g.len; ++k) {
        npy_intp b = g.start(k), e = g.end(k);
        T v;
        if constexpr (R == Rule::Add) {
            v = group_sum<T>(in, b, e);
        } else {
            v = group_extreme<T, R == Rule::Max>(in, b, e);
        }
        morvane::detail::store<T>(dst, k, v);
    }
}

template <typename T, Rule R>
void reduce_groups(const Column& src, const Column& dst, const Groups& g) {
    if (src.swapped) return reduce_groups<T, R, true>(src, dst, g);
    reduce_groups<T, R, false>(src, dst, g);
}

template <typename T>
void fold_reduce(Rule rule, const Column& src, const Column& dst, const Groups& g) {
    switch (rule) {
        case Rule::Add: return reduce_groups<T, Rule::Add>(src, dst, g);
        case Rule::Max: return reduce_groups<T, Rule::Max>(src, dst, g);
        default: return reduce_groups<T, Rule::Min>(src, dst, g);
    }
}

bool same_type(const Column& a, const Column& b) {
    return a.kind == b.kind && a.size == b.size && a.swapped == b.swapped;
}

// Folds one column in C++; false when the column's type is left to numpy.
bool fold_native(Rule rule, const Column& src, const Column& dst, const Groups& g) {
    if (!same_type(src, dst) || PyDataType_REFCHK(src.dtype)) return false;
    if (rule == Rule::First || rule == Rule::Last) {
        fold_copy(src, dst, g, rule == Rule::First);
        return true;
    }
    if (PyDataType_HASSUBARRAY(src.dtype) || PyDataType_HASFIELDS(src.dtype)) return false;
    return morvane::visit_numeric(src, [&](auto type) { fold_reduce<decltype(type)>(rule, src, dst, g); });
}

nb::object row_array(const Groups& g, bool last) {
    nb::object rows = morvane::new_int64_array(g.len);
    int64_t* out = morvane::int64_data(rows);
    for (npy_intp k = 0; k < g.len; ++k) out[k] = last ? g.last_row(k) : g.start(k);
    return rows;
}

// The numpy operation itself, for what fold_native leaves out.
void fold_with_numpy(Rule rule, nb::handle rule_obj, nb::handle bars, nb::handle name, nb::handle result,
                     const Groups& g) {
    nb::object col = nb::steal(PyObject_GetItem(bars.ptr(), name.ptr()));
    if (!col) throw nb::python_error();
    if (g.n < PyArray_DIM(reinterpret_cast<PyArrayObject*>(bars.ptr()), 0)) {
        col = nb::steal(PySequence_GetSlice(col.ptr(), 0, g.n));
        if (!col) throw nb::python_error();
    }
    nb::object values;
    if (rule == Rule::First || rule == Rule::Last) {
        values = col[row_array(g, rule == Rule::Last)];
    } else {
        values = rule_obj.attr("reduceat")(col, row_array(g, false));
    }
    nb::object target = nb::steal(PyObject_GetItem(result.ptr(), name.ptr()));
    if (!target) throw nb::python_error();
    if (PyObject_SetItem(target.ptr(), Py_Ellipsis, values.ptr()) < 0) throw nb::python_error();
}

void fold_columns(nb::handle bars, const ArrayView& in, nb::handle result, const Groups& g) {
    ArrayView out(result);
    for (nb::handle name : out.names()) {
        PyObject* rule_obj = PyDict_GetItemWithError(S.table, name.ptr());
        if (!rule_obj) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw nb::python_error();
        }
        Rule rule = classify(rule_obj);
        check_starts(g, rule);
        if (rule != Rule::Other && fold_native(rule, in.field(name), out.field(name), g)) continue;
        fold_with_numpy(rule, rule_obj, bars, name, result, g);
    }
}

nb::object allocate(npy_intp len, nb::handle dtype) { return morvane::new_array(len, dtype); }

void require_records(const ArrayView& bars, nb::handle fields) {
    if (fields.is_none() && !bars.structured()) throw nb::type_error("bars must be a structured array");
}

// ---- count folding

nb::object simple_resample_bars(nb::handle bars, nb::handle fields, nb::handle resample, nb::handle include_last) {
    ArrayView in(bars);
    npy_intp r = folding_factor(resample);
    bool keep_last = truthy(include_last);
    npy_intp n = in.size();

    Groups g;
    g.every = r;
    g.len = keep_last ? (n == 0 ? 0 : (n - 1) / r + 1) : n / r;
    g.n = keep_last ? n : g.len * r;

    nb::object dtype = result_dtype(in, fields);
    nb::object result = allocate(g.len, dtype);
    if (g.len == 0) return result;
    require_records(in, fields);
    fold_columns(bars, in, result, g);
    return finish(result, fields);
}

// ---- clock-window folding

Column datetime_column(nb::handle bars, const ArrayView& in) {
    Column dt;
    if (!in.find_field(nb::handle(S.datetime), dt)) {
        // Let numpy report the missing field in its own words.
        PyObject* col = PyObject_GetItem(bars.ptr(), S.datetime);
        if (!col) throw nb::python_error();
        Py_DECREF(col);
        throw nb::value_error("no field of name datetime");
    }
    if (PyDataType_HASSUBARRAY(dt.dtype)) {
        throw nb::value_error("to_minutes() argument 'dt_array' must be one-dimensional, not 2-dimensional");
    }
    if (!morvane::is_native_int64(dt.dtype, 'u')) {
        throw nb::value_error(("to_minutes() argument 'dt_array' must hold native-endian uint64 values, not " +
                               morvane::detail::dtype_text(dt.dtype)).c_str());
    }
    return dt;
}

int64_t py_mod(int64_t a, int64_t b) {
    int64_t m = a % b;
    return m < 0 ? m + b : m;
}

// First row of each clock window that holds bars, in one pass; false when
// the offsets go backwards (times of day out of order).
bool window_starts(const morvane::Int64Span& dt, npy_intp r, std::vector<int64_t>& starts, int64_t& last_offset) {
    const int64_t s = morvane::clock_minute(dt.at<uint64_t>(0));
    int64_t prev = 0, window = 0;
    starts.push_back(0);
    for (npy_intp i = 1; i < dt.size; ++i) {
        int64_t off = morvane::minute_offset(morvane::clock_minute(dt.at<uint64_t>(i)), s);
        if (off < prev) return false;
        int64_t w = off / r;
        if (w != window) {
            starts.push_back(i);
            window = w;
        }
        prev = off;
    }
    last_offset = prev;
    return true;
}

// Offsets out of order: search the window starts among them as numpy would,
// and collapse repeated positions.
void searched_window_starts(const morvane::Int64Span& dt, npy_intp r, std::vector<int64_t>& starts,
                            int64_t& last_offset) {
    starts.clear();
    nb::object minutes = morvane::new_int64_array(dt.size);
    morvane::minute_offsets(dt, morvane::int64_data(minutes));
    last_offset = morvane::int64_data(minutes)[dt.size - 1];
    nb::object np = nb::borrow(S.np);
    nb::object windows = np.attr("arange")(0, last_offset + 1, r);
    nb::object found = np.attr("asarray")(minutes.attr("searchsorted")(windows), "dtype"_a = np.attr("int64"));
    morvane::Int64Span pos = morvane::int64_span(found, 'i', "searchsorted", "positions");
    for (npy_intp i = 0; i < pos.size; ++i) {
        int64_t v = pos.at<int64_t>(i);
        if (starts.empty() || starts.back() != v) starts.push_back(v);
    }
}

nb::object future_resample_bars(nb::handle bars, nb::handle fields, nb::handle resample, nb::handle include_last) {
    ArrayView in(bars);
    npy_intp r = folding_factor(resample);
    bool keep_last = truthy(include_last);
    Column dt_col = datetime_column(bars, in);
    npy_intp n = in.size();
    if (n == 0) throw nb::index_error("index -1 is out of bounds for axis 0 with size 0");
    morvane::Int64Span dt{dt_col.base, n, dt_col.stride};

    std::vector<int64_t> starts;
    int64_t last_offset = 0;
    bool ascending = window_starts(dt, r, starts, last_offset);
    if (!ascending) searched_window_starts(dt, r, starts, last_offset);

    nb::object dtype = result_dtype(in, fields);
    Groups g;
    g.n = n;
    g.ascending = ascending;
    if (starts.empty()) {
        if (!keep_last) return allocate(0, dtype);
        starts.push_back(0);
    }
    if (!keep_last && py_mod(last_offset + 1, r) != 0) {
        g.n = static_cast<npy_intp>(starts.back());
        starts.pop_back();
    }
    g.len = static_cast<npy_intp>(starts.size());
    g.starts = starts.data();

    nb::object result = allocate(g.len, dtype);
    if (g.len == 0) return result;
    require_records(in, fields);
    fold_columns(bars, in, result, g);
    return finish(result, fields);
}

// ---- public entry

bool folds_by_clock(nb::handle instrument) {
    if (!equals(instrument.attr("type"), S.future)) return false;
    nb::object exchange = instrument.attr("exchange");
    return !equals(exchange, S.cffex) && !equals(exchange, S.ccfx);
}

nb::object resample_bars(nb::handle instrument, nb::handle bars, nb::handle fields, nb::handle resample,
                         nb::handle include_last) {
    if (folds_by_clock(instrument)) return future_resample_bars(bars, fields, resample, include_last);
    return simple_resample_bars(bars, fields, resample, include_last);
}

// ---- module init

nb::dict build_table() {
    nb::dict t;
    nb::handle first(S.first), last(S.last);
    const char* by_last[] = {"acc_net_value", "unit_net_value", "discount_rate", "settlement",
                             "prev_settlement", "open_interest", "basis_spread", "trading_date"};
    t["datetime"] = last;
    t["open"] = first;
    t["close"] = last;
    t["high"] = nb::handle(S.maximum);
    t["low"] = nb::handle(S.minimum);
    t["limit_up"] = first;
    t["limit_down"] = first;
    t["total_turnover"] = nb::handle(S.add);
    t["volume"] = nb::handle(S.add);
    for (const char* name : by_last) t[name] = last;
    return t;
}

}  // namespace

NB_MODULE(bar_folding, m) {
    morvane::import_numpy();
    nb::module_ np = nb::module_::import_("numpy");
    m.attr("np") = np;
    std::string package = nb::cast<std::string>(nb::str(m.attr("__name__")).attr("rpartition")(".")[0]);
    nb::module_ kernels = nb::module_::import_((package + ".fast_kernels").c_str());
    m.attr("to_minutes") = kernels.attr("to_minutes");
    m.attr("unique_sorted") = kernels.attr("unique_sorted");

    S.np = keep(np);
    S.add = keep(np.attr("add"));
    S.maximum = keep(np.attr("maximum"));
    S.minimum = keep(np.attr("minimum"));
    S.first = keep(nb::str("first"));
    S.last = keep(nb::str("last"));
    S.datetime = keep(nb::str("datetime"));
    S.future = keep(nb::str("Future"));
    S.cffex = keep(nb::str("CFFEX"));
    S.ccfx = keep(nb::str("CCFX"));
    S.result_types = keep(nb::dict());
    nb::dict table = build_table();
    S.table = keep(table);
    m.attr("FIELD_AGG_FUNCTIONS") = table;

    m.def("resample_bars", &resample_bars, "instrument"_a, "bars"_a, "fields"_a.none(), "resample"_a,
          "include_last"_a.none() = true,
          "Fold one trading day of one-minute bars into bars of `resample` minutes.");
    m.def("_simple_resample_bars", &simple_resample_bars, "bars"_a, "fields"_a.none(), "resample"_a,
          "include_last"_a.none() = true, "Fold by consecutive groups of `resample` bars.");
    m.def("_resample_future_bars", &future_resample_bars, "bars"_a, "fields"_a.none(), "resample"_a,
          "include_last"_a.none() = true, "Fold by clock windows of `resample` minutes from the first bar.");
}
