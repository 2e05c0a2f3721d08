// DeferredQuote: a host tick object whose daily fields (open, previous close,
// previous settlement, price limits) come from the day bar of its trading
// date, requested from the data proxy on first read and kept afterwards.
#include "common/py_class.hpp"
#include "common/py_util.hpp"

#include <limits>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::call_method;
using morvane::getattr;
using morvane::import_attr;
using morvane::intern;
using morvane::keep;
using morvane::steal_or_throw;

namespace {

// ---------------------------------------------------------------- module state

// Held for the life of the process (never freed, so no Python object is
// released after the interpreter has gone).
struct State {
    morvane::OwnClass cls;
    PyObject* base_init;    // TickObject.__init__
    PyObject* super;
    PyObject* combine;      // datetime.datetime.combine
    PyObject* end_of_day;   // datetime.time(23, 59, 59)
    PyObject* environment;  // travik.environment.Environment
    PyObject* one_day;      // "1d"
    PyObject* frequency_kw; // ("frequency",)
    PyObject *trading_date, *cache, *bar, *order_book_id, *init;
    PyObject *get_instance, *data_proxy, *get_bar;
    PyObject* daily[5];     // the daily fields, in DAILY_FIELDS order
};

const char* const DAILY_FIELDS[5] = {"open", "prev_close", "prev_settlement", "limit_up", "limit_down"};

State S;

void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

// ---------------------------------------------------------------- class

// The class itself takes the direct road to its base and its own _bar; a
// subclass may have put other classes between the two or overridden _bar, and
// either class may have been patched since, so those go through super() and
// the attribute.
bool is_plain(nb::handle self) { return S.cls.is_exactly(self); }

void DeferredQuote_init(nb::handle self, nb::handle instrument, nb::handle raw_tick, nb::handle trading_date) {
    if (is_plain(self)) {
        PyObject* argv[] = {self.ptr(), instrument.ptr(), raw_tick.ptr()};
        steal_or_throw(PyObject_Vectorcall(S.base_init, argv, 3, nullptr));
    } else {
        PyObject* sargv[] = {S.cls.ptr(), self.ptr()};
        nb::object sup = steal_or_throw(PyObject_Vectorcall(S.super, sargv, 2, nullptr));
        PyObject* argv[] = {sup.ptr(), instrument.ptr(), raw_tick.ptr()};
        call_method(S.init, argv);
    }
    setattr(self, S.trading_date, trading_date);
    setattr(self, S.cache, nb::none());
}

// A None answer is not kept: the next read asks again. Any other answer,
// however falsy, stays for the object's life.
nb::object DeferredQuote_bar(nb::handle self) {
    nb::object cached = S.cls.attr(self, S.cache);
    if (!cached.is_none()) return cached;
    nb::object trading_date = S.cls.attr(self, S.trading_date);
    PyObject* cargv[] = {trading_date.ptr(), S.end_of_day};
    nb::object dt = steal_or_throw(PyObject_Vectorcall(S.combine, cargv, 2, nullptr));
    nb::object env = steal_or_throw(PyObject_CallMethodNoArgs(S.environment, S.get_instance));
    nb::object proxy = getattr(env, S.data_proxy);
    nb::object order_book_id = getattr(self, S.order_book_id);
    PyObject* argv[] = {proxy.ptr(), order_book_id.ptr(), dt.ptr(), S.one_day};
    nb::object bar = steal_or_throw(
        PyObject_VectorcallMethod(S.get_bar, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.frequency_kw));
    setattr(self, S.cache, bar);
    return bar;
}

// Without a day bar a daily price reads as NaN, as any missing price does.
template <int Field>
nb::object daily_field(nb::handle self) {
    nb::object bar = is_plain(self) ? DeferredQuote_bar(self) : getattr(self, S.bar);
    if (bar.is_none()) return nb::float_(std::numeric_limits<double>::quiet_NaN());
    return getattr(bar, S.daily[Field]);
}

// ---------------------------------------------------------------- module init

void load_state() {
    nb::object datetime = nb::module_::import_("datetime");
    S.combine = keep(datetime.attr("datetime").attr("combine"));
    S.end_of_day = keep(datetime.attr("time")(23, 59, 59));
    S.environment = keep(import_attr("travik.environment", "Environment"));
    S.base_init = keep(import_attr("travik.model.tick", "TickObject").attr("__init__"));
    S.super = keep(import_attr("builtins", "super"));
    S.one_day = intern("1d");
    S.frequency_kw = keep(nb::make_tuple(nb::handle(intern("frequency"))));
    S.trading_date = intern("_trading_date");
    S.cache = intern("_DeferredQuote__bar");
    S.bar = intern("_bar");
    S.order_book_id = intern("order_book_id");
    S.init = intern("__init__");
    S.get_instance = intern("get_instance");
    S.data_proxy = intern("data_proxy");
    S.get_bar = intern("get_bar");
    for (int i = 0; i < 5; ++i) S.daily[i] = intern(DAILY_FIELDS[i]);
}

}  // namespace

NB_MODULE(deferred_quote, m) {
    load_state();
    m.attr("datetime") = nb::module_::import_("datetime");
    m.attr("Environment") = nb::handle(S.environment);
    nb::object base = import_attr("travik.model.tick", "TickObject");
    m.attr("TickObject") = base;
    S.cls.set(morvane::PyClass(m, "DeferredQuote", nb::make_tuple(base),
                              "A tick whose daily fields are read from the day bar on first use.")
                 .init(&DeferredQuote_init, "instrument"_a.none(), "raw_tick"_a.none(), "trading_date"_a.none())
                 .property("_bar", &DeferredQuote_bar)
                 .property(DAILY_FIELDS[0], &daily_field<0>)
                 .property(DAILY_FIELDS[1], &daily_field<1>)
                 .property(DAILY_FIELDS[2], &daily_field<2>)
                 .property(DAILY_FIELDS[3], &daily_field<3>)
                 .property(DAILY_FIELDS[4], &daily_field<4>)
                 .finish());
}
