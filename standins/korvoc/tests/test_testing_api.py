"""The control API that test fixtures drive: answers, permissions, removal, call log, reset."""
import pandas as pd
import pytest

import korvoc
from korvoc import testing
from korvoc.share.errors import PermissionDenied

ALL_CALLS = [
    "all_instruments", "instruments", "get_trading_dates", "get_price", "is_suspended", "is_st_stock",
    "_is_st_stock", "get_dividend", "get_split", "get_share_transformation", "get_yield_curve",
    "future_commission_margin", "futures.get_trading_parameters", "futures.get_dominant",
    "get_dominant_future", "get_open_auction_info", "get_trading_hours", "client.get_client",
    "client.execute",
] + ["fund." + name for name in ("all_instruments", "instruments", "get_holdings", "get_asset_allocation",
                                 "get_dividend", "get_split", "get_manager", "get_nav", "get_ratings",
                                 "get_units_change")]


def lookup(name):
    """What a caller reaches under ``name`` (raises AttributeError when it is taken away)."""
    if name == "client.execute":
        return korvoc.client.get_client().execute
    obj = korvoc
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def test_every_call_is_served():
    assert testing.names() == sorted(ALL_CALLS)


def test_answer_is_returned_as_is_and_calls_are_logged():
    frame = pd.DataFrame({"order_book_id": ["X"]})
    testing.set_answer("all_instruments", frame)
    assert korvoc.all_instruments() is frame and korvoc.all_instruments(type="CS") is frame
    assert testing.call_count("all_instruments") == 2
    assert testing.calls("all_instruments")[1] == testing.Call("all_instruments", (), {"type": "CS"})


def test_handler_sees_the_arguments_as_passed_and_can_pass_on():
    seen = []
    dataset_answer = testing.default("futures.get_trading_parameters")

    def handler(*args, **kwargs):
        seen.append((args, kwargs))
        return dataset_answer(*args, **kwargs) if args[0] != "A2401" else None

    testing.set_handler("futures.get_trading_parameters", handler)
    assert korvoc.futures.get_trading_parameters("A2401") is None
    frame = korvoc.futures.get_trading_parameters("IF2512", "2025-12-01", "2025-12-02", fields=["long_margin_ratio"])
    assert list(frame.columns) == ["long_margin_ratio"]
    assert seen == [(("A2401",), {}), (("IF2512", "2025-12-01", "2025-12-02"), {"fields": ["long_margin_ratio"]})]


@pytest.mark.parametrize("name", ["futures.get_trading_parameters", "get_open_auction_info", "client.execute"])
def test_permission_denied(name):
    testing.deny(name)
    with pytest.raises(PermissionDenied):
        if name == "client.execute":
            lookup(name)("get_tickbar", "000001.XSHE", 20251231, 20251231, ["last"], "cn")
        else:
            lookup(name)("000001.XSHE", "2025-12-31", "2025-12-31")
    assert korvoc.share.errors.PermissionDenied is PermissionDenied
    testing.clear(name)
    assert lookup(name) is not None


@pytest.mark.parametrize("name", ALL_CALLS)
def test_removed_call_is_missing_until_cleared(name):
    original = lookup(name)
    testing.remove(name)
    with pytest.raises(AttributeError):
        lookup(name)
    testing.remove(name)
    testing.clear(name)
    assert lookup(name) == original


def test_reset_puts_everything_back():
    testing.remove("get_share_transformation")
    testing.remove("futures.get_dominant")
    testing.deny("get_price")
    testing.answer_none("get_trading_hours")
    assert not hasattr(korvoc, "get_share_transformation")
    testing.reset()
    assert korvoc.get_share_transformation("600005.XSHG").loc[0, "successor"] == "600000.XSHG"
    assert len(korvoc.futures.get_dominant("AU", "2025-12-31", "2025-12-31")) == 1
    assert korvoc.get_trading_hours("000001.XSHE") == "09:31-11:30,13:01-15:00"
    assert korvoc.get_price("000001.XSHE", "2025-12-31", "2025-12-31") is not None
    assert testing.call_count() == 4 and len(testing.calls()) == 4


@pytest.mark.parametrize("name, kind", [
    ("get_price", pd.DataFrame), ("is_suspended", pd.DataFrame), ("get_dominant_future", pd.Series),
    ("futures.get_dominant", pd.Series), ("get_trading_dates", list), ("client.execute", list),
    ("get_trading_hours", str), ("fund.get_nav", pd.DataFrame),
])
def test_empty_answers(name, kind):
    testing.answer_empty(name)
    args = ("get_tickbar",) if name == "client.execute" else ("X",)
    first, second = lookup(name)(*args), lookup(name)(*args)
    assert isinstance(first, kind) and len(first) == 0
    assert kind is str or first is not second      # a new empty value each call
    testing.answer_none(name)
    assert lookup(name)(*args) is None


def test_raw_client_can_be_replaced_whole():
    class Client:
        def execute(self, *args):
            return []

    testing.set_answer("client.get_client", Client())
    assert korvoc.client.get_client().execute("get_tickbar") == []
    assert testing.call_count("client.execute") == 0


def test_unknown_names_are_refused():
    for control in (testing.set_answer, testing.set_handler):
        with pytest.raises(ValueError, match="get_prices"):
            control("get_prices", None)
    with pytest.raises(ValueError):
        testing.remove("fund.get_navs")


def test_call_log_keeps_order_and_clears():
    korvoc.get_trading_hours("AU88")
    korvoc.futures.get_dominant("AU", "2025-12-31", "2025-12-31")
    assert [c.name for c in testing.calls()] == ["get_trading_hours", "futures.get_dominant"]
    assert testing.calls("futures.get_dominant")[0].args == ("AU", "2025-12-31", "2025-12-31")
    testing.clear_calls()
    assert testing.calls() == [] and testing.call_count("get_trading_hours") == 0
