// LiveBarPacer: the paper-trading event source at minute frequency, paced by
// the feeder's clock messages on the Redis channel "market_event".
#include "common/event_loop.hpp"
#include "common/py_class.hpp"
#include "common/py_util.hpp"
#include "common/subscription.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::import_attr;

namespace {

using morvane::truthy;
using morvane::contains;

// ---------------------------------------------------------------- module state

// Held for the life of the process (never freed, so no Python object is
// released after the interpreter has gone).
struct State {
    nb::object module;  // time and random are looked up on it at each use
    nb::object parse;
    nb::object from_url;
    nb::object redis_error;
    nb::object environment;
    nb::object get_trading_period;
    nb::object is_night_trading;
    nb::object is_trading;
    nb::object dict_to_json;
    nb::object json_to_dict;
    nb::object system_log;
    nb::object event_cls;
    nb::object ev_post_universe_changed, ev_before_trading, ev_open_auction, ev_bar, ev_after_trading;
    nb::object channel;
    nb::str s_need_night, s_split, s_startswith, s_bar_prefix, s_decode, s_utf8;
    nb::str s_data, s_debug, s_info, s_format;
    nb::str s_hour, s_get_instance, s_data_proxy, s_get_trading_dt;
};

// Null until load_state runs. The helpers dereference it without a check, so the module init has
// to call load_state before it binds anything.
State* S = nullptr;

// ---------------------------------------------------------------- helpers

nb::object fmt(const char* text, nb::handle arg) {
    return nb::str(text).attr(S->s_format)(arg);
}

nb::object host_trading_dt(nb::handle calendar_dt) {
    // The environment is fetched anew on each call instead of being kept in State, so the answer
    // comes from whichever instance is current at that moment.
    nb::object env = S->environment.attr(S->s_get_instance)();
    return env.attr(S->s_data_proxy).attr(S->s_get_trading_dt)(calendar_dt);
}

// Inside a loop's pass the words and trading datetimes it has judged are
// reused from its memo; outside one, every call parses and asks the host.
nb::object parse_word(nb::handle word) {
    morvane::PassMemo* memo = morvane::current_pass_memo();
    return memo ? memo->calendar_dt(word, S->parse) : morvane::read_datetime_word(word, S->parse);
}

nb::object trading_dt_of(nb::handle calendar_dt) {
    morvane::PassMemo* memo = morvane::current_pass_memo();
    return memo ? memo->trading_dt(calendar_dt, host_trading_dt) : host_trading_dt(calendar_dt);
}

nb::object random_draw() {
    // Goes through the module attribute on each draw, so a replacement set on the module takes
    // effect at once. Python's random() gives a float from 0 up to, but not including, 1.
    return S->module.attr("random").attr("random")();
}

// Splits a clock message at runs of white space; true for exactly two words.
bool two_words(nb::handle text, nb::object& words) {
    words = text.attr(S->s_split)();
    return nb::len(words) == 2;
}

// Read from LiveBarPacer itself, whichever class asks.
bool is_event_name(nb::handle word) {
    nb::object names = S->module.attr("LiveBarPacer").attr("EVENTS");
    return contains(names, word);
}

bool is_bar_message(nb::handle text) {
    // The prefix ends in a space, so a longer word that merely starts with "bar" does not count as
    // a bar.
    return truthy(text.attr(S->s_startswith)(S->s_bar_prefix));
}

// ---------------------------------------------------------------- validity and thinning

bool is_valid_event(nb::handle e) {
    nb::object words;
    if (!two_words(e, words)) return false;
    // The name is tested before the datetime, so a message with an unknown name costs neither a
    // parse nor a question to the host.
    if (!is_event_name(words[0])) return false;
    try {
        // Only the success of the call matters here. With a memo current, the result is also there
        // for handle_next to use again.
        trading_dt_of(parse_word(words[1]));
    } catch (nb::python_error& err) {
        // A RuntimeError, subclasses included, marks the message as invalid and drops it. An error
        // of another type goes on to the caller and ends the filtering.
        if (err.matches(PyExc_RuntimeError)) return false;
        throw;
    }
    return true;
}

// Drops invalid messages, then keeps just the last bar of each run of adjacent bars. For example,
// bar A, bar B, after_trading, bar C becomes bar B, after_trading, bar C: A goes because B follows
// it, while B stays because a different event comes next.
nb::list filter_bars(nb::handle events) {
    nb::list valid;
    for (nb::handle e : events)
        if (is_valid_event(e)) valid.append(e);
    size_t n = nb::len(valid);
    // With fewer than two messages there is no pair to compare, and the code below relies on
    // valid[0] and valid[n - 1] existing.
    if (n < 2) return valid;
    nb::list out;
    bool next_is_bar = is_bar_message(valid[0]);
    for (size_t i = 0; i + 1 < n; ++i) {
        // The answer for the successor is carried over from the previous round, so the prefix test
        // runs once per message.
        bool this_is_bar = next_is_bar;
        next_is_bar = is_bar_message(valid[i + 1]);
        if (!(this_is_bar && next_is_bar)) out.append(valid[i]);
    }
    // The last message has no successor that could supersede it, so it is kept whatever its kind.
    out.append(valid[n - 1]);
    return out;
}

// ---------------------------------------------------------------- the event loop

enum class MinuteStep { Start, Connect, Drain, Handle, Wait, Finished };

// A state machine whose regular cycle is Drain, Handle, Wait and back to Drain. Connect is entered
// from start, and again from resume_step when the subscription has been lost. The batch, its
// position and the memo carry a pass across several calls of step, since Handle returns after each
// event it makes.
class MinuteEventLoop : public morvane::EventLoop<MinuteEventLoop, MinuteStep> {
public:
    MinuteEventLoop(nb::object pacer, nb::object frequency)
        : EventLoop(std::move(pacer), std::move(frequency), S->module, S->redis_error) {}

private:
    friend class morvane::EventLoop<MinuteEventLoop, MinuteStep>;
    using Step = MinuteStep;

    // Does one step per call. An invalid object means that the step produced no event, which is
    // different from the end of iteration, signalled by stop_iteration.
    nb::object step() {
        switch (step_) {
        case Step::Connect: connect(); break;
        // Both run as one step: if drain raises, thin is not reached, step_ stays at Drain and the
        // texts appended so far remain in batch_.
        case Step::Drain: drain(); thin(); break;
        case Step::Handle: return handle_next();
        case Step::Wait: wait(); break;
        default: throw nb::stop_iteration();
        }
        return nb::object();
    }

    void start() {
        // Called through the Python attribute, so a subclass's override is used. It runs ahead of
        // the frequency check, so the pacer's trading period is refreshed even when the frequency
        // is then refused.
        pacer_.attr("_gen_trading_period")();
        if (!frequency_.equal(nb::str("1m"))) throw std::runtime_error("Live bar pacer support 1m only");
        batch_ = nb::list();
        step_ = Step::Connect;
    }

    void connect() {
        sub_.open(pacer_.attr("_redis"), nb::make_tuple(S->channel));
        // Set only after open has returned; an error there leaves the loop in Connect.
        step_ = Step::Drain;
    }

    void append_payload(nb::handle msg) {
        nb::object text;
        if (decode_or_skip("clock", msg[S->s_data], text)) batch_.append(text);
    }

    void drain() {
        // A timeout of 0 takes what has already arrived and stops at the first empty read. Texts
        // are appended one by one, so an error midway does not lose the earlier ones.
        for (nb::object m = sub_.next(0); m.is_valid(); m = sub_.next(0)) {
            S->system_log.attr(S->s_debug)(fmt("redis msg {}", m));
            append_payload(m);
        }
    }

    void thin() {
        // Cleared once per pass, here and not in handle_next, because handle_next reuses what the
        // screening and filtering below put into it.
        memo_.clear();
        morvane::PassMemoScope scope(memo_);
        nb::object names = S->module.attr("LiveBarPacer").attr("EVENTS");
        nb::object screened = screen_clock(batch_, names, S->parse, host_trading_dt);
        // Goes through the pacer so that an override of _filter_bars is honoured. The built-in one
        // finds the memo through the scope opened above.
        nb::object thinned = pacer_.attr("_filter_bars")(screened);
        // An override may return something other than a plain list, such as a tuple. It is copied
        // into a list because batch_ is indexed as one; a result that cannot be iterated raises
        // here.
        if (!PyList_CheckExact(thinned.ptr())) {
            thinned = nb::steal(PySequence_List(thinned.ptr()));
            if (!thinned.is_valid()) throw nb::python_error();
        }
        batch_ = nb::borrow<nb::list>(thinned);
        pos_ = 0;
        step_ = Step::Handle;
    }

    nb::object make_event(nb::handle kind, nb::handle calendar_dt, nb::handle trading_dt) {
        return S->event_cls(kind, "calendar_dt"_a = calendar_dt, "trading_dt"_a = trading_dt);
    }

    // Handles the texts of the thinned batch in order; returns the next event
    // to yield, or an invalid object once the batch is done.
    nb::object handle_next() {
        // The scope is reopened on each call because the function returns at each event, while
        // memo_ itself lives on in the loop.
        morvane::PassMemoScope scope(memo_);
        while (pos_ < nb::len(batch_)) {
            // The position moves on before the text is handled, so the call after a yielded event
            // starts with the next text.
            nb::object text = batch_[pos_++];
            S->system_log.attr(S->s_info)(fmt("Event Source: {}", text));
            nb::object words = text.attr(S->s_split)();
            std::string name = nb::cast<std::string>(words[0]);
            nb::object calendar_dt = parse_word(words[1]);
            long hour = nb::cast<long>(calendar_dt.attr(S->s_hour));
            // Night covers hours 20 to 23 and 0 to 3: 19:59 is still day, 20:00 and 03:59 are
            // night, 04:00 is day again.
            bool night = hour > 19 || hour < 4;
            // Applies to all kinds of event, not just bars, and comes before the trading datetime
            // is looked up.
            if (night && !truthy(pacer_.attr("_need_night_trading"))) continue;
            nb::object trading_dt = trading_dt_of(calendar_dt);
            if (name == "before_trading") {
                if (truthy(pacer_.attr("_is_first_before_trading_bar"))) {
                    nb::object delay_max = pacer_.attr("EVENT_DELAY_MAX");
                    // Only the first before_trading waits. With a delay maximum of 600, a draw of
                    // 0.5 gives 300, and floor division by 60 leaves 5; the largest possible
                    // result is 9.
                    sleep_for((random_draw() * delay_max).floor_div(nb::int_(60)));
                    pacer_.attr("_is_first_before_trading_bar") = false;
                }
                return make_event(S->ev_before_trading, calendar_dt, trading_dt);
            }
            if (name == "open_auction") return make_event(S->ev_open_auction, calendar_dt, trading_dt);
            if (name == "after_trading") {
                // Arms the delay again, so the next before_trading waits while repeats of it
                // before another after_trading do not.
                pacer_.attr("_is_first_before_trading_bar") = true;
                // Not divided by 60, unlike the wait above: with a maximum of 600, a draw of 0.5
                // gives the full 300.
                sleep_for(random_draw() * pacer_.attr("EVENT_DELAY_MAX"));
                return make_event(S->ev_after_trading, calendar_dt, trading_dt);
            }
            // The period is checked against the trading datetime, not the calendar one. A bar
            // outside it yields nothing, and the loop goes on to the next text.
            if (name == "bar" && truthy(S->is_trading(trading_dt, pacer_.attr("_trading_period"))))
                return make_event(S->ev_bar, calendar_dt, trading_dt);
        }
        step_ = Step::Wait;
        return nb::object();
    }

    // Up to 60 seconds for the next message, read in spells short enough
    // for the subscription to ping, judge the answer and move a replacement
    // on in time.
    void wait() {
        // The handled texts are let go first, so a message read below becomes the first of the
        // next batch and drain appends after it.
        batch_ = nb::list();
        double now = morvane::monotonic_seconds(), until = now + 60;
        while (now < until) {
            // Takes the shorter of the time left and the time until the subscription needs
            // attention: with 60 left and 10 until due, this read lasts at most 10.
            nb::object m = sub_.next(std::min(until - now, sub_.due_in(now)));
            now = morvane::monotonic_seconds();
            if (m.is_valid()) {
                append_payload(m);
                break;
            }
            if (sub_.idle(now)) {
                sub_.attempt();  // raises what kept a new connection from being made
                morvane::raise_unanswered(sub_.bound());
            }
        }
        // Reached after a message as well as after a silent minute. In the second case the next
        // pass may run with an empty batch, which passes through thin and handle_next without an
        // event and comes back here.
        step_ = Step::Drain;
    }

    void before_pause() {}

    // The batch is kept: what a failed drain had appended goes first.
    Step resume_step() {
        // A subscription that still holds continues with Drain, whichever step had failed.
        // Otherwise it is closed before Connect opens it again.
        if (sub_.subscribed()) {
            sub_.resumed();
            return Step::Drain;
        }
        sub_.close();
        return Step::Connect;
    }

    void release() {
        sub_.close();
        batch_ = nb::list();
        memo_.clear();
    }

    morvane::Subscription sub_;
    nb::list batch_;
    // Index in batch_ of the next text to handle. It belongs to the batch that thin installed and
    // is reset together with it.
    size_t pos_ = 0;
};

// ---------------------------------------------------------------- class LiveBarPacer

void LiveBarPacer_init(nb::handle self, nb::object redis_url, nb::object logger) {
    self.attr("_redis") = S->from_url(redis_url);
    self.attr("_logger") = logger;
    // Stays None until _gen_trading_period first runs, which happens when the loop starts or the
    // universe changes.
    self.attr("_trading_period") = nb::none();
    self.attr("_need_night_trading") = false;
    nb::object env = S->environment.attr(S->s_get_instance)();
    self.attr("_env") = env;
    // The bound method is looked up on self, so a subclass's override is what gets registered.
    env.attr("event_bus").attr("add_listener")(S->ev_post_universe_changed, self.attr("_gen_trading_period"));
    self.attr("_is_first_before_trading_bar") = true;
}

void LiveBarPacer_set_state(nb::handle self, nb::object state) {
    nb::object text = state.attr(S->s_decode)(S->s_utf8);
    // The flag is assigned only after decoding and lookup have succeeded, so a state that cannot
    // be read leaves the old value in place.
    nb::object value = S->json_to_dict(text)[S->s_need_night];
    self.attr(S->s_need_night) = value;
}

// Only the night flag is saved, as UTF-8 JSON that set_state reads back. The trading period is
// left out, since _gen_trading_period computes it afresh from the universe and the accounts.
nb::object LiveBarPacer_get_state(nb::handle self) {
    nb::dict d;
    d[S->s_need_night] = self.attr(S->s_need_night);
    return S->dict_to_json(d).attr("encode")(S->s_utf8);
}

// The extra arguments are accepted and ignored, so the same method serves as a bus listener and as
// the plain call without arguments in start.
void LiveBarPacer_gen_trading_period(nb::handle self, nb::args) {
    nb::object env = self.attr("_env");
    nb::object universe = env.attr("get_universe")();
    nb::object accounts = env.attr("config").attr("base").attr("accounts");
    self.attr("_trading_period") = S->get_trading_period(universe, accounts);
    self.attr(S->s_need_night) = S->is_night_trading(env.attr("get_universe")());
}

bool LiveBarPacer_is_valid_event(nb::handle e) { return is_valid_event(e); }

nb::list LiveBarPacer_filter_bars(nb::handle events) { return filter_bars(events); }

// The loops' reader of datetime words, for the tests that hold it to the parser.
nb::object read_datetime_word(nb::handle word) { return morvane::read_datetime_word(word, S->parse); }

// The two unnamed parameters are the start and end dates, which play no part because events come
// from the live channel. The loop holds its own reference to the pacer and so keeps it alive while
// iterating.
MinuteEventLoop LiveBarPacer_events(nb::handle self, nb::object, nb::object, nb::object frequency) {
    return MinuteEventLoop(nb::borrow(self), std::move(frequency));
}

// ---------------------------------------------------------------- module init

nb::set event_names() {
    nb::set names;
    for (const char* n : {"bar", "before_trading", "after_trading", "open_auction"}) names.add(nb::str(n));
    return names;
}

void load_state(nb::module_& m) {
    S = new State();
    S->module = nb::borrow(m);
    nb::object random = nb::module_::import_("random");
    // Seeding without an argument draws on the system's randomness, so the delays differ between
    // processes.
    random.attr("seed")();
    m.attr("time") = nb::module_::import_("time");
    m.attr("random") = random;
    S->parse = import_attr("dateutil.parser", "parse");
    S->from_url = import_attr("redis", "from_url");
    S->redis_error = import_attr("redis.exceptions", "RedisError");
    S->environment = import_attr("travik.environment", "Environment");
    nb::object tp = nb::module_::import_("travik.utils.trading_period");
    S->get_trading_period = tp.attr("get_trading_period");
    S->is_night_trading = tp.attr("is_night_trading");
    S->is_trading = tp.attr("is_trading");
    nb::object json_utils = nb::module_::import_("travik.utils.kx_json");
    S->dict_to_json = json_utils.attr("convert_dict_to_json");
    S->json_to_dict = json_utils.attr("convert_json_to_dict");
    S->system_log = import_attr("travik.utils.logger", "system_log");
    nb::object events = nb::module_::import_("travik.core.events");
    S->event_cls = events.attr("Event");
    nb::object EVENT = events.attr("EVENT");
    S->ev_post_universe_changed = EVENT.attr("POST_UNIVERSE_CHANGED");
    S->ev_before_trading = EVENT.attr("BEFORE_TRADING");
    S->ev_open_auction = EVENT.attr("OPEN_AUCTION");
    S->ev_bar = EVENT.attr("BAR");
    S->ev_after_trading = EVENT.attr("AFTER_TRADING");
    S->channel = nb::str("market_event");
    S->s_need_night = nb::str("_need_night_trading");
    S->s_split = nb::str("split");
    S->s_startswith = nb::str("startswith");
    S->s_bar_prefix = nb::str("bar ");
    S->s_decode = nb::str("decode");
    S->s_utf8 = nb::str("utf-8");
    S->s_data = nb::str("data");
    S->s_debug = nb::str("debug");
    S->s_info = nb::str("info");
    S->s_format = nb::str("format");
    S->s_hour = nb::str("hour");
    S->s_get_instance = nb::str("get_instance");
    S->s_data_proxy = nb::str("data_proxy");
    S->s_get_trading_dt = nb::str("get_trading_dt");
}

}  // namespace

NB_MODULE(live_bar_pacer, m) {
    // Has to come first: the class definition and the methods bound below work through S.
    load_state(m);

    morvane::bind_event_loop<MinuteEventLoop>(m, "MinuteEventLoop");
    m.def("_read_datetime_word", &read_datetime_word, "word"_a.none());

    nb::object base = import_attr("travik.interface", "AbstractEventSource");
    morvane::PyClass(m, "LiveBarPacer", nb::make_tuple(base))
        .init(&LiveBarPacer_init, "redis_url"_a.none(), "logger"_a.none())
        .method("set_state", &LiveBarPacer_set_state, "state"_a.none())
        .method("get_state", &LiveBarPacer_get_state)
        .method("_gen_trading_period", &LiveBarPacer_gen_trading_period)
        .attr("EVENTS", event_names())
        .static_method("_is_valid_event", &LiveBarPacer_is_valid_event, "e"_a.none())
        .static_method("_filter_bars", &LiveBarPacer_filter_bars, "events"_a.none())
        .attr("EVENT_DELAY_MAX", 600)
        .method("events", &LiveBarPacer_events, "start_date"_a.none(), "end_date"_a.none(), "frequency"_a.none())
        .finish();
}
