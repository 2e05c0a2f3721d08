// TickPTIsTradingValidator: refuses stock orders of Shanghai and Shenzhen
// outside the continuous-trading periods, and Shenzhen stock orders from 14:47
// on. Only the instrument's type, the identifier and the host's current times
// are read; a refusal is the returned text, never an exception.
#include "common/py_class.hpp"
#include "common/py_util.hpp"

#include <Python.h>
#include <datetime.h>

#include <cstdint>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using morvane::getattr;
using morvane::intern;
using morvane::steal_or_throw;
using morvane::text_equals;
using morvane::truthy;

// ---------------------------------------------------------------- module state
struct State {
    PyObject* module;  // this module: `_` is looked up in it at call time
    PyObject* time_cls;  // datetime.time
    PyObject* order_book_id;
    PyObject* data_proxy;
    PyObject* instruments;
    PyObject* type;
    PyObject* cs;
    PyObject* calendar_dt;
    PyObject* trading_dt;
    PyObject* env;
    PyObject* time;
    PyObject* endswith;
    PyObject* xshe;
    PyObject* xshg;
    PyObject* underscore;
    PyObject* refusal;
};
State S;

// ---------------------------------------------------------------- helpers
bool ends_with(nb::handle text, PyObject* suffix) {
    // Exact str takes the direct C path; a subclass or another type is asked through its own
    // endswith, which may be overridden.
    if (PyUnicode_CheckExact(text.ptr())) {
        // The final 1 asks for a match at the end, and the oversized end index is clamped to the
        // text's length. An error is -1, so it needs its own test.
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix, 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    PyObject* argv[] = {text.ptr(), suffix};
    nb::object r = steal_or_throw(
        PyObject_VectorcallMethod(S.endswith, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return truthy(r.ptr());
}

// A plain naive time of day as microseconds since midnight; -1 for anything
// else, which is then compared the way Python compares it.
int64_t micros_of_day(PyObject* t) {
    // Subclasses may redefine comparison and aware times follow other ordering rules, so both give
    // -1. No time of day is negative, so callers take us >= 0 as the sign for integer comparison.
    if (!PyTime_CheckExact(t) || reinterpret_cast<_PyDateTime_BaseTime*>(t)->hastzinfo) return -1;
    // 60LL widens the sum in time: 14:47 is 887 minutes, 53220 seconds and 53220000000
    // microseconds, too large for 32 bits.
    return ((PyDateTime_TIME_GET_HOUR(t) * 60 + PyDateTime_TIME_GET_MINUTE(t)) * 60LL +
            PyDateTime_TIME_GET_SECOND(t)) * 1000000LL + PyDateTime_TIME_GET_MICROSECOND(t);
}

constexpr int64_t hm(int h, int m) { return (h * 60LL + m) * 60LL * 1000000LL; }

nb::object make_time(int h, int m) { return steal_or_throw(PyObject_CallFunction(S.time_cls, "ii", h, m)); }

// An exception in the comparison is passed on, not read as false; ordering a naive time against an
// aware one ends here with TypeError.
bool compare(PyObject* a, PyObject* b, int op) {
    int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// lo <= t < hi, evaluated left to right as Python's chained comparison.
bool in_period(PyObject* t, int64_t us, int lo_h, int lo_m, int hi_h, int hi_m) {
    if (us >= 0) return hm(lo_h, lo_m) <= us && us < hm(hi_h, hi_m);
    // The make_time temporaries live to the end of the full expression, so the raw pointers stay
    // valid during compare.
    return compare(make_time(lo_h, lo_m).ptr(), t, Py_LE) && compare(t, make_time(hi_h, hi_m).ptr(), Py_LT);
}

// lo <= t <= hi
bool in_closing(PyObject* t, int64_t us) {
    // 15:00 itself is inside here, but refused has by then turned it away, as in_period excludes
    // its upper bound.
    if (us >= 0) return hm(14, 47) <= us && us <= hm(15, 0);
    return compare(make_time(14, 47).ptr(), t, Py_LE) && compare(t, make_time(15, 0).ptr(), Py_LE);
}

bool refused(nb::handle order_book_id, nb::handle t) {
    int64_t us = micros_of_day(t.ptr());
    bool trading = in_period(t.ptr(), us, 9, 30, 11, 30) || in_period(t.ptr(), us, 13, 0, 15, 0);
    if (!trading) return true;
    return ends_with(order_book_id, S.xshe) && in_closing(t.ptr(), us);
}

nb::object refusal_text(nb::handle env, nb::handle order_book_id) {
    nb::object translate = steal_or_throw(PyObject_GetAttr(S.module, S.underscore));
    // Translated with the placeholders still in place, because the template is the lookup key; a
    // translation must therefore keep the names order_book_id and date.
    nb::object text = translate(nb::handle(S.refusal));
    // The message shows trading_dt, though the decision was taken on calendar_dt.
    nb::object trading_dt = getattr(env, S.trading_dt);
    return text.attr("format")("order_book_id"_a = order_book_id, "date"_a = trading_dt);
}

// ---------------------------------------------------------------- class
void TickPTIsTradingValidator_init(nb::handle self, nb::handle env) {
    if (PyObject_SetAttr(self.ptr(), S.env, env.ptr()) < 0) throw nb::python_error();
}

// None lets the order pass. The checks go from instrument type to suffix to time, and the first
// that does not apply ends the call; account is not read.
nb::object TickPTIsTradingValidator_validate_submission(nb::handle self, nb::handle order, nb::handle account) {
    nb::object order_book_id = getattr(order, S.order_book_id);
    nb::object env = getattr(self, S.env);
    nb::object data_proxy = getattr(env, S.data_proxy);
    PyObject* argv[] = {data_proxy.ptr(), order_book_id.ptr()};
    nb::object instrument = steal_or_throw(
        PyObject_VectorcallMethod(S.instruments, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    nb::object type = getattr(instrument, S.type);
    // A type that is not an exact str, such as a str-based enum, is compared by Python's != under
    // its own rules.
    if (PyUnicode_CheckExact(type.ptr()) ? !text_equals(type, S.cs) : compare(type.ptr(), S.cs, Py_NE))
        return nb::none();

    nb::object dt = getattr(env, S.calendar_dt);
    if (!ends_with(order_book_id, S.xshe) && !ends_with(order_book_id, S.xshg)) return nb::none();
    PyObject* targv[] = {dt.ptr()};
    // For a standard datetime, time() drops the tzinfo, so even an aware calendar_dt gives a naive
    // time and the integer path.
    nb::object t = steal_or_throw(
        PyObject_VectorcallMethod(S.time, targv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!refused(order_book_id, t)) return nb::none();
    return refusal_text(env, order_book_id);
}

// Cancelling is allowed at whatever hour, so neither argument is read.
nb::object TickPTIsTradingValidator_validate_cancellation(nb::handle self, nb::handle order, nb::handle account) {
    return nb::none();
}

void init_state(nb::module_& m) {
    // Fills PyDateTimeAPI, which the time macros and TimeType dereference; on failure it stays
    // null with a Python error set.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    S.module = Py_NewRef(m.ptr());  // validators outlive a module dropped from sys.modules
    S.time_cls = reinterpret_cast<PyObject*>(PyDateTimeAPI->TimeType);
    S.order_book_id = intern("order_book_id");
    S.data_proxy = intern("data_proxy");
    S.instruments = intern("instruments");
    S.type = intern("type");
    S.cs = intern("CS");
    S.calendar_dt = intern("calendar_dt");
    S.trading_dt = intern("trading_dt");
    S.env = intern("_env");
    S.time = intern("time");
    S.endswith = intern("endswith");
    S.xshe = intern(".XSHE");
    S.xshg = intern(".XSHG");
    S.underscore = intern("_");
    S.refusal = intern("Not supported trading period for {order_book_id} on {date}");
}

}  // namespace

NB_MODULE(period_gate, m) {
    m.attr("datetime") = nb::module_::import_("datetime");
    m.attr("Optional") = morvane::import_attr("typing", "Optional");
    m.attr("AbstractFrontendValidator") = morvane::import_attr("travik.interface", "AbstractFrontendValidator");
    m.attr("Order") = morvane::import_attr("travik.model.order", "Order");
    m.attr("Account") = morvane::import_attr("travik.portfolio.account", "Account");
    // Must keep this name, since refusal_text looks it up for each refusal.
    m.attr("_") = morvane::import_attr("travik.utils.i18n", "gettext");
    init_state(m);

    nb::object base = m.attr("AbstractFrontendValidator");
    morvane::PyClass(m, "TickPTIsTradingValidator", nb::make_tuple(base),
                     "Refuses stock orders outside the continuous-trading periods in tick-mode paper trading.")
        .init(&TickPTIsTradingValidator_init, "env"_a.none())
        .method("validate_submission", &TickPTIsTradingValidator_validate_submission,
                nb::sig("def validate_submission(self, order: Order, account: Optional[Account] = None) "
                        "-> Optional[str]"),
                "order"_a.none(), "account"_a.none() = nb::none())
        .method("validate_cancellation", &TickPTIsTradingValidator_validate_cancellation,
                nb::sig("def validate_cancellation(self, order: Order, account: Optional[Account] = None) "
                        "-> Optional[str]"),
                "order"_a.none(), "account"_a.none() = nb::none())
        .finish();
}
