// DeferredQuote: a host tick object whose daily fields (open, previous close,
// previous settlement, price limits) come from the day bar of its trading
// date, requested from the data proxy on first read and kept afterwards.
#include "common/py_class.hpp"

#include <limits>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::import_attr;

namespace {

// ---------------------------------------------------------------- module state

// Held for the life of the process (never freed, so no Python object is
// released after the interpreter has gone).
struct State {
    nb::object cls;
    nb::object base_init;    // TickObject.__init__
    nb::object super;
    nb::object combine;      // datetime.datetime.combine
    nb::object end_of_day;   // datetime.time(23, 59, 59)
    nb::object environment;  // travik.environment.Environment
    nb::object one_day;      // "1d"
    nb::str s_trading_date, s_cache, s_bar, s_order_book_id;
    nb::str s_get_instance, s_data_proxy, s_get_bar;
    nb::str daily[5];        // the daily fields, in DAILY_FIELDS order
};

const char* const DAILY_FIELDS[5] = {"open", "prev_close", "prev_settlement", "limit_up", "limit_down"};

State* S = nullptr;

// ---------------------------------------------------------------- class

// The class itself takes the direct road to its base; a subclass may have put
// other classes between the two, so it goes through super().
bool is_plain(nb::handle self) { return reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == S->cls.ptr(); }

void DeferredQuote_init(nb::handle self, nb::object instrument, nb::object raw_tick, nb::object trading_date) {
    if (is_plain(self))
        S->base_init(self, instrument, raw_tick);
    else
        S->super(S->cls, self).attr("__init__")(instrument, raw_tick);
    self.attr(S->s_trading_date) = trading_date;
    self.attr(S->s_cache) = nb::none();
}

// A None answer is not kept: the next read asks again. Any other answer,
// however falsy, stays for the object's life.
nb::object DeferredQuote_bar(nb::handle self) {
    nb::object cached = self.attr(S->s_cache);
    if (!cached.is_none()) return cached;
    nb::object dt = S->combine(self.attr(S->s_trading_date), S->end_of_day);
    nb::object env = S->environment.attr(S->s_get_instance)();
    nb::object bar = env.attr(S->s_data_proxy).attr(S->s_get_bar)(
        self.attr(S->s_order_book_id), dt, "frequency"_a = S->one_day);
    self.attr(S->s_cache) = bar;
    return bar;
}

// Without a day bar a daily price reads as NaN, as any missing price does.
template <int Field>
nb::object daily_field(nb::handle self) {
    nb::object bar = is_plain(self) ? DeferredQuote_bar(self) : self.attr(S->s_bar);
    if (bar.is_none()) return nb::float_(std::numeric_limits<double>::quiet_NaN());
    return bar.attr(S->daily[Field]);
}

// ---------------------------------------------------------------- module init

void load_state() {
    S = new State();
    nb::object datetime = nb::module_::import_("datetime");
    S->combine = datetime.attr("datetime").attr("combine");
    S->end_of_day = datetime.attr("time")(23, 59, 59);
    S->environment = import_attr("travik.environment", "Environment");
    S->base_init = import_attr("travik.model.tick", "TickObject").attr("__init__");
    S->super = import_attr("builtins", "super");
    S->one_day = nb::str("1d");
    S->s_trading_date = nb::str("_trading_date");
    S->s_cache = nb::str("_DeferredQuote__bar");
    S->s_bar = nb::str("_bar");
    S->s_order_book_id = nb::str("order_book_id");
    S->s_get_instance = nb::str("get_instance");
    S->s_data_proxy = nb::str("data_proxy");
    S->s_get_bar = nb::str("get_bar");
    for (int i = 0; i < 5; ++i) S->daily[i] = nb::str(DAILY_FIELDS[i]);
}

}  // namespace

NB_MODULE(deferred_quote, m) {
    load_state();
    m.attr("datetime") = nb::module_::import_("datetime");
    m.attr("Environment") = S->environment;
    nb::object base = import_attr("travik.model.tick", "TickObject");
    m.attr("TickObject") = base;
    S->cls = morvane::PyClass(m, "DeferredQuote", nb::make_tuple(base),
                              "A tick whose daily fields are read from the day bar on first use.")
                 .init(&DeferredQuote_init, "instrument"_a.none(), "raw_tick"_a.none(), "trading_date"_a.none())
                 .property("_bar", &DeferredQuote_bar)
                 .property(DAILY_FIELDS[0], &daily_field<0>)
                 .property(DAILY_FIELDS[1], &daily_field<1>)
                 .property(DAILY_FIELDS[2], &daily_field<2>)
                 .property(DAILY_FIELDS[3], &daily_field<3>)
                 .property(DAILY_FIELDS[4], &daily_field<4>)
                 .finish();
}
