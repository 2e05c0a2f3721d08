// The `fund` namespace of the strategy API: ten fund queries, each limited to
// the strategy phases and checked by the host's argument rules, answered by
// the function of the same name in korvoc.fund.
//
// The host's argument rules find parameters by name through
// inspect.signature, and a compiled function shows it no signature. So each
// query is a small callable object that carries its parameter list as a real
// inspect.Signature and binds its arguments itself, the way a Python function
// with that parameter list does (same TypeError texts).
#include "common/py_class.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using morvane::import_attr;

namespace {

// ---------------------------------------------------------------- module state

// Held for the life of the process (never freed, so no Python object is
// released after the interpreter has gone).
struct State {
    nb::object korvoc;
    nb::str s_fund;
};

State* S = nullptr;

// ---------------------------------------------------------------- the query object

// Every parameter may be given by position or by keyword; the first
// `required` ones must be given, the others default to None. The instance
// carries __name__, __qualname__ and __signature__ in its own dictionary,
// as a Python function would, so functools.wraps and inspect find them.
struct FundQuery {
    std::string qualname;        // "_fund_<query>", the module name it is bound to
    nb::str client_name;         // "<query>", looked up on korvoc.fund
    std::vector<nb::str> params;
    size_t required;

    [[noreturn]] void fail(const std::string& text) const { throw nb::type_error((qualname + "() " + text).c_str()); }

    std::vector<nb::object> bind(nb::args args, nb::kwargs kwargs) const {
        const size_t n = params.size(), given = args.size();
        if (given > n) {
            std::string takes = required == n ? std::to_string(n)
                                              : "from " + std::to_string(required) + " to " + std::to_string(n);
            fail("takes " + takes + " positional argument" + (n == 1 && required == n ? "" : "s") + " but " +
                 std::to_string(given) + (given == 1 ? " was" : " were") + " given");
        }
        std::vector<nb::object> values(n);
        for (size_t i = 0; i < given; ++i) values[i] = nb::borrow(args[i]);
        for (auto [key, value] : kwargs) {
            size_t i = 0;
            while (i < n && !key.equal(params[i])) ++i;
            if (i == n) fail("got an unexpected keyword argument '" + nb::cast<std::string>(key) + "'");
            if (values[i].is_valid()) fail("got multiple values for argument '" + nb::cast<std::string>(key) + "'");
            values[i] = nb::borrow(value);
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < required; ++i)
            if (!values[i].is_valid()) missing.push_back("'" + nb::cast<std::string>(params[i]) + "'");
        if (!missing.empty()) fail(missing_text(missing));
        for (size_t i = required; i < n; ++i)
            if (!values[i].is_valid()) values[i] = nb::none();
        return values;
    }

    // 'a'; 'a' and 'b'; 'a', 'b', and 'c': as the interpreter lists them.
    static std::string missing_text(const std::vector<std::string>& names) {
        const size_t k = names.size();
        std::string list;
        for (size_t i = 0; i < k; ++i) {
            if (i > 0) list += k == 2 ? " and " : (i + 1 == k ? ", and " : ", ");
            list += names[i];
        }
        return "missing " + std::to_string(k) + " required positional argument" + (k == 1 ? "" : "s") + ": " + list;
    }

    // The client is looked up at each call: it may be replaced after import.
    nb::object call(nb::args args, nb::kwargs kwargs) const {
        std::vector<nb::object> values = bind(args, kwargs);
        nb::object fn = S->korvoc.attr(S->s_fund).attr(client_name);
        PyObject* raw_args = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
        if (!raw_args) throw nb::python_error();
        nb::tuple call_args = nb::steal<nb::tuple>(raw_args);
        for (size_t i = 0; i < values.size(); ++i)
            PyTuple_SET_ITEM(call_args.ptr(), static_cast<Py_ssize_t>(i), values[i].release().ptr());
        PyObject* result = PyObject_Call(fn.ptr(), call_args.ptr(), nullptr);
        if (!result) throw nb::python_error();
        return nb::steal(result);
    }
};

nb::object make_signature(const std::vector<nb::str>& params, size_t required) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list list;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i < required)
            list.append(parameter(params[i], kind));
        else
            list.append(parameter(params[i], kind, "default"_a = nb::none()));
    }
    return inspect.attr("Signature")(list);
}

// ---------------------------------------------------------------- the queries

// One argument rule: verify_that(param) and one rule method on it.
enum class Check { Str, StrOrList, Date, NavFields };

struct Rule {
    const char* param;
    Check check;
};

struct QuerySpec {
    const char* name;
    std::vector<const char*> params;
    size_t required;
    std::vector<Rule> rules;
};

const Rule IDS{"order_book_ids", Check::StrOrList};
const Rule ID{"order_book_id", Check::Str};
const Rule DATE{"date", Check::Date};

const std::vector<QuerySpec>& query_specs() {
    static const std::vector<QuerySpec> specs = {
        {"all_instruments", {"date"}, 0, {DATE}},
        {"instruments", {"order_book_ids"}, 1, {IDS}},
        {"get_holdings", {"order_book_id", "date"}, 1, {ID, DATE}},
        {"get_asset_allocation", {"order_book_id", "date"}, 1, {ID, DATE}},
        {"get_dividend", {"order_book_id"}, 1, {ID}},
        {"get_split", {"order_book_id"}, 1, {ID}},
        {"get_manager", {"order_book_ids"}, 1, {IDS}},
        {"get_nav",
         {"order_book_ids", "start_date", "end_date", "fields"},
         1,
         {IDS, {"start_date", Check::Date}, {"end_date", Check::Date}, {"fields", Check::NavFields}}},
        {"get_ratings", {"order_book_id", "date"}, 1, {ID, DATE}},
        {"get_units_change", {"order_book_id", "date"}, 1, {ID, DATE}},
    };
    return specs;
}

nb::object build_rule(nb::handle module, nb::handle verify_that, const Rule& rule) {
    nb::object checker = verify_that(rule.param);
    nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::handle list_type(reinterpret_cast<PyObject*>(&PyList_Type));
    switch (rule.check) {
        case Check::Str:
            return checker.attr("is_instance_of")(str_type);
        case Check::StrOrList:
            return checker.attr("is_instance_of")(nb::make_tuple(str_type, list_type));
        case Check::Date:
            return checker.attr("is_valid_date")("ignore_none"_a = true);
        case Check::NavFields:
            break;
    }
    return checker.attr("are_valid_fields")(module.attr("VALID_NAV_FIELDS"), "ignore_none"_a = true);
}

nb::object make_query(const QuerySpec& spec) {
    FundQuery q;
    q.qualname = std::string("_fund_") + spec.name;
    q.client_name = nb::str(spec.name);
    for (const char* p : spec.params) q.params.emplace_back(p);
    q.required = spec.required;
    nb::object signature = make_signature(q.params, q.required);
    nb::str qualname(q.qualname.c_str());
    nb::object query = nb::cast(std::move(q));
    query.attr("__name__") = qualname;
    query.attr("__qualname__") = qualname;
    query.attr("__signature__") = signature;
    return query;
}

}  // namespace

NB_MODULE(fund_calls, m) {
    m.doc() = "Fund queries of the strategy API; their arguments and answers are described in the "
              "market-data service's online API documentation.";

    nb::class_<FundQuery>(m, "_FundQuery", nb::dynamic_attr(), "A fund query of the strategy API.")
        .def("__call__", &FundQuery::call);

    // Imports: a failure here fails the import before anything is registered.
    nb::object EXECUTION_PHASE = import_attr("travik.const", "EXECUTION_PHASE");
    nb::object ExecutionContext = import_attr("travik.core.execution_context", "ExecutionContext");
    nb::object arg_checker = nb::module_::import_("travik.utils.arg_checker");
    nb::object apply_rules = arg_checker.attr("apply_rules");
    nb::object verify_that = arg_checker.attr("verify_that");
    nb::object korvoc = nb::module_::import_("korvoc");
    nb::object export_as_api = import_attr("travik", "export_as_api");
    m.attr("EXECUTION_PHASE") = EXECUTION_PHASE;
    m.attr("ExecutionContext") = ExecutionContext;
    m.attr("apply_rules") = apply_rules;
    m.attr("verify_that") = verify_that;
    m.attr("korvoc") = korvoc;
    m.attr("export_as_api") = export_as_api;

    S = new State();
    S->korvoc = korvoc;
    S->s_fund = nb::str("fund");

    m.attr("_history_cache") = nb::dict();
    m.attr("_history_warning_fired") = false;
    nb::list nav_fields;
    for (const char* f : {"acc_net_value", "unit_net_value", "subscribe_status", "redeem_status", "change_rate"})
        nav_fields.append(f);
    m.attr("VALID_NAV_FIELDS") = nav_fields;

    nb::object fund = morvane::PyClass(m, "fund").finish();
    fund = export_as_api(fund);
    m.attr("fund") = fund;

    for (const QuerySpec& spec : query_specs()) {
        nb::object phase = ExecutionContext.attr("enforce_phase")(
            EXECUTION_PHASE.attr("ON_INIT"), EXECUTION_PHASE.attr("BEFORE_TRADING"), EXECUTION_PHASE.attr("ON_BAR"),
            EXECUTION_PHASE.attr("AFTER_TRADING"), EXECUTION_PHASE.attr("SCHEDULED"));
        nb::list rules;
        for (const Rule& rule : spec.rules) rules.append(build_rule(m, verify_that, rule));
        nb::object checked = apply_rules(*rules);
        nb::object query = make_query(spec);
        m.attr((std::string("_fund_") + spec.name).c_str()) = phase(checked(query));
    }

    nb::object staticmethod = import_attr("builtins", "staticmethod");
    for (const QuerySpec& spec : query_specs())
        nb::setattr(fund, spec.name, staticmethod(m.attr((std::string("_fund_") + spec.name).c_str())));
}
