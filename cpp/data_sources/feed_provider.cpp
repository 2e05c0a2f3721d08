// FeedProvider: a host data source answered from the market-data service,
// with a per-day day-bar cache, a per-day minute-bar LRU and bulk prefetch.
#include "common/date_codes.hpp"
#include "common/host_log.hpp"
#include "common/numpy_api.hpp"
#include "common/py_class.hpp"
#include "common/py_util.hpp"
#include "common/records.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::NS_PER_DAY;

namespace {

using morvane::contains;
using morvane::count_arg;
using morvane::raise_not_implemented;
using morvane::truthy;

// ---------------------------------------------------------------- module state

struct ModuleState {
    // load_state and def_module_functions fill these fields during module import, before a
    // provider can be built, so the functions below read S without a null check.
    nb::object korvoc, pd, np;
    nb::object Timestamp, DatetimeIndex, isna, LRU, resample_bars;
    nb::object Environment, PRE_BEFORE_TRADING, EXCHANGE_CALENDAR, BY_MONEY, BY_VOLUME;
    nb::object InstrumentStore, Instrument, DEFAULT_INS_TYPES, TradingDatesMixin, FuturesTradingParameters;
    // The memos wrap functions defined in this module, so def_module_functions sets them after
    // load_state has run. clear_daily_caches empties the suspension memo only; nothing here clears
    // the tick size memo.
    nb::object is_suspended_memo, tick_size_memo, tick_size_getter;
    nb::object uint64, sentinel, now, today, dividend_dtype, split_dtype;
    nb::object first_data_day, timedelta;
};

// Held for the process: module objects must outlive interpreter shutdown order.
ModuleState* S = nullptr;

// The attribute is looked up again on each call, so a function replaced on the korvoc module takes
// effect at once.
nb::object korvoc_fn(const char* name) { return S->korvoc.attr(name); }

// None has to be tested first, because it has no `empty` attribute and the second test would
// raise.
bool is_none_or_empty(nb::handle df) { return df.is_none() || truthy(df.attr("empty")); }

// Python equality, so an object of another type compares unequal instead of failing. An exception
// raised by the comparison itself is passed on rather than read as false.
bool equals_text(nb::handle obj, const char* text) {
    int r = PyObject_RichCompareBool(obj.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// PyNumber_Index takes Python and numpy integers but refuses floats and strings, so 2.5 raises a
// TypeError instead of turning into 2.
long long as_long(nb::handle obj) {
    nb::object i = nb::steal(PyNumber_Index(obj.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    long long v = PyLong_AsLongLong(i.ptr());
    // -1 is both a legal value and the error mark of PyLong_AsLongLong; only a pending exception
    // tells the two apart.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// ---------------------------------------------------------------- dates

[[noreturn]] void raise_out_of_ns_range(nb::handle obj) {
    PyErr_Format(PyExc_ValueError,
                 "datetime %R is outside the range of nanosecond timestamps "
                 "(1677-09-21 00:12:43 to 2262-04-11 23:47:16)",
                 obj.ptr());
    // python_error takes over the exception that PyErr_Format has just set, so the two statements
    // must stay together in this order.
    throw nb::python_error();
}

// Wall-clock nanoseconds of a date, datetime or anything pandas.Timestamp
// takes; a ValueError for dates that int64 nanoseconds cannot hold.
int64_t wall_ns(nb::handle obj) {
    // The PyDate and PyDateTime macros go through the datetime C API table, which must be loaded
    // before the first of them runs.
    morvane::import_datetime();
    PyObject* o = obj.ptr();
    // pandas.Timestamp is itself a datetime, so the second call takes the direct path below and
    // the recursion ends after one step.
    if (!PyDate_Check(o)) return wall_ns(S->Timestamp(obj));
    // The calendar fields are read as they stand and a time zone is ignored: 09:30 gives the same
    // number in every zone, which matches naive_ns_array. Digits finer than a microsecond are
    // dropped.
    int64_t day = morvane::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    int64_t in_day = 0;
    // A datetime is also a date, so this second test is what separates them. A plain date keeps
    // in_day at 0 and means midnight.
    if (PyDateTime_Check(o)) {
        int64_t secs = PyDateTime_DATE_GET_HOUR(o) * 3600LL + PyDateTime_DATE_GET_MINUTE(o) * 60LL +
                       PyDateTime_DATE_GET_SECOND(o);
        in_day = secs * morvane::NS_PER_SECOND + PyDateTime_DATE_GET_MICROSECOND(o) * 1000LL;
    }
    int64_t ns;
    // Signed overflow is undefined in C++, so both steps use the checked builtins. The product is
    // tested first because the sum builds on it.
    if (__builtin_mul_overflow(day, NS_PER_DAY, &ns) || __builtin_add_overflow(ns, in_day, &ns))
        raise_out_of_ns_range(obj);
    return ns;
}

// Nanoseconds at the start of a day, held to the int64 range: enough for
// lookups in a calendar that lies well inside it.
int64_t day_start_ns(int64_t day) {
    int64_t ns;
    // Saturating keeps the order of days intact: a start far in the past becomes INT64_MIN and
    // selects the whole calendar, one far in the future becomes INT64_MAX and selects nothing.
    // wall_ns throws for the same dates.
    if (__builtin_mul_overflow(day, NS_PER_DAY, &ns)) return day < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

// Days since the epoch of a date or datetime; safe for datetime.min and far-future dates.
int64_t day_number(nb::handle obj) {
    morvane::import_datetime();
    PyObject* o = obj.ptr();
    // No nanoseconds are involved, so dates that wall_ns rejects still get a number here. Listing
    // dates and cache cutoffs are compared in this form.
    if (PyDate_Check(o))
        return morvane::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    return day_number(S->Timestamp(obj));
}

// Naive nanosecond values of a datetime-like index or column, as an int64 array.
nb::object naive_ns_array(nb::handle values) {
    // The zone is dropped before the integers are read, because asi8 of a zoned index counts in
    // UTC: 09:30 at +08:00 must stay 09:30 and not become 01:30. The unit is then forced to ns, as
    // asi8 counts in the index's own unit and a seconds index would come out a billion times too
    // small. Missing values arrive as INT64_MIN.
    nb::object idx = nb::borrow(values);
    if (!nb::isinstance(idx, S->DatetimeIndex)) idx = S->DatetimeIndex(idx);
    if (!idx.attr("tz").is_none()) idx = idx.attr("tz_localize")(nb::none());
    if (!equals_text(idx.attr("unit"), "ns")) idx = idx.attr("as_unit")("ns");
    return idx.attr("asi8");
}

// The values are copied out, so the vector does not depend on the array, which callers often pass
// as a temporary.
std::vector<int64_t> int64_vector(nb::handle arr) {
    morvane::ArrayView v(arr);
    morvane::Column c = v.column();
    std::vector<int64_t> out(static_cast<size_t>(v.size()));
    for (npy_intp i = 0; i < v.size(); ++i) out[static_cast<size_t>(i)] = c.as_int64(i);
    return out;
}

// ---------------------------------------------------------------- hot state

// Suspension-derived day lists of one stock, valid while the memoised
// suspension series is the same object.
struct ActiveDays {
    // The reference keeps the series alive, so its address cannot be reused by a newer one. That
    // is what makes the identity test in active_days reliable.
    nb::object series;
    std::vector<int64_t> all_ns;      // the series' dates
    std::vector<int64_t> active_ns;   // dates not suspended
    // Position i here is the same day as position i of active_ns: searches run on the integers and
    // the result is read from this list.
    nb::list active_stamps;           // the same dates as the series' own stamps
};

// Kept by each FeedProvider in its `_feed_state` attribute.
struct FeedState {
    // Must be ascending, since upper and lower search it by halves, and must stay position for
    // position in step with calendar_stamps. FeedProvider_init fills both from one index.
    std::vector<int64_t> calendar_ns;
    nb::list calendar_stamps;
    std::unordered_map<std::string, ActiveDays> active;
    nb::dict day_arrays;   // (order_book_id, adjust_type) -> (frame, bar array, index ns)
};

// The reference points into the object held by the provider's attribute, so it is good only while
// self keeps that attribute. Changes made through it are seen by later calls.
FeedState& state_of(nb::handle self) { return nb::cast<FeedState&>(self.attr("_feed_state")); }

// The memo is asked on every call, and the lists are rebuilt only when it hands back a different
// series object. The returned reference survives later insertions into the map but not
// clear_daily_caches, so callers copy what they need before anything that may run the listener.
ActiveDays& active_days(FeedState& st, nb::handle order_book_id) {
    nb::object series = S->is_suspended_memo(order_book_id);
    std::string key = nb::cast<std::string>(order_book_id);
    auto it = st.active.find(key);
    if (it != st.active.end() && it->second.series.is(series)) return it->second;
    ActiveDays a;
    a.series = series;
    nb::object index = series.attr("index");
    a.all_ns = int64_vector(naive_ns_array(index));
    // True marks a day to keep. Flags of False, True, False give the mask True, False, True, hence
    // three entries in all_ns and two in active_ns.
    nb::object mask = series.attr("__eq__")(false).attr("to_numpy")("dtype"_a = "bool");
    nb::object active = index[mask];
    a.active_ns = int64_vector(naive_ns_array(active));
    a.active_stamps = nb::borrow<nb::list>(active.attr("tolist")());
    // insert_or_assign also replaces an entry built from an older series; a plain insert would
    // leave the stale one in place.
    return st.active.insert_or_assign(key, std::move(a)).first->second;
}

// A run [lo, hi) of day stamps held by a list.
struct DayRange {
    // Owning a reference to the list keeps the stamps alive even if the FeedState drops its day
    // lists meanwhile, so handles taken with at() remain good as long as a DayRange on this list
    // exists.
    nb::list stamps;
    size_t lo = 0, hi = 0;
    size_t size() const { return hi - lo; }
    // Gives a borrowed reference and checks no bounds: i must be below size().
    nb::handle at(size_t i) const { return PyList_GET_ITEM(stamps.ptr(), static_cast<Py_ssize_t>(lo + i)); }
};

// The number of values at or below x, which is also the end of a half-open range that includes x.
// For 10, 20, 30 and x = 20 it gives 2.
size_t upper(const std::vector<int64_t>& v, int64_t x) {
    return static_cast<size_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
}
// The number of values below x, so a range starting here includes x. For 10, 20, 30 and x = 20 it
// gives 1.
size_t lower(const std::vector<int64_t>& v, int64_t x) {
    return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
}

// Trading days of the calendar from start_day to end, both included.
DayRange calendar_range(const FeedState& st, int64_t start_day, int64_t end_ns) {
    DayRange r{st.calendar_stamps, lower(st.calendar_ns, day_start_ns(start_day)), upper(st.calendar_ns, end_ns)};
    // A start after the end would leave lo above hi, and the unsigned size() would wrap to a huge
    // number. The clamp turns that into an empty range.
    if (r.hi < r.lo) r.hi = r.lo;
    return r;
}

// ---------------------------------------------------------------- module functions

nb::object is_suspended_series(nb::handle order_book_id) {
    // The service answers with a frame keyed by order book id; the stock's own column is the
    // series that gets memoised and that active_days compares by identity.
    nb::object frame = korvoc_fn("is_suspended")(order_book_id);
    return frame[order_book_id];
}

nb::object get_tick_size(nb::handle order_book_id) {
    return korvoc_fn("instruments")(order_book_id).attr("tick_size")();
}

// Rejects None, a NaN from a table cell and other non-strings as well as the empty string, so
// load_instruments can skip such rows.
bool is_valid_order_book_id(nb::handle order_book_id) {
    PyObject* o = order_book_id.ptr();
    return PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) > 0;
}

// The memo is keyed by the id and not by the instrument, so separate instrument objects with one
// id share an entry.
nb::object tick_size_of(nb::handle instrument) { return S->tick_size_memo(instrument.attr("order_book_id")); }

// ---------------------------------------------------------------- frames to bar arrays

void fill_datetime_codes(nb::handle result, nb::handle index) {
    // Row i of the index goes to row i of the result, so the result must already have as many rows
    // as the index. ndarray_from_df allocates it that way.
    nb::object ns = naive_ns_array(index);
    morvane::ArrayView src(ns);
    morvane::Column in = src.column();
    morvane::Column out = morvane::ArrayView(result).field(nb::str("datetime"));
    for (npy_intp i = 0; i < src.size(); ++i) {
        int64_t v = in.raw<int64_t>(i);
        // INT64_MIN is how pandas stores NaT. Without this test it would be converted like any
        // other number and give a meaningless datetime code.
        if (v == INT64_MIN) throw nb::value_error("NaT in the datetime index");
        out.put_uint64(i, morvane::datetime_code_from_ns(v));
    }
}

// Turns a frame into a record array. The "datetime" field is made from the index, not from a
// column, and comes first wherever the caller lists it: fields close, datetime give the layout
// datetime, close. The other fields keep the order asked for. With no fields given, the result has
// datetime and then the frame's columns.
nb::object ndarray_from_df(nb::handle df, nb::handle fields) {
    nb::list names;
    if (fields.is_none()) {
        names.append("datetime");
        for (nb::handle c : df.attr("columns")) names.append(c);
    } else {
        for (nb::handle f : fields) names.append(f);
    }
    bool has_datetime = false;
    nb::list descr, columns;
    for (nb::handle f : names) {
        if (equals_text(f, "datetime")) has_datetime = true;
    }
    if (has_datetime) descr.append(nb::make_tuple("datetime", S->uint64));
    for (nb::handle f : names) {
        // Skipping the name here means a frame column that is also called datetime adds no second
        // field; the index wins.
        if (equals_text(f, "datetime")) continue;
        // The record dtype needs each column's own dtype before the array can be allocated, so the
        // converted values are kept and assigned afterwards instead of being converted twice.
        nb::object values = df[f].attr("to_numpy")();
        descr.append(nb::make_tuple(f, values.attr("dtype")));
        columns.append(nb::make_tuple(f, values));
    }
    nb::object result = morvane::new_array(static_cast<npy_intp>(nb::len(df)), S->np.attr("dtype")(descr));
    if (has_datetime) fill_datetime_codes(result, df.attr("index"));
    for (nb::handle c : columns) result[c[0]] = c[1];
    return result;
}

// A string is iterable too, so a bare "close" would otherwise be read as five one-letter fields.
// None and lists pass through unchanged.
nb::object wrap_fields(nb::handle fields) {
    if (PyUnicode_Check(fields.ptr())) {
        nb::list one;
        one.append(fields);
        return one;
    }
    return nb::borrow(fields);
}

// Python slice rules apply: a count of 3 gives bars[-3:], a count above the length gives all rows,
// and a count of 0 also gives all rows, because -0 is 0. tail_start follows the same rules.
nb::object last_rows(nb::handle bars, long long count) {
    nb::object start = nb::int_(-count);
    return bars[nb::slice(start, nb::none(), nb::none())];
}

// ---------------------------------------------------------------- instruments

struct InstrumentIter {
    nb::object provider, id_or_syms, types;
    // Creating the iterator does no lookups. The work list is built on the first __next__, so the
    // provider's stores are read at that moment.
    bool started = false;
    nb::list work;
    size_t pos = 0;
    // The iterator over the store now being drained; invalid before the first store and between
    // two stores.
    nb::object inner;
};

// Makes one (type, ids) entry per store to ask. Without ids, the entries cover the given types, or
// all stores when there are none, with None in place of the ids. With ids, the types argument
// plays no part.
void build_work(InstrumentIter& it) {
    if (it.id_or_syms.is_none()) {
        nb::object ts = truthy(it.types) ? it.types : it.provider.attr("_instruments_stores").attr("keys")();
        for (nb::handle t : ts) it.work.append(nb::make_tuple(t, nb::none()));
        return;
    }
    nb::object type_map = it.provider.attr("_ins_id_or_sym_type_map");
    nb::dict groups;
    for (nb::handle id : it.id_or_syms) {
        nb::object t = type_map.attr("get")(id);
        // An id or symbol that no store knows is left out without an error.
        if (t.is_none()) continue;
        if (!groups.contains(t)) groups[t] = nb::list();
        nb::borrow<nb::list>(groups[t]).append(id);
    }
    // Results come grouped by type in sorted order, not in the order of the request. Ids a, b, c
    // of types Y, X, Y give b first, then a and c.
    nb::object order = nb::module_::import_("builtins").attr("sorted")(groups);
    for (nb::handle t : order) it.work.append(nb::make_tuple(t, groups[t]));
}

nb::object instrument_iter_next(InstrumentIter& it) {
    if (!it.started) {
        it.started = true;
        build_work(it);
    }
    while (true) {
        if (it.inner.is_valid()) {
            // PyIter_Next returns null both at the end and on failure, so the pending exception
            // has to be checked before the store is taken as finished.
            PyObject* item = PyIter_Next(it.inner.ptr());
            if (item) return nb::steal(item);
            if (PyErr_Occurred()) throw nb::python_error();
            it.inner = nb::object();
        }
        if (it.pos >= it.work.size()) throw nb::stop_iteration();
        // The position moves on before the store is asked, so if that call raises, the next
        // __next__ goes on with the following entry instead of repeating the failed one.
        nb::object pair = it.work[it.pos++];
        nb::object t = pair[0];
        if (t.is_none()) continue;
        nb::object stores = it.provider.attr("_instruments_stores");
        if (!contains(stores, t)) continue;
        it.inner = nb::iter(stores[t].attr("get_instruments")(pair[1]));
    }
}

// ---------------------------------------------------------------- FeedProvider: construction

nb::list load_instruments() {
    nb::object ids = korvoc_fn("all_instruments")()["order_book_id"].attr("tolist")();
    // All ids go to the service in one request for the details, rather than one request per
    // instrument.
    nb::object client_instruments = korvoc_fn("instruments")(ids);
    nb::list instruments;
    for (nb::handle ci : client_instruments) {
        if (!is_valid_order_book_id(ci.attr("order_book_id"))) continue;
        // The tick size is handed over as the memoised getter and not as a value.
        instruments.append(S->Instrument(ci.attr("__dict__"), S->tick_size_getter));
    }
    return instruments;
}

// Runs on each PRE_BEFORE_TRADING event. The minute-bar LRU is left alone, because only days
// before the cutoff are put in it. Clearing the active map destroys its ActiveDays, so no
// reference to one may be used across this call.
void clear_daily_caches(nb::handle self) {
    self.attr("_history_cache").attr("clear")();
    // The suspension memo would otherwise keep a stale day list for the
    // whole run; new trading days must show up in stock history.
    S->is_suspended_memo.attr("cache_clear")();
    FeedState& st = state_of(self);
    st.active.clear();
    st.day_arrays.clear();
}

// Builds the instrument stores, then the trading calendar, then the caches, and registers the
// listener last, so that an event finds every attribute clear_daily_caches reads.
void FeedProvider_init(nb::handle self) {
    nb::list instruments = load_instruments();
    nb::dict type_map, stores;
    for (nb::handle ins_type : S->DEFAULT_INS_TYPES) {
        nb::object store = S->InstrumentStore(instruments, ins_type);
        // The map leads from an id or symbol to its type, for build_work. If two types share a
        // symbol, the later one in DEFAULT_INS_TYPES takes it.
        for (nb::handle id : store.attr("all_id_and_syms")) type_map[id] = ins_type;
        stores[ins_type] = store;
    }
    self.attr("_ins_id_or_sym_type_map") = type_map;
    self.attr("_instruments_stores") = stores;

    nb::list stamps;
    // The calendar is fetched once, here. Every later range and position lookup in this provider
    // uses these dates.
    for (nb::handle d : korvoc_fn("get_trading_dates")("2005-01-04", "2050-01-01")) stamps.append(S->Timestamp(d));
    nb::object trading_dates = S->DatetimeIndex(stamps);
    self.attr("_trading_dates") = trading_dates;
    nb::dict calendars;
    calendars[S->EXCHANGE_CALENDAR] = trading_dates;
    S->TradingDatesMixin.attr("__init__")(self, calendars);

    // The state is handed to Python first and then filled through a reference to that same object,
    // so the attribute and later state_of calls share one instance.
    nb::object st = nb::cast(FeedState());
    FeedState& fs = nb::cast<FeedState&>(st);
    fs.calendar_ns = int64_vector(naive_ns_array(trading_dates));
    // Taken from the same index as calendar_ns, which keeps the two lists aligned.
    fs.calendar_stamps = nb::borrow<nb::list>(trading_dates.attr("tolist")());
    self.attr("_feed_state") = st;

    // This dictionary has no size limit and is emptied by the daily listener, while the minute
    // cache is bounded by its LRU capacity.
    self.attr("_history_cache") = nb::dict();
    self.attr("_minute_bar_cache") = S->LRU(512);

    // The listener captures a counted reference, so the provider stays alive for as long as the
    // event bus holds the listener.
    nb::object owner = nb::borrow(self);
    nb::object listener = nb::cpp_function([owner](nb::handle) { clear_daily_caches(owner); });
    S->Environment.attr("get_instance")().attr("event_bus").attr("add_listener")(S->PRE_BEFORE_TRADING, listener);
}

nb::object FeedProvider_get_trading_calendars(nb::handle self) { return self.attr("trading_calendars"); }

nb::object FeedProvider_get_instruments(nb::handle self, nb::object id_or_syms, nb::object types) {
    InstrumentIter it;
    it.provider = nb::borrow(self);
    it.id_or_syms = id_or_syms;
    it.types = types;
    return nb::cast(std::move(it));
}

// ---------------------------------------------------------------- suspension and special treatment

nb::object all_false(nb::handle dates) {
    // One False per requested date: the answer for instruments the flag does not apply to and for
    // empty replies of the service.
    nb::list out;
    size_t n = nb::len(dates);
    for (size_t i = 0; i < n; ++i) out.append(false);
    return out;
}

nb::object FeedProvider_is_st_stock(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    size_t n = nb::len(dates);
    // No dates, no flags: the range query needs a first and a last date.
    if (n == 0) return nb::list();
    // A single date goes to the per-day call. More dates become one query from the first to the
    // last, whose values are returned as they come, so the caller must pass ascending, consecutive
    // trading days for the flags to line up with them.
    if (n == 1) {
        nb::list one;
        one.append(korvoc_fn("_is_st_stock")(order_book_id, dates[nb::int_(0)]));
        return one;
    }
    nb::object answer = korvoc_fn("is_st_stock")(order_book_id, dates[nb::int_(0)], dates[nb::int_(-1)]);
    if (is_none_or_empty(answer)) return all_false(dates);
    return answer.attr("values");
}

nb::object text_of(nb::handle obj) {
    nb::object text = nb::steal(PyObject_Str(obj.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

nb::object FeedProvider_is_suspended(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    nb::object instrument = S->Environment.attr("get_instance")().attr("get_instrument")(order_book_id);
    // Only type "CS" is ever asked about. The empty test must come before dates[0] is read below.
    if (!equals_text(instrument.attr("type"), "CS") || nb::len(dates) == 0) return all_false(dates);
    nb::object answer;
    try {
        nb::object fn = korvoc_fn("is_suspended");
        nb::object first = text_of(dates[nb::int_(0)]), last = text_of(dates[nb::int_(-1)]);
        answer = fn(order_book_id, first, last);
    } catch (nb::python_error& e) {
        // A ValueError from the request counts as no data and leads to all False; every other
        // exception still reaches the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        answer = nb::none();
    }
    if (is_none_or_empty(answer)) return all_false(dates);
    return answer[order_book_id].attr("values");
}

// ---------------------------------------------------------------- minute history

// Days on or after the trading day in progress are never cached: their bars
// are still coming in.
int64_t cache_cutoff_day(nb::handle dt) {
    // The host's trading date comes first, then dt, and today's date only when both are missing.
    // With a trading date of 2024-03-05, bars of 2024-03-04 may be cached and those of 2024-03-05
    // may not. getattr with a default also covers an environment without the attribute.
    nb::object env = S->Environment.attr("get_instance")();
    if (!env.is_none()) {
        nb::object trading_dt = nb::getattr(env, "trading_dt", nb::none());
        if (!trading_dt.is_none()) return day_number(trading_dt);
    }
    if (dt.is_none()) return day_number(S->today());
    return day_number(dt);
}

void store_minute_bars(nb::handle cache, nb::handle key, nb::handle bars, nb::handle day, int64_t cutoff) {
    // The comparison is strict, so the cutoff day itself stays out of the cache.
    if (day_number(day) < cutoff) cache[key] = bars;
}

nb::object minute_bars_of_day(nb::handle self, nb::handle order_book_id, nb::handle day, nb::handle adjust_type,
                              int64_t cutoff) {
    nb::object cache = self.attr("_minute_bar_cache");
    // prepare_days builds its keys with the same three parts in the same order. If one side
    // changes, prefetched days are no longer found.
    nb::object key = nb::make_tuple(order_book_id, day, adjust_type);
    // None is a real cached value here, meaning a day without bars, so a miss needs its own mark.
    // The sentinel is a private object that no entry can be.
    nb::object hit = cache.attr("get")(key, S->sentinel);
    if (!hit.is(S->sentinel)) return hit;
    nb::object df = korvoc_fn("get_price")(order_book_id, day, day, "frequency"_a = "1m", "adjust_type"_a = adjust_type);
    nb::object bars = is_none_or_empty(df) ? nb::none() : ndarray_from_df(df.attr("droplevel")(0), nb::none());
    // An empty past day is stored as None too, which spares asking the service for it again.
    store_minute_bars(cache, key, bars, day, cutoff);
    return bars;
}

// Day numbers of each row's trading day: the trading_date column for
// futures (night bars go with their trading day), else the bar's own date.
std::vector<int64_t> row_days(nb::handle instrument, nb::handle df) {
    bool future = equals_text(instrument.attr("type"), "Future");
    nb::object src = future ? nb::object(df["trading_date"]) : nb::object(df.attr("index"));
    std::vector<int64_t> ns = int64_vector(naive_ns_array(src));
    // Floor division puts times before 1970 on the right day as well; truncation would round them
    // towards the epoch.
    for (auto& v : ns) v = morvane::floor_div(v, NS_PER_DAY);
    return ns;
}

// Bars of prefetched days that may not be cached (the trading day in
// progress), by day number, handed to the walk of the same request.
using FreshDays = std::unordered_map<int64_t, nb::object>;

// Fetches many uncached days in one request, cuts the answer into days and files each in the cache
// or, from the cutoff on, in fresh. It returns without doing anything when a bulk request does not
// pay, and the per-day path then loads what is needed. The dates must be oldest first, because the
// first and last missing ones bound the request.
void prepare_days(nb::handle self, nb::handle instrument, const std::vector<nb::handle>& dates,
                  nb::handle adjust_type, int64_t cutoff, FreshDays& fresh) {
    nb::object order_book_id = instrument.attr("order_book_id");
    nb::object cache = self.attr("_minute_bar_cache");
    std::vector<nb::handle> missing;
    for (nb::handle d : dates) {
        if (!contains(cache, nb::make_tuple(order_book_id, d, adjust_type))) missing.push_back(d);
    }
    // One or two missing days are left to single requests. This also covers an empty dates list,
    // which would otherwise divide by zero on the next line.
    if (missing.size() <= 2) return;
    // Bulk loading needs at least a fifth of the days to be missing: 3 of 20 is 0.15 and stops
    // here, 4 of 20 goes on.
    if (static_cast<double>(missing.size()) / static_cast<double>(dates.size()) < 0.2) return;
    const FeedState& st = state_of(self);
    DayRange span = calendar_range(st, day_number(missing.front()), wall_ns(missing.back()));
    // The request covers every trading day between the first and last missing one. If that is more
    // than twice the days needed, it is dropped: 5 missing days spread over 11 trading days give
    // 2.2 and stop here, over 10 they go on.
    if (static_cast<double>(span.size()) / static_cast<double>(missing.size()) > 2.0) return;

    nb::object df = korvoc_fn("get_price")(order_book_id, missing.front(), missing.back(), "frequency"_a = "1m",
                                           "adjust_type"_a = adjust_type);
    if (is_none_or_empty(df)) return;
    df = df.attr("droplevel")(0);
    nb::object bars = ndarray_from_df(df, nb::none());
    std::vector<int64_t> days = row_days(instrument, df);
    // The walk below finds each day as one unbroken run, so rows of the same day must be adjacent.
    if (!std::is_sorted(days.begin(), days.end())) {
        std::vector<size_t> order(days.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The sort must be stable to keep the bars of one day in their original order. Days 2, 1,
        // 2 give the row order 1, 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return days[a] < days[b]; });
        nb::list take;
        std::vector<int64_t> sorted_days;
        for (size_t i : order) {
            take.append(i);
            sorted_days.push_back(days[i]);
        }
        bars = bars[S->np.attr("asarray")(take, "dtype"_a = "int64")];
        // The day numbers are reordered along with the bars, since the two are read by the same
        // row positions from here on.
        days.swap(sorted_days);
    }
    std::unordered_map<int64_t, nb::handle> wanted;
    // The map leads back to the caller's own date object, so the cache key matches the one
    // minute_bars_of_day will look up.
    for (nb::handle d : missing) wanted.emplace(day_number(d), d);
    size_t start = 0;
    while (start < days.size()) {
        // [start, end) is the run of rows of one day. Days the service added but nobody asked for
        // are passed over, and wanted days without rows get no entry here.
        size_t end = start;
        while (end < days.size() && days[end] == days[start]) ++end;
        auto w = wanted.find(days[start]);
        if (w != wanted.end()) {
            // A slice is only a view and would keep the whole bulk array in memory for as long as
            // one day stays cached, hence the copy.
            nb::object group = bars[nb::slice(nb::int_(start), nb::int_(end), nb::none())].attr("copy")();
            if (days[start] < cutoff)
                cache[nb::make_tuple(order_book_id, w->second, adjust_type)] = group;
            else
                fresh.insert_or_assign(days[start], group);
        }
        start = end;
    }
}

// The handles are borrowed, so the range or another owner of its list must outlive the vector.
std::vector<nb::handle> handles_of(const DayRange& r, size_t from) {
    std::vector<nb::handle> out;
    for (size_t i = from; i < r.size(); ++i) out.push_back(r.at(i));
    return out;
}

// Trading days for minute history, oldest first.
DayRange minute_days(nb::handle self, nb::handle instrument, nb::handle dt, bool skip_suspended) {
    FeedState& st = state_of(self);
    int64_t dt_ns = wall_ns(dt);
    // Stocks with suspended days skipped use all their active days up to dt, with no limit on how
    // far back. Everything else uses the calendar, from 365 days before dt or from the listing
    // date, whichever is later: for 2024-03-05 the earliest start is 2023-03-06.
    if (skip_suspended && equals_text(instrument.attr("type"), "CS")) {
        ActiveDays& a = active_days(st, instrument.attr("order_book_id"));
        return DayRange{a.active_stamps, 0, upper(a.active_ns, dt_ns)};
    }
    int64_t start_day = morvane::floor_div(dt_ns, NS_PER_DAY) - 365;
    start_day = std::max(start_day, day_number(instrument.attr("listed_date")));
    return calendar_range(st, start_day, dt_ns);
}

// Row range [start, total) of the joined days, as Python's [-count:] slice gives it.
Py_ssize_t tail_start(Py_ssize_t total, long long count) {
    // For 10 rows, a count of 3 starts at 7, a count of 20 is clamped to 0, and a count of 0
    // starts at 0 and so keeps everything, as last_rows does.
    Py_ssize_t start = static_cast<Py_ssize_t>(-count), stop = PY_SSIZE_T_MAX;
    PySlice_AdjustIndices(total, &start, &stop, 1);
    return start;
}

// Tells join_tail whether raw memory copies are possible: every part one-dimensional, without
// gaps, and of the same type as the first. Object fields rule it out, since copying their bytes
// would bypass reference counts. An empty list gives false.
bool same_contiguous_layout(const nb::list& parts) {
    PyArray_Descr* first = nullptr;
    for (nb::handle h : parts) {
        if (!PyArray_Check(h.ptr())) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(h.ptr());
        if (PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) || PyDataType_REFCHK(PyArray_DESCR(a))) return false;
        if (!first) first = PyArray_DESCR(a);
        else if (!PyArray_EquivTypes(first, PyArray_DESCR(a))) return false;
    }
    return first != nullptr;
}

// Joins the days (given newest first) oldest first and keeps the last `count`
// rows. Equal record layouts are copied as raw rows: numpy copies records
// field by field, which costs more than folding the days.
nb::object join_tail(nb::list& newest_first, long long count) {
    // The caller's list is reversed in place, so it must not be used as newest-first afterwards.
    if (PyList_Reverse(newest_first.ptr()) < 0) throw nb::python_error();
    if (!same_contiguous_layout(newest_first)) {
        nb::object joined = nb::steal(PyArray_Concatenate(newest_first.ptr(), 0));
        if (!joined.is_valid()) throw nb::python_error();
        return last_rows(joined, count);
    }
    Py_ssize_t total = 0;
    for (nb::handle h : newest_first) total += PyArray_DIM(reinterpret_cast<PyArrayObject*>(h.ptr()), 0);
    Py_ssize_t start = tail_start(total, count);
    auto* first = reinterpret_cast<PyArrayObject*>(newest_first[0].ptr());
    PyArray_Descr* descr = PyArray_DESCR(first);
    // PyArray_NewFromDescr takes over one reference to the dtype. Without this increment, the
    // first day's array would lose the reference it still relies on.
    Py_INCREF(descr);
    npy_intp n = total - start;
    nb::object out = nb::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, nullptr, nullptr, 0, nullptr));
    if (!out.is_valid()) throw nb::python_error();
    const size_t item = static_cast<size_t>(PyDataType_ELSIZE(descr));
    char* dst = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.ptr())));
    Py_ssize_t row = 0;
    for (nb::handle h : newest_first) {
        auto* a = reinterpret_cast<PyArrayObject*>(h.ptr());
        Py_ssize_t len = PyArray_DIM(a, 0), from = std::max<Py_ssize_t>(start - row, 0);
        // `from` is how many rows of this day fall before the kept tail. Two days of 240 rows and
        // a count of 300 give start = 180: the first day skips 180 and copies 60, the second skips
        // none and copies 240.
        if (from < len) {
            std::memcpy(dst, static_cast<char*>(PyArray_DATA(a)) + from * item, static_cast<size_t>(len - from) * item);
            dst += static_cast<size_t>(len - from) * item;
        }
        row += len;
    }
    return out;
}

// The joined bars indexed by the caller's fields: a name gives a plain
// array, a list a record array of just those fields, packed.
nb::object select_joined(nb::handle bars, nb::handle fields) {
    if (fields.is_none()) return nb::borrow(bars);
    // A single field of a record array is a view that steps over the other fields. Making it
    // contiguous gives a plain array that no longer holds on to the full records.
    if (PyUnicode_Check(fields.ptr())) return S->np.attr("ascontiguousarray")(bars[fields]);
    // Indexing with a list gives a view that keeps the original offsets and gaps. A dtype rebuilt
    // from names and types alone has none, so the fields are copied into a new array of that
    // dtype.
    nb::object view = bars[fields];
    nb::list descr;
    nb::object dtype = view.attr("dtype");
    for (nb::handle f : dtype.attr("names")) descr.append(nb::make_tuple(f, dtype[f]));
    nb::object out = morvane::new_array(static_cast<npy_intp>(nb::len(view)), S->np.attr("dtype")(descr));
    for (nb::handle f : dtype.attr("names")) out[f] = view[f];
    return out;
}

nb::object concat_days(nb::list& results, long long count, nb::handle fields) {
    // No day had bars: the caller gets None rather than an empty array.
    if (results.size() == 0) return nb::none();
    return select_joined(join_tail(results, count), fields);
}

nb::object history_day_bars(nb::handle self, nb::handle instrument, long long count, nb::handle fields,
                            nb::handle dt, nb::handle skip_suspended, nb::handle adjust_type);

// How many of the newest days the minute path prefetches: count bars of
// resample minutes at 240 minutes a day, plus one; all days when the
// product overflows.
size_t prefetch_days(size_t n, long long count, long long resample) {
    long long minutes;
    if (__builtin_mul_overflow(count, resample, &minutes)) return resample < 0 ? 0 : n;
    // 100 bars of 5 minutes are 500 minutes, which is 2 whole days of 240, so 3 days are
    // prefetched. The extra day covers the remainder.
    long long want = morvane::floor_div(minutes, 240) + 1;
    if (want <= 0) return 0;
    return std::min(n, static_cast<size_t>(want));
}

// Day bars take their own path. Minute bars are gathered from the newest day backwards, after one
// bulk prefetch, until there are enough, and are then joined oldest first and cut to count.
nb::object FeedProvider_history_bars(nb::handle self, nb::handle instrument, nb::handle bar_count,
                                     nb::handle frequency, nb::handle fields, nb::handle dt,
                                     nb::handle skip_suspended, nb::handle include_now, nb::handle adjust_type,
                                     nb::handle adjust_orig) {
    long long count = count_arg(bar_count, "bar_count");
    if (equals_text(frequency, "1d")) return history_day_bars(self, instrument, count, fields, dt, skip_suspended, adjust_type);
    if (equals_text(frequency, "1w")) raise_not_implemented();
    // Drops the last character and reads the rest as a number: "5m" gives 5. A rest that is not a
    // number raises Python's own ValueError.
    nb::object digits = frequency[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    nb::object resample_obj = nb::steal(PyNumber_Long(digits.ptr()));
    if (!resample_obj.is_valid()) throw nb::python_error();
    long long resample = as_long(resample_obj);
    // The folding step gets a list of names. The unwrapped `fields` is kept for the end, where a
    // bare name must yield a plain array and not a record array.
    nb::object fields_ = wrap_fields(fields);

    DayRange days = minute_days(self, instrument, dt, truthy(skip_suspended));
    int64_t cutoff = cache_cutoff_day(dt);
    // prefetch_days never returns more than it was given, so this unsigned subtraction cannot
    // wrap.
    size_t from = days.size() - prefetch_days(days.size(), count, resample);
    FreshDays fresh;
    prepare_days(self, instrument, handles_of(days, from), adjust_type, cutoff, fresh);

    nb::object order_book_id = instrument.attr("order_book_id");
    nb::list results;
    long long need = count;
    // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
    // index never goes below zero inside it.
    for (size_t i = days.size(); i-- > 0;) {
        nb::object bars;
        // Fresh bars are looked up first because they are in no cache; without this, the day in
        // progress would be requested a second time.
        auto f = fresh.empty() ? fresh.end() : fresh.find(day_number(days.at(i)));
        if (f != fresh.end())
            bars = f->second;
        else
            bars = minute_bars_of_day(self, order_book_id, days.at(i), adjust_type, cutoff);
        if (bars.is_none()) continue;
        // Each day is folded on its own, so no bar mixes minutes of two days. `need` therefore
        // counts folded bars.
        if (resample != 1) bars = S->resample_bars(instrument, bars, fields_, resample);
        results.append(bars);
        need -= static_cast<long long>(nb::len(bars));
        if (need <= 0) break;
    }
    return concat_days(results, count, fields);
}

nb::object FeedProvider_prepare_for(nb::handle self, nb::handle instrument, nb::handle dates, nb::handle adjust_type) {
    // Copying into a list accepts any iterable and keeps its items alive for the borrowed handles
    // below.
    nb::list items(dates);
    std::vector<nb::handle> hs;
    for (nb::handle d : items) hs.push_back(d);
    FreshDays fresh;
    // Without a dt, the cutoff comes from the host's trading date or today. Fresh days are dropped
    // on return; only the cached ones outlast this call.
    prepare_days(self, instrument, hs, adjust_type, cache_cutoff_day(nb::none()), fresh);
    return nb::none();
}

nb::object FeedProvider_get_minute_bars_of_day(nb::handle self, nb::handle order_book_id, nb::handle day,
                                               nb::handle adjust_type) {
    return minute_bars_of_day(self, order_book_id, day, adjust_type, cache_cutoff_day(nb::none()));
}

// ---------------------------------------------------------------- day history

nb::object n_trading_days_before(nb::handle self, nb::handle dt, long long count) {
    const FeedState& st = state_of(self);
    // dt itself counts when it is a trading date: in a calendar of Monday to Friday with dt on
    // Friday, a count of 1 gives Friday and a count of 2 gives Thursday. Counts that reach past
    // the start give the first date.
    long long pos = static_cast<long long>(upper(st.calendar_ns, wall_ns(S->Timestamp(dt)))) - count;
    if (pos < 0) pos = 0;
    // Reached with an empty calendar, or when a count of 0 or less points past the last date; the
    // list access below has to stay in range.
    if (static_cast<size_t>(pos) >= st.calendar_ns.size()) {
        PyErr_SetString(PyExc_IndexError, "index out of bounds of the trading calendar");
        throw nb::python_error();
    }
    return nb::borrow(st.calendar_stamps[static_cast<size_t>(pos)]);
}

nb::object FeedProvider_n_trading_days_before(nb::handle self, nb::handle dt, nb::handle count) {
    return n_trading_days_before(self, dt, count_arg(count, "count"));
}

// Day bars of bar_count + 1 trading dates ending at dt; None when the service has none.
nb::object fetch_day_bars(nb::handle self, nb::handle order_book_id, long long bar_count, nb::handle dt,
                          nb::handle adjust_type) {
    nb::object start = n_trading_days_before(self, dt, bar_count + 1);
    nb::object df = korvoc_fn("get_price")(order_book_id, start, dt, "frequency"_a = "1d", "adjust_type"_a = adjust_type);
    // An empty answer may come without the (order_book_id, date) index levels.
    if (df.is_none() || truthy(df.attr("empty"))) return df;
    return df.attr("droplevel")(0);
}

nb::object FeedProvider_fetch_day_bars(nb::handle self, nb::handle order_book_id, nb::handle bar_count,
                                       nb::handle dt, nb::handle adjust_type) {
    return fetch_day_bars(self, order_book_id, count_arg(bar_count, "bar_count"), dt, adjust_type);
}

// Keeps one frame per stock and adjustment and extends it backwards when more bars are asked for.
// A cached frame is returned whole, whatever dt is, so callers cut out the rows they want.
nb::object get_day_bars(nb::handle self, nb::handle instrument, long long bar_count, nb::handle dt,
                        nb::handle adjust_type) {
    nb::object order_book_id = instrument.attr("order_book_id");
    nb::object cache = self.attr("_history_cache");
    nb::object key = nb::make_tuple(order_book_id, adjust_type);
    if (!contains(cache, key)) {
        nb::object r = fetch_day_bars(self, order_book_id, bar_count, dt, adjust_type);
        // An empty frame is stored as well, None is not: an empty answer stands until the daily
        // clearing, None is asked again.
        if (!r.is_none()) cache[key] = r;
        return r;
    }
    nb::object r = cache[key];
    long long cached = static_cast<long long>(nb::len(r));
    if (cached >= bar_count || cached == 0) return r;
    nb::object oldest = r.attr("index")[nb::int_(0)];
    // Nothing lies before the calendar's first date: asking the calendar
    // for an earlier date would fail the whole request.
    const FeedState& st = state_of(self);
    if (st.calendar_ns.empty() || wall_ns(oldest) <= st.calendar_ns.front()) return r;
    nb::object end_dt = self.attr("get_previous_trading_date")(oldest);
    // With the preceding trading date on or before the listing date, the frame is taken as
    // complete, which saves a request on every call for a young instrument.
    if (day_number(end_dt) <= day_number(instrument.attr("listed_date"))) return r;
    // Only the gap is fetched: 100 bars wanted with 60 cached asks for 40, ending just before the
    // oldest cached day so that no row is doubled.
    nb::object older = fetch_day_bars(self, order_book_id, bar_count - cached, end_dt, adjust_type);
    if (older.is_none()) return r;
    // Older rows go first to keep the index ascending. concat makes a new frame, so day_array sees
    // another object and converts it again.
    r = S->pd.attr("concat")(nb::make_tuple(older, r));
    cache[key] = r;
    return r;
}

nb::object FeedProvider_get_day_bars(nb::handle self, nb::handle instrument, nb::handle bar_count, nb::handle dt,
                                     nb::handle adjust_type) {
    return get_day_bars(self, instrument, count_arg(bar_count, "bar_count"), dt, adjust_type);
}

// Rows `positions` of a record array, copied.
nb::object take_rows(nb::handle arr, const std::vector<npy_intp>& positions) {
    auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
    PyArray_Descr* descr = PyArray_DESCR(a);
    npy_intp n = static_cast<npy_intp>(positions.size());
    // Raw copying needs gapless rows without object fields. Anything else goes through numpy
    // indexing, which also returns a copy.
    if (!PyArray_IS_C_CONTIGUOUS(a) || PyDataType_REFCHK(descr)) {
        nb::list idx;
        for (npy_intp p : positions) idx.append(p);
        return arr[S->np.attr("asarray")(idx, "dtype"_a = "int64")];
    }
    Py_INCREF(descr);
    nb::object out = nb::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, nullptr, nullptr, 0, nullptr));
    if (!out.is_valid()) throw nb::python_error();
    const size_t item = static_cast<size_t>(PyDataType_ELSIZE(descr));
    const char* src = static_cast<const char*>(PyArray_DATA(a));
    char* dst = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.ptr())));
    for (npy_intp p : positions) {
        // This path checks no bounds, so every position must lie within the array.
        // history_day_bars builds them from that array's own index.
        std::memcpy(dst, src + static_cast<size_t>(p) * item, item);
        dst += item;
    }
    return out;
}

// The bar array of a cached day-bar frame, converted once per frame: warm
// requests only pick rows.
struct DayArray {
    nb::object bars;
    std::vector<int64_t> index_ns;
};

DayArray day_array(nb::handle self, nb::handle instrument, nb::handle adjust_type, nb::handle df) {
    FeedState& st = state_of(self);
    nb::object key = nb::make_tuple(instrument.attr("order_book_id"), adjust_type);
    nb::object hit = st.day_arrays.attr("get")(key);
    // A hit counts only for the very same frame object. The cached tuple holds that frame, so
    // another one cannot turn up at its address.
    if (!hit.is_none() && hit[0].is(df)) {
        return DayArray{hit[1], int64_vector(hit[2])};
    }
    nb::object bars = ndarray_from_df(df, nb::none());
    nb::object ns = naive_ns_array(df.attr("index"));
    // Replaces the entry of an earlier frame under this key, which also releases that frame.
    st.day_arrays[key] = nb::make_tuple(df, bars, ns);
    return DayArray{bars, int64_vector(ns)};
}

nb::object history_day_bars(nb::handle self, nb::handle instrument, long long count, nb::handle fields,
                            nb::handle dt, nb::handle skip_suspended, nb::handle adjust_type) {
    // A cached frame would answer without reading dt: it is checked here.
    wall_ns(dt);
    nb::object df;
    std::vector<int64_t> chosen;
    bool stock = truthy(skip_suspended) && equals_text(instrument.attr("type"), "CS");
    if (stock) {
        ActiveDays& a = active_days(state_of(self), instrument.attr("order_book_id"));
        size_t hi = upper(a.active_ns, wall_ns(dt));
        // One active day more than asked for is taken, 11 for a count of 10, and the tail cut
        // below removes it if it is not needed. The comparison avoids an unsigned subtraction
        // below zero when the stock has fewer days.
        size_t lo = hi > static_cast<size_t>(count + 1) ? hi - static_cast<size_t>(count + 1) : 0;
        if (hi == lo) return nb::none();
        // The request is sized in all dates of the series, suspended ones included, from the first
        // chosen day to the end. With 100 dates and the first chosen one at position 80, that is
        // 20.
        long long n_trading_dates =
            static_cast<long long>(a.all_ns.size()) - static_cast<long long>(lower(a.all_ns, a.active_ns[lo]));
        // Copied before the fetch: the listener may empty the day lists meanwhile.
        chosen.assign(a.active_ns.begin() + static_cast<std::ptrdiff_t>(lo), a.active_ns.begin() + static_cast<std::ptrdiff_t>(hi));
        df = get_day_bars(self, instrument, n_trading_dates, dt, adjust_type);
        if (df.is_none()) return df;
    } else {
        df = get_day_bars(self, instrument, count, dt, adjust_type);
    }
    if (is_none_or_empty(df)) return nb::none();
    DayArray d = day_array(self, instrument, adjust_type, df);
    std::vector<npy_intp> rows;
    for (size_t i = 0; i < d.index_ns.size(); ++i) {
        // Only the chosen days that the frame holds: a frame cached for an
        // earlier dt, or a day the service left out, must not yield empty rows.
        if (!stock || std::binary_search(chosen.begin(), chosen.end(), d.index_ns[i]))
            rows.push_back(static_cast<npy_intp>(i));
    }
    if (rows.empty()) return nb::none();
    // Cut only after filtering, so that count applies to rows that are really returned.
    Py_ssize_t start = tail_start(static_cast<Py_ssize_t>(rows.size()), count);
    rows.erase(rows.begin(), rows.begin() + start);
    return select_joined(take_rows(d.bars, rows), fields);
}

nb::object FeedProvider_history_day_bars(nb::handle self, nb::handle instrument, nb::handle bar_count,
                                         nb::handle fields, nb::handle dt, nb::handle skip_suspended,
                                         nb::handle adjust_type) {
    return history_day_bars(self, instrument, count_arg(bar_count, "bar_count"), fields, dt, skip_suspended,
                            adjust_type);
}

// ---------------------------------------------------------------- corporate actions and yield curve

// Values of a datetime64 column per day, in the column's own unit.
int64_t units_per_day(nb::handle unit) {
    // A datetime64 column may count in seconds, milliseconds or microseconds; dividing by the
    // matching number gives whole days. Any other unit is taken as nanoseconds.
    if (equals_text(unit, "s")) return 86400LL;
    if (equals_text(unit, "ms")) return 86400LL * 1000;
    if (equals_text(unit, "us")) return 86400LL * 1000000;
    return NS_PER_DAY;
}

// YYYYMMDD of a date-like value, read from its year, month and day; a missing value gives 0.
uint64_t date_code_of(nb::handle value) {
    // Tested first, because the year of a missing pandas date is NaN, which as_long would refuse.
    if (truthy(S->isna(value))) return 0;
    return morvane::date_code(static_cast<int>(as_long(value.attr("year"))),
                              static_cast<int>(as_long(value.attr("month"))),
                              static_cast<int>(as_long(value.attr("day"))));
}

// YYYYMMDD of each value times scale; a missing value gives 0. A datetime64
// column is read in its own unit, so dates past 2262 convert too; anything
// else goes value by value.
void fill_date_codes(const morvane::Column& out, nb::handle values, uint64_t scale) {
    // "M" is numpy's kind code for datetime64. Object columns, such as those of Python dates, take
    // the value by value path.
    if (!equals_text(values.attr("dtype").attr("kind"), "M")) {
        nb::object items = values.attr("tolist")();
        for (npy_intp i = 0; i < static_cast<npy_intp>(nb::len(items)); ++i)
            out.put_uint64(i, date_code_of(items[nb::int_(i)]) * scale);
        return;
    }
    nb::object idx = S->DatetimeIndex(values);
    if (!idx.attr("tz").is_none()) idx = idx.attr("tz_localize")(nb::none());
    const int64_t per_day = units_per_day(idx.attr("unit"));
    nb::object counts = idx.attr("asi8");
    morvane::ArrayView src(counts);
    morvane::Column in = src.column();
    for (npy_intp i = 0; i < src.size(); ++i) {
        int64_t v = in.raw<int64_t>(i);
        // NaT in integer form; it must be caught before the division, which would turn it into an
        // ordinary but wrong date.
        if (v == INT64_MIN) {
            out.put_uint64(i, 0);
            continue;
        }
        // Floor division keeps times before 1970 on their own day: -1 second divided by 86400
        // gives day -1, which is 1969-12-31.
        morvane::CivilDate c = morvane::civil_from_days(morvane::floor_div(v, per_day));
        out.put_uint64(i, morvane::date_code(static_cast<int>(c.year), static_cast<int>(c.month),
                                             static_cast<int>(c.day)) * scale);
    }
}

nb::object FeedProvider_get_dividend(nb::handle self, nb::handle instrument) {
    nb::object df = korvoc_fn("get_dividend")(instrument.attr("order_book_id"), "adjusted"_a = false);
    if (is_none_or_empty(df)) return nb::none();
    nb::object now = S->now();
    // Announcements later than the current clock time are dropped. The result array is sized from
    // the filtered frame, so this has to come first.
    df = df[df.attr("index").attr("__le__")(now)];
    nb::object result = morvane::new_array(static_cast<npy_intp>(nb::len(df)), S->dividend_dtype);
    morvane::ArrayView view(result);
    fill_date_codes(view.field(nb::str("announcement_date")), df.attr("index"), 1);
    for (const char* name : {"book_closure_date", "ex_dividend_date", "payable_date"})
        fill_date_codes(view.field(nb::str(name)), df[name], 1);
    result["dividend_cash_before_tax"] = df["dividend_cash_before_tax"].attr("values");
    result["round_lot"] = df["round_lot"].attr("values");
    return result;
}

nb::object FeedProvider_get_split(nb::handle self, nb::handle instrument) {
    nb::object df = korvoc_fn("get_split")(instrument.attr("order_book_id"));
    if (is_none_or_empty(df)) return nb::none();
    nb::object result = morvane::new_array(static_cast<npy_intp>(nb::len(df)), S->split_dtype);
    // The scale appends six zeros for the time of day: 2024-03-05 becomes 20240305000000.
    fill_date_codes(morvane::ArrayView(result).field(nb::str("ex_date")), df.attr("index"), 1000000);
    nb::object to = df["split_coefficient_to"].attr("values");
    nb::object from = df["split_coefficient_from"].attr("values");
    // True division even for integer columns: 15 to 10 gives 1.5 and not 1.
    nb::object factor = nb::steal(PyNumber_TrueDivide(to.ptr(), from.ptr()));
    if (!factor.is_valid()) throw nb::python_error();
    result["split_factor"] = factor;
    return result;
}

nb::object FeedProvider_get_share_transformation(nb::handle self, nb::handle order_book_id) {
    nb::object df;
    try {
        df = korvoc_fn("get_share_transformation")(order_book_id);
    } catch (nb::python_error& e) {
        // An AttributeError means the client does not offer this call, which is logged and
        // answered with None. Other errors pass through.
        if (!e.matches(PyExc_AttributeError)) throw;
        morvane::log("system_log", "debug", "korvoc no api get_share_transformation for get {}", order_book_id);
        return nb::none();
    }
    if (is_none_or_empty(df)) return nb::none();
    nb::object loc = df.attr("loc");
    return nb::make_tuple(loc[nb::make_tuple(0, "successor")], loc[nb::make_tuple(0, "share_conversion_ratio")]);
}

nb::object FeedProvider_get_yield_curve(nb::handle self, nb::handle start_date, nb::handle end_date, nb::handle tenor) {
    return korvoc_fn("get_yield_curve")(start_date, end_date, tenor);
}

// ---------------------------------------------------------------- futures costs

nb::object commission_type_of(nb::handle row) {
    // Every value other than "by_money" is treated as charged by volume.
    return equals_text(row["commission_type"], "by_money") ? S->BY_MONEY : S->BY_VOLUME;
}

nb::object FeedProvider_get_commission_info(nb::handle self, nb::handle instrument) {
    // Goes through the Python attribute and not the C++ function, so the call is answered by the
    // memoised method.
    return self.attr("_get_future_info")(instrument, "speculation");
}

nb::object FeedProvider_get_future_info(nb::handle self, nb::handle instrument, nb::handle hedge_type) {
    nb::object df = korvoc_fn("future_commission_margin")(instrument.attr("order_book_id"), "hedge_flag"_a = hedge_type);
    if (is_none_or_empty(df)) return nb::none();
    // Only the first row of the answer is used. The resulting dictionary is memoised per
    // instrument and hedge type, so callers share one object and should not change it.
    nb::object row = df.attr("iloc")[nb::int_(0)];
    nb::dict info;
    info["close_commission_ratio"] = row["close_commission_ratio"];
    info["close_commission_today_ratio"] = row["close_commission_today_ratio"];
    info["open_commission_ratio"] = row["open_commission_ratio"];
    info["commission_type"] = commission_type_of(row);
    info["short_margin_ratio"] = row["short_margin_ratio"];
    info["long_margin_ratio"] = row["long_margin_ratio"];
    return info;
}

nb::object FeedProvider_get_futures_trading_parameters(nb::handle self, nb::handle instrument, nb::handle dt) {
    // dt is both start and end, so the first row is the one for that day.
    nb::object df = korvoc_fn("futures").attr("get_trading_parameters")(instrument.attr("order_book_id"), dt, dt);
    nb::object row = df.attr("iloc")[nb::int_(0)];
    nb::object close_commission = row["close_commission"];
    nb::object close_commission_today = row["close_commission_today"];
    nb::object commission_type = commission_type_of(row);
    nb::object open_commission = row["open_commission"];
    nb::object long_margin = row["long_margin_ratio"];
    nb::object short_margin = row["short_margin_ratio"];
    return S->FuturesTradingParameters(
        "close_commission_ratio"_a = close_commission, "close_commission_today_ratio"_a = close_commission_today,
        "commission_type"_a = commission_type, "open_commission_ratio"_a = open_commission,
        "long_margin_ratio"_a = long_margin, "short_margin_ratio"_a = short_margin);
}

// ---------------------------------------------------------------- unsupported operations and data range

// Today's quotes come from elsewhere: these are refused unseen.
nb::object FeedProvider_get_trading_minutes_for(nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }

nb::object FeedProvider_get_bar(nb::handle, nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }

nb::object FeedProvider_get_last_price(nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }

nb::object FeedProvider_current_snapshot(nb::handle, nb::handle, nb::handle, nb::handle) {
    raise_not_implemented();
}

nb::object FeedProvider_get_settle_price(nb::handle, nb::handle, nb::handle) { raise_not_implemented(); }

// The date of the answer's last row; the service may index a one-id answer
// by (order_book_id, date).
nb::object last_row_date(nb::handle answer) {
    nb::object index = answer.attr("index");
    if (as_long(index.attr("nlevels")) > 1) index = index.attr("get_level_values")(-1);
    // The last row is taken as the newest, which relies on the answer being in date order.
    return index[nb::int_(-1)].attr("date")();
}

// The probe's window reaches back 30 more days after every empty answer. It
// ends at the first day the range can report (that day itself is probed
// last), so a service without the probe's bars gives an error instead of an
// endless search.
nb::object FeedProvider_available_data_range(nb::handle self, nb::handle frequency) {
    const int64_t first_day = day_number(S->first_data_day);
    nb::object start = self.attr("get_previous_trading_date")(S->today()) - S->timedelta("days"_a = 7);
    nb::object month = S->timedelta("days"_a = 30);
    for (;;) {
        nb::object answer = korvoc_fn("get_price")("000001.XSHG", start, S->today(), "fields"_a = "ClosingPx",
                                                   "frequency"_a = frequency, "adjust_type"_a = "internal");
        if (!answer.is_none()) return nb::make_tuple(S->first_data_day, last_row_date(answer));
        // Tested after the probe and before moving back, so the first day gets exactly one probe.
        // A start of 2005-01-20 moves to 2004-12-21, is raised to 2005-01-04, is probed, and the
        // loop then ends.
        if (day_number(start) <= first_day) break;
        start = start - month;
        if (day_number(start) < first_day) start = S->first_data_day;
    }
    nb::object text = nb::str("the service has no {} bars of 000001.XSHG since 2005-01-04").attr("format")(frequency);
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- module init

template <typename... Items>
nb::list list_of(Items&&... items) {
    // The fold appends in argument order, which matters because the lists become dtypes and the
    // order sets the field layout.
    nb::list out;
    (out.append(std::forward<Items>(items)), ...);
    return out;
}

void load_state(nb::module_& m) {
    S = new ModuleState();
    S->korvoc = nb::module_::import_("korvoc");
    S->pd = nb::module_::import_("pandas");
    S->np = nb::module_::import_("numpy");
    S->Timestamp = S->pd.attr("Timestamp");
    S->DatetimeIndex = S->pd.attr("DatetimeIndex");
    S->isna = S->pd.attr("isna");
    S->LRU = morvane::import_attr("lru", "LRU");
    S->resample_bars = morvane::import_attr("travik_mod_morvane_data.data_sources.bar_folding", "resample_bars");
    S->Environment = morvane::import_attr("travik.environment", "Environment");
    S->PRE_BEFORE_TRADING = morvane::import_attr("travik.core.events", "EVENT").attr("PRE_BEFORE_TRADING");
    nb::object consts = nb::module_::import_("travik.const");
    S->EXCHANGE_CALENDAR = consts.attr("TRADING_CALENDAR_TYPE").attr("EXCHANGE");
    S->BY_MONEY = consts.attr("COMMISSION_TYPE").attr("BY_MONEY");
    S->BY_VOLUME = consts.attr("COMMISSION_TYPE").attr("BY_VOLUME");
    nb::object storages = nb::module_::import_("travik.data.storages");
    S->InstrumentStore = storages.attr("InstrumentStore");
    S->FuturesTradingParameters = storages.attr("FuturesTradingParameters");
    S->Instrument = morvane::import_attr("travik.model.instrument", "Instrument");
    S->DEFAULT_INS_TYPES = morvane::import_attr("travik.data.base_data_source", "BaseDataSource").attr("DEFAULT_INS_TYPES");
    S->TradingDatesMixin = morvane::import_attr("travik.data.trading_dates_mixin", "TradingDatesMixin");
    S->uint64 = S->np.attr("uint64");
    // A fresh object() is equal to nothing but itself, so no cached value can be mistaken for it.
    S->sentinel = nb::module_::import_("builtins").attr("object")();
    S->now = morvane::import_attr("datetime", "datetime").attr("now");
    S->today = morvane::import_attr("datetime", "date").attr("today");
    S->first_data_day = morvane::import_attr("datetime", "date")(2005, 1, 4);
    S->timedelta = morvane::import_attr("datetime", "timedelta");
    nb::object dtype = S->np.attr("dtype");
    // An eight-digit date such as 20240305 fits 32 bits.
    S->dividend_dtype = dtype(list_of(
        nb::make_tuple("announcement_date", "<u4"), nb::make_tuple("book_closure_date", "<u4"),
        nb::make_tuple("ex_dividend_date", "<u4"), nb::make_tuple("payable_date", "<u4"),
        nb::make_tuple("dividend_cash_before_tax", S->np.attr("float64")), nb::make_tuple("round_lot", "<u4")));
    // The split date carries a time part and has 14 digits, which needs 64 bits.
    S->split_dtype = dtype(list_of(
        nb::make_tuple("ex_date", S->np.attr("int64")), nb::make_tuple("split_factor", S->np.attr("float64"))));
}

void def_module_functions(nb::module_& m) {
    nb::object lru_cache = morvane::import_attr("travik.utils.functools", "lru_cache");
    // The state and the module attribute hold the same memo object, so clearing it through either
    // one affects both.
    S->is_suspended_memo = lru_cache(128)(nb::cpp_function(&is_suspended_series, nb::name("_is_suspended"), "order_book_id"_a));
    m.attr("_is_suspended") = S->is_suspended_memo;
    S->tick_size_memo = lru_cache(256)(nb::cpp_function(&get_tick_size, nb::name("_get_tick_size"), "order_book_id"_a));
    m.attr("_get_tick_size") = S->tick_size_memo;
    m.def("_is_valid_order_book_ie", &is_valid_order_book_id, "order_book_id"_a.none());
    S->tick_size_getter = nb::cpp_function(&tick_size_of, nb::name("_tick_size_of"), "instrument"_a);
}

void def_feed_provider(nb::module_& m) {
    nb::tuple bases = nb::make_tuple(S->TradingDatesMixin, morvane::import_attr("travik.interface", "AbstractDataSource"));
    // The method registered as _FeedProvider__get_day_bars carries the name Python gives a private
    // __get_day_bars inside this class; names are not mangled here, so it is spelled out.
    morvane::PyClass(m, "FeedProvider", bases)
        .init(&FeedProvider_init)
        .method("get_trading_calendars", &FeedProvider_get_trading_calendars)
        .method("get_instruments", &FeedProvider_get_instruments, "id_or_syms"_a.none() = nb::none(),
                "types"_a.none() = nb::none())
        .method("is_st_stock", &FeedProvider_is_st_stock, "order_book_id"_a.none(), "dates"_a.none())
        .method("is_suspended", &FeedProvider_is_suspended, "order_book_id"_a.none(), "dates"_a.none())
        .method("_get_minute_bars_of_day", &FeedProvider_get_minute_bars_of_day, "order_book_id"_a, "day"_a,
                "adjust_type"_a.none())
        .method("_prepare_for", &FeedProvider_prepare_for, "instrument"_a, "dates"_a, "adjust_type"_a.none())
        .method("get_dividend", &FeedProvider_get_dividend, "instrument"_a.none())
        .method("get_yield_curve", &FeedProvider_get_yield_curve, "start_date"_a.none(), "end_date"_a.none(),
                "tenor"_a.none() = nb::none())
        .method("_n_trading_days_before", &FeedProvider_n_trading_days_before, "dt"_a, "count"_a)
        .method("_FeedProvider__get_day_bars", &FeedProvider_fetch_day_bars, "order_book_id"_a, "bar_count"_a,
                "dt"_a, "adjust_type"_a.none())
        .method("_get_day_bars", &FeedProvider_get_day_bars, "instrument"_a, "bar_count"_a, "dt"_a,
                "adjust_type"_a.none())
        .static_method("_ndarray_from_df", &ndarray_from_df, "df"_a, "fields"_a.none())
        .method("_history_day_bars", &FeedProvider_history_day_bars, "instrument"_a, "bar_count"_a,
                "fields"_a.none(), "dt"_a, "skip_suspended"_a.none(), "adjust_type"_a.none())
        .method("history_bars", &FeedProvider_history_bars, "instrument"_a, "bar_count"_a, "frequency"_a,
                "fields"_a.none(), "dt"_a, "skip_suspended"_a.none() = true, "include_now"_a.none() = false,
                "adjust_type"_a.none() = "pre", "adjust_orig"_a.none() = nb::none())
        .method("get_trading_minutes_for", &FeedProvider_get_trading_minutes_for, "instrument"_a.none(),
                "trading_dt"_a.none())
        .method("get_bar", &FeedProvider_get_bar, "instrument"_a.none(), "dt"_a.none(), "frequency"_a.none())
        .method("get_last_price", &FeedProvider_get_last_price, "instrument"_a.none(), "dt"_a.none())
        .method("get_commission_info", &FeedProvider_get_commission_info, "instrument"_a.none())
        .memoized("_get_future_info", nb::int_(128), &FeedProvider_get_future_info, "instrument"_a.none(),
                  "hedge_type"_a.none())
        .method("current_snapshot", &FeedProvider_current_snapshot, "instrument"_a.none(), "frequency"_a.none(),
                "dt"_a.none())
        .method("get_settle_price", &FeedProvider_get_settle_price, "instrument"_a.none(), "date"_a.none())
        .method("get_split", &FeedProvider_get_split, "instrument"_a.none())
        .method("available_data_range", &FeedProvider_available_data_range, "frequency"_a.none())
        .method("get_share_transformation", &FeedProvider_get_share_transformation, "order_book_id"_a.none())
        .method("get_futures_trading_parameters", &FeedProvider_get_futures_trading_parameters, "instrument"_a.none(),
                "dt"_a.none())
        .finish();
}

}  // namespace

NB_MODULE(feed_provider, m) {
    morvane::import_numpy();
    // Module state and the providers on the host's event bus live until the
    // process ends by design.
    nb::set_leak_warnings(false);
    // Comes before the registrations below, because they read S for the base class and store the
    // memos in it.
    load_state(m);
    // Has to be registered for FeedProvider_init to pass the state to Python as an attribute. It
    // has no methods, so Python code can hold it but not look inside.
    nb::class_<FeedState>(m, "_FeedState");
    // The iterator returns itself from __iter__, so it can be walked once; a second loop finds it
    // used up.
    nb::class_<InstrumentIter>(m, "_InstrumentIter")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &instrument_iter_next);
    def_module_functions(m);
    def_feed_provider(m);
}
