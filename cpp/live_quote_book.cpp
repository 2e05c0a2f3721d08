// LiveQuoteBook: the tick-frequency price board. It keeps the last tick event
// of each instrument; with a quote cache, prices come from that tick while it
// is at most 5 seconds old and from the cache's snapshot otherwise, without
// one (backtests) from the data source's tick snapshot. Best quotes always
// come from the last tick event.
#include "common/py_class.hpp"
#include "common/py_util.hpp"

#include <Python.h>
#include <datetime.h>

#include <cstdint>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using morvane::call_method;
using morvane::contains;
using morvane::find_item;
using morvane::get_item;
using morvane::set_item;
using morvane::getattr;
using morvane::intern;
using morvane::keep;
using morvane::steal_or_throw;

// ---------------------------------------------------------------- module state
struct State {
    morvane::OwnClass cls;   // LiveQuoteBook itself
    PyObject* environment;   // travik.environment.Environment
    PyObject* event_tick;    // EVENT.TICK
    PyObject* nan_dict;      // travik.model.bar.NANDict
    PyObject* tick_object;   // travik.model.tick.TickObject
    PyObject* nan;           // numpy.nan
    // Serves both as the index of the first quote and as the price returned when there is no
    // quote.
    PyObject* zero;
    PyObject* five;
    PyObject* get_instance;
    PyObject* env;
    PyObject* quote_cache;
    PyObject* tick_board;
    PyObject* tick_updated_dt;
    PyObject* event_bus;
    PyObject* prepend_listener;
    PyObject* on_tick;
    PyObject* tick;
    PyObject* order_book_id;
    PyObject* datetime;
    PyObject* get_last;
    PyObject* data_proxy;
    PyObject* instrument;
    PyObject* data_source;
    PyObject* current_snapshot;
    PyObject* calendar_dt;
    PyObject* tick_text;
    PyObject* total_seconds;
    PyObject* get_snapshot;
    PyObject* last;
    PyObject* limit_up;
    PyObject* limit_down;
    PyObject* asks;
    PyObject* bids;
};
// Static, so the pointers start out null. init_state fills them, and cls is set last, once the
// class exists.
State S;

void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

nb::object nan() { return nb::borrow(S.nan); }

// Clears the pending error when it is one of `types` (subclasses included).
template <size_t N>
bool swallow(PyObject* const (&types)[N]) {
    // Must be called with a Python error pending. On false the error is left untouched, so the
    // caller can still throw it.
    for (PyObject* type : types) {
        if (PyErr_ExceptionMatches(type)) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- helpers
// (now - then).total_seconds() <= 5; plain timedeltas are read as whole
// seconds plus microseconds in [0, 1e6) (the whole range in microseconds would
// overflow int64), anything else (pandas' nanosecond Timedelta) through Python.
bool is_fresh(nb::handle now, nb::handle then) {
    nb::object delta = steal_or_throw(PyNumber_Subtract(now.ptr(), then.ptr()));
    if (PyDelta_CheckExact(delta.ptr())) {
        // Python keeps the sign of a timedelta in its days and the seconds in 0 to 86399. A tick
        // stamped one second ahead of now has days -1 and seconds 86399, which sums to -1 and
        // counts as fresh.
        int64_t seconds = static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta.ptr())) * 86400 +
                          PyDateTime_DELTA_GET_SECONDS(delta.ptr());
        // The limit is inclusive to the microsecond: 4.999999 and 5.000000 seconds are fresh,
        // 5.000001 is not. Below 5 whole seconds the microseconds cannot matter, as they add less
        // than one second.
        return seconds < 5 || (seconds == 5 && PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr()) == 0);
    }
    PyObject* argv[] = {delta.ptr()};
    nb::object age = call_method(S.total_seconds, argv);
    // An age of NaN compares as false and so counts as stale. A comparison that fails returns -1,
    // which is told apart from false below.
    int r = PyObject_RichCompareBool(age.ptr(), S.five, Py_LE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void del_item(nb::handle mapping, nb::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) < 0) throw nb::python_error();
}

// Builds the record used when there is no quote cache: the instrument is resolved through the data
// proxy, then the data source is asked for its tick snapshot at the environment's current calendar
// time.
nb::object backtest_record(nb::handle self, nb::handle order_book_id) {
    nb::object env = S.cls.attr(self, S.env);
    nb::object data_proxy = getattr(env, S.data_proxy);
    PyObject* iargv[] = {data_proxy.ptr(), order_book_id.ptr()};
    nb::object instrument = call_method(S.instrument, iargv);
    nb::object data_source = getattr(env, S.data_source);
    nb::object calendar_dt = getattr(env, S.calendar_dt);
    PyObject* sargv[] = {data_source.ptr(), instrument.ptr(), S.tick_text, calendar_dt.ptr()};
    nb::object record = call_method(S.current_snapshot, sargv);
    // A missing snapshot becomes a tick object over NANDict, so callers receive a record to read
    // from rather than None.
    if (record.is_none()) return nb::handle(S.tick_object)(instrument, nb::handle(S.nan_dict));
    return record;
}

// The kept event tick while fresh; a stale one is dropped (datetime first).
// A plain dict answers membership and the datetime in one lookup.
nb::object fresh_tick(nb::handle self, nb::handle order_book_id) {
    // This dictionary decides whether a tick is known; the tick board is read only after a
    // datetime has been found here and judged.
    nb::object updated = S.cls.attr(self, S.tick_updated_dt);
    nb::object then;
    if (PyDict_CheckExact(updated.ptr())) {
        then = find_item(updated, order_book_id);
        if (!then.is_valid()) return nb::object();
    } else {
        if (!contains(updated, order_book_id)) return nb::object();
        then = get_item(updated, order_book_id);
    }
    // The current time comes from the environment singleton, fetched on each call, not from the
    // _env attribute that backtest_record uses.
    nb::object env = steal_or_throw(PyObject_CallMethodNoArgs(S.environment, S.get_instance));
    nb::object now = getattr(env, S.calendar_dt);
    if (is_fresh(now, then)) return get_item(S.cls.attr(self, S.tick_board), order_book_id);
    // With the datetime gone first, a failure between the two deletions leaves a tick without a
    // datetime, which this function treats as absent. The reverse would leave a datetime whose
    // tick lookup fails. Dropping the tick also affects first_quote, which answers 0 for the
    // instrument until the next tick event.
    del_item(updated, order_book_id);
    del_item(S.cls.attr(self, S.tick_board), order_book_id);
    return nb::object();
}

nb::object LiveQuoteBook_get_last(nb::handle self, nb::handle order_book_id);

// The board's own _get_last, or a subclass's override.
nb::object lookup(nb::handle self, nb::handle order_book_id) {
    // When the method is not overridden, the C++ function is called directly, without a Python
    // method call. The price and limit getters come through here, so overriding _get_last changes
    // them all.
    if (S.cls.runs_own(self, S.get_last)) return LiveQuoteBook_get_last(self, order_book_id);
    PyObject* argv[] = {self.ptr(), order_book_id.ptr()};
    return call_method(S.get_last, argv);
}

// record[key], or NaN when the key is missing.
nb::object read_or_nan(nb::handle record, PyObject* key) {
    nb::object value = find_item(record, key);
    return value.is_valid() ? value : nan();
}

// Shared by both limit getters. A KeyError from the lookup itself, for instance out of the quote
// cache or an override, is also turned into NaN; errors of other types pass through.
nb::object limit(nb::handle self, nb::handle order_book_id, PyObject* key) {
    try {
        nb::object record = lookup(self, order_book_id);
        // Only None is tested, not truthiness as in get_last_price, so an empty record goes on to
        // the key lookup and gives NaN there.
        if (record.is_none()) return nan();
        return read_or_nan(record, key);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return nan();
    }
}

// A plain dict's missing key and a plain list's first entry need no
// exception and no index conversion.
nb::object first_quote(nb::handle self, nb::handle order_book_id, PyObject* side) {
    // Reads the board directly, with no age check and no fallback to the cache. A tick older than
    // 5 seconds therefore still supplies quotes until fresh_tick drops it.
    nb::object board = S.cls.attr(self, S.tick_board);
    PyObject* value = nullptr;
    PyObject* tick = nullptr;
    if (PyDict_CheckExact(board.ptr())) {
        // Gives a new reference when the key is found. A missing key leaves tick null without an
        // error set, hence the direct return of 0 below.
        if (PyDict_GetItemRef(board.ptr(), order_book_id.ptr(), &tick) < 0) throw nb::python_error();
        if (!tick) return nb::borrow(S.zero);
    } else {
        // On failure tick stays null and the error stays pending, to be judged at the end of the
        // function.
        tick = PyObject_GetItem(board.ptr(), order_book_id.ptr());
    }
    if (tick) {
        PyObject* quotes = PyObject_GetAttr(tick, side);
        // The tick can be released here because quotes holds its own reference. In the same way,
        // value gets its own reference before quotes is released below.
        Py_DECREF(tick);
        if (quotes) {
            // Asks of [10.1, 10.2] give 10.1 directly. An empty list takes the general path, whose
            // IndexError becomes 0 below, and so does the TypeError when the quotes are None.
            if (PyList_CheckExact(quotes) && PyList_GET_SIZE(quotes) > 0)
                value = Py_NewRef(PyList_GET_ITEM(quotes, 0));
            else
                value = PyObject_GetItem(quotes, S.zero);
            Py_DECREF(quotes);
        }
    }
    // Past this point a Python error is pending, because the paths that leave value null all come
    // from a failed call.
    if (value) return nb::steal(value);
    // AttributeError is not in the list, so a tick without the asked side raises instead of
    // answering 0.
    PyObject* absent[] = {PyExc_KeyError, PyExc_TypeError, PyExc_IndexError};
    if (swallow(absent)) return nb::borrow(S.zero);
    throw nb::python_error();
}

// ---------------------------------------------------------------- class
void LiveQuoteBook_init(nb::handle self, nb::handle quote_cache) {
    nb::object env = steal_or_throw(PyObject_CallMethodNoArgs(S.environment, S.get_instance));
    setattr(self, S.env, env);
    // None is a valid value and selects the data source in _get_last; anything else is used as the
    // cache.
    setattr(self, S.quote_cache, quote_cache);
    nb::object bus = getattr(S.cls.attr(self, S.env), S.event_bus);
    // Looked up on self, so a subclass's _on_tick is the one registered.
    nb::object listener = getattr(self, S.on_tick);
    PyObject* argv[] = {bus.ptr(), S.event_tick, listener.ptr()};
    call_method(S.prepend_listener, argv);
    setattr(self, S.tick_board, nb::dict());
    setattr(self, S.tick_updated_dt, nb::dict());
}

// The tick's identifier is read once: it names the same instrument for both
// dictionaries.
void LiveQuoteBook_on_tick(nb::handle self, nb::handle event) {
    nb::object tick = getattr(event, S.tick);
    nb::object board = S.cls.attr(self, S.tick_board);
    nb::object key = getattr(tick, S.order_book_id);
    // The tick goes in before its datetime, because fresh_tick expects a tick for each datetime it
    // finds. An earlier entry under the same key is replaced, so one tick per instrument is held.
    set_item(board, key, tick);
    nb::object dt = getattr(tick, S.datetime);
    set_item(S.cls.attr(self, S.tick_updated_dt), key, dt);
}

nb::object LiveQuoteBook_get_last(nb::handle self, nb::handle order_book_id) {
    nb::object quote_cache = S.cls.attr(self, S.quote_cache);
    // Without a cache the stored event ticks are not consulted here, although the best quotes
    // still come from them.
    if (quote_cache.is_none()) return backtest_record(self, order_book_id);
    nb::object tick = fresh_tick(self, order_book_id);
    if (tick.is_valid()) return tick;
    PyObject* argv[] = {quote_cache.ptr(), order_book_id.ptr()};
    // Reached when the instrument has no stored tick or its tick has just been dropped as stale.
    // The snapshot is returned as it is and not stored on the board.
    return call_method(S.get_snapshot, argv);
}

nb::object LiveQuoteBook_get_last_price(nb::handle self, nb::handle order_book_id) {
    nb::object record = lookup(self, order_book_id);
    // Truthiness covers None as well as an empty record, and both give NaN. Unlike in limit, an
    // error raised by the lookup, KeyError included, reaches the caller.
    int present = PyObject_IsTrue(record.ptr());
    if (present < 0) throw nb::python_error();
    if (present == 0) return nan();
    return read_or_nan(record, S.last);
}

nb::object LiveQuoteBook_get_limit_up(nb::handle self, nb::handle order_book_id) {
    return limit(self, order_book_id, S.limit_up);
}

nb::object LiveQuoteBook_get_limit_down(nb::handle self, nb::handle order_book_id) {
    return limit(self, order_book_id, S.limit_down);
}

// A missing quote gives 0 here and in get_b1, whereas the last price and the limits give NaN.
nb::object LiveQuoteBook_get_a1(nb::handle self, nb::handle order_book_id) {
    return first_quote(self, order_book_id, S.asks);
}

nb::object LiveQuoteBook_get_b1(nb::handle self, nb::handle order_book_id) {
    return first_quote(self, order_book_id, S.bids);
}

void init_state(nb::module_& m) {
    // Loads the C API table for this source file, which the timedelta check in is_fresh depends
    // on. The macro returns nothing, so failure shows only as a null pointer with an error
    // pending.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    // Taken from the module's attributes, so the module init must have set them already. The
    // objects are kept from then on, and replacing an attribute on the module later does not
    // change what the board uses.
    S.environment = keep(m.attr("Environment"));
    S.event_tick = keep(m.attr("EVENT").attr("TICK"));
    S.nan_dict = keep(m.attr("NANDict"));
    S.tick_object = keep(m.attr("TickObject"));
    S.nan = keep(m.attr("np").attr("nan"));
    S.zero = PyLong_FromLong(0);
    S.five = PyLong_FromLong(5);
    S.get_instance = intern("get_instance");
    S.env = intern("_env");
    S.quote_cache = intern("_quote_cache");
    S.tick_board = intern("_tick_board");
    S.tick_updated_dt = intern("_tick_updated_dt");
    S.event_bus = intern("event_bus");
    S.prepend_listener = intern("prepend_listener");
    S.on_tick = intern("_on_tick");
    S.tick = intern("tick");
    S.order_book_id = intern("order_book_id");
    S.datetime = intern("datetime");
    S.get_last = intern("_get_last");
    S.data_proxy = intern("data_proxy");
    S.instrument = intern("instrument");
    S.data_source = intern("data_source");
    S.current_snapshot = intern("current_snapshot");
    S.calendar_dt = intern("calendar_dt");
    // The same text as S.tick in another role: this one is passed to current_snapshot as an
    // argument, while the other names an attribute of the event.
    S.tick_text = intern("tick");
    S.total_seconds = intern("total_seconds");
    S.get_snapshot = intern("get_snapshot");
    S.last = intern("last");
    S.limit_up = intern("limit_up");
    S.limit_down = intern("limit_down");
    S.asks = intern("asks");
    S.bids = intern("bids");
}

}  // namespace

NB_MODULE(live_quote_book, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("Environment") = morvane::import_attr("travik.environment", "Environment");
    m.attr("AbstractPriceBoard") = morvane::import_attr("travik.interface", "AbstractPriceBoard");
    m.attr("EVENT") = morvane::import_attr("travik.core.events", "EVENT");
    m.attr("NANDict") = morvane::import_attr("travik.model.bar", "NANDict");
    m.attr("TickObject") = morvane::import_attr("travik.model.tick", "TickObject");
    init_state(m);

    nb::object base = m.attr("AbstractPriceBoard");
    // The methods read their attributes through S.cls, so it has to be set before an instance is
    // created.
    S.cls.set(morvane::PyClass(m, "LiveQuoteBook", nb::make_tuple(base),
                     "Tick-frequency price board: fresh tick events first, else the quote cache's snapshot.")
        .init(&LiveQuoteBook_init, "quote_cache"_a.none())
        .method("_on_tick", &LiveQuoteBook_on_tick, "event"_a.none())
        .method("_get_last", &LiveQuoteBook_get_last, "order_book_id"_a.none())
        .method("get_last_price", &LiveQuoteBook_get_last_price, "order_book_id"_a.none())
        .method("get_limit_up", &LiveQuoteBook_get_limit_up, "order_book_id"_a.none())
        .method("get_limit_down", &LiveQuoteBook_get_limit_down, "order_book_id"_a.none())
        .method("get_a1", &LiveQuoteBook_get_a1, "order_book_id"_a.none())
        .method("get_b1", &LiveQuoteBook_get_b1, "order_book_id"_a.none())
        .finish());
}
