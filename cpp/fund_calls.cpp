// The `fund` namespace of the strategy API: ten fund queries, each limited to
// the strategy phases and checked by the host's argument rules, answered by
// the function of the same name in korvoc.fund.
//
// The host's argument rules find parameters by name through
// inspect.signature. So each query is a compiled callable that binds its
// arguments the way a Python function with that parameter list does (same
// TypeError texts) and carries the list as a real inspect.Signature.
#include "common/fast_call.hpp"
#include "common/py_class.hpp"
#include "common/py_util.hpp"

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
    PyObject* module;  // this module: `korvoc` is read from it at each call
    PyObject* globals;
    PyObject* korvoc;
    PyObject* fund;
};

State S;

// ---------------------------------------------------------------- the query call

// korvoc.fund.<query>(*params): the client is resolved at each call, as a
// Python body naming the module global would, so a replaced client is the one
// called. The query's own name on korvoc.fund is the signature's data.
PyObject* call_client(const morvane::fast::Signature& s, PyObject* const* argv) noexcept {
    PyObject* korvoc = nullptr;
    int found = PyDict_GetItemRef(S.globals, S.korvoc, &korvoc);
    if (found == 0) korvoc = PyObject_GetAttr(S.module, S.korvoc);  // raises the usual AttributeError
    if (!korvoc) return nullptr;
    PyObject* fund = PyObject_GetAttr(korvoc, S.fund);
    Py_DECREF(korvoc);
    if (!fund) return nullptr;
    PyObject* fn = PyObject_GetAttr(fund, s.data);
    Py_DECREF(fund);
    if (!fn) return nullptr;
    PyObject* result = PyObject_Vectorcall(fn, argv, static_cast<size_t>(s.n), nullptr);
    Py_DECREF(fn);
    return result;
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
    std::vector<std::string> params(spec.params.begin(), spec.params.end());
    auto* sig = morvane::fast::make_signature(std::string("_fund_") + spec.name, params, spec.required, &call_client,
                                              morvane::intern(spec.name));
    return morvane::fast::make_callable(sig, nb::handle(S.module).attr("__name__"));
}

}  // namespace

NB_MODULE(fund_calls, m) {
    m.doc() = "Fund queries of the strategy API; their arguments and answers are described in the "
              "market-data service's online API documentation.";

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

    S.module = Py_NewRef(m.ptr());  // the queries outlive a module dropped from sys.modules
    S.globals = PyModule_GetDict(m.ptr());
    S.korvoc = morvane::intern("korvoc");
    S.fund = morvane::intern("fund");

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
