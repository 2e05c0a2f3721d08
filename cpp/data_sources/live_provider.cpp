// Paper-trading data source: history and reference data from a FeedProvider
// of its own, today's data from the shared quote cache; continuous futures
// ("88") read their live data through the day's dominant contract.
#include "common/date_codes.hpp"
#include "common/json_fields.hpp"
#include "common/py_class.hpp"
#include "common/py_util.hpp"
#include "common/records.hpp"

#include <Python.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------- module state
struct State {
    PyObject* module;                   // this module: FeedProvider is looked up here per construction
    PyObject* korvoc;
    PyObject* series;                   // pandas.Series
    PyObject* tick_object;              // travik.model.tick.TickObject
    PyObject* environment;              // travik.environment.Environment
    PyObject* convert_int_to_datetime;
    PyObject* nan;
    PyObject* data_range;               // (2005-01-04, date.max)
    PyObject* future;                   // "Future"
    PyObject* continuous_suffix;        // "88"
    PyObject* one_day;                  // "1d"
    PyObject* one_week;                 // "1w"
    PyObject* one_minute;               // "1m"
    PyObject* np;
    PyObject* np_dtype;
    PyObject* pd_timestamp;
    PyObject* resample_bars;            // bar_folding.resample_bars
    PyObject* fold_rules;               // bar_folding.FIELD_AGG_FUNCTIONS
    PyObject* convert_dt_to_int;
    PyObject* json_loads;               // simplejson.loads, as the quote cache decodes
    PyObject* quote_cache_history;      // QuoteCache.history as defined by its class
    PyObject* own_redis_history;        // this class's _redis_history and _filter_out
    PyObject* own_filter_out;
    PyObject* datetime;                 // interned field names
    PyObject* trading_date;
    PyObject* limit_up;
    PyObject* limit_down;
    PyObject* close;
    PyObject* last;
};
// Filled by init_state while the module is imported, except for own_redis_history and
// own_filter_out, which are set once the class exists. Each slot owns a reference that is not
// given back, so functions can borrow from it freely.
State S;

// Gives up the wrapper's ownership without lowering the reference count. Meant for slots that live
// as long as the process; for a temporary object it would leak.
PyObject* keep(nb::object o) { return o.release().ptr(); }

// Takes over a new reference, with null meaning that a Python error is already set. A borrowed
// reference must not be passed, because its count would be lowered once too often.
nb::object steal_or_throw(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Identical objects count as equal without their comparison being called, and an exception raised
// by a comparison is passed on and not read as "different".
bool equals(nb::handle a, PyObject* b) {
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// None stands for "no names" and gives false. For a str, the sequence test would search for a
// substring, so callers with a single field name compare it by equality instead.
bool contains_name(nb::handle names, PyObject* name) {
    if (names.is_none()) return false;
    int r = PySequence_Contains(names.ptr(), name);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool contains_name(nb::handle names, nb::handle name) { return contains_name(names, name.ptr()); }

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------------- continuous contracts
// The id under which the quote cache holds the instrument's live data on
// `date`; None when a continuous contract has no dominant contract then.
nb::object live_id(nb::handle self, nb::handle instrument, nb::handle date) {
    nb::object order_book_id = instrument.attr("order_book_id");
    // Only futures can be continuous, so any other instrument keeps its id even if that happens to
    // end in "88".
    if (!equals(instrument.attr("type"), S.future)) return order_book_id;
    if (!truthy(order_book_id.attr("endswith")(nb::handle(S.continuous_suffix)))) return order_book_id;
    // The call goes through the instance and so uses the memoized method, which avoids asking the
    // service again for a symbol and date already answered.
    return self.attr("_dominant_future")(instrument.attr("underlying_symbol"), date);
}

// Asks for a range of one day and accepts only a pandas Series with exactly one element. Any other
// answer becomes None, which the callers of live_id treat as having no live data.
nb::object LiveProvider_dominant_future(nb::handle self, nb::handle underlying_symbol, nb::handle date) {
    nb::object answer = nb::handle(S.korvoc).attr("get_dominant_future")(underlying_symbol, date, date);
    int is_series = PyObject_IsInstance(answer.ptr(), S.series);
    if (is_series < 0) throw nb::python_error();
    if (!is_series || PyObject_Size(answer.ptr()) != 1) {
        // PyObject_Size gives -1 on failure, which also differs from 1, so a pending error has to
        // be told apart from a series of another length.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return answer.attr("iloc")[nb::int_(0)];
}

// ---------------------------------------------------------------- LiveProvider
void LiveProvider_init(nb::handle self, nb::handle quote_cache, nb::handle future_info) {
    nb::object source = nb::handle(S.module).attr("FeedProvider")();
    self.attr("_korvo_source") = source;
    self.attr("_quote_cache") = quote_cache;
    self.attr("_customized_future_info") = future_info;
    // These are methods bound to this particular source and stored on the instance. Assigning a
    // new _korvo_source later does not redirect them, unlike the forwarding methods that go
    // through source_of.
    for (const char* name : {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"})
        self.attr(name) = source.attr(name);
}

nb::object LiveProvider_get_bar(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle frequency) {
    // Day bars are refused, and "1d" is the registered default of this argument, so a caller has
    // to name another frequency.
    if (equals(frequency, S.one_day)) {
        PyErr_SetString(PyExc_RuntimeError, "get current day bar in pt");
        throw nb::python_error();
    }
    nb::object id = live_id(self, instrument, dt);
    if (id.is_none()) return nb::none();
    nb::object bar = self.attr("_quote_cache").attr("get_current_bar")(id);
    if (!truthy(bar)) return nb::none();
    nb::object bar_dt = nb::handle(S.convert_int_to_datetime)(bar["datetime"]);
    // The cache holds the latest bar, which may be an old one. If dt is 09:32 and the cached bar
    // is stamped 09:31, the answer is None; a bar at or after dt is returned.
    int at_or_after = PyObject_RichCompareBool(bar_dt.ptr(), dt.ptr(), Py_GE);
    if (at_or_after < 0) throw nb::python_error();
    return at_or_after ? bar : nb::none();
}

nb::object LiveProvider_current_snapshot(nb::handle self, nb::handle instrument, nb::handle frequency,
                                         nb::handle dt) {
    nb::object id = live_id(self, instrument, dt);
    if (id.is_none()) return nb::none();
    nb::object data = self.attr("_quote_cache").attr("get_snapshot")(id);
    if (data.is_none()) return nb::none();
    // The tick is wrapped for the requested instrument, so a continuous contract keeps its own
    // identity although the data came from the dominant one.
    return nb::handle(S.tick_object)(instrument, data);
}

// An instrument the feeder has not written yet has no snapshot: that is a
// missing bar, not an error of the host's opening-auction step.
nb::object LiveProvider_get_open_auction_bar(nb::handle self, nb::handle instrument, nb::handle dt) {
    nb::object env = nb::handle(S.environment).attr("get_instance")();
    nb::object frequency = env.attr("config").attr("base").attr("frequency");
    nb::object snapshot = self.attr("current_snapshot")(instrument, frequency, dt);
    if (snapshot.is_none()) return nb::none();
    nb::dict bar;
    // The names come from the class attribute, which is the host's list plus "last". Each one is
    // read as an attribute of the tick object, and a missing attribute raises.
    for (nb::handle name : self.attr("OPEN_AUCTION_BAR_FIELDS"))
        bar[name] = steal_or_throw(PyObject_GetAttr(snapshot.ptr(), name.ptr()));
    return bar;
}

nb::object LiveProvider_get_settle_price(nb::handle self, nb::handle instrument, nb::handle date) {
    nb::object id = live_id(self, instrument, date);
    // NaN stands for an unknown price when a continuous contract has no dominant contract on that
    // date.
    if (id.is_none()) return nb::borrow(S.nan);
    return self.attr("_quote_cache").attr("get_settle_price")(id);
}

// The configured entry wins as it stands; only a missing key asks the service.
nb::object LiveProvider_get_commission_info(nb::handle self, nb::handle instrument) {
    nb::object symbol = instrument.attr("underlying_symbol");
    nb::object info = self.attr("_customized_future_info");
    PyObject* entry = PyObject_GetItem(info.ptr(), symbol.ptr());
    if (entry) return nb::steal(entry);
    // Only KeyError means that there is no entry. Any other error from the mapping is passed on
    // and does not lead to a service request.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    // The error indicator has to be cleared before more Python code runs, or the handled KeyError
    // could surface in an unrelated call.
    PyErr_Clear();
    return self.attr("_korvo_source").attr("get_commission_info")(instrument);
}

nb::object LiveProvider_available_data_range(nb::handle self, nb::handle frequency) {
    return nb::borrow(S.data_range);
}

nb::object LiveProvider_get_trading_minutes_for(nb::handle self, nb::handle instrument, nb::handle trading_dt) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

// Reads the attribute on each call, so the forwarding methods below follow a replaced
// _korvo_source.
nb::object source_of(nb::handle self) { return self.attr("_korvo_source"); }

nb::object LiveProvider_get_dividend(nb::handle self, nb::handle instrument) {
    return source_of(self).attr("get_dividend")(instrument);
}

nb::object LiveProvider_get_split(nb::handle self, nb::handle instrument) {
    return source_of(self).attr("get_split")(instrument);
}

nb::object LiveProvider_get_share_transformation(nb::handle self, nb::handle order_book_id) {
    return source_of(self).attr("get_share_transformation")(order_book_id);
}

nb::object LiveProvider_get_yield_curve(nb::handle self, nb::handle start_date, nb::handle end_date,
                                        nb::handle tenor) {
    return source_of(self).attr("get_yield_curve")(start_date, end_date, tenor);
}

nb::object LiveProvider_get_futures_trading_parameters(nb::handle self, nb::handle instrument, nb::handle dt) {
    return source_of(self).attr("get_futures_trading_parameters")(instrument, dt);
}

// ---------------------------------------------------------------- history helpers
[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

[[noreturn]] void raise_key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

long long as_long(nb::handle o) {
    long long v = PyLong_AsLongLong(o.ptr());
    // -1 is a legitimate value as well as the error mark, so the error indicator decides.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object int_object(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }

nb::object text_of(long long v) { return steal_or_throw(PyUnicode_FromFormat("%lld", v)); }

// Slices from -count to the end, which gives all rows when there are fewer than count. The count
// must be positive: minus zero is zero and would select the whole array.
nb::object tail_rows(nb::handle bars, long long count) {
    nb::object start = int_object(-count);
    nb::object slice = steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
    return steal_or_throw(PyObject_GetItem(bars.ptr(), slice.ptr()));
}

// The mapping's value under `key`; false when the key is missing.
bool lookup(PyObject* record, PyObject* key, nb::object& out) {
    // An exact dict is probed without raising and catching a KeyError for each missing key.
    // Subclasses and other mappings take the general route below, so their own item access is
    // respected.
    if (PyDict_CheckExact(record)) {
        PyObject* v = PyDict_GetItemWithError(record, key);
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        // The dict probe returns a borrowed reference while PyObject_GetItem returns a new one,
        // hence borrow here and steal further down. On a false result, out is left unchanged.
        out = nb::borrow(v);
        return true;
    }
    PyObject* v = PyObject_GetItem(record, key);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    out = nb::steal(v);
    return true;
}

// A trading date written as decimal text, "20240103": the number it spells.
bool decimal_text(nb::handle v, int64_t& out) {
    if (!PyUnicode_Check(v.ptr())) return false;
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw nb::python_error();
    // Eighteen digits is the longest length at which any decimal number fits int64, so longer text
    // is refused before conversion.
    return n >= 1 && n <= 18 && morvane::decimal_digits(s, static_cast<size_t>(n), out);
}

// A time or date code of a live record: an integer, or a float holding one;
// a trading date may also be its decimal text.
int64_t code_value(nb::handle v, nb::handle key) {
    if (PyLong_Check(v.ptr())) return as_long(v);
    int64_t from_text;
    // Only trading_date may be text; a datetime given as a string ends in the TypeError below.
    if (equals(key, S.trading_date) && decimal_text(v, from_text)) return from_text;
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        // Accepts 20240103.0 but refuses NaN, infinity and fractions. The limit lies just under
        // 2^63 (about 9.223e18), beyond which the cast to int64 would be undefined.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    PyErr_Format(PyExc_TypeError, "live bar field %R must hold an integer code, not %R", key.ptr(), v.ptr());
    throw nb::python_error();
}

// A bar value as float64: numbers as they are, null as NaN, anything else as
// float() reads it.
double float_value(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (v.is_none()) return std::numeric_limits<double>::quiet_NaN();
    double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble does not read strings. The second attempt follows Python's float(), so
    // "3.5" becomes 3.5, and if that fails too its error is the one reported.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        nb::object f = steal_or_throw(PyNumber_Float(v.ptr()));
        d = PyFloat_AS_DOUBLE(f.ptr());
    }
    return d;
}

uint64_t uint_code(int64_t v, nb::handle key) {
    // Without this check the cast would wrap a negative number to a huge unsigned code.
    if (v < 0) {
        PyErr_Format(PyExc_OverflowError, "live bar field %R holds a negative code", key.ptr());
        throw nb::python_error();
    }
    return static_cast<uint64_t>(v);
}

// ---------------------------------------------------------------- live bar records
// Today's live records, read either as raw JSON texts (picked apart in C++)
// or as decoded mappings. Keys 0 and 1 are datetime and trading_date, the
// rest the value fields of the request.
struct LiveBatch {
    std::vector<nb::object> keys;
    std::vector<std::string> key_text;
    // These views point into the strings of key_text, so any change to key_text requires them to
    // be rebuilt, as set_keys does.
    std::vector<std::string_view> key_views;
    nb::object keep;                     // the list that owns raw texts or records
    // Owns the decoded records that Rec::obj borrows. Growth of the vector moves the owning
    // handles but not the Python objects, so the stored pointers stay valid.
    std::vector<nb::object> decoded;     // texts the scanner left to the decoder

    struct Rec {
        PyObject* obj = nullptr;         // decoded record, or null for a scanned text
        // An index is stored and not a pointer, because spans is resized as more texts are added.
        size_t span = 0;                 // first of its values in `spans` (scanned texts)
        int64_t dt = 0, td = 0;
        // Tells a missing code apart from a code of zero; code() raises KeyError when the flag is
        // false.
        bool has_dt = false, has_td = false;
    };
    std::vector<Rec> recs;
    // Holds keys.size() consecutive entries per scanned record, in the order of keys.
    std::vector<morvane::JsonValue> spans;

    void set_keys(nb::handle value_fields) {
        // The two codes take positions 0 and 1 whether or not they were requested, because
        // filtering and column building address them by number. The loop skips them so that they
        // do not appear twice: fields close and datetime give the keys datetime, trading_date,
        // close.
        keys = {nb::borrow(S.datetime), nb::borrow(S.trading_date)};
        if (!value_fields.is_none()) {
            for (nb::handle f : value_fields) {
                if (equals(f, S.datetime) || equals(f, S.trading_date)) continue;
                keys.push_back(nb::borrow(f));
            }
        }
        key_text.clear();
        for (auto& k : keys) {
            if (!PyUnicode_Check(k.ptr())) throw nb::type_error("field names must be str");
            Py_ssize_t n;
            const char* s = PyUnicode_AsUTF8AndSize(k.ptr(), &n);
            if (!s) throw nb::python_error();
            key_text.emplace_back(s, static_cast<size_t>(n));
        }
        // Done only after all strings are in place: growth of key_text moves short strings along
        // with their characters, and views taken earlier would dangle.
        key_views.assign(key_text.begin(), key_text.end());
    }

    // Translates a field name to its position in keys and raises KeyError for a name that set_keys
    // was not given.
    size_t key_index(nb::handle name) const {
        for (size_t k = 0; k < keys.size(); ++k)
            if (equals(name, keys[k].ptr())) return k;
        raise_key_error(name);
    }

    // The record is only borrowed, so the caller has to keep it alive, which read_live does
    // through batch.keep. Codes are read at once because these records have already passed the day
    // filter.
    void add_object(PyObject* record) {
        Rec r;
        r.obj = record;
        read_codes(r);
        recs.push_back(r);
    }

    // A missing key is only noted here. The KeyError comes later, and only if code() is asked for
    // that value.
    static void read_codes(Rec& r) {
        nb::object v;
        if ((r.has_dt = lookup(r.obj, S.datetime, v))) r.dt = code_value(v, S.datetime);
        if ((r.has_td = lookup(r.obj, S.trading_date, v))) r.td = code_value(v, S.trading_date);
    }

    // A scanned text whose wanted values are all plain numbers; any other
    // text goes through the decoder like the quote cache's own reads.
    void add_text(PyObject* raw) {
        const size_t nk = keys.size();
        size_t at = spans.size();
        // Reserves the slots for this text's values at the end. If the text turns out to need the
        // decoder, the resize further down returns them, so the next text starts at the right
        // place.
        spans.resize(at + nk);
        char* buf;
        Py_ssize_t len;
        if (PyBytes_CheckExact(raw) && PyBytes_AsStringAndSize(raw, &buf, &len) == 0 &&
            morvane::scan_flat_object(buf, static_cast<size_t>(len), key_views.data(), nk, &spans[at])) {
            Rec r;
            r.span = at;
            bool plain = true;
            // Kind 0 marks a key that the text does not have, which is accepted here and reported
            // when the value is read. A string or null under a wanted key sends the text to the
            // decoder.
            for (size_t k = 0; k < nk && plain; ++k) plain = spans[at + k].kind == 0 || spans[at + k].is_number();
            // The two codes must also be readable as int64. A trading date written as a quoted
            // string fails the number test above and is handled by the decoder and decimal_text.
            if (plain) plain = (spans[at].kind == 0 || spans[at].to_int64(r.dt)) &&
                               (spans[at + 1].kind == 0 || spans[at + 1].to_int64(r.td));
            if (plain) {
                r.has_dt = spans[at].kind != 0;
                r.has_td = spans[at + 1].kind != 0;
                recs.push_back(r);
                return;
            }
        }
        spans.resize(at);
        decoded.push_back(decode(raw));
        // Its codes are read once the current-day filter has kept it, as for
        // the records of the quote cache.
        Rec r;
        r.obj = decoded.back().ptr();
        recs.push_back(r);
    }

    static nb::object decode(PyObject* raw) {
        Py_buffer view;
        if (PyObject_GetBuffer(raw, &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
        PyObject* text = PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "strict");
        // Released before the result is checked, so the buffer is given back even when the text is
        // not valid UTF-8.
        PyBuffer_Release(&view);
        nb::object s = steal_or_throw(text);
        return nb::handle(S.json_loads)(s);
    }

    // Gives the value as a double from either form of record. An absent key raises KeyError in
    // both, so the raw and the decoded route fail alike.
    double value(const Rec& r, size_t k) const {
        if (r.obj) {
            nb::object v;
            if (!lookup(r.obj, keys[k].ptr(), v)) raise_key_error(keys[k]);
            return float_value(v);
        }
        const morvane::JsonValue& j = spans[r.span + k];
        if (j.kind == 0) raise_key_error(keys[k]);
        double d;
        if (j.to_double(d)) return d;
        // Out of double range: the decoder's own conversion decides.
        nb::object text = steal_or_throw(PyUnicode_FromStringAndSize(j.text, static_cast<Py_ssize_t>(j.size)));
        return float_value(nb::handle(S.json_loads)(text));
    }

    // Meaningful only for positions 0 and 1: any k other than 0 is answered with the trading date.
    int64_t code(const Rec& r, size_t k) const {
        if (k == 0 ? !r.has_dt : !r.has_td) raise_key_error(keys[k]);
        return k == 0 ? r.dt : r.td;
    }

    // The keys of the first record that bar folding knows, datetime first:
    // the fields of a request for all fields.
    nb::list all_fields() const {
        nb::list names;
        names.append(nb::handle(S.datetime));
        // Requires at least one record, and the first must be a decoded one, since a scanned text
        // has a null obj. live_history ensures this by requesting objects when fields is None and
        // by returning early when nothing is left.
        nb::handle first(recs.front().obj);
        nb::object record_keys = PyDict_Check(first.ptr()) ? nb::borrow(first) : first.attr("keys")();
        for (nb::handle k : record_keys) {
            if (equals(k, S.datetime)) continue;
            // Keys without a folding rule are left out, so trading_date too appears only if the
            // rule table has it.
            int known = PyDict_Contains(S.fold_rules, k.ptr());
            if (known < 0) throw nb::python_error();
            if (known) names.append(k);
        }
        return names;
    }
};

// Whether the bar reads may skip the Python records: nothing on the way from
// the quote cache to the current-day filter is replaced.
bool own_method(nb::handle obj, PyObject* name, PyObject* own) {
    // Looks the name up along the class hierarchy without binding it, so the plain function can be
    // compared by identity. An override in a subclass or a reassigned class attribute gives a
    // different object.
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), name);
    if (found != own) return false;
    // An attribute of the same name on the instance would win over the method in a normal call, so
    // the instance dictionary has to be free of it too.
    nb::object dict = steal_or_throw(PyObject_GenericGetDict(obj.ptr(), nullptr));
    int shadowed = PyDict_Contains(dict.ptr(), name);
    if (shadowed < 0) throw nb::python_error();
    return !shadowed;
}

bool reads_raw(nb::handle self, nb::handle quote_cache) {
    static PyObject* redis_history = PyUnicode_InternFromString("_redis_history");
    static PyObject* filter_out = PyUnicode_InternFromString("_filter_out");
    static PyObject* history = PyUnicode_InternFromString("history");
    // A single replaced step is enough to turn the raw read off, so that the replacement is really
    // called on the slower route.
    return own_method(self, redis_history, S.own_redis_history) && own_method(self, filter_out, S.own_filter_out) &&
           own_method(quote_cache, history, S.quote_cache_history);
}

// The current day's test for one instrument: calendar day of `dt` for
// everything but futures, the trading date of `dt` for futures.
struct DayTest {
    bool by_trading_date;
    int64_t bound;
    nb::object bound_obj;

    bool keeps(const LiveBatch& b, const LiveBatch::Rec& r) const {
        // Futures need equality on the trading date, so a record stamped the evening before is
        // kept if it carries today's trading date. Other instruments need a time code at or after
        // midnight, such as 20240103000000.
        return by_trading_date ? b.code(r, 1) == bound : b.code(r, 0) >= bound;
    }

    // A decoded record is compared as it stands, whatever its value's type;
    // a trading date in decimal text as the number it spells.
    bool keeps(PyObject* record) const {
        nb::object v = steal_or_throw(PyObject_GetItem(record, by_trading_date ? S.trading_date : S.datetime));
        int64_t from_text;
        if (by_trading_date && decimal_text(v, from_text)) return from_text == bound;
        int keep = PyObject_RichCompareBool(v.ptr(), bound_obj.ptr(), by_trading_date ? Py_EQ : Py_GE);
        if (keep < 0) throw nb::python_error();
        return keep != 0;
    }
};

// Builds the bound in the unit that keeps() compares: a 14-digit time code, or for futures an
// 8-digit trading date obtained from the service.
DayTest day_test(nb::handle self, nb::handle instrument, nb::handle dt) {
    DayTest t;
    t.by_trading_date = equals(instrument.attr("type"), S.future);
    if (!t.by_trading_date) {
        nb::object midnight = dt.attr("replace")("hour"_a = 0, "minute"_a = 0, "second"_a = 0);
        t.bound_obj = nb::handle(S.convert_dt_to_int)(midnight);
    } else {
        nb::object day = self.attr("_korvo_source").attr("get_future_trading_date")(dt);
        long long y = as_long(day.attr("year")), m = as_long(day.attr("month")), d = as_long(day.attr("day"));
        // 2024, 1 and 3 give 20240000 + 100 + 3 = 20240103.
        t.bound_obj = int_object(y * 10000 + m * 100 + d);
    }
    // The same bound is held as a C++ integer for scanned texts and as a Python object for decoded
    // records, so both routes use one limit.
    t.bound = as_long(t.bound_obj);
    return t;
}

nb::object LiveProvider_redis_history(nb::handle self, nb::handle instrument, nb::handle bars_needed,
                                      nb::handle dt) {
    nb::object id = live_id(self, instrument, dt);
    // An empty list and not None, so that the filter which runs next can iterate over it.
    if (id.is_none()) return nb::list();
    return self.attr("_quote_cache").attr("history")(id, bars_needed);
}

// Returns the same record objects in their original order; nothing is copied or changed.
nb::object LiveProvider_filter_out(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle bars) {
    DayTest t = day_test(self, instrument, dt);
    nb::list kept;
    for (nb::handle record : bars)
        if (t.keeps(record.ptr())) kept.append(record);
    return kept;
}

// Steps of the live read: the records of the current day, oldest first.
void read_live(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle bars_needed, LiveBatch& batch,
               bool want_objects) {
    nb::object quote_cache = self.attr("_quote_cache");
    // Raw reading needs field names known in advance. A request for all fields takes them from the
    // first decoded record, so it has to go the other way.
    if (!want_objects && reads_raw(self, quote_cache)) {
        nb::object id = live_id(self, instrument, dt);
        if (id.is_none()) return;
        // A list range from -N to -1 selects the last N entries. With bars_needed of 30 it asks
        // for -30 to -1.
        nb::object start = steal_or_throw(PyNumber_Negative(bars_needed.ptr()));
        nb::object raw = quote_cache.attr("_redis").attr("lrange")(id, start, -1);
        if (raw.is_none()) return;
        // The batch takes its own list of the raw answers, which keeps the bytes objects alive
        // after this function returns.
        batch.keep = steal_or_throw(PySequence_List(raw.ptr()));
        Py_ssize_t n = PyList_GET_SIZE(batch.keep.ptr());
        batch.recs.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) batch.add_text(PyList_GET_ITEM(batch.keep.ptr(), i));
        DayTest t = day_test(self, instrument, dt);
        std::vector<LiveBatch::Rec> kept;
        kept.reserve(batch.recs.size());
        for (auto& r : batch.recs) {
            if (r.obj) {
                if (!t.keeps(r.obj)) continue;
                // Runs only for records that passed the day test, so an unreadable code in another
                // day's record does not stop the request.
                LiveBatch::read_codes(r);
            } else if (!t.keeps(batch, r)) {
                continue;
            }
            // Copying the Rec is enough: its span index still fits, because spans itself is not
            // compacted.
            kept.push_back(r);
        }
        batch.recs.swap(kept);
        return;
    }
    nb::object records = self.attr("_redis_history")(instrument, bars_needed, dt);
    // Both steps are called through the instance, so an override of either one takes effect on
    // this route.
    records = self.attr("_filter_out")(instrument, dt, records);
    batch.keep = steal_or_throw(PySequence_List(records.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(batch.keep.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) batch.add_object(PyList_GET_ITEM(batch.keep.ptr(), i));
}

bool first_flag(nb::handle flags) { return truthy(flags[nb::int_(0)]); }

// Records of calendar days on which the service has the instrument suspended
// are dropped.
void drop_suspended_days(nb::handle source, nb::handle order_book_id, LiveBatch& batch) {
    std::map<int64_t, bool> days;
    // The map reduces the records to distinct calendar days, so the service is asked once per day
    // and not once per bar: 20240103093100 / 1000000 is 20240103.
    for (auto& r : batch.recs) days.emplace(batch.code(r, 0) / 1000000, false);
    bool any = false;
    for (auto& [day, suspended] : days) {
        nb::list one;
        one.append(int_object(day));
        suspended = first_flag(source.attr("is_suspended")(order_book_id, one));
        any = any || suspended;
    }
    // Without a suspended day the records stay as they are and no copy is made.
    if (!any) return;
    std::vector<LiveBatch::Rec> kept;
    for (auto& r : batch.recs)
        if (!days[r.dt / 1000000]) kept.push_back(r);
    batch.recs.swap(kept);
}

// One output column: its name, the record key it reads, and whether it holds
// the uint64 time code (key 0) or the uint32 trading date (key 1), as the
// local minute files keep it.
struct OutField {
    nb::object name;
    size_t key;
    bool is_datetime;

    // Time codes need 64 bits, since 20240103093100 exceeds 32 bits, while an eight-digit date
    // fits in 32. Bar values are stored as doubles.
    const char* type() const { return is_datetime ? "<u8" : key == 1 ? "<u4" : "<f8"; }
};

std::vector<OutField> out_fields(const LiveBatch& batch, nb::handle names) {
    std::vector<OutField> out;
    // key_index raises KeyError for a name that the batch was not prepared for, so set_keys has to
    // run with these names first.
    for (nb::handle f : names) out.push_back({nb::borrow(f), batch.key_index(f), equals(f, S.datetime)});
    return out;
}

nb::object dtype_of(const std::vector<OutField>& fields) {
    nb::list descr;
    for (auto& f : fields) descr.append(nb::make_tuple(f.name, f.type()));
    return nb::handle(S.np_dtype)(descr);
}

uint64_t trading_date_code(int64_t v, nb::handle key) {
    // The output column is 32 bits wide, so a larger code would be cut off silently if it were not
    // refused here.
    if (v < 0 || v > 0xFFFFFFFFLL) {
        PyErr_Format(PyExc_OverflowError, "live bar field %R holds %lld, not a date code", key.ptr(),
                     static_cast<long long>(v));
        throw nb::python_error();
    }
    return static_cast<uint64_t>(v);
}

// Writes one value per record in batch order. The columns are filled one after another, so they
// line up only as long as batch.recs does not change in between.
void fill_column(const LiveBatch& batch, const OutField& f, const morvane::Column& c) {
    npy_intp i = 0;
    for (auto& r : batch.recs) {
        if (f.is_datetime) c.put_uint64(i++, uint_code(batch.code(r, 0), f.name));
        else if (f.key == 1) c.put_uint64(i++, trading_date_code(batch.code(r, 1), f.name));
        else c.put_double(i++, batch.value(r, f.key));
    }
}

// The live records as a structured array of `fields`, or as a plain array
// when `single` is set (one field).
nb::object build_bars(const LiveBatch& batch, const std::vector<OutField>& fields, bool single) {
    npy_intp n = static_cast<npy_intp>(batch.recs.size());
    // A plain array holds a single column, so only fields[0] is used here; the caller has to put
    // the requested name first.
    if (single) {
        nb::object out = morvane::new_array(n, nb::str(fields[0].type()));
        fill_column(batch, fields[0], morvane::ArrayView(out).column());
        return out;
    }
    nb::object out = morvane::new_array(n, dtype_of(fields));
    morvane::ArrayView view(out);
    for (auto& f : fields) fill_column(batch, f, view.field(f.name));
    return out;
}

// Fields `names` of a structured array, packed into a new array.
nb::object pack_fields(nb::handle bars, nb::handle names) {
    morvane::ArrayView in(bars);
    nb::list descr;
    for (nb::handle f : names) {
        morvane::Column c = in.field(f);
        // Takes over the column's own dtype, so source and destination items have the same size
        // for the byte copy below.
        descr.append(nb::make_tuple(f, nb::borrow(reinterpret_cast<PyObject*>(c.dtype))));
    }
    nb::object out = morvane::new_array(in.size(), nb::handle(S.np_dtype)(descr));
    morvane::ArrayView view(out);
    for (nb::handle f : names) {
        morvane::Column src = in.field(f), dst = view.field(f);
        // Source and destination differ in stride, because the packed rows are shorter, so items
        // are copied one at a time. A raw copy suits plain numeric values; it does not handle
        // object references.
        for (npy_intp i = 0; i < in.size(); ++i) std::memcpy(dst.base + i * dst.stride, src.base + i * src.stride, src.size);
    }
    return out;
}

// YYYYMMDD of each datetime64 value (0 for NaT), as uint32.
nb::object date_codes_of(nb::handle values) {
    // Casting to whole days and viewing as int64 gives days since 1970-01-01. The value 19725
    // stands for 2024-01-03 and is written as 20240103.
    nb::object days = values.attr("astype")("datetime64[D]").attr("view")("int64");
    morvane::ArrayView in(days);
    nb::object out = morvane::new_array(in.size(), nb::str("<u4"));
    morvane::Column src = in.column(), dst = morvane::ArrayView(out).column();
    for (npy_intp i = 0; i < in.size(); ++i) {
        int64_t d = src.as_int64(i);
        // NumPy represents NaT as the smallest int64, which is not a day number and has to be
        // caught before the calendar conversion.
        if (d == INT64_MIN) {
            dst.put_uint64(i, 0);
            continue;
        }
        morvane::CivilDate c = morvane::civil_from_days(d);
        dst.put_uint64(i, morvane::date_code(static_cast<int>(c.year), static_cast<int>(c.month),
                                             static_cast<int>(c.day)));
    }
    return out;
}

bool is_datetime64(nb::handle dtype) { return equals(dtype.attr("kind"), nb::str("M").ptr()); }

// The service keeps a trading date as datetime64; every answer of this data
// source gives it as the YYYYMMDD integer of the live records instead.
nb::object with_integer_trading_date(nb::handle bars, nb::handle fields) {
    // None and answers without a dtype pass through unchanged, so callers can wrap any service
    // answer without checking it first.
    if (bars.is_none() || !PyObject_HasAttrString(bars.ptr(), "dtype")) return nb::borrow(bars);
    nb::object dtype = bars.attr("dtype");
    nb::object names = dtype.attr("names");
    if (names.is_none()) {
        // A plain array carries no field name, so the request has to tell whether its values are
        // trading dates.
        bool single = PyUnicode_Check(fields.ptr()) && equals(fields, S.trading_date);
        return single && is_datetime64(dtype) ? date_codes_of(bars) : nb::borrow(bars);
    }
    if (!contains_name(names, S.trading_date) || !is_datetime64(dtype[nb::handle(S.trading_date)]))
        return nb::borrow(bars);
    nb::list descr;
    // Only the trading date changes type; the other fields keep their own, and the field order
    // stays the same.
    for (nb::handle f : names)
        descr.append(nb::make_tuple(f, equals(f, S.trading_date) ? nb::object(nb::str("<u4")) : nb::object(dtype[f])));
    Py_ssize_t n = PyObject_Length(bars.ptr());
    if (n < 0) throw nb::python_error();
    nb::object out = morvane::new_array(n, nb::handle(S.np_dtype)(descr));
    for (nb::handle f : names)
        out[f] = equals(f, S.trading_date) ? date_codes_of(bars[f]) : nb::object(bars[f]);
    return out;
}

// Service rows first, then live rows, with each field's type wide enough for
// both (the service may give integer volumes where live values are floats).
// A field the service lacks is NaN in its rows; a trading date there is the
// calendar day of the row for instruments other than futures, else 0.
nb::object join_rows(nb::handle service, nb::handle live, bool future) {
    nb::handle np(S.np);
    nb::object live_names = live.attr("dtype").attr("names");
    nb::object service_names = service.attr("dtype").attr("names");
    // With identical fields, or plain arrays, NumPy's concatenate already finds the common type.
    // The manual way is only for differing layouts.
    if (live_names.is_none() || live_names.equal(service_names))
        return np.attr("concatenate")(nb::make_tuple(service, live));
    Py_ssize_t m = PyObject_Length(service.ptr()), n = PyObject_Length(live.ptr());
    if (m < 0 || n < 0) throw nb::python_error();
    nb::list descr;
    // The result follows the layout of the live rows, so a field that only the service has is
    // dropped.
    for (nb::handle f : live_names) {
        nb::object type = live.attr("dtype")[f];
        // An int64 volume from the service and a float64 volume from the live rows give a float64
        // column.
        if (contains_name(service_names, f)) type = np.attr("promote_types")(service.attr("dtype")[f], type);
        descr.append(nb::make_tuple(f, type));
    }
    nb::object out = morvane::new_array(m + n, nb::handle(S.np_dtype)(descr));
    nb::object head = nb::slice(nb::none(), nb::int_(m), nb::none());
    nb::object tail = nb::slice(nb::int_(m), nb::none(), nb::none());
    for (nb::handle f : live_names) {
        nb::object column = out[f];
        if (contains_name(service_names, f)) {
            column[head] = service[f];
        } else if (equals(f, S.trading_date)) {
            bool dated = !future && contains_name(service_names, S.datetime);
            // 20240103093100 // 1000000 gives 20240103. Futures get 0 because the calendar day of
            // a row need not be its trading date.
            column[head] = dated ? service[nb::handle(S.datetime)].floor_div(nb::int_(1000000)) : nb::object(nb::int_(0));
        } else {
            column[head] = nb::handle(S.nan);
        }
        column[tail] = live[f];
    }
    return out;
}

// ---------------------------------------------------------------- history bars
struct Request {
    // These handles borrow the arguments of the running call, so a Request must not outlive it.
    nb::handle self, instrument, bar_count, frequency, fields, dt, skip_suspended, include_now, adjust_type,
        adjust_orig;
    long long count;   // bar_count, checked

    // Sends the request to the service with its options unchanged and varies only the count and
    // the end date. Fallback answers and the older rows for a join both pass through here, so both
    // have integer trading dates.
    nb::object ask_service(nb::handle count, nb::handle end) const {
        nb::object bars = self.attr("_korvo_source").attr("history_bars")(
            instrument, count, frequency, fields, end, "skip_suspended"_a = skip_suspended,
            "include_now"_a = include_now, "adjust_type"_a = adjust_type, "adjust_orig"_a = adjust_orig);
        return with_integer_trading_date(bars, fields);
    }
};

// Reads today's records, filters and, if needed, folds them, then fills up from the service when
// they are fewer than requested. The service answers alone when the instrument is suspended today
// or no live record is left.
nb::object live_history(const Request& q) {
    nb::object source = q.self.attr("_korvo_source");
    nb::object order_book_id = q.instrument.attr("order_book_id");
    if (truthy(q.skip_suspended)) {
        nb::list today;
        today.append(q.dt.attr("date")());
        if (first_flag(source.attr("is_suspended")(order_book_id, today))) return q.ask_service(q.bar_count, q.dt);
    }
    // Drops the unit letter, so "5m" becomes 5. Text that is not a number raises ValueError in the
    // conversion.
    nb::object digits = q.frequency[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    long long resample = as_long(steal_or_throw(PyNumber_Long(digits.ptr())));
    // Several one-minute records go into each folded bar, so bar_count records would be too few. A
    // fixed 1000 are read instead, and only one-minute requests read exactly bar_count.
    nb::object bars_needed = resample == 1 ? nb::borrow(q.bar_count) : nb::object(nb::int_(1000));

    const bool single = PyUnicode_Check(q.fields.ptr());
    nb::list xfields;
    if (single) xfields.append(q.fields);
    else if (!q.fields.is_none()) xfields = nb::list(q.fields);
    LiveBatch batch;
    batch.set_keys(q.fields.is_none() ? nb::handle(nb::none()) : nb::handle(xfields));
    read_live(q.self, q.instrument, q.dt, bars_needed, batch, q.fields.is_none());
    if (!batch.recs.empty()) drop_suspended_days(source, order_book_id, batch);
    if (batch.recs.empty()) return q.ask_service(q.bar_count, q.dt);

    if (q.fields.is_none()) {
        xfields = batch.all_fields();
        // Changing the keys after reading works only because this branch has decoded records.
        // Scanned texts store their values by the old key positions and would be misread.
        batch.set_keys(xfields);
    } else if (!contains_name(xfields, S.datetime)) {
        // Folding needs the time of each bar. The name goes at the end, so a single requested
        // field keeps position 0.
        xfields.append(nb::handle(S.datetime));
    }
    // Service rows end on the trading date before that of the oldest live record, so the two parts
    // do not overlap.
    nb::object start_dt = source.attr("get_previous_trading_date")(text_of(batch.code(batch.recs.front(), 1)));

    nb::object bars;
    if (resample == 1) {
        // Nothing to fold: the requested layout is built directly.
        nb::handle names = (single || q.fields.is_none()) ? nb::handle(xfields) : q.fields;
        std::vector<OutField> layout = out_fields(batch, names);
        // Drops the appended datetime, leaving only the requested column.
        if (single) layout.resize(1);
        bars = build_bars(batch, layout, single);
    } else {
        bars = build_bars(batch, out_fields(batch, xfields), false);
        bars = nb::handle(S.resample_bars)(q.instrument, bars, xfields, nb::int_(resample),
                                           "include_last"_a = q.include_now);
        // Selecting one field of a structured array gives a view with gaps between the items; this
        // copies it into an array of its own.
        if (single) bars = nb::handle(S.np).attr("ascontiguousarray")(bars[q.fields]);
        else if (!q.fields.is_none() && nb::len(xfields) != nb::len(q.fields)) bars = pack_fields(bars, q.fields);
    }

    const long long count = q.count;
    Py_ssize_t have = PyObject_Length(bars.ptr());
    if (have < 0) throw nb::python_error();
    if (have >= count) return tail_rows(bars, count);
    // Only the missing rows are requested: with count 100 and 30 live bars, the service is asked
    // for 70.
    nb::object service = q.ask_service(int_object(count - have), start_dt);
    // Without older rows the answer is shorter than bar_count and not an error.
    if (service.is_none()) return bars;
    return join_rows(service, bars, equals(q.instrument.attr("type"), S.future));
}

nb::object LiveProvider__history_bars(nb::handle self, nb::handle instrument, nb::handle bar_count,
                                      nb::handle frequency, nb::handle fields, nb::handle dt,
                                      nb::handle skip_suspended, nb::handle include_now, nb::handle adjust_type,
                                      nb::handle adjust_orig) {
    // Weekly bars are not minute bars: refused as the service refuses them.
    if (equals(frequency, S.one_week)) raise_not_implemented();
    long long count = morvane::count_arg(bar_count, "bar_count");
    // The braces fill Request by position, and the first ten members share one type, so the
    // compiler would not notice two swapped arguments.
    return live_history({self, instrument, bar_count, frequency, fields, dt, skip_suspended, include_now,
                         adjust_type, adjust_orig, count});
}

bool names_limit(nb::handle fields) {
    if (fields.is_none()) return false;
    // A single name is compared as a whole, because the membership test on a str would also match
    // parts of it.
    if (PyUnicode_Check(fields.ptr())) return equals(fields, S.limit_up) || equals(fields, S.limit_down);
    return contains_name(fields, S.limit_up) || contains_name(fields, S.limit_down);
}

// Serves three kinds of request: day bars come from the service with an optional snapshot row,
// one-minute bars with price limits are built in two steps, and the rest goes to _history_bars.
nb::object LiveProvider_history_bars(nb::handle self, nb::handle instrument, nb::handle bar_count,
                                     nb::handle frequency, nb::handle fields, nb::handle dt,
                                     nb::handle skip_suspended, nb::handle include_now, nb::handle adjust_type,
                                     nb::handle adjust_orig) {
    // Called only for its check, so a bad count fails before any request is sent.
    morvane::count_arg(bar_count, "bar_count");
    if (equals(frequency, S.one_day)) {
        nb::object source = self.attr("_korvo_source");
        nb::object trading_dt = nb::handle(S.environment).attr("get_instance")().attr("trading_dt");
        // The end is the day before the environment's trading date, whatever dt is, so today can
        // only enter through the snapshot row.
        nb::object end = source.attr("get_previous_trading_date")(trading_dt);
        nb::object bars = with_integer_trading_date(
            source.attr("history_bars")(instrument, bar_count, frequency, fields, end,
                                        "skip_suspended"_a = skip_suspended, "include_now"_a = include_now,
                                        "adjust_type"_a = adjust_type, "adjust_orig"_a = adjust_orig),
            fields);
        if (!truthy(include_now)) return bars;
        nb::object snapshot = self.attr("current_snapshot")(instrument, nb::handle(S.one_minute), dt);
        // The snapshot takes the place of the oldest row, so the number of bars stays the same.
        return self.attr("_append_snapshot")(bars, fields, snapshot);
    }
    if (equals(frequency, S.one_minute) && names_limit(fields)) {
        // A single limit name is served as a plain array out of the full layout.
        bool single = PyUnicode_Check(fields.ptr());
        nb::list names;
        if (single) {
            // These are the columns add_limit_fields reads; the limit itself is picked from its
            // result below.
            for (const char* f : {"datetime", "low", "open", "high", "volume", "close"}) names.append(f);
        } else {
            for (nb::handle f : fields)
                if (!equals(f, S.limit_up) && !equals(f, S.limit_down)) names.append(f);
        }
        nb::object bars = self.attr("_history_bars")(instrument, bar_count, frequency, names, dt, skip_suspended,
                                                     include_now, adjust_type, adjust_orig);
        nb::object result = self.attr("add_limit_fields")(instrument, dt, adjust_type, bars);
        if (single && !result.is_none()) return nb::handle(S.np).attr("ascontiguousarray")(result[fields]);
        return result;
    }
    return self.attr("_history_bars")(instrument, bar_count, frequency, fields, dt, skip_suspended, include_now,
                                      adjust_type, adjust_orig);
}

// ---------------------------------------------------------------- price limits and the snapshot row
double limit_value(nb::handle v) {
    if (v.is_none()) return std::numeric_limits<double>::quiet_NaN();
    return float_value(v);
}

// {YYYYMMDD of the row's date: value} of one column of the day-bar table.
void read_limits(nb::handle table, const char* column, std::unordered_map<uint64_t, double>& out) {
    // Converting the whole column first lets the loop read doubles without looking at the column's
    // original type.
    nb::object values = nb::handle(S.np).attr("asarray")(table[column], "dtype"_a = "float64");
    morvane::ArrayView v(values);
    morvane::Column c = v.column();
    nb::object index = table.attr("index");
    npy_intp i = 0;
    for (nb::handle day : index) {
        if (i >= v.size()) break;
        // If a date occurs twice in the index, the later row wins.
        out[morvane::to_date_code(day)] = c.as_double(i++);
    }
}

// Attaches the daily price limits to minute bars. It maps the calendar day of each bar to a
// trading date, collects the limits per trading date from the day bars and the snapshot, and
// writes both into a new array.
nb::object LiveProvider_add_limit_fields(nb::handle self, nb::handle instrument, nb::handle day,
                                         nb::handle adjust_type, nb::handle bars) {
    // The service had no bars either: nothing to give limits to.
    if (bars.is_none()) return nb::none();
    morvane::ArrayView in(bars);
    const char* base[] = {"datetime", "low", "open", "high", "volume", "close"};
    morvane::Column cols[6];
    // All six columns have to be present in bars, whatever the caller originally asked for.
    for (int k = 0; k < 6; ++k) cols[k] = in.field(nb::str(base[k]));

    nb::object env = nb::handle(S.environment).attr("get_instance")();
    uint64_t today = morvane::to_date_code(
        nb::handle(S.pd_timestamp)(env.attr("trading_dt")).attr("date")());

    const npy_intp n = in.size();
    std::map<uint64_t, uint64_t> trading_day_of;  // calendar day -> trading date
    // Collects each calendar day once with a placeholder, so the lookup in the next loop runs per
    // day and not per bar.
    for (npy_intp i = 0; i < n; ++i) trading_day_of.emplace(cols[0].as_uint64(i) / 1000000, 0);
    nb::object proxy = env.attr("data_proxy");
    bool has_today = false;
    for (auto& [calendar_day, trading_day] : trading_day_of) {
        // The day is written as a full time code: 20240103 becomes "20240103000000".
        nb::object text = text_of(static_cast<long long>(calendar_day * 1000000));
        nb::object d = proxy.attr("get_previous_trading_date")(text, "n"_a = 0).attr("date")();
        trading_day = morvane::to_date_code(d);
        has_today = has_today || trading_day == today;
    }

    std::unordered_map<uint64_t, double> up, down;
    // The number of distinct calendar days serves as the number of day bars to request.
    nb::object table = self.attr("_korvo_source").attr("_get_day_bars")(
        instrument, nb::int_(static_cast<long long>(trading_day_of.size())), day, adjust_type);
    // Days the service has no bar for get NaN limits, as does today without a snapshot.
    if (!table.is_none()) {
        read_limits(table, "limit_up", up);
        read_limits(table, "limit_down", down);
    }
    if (has_today) {
        nb::object snapshot = self.attr("current_snapshot")(instrument, nb::handle(S.one_minute), day);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Written after the table has been read, so the snapshot replaces any limits that the
        // table gave for today, even with NaN.
        up[today] = snapshot.is_none() ? nan : limit_value(snapshot[nb::handle(S.limit_up)]);
        down[today] = snapshot.is_none() ? nan : limit_value(snapshot[nb::handle(S.limit_down)]);
    }

    // The result has the class's full layout, with the limits in the last two columns.
    nb::object out = morvane::new_array(n, nb::handle(S.np_dtype)(self.attr("future_min_field_type_list")));
    morvane::ArrayView view(out);
    morvane::Column dst[8];
    const char* names[] = {"datetime", "low", "open", "high", "volume", "close", "limit_up", "limit_down"};
    for (int k = 0; k < 8; ++k) dst[k] = view.field(nb::str(names[k]));
    auto find = [](const std::unordered_map<uint64_t, double>& m, uint64_t key) {
        auto it = m.find(key);
        // A plain operator[] would insert 0 for a missing day, which would look like a real price
        // limit; NaN marks it as unknown.
        return it == m.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    };
    for (npy_intp i = 0; i < n; ++i) {
        uint64_t code = cols[0].as_uint64(i);
        dst[0].put_uint64(i, code);
        for (int k = 1; k < 6; ++k) dst[k].put_double(i, cols[k].as_double(i));
        // Each calendar day was entered in the first pass over the same column, so this finds an
        // existing entry and does not create one.
        uint64_t trading_day = trading_day_of[code / 1000000];
        dst[6].put_double(i, find(up, trading_day));
        dst[7].put_double(i, find(down, trading_day));
    }
    return out;
}

// Reads one bar field out of a snapshot record. A snapshot has no closing price yet, so "close" is
// taken from "last".
nb::object LiveProvider_get_item(nb::handle obj, nb::handle key, nb::handle default_) {
    nb::handle k = equals(key, S.close) ? nb::handle(S.last) : key;
    nb::object v;
    if (!lookup(obj.ptr(), k.ptr(), v)) return nb::borrow(default_);
    if (!equals(k, S.datetime)) return v;
    nb::object text = steal_or_throw(PyObject_Str(v.ptr()));
    // Cuts a millisecond code down to the time code of bars: 20240103093100500 becomes
    // 20240103093100. A 14-digit code is unchanged.
    nb::object head = text[nb::slice(nb::none(), nb::int_(14), nb::none())];
    return steal_or_throw(PyNumber_Long(head.ptr()));
}

bool is_nan(nb::handle v) {
    // A NumPy float64 passes as well, since it is a subclass of Python's float; values of other
    // types count as not NaN.
    return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
}

bool integer_kind(nb::handle dtype) {
    nb::object kind = dtype.attr("kind");
    return equals(kind, nb::str("u").ptr()) || equals(kind, nb::str("i").ptr());
}

// Returns a new array in which the rows have moved up by one and the snapshot is last: days 1, 2,
// 3 become 2, 3, snapshot. The input array is not modified, so it can still be returned when the
// snapshot is unusable.
nb::object LiveProvider_append_snapshot(nb::handle self, nb::handle bars, nb::handle fields, nb::handle snapshot) {
    if (!truthy(snapshot) || bars.is_none()) return nb::borrow(bars);
    nb::handle np(S.np);
    nb::object result = np.attr("empty_like")(bars);
    Py_ssize_t n = PyObject_Length(bars.ptr());
    if (n < 0) throw nb::python_error();
    // Without rows there is no last place to write to, and index n - 1 would be -1.
    if (n == 0) return result;
    result[nb::slice(nb::none(), nb::int_(-1), nb::none())] = bars[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::object record = snapshot.attr("_tick_dict");
    nb::object dtype = result.attr("dtype");
    nb::object names = dtype.attr("names");
    // A time code field cannot hold NaN: a snapshot without a usable time
    // gives no row, and the day bars stay as the service gave them.
    if (PyUnicode_Check(fields.ptr()) || names.is_none()) {
        nb::object v = LiveProvider_get_item(record, fields, nb::handle(S.nan));
        if (is_nan(v) && integer_kind(dtype)) return nb::borrow(bars);
        // A plain array takes a single value, looked up under the requested field name.
        result[nb::int_(n - 1)] = v;
        return result;
    }
    nb::list row;
    for (nb::handle f : names) {
        nb::object v = LiveProvider_get_item(record, f, nb::handle(S.nan));
        // The half-built result is dropped and the untouched input returned, so no row with a
        // made-up time gets out.
        if (is_nan(v) && integer_kind(dtype[f])) return nb::borrow(bars);
        row.append(v);
    }
    // NumPy takes a structured row as a tuple; a list would not be read as one record.
    result[nb::int_(n - 1)] = nb::tuple(row);
    return result;
}

// ---------------------------------------------------------------- history ticks
struct TickState {
    PyObject* convert_ms_int_to_datetime;
    PyObject* date;                     // interned record keys
    PyObject* time;
    PyObject* ms_per_day;               // 10**9: a millisecond code over this is YYYYMMDD
    PyObject* book_keys[4][2];          // {primary, alternative}: asks/ask, bids/bid, ...
    PyObject* quote_cache_ticks;        // QuoteCache.history_ticks as defined by its class
    PyObject* own_ticks_history;        // this class's _redis_ticks_history
};
// Filled by init_tick_state at import, apart from own_ticks_history, which is set after the class
// has been built. As with S, the references are held for good.
TickState T;

// ---- tick records straight from their text
// A flat record (numbers, strings without escapes, true/false/null, and
// arrays of those) is built here; any other text returns null and goes to
// the quote cache's decoder, so a record never reads differently.
PyObject* plain_value(const char*& p, const char* end);

// The parsing functions here share one contract: they return a new reference and move p past the
// value, or return null. Null without a Python error means that the text goes to the decoder.
PyObject* number_value(const char*& p, const char* end) {
    const char* start = p;
    char kind;
    if (!morvane::json_detail::scan_number(p, end, kind)) return nullptr;
    if (kind == 'i') {
        long long v;
        auto r = std::from_chars(start, p, v);
        // An integer beyond 64 bits is not converted here, so the decoder gets the text and can
        // build a Python integer of any size.
        if (r.ec != std::errc() || r.ptr != p) return nullptr;
        return PyLong_FromLongLong(v);
    }
    double d;
    auto r = std::from_chars(start, p, d);
    // A number outside the range of double is left to the decoder as well.
    if (r.ec != std::errc() || r.ptr != p) return nullptr;
    return PyFloat_FromDouble(d);
}

PyObject* string_value(const char*& p, const char* end) {
    const char* start = p + 1;
    bool escaped;
    if (!morvane::json_detail::scan_string(p, end, escaped) || escaped) return nullptr;
    // After the scan, p stands behind the closing quote, so p - 1 is the quote itself. Bytes that
    // are not valid UTF-8 give null with a Python error set, which tick_record passes on.
    return PyUnicode_FromStringAndSize(start, p - 1 - start);
}

PyObject* literal_value(const char*& p, const char* end) {
    const char* start = p;
    if (!morvane::json_detail::scan_literal(p, end)) return nullptr;
    PyObject* v = *start == 't' ? Py_True : *start == 'f' ? Py_False : Py_None;
    // The constants are shared objects, but callers release what they get, so a new reference is
    // handed out.
    return Py_NewRef(v);
}

PyObject* scalar_value(const char*& p, const char* end) {
    if (p >= end) return nullptr;
    if (*p == '"') return string_value(p, end);
    if (*p == '-' || morvane::json_detail::is_digit(*p)) return number_value(p, end);
    return literal_value(p, end);
}

PyObject* array_value(const char*& p, const char* end) {
    using morvane::json_detail::skip_ws;
    nb::object list = steal_or_throw(PyList_New(0));
    p = skip_ws(p + 1, end);
    if (p < end && *p == ']') {
        ++p;
        return list.release().ptr();
    }
    for (;;) {
        PyObject* item = scalar_value(p, end);
        // Returning here releases the partly built list through its wrapper. Items are scalars
        // only, so there is no recursion into nested arrays.
        if (!item) return nullptr;
        int r = PyList_Append(list.ptr(), item);
        // PyList_Append takes its own reference, so the one from scalar_value is dropped here
        // whether or not the append succeeded.
        Py_DECREF(item);
        if (r < 0) throw nb::python_error();
        p = skip_ws(p, end);
        if (p >= end) return nullptr;
        if (*p == ']') {
            ++p;
            return list.release().ptr();
        }
        if (*p != ',') return nullptr;
        p = skip_ws(p + 1, end);
    }
}

PyObject* plain_value(const char*& p, const char* end) {
    if (p < end && *p == '[') return array_value(p, end);
    return scalar_value(p, end);
}

// Records of one list share their keys, mostly in the same order: the key
// objects (and their hashes) are made once per call.
struct KeyMemo {
    std::vector<std::pair<std::string, nb::object>> keys;

    PyObject* get(size_t at, const char*& p, const char* end) {
        const char* start = p + 1;
        bool escaped;
        if (!morvane::json_detail::scan_string(p, end, escaped) || escaped) return nullptr;
        std::string_view text(start, static_cast<size_t>(p - 1 - start));
        // Keys are remembered by position in the record. A match at the same position reuses the
        // key object; a different name makes a new one and replaces the entry, so a changed order
        // costs time but does not alter the result.
        if (at < keys.size() && keys[at].first == text) return Py_NewRef(keys[at].second.ptr());
        nb::object key = steal_or_throw(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (at >= keys.size()) keys.resize(at + 1);
        keys[at] = {std::string(text), key};
        return key.release().ptr();
    }
};

// Builds a dict from the text of one flat object. An invalid nb::object means that the text has
// another form and belongs to the decoder; the partly filled dict is then released.
nb::object plain_record(const char* text, size_t size, KeyMemo& memo) {
    using morvane::json_detail::skip_ws;
    const char* p = skip_ws(text, text + size);
    const char* end = text + size;
    if (p >= end || *p != '{') return nb::object();
    nb::object record = steal_or_throw(PyDict_New());
    p = skip_ws(p + 1, end);
    // Only white space may follow the closing brace, here as at the end of the loop; anything else
    // is left to the decoder to judge.
    if (p < end && *p == '}') return skip_ws(p + 1, end) == end ? record : nb::object();
    for (size_t at = 0;; ++at) {
        if (p >= end || *p != '"') return nb::object();
        nb::object key = nb::steal(memo.get(at, p, end));
        // Stealing a null pointer gives an invalid wrapper, which is how a refused key or value
        // shows itself here.
        if (!key.is_valid()) return nb::object();
        p = skip_ws(p, end);
        if (p >= end || *p != ':') return nb::object();
        p = skip_ws(p + 1, end);
        nb::object value = nb::steal(plain_value(p, end));
        if (!value.is_valid()) return nb::object();
        // A key that occurs twice keeps its last value, as JSON decoding into a dict does.
        if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        p = skip_ws(p, end);
        if (p >= end) return nb::object();
        if (*p == '}') return skip_ws(p + 1, end) == end ? record : nb::object();
        if (*p != ',') return nb::object();
        p = skip_ws(p + 1, end);
    }
}

nb::object tick_record(PyObject* raw, KeyMemo& memo) {
    if (PyBytes_CheckExact(raw)) {
        nb::object record = plain_record(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)), memo);
        // A real Python error has to be raised before the fallback, since the decoder must not
        // start with an error pending.
        if (PyErr_Occurred()) throw nb::python_error();
        if (record.is_valid()) return record;
    }
    return LiveBatch::decode(raw);
}

// The newest `count` records of the instrument's tick list, read with the
// quote cache's own client; None when a replaced step must run instead.
nb::object raw_ticks(nb::handle self, nb::handle instrument, nb::handle count, nb::handle dt) {
    nb::object quote_cache = self.attr("_quote_cache");
    static PyObject* ticks_history = PyUnicode_InternFromString("_redis_ticks_history");
    static PyObject* history_ticks = PyUnicode_InternFromString("history_ticks");
    if (!own_method(self, ticks_history, T.own_ticks_history) ||
        !own_method(quote_cache, history_ticks, T.quote_cache_ticks))
        return nb::none();
    nb::list records;
    nb::object id = live_id(self, instrument, dt);
    if (id.is_none()) return records;
    // Ticks are stored under the cache's own prefix followed by the live id, apart from the bars,
    // which use the id alone.
    nb::object key = steal_or_throw(PyNumber_Add(quote_cache.attr("tick_prefix").ptr(), id.ptr()));
    nb::object start = steal_or_throw(PyNumber_Negative(count.ptr()));
    nb::object raw = quote_cache.attr("_redis").attr("lrange")(key, start, -1);
    if (raw.is_none()) return records;
    // Shared by all records of this call, so that repeated keys are created only once.
    KeyMemo memo;
    for (nb::handle text : raw) records.append(tick_record(text.ptr(), memo));
    return records;
}

nb::object LiveProvider_redis_ticks_history(nb::handle self, nb::handle instrument, nb::handle ticks_needed,
                                            nb::handle dt) {
    nb::object id = live_id(self, instrument, dt);
    if (id.is_none()) return nb::list();
    return self.attr("_quote_cache").attr("history_ticks")(id, ticks_needed);
}

long long tick_code(nb::handle v) {
    // Accepts Python and NumPy integers but not floats or strings, so a fractional code raises
    // TypeError and is not rounded.
    long long code = as_long(steal_or_throw(PyNumber_Index(v.ptr())));
    // Division and remainder of a negative number would give negative date and time parts.
    if (code < 0) throw nb::value_error("tick date and time codes must not be negative");
    return code;
}

// YYYYMMDD and HHMMSSmmm as a naive datetime.
nb::object LiveProvider_convert_tick_datetime(nb::handle date, nb::handle time) {
    // Fills PyDateTimeAPI, which both the error branch and PyDateTime_FromDateAndTime depend on.
    morvane::import_datetime();
    long long d = tick_code(date), t = tick_code(time);
    long long year = d / 10000, month = d % 10000 / 100, day = d % 100;
    // 93100500 splits into hour 9, minute 31, second 0 and 500 milliseconds, which are passed on
    // as 500000 microseconds.
    long long hour = t / 10000000, minute = t % 10000000 / 100000, second = t % 100000 / 1000, ms = t % 1000;
    // Year and hour are the leading parts and have no upper limit, so they are checked before the
    // narrowing to int. The other parts are held to small ranges by their remainders, and the
    // datetime constructor checks them.
    if (year > 9999 || hour > 23) {
        // Out of range whatever the rest: the datetime type words the error.
        nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType));
        return cls(nb::int_(year), nb::int_(month), nb::int_(day), nb::int_(hour), nb::int_(minute),
                   nb::int_(second), nb::int_(ms * 1000));
    }
    PyObject* r = PyDateTime_FromDateAndTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                             static_cast<int>(hour), static_cast<int>(minute),
                                             static_cast<int>(second), static_cast<int>(ms * 1000));
    return steal_or_throw(r);
}

// The calendar day YYYYMMDD of a tick record: its `date`, else the day of
// its millisecond `datetime`.
nb::object tick_day(nb::handle record) {
    nb::object v;
    if (lookup(record.ptr(), T.date, v)) return v;
    if (!lookup(record.ptr(), S.datetime, v)) raise_key_error(S.datetime);
    // 20240103093100500 // 1000000000 gives 20240103.
    return steal_or_throw(PyNumber_FloorDivide(v.ptr(), T.ms_per_day));
}

// Ticks of `dt`'s day: by trading date for futures, as bars are; by the
// record's calendar day for everything else, since a tick's millisecond
// `datetime` cannot be compared with a bar's time code.
nb::object LiveProvider_filter_out_ticks(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle bars) {
    if (equals(instrument.attr("type"), S.future)) return LiveProvider_filter_out(self, instrument, dt, bars);
    DayTest t = day_test(self, instrument, dt);
    // day_test gives midnight as a time code, so 20240103000000 is cut to 20240103, the unit that
    // tick_day returns.
    nb::object today = int_object(t.bound / 1000000);
    nb::list kept;
    for (nb::handle record : bars) {
        int keep = PyObject_RichCompareBool(tick_day(record).ptr(), today.ptr(), Py_GE);
        if (keep < 0) throw nb::python_error();
        if (keep) kept.append(record);
    }
    return kept;
}

void set_key(nb::handle record, PyObject* key, nb::handle value) {
    if (PyObject_SetItem(record.ptr(), key, value.ptr()) < 0) throw nb::python_error();
}

// The record with its datetime object and primary order-book keys, wrapped
// for the requested instrument.
nb::object tick_of(nb::handle instrument, nb::handle record) {
    nb::object date, time, when;
    if (lookup(record.ptr(), T.date, date) && lookup(record.ptr(), T.time, time)) {
        when = LiveProvider_convert_tick_datetime(date, time);
    } else {
        nb::object ms;
        if (!lookup(record.ptr(), S.datetime, ms)) raise_key_error(S.datetime);
        when = nb::handle(T.convert_ms_int_to_datetime)(ms);
    }
    // Replaces the numeric code inside the record itself. The day filter compares numbers, so it
    // has to run before this step.
    set_key(record, S.datetime, when);
    for (auto& pair : T.book_keys) {
        nb::object levels;
        if (!lookup(record.ptr(), pair[1], levels)) levels = nb::list();
        set_key(record, pair[0], levels);
    }
    return nb::handle(S.tick_object)(instrument, record);
}

nb::object LiveProvider_history_ticks(nb::handle self, nb::handle instrument, nb::handle count, nb::handle dt) {
    // Only the check matters here; the original object is what the reading steps receive.
    morvane::count_arg(count, "count");
    nb::object records = raw_ticks(self, instrument, count, dt);
    if (records.is_none()) records = self.attr("_redis_ticks_history")(instrument, count, dt);
    nb::list ticks;
    // Returns before the filter, which for futures would ask the service for the trading date
    // needlessly.
    if (!truthy(records)) return ticks;
    // The filter is called by name on the instance, so an override in a subclass is used.
    const char* filter = equals(instrument.attr("type"), S.future) ? "_filter_out" : "_filter_out_ticks";
    records = self.attr(filter)(instrument, dt, records);
    for (nb::handle record : records) ticks.append(tick_of(instrument, record));
    return ticks;
}

void init_tick_state() {
    T.convert_ms_int_to_datetime =
        keep(morvane::import_attr("travik.utils.datetime_func", "convert_ms_int_to_datetime"));
    const char* names[][2] = {{"date", nullptr}, {"time", nullptr}, {"asks", "ask"}, {"bids", "bid"},
                              {"ask_vols", "ask_vol"}, {"bid_vols", "bid_vol"}};
    auto intern = [](const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (!s) throw nb::python_error();
        return s;
    };
    T.date = intern(names[0][0]);
    T.time = intern(names[1][0]);
    T.ms_per_day = keep(int_object(1000000000LL));
    // Taken from the class dictionary so that it is the stored function itself, the same object
    // own_method finds when nothing has been replaced.
    T.quote_cache_ticks = keep(morvane::import_attr("travik_mod_morvane_data.quote_cache", "QuoteCache")
                                   .attr("__dict__")["history_ticks"]);
    for (int k = 0; k < 4; ++k) {
        // The first two rows of the table are the date and time keys, so the order-book pairs
        // start at row 2.
        T.book_keys[k][0] = intern(names[k + 2][0]);
        T.book_keys[k][1] = intern(names[k + 2][1]);
    }
}

// ---------------------------------------------------------------- class tables
nb::list future_min_field_type_list() {
    nb::list layout;
    // The initial letter is enough to pick the integer type, as datetime is the only name here
    // that begins with "d". A new column with that initial would need another test.
    for (const char* name : {"datetime", "low", "open", "high", "volume", "close", "limit_up", "limit_down"})
        layout.append(nb::make_tuple(name, name[0] == 'd' ? "<u8" : "<f8"));
    return layout;
}

nb::list first_of_each(nb::handle pairs) {
    nb::list names;
    for (nb::handle pair : pairs) names.append(pair[0]);
    return names;
}

nb::list open_auction_bar_fields() {
    nb::object host = morvane::import_attr("travik.data.base_data_source", "BaseDataSource")
                          .attr("OPEN_AUCTION_BAR_FIELDS");
    PyObject* copy = PySequence_List(host.ptr());
    if (!copy) throw nb::python_error();
    // Works on a copy, so that appending "last" does not change the list of the host's base class.
    nb::list fields = nb::steal<nb::list>(copy);
    fields.append("last");
    return fields;
}

void init_state(nb::module_& m) {
    S.module = Py_NewRef(m.ptr());  // providers outlive a module dropped from sys.modules
    // This and the np, pd and resample_bars lookups below read attributes of the module, so
    // NB_MODULE has to assign those before it calls init_state.
    S.korvoc = keep(m.attr("korvoc"));
    S.series = keep(m.attr("pd").attr("Series"));
    S.tick_object = keep(morvane::import_attr("travik.model.tick", "TickObject"));
    S.environment = keep(morvane::import_attr("travik.environment", "Environment"));
    S.convert_int_to_datetime = keep(morvane::import_attr("travik.utils.datetime_func", "convert_int_to_datetime"));
    S.nan = keep(m.attr("np").attr("nan"));
    nb::object date = morvane::import_attr("datetime", "date");
    S.data_range = keep(nb::make_tuple(date(2005, 1, 4), date.attr("max")));
    S.future = keep(nb::str("Future"));
    S.continuous_suffix = keep(nb::str("88"));
    S.one_day = keep(nb::str("1d"));
    S.one_week = keep(nb::str("1w"));
    S.one_minute = keep(nb::str("1m"));
    S.np = keep(m.attr("np"));
    S.np_dtype = keep(m.attr("np").attr("dtype"));
    S.pd_timestamp = keep(m.attr("pd").attr("Timestamp"));
    S.resample_bars = keep(m.attr("resample_bars"));
    S.fold_rules = keep(morvane::import_attr("travik_mod_morvane_data.data_sources.bar_folding",
                                             "FIELD_AGG_FUNCTIONS"));
    S.convert_dt_to_int = keep(morvane::import_attr("travik.utils.datetime_func", "convert_dt_to_int"));
    S.json_loads = keep(morvane::import_attr("simplejson", "loads"));
    S.quote_cache_history = keep(morvane::import_attr("travik_mod_morvane_data.quote_cache", "QuoteCache")
                                     .attr("__dict__")["history"]);
    for (auto [slot, text] : {std::pair{&S.datetime, "datetime"}, std::pair{&S.trading_date, "trading_date"},
                              std::pair{&S.limit_up, "limit_up"}, std::pair{&S.limit_down, "limit_down"},
                              std::pair{&S.close, "close"}, std::pair{&S.last, "last"}}) {
        *slot = PyUnicode_InternFromString(text);
        if (!*slot) throw nb::python_error();
    }
}

}  // namespace

NB_MODULE(live_provider, m) {
    // The NumPy C interface has to be loaded before any array is created or viewed.
    morvane::import_numpy();
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("korvoc") = nb::module_::import_("korvoc");
    m.attr("FeedProvider") = morvane::import_attr("travik_mod_morvane_data.data_sources.feed_provider",
                                                  "FeedProvider");
    m.attr("FuturesTradingParameters") = morvane::import_attr("travik_mod_morvane_data.data_sources.history_depot",
                                                              "FuturesTradingParameters");
    m.attr("resample_bars") = morvane::import_attr("travik_mod_morvane_data.data_sources.bar_folding",
                                                   "resample_bars");
    init_state(m);
    init_tick_state();

    nb::list layout = future_min_field_type_list();
    nb::object base = morvane::import_attr("travik.interface", "AbstractDataSource");
    nb::object cls = morvane::PyClass(m, "LiveProvider", nb::make_tuple(base),
                     "Paper-trading data source: service history joined with today's live quotes.")
        .attr("future_min_field_type_list", layout)
        .attr("future_columns", first_of_each(layout))
        .attr("OPEN_AUCTION_BAR_FIELDS", open_auction_bar_fields())
        .init(&LiveProvider_init, "quote_cache"_a.none(), "future_info"_a.none())
        .memoized("_dominant_future", nb::int_(512), &LiveProvider_dominant_future,
                  "underlying_symbol"_a.none(), "date"_a.none())
        .method("get_dividend", &LiveProvider_get_dividend, "instrument"_a.none())
        .method("get_trading_minutes_for", &LiveProvider_get_trading_minutes_for, "instrument"_a.none(),
                "trading_dt"_a.none())
        .method("get_yield_curve", &LiveProvider_get_yield_curve, "start_date"_a.none(), "end_date"_a.none(),
                "tenor"_a.none() = nb::none())
        .method("get_bar", &LiveProvider_get_bar, "instrument"_a.none(), "dt"_a.none(),
                "frequency"_a.none() = "1d")
        .method("get_open_auction_bar", &LiveProvider_get_open_auction_bar, "instrument"_a.none(), "dt"_a.none())
        .method("get_settle_price", &LiveProvider_get_settle_price, "instrument"_a.none(), "date"_a.none())
        .method("current_snapshot", &LiveProvider_current_snapshot, "instrument"_a.none(),
                "frequency"_a.none(), "dt"_a.none())
        .method("get_split", &LiveProvider_get_split, "instrument"_a.none())
        .method("available_data_range", &LiveProvider_available_data_range, "frequency"_a.none())
        .method("get_commission_info", &LiveProvider_get_commission_info, "instrument"_a.none())
        .method("get_share_transformation", &LiveProvider_get_share_transformation, "order_book_id"_a.none())
        .method("get_futures_trading_parameters", &LiveProvider_get_futures_trading_parameters,
                "instrument"_a.none(), "dt"_a.none())
        .method("history_bars", &LiveProvider_history_bars, "instrument"_a.none(), "bar_count"_a.none(),
                "frequency"_a.none(), "fields"_a.none(), "dt"_a.none(), "skip_suspended"_a.none() = true,
                "include_now"_a.none() = false, "adjust_type"_a.none() = "pre", "adjust_orig"_a.none() = nb::none())
        .method("_history_bars", &LiveProvider__history_bars, "instrument"_a.none(), "bar_count"_a.none(),
                "frequency"_a.none(), "fields"_a.none(), "dt"_a.none(), "skip_suspended"_a.none(),
                "include_now"_a.none(), "adjust_type"_a.none(), "adjust_orig"_a.none())
        .method("_filter_out", &LiveProvider_filter_out, "instrument"_a.none(), "dt"_a.none(), "bars"_a.none())
        .method("_redis_history", &LiveProvider_redis_history, "instrument"_a.none(), "bars_needed"_a.none(),
                "dt"_a.none())
        .method("add_limit_fields", &LiveProvider_add_limit_fields, "instrument"_a.none(), "day"_a.none(),
                "adjust_type"_a.none(), "bars"_a.none())
        .method("_append_snapshot", &LiveProvider_append_snapshot, "bars"_a.none(), "fields"_a.none(),
                "snapshot"_a.none())
        .static_method("_get_item", &LiveProvider_get_item, "obj"_a.none(), "key"_a.none(), "default"_a.none())
        .method("history_ticks", &LiveProvider_history_ticks, "instrument"_a.none(), "count"_a.none(),
                "dt"_a.none())
        .method("_redis_ticks_history", &LiveProvider_redis_ticks_history, "instrument"_a.none(),
                "ticks_needed"_a.none(), "dt"_a.none())
        .static_method("_convert_tick_datetime", &LiveProvider_convert_tick_datetime, "date"_a.none(),
                       "time"_a.none())
        .method("_filter_out_ticks", &LiveProvider_filter_out_ticks, "instrument"_a.none(), "dt"_a.none(),
                "bars"_a.none())
        .finish();
    // The class dictionary gives the stored methods without binding them, which is the form that
    // own_method compares by identity.
    nb::object ns = cls.attr("__dict__");
    // These slots can be filled only after the class is finished. Without them the comparison in
    // own_method would fail and reads would take the slower route through the Python methods.
    S.own_redis_history = keep(ns["_redis_history"]);
    S.own_filter_out = keep(ns["_filter_out"]);
    T.own_ticks_history = keep(ns["_redis_ticks_history"]);
}
