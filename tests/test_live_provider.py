"""LiveProvider: current data from a real Redis through QuoteCache, the rest from its FeedProvider."""
import datetime
import math

import pandas as pd
import pytest
import simplejson
import korvoc
from korvoc import testing

from travik.data.base_data_source import BaseDataSource
from travik.data.storages import FuturesTradingParameters
from travik.interface import AbstractDataSource
from travik.model.instrument import Instrument
from travik.model.tick import TickObject

from travik_mod_morvane_data.data_sources import LiveProvider
from travik_mod_morvane_data.data_sources import live_provider as live_provider_module
from travik_mod_morvane_data.data_sources.feed_provider import FeedProvider
from travik_mod_morvane_data.quote_cache import QuoteCache

DT = datetime.datetime(2024, 1, 2, 9, 31)
DT_CODE = 20240102093100


def instrument(order_book_id, type_="Future", underlying_symbol=None):
    fields = {"order_book_id": order_book_id, "type": type_}
    if underlying_symbol is not None:
        fields["underlying_symbol"] = underlying_symbol
    return Instrument(fields)


RB88 = instrument("RB88", underlying_symbol="RB")
RB2405 = instrument("RB2405", underlying_symbol="RB")


class Dominant:
    """The service's dominant-contract answers by underlying symbol, with the calls made."""

    def __init__(self):
        self.answers = {}
        self.calls = []

    def __call__(self, underlying_symbol, start_date, end_date):
        self.calls.append((underlying_symbol, start_date, end_date))
        return self.answers.get(underlying_symbol)


SERVICE_INSTRUMENTS = [
    dict(order_book_id="RB2405", symbol="RB2405", type="Future", exchange="SHFE", underlying_symbol="RB",
         listed_date="2023-05-16"),
    dict(order_book_id="RB88", symbol="RB88", type="Future", exchange="SHFE", underlying_symbol="RB",
         listed_date="2009-03-27"),
    dict(order_book_id="000001.XSHE", symbol="PAB", type="CS", exchange="XSHE", listed_date="1991-04-03"),
]


@pytest.fixture
def service(host_env):
    """The market-data service as the FeedProvider meets it at construction."""
    testing.reset()
    ids = [i["order_book_id"] for i in SERVICE_INSTRUMENTS]
    testing.set_handler("all_instruments", lambda *a, **kw: pd.DataFrame({"order_book_id": ids}))
    testing.set_handler("instruments", lambda wanted: [korvoc.Instrument(i, 1.0) for i in SERVICE_INSTRUMENTS
                                                       if i["order_book_id"] in wanted])
    testing.set_handler("get_trading_dates", lambda start, end: list(pd.bdate_range("2023-12-01", "2024-01-31").date))
    yield
    testing.reset()


@pytest.fixture
def dominant(service):
    d = Dominant()
    d.answers["RB"] = pd.Series(["RB2405"])
    testing.set_handler("get_dominant_future", d)
    return d


@pytest.fixture
def future_info():
    return {"AU": {"open_commission_ratio": 9.0}}


@pytest.fixture
def provider(host_env, redis_url, dominant, future_info):
    return LiveProvider(QuoteCache(redis_url), future_info)


class Feeder:
    """Writes the feeder's keys in the quote cache's layout."""

    def __init__(self, client):
        self.client = client

    def bar(self, order_book_id, **record):
        self.client.rpush(order_book_id, simplejson.dumps(record))

    def snapshot(self, order_book_id, **record):
        self.client.set("snapshot:" + order_book_id, simplejson.dumps(record))

    def settlement(self, order_book_id, text):
        self.client.hset("settlement", order_book_id, text)

    def reads(self):
        """Quote-cache reads served since the last reset."""
        stats = self.client.info("commandstats")
        calls = {k[len("cmdstat_"):]: v["calls"] for k, v in stats.items()}
        return {k: v for k, v in calls.items() if k in ("lindex", "lrange", "get", "hget")}

    def reset(self):
        self.client.config_resetstat()


@pytest.fixture
def feeder(redis_client):
    return Feeder(redis_client)


# ---------------------------------------------------------------- construction

def test_construction(provider, future_info):
    source = provider._korvo_source
    assert type(source) is FeedProvider
    assert isinstance(provider, AbstractDataSource)
    assert isinstance(provider._quote_cache, QuoteCache)
    assert provider._customized_future_info is future_info
    for name in ("is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"):
        bound = provider.__dict__[name]
        assert bound.__self__ is source and bound.__func__ is getattr(type(source), name)


def test_module_names():
    assert live_provider_module.FuturesTradingParameters is FuturesTradingParameters
    assert live_provider_module.FeedProvider is FeedProvider


def test_class_tables():
    assert LiveProvider.OPEN_AUCTION_BAR_FIELDS == BaseDataSource.OPEN_AUCTION_BAR_FIELDS + ["last"]
    assert LiveProvider.OPEN_AUCTION_BAR_FIELDS is not BaseDataSource.OPEN_AUCTION_BAR_FIELDS
    assert LiveProvider.future_min_field_type_list == [
        ("datetime", "<u8"), ("low", "<f8"), ("open", "<f8"), ("high", "<f8"),
        ("volume", "<f8"), ("close", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")]
    assert LiveProvider.future_columns == [n for n, _ in LiveProvider.future_min_field_type_list]


def test_python_subclass_initialises_through_super(host_env, redis_url, dominant):
    class Provider(LiveProvider):
        def __init__(self, quote_cache, future_info):
            super().__init__(quote_cache, future_info)
            self.extra = True

    sub = Provider(QuoteCache(redis_url), {})
    assert sub.extra and math.isnan(sub.get_settle_price(RB2405, DT.date()))


# ---------------------------------------------------------------- continuous contracts

NO_DOMINANT = [
    None,
    pd.Series([], dtype=object),
    pd.Series(["RB2405", "RB2410"]),
    ["RB2405"],
    "RB2405",
]


def current_reads(provider):
    return {
        "get_bar": provider.get_bar(RB88, DT, "1m"),
        "current_snapshot": provider.current_snapshot(RB88, "1m", DT),
        "get_settle_price": provider.get_settle_price(RB88, DT.date()),
    }


@pytest.mark.parametrize("answer", NO_DOMINANT, ids=["none", "empty", "two", "list", "text"])
def test_no_dominant_contract_gives_empty_values_without_reading_redis(provider, dominant, feeder, answer):
    dominant.answers["RB"] = answer
    feeder.bar("RB2405", datetime=DT_CODE, close=1.0)
    feeder.snapshot("RB2405", last=1.0)
    feeder.settlement("RB2405", "85.5")
    feeder.reset()
    got = current_reads(provider)
    assert got["get_bar"] is None and got["current_snapshot"] is None
    assert math.isnan(got["get_settle_price"])
    assert feeder.reads() == {}


def test_one_element_series_reads_the_dominant_contract(provider, dominant, feeder):
    feeder.bar("RB2405", datetime=DT_CODE, close=3500.0)
    feeder.snapshot("RB2405", last=3501.0)
    feeder.settlement("RB2405", "3499.5")
    feeder.bar("RB88", datetime=DT_CODE, close=-1.0)
    got = current_reads(provider)
    assert got["get_bar"] == {"datetime": DT_CODE, "close": 3500.0}
    assert got["current_snapshot"].last == 3501.0
    assert got["get_settle_price"] == 3499.5
    assert dominant.calls == [("RB", DT, DT), ("RB", DT.date(), DT.date())]


@pytest.mark.parametrize("ins", [
    instrument("RB2405", underlying_symbol="RB"),
    instrument("000088.XSHE", type_="CS"),
    instrument("510088.XSHG", type_="ETF", underlying_symbol="RB"),
], ids=["future-not-88", "stock-ending-88", "etf-ending-88"])
def test_other_instruments_read_under_their_own_id(provider, dominant, feeder, ins):
    feeder.bar(ins.order_book_id, datetime=DT_CODE, close=7.0)
    feeder.snapshot(ins.order_book_id, last=7.5)
    feeder.settlement(ins.order_book_id, "7.25")
    assert provider.get_bar(ins, DT, "1m")["close"] == 7.0
    assert provider.current_snapshot(ins, "1m", DT).last == 7.5
    assert provider.get_settle_price(ins, DT.date()) == 7.25
    assert dominant.calls == []


def test_dominant_contract_memo_per_symbol_and_date(provider, dominant):
    dominant.answers["AU"] = None
    au88 = instrument("AU88", underlying_symbol="AU")
    day, next_day = DT.date(), DT.date() + datetime.timedelta(days=1)
    for _ in range(3):
        provider.get_settle_price(RB88, day)
        provider.get_settle_price(au88, day)
    provider.get_settle_price(RB88, next_day)
    provider.current_snapshot(RB88, "1m", DT)
    provider.current_snapshot(RB88, "1m", DT)
    assert dominant.calls == [("RB", day, day), ("AU", day, day), ("RB", next_day, next_day), ("RB", DT, DT)]


def test_memo_is_per_provider(provider, host_env, redis_url, dominant):
    other = LiveProvider(QuoteCache(redis_url), {})
    provider.get_settle_price(RB88, DT.date())
    other.get_settle_price(RB88, DT.date())
    assert len(dominant.calls) == 2


def test_service_errors_propagate_and_are_not_memoised(provider, dominant):
    def failing(*args):
        dominant.calls.append(args)
        raise ConnectionError("service down")

    testing.set_handler("get_dominant_future", failing)
    for _ in range(2):
        with pytest.raises(ConnectionError, match="service down"):
            provider.get_settle_price(RB88, DT.date())
    assert len(dominant.calls) == 2


# ---------------------------------------------------------------- get_bar

@pytest.mark.parametrize("bars, expected", [
    ([DT_CODE], DT_CODE),
    ([DT_CODE - 100], None),
    ([DT_CODE - 100, DT_CODE + 100], DT_CODE + 100),
    ([], None),
])
def test_get_bar_newest_live_bar_at_or_after_dt(provider, feeder, bars, expected):
    for code in bars:
        feeder.bar("RB2405", datetime=code, close=1.0)
    got = provider.get_bar(RB2405, DT, "1m")
    assert (None if got is None else got["datetime"]) == expected


@pytest.mark.parametrize("call", [
    lambda p, ins: p.get_bar(ins, DT),
    lambda p, ins: p.get_bar(ins, DT, "1d"),
    lambda p, ins: p.get_bar(instrument=ins, dt=DT, frequency="1d"),
])
@pytest.mark.parametrize("ins", [RB88, RB2405])
def test_get_bar_day_frequency_refused_before_any_read(provider, dominant, feeder, call, ins):
    feeder.bar(ins.order_book_id, datetime=DT_CODE, close=1.0)
    feeder.reset()
    with pytest.raises(RuntimeError, match="^get current day bar in pt$"):
        call(provider, ins)
    assert dominant.calls == [] and feeder.reads() == {}


def test_one_read_per_current_data_call(provider, feeder):
    feeder.reset()
    provider.get_bar(RB2405, DT, "5m")
    provider.current_snapshot(RB2405, "tick", DT)
    provider.get_settle_price(RB2405, DT.date())
    assert feeder.reads() == {"lindex": 1, "get": 1, "hget": 1}


# ---------------------------------------------------------------- snapshot and opening auction

def test_current_snapshot_carries_the_requested_instrument(provider, feeder):
    feeder.snapshot("RB2405", last=3501.0, ask=[3502.0], datetime=DT_CODE)
    tick = provider.current_snapshot(RB88, "1m", DT)
    assert isinstance(tick, TickObject)
    assert tick.instrument is RB88 and tick.order_book_id == "RB88"
    assert tick.last == 3501.0 and tick.asks == [3502.0]


def test_current_snapshot_missing_and_empty(provider, feeder):
    assert provider.current_snapshot(RB2405, "1m", DT) is None
    feeder.snapshot("RB2405")
    tick = provider.current_snapshot(RB2405, "1m", DT)
    assert isinstance(tick, TickObject) and math.isnan(tick.last)


def test_open_auction_bar(provider, feeder):
    feeder.snapshot("RB2405", datetime=DT_CODE, open=3500.0, limit_up=3850.0, limit_down=3150.0,
                    volume=120.0, total_turnover=4.2e5, last=3501.0)
    bar = provider.get_open_auction_bar(RB88, DT)
    assert list(bar) == LiveProvider.OPEN_AUCTION_BAR_FIELDS
    assert list(bar)[-1] == "last" and bar["last"] == 3501.0
    assert bar["open"] == 3500.0 and bar["limit_up"] == 3850.0 and bar["datetime"] == DT


def test_open_auction_bar_without_snapshot_is_none(provider):
    assert provider.get_open_auction_bar(RB2405, DT) is None
    assert provider.get_open_auction_bar(instrument("600000.XSHG", type_="CS"), DT) is None


def test_open_auction_bar_asks_the_snapshot_at_the_running_frequency(provider, host_env, feeder):
    seen = []

    class Provider(LiveProvider):
        def current_snapshot(self, instrument, frequency, dt):
            seen.append(frequency)
            return super().current_snapshot(instrument, frequency, dt)

    host_env.config.base.frequency = "tick"
    feeder.snapshot("RB2405", last=1.0)
    sub = Provider(provider._quote_cache, {})
    assert sub.get_open_auction_bar(RB2405, DT)["last"] == 1.0
    assert seen == ["tick"]


# ---------------------------------------------------------------- settlement, commission, ranges

def test_settle_price(provider, feeder):
    assert math.isnan(provider.get_settle_price(RB2405, DT.date()))
    feeder.settlement("RB2405", "3499.5")
    assert provider.get_settle_price(instrument=RB2405, date=DT.date()) == 3499.5


COMMISSION_ROW = {"close_commission_ratio": 1e-4, "close_commission_today_ratio": 2e-4,
                  "open_commission_ratio": 1e-4, "commission_type": "by_money",
                  "short_margin_ratio": 0.1, "long_margin_ratio": 0.11}


def test_commission_info_configured_value_first(provider, future_info):
    testing.set_handler("future_commission_margin", lambda *a, **kw: pd.DataFrame([COMMISSION_ROW]))
    au = instrument("AU2406", underlying_symbol="AU")
    assert provider.get_commission_info(au) is future_info["AU"]
    assert testing.call_count("future_commission_margin") == 0
    got = provider.get_commission_info(RB2405)
    assert got["open_commission_ratio"] == 1e-4 and got["long_margin_ratio"] == 0.11
    assert testing.calls("future_commission_margin")[0].args == ("RB2405",)


def test_commission_info_service_without_answer(provider):
    testing.answer_none("future_commission_margin")
    assert provider.get_commission_info(RB2405) is None


@pytest.mark.parametrize("future_info, ins, error", [
    (None, RB2405, TypeError),
    ({}, instrument("600000.XSHG", type_="CS"), AttributeError),
])
def test_commission_info_other_lookup_errors_propagate(host_env, redis_url, dominant, future_info, ins, error):
    provider = LiveProvider(QuoteCache(redis_url), future_info)
    with pytest.raises(error):
        provider.get_commission_info(ins)


def test_available_data_range(provider):
    expected = (datetime.date(2005, 1, 4), datetime.date.max)
    assert provider.available_data_range("tick") == provider.available_data_range("1d") == expected
    assert type(provider.available_data_range("1m")[1]) is datetime.date


def test_trading_minutes_not_implemented(provider):
    with pytest.raises(NotImplementedError) as info:
        provider.get_trading_minutes_for(RB2405, DT)
    assert info.value.args == ()


# ---------------------------------------------------------------- forwarded operations

@pytest.mark.parametrize("name, args, expected_args", [
    ("get_dividend", (RB88,), (RB88,)),
    ("get_split", (RB2405,), (RB2405,)),
    ("get_share_transformation", ("000001.XSHE",), ("000001.XSHE",)),
    ("get_yield_curve", ("2024-01-02", "2024-01-05"), ("2024-01-02", "2024-01-05", None)),
    ("get_yield_curve", ("2024-01-02", "2024-01-05", "1Y"), ("2024-01-02", "2024-01-05", "1Y")),
    ("get_futures_trading_parameters", (RB88, DT), (RB88, DT)),
])
def test_forwarded_operations(provider, dominant, monkeypatch, name, args, expected_args):
    calls = []
    answer = object()

    def record(*a, **kw):
        calls.append((a, kw))
        return answer

    monkeypatch.setattr(provider._korvo_source, name, record)
    assert getattr(provider, name)(*args) is answer
    assert calls == [(expected_args, {})]
    assert dominant.calls == []
