// Paper-trading data source: history and reference data from a FeedProvider
// of its own, today's data from the shared quote cache; continuous futures
// ("88") read their live data through the day's dominant contract.
#include "common/py_class.hpp"

#include <Python.h>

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
};
State S;

PyObject* keep(nb::object o) { return o.release().ptr(); }

nb::object steal_or_throw(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

bool equals(nb::handle a, PyObject* b) {
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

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
    if (!equals(instrument.attr("type"), S.future)) return order_book_id;
    if (!truthy(order_book_id.attr("endswith")(nb::handle(S.continuous_suffix)))) return order_book_id;
    return self.attr("_dominant_future")(instrument.attr("underlying_symbol"), date);
}

nb::object LiveProvider_dominant_future(nb::handle self, nb::handle underlying_symbol, nb::handle date) {
    nb::object answer = nb::handle(S.korvoc).attr("get_dominant_future")(underlying_symbol, date, date);
    int is_series = PyObject_IsInstance(answer.ptr(), S.series);
    if (is_series < 0) throw nb::python_error();
    if (!is_series || PyObject_Size(answer.ptr()) != 1) {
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
    for (const char* name : {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"})
        self.attr(name) = source.attr(name);
}

nb::object LiveProvider_get_bar(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle frequency) {
    if (equals(frequency, S.one_day)) {
        PyErr_SetString(PyExc_RuntimeError, "get current day bar in pt");
        throw nb::python_error();
    }
    nb::object id = live_id(self, instrument, dt);
    if (id.is_none()) return nb::none();
    nb::object bar = self.attr("_quote_cache").attr("get_current_bar")(id);
    if (!truthy(bar)) return nb::none();
    nb::object bar_dt = nb::handle(S.convert_int_to_datetime)(bar["datetime"]);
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
    for (nb::handle name : self.attr("OPEN_AUCTION_BAR_FIELDS"))
        bar[name] = steal_or_throw(PyObject_GetAttr(snapshot.ptr(), name.ptr()));
    return bar;
}

nb::object LiveProvider_get_settle_price(nb::handle self, nb::handle instrument, nb::handle date) {
    nb::object id = live_id(self, instrument, date);
    if (id.is_none()) return nb::borrow(S.nan);
    return self.attr("_quote_cache").attr("get_settle_price")(id);
}

// The configured entry wins as it stands; only a missing key asks the service.
nb::object LiveProvider_get_commission_info(nb::handle self, nb::handle instrument) {
    nb::object symbol = instrument.attr("underlying_symbol");
    nb::object info = self.attr("_customized_future_info");
    PyObject* entry = PyObject_GetItem(info.ptr(), symbol.ptr());
    if (entry) return nb::steal(entry);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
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

// ---------------------------------------------------------------- class tables
nb::list future_min_field_type_list() {
    nb::list layout;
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
    nb::list fields = nb::steal<nb::list>(copy);
    fields.append("last");
    return fields;
}

void init_state(nb::module_& m) {
    S.module = m.ptr();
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
}

}  // namespace

NB_MODULE(live_provider, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("korvoc") = nb::module_::import_("korvoc");
    m.attr("FeedProvider") = morvane::import_attr("travik_mod_morvane_data.data_sources.feed_provider",
                                                  "FeedProvider");
    m.attr("FuturesTradingParameters") = morvane::import_attr("travik_mod_morvane_data.data_sources.history_depot",
                                                              "FuturesTradingParameters");
    init_state(m);

    nb::list layout = future_min_field_type_list();
    nb::object base = morvane::import_attr("travik.interface", "AbstractDataSource");
    morvane::PyClass(m, "LiveProvider", nb::make_tuple(base),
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
        .finish();
}
