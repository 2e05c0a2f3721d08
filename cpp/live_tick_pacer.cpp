// LiveTickPacer: the paper-trading event source at tick frequency. Each pass
// turns the clock messages of "market_event" into events, then yields the
// newest readable tick of every instrument from its "tick_<id>" channel, then
// brings the tick subscriptions in line with the universe.
#include "common/date_codes.hpp"
#include "common/event_loop.hpp"
#include "common/py_class.hpp"
#include "common/py_util.hpp"
#include "common/subscription.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::import_attr;

namespace {

using morvane::contains;
using morvane::steal_or_throw;
using morvane::truthy;

// ---------------------------------------------------------------- module state

// Held for the life of the process (never freed, so no Python object is
// released after the interpreter has gone).
struct State {
    nb::object module;  // time and korvoc are looked up on it at each use
    nb::object json_loads;
    nb::object parse;
    nb::object redis_error;
    nb::object environment;
    nb::object tick_object;
    nb::object event_cls;
    nb::object ev_before_trading, ev_after_trading, ev_bar, ev_tick;
    nb::object system_log;
    nb::object is_trading;
    nb::object convert_ms_int_to_datetime;
    nb::object time_range;
    nb::object datetime_cls;
    nb::object midnight, last_minute;  // 00:00 and 23:59
    nb::object get_tick_trading_period;  // the memoised module function
    nb::object channel;
    nb::str s_decode, s_utf8, s_data, s_channel, s_debug, s_format, s_split;
    nb::str s_get_instance, s_data_proxy, s_get_trading_dt, s_instruments, s_hour;
    nb::str s_date, s_time, s_datetime, s_get_universe;
    nb::str s_need_night, s_trading_period;
    nb::str book_keys[4], book_alternatives[4];
    nb::str exchange_suffixes[2];
    nb::str debug_prefix;  // "redis msg "
};

State* S = nullptr;

// ---------------------------------------------------------------- helpers

nb::object fmt(const char* text, nb::handle arg) {
    return nb::str(text).attr(S->s_format)(arg);
}

nb::object floor_div(nb::handle a, long long b) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), nb::int_(b).ptr()));
}

nb::object mod(nb::handle a, long long b) {
    return steal_or_throw(PyNumber_Remainder(a.ptr(), nb::int_(b).ptr()));
}

nb::object data_proxy() {
    return S->environment.attr(S->s_get_instance)().attr(S->s_data_proxy);
}

nb::object host_trading_dt(nb::handle calendar_dt) {
    return data_proxy().attr(S->s_get_trading_dt)(calendar_dt);
}

nb::object redis_tick_key(nb::handle order_book_id) {
    return fmt("tick_{}", order_book_id);
}

// datetime(y, m, d, H, M, S, ms * 1000) from Python integers, with Python's
// arithmetic and the constructor's own errors for anything out of range.
nb::object datetime_of_parts(nb::handle y, nb::handle mo, nb::handle d, nb::handle h, nb::handle mi, nb::handle s,
                             nb::handle ms) {
    nb::object micro = steal_or_throw(PyNumber_Multiply(ms.ptr(), nb::int_(1000).ptr()));
    return S->datetime_cls(y, mo, d, h, mi, s, micro);
}

// Non-negative int64 of an exact int, for the fast path of the conversions.
bool small_int(nb::handle v, long long limit, long long& out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || x < 0 || x >= limit) return false;
    out = x;
    return true;
}

// The debug line of a received message: "redis msg {}".format(m).
void log_message(nb::handle debug, nb::handle m) {
    nb::object shown = steal_or_throw(PyObject_Format(m.ptr(), nullptr));
    nb::object text = steal_or_throw(PyUnicode_Concat(S->debug_prefix.ptr(), shown.ptr()));
    steal_or_throw(PyObject_CallOneArg(debug.ptr(), text.ptr()));
}

// ---------------------------------------------------------------- tick datetimes

// date YYYYMMDD and time HHMMSSmmm to a naive datetime.
nb::object convert_tick_datetime(nb::handle date, nb::handle time) {
    long long dv, tv;
    constexpr long long LIMIT = 1000000000000LL;  // keeps every part inside a C int
    if (small_int(date, LIMIT, dv) && small_int(time, LIMIT, tv)) {
        morvane::import_datetime();
        long long ms = tv % 1000;
        PyObject* r = PyDateTime_FromDateAndTime(
            static_cast<int>(dv / 10000), static_cast<int>(dv % 10000 / 100), static_cast<int>(dv % 100),
            static_cast<int>(tv / 10000000), static_cast<int>(tv % 10000000 / 100000),
            static_cast<int>(tv % 100000 / 1000), static_cast<int>(ms * 1000));
        return steal_or_throw(r);
    }
    nb::object rest = mod(time, 10000000), sub = mod(rest, 100000);
    return datetime_of_parts(floor_div(date, 10000), floor_div(mod(date, 10000), 100), mod(date, 100),
                             floor_div(time, 10000000), floor_div(rest, 100000), floor_div(sub, 1000),
                             mod(sub, 1000));
}

nb::object convert_int_to_datetime_with_ms(nb::handle value) {
    nb::object v = steal_or_throw(PyNumber_Long(value.ptr()));
    nb::object year = floor_div(v, 10000000000000LL), rest = mod(v, 10000000000000LL);
    nb::object month = floor_div(rest, 100000000000LL);
    rest = mod(rest, 100000000000LL);
    nb::object day = floor_div(rest, 1000000000LL);
    rest = mod(rest, 1000000000LL);
    nb::object hour = floor_div(rest, 10000000LL);
    rest = mod(rest, 10000000LL);
    nb::object minute = floor_div(rest, 100000LL);
    rest = mod(rest, 100000LL);
    return datetime_of_parts(year, month, day, hour, minute, floor_div(rest, 1000), mod(rest, 1000));
}

// ---------------------------------------------------------------- trading periods

long long clock_part(nb::handle text, long long top, const char* what) {
    nb::object v = steal_or_throw(PyNumber_Long(text.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || x < 0 || x > top) throw nb::value_error((std::string(what) + " must be in 0.." + std::to_string(top)).c_str());
    return x;
}

nb::object time_of_day(long long hour, long long minute) {
    morvane::import_datetime();
    return steal_or_throw(PyTime_FromTime(static_cast<int>(hour), static_cast<int>(minute), 0, 0));
}

// "09:31-11:30,21:01-02:30" -> [TimeRange]; a range across midnight is split
// at 23:59 and 00:00.
nb::list get_tick_trading_period(nb::handle order_book_id) {
    nb::object korvoc = S->module.attr("korvoc");
    nb::object text = korvoc.attr("get_trading_hours")(order_book_id, "frequency"_a = "tick");
    nb::object ranges = text.attr("replace")("-", ":").attr(S->s_split)(",");
    nb::list periods;
    for (nb::handle range : ranges) {
        nb::object parts = range.attr(S->s_split)(":");
        if (nb::len(parts) != 4) {
            nb::object msg = nb::str("trading hours range {!r} is not HH:MM-HH:MM").attr(S->s_format)(range);
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw nb::python_error();
        }
        long long sh = clock_part(parts[0], 23, "hour"), sm = clock_part(parts[1], 59, "minute");
        long long eh = clock_part(parts[2], 23, "hour"), em = clock_part(parts[3], 59, "minute");
        nb::object start = time_of_day(sh, sm), end = time_of_day(eh, em);
        if (sh * 60 + sm > eh * 60 + em) {
            periods.append(S->time_range(start, S->last_minute));
            periods.append(S->time_range(S->midnight, end));
        } else {
            periods.append(S->time_range(start, end));
        }
    }
    return periods;
}

// ---------------------------------------------------------------- the newest tick per channel

nb::dict filter_ticks(nb::handle events) {
    nb::dict out;
    nb::object minus_one = nb::int_(-1);
    for (nb::handle item : events.attr("items")()) {
        nb::object key = item[0];
        out[key] = steal_or_throw(PyObject_GetItem(nb::object(item[1]).ptr(), minus_one.ptr()));
    }
    return out;
}

// Shanghai and Shenzhen identifiers take no ticks from 14:57:00 to 15:00:00,
// both ends included.
bool in_closing_window(nb::handle order_book_id, nb::handle calendar_dt) {
    bool stock = false;
    for (const nb::str& suffix : S->exchange_suffixes) {
        Py_ssize_t r = PyUnicode_Tailmatch(order_book_id.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw nb::python_error();
        stock = stock || r == 1;
    }
    if (!stock) return false;
    morvane::import_datetime();
    PyObject* d = calendar_dt.ptr();
    if (PyDateTime_Check(d)) {
        long long us = ((PyDateTime_DATE_GET_HOUR(d) * 60LL + PyDateTime_DATE_GET_MINUTE(d)) * 60 +
                        PyDateTime_DATE_GET_SECOND(d)) * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(d);
        return us >= (14 * 3600 + 57 * 60) * 1000000LL && us <= 15 * 3600 * 1000000LL;
    }
    nb::object t = calendar_dt.attr("time")();
    return time_of_day(14, 57) <= t && t <= time_of_day(15, 0);
}

// Order-book lists under the keys the host's tick object reads; a present
// list stays, a missing one comes from its alternative key or is empty.
bool has_key(nb::handle record, nb::handle key) {
    return contains(record, key);
}

void fill_book_keys(nb::handle record) {
    for (int i = 0; i < 4; ++i) {
        if (has_key(record, S->book_keys[i])) continue;
        nb::handle alt = S->book_alternatives[i];
        record[S->book_keys[i]] = has_key(record, alt) ? nb::object(record[alt]) : nb::object(nb::list());
    }
}

// ---------------------------------------------------------------- the event loop

enum class TickStep { Start, Connect, Clock, HandleClock, Ticks, HandleTicks, Universe, Finished };

class TickEventLoop : public morvane::EventLoop<TickEventLoop, TickStep> {
public:
    TickEventLoop(nb::object pacer, nb::object frequency)
        : EventLoop(std::move(pacer), std::move(frequency), S->module, S->redis_error) {}

private:
    friend class morvane::EventLoop<TickEventLoop, TickStep>;
    using Step = TickStep;

    nb::object step() {
        switch (step_) {
        case Step::Connect: connect(); break;
        case Step::Clock: clock(); break;
        case Step::HandleClock: return handle_clock_next();
        case Step::Ticks: ticks(); break;
        case Step::HandleTicks: return handle_tick_next();
        case Step::Universe: follow_universe(); break;
        default: throw nb::stop_iteration();
        }
        return nb::object();
    }

    void start() {
        pacer_.attr("_gen_trading_period")();
        if (!frequency_.equal(nb::str("tick"))) throw std::runtime_error("Tick event source support tick only");
        step_ = Step::Connect;
    }

    void connect() {
        connected_ = false;
        clock_.open(pacer_.attr("_bar_redis"), nb::make_tuple(S->channel));
        origin_universe_ = pacer_.attr("_env").attr(S->s_get_universe)();
        should_get_tick_ = nb::len(origin_universe_) > 0;
        ticks_.open(pacer_.attr("_tick_redis"), tick_channels(origin_universe_));
        connected_ = true;
        step_ = Step::Clock;
    }

    static nb::list tick_channels(nb::handle order_book_ids) {
        nb::list channels;
        for (nb::handle order_book_id : order_book_ids) channels.append(redis_tick_key(order_book_id));
        return channels;
    }

    // A lost connection breaks both handles, and redis-py re-makes each only
    // when it is read: both are read now, so that both are subscribed again
    // during the pause. Errors here are the one already warned about.
    void before_pause() {
        if (!connected_) return;
        try {
            drain_clock(0);
        } catch (nb::python_error& err) {
            if (!err.matches(S->redis_error)) throw;
        }
        if (!should_get_tick_) return;
        try {
            drain_ticks(0);
        } catch (nb::python_error& err) {
            if (!err.matches(S->redis_error)) throw;
        }
    }

    // After a Redis error: the step that failed, on the same subscriptions,
    // once they are connected; the batches a failed drain had begun are kept.
    Step resume_step() {
        if (connected_ && step_ != Step::Connect) {
            clock_.resumed();
            ticks_.resumed();
            return step_;
        }
        clock_.close();
        ticks_.close();
        return Step::Connect;
    }

    // -- liveness

    // After a drain of the clock or of the ticks. A dead path seldom spares
    // one of two connections to one server, so one that went unanswered
    // takes the other with it unless that one, read once more, shows it has
    // been heard since the unanswered ping went out; what the read brings
    // waits in its batch. One warning for the connections tried together.
    void check(bool clock_side) {
        morvane::Subscription& sub = clock_side ? clock_ : ticks_;
        morvane::Subscription& other = clock_side ? ticks_ : clock_;
        bool was_replacing = sub.replacing();
        if (!sub.idle(morvane::monotonic_seconds())) return;
        bool other_read = !clock_side || should_get_tick_;
        if (!was_replacing && other_read && !other.replacing()) {
            clock_side ? drain_ticks(0) : drain_clock(0);
            if (!other.heard_since(sub.ping_sent())) other.begin_replacement();
        }
        // where one connection cannot be made (its error is the warning) or
        // goes unanswered, the other is not tried in vain
        if (sub.attempt() && other_read && other.attempt_due()) other.attempt();
        morvane::raise_unanswered(sub.bound());
    }

    // Waits up to `timeout` for either subscription, so that whatever comes
    // first ends the wait.
    void wait_either(double timeout) {
        if (should_get_tick_) morvane::Subscription::wait_any({&clock_, &ticks_}, timeout);
        else morvane::Subscription::wait_any({&clock_}, timeout);
    }

    // -- clock part

    void drain_clock(double timeout) {
        if (timeout > 0) wait_either(timeout);
        nb::object debug = S->system_log.attr(S->s_debug);
        for (nb::object m = clock_.next(0); m.is_valid(); m = clock_.next(0)) {
            log_message(debug, m);
            nb::object text;
            if (decode_or_skip("clock", morvane::get_item(m, S->s_data), text)) clock_pending_.append(text);
        }
    }

    void clock() {
        drain_clock(CLOCK_WAIT);
        check(true);
        nb::list batch = clock_pending_;
        clock_pending_ = nb::list();
        memo_.clear();
        morvane::PassMemoScope scope(memo_);
        nb::object pacer_class = S->module.attr("LiveBarPacer");
        nb::object screened = screen_clock(batch, pacer_class.attr("EVENTS"), S->parse, host_trading_dt);
        clock_batch_ = nb::list(pacer_class.attr("_filter_bars")(screened));
        clock_pos_ = 0;
        step_ = Step::HandleClock;
    }

    nb::object make_event(nb::handle kind, nb::handle calendar_dt, nb::handle trading_dt) {
        return S->event_cls(kind, "calendar_dt"_a = calendar_dt, "trading_dt"_a = trading_dt);
    }

    nb::object handle_clock_next() {
        while (clock_pos_ < nb::len(clock_batch_)) {
            nb::object words = nb::object(clock_batch_[clock_pos_++]).attr(S->s_split)();
            std::string name = nb::cast<std::string>(words[0]);
            nb::object calendar_dt = memo_.calendar_dt(words[1], S->parse);
            long hour = nb::cast<long>(calendar_dt.attr(S->s_hour));
            if ((hour > 19 || hour < 4) && !truthy(pacer_.attr(S->s_need_night))) continue;
            nb::object trading_dt = memo_.trading_dt(calendar_dt, host_trading_dt);
            if (name == "before_trading") return make_event(S->ev_before_trading, calendar_dt, trading_dt);
            if (name == "after_trading") return make_event(S->ev_after_trading, calendar_dt, trading_dt);
            if (name == "bar" && truthy(S->is_trading(trading_dt, pacer_.attr(S->s_trading_period))))
                return make_event(S->ev_bar, calendar_dt, trading_dt);
        }
        step_ = Step::Ticks;
        return nb::object();
    }

    // -- tick part

    void drain_ticks(double timeout) {
        if (timeout > 0) wait_either(timeout);
        nb::object debug = S->system_log.attr(S->s_debug);
        for (nb::object m = ticks_.next(0); m.is_valid(); m = ticks_.next(0)) {
            log_message(debug, m);
            nb::object text;
            if (decode_or_skip("tick", morvane::get_item(m, S->s_data), text)) {
                nb::object channel = channel_name(morvane::get_item(m, S->s_channel));
                PyObject* list = PyDict_GetItemWithError(tick_pending_.ptr(), channel.ptr());
                if (!list) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    nb::list fresh;
                    tick_pending_[channel] = fresh;
                    list = fresh.ptr();
                }
                if (PyList_Append(list, text.ptr()) < 0) throw nb::python_error();
            }
        }
    }

    // The decoded name of a channel, kept per received name: the few
    // subscribed channels send every message, so each is decoded once.
    nb::object channel_name(nb::handle raw) {
        if (PyBytes_CheckExact(raw.ptr())) {
            PyObject* known = PyDict_GetItemWithError(channel_names_.ptr(), raw.ptr());
            if (known) return nb::borrow(known);
            if (PyErr_Occurred()) throw nb::python_error();
        }
        nb::object name = raw.attr(S->s_decode)(S->s_utf8);
        if (PyBytes_CheckExact(raw.ptr())) channel_names_[raw] = name;
        return name;
    }

    void ticks() {
        if (should_get_tick_) {
            drain_ticks(TICK_WAIT);
            check(false);
            nb::dict drained = tick_pending_;
            tick_pending_ = nb::dict();
            tick_items_ = nb::borrow<nb::list>(steal_or_throw(PyDict_Items(drained.ptr())));
        } else {
            tick_items_ = nb::list();
        }
        tick_pos_ = 0;
        step_ = Step::HandleTicks;
    }

    // The record with its calendar and trading datetimes, or false for a
    // message that cannot be read or placed in the calendar (skipped with a
    // warning).
    bool read_tick(nb::handle text, nb::object& record, nb::object& calendar_dt, nb::object& trading_dt) {
        try {
            record = S->json_loads(text);
            nb::object date, time;
            if (lookup(record, S->s_date, date) && lookup(record, S->s_time, time))
                calendar_dt = pacer_.attr("_convert_tick_datetime")(date, time);
            else
                calendar_dt = S->convert_ms_int_to_datetime(record[S->s_datetime]);
            trading_dt = memo_.trading_dt(calendar_dt, host_trading_dt);
            return true;
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_Exception)) throw;
            skip_unreadable("tick", text, err);
            return false;
        }
    }

    // record[key] into `value`; false when the key is missing.
    static bool lookup(nb::handle record, nb::handle key, nb::object& value) {
        PyObject* v = PyObject_GetItem(record.ptr(), key.ptr());
        if (v) {
            value = nb::steal(v);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }

    // The newest tick of a channel's drained texts that can be read: newer
    // unreadable ones are skipped with their warning, older ones are
    // superseded and never read. False when none can be read.
    bool newest_readable(nb::handle texts, nb::object& record, nb::object& calendar_dt, nb::object& trading_dt) {
        for (Py_ssize_t i = PyList_GET_SIZE(texts.ptr()); i-- > 0;) {
            nb::object text = nb::borrow(PyList_GET_ITEM(texts.ptr(), i));
            if (read_tick(text, record, calendar_dt, trading_dt)) return true;
        }
        return false;
    }

    nb::object handle_tick_next() {
        while (tick_pos_ < nb::len(tick_items_)) {
            nb::object item = tick_items_[tick_pos_++];
            nb::object channel = item[0], texts = item[1];
            nb::object order_book_id = steal_or_throw(PySequence_GetSlice(channel.ptr(), 5, PY_SSIZE_T_MAX));
            nb::object record, calendar_dt, trading_dt;
            if (!newest_readable(texts, record, calendar_dt, trading_dt)) continue;
            if (!truthy(S->is_trading(calendar_dt, S->get_tick_trading_period(order_book_id)))) continue;
            if (in_closing_window(order_book_id, calendar_dt)) continue;
            record[S->s_datetime] = calendar_dt;
            fill_book_keys(record);
            nb::object instrument = data_proxy().attr(S->s_instruments)(order_book_id);
            return S->event_cls(S->ev_tick, "calendar_dt"_a = calendar_dt, "trading_dt"_a = trading_dt,
                                "tick"_a = S->tick_object(instrument, record));
        }
        step_ = Step::Universe;
        return nb::object();
    }

    // -- universe part

    nb::object difference(nb::handle a, nb::handle b) {
        return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
    }

    void follow_universe() {
        nb::object new_universe = pacer_.attr("_env").attr(S->s_get_universe)();
        bool was_read = should_get_tick_;
        should_get_tick_ = nb::len(new_universe) > 0;
        // an unread handle is not judged: its watch starts when reading does
        if (should_get_tick_ && !was_read) ticks_.watch_again();
        ticks_.unsubscribe(tick_channels(difference(origin_universe_, new_universe)));
        ticks_.subscribe(tick_channels(difference(new_universe, origin_universe_)));
        origin_universe_ = new_universe;
        step_ = Step::Clock;
    }

    void release() {
        clock_.close();
        ticks_.close();
        origin_universe_ = nb::object();
        clock_pending_ = nb::list();
        clock_batch_ = nb::list();
        tick_pending_ = nb::dict();
        tick_items_ = nb::list();
        channel_names_ = nb::dict();
        memo_.clear();
    }

    // How long a pass waits for its clock messages, then for its ticks.
    static constexpr double CLOCK_WAIT = 0.01, TICK_WAIT = 0.1;

    morvane::Subscription clock_, ticks_;
    bool connected_ = false;
    nb::object origin_universe_;
    bool should_get_tick_ = false;
    nb::list clock_pending_, clock_batch_, tick_items_;
    nb::dict tick_pending_;
    nb::dict channel_names_;
    size_t clock_pos_ = 0, tick_pos_ = 0;
};

// ---------------------------------------------------------------- class LiveTickPacer

void LiveTickPacer_init(nb::handle self, nb::object bar_redis_url, nb::object logger) {
    S->module.attr("LiveBarPacer").attr("__init__")(self, bar_redis_url, logger);
    nb::object client = self.attr("_redis");
    self.attr("_tick_redis") = client;
    self.attr("_bar_redis") = client;
    self.attr("_env").attr("system_log").attr(S->s_debug)("You are using live tick pacer");
}

nb::dict LiveTickPacer_filter_ticks(nb::handle events) { return filter_ticks(events); }

nb::object LiveTickPacer_convert_tick_datetime(nb::handle date, nb::handle time) {
    return convert_tick_datetime(date, time);
}

TickEventLoop LiveTickPacer_events(nb::handle self, nb::object, nb::object, nb::object frequency) {
    return TickEventLoop(nb::borrow(self), std::move(frequency));
}

// ---------------------------------------------------------------- module init

void load_state(nb::module_& m) {
    S = new State();
    S->module = nb::borrow(m);
    nb::object random = nb::module_::import_("random");
    random.attr("seed")();
    m.attr("time") = nb::module_::import_("time");
    m.attr("random") = random;
    m.attr("korvoc") = nb::module_::import_("korvoc");
    m.attr("LiveBarPacer") = import_attr("travik_mod_morvane_data.live_bar_pacer", "LiveBarPacer");
    S->json_loads = import_attr("json", "loads");
    S->parse = import_attr("dateutil.parser", "parse");
    S->redis_error = import_attr("redis.exceptions", "RedisError");
    S->environment = import_attr("travik.environment", "Environment");
    S->tick_object = import_attr("travik.model.tick", "TickObject");
    nb::object events = nb::module_::import_("travik.core.events");
    S->event_cls = events.attr("Event");
    nb::object EVENT = events.attr("EVENT");
    S->ev_before_trading = EVENT.attr("BEFORE_TRADING");
    S->ev_after_trading = EVENT.attr("AFTER_TRADING");
    S->ev_bar = EVENT.attr("BAR");
    S->ev_tick = EVENT.attr("TICK");
    S->system_log = import_attr("travik.utils.logger", "system_log");
    nb::object tp = nb::module_::import_("travik.utils.trading_period");
    S->is_trading = tp.attr("is_trading");
    S->time_range = tp.attr("TimeRange");
    S->convert_ms_int_to_datetime = import_attr("travik.utils.datetime_func", "convert_ms_int_to_datetime");
    S->datetime_cls = import_attr("datetime", "datetime");
    S->midnight = time_of_day(0, 0);
    S->last_minute = time_of_day(23, 59);
    S->channel = nb::str("market_event");
    S->s_decode = nb::str("decode");
    S->s_utf8 = nb::str("utf-8");
    S->s_data = nb::str("data");
    S->s_channel = nb::str("channel");
    S->s_debug = nb::str("debug");
    S->s_format = nb::str("format");
    S->s_split = nb::str("split");
    S->s_get_instance = nb::str("get_instance");
    S->s_data_proxy = nb::str("data_proxy");
    S->s_get_trading_dt = nb::str("get_trading_dt");
    S->s_instruments = nb::str("instruments");
    S->s_hour = nb::str("hour");
    S->s_date = nb::str("date");
    S->s_time = nb::str("time");
    S->s_datetime = nb::str("datetime");
    S->s_get_universe = nb::str("get_universe");
    S->s_need_night = nb::str("_need_night_trading");
    S->s_trading_period = nb::str("_trading_period");
    S->exchange_suffixes[0] = nb::str(".XSHE");
    S->exchange_suffixes[1] = nb::str(".XSHG");
    S->debug_prefix = nb::str("redis msg ");
    const char* keys[4] = {"asks", "bids", "ask_vols", "bid_vols"};
    const char* alternatives[4] = {"ask", "bid", "ask_vol", "bid_vol"};
    for (int i = 0; i < 4; ++i) {
        S->book_keys[i] = nb::str(keys[i]);
        S->book_alternatives[i] = nb::str(alternatives[i]);
    }
}

}  // namespace

NB_MODULE(live_tick_pacer, m) {
    load_state(m);

    nb::object memo = import_attr("functools", "lru_cache")("maxsize"_a = 128);
    nb::object period = nb::cpp_function(&get_tick_trading_period, nb::name("get_tick_trading_period"),
                                         "order_book_id"_a.none());
    S->get_tick_trading_period = memo(period);
    m.attr("get_tick_trading_period") = S->get_tick_trading_period;
    m.def("convert_int_to_datetime_with_ms", &convert_int_to_datetime_with_ms, "dt_int"_a.none());

    morvane::bind_event_loop<TickEventLoop>(m, "TickEventLoop");

    morvane::PyClass(m, "LiveTickPacer", nb::make_tuple(m.attr("LiveBarPacer")))
        .init(&LiveTickPacer_init, "bar_redis_url"_a.none(), "logger"_a.none())
        .static_method("_filter_ticks", &LiveTickPacer_filter_ticks, "events"_a.none())
        .attr("EVENT_DELAY_MAX", 600)
        .static_method("_convert_tick_datetime", &LiveTickPacer_convert_tick_datetime, "date"_a.none(),
                       "time"_a.none())
        .method("events", &LiveTickPacer_events, "start_date"_a.none(), "end_date"_a.none(), "frequency"_a.none())
        .finish();
}
