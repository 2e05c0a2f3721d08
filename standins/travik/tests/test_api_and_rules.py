import datetime

import pytest

import travik
from travik.api import REGISTERED_API, register_api
from travik.const import EXECUTION_PHASE
from travik.core.execution_context import ExecutionContext
from travik.utils.arg_checker import apply_rules, verify_that
from travik.utils.exception import InvalidArgument, PhaseError

NAV_FIELDS = ["acc_net_value", "unit_net_value"]


@ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.ON_BAR)
@apply_rules(verify_that("ids").is_instance_of((str, list)),
             verify_that("date").is_valid_date(ignore_none=True),
             verify_that("fields").are_valid_fields(NAV_FIELDS, ignore_none=True))
def get_nav(ids, date=None, fields=None):
    return ids, date, fields


def test_enforce_phase_allows_only_its_phases():
    with pytest.raises(PhaseError, match="get_nav"):
        get_nav("X")
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        assert get_nav("X") == ("X", None, None)
        with ExecutionContext(EXECUTION_PHASE.AFTER_TRADING):
            assert ExecutionContext.phase() == EXECUTION_PHASE.AFTER_TRADING
            with pytest.raises(PhaseError):
                get_nav("X")
        assert ExecutionContext.phase() == EXECUTION_PHASE.ON_BAR
    assert ExecutionContext.phase() == EXECUTION_PHASE.GLOBAL


@pytest.mark.parametrize("kwargs", [
    {"ids": ["A", "B"], "date": "2024-01-05", "fields": ["unit_net_value"]},
    {"ids": "A", "date": datetime.date(2024, 1, 5), "fields": "acc_net_value"},
    {"ids": "A", "date": 20240105},
])
def test_apply_rules_accepts_valid_arguments(kwargs):
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        assert get_nav(**kwargs)[0] == kwargs["ids"]


@pytest.mark.parametrize("args, kwargs", [
    ((("A", "B"),), {}),                         # a tuple is neither str nor list
    (("A",), {"date": "not a date"}),
    (("A", "2024-13-05"), {}),
    (("A",), {"date": 2024}),
    (("A",), {"fields": ["close"]}),
    (("A",), {"fields": ("unit_net_value",)}),
])
def test_apply_rules_refuses_broken_arguments(args, kwargs):
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        with pytest.raises(InvalidArgument):
            get_nav(*args, **kwargs)


def test_apply_rules_wrong_argument_count_is_a_type_error():
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        with pytest.raises(TypeError):
            get_nav()
        with pytest.raises(TypeError):
            get_nav("A", unknown=1)


def test_apply_rules_refuses_a_function_without_the_named_parameter():
    with pytest.raises(TypeError, match="order_book_id"):
        apply_rules(verify_that("order_book_id").is_instance_of(str))(lambda *args: args)


@pytest.fixture
def registered_api():
    """The registry as it was: other tests rely on what plug-ins registered at import."""
    saved = dict(REGISTERED_API)
    yield REGISTERED_API
    REGISTERED_API.clear()
    REGISTERED_API.update(saved)


def test_export_as_api_keeps_the_very_object(registered_api):
    class fund:
        pass

    exported = travik.export_as_api(fund)
    fund.query = staticmethod(lambda: 42)
    assert exported is fund and REGISTERED_API["fund"].query() == 42
    marker = object()
    register_api("fenji", marker)
    assert REGISTERED_API["fenji"] is marker
