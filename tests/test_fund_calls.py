"""The fund namespace: ten phase-restricted queries with argument rules, forwarded to korvoc.fund."""
import datetime
import inspect
import subprocess
import sys
import types

import pytest

import korvoc
import korvoc.testing as kt
from korvoc import dataset
from korvoc.share.errors import PermissionDenied
from travik.api import REGISTERED_API
from travik.const import EXECUTION_PHASE
from travik.core.execution_context import ExecutionContext
from travik.utils.arg_checker import apply_rules, verify_that
from travik.utils.exception import InvalidArgument, PhaseError

from travik_mod_morvane_data import fund_calls
from travik_mod_morvane_data.fund_calls import fund

QUERIES = ["all_instruments", "instruments", "get_holdings", "get_asset_allocation", "get_dividend",
           "get_split", "get_manager", "get_nav", "get_ratings", "get_units_change"]
ALLOWED = [EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR,
           EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED]
DAY = datetime.date(2024, 1, 5)


@pytest.fixture
def client():
    """Every korvoc.fund query answers a fresh object and records its arguments."""
    kt.reset()
    answers = {}

    def handler_for(query):
        def handler(*args, **kwargs):
            answers[query] = object()
            return answers[query]
        return handler

    for query in QUERIES:
        kt.set_handler("fund." + query, handler_for(query))
    yield answers
    kt.reset()


@pytest.fixture
def on_bar():
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        yield


def client_calls(query):
    return [(c.args, c.kwargs) for c in kt.calls("fund." + query)]


def test_import_registers_the_very_class_with_ten_static_queries():
    assert REGISTERED_API["fund"] is fund
    assert [k for k in vars(fund) if not k.startswith("__")] == QUERIES
    for query in QUERIES:
        attr = vars(fund)[query]
        assert isinstance(attr, staticmethod)
        assert attr.__func__ is getattr(fund_calls, "_fund_" + query)
    assert fund_calls.VALID_NAV_FIELDS == ["acc_net_value", "unit_net_value", "subscribe_status",
                                           "redeem_status", "change_rate"]
    assert fund_calls._history_cache == {} and fund_calls._history_warning_fired is False


@pytest.mark.parametrize("blocked, registered", [(None, True), ("korvoc", False), ("travik.utils.arg_checker", False)])
def test_registration_happens_at_import_and_only_when_every_import_works(blocked, registered):
    code = "\n".join([
        "import sys",
        "from travik.api import REGISTERED_API",
        "assert 'fund' not in REGISTERED_API",
        "blocked = {!r}".format(blocked),
        "if blocked: sys.modules[blocked] = None",
        "try:",
        "    import travik_mod_morvane_data.fund_calls as f",
        "except ImportError:",
        "    print('import failed', 'fund' in REGISTERED_API)",
        "else:",
        "    print('imported', REGISTERED_API['fund'] is f.fund)",
    ])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == (["imported", "True"] if registered else ["import", "failed", "False"])


def test_queries_show_their_parameters_to_the_host():
    assert str(inspect.signature(fund.get_nav)) == "(order_book_ids, start_date=None, end_date=None, fields=None)"
    assert str(inspect.signature(fund.all_instruments)) == "(date=None)"
    assert str(inspect.signature(fund.get_holdings)) == "(order_book_id, date=None)"
    assert str(inspect.signature(fund.instruments)) == "(order_book_ids)"
    assert fund.get_nav.__name__ == "_fund_get_nav"


def test_a_compiled_function_cannot_carry_the_rules_by_itself():
    # why the queries carry a signature of their own
    from travik_mod_morvane_data.data_sources.bar_folding import resample_bars
    assert str(inspect.signature(resample_bars)) == "(*args, **kwargs)"
    with pytest.raises(TypeError, match="no parameter named 'instrument'"):
        apply_rules(verify_that("instrument").is_instance_of(str))(resample_bars)


@pytest.mark.parametrize("query, args, kwargs, expected", [
    ("all_instruments", (), {}, (None,)),
    ("all_instruments", (DAY,), {}, (DAY,)),
    ("instruments", ("110011",), {}, ("110011",)),
    ("instruments", (), {"order_book_ids": ["110011", "161725"]}, (["110011", "161725"],)),
    ("get_holdings", ("110011",), {}, ("110011", None)),
    ("get_holdings", ("110011", "2024-01-05"), {}, ("110011", "2024-01-05")),
    ("get_asset_allocation", (), {"order_book_id": "110011", "date": 20240105}, ("110011", 20240105)),
    ("get_dividend", ("110011",), {}, ("110011",)),
    ("get_split", (), {"order_book_id": "161725"}, ("161725",)),
    ("get_manager", ("110011",), {}, ("110011",)),
    ("get_manager", (["110011"],), {}, (["110011"],)),
    ("get_nav", ("X",), {}, ("X", None, None, None)),
    ("get_nav", ("X",), {"end_date": DAY}, ("X", None, DAY, None)),
    ("get_nav", (["X", "Y"],), {"fields": ["unit_net_value"]}, (["X", "Y"], None, None, ["unit_net_value"])),
    ("get_nav", ("X", "2024-01-02", DAY, "change_rate"), {}, ("X", "2024-01-02", DAY, "change_rate")),
    ("get_ratings", ("110011", DAY), {}, ("110011", DAY)),
    ("get_units_change", ("110011",), {}, ("110011", None)),
])
def test_query_passes_every_parameter_by_position_and_returns_the_answer_itself(
        client, on_bar, query, args, kwargs, expected):
    result = getattr(fund, query)(*args, **kwargs)
    assert client_calls(query) == [(expected, {})]
    assert result is client[query]


def test_fields_list_reaches_the_client_as_the_same_object(client, on_bar):
    fields = ["unit_net_value"]
    fund.get_nav("X", fields=fields)
    assert kt.calls("fund.get_nav")[0].args[3] is fields


@pytest.mark.parametrize("answer", [None, [], "", 0])
def test_empty_answers_come_back_as_received(on_bar, answer):
    kt.reset()
    kt.set_answer("fund.get_dividend", answer)
    try:
        assert fund.get_dividend("110011") is answer
    finally:
        kt.reset()


@pytest.mark.parametrize("query, args, kwargs", [
    ("instruments", (("110011", "161725"),), {}),
    ("instruments", (None,), {}),
    ("get_manager", (("110011",),), {}),
    ("get_dividend", (["110011"],), {}),
    ("get_split", (["161725"],), {}),
    ("get_holdings", (["110011"],), {}),
    ("get_asset_allocation", (["110011"],), {}),
    ("get_ratings", (["110011"],), {}),
    ("get_units_change", (["110011"],), {}),
    ("get_holdings", ("110011", "not a date"), {}),
    ("all_instruments", (), {"date": "2024-13-01"}),
    ("get_nav", ("X",), {"start_date": "someday"}),
    ("get_nav", ("X",), {"end_date": 2024}),
    ("get_nav", ("X",), {"fields": ["unit_net_value", "close"]}),
    ("get_nav", ("X",), {"fields": "adjusted_net_value"}),
    ("get_nav", ("X",), {"fields": ("unit_net_value",)}),
])
def test_broken_rule_refuses_before_the_client_is_called(client, on_bar, query, args, kwargs):
    with pytest.raises(InvalidArgument):
        getattr(fund, query)(*args, **kwargs)
    assert kt.call_count() == 0


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "order_book_ids"),
    (("X", None, None, None, None), {}, "too many positional arguments"),
    (("X",), {"field": ["unit_net_value"]}, "unexpected keyword argument 'field'"),
    (("X",), {"order_book_ids": "Y"}, "multiple values for argument 'order_book_ids'"),
])
def test_wrong_arguments_are_type_errors(client, on_bar, args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        fund.get_nav(*args, **kwargs)
    assert kt.call_count() == 0


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, r"^_fund_get_nav\(\) missing 1 required positional argument: 'order_book_ids'$"),
    (("X", 1, 2, 3, 4), {}, r"^_fund_get_nav\(\) takes from 1 to 4 positional arguments but 5 were given$"),
    (("X",), {"x": 1}, r"^_fund_get_nav\(\) got an unexpected keyword argument 'x'$"),
    (("X",), {"order_book_ids": "Y"}, r"^_fund_get_nav\(\) got multiple values for argument 'order_book_ids'$"),
])
def test_compiled_query_binds_arguments_as_a_python_function_does(client, args, kwargs, text):
    # the query below its host wrappers, as anything holding it directly would call it
    query = fund.get_nav.__wrapped__.__wrapped__
    with pytest.raises(TypeError, match=text):
        query(*args, **kwargs)
    assert kt.call_count() == 0
    assert query("X", fields="change_rate") is client["get_nav"]
    assert client_calls("get_nav") == [(("X", None, None, "change_rate"), {})]


@pytest.mark.parametrize("phase", list(EXECUTION_PHASE))
def test_only_five_phases_may_call(client, phase):
    with ExecutionContext(phase):
        if phase in ALLOWED:
            assert fund.get_split("161725") is client["get_split"]
        else:
            # refused by phase even with valid arguments, and before any rule with broken ones
            with pytest.raises(PhaseError):
                fund.get_split("161725")
            with pytest.raises(PhaseError):
                fund.get_split(["161725"])
            assert kt.call_count() == 0


def test_client_errors_propagate_unchanged(on_bar):
    kt.reset()
    kt.deny("fund.get_ratings", "no fund data")
    try:
        with pytest.raises(PermissionDenied, match="no fund data"):
            fund.get_ratings("110011")
    finally:
        kt.reset()


def test_client_is_looked_up_at_call_time(on_bar, monkeypatch):
    class Replacement:
        @staticmethod
        def get_split(order_book_id):
            return ("replaced", order_book_id)

    monkeypatch.setattr(korvoc, "fund", Replacement)
    assert fund.get_split("161725") == ("replaced", "161725")
    monkeypatch.undo()
    kt.reset()
    kt.remove("fund.get_split")
    try:
        with pytest.raises(AttributeError):
            fund.get_split("161725")
    finally:
        kt.reset()


def test_client_package_replaced_after_import_is_the_one_called(client, on_bar, monkeypatch):
    replacement = types.SimpleNamespace(fund=types.SimpleNamespace(get_nav=lambda *args: ("replaced", args)))
    monkeypatch.setattr(fund_calls, "korvoc", replacement)
    assert fund.get_nav("X", fields="change_rate") == ("replaced", ("X", None, None, "change_rate"))
    assert kt.call_count() == 0
    monkeypatch.undo()
    assert fund.get_nav("X") is client["get_nav"]


def test_queries_answer_from_the_sample_data(sample_data, on_bar):
    before = dataset._active
    korvoc.use_dataset(sample_data)
    kt.reset()
    try:
        listed = fund.all_instruments()
        ids = list(listed["order_book_id"])
        assert ids
        nav = fund.get_nav(ids[0], fields=["unit_net_value"])
        assert list(nav.columns) == ["unit_net_value"] and len(nav) > 0
        assert fund.instruments(ids[0]).order_book_id == ids[0]
    finally:
        dataset._active = before


def test_queries_outlive_their_module_dropped_from_sys_modules():
    code = """if True:
        import gc, sys, types, weakref
        import korvoc
        import travik_mod_morvane_data as package
        import travik_mod_morvane_data.fund_calls as module
        query = module._fund_get_nav.__wrapped__.__wrapped__
        korvoc.fund = types.SimpleNamespace(get_nav=lambda *args: args)
        del sys.modules[module.__name__], package.fund_calls, module
        gc.collect()
        filler = [{"k%d" % i: i} for i in range(20000)]
        print(query("161725"))
    """
    done = subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "('161725', None, None, None)"
