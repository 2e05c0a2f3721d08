// FrameQuoteBook: the minute-frequency price board outside backtests. Every
// answer is fetched through the host at call time; the board keeps only env.
#include "common/py_class.hpp"
#include "common/py_util.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using morvane::call_method;
using morvane::getattr;
using morvane::intern;
using morvane::keep;

// ---------------------------------------------------------------- module state
struct State {
    PyObject* nan;  // numpy.nan
    PyObject *env, *data_proxy, *calendar_dt, *current_snapshot, *one_minute, *last;
    PyObject *get_bar, *limit_up, *limit_down;
};
// Static storage leaves every pointer null until init_state runs at module import; the functions
// below use them without a null check.
State S;

// Shared path of both limit getters: reads the environment from self, calls get_bar on it and
// returns the attribute that field names. With S.limit_up the result is
// env.get_bar(order_book_id).limit_up.
nb::object limit(nb::handle self, nb::handle order_book_id, PyObject* field) {
    nb::object env = getattr(self, S.env);
    // The receiver comes first, then the positional arguments. These are raw pointers, so the env
    // object must stay in scope until the call returns.
    PyObject* argv[] = {env.ptr(), order_book_id.ptr()};
    return getattr(call_method(S.get_bar, argv), field);
}

// ---------------------------------------------------------------- class
void FrameQuoteBook_init(nb::handle self, nb::handle env) {
    // A failed set leaves a Python error pending, which python_error carries on to the caller.
    if (PyObject_SetAttr(self.ptr(), S.env, env.ptr()) < 0) throw nb::python_error();
}

nb::object FrameQuoteBook_get_last_price(nb::handle self, nb::handle order_book_id) {
    nb::object env = getattr(self, S.env);
    nb::object data_proxy = getattr(env, S.data_proxy);
    nb::object calendar_dt = getattr(env, S.calendar_dt);
    // Amounts to data_proxy.current_snapshot(order_book_id, "1m", calendar_dt), with the time read
    // from the environment on each call.
    PyObject* argv[] = {data_proxy.ptr(), order_book_id.ptr(), S.one_minute, calendar_dt.ptr()};
    nb::object snapshot = call_method(S.current_snapshot, argv);
    // With no snapshot the price is NaN; reading last from None would raise AttributeError
    // instead.
    if (snapshot.is_none()) return nb::borrow(S.nan);
    return getattr(snapshot, S.last);
}

// NaN for any id, without consulting the host.
nb::object FrameQuoteBook_get_a1(nb::handle self, nb::handle order_book_id) { return nb::borrow(S.nan); }

nb::object FrameQuoteBook_get_b1(nb::handle self, nb::handle order_book_id) { return nb::borrow(S.nan); }

nb::object FrameQuoteBook_get_limit_down(nb::handle self, nb::handle order_book_id) {
    return limit(self, order_book_id, S.limit_down);
}

nb::object FrameQuoteBook_get_limit_up(nb::handle self, nb::handle order_book_id) {
    return limit(self, order_book_id, S.limit_up);
}

void init_state() {
    S.nan = keep(nb::module_::import_("numpy").attr("nan"));
    // The Python attribute carries an underscore; the constructor writes it and the getters read
    // it through this one name.
    S.env = intern("_env");
    S.data_proxy = intern("data_proxy");
    S.calendar_dt = intern("calendar_dt");
    S.current_snapshot = intern("current_snapshot");
    S.one_minute = intern("1m");
    S.last = intern("last");
    S.get_bar = intern("get_bar");
    S.limit_up = intern("limit_up");
    S.limit_down = intern("limit_down");
}

}  // namespace

NB_MODULE(frame_quote_book, m) {
    // Comes before the class is registered, so no method can run with null names.
    init_state();
    nb::object base = morvane::import_attr("travik.interface", "AbstractPriceBoard");
    morvane::PyClass(m, "FrameQuoteBook", nb::make_tuple(base))
        .init(&FrameQuoteBook_init, "env"_a)
        .method("get_last_price", &FrameQuoteBook_get_last_price, "order_book_id"_a.none())
        .method("get_a1", &FrameQuoteBook_get_a1, "order_book_id"_a.none())
        .method("get_b1", &FrameQuoteBook_get_b1, "order_book_id"_a.none())
        .method("get_limit_down", &FrameQuoteBook_get_limit_down, "order_book_id"_a.none())
        .method("get_limit_up", &FrameQuoteBook_get_limit_up, "order_book_id"_a.none())
        .finish();
}
