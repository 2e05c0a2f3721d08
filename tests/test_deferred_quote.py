"""DeferredQuote: daily fields read from the day bar on first use, kept once a bar is found."""
import datetime
import math

import pandas as pd
import pytest

from travik.const import TRADING_CALENDAR_TYPE
from travik.data.data_proxy import DataProxy
from travik.environment import Environment
from travik.interface import AbstractDataSource
from travik.model.instrument import Instrument
from travik.model.tick import TickObject

from travik_mod_morvane_data.data_sources.deferred_quote import DeferredQuote

STOCK = Instrument({"order_book_id": "000001.XSHE", "symbol": "S1", "type": "CS", "exchange": "XSHE"})
DAILY = ["open", "prev_close", "prev_settlement", "limit_up", "limit_down"]
DAY_BAR = {"open": 10.0, "prev_close": 9.9, "prev_settlement": 9.8, "limit_up": 10.89, "limit_down": 8.91,
           "close": 10.2, "datetime": 20240105000000}
# the raw tick's own daily values differ, so a test sees where a value came from
RAW_TICK = {"last": 10.3, "open": 1.0, "prev_close": 2.0, "prev_settlement": 3.0, "limit_up": 4.0,
            "limit_down": 5.0, "volume": 1200, "datetime": 20240105093100500, "asks": [10.31], "bids": [10.29]}


class DaySource(AbstractDataSource):
    """Day bars from a table; an entry may be an exception to raise."""

    def __init__(self):
        self.bars = {}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2024-01-04", "2024-01-05"])}

    def get_instruments(self, id_or_syms=None, types=None):
        return [STOCK]

    def get_bar(self, instrument, dt, frequency):
        bar = self.bars.get((instrument.order_book_id, frequency))
        if isinstance(bar, Exception):
            raise bar
        return bar


class RecordingProxy(DataProxy):
    """The host's data proxy, recording how get_bar is called."""

    def __init__(self, source):
        super().__init__(source, None)
        self.requests = []

    def get_bar(self, *args, **kwargs):
        self.requests.append((args, kwargs))
        return super().get_bar(*args, **kwargs)


@pytest.fixture
def source(host_env):
    src = DaySource()
    host_env.set_data_source(src)
    host_env.data_proxy = RecordingProxy(src)
    return src


@pytest.fixture
def requests(host_env, source):
    return host_env.data_proxy.requests


def make(trading_date=datetime.date(2024, 1, 5)):
    return DeferredQuote(STOCK, dict(RAW_TICK), trading_date)


def test_is_a_host_tick_built_without_any_request(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)  # construction needs no environment at all
    tick = DeferredQuote(instrument=STOCK, raw_tick=RAW_TICK, trading_date="not checked here")
    assert isinstance(tick, TickObject) and type(tick).__mro__[1] is TickObject
    assert tick._trading_date == "not checked here"
    assert tick._DeferredQuote__bar is None
    assert (tick.last, tick.volume, tick.order_book_id, tick.asks) == (10.3, 1200, "000001.XSHE", [10.31])
    assert tick.datetime == datetime.datetime(2024, 1, 5, 9, 31, 0, 500000)


def test_base_fields_make_no_request(source, requests):
    tick = make()
    source.bars[("000001.XSHE", "1d")] = DAY_BAR
    assert (tick.last, tick.volume, tick.bids, tick["last"]) == (10.3, 1200, [10.29], 10.3)
    repr(tick)
    assert requests == []


def test_daily_fields_come_from_one_day_bar_request(source, requests):
    source.bars[("000001.XSHE", "1d")] = DAY_BAR
    tick = make()
    assert [getattr(tick, name) for name in DAILY] == [DAY_BAR[name] for name in DAILY]
    assert tick["limit_up"] == 10.89
    assert len(requests) == 1
    bar = tick._bar
    assert tick._DeferredQuote__bar is bar and bar.close == 10.2
    assert len(requests) == 1


@pytest.mark.parametrize("trading_date", [
    datetime.date(2024, 1, 5),
    datetime.datetime(2024, 1, 5, 9, 31),
    datetime.datetime(2024, 1, 5, 21, 0, 5, 123, tzinfo=datetime.timezone.utc),
    pd.Timestamp("2024-01-05 14:00"),
])
def test_request_is_the_end_of_the_trading_date_at_day_frequency(source, requests, trading_date):
    source.bars[("000001.XSHE", "1d")] = DAY_BAR
    make(trading_date).open
    assert requests == [(("000001.XSHE", datetime.datetime(2024, 1, 5, 23, 59, 59)), {"frequency": "1d"})]
    assert requests[0][0][1].tzinfo is None


def test_without_a_day_bar_every_read_asks_again_and_prices_are_nan(source, requests):
    tick = make()
    assert tick._bar is None
    assert all(math.isnan(getattr(tick, name)) for name in DAILY)
    assert len(requests) == 1 + len(DAILY)
    source.bars[("000001.XSHE", "1d")] = DAY_BAR
    assert tick.limit_down == 8.91 and tick.open == 10.0
    assert len(requests) == 2 + len(DAILY)


def test_a_falsy_bar_is_kept(host_env, source):
    class EmptyBar:
        open = prev_close = prev_settlement = limit_up = limit_down = 0.0

        def __bool__(self):
            return False

        def __len__(self):
            return 0

    calls = []

    class Proxy:
        def get_bar(self, *args, **kwargs):
            calls.append(args)
            return EmptyBar()

    host_env.data_proxy = Proxy()
    tick = make()
    first = tick._bar
    assert tick.open == 0.0 and tick._bar is first and len(calls) == 1


@pytest.mark.parametrize("trading_date", [20240105, "2024-01-05", None])
def test_a_trading_date_that_is_no_date_fails_at_first_read(source, requests, trading_date):
    tick = make(trading_date)
    assert tick.last == 10.3
    with pytest.raises(TypeError):
        tick.open
    with pytest.raises(TypeError):
        tick._bar
    assert requests == []


def test_errors_propagate_and_the_next_read_tries_again(host_env, source, requests, monkeypatch):
    source.bars[("000001.XSHE", "1d")] = NotImplementedError("day frequency is not served")
    tick = make()
    with pytest.raises(NotImplementedError, match="day frequency"):
        tick.prev_close
    assert tick._DeferredQuote__bar is None
    source.bars[("000001.XSHE", "1d")] = DAY_BAR
    assert tick.prev_close == 9.9
    assert len(requests) == 2
    monkeypatch.setattr(Environment, "_env", None)
    fresh = make()
    with pytest.raises(RuntimeError, match="Environment"):
        fresh.open
    assert tick.prev_settlement == 9.8  # a kept bar needs no environment


def test_python_subclass_extends_it(source, requests):
    source.bars[("000001.XSHE", "1d")] = DAY_BAR

    class Labelled(DeferredQuote):
        def __init__(self, instrument, raw_tick, trading_date, label):
            super().__init__(instrument, raw_tick, trading_date)
            self.label = label

        @property
        def limit_up(self):
            return super().limit_up * 2

    tick = Labelled(STOCK, RAW_TICK, datetime.date(2024, 1, 5), "x")
    assert (tick.label, tick.limit_up, tick.open, tick.last) == ("x", 21.78, 10.0, 10.3)
    assert len(requests) == 1


def test_constructor_takes_exactly_three_arguments():
    with pytest.raises(TypeError):
        DeferredQuote(STOCK, RAW_TICK)
    with pytest.raises(TypeError):
        DeferredQuote(STOCK, RAW_TICK, datetime.date(2024, 1, 5), None)


def test_subclass_overrides_and_mixins_are_honoured(source, requests):
    class Mixin(TickObject):
        def __init__(self, instrument, raw_tick):
            self.mixed = True
            super().__init__(instrument, raw_tick)

    class FixedBar(DeferredQuote, Mixin):
        @property
        def _bar(self):
            return type("Bar", (), {"open": 1.5})()

    tick = FixedBar(STOCK, RAW_TICK, datetime.date(2024, 1, 5))
    assert tick.mixed and tick.last == 10.3
    assert tick.open == 1.5 and requests == []


def test_bar_and_base_initialiser_replaced_on_the_classes_are_honoured(source, requests, monkeypatch):
    inits = []
    base_init = TickObject.__init__

    def init(self, instrument, raw_tick):
        inits.append(instrument)
        base_init(self, instrument, raw_tick)

    monkeypatch.setattr(TickObject, "__init__", init)
    monkeypatch.setattr(DeferredQuote, "_bar", property(lambda self: type("Bar", (), {"open": 1.5})()))
    tick = make()
    assert inits == [STOCK] and tick.open == 1.5 and tick.last == 10.3 and requests == []
