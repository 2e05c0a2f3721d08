// Futures trading parameters (margins, commissions) per contract and day,
// kept in the host's auto-updating bundle file and fetched from the service.
#include <string>
#include <vector>
#include "depot.hpp"

namespace depot {
namespace {

// The same name goes into _bundle_file and into the AutomaticUpdateBundle arguments in
// Params_init, so both point at one file.
constexpr const char* kFileName = "futures_trading_parameters.h5";

// Service spelling of the columns. The three commission amounts lack the "_ratio" ending that
// futures_parameter_fields uses, and the pair table in Params_get_trading_parameters translates
// between them. A column added here also needs a pair there and a field in the dtype.
const char* const SERVICE_PARAMETER_COLUMNS[] = {"long_margin_ratio", "short_margin_ratio", "commission_type",
                                                 "open_commission", "close_commission", "close_commission_today"};

// Builds a new Python list for each request, so a callee that changes its argument cannot affect
// the next one.
nb::list service_parameter_columns() {
    nb::list cols;
    for (const char* c : SERVICE_PARAMETER_COLUMNS) cols.append(c);
    return cols;
}

// Store spelling of the columns. The list is published as FUTURES_TRADING_PARAMETERS_FIELDS and
// also supplies the float columns of the record dtype, so the two stay in step.
nb::list futures_parameter_fields() {
    nb::list f;
    for (const char* c : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
                          "close_commission_ratio", "close_commission_today_ratio"})
        f.append(c);
    return f;
}

// Dotted version numbers compared part by part; a part's trailing non-digits
// (as in "12rc1") are ignored, and a part without leading digits ends it.
std::vector<long> version_parts(const std::string& text) {
    std::vector<long> parts;
    size_t pos = 0;
    // The bound is inclusive so that text ending in a dot, such as "2.", still looks at its empty
    // last part and leaves through the digit check below.
    while (pos <= text.size()) {
        size_t dot = text.find('.', pos);
        std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        size_t digits = 0;
        while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
        // "2.11.12rc1" gives {2, 11, 12}, while "2.dev3" stops here with {2}. Text without a
        // leading number gives an empty list.
        if (digits == 0) break;
        // At most nine digits are converted, because 999999999 fits even a 32-bit long and
        // std::stol would throw on overflow.
        parts.push_back(std::stol(part.substr(0, std::min<size_t>(digits, 9))));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts;
}

// Missing parts count as zero: "2.11" becomes {2, 11, 0} and is below {2, 11, 12}, whereas "3"
// becomes {3, 0, 0} and is not. Taking floor by value lets it be padded without touching the
// caller's list.
bool version_below(const std::string& text, std::vector<long> floor) {
    std::vector<long> have = version_parts(text);
    size_t n = std::max(have.size(), floor.size());
    // Equal lengths matter because vector comparison ranks a proper prefix lower, which would put
    // {2, 11} below {2, 11, 0}.
    have.resize(n, 0);
    floor.resize(n, 0);
    return have < floor;
}

// Checks the argument types, then either marks the store as not initialised or hands the real
// set-up to set_up_with_service as a callback. The attributes for the bundle and the custom data
// are assigned only in that callback.
void Params_init(nb::handle self, nb::object auto_update_bundle_path, nb::object end_date, nb::object custom_future_info) {
    require_str("FuturesTradingParametersStore", "auto_update_bundle_path", auto_update_bundle_path);
    require_dict("FuturesTradingParametersStore", "custom_future_info", custom_future_info);
    nb::object env = environment();
    self.attr("_env") = env;
    // On this path only _env and init are assigned, so code that uses the store has to look at
    // init before the bundle attributes.
    if (!truthy(env.attr("korvoc_init"))) {
        self.attr("init") = false;
        return;
    }
    nb::object client = korvoc();
    std::string version = nb::cast<std::string>(nb::str(client.attr("__version__")));
    // An old client only causes a warning here; the set-up still goes on to the probe request
    // below.
    if (version_below(version, {2, 11, 12})) {
        morvane::host_logger("user_system_log").attr("warning")(morvane::gettext(
            "Travik already supports backtesting using futures historical margins and rates, please upgrade Korvoc "
            "to version 2.11.12 and above to use it"));
    }
    auto with_service = [&] {
        // The answer of this request is discarded. It runs first so that an exception from it
        // leaves init and the bundle attributes unassigned by this callback.
        client.attr("futures").attr("get_trading_parameters")("A2401");
        self.attr("init") = true;
        self.attr("_bundle_file") = nb::borrow(S.os_path_join)(auto_update_bundle_path, kFileName);
        // The bundle receives the bound get_trading_parameters of this instance as its api, so the
        // rows it obtains through that call have the layout built by
        // Params_get_trading_parameters.
        self.attr("_auto_update_bundle_module") = host_attr("AutomaticUpdateBundle")(
            "path"_a = auto_update_bundle_path, "filename"_a = kFileName,
            "api"_a = self.attr("get_trading_parameters"), "fields"_a = host_attr("FUTURES_TRADING_PARAMETERS_FIELDS"),
            "end_date"_a = end_date, "start_date"_a = 20100401);
        self.attr("_custom_data") = custom_future_info;
    };
    set_up_with_service(self, "warning",
                        "Korvoc does not have permission to obtain futures histrical trading parameters, "
                        "\"config.base.futures_time_series_trading_parameters\" will be disabled.",
                        with_service);
}

// Takes the bundle row for the instrument and day, lays the configured values over it and converts
// the result to the named tuple. Without a row it logs a warning and returns None.
nb::object Params_get_futures_trading_parameters(nb::handle self, nb::object instrument, nb::object dt) {
    nb::object data = bundle_data(self, instrument, dt);
    if (data.is_none()) {
        nb::str text = morvane::format(
            "{}'s trading parameters are abnormal on {}, the lastst parameters will be used for calculations.\n"
            "Please contract Morvane to repair: 0000-00000000",
            nb::str(instrument.attr("order_book_id")), nb::str(dt));
        morvane::host_logger("user_system_log").attr("warn")(morvane::gettext(text.c_str()));
        return nb::none();
    }
    nb::object custom = self.attr("_custom_data");
    if (truthy(custom)) {
        nb::object info = custom.attr("get")(instrument.attr("order_book_id"));
        // The contract's own entry comes first and the underlying's is the fallback, for example
        // "A2401" and then "A". An empty entry counts as missing, and the two are not merged.
        if (info.is_none() || !truthy(info)) info = custom.attr("get")(instrument.attr("underlying_symbol"));
        if (!info.is_none() && truthy(info)) data = self.attr("_set_custom_info")(data, info);
    }
    return self.attr("_to_namedtuple")(data);
}

// Overwrites just the entries named in custom_info and leaves the others as they were. The row is
// changed in place and then returned.
nb::object Params_set_custom_info(nb::handle self, nb::object data, nb::object custom_info) {
    require_dict("_set_custom_info", "custom_info", custom_info);
    nb::object by_money = nb::borrow(S.COMMISSION_TYPE).attr("BY_MONEY");
    nb::dict items = nb::borrow<nb::dict>(custom_info);
    for (auto [key, value] : items) {
        if (equals_text(key, "commission_type")) {
            int eq = PyObject_RichCompareBool(value.ptr(), by_money.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            // Turns the host's enum value into the numeric code of the store: BY_MONEY gives 0 and
            // anything else gives 1, the reverse of COMMISSION_TYPE_MAP.
            data[key] = nb::int_(eq ? 0 : 1);
        } else {
            data[key] = value;
        }
    }
    return data;
}

nb::object Params_to_namedtuple(nb::handle self, nb::object arr) {
    nb::dict values;
    nb::object names = arr.attr("dtype").attr("names");
    Py_ssize_t k = 0;
    // Values are paired with names by position, so k has to advance in step with the dtype's field
    // order.
    for (nb::handle name : names) values[name] = arr[nb::int_(k++)];
    // The remaining values become keyword arguments, so the date is taken out first. A row without
    // "trading_dt" raises KeyError here.
    nb::object trading_dt = values.attr("pop")("trading_dt");
    nb::object type_map = self.attr("COMMISSION_TYPE_MAP");
    // A code held as 1.0 still finds the integer key 1, since Python hashes and compares the two
    // alike. A code other than 0 or 1 raises KeyError.
    values["commission_type"] = type_map[values["commission_type"]];
    PyObject* r = PyObject_Call(host_attr("FuturesTradingParameters").ptr(), nb::tuple().ptr(), values.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object Params_get_trading_parameters(nb::handle self, nb::object order_book_id, nb::object start_date,
                                         nb::object end_date, nb::object fields) {
    require_str("get_trading_parameters", "order_book_id", order_book_id);
    nb::object df;
    if (contains(order_book_id, nb::str("88"))) {
        df = self.attr("_get_trading_parameters_of_continuous")(order_book_id, start_date, end_date);
    } else {
        df = korvoc().attr("futures").attr("get_trading_parameters")(order_book_id, start_date, end_date,
                                                                     "fields"_a = service_parameter_columns());
    }
    // Covers None as well as the empty frame that the continuous branch returns when no run had an
    // answer.
    if (is_none_or_empty(df)) return nb::none();
    df = df.attr("reset_index")();
    nb::object trading_date = df.attr("pop")("trading_date");
    // Moves each date to 15:00 of the same day, so 2024-01-03 00:00 is indexed as 2024-01-03
    // 15:00.
    df["trading_date"] = trading_date + nb::borrow(S.pd).attr("Timedelta")("hours"_a = 15);
    nb::list keys;
    keys.append("order_book_id");
    keys.append("trading_date");
    nb::object records = df.attr("set_index")(keys).attr("to_records")();

    nb::object dtype = self.attr("futures_trading_parameters_dtype");
    nb::object arr = nb::borrow(S.np_zeros)(nb::len(records), dtype);
    // The requested id fills the whole column, so rows of a continuous contract carry its own id
    // and not that of the dominant contract they came from.
    arr["order_book_id"] = order_book_id;
    const char* pairs[][2] = {{"trading_date", "trading_date"},
                              {"long_margin_ratio", "long_margin_ratio"},
                              {"short_margin_ratio", "short_margin_ratio"},
                              {"open_commission", "open_commission_ratio"},
                              {"close_commission", "close_commission_ratio"},
                              {"close_commission_today", "close_commission_today_ratio"}};
    for (auto& p : pairs) arr[p[1]] = records[p[0]];
    nb::object by_volume = records["commission_type"].attr("__eq__")("by_volume");
    // The array starts as zeros, so adding the boolean mask leaves 1 for "by_volume" rows and 0
    // for the others, matching COMMISSION_TYPE_MAP.
    arr["commission_type"] = arr["commission_type"] + by_volume;
    return nb::borrow(S.pd).attr("DataFrame")(arr).attr("set_index")(keys);
}

// Cuts the dominant-contract series into runs, requests parameters once per run and concatenates
// the answers. Contracts X, X, Y on 2, 3 and 4 January give the runs (X, 2, 3) and (Y, 4, 4).
nb::object Params_of_continuous(nb::handle self, nb::object order_book_id, nb::object start_date, nb::object end_date) {
    require_str("_get_trading_parameters_of_continuous", "order_book_id", order_book_id);
    nb::object underlying = self.attr("_env").attr("get_instrument")(order_book_id).attr("underlying_symbol");
    nb::object futures = korvoc().attr("futures");
    nb::object dominant = futures.attr("get_dominant")(underlying, start_date, end_date);
    if (is_none_or_empty(dominant)) return nb::none();

    // Runs of one contract, both ends inclusive, as dates.
    nb::object index = dominant.attr("index");
    nb::object values = dominant.attr("tolist")();
    nb::object to_date = nb::borrow(S.pd).attr("Timestamp");
    auto date_at = [&](nb::handle stamp) { return to_date(stamp).attr("to_pydatetime")().attr("date")(); };
    size_t n = nb::len(values);
    nb::list runs;
    nb::object current = values[0];
    nb::object run_start = date_at(index[nb::int_(0)]);
    nb::object run_end = run_start;
    nb::object last_date = date_at(index[nb::int_(-1)]);
    for (size_t k = 0; k < n; ++k) {
        nb::object day = date_at(index[nb::int_(k)]);
        nb::object contract = values[k];
        if (!contract.equal(current)) {
            // run_end still holds the previous day at this point, so the closed run ends just
            // before the change of contract.
            runs.append(nb::make_tuple(current, run_start, run_end));
            current = contract;
            run_start = day;
        }
        run_end = day;
        // No change of contract follows the final run, so reaching the last date is what closes
        // it.
        if (run_end.equal(last_date)) runs.append(nb::make_tuple(current, run_start, run_end));
    }

    nb::list parts;
    for (nb::handle run : runs) {
        nb::object answer = futures.attr("get_trading_parameters")(run[0], run[1], run[2],
                                                                   "fields"_a = service_parameter_columns());
        if (!answer.is_none()) parts.append(answer);
    }
    if (nb::len(parts) == 0) return nb::borrow(S.pd).attr("DataFrame")();
    return nb::borrow(S.pd).attr("concat")(parts);
}

}  // namespace

void add_trading_parameters_store(nb::module_& m) {
    m.attr("AutomaticUpdateBundle") = morvane::import_attr("travik.data.bundle", "AutomaticUpdateBundle");
    m.attr("FUTURES_TRADING_PARAMETERS_FIELDS") = futures_parameter_fields();
    nb::object commission_type = nb::borrow(S.COMMISSION_TYPE);
    nb::dict commission_map;
    // These codes have to agree with the ones written by Params_set_custom_info and by the
    // "by_volume" sum in Params_get_trading_parameters.
    commission_map[nb::int_(0)] = commission_type.attr("BY_MONEY");
    commission_map[nb::int_(1)] = commission_type.attr("BY_VOLUME");
    nb::list params_record;
    params_record.append(nb::make_tuple("order_book_id", "O"));
    params_record.append(nb::make_tuple("trading_date", "datetime64[ns]"));
    // commission_type is among these fields, so its code is held as a float too.
    for (nb::handle f : futures_parameter_fields()) params_record.append(nb::make_tuple(f, "<f8"));
    morvane::PyClass(m, "FuturesTradingParametersStore")
        .attr("COMMISSION_TYPE_MAP", commission_map)
        .attr("futures_trading_parameters_dtype", make_dtype(params_record))
        .init(&Params_init, "auto_update_bundle_path"_a.none(), "end_date"_a.none(), "custom_future_info"_a.none())
        .memoized("get_futures_trading_parameters", nb::int_(128), &Params_get_futures_trading_parameters,
                  "instrument"_a.none(), "dt"_a.none())
        .method("_set_custom_info", &Params_set_custom_info, "data"_a.none(), "custom_info"_a.none())
        .method("_to_namedtuple", &Params_to_namedtuple, "arr"_a.none())
        .method("get_trading_parameters", &Params_get_trading_parameters, "order_book_id"_a.none(),
                "start_date"_a.none(), "end_date"_a.none(), "fields"_a.none() = nb::none())
        .method("_get_trading_parameters_of_continuous", &Params_of_continuous, "order_book_id"_a.none(),
                "start_date"_a.none(), "end_date"_a.none())
        .finish();
}

}  // namespace depot
