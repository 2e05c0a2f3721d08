"""FeedProvider against the korvoc stand-in, its answers set per test and every call recorded."""
import datetime
import re

import numpy as np
import pandas as pd
import pytest

import korvoc
import korvoc.testing as kt
from travik.const import COMMISSION_TYPE, INSTRUMENT_TYPE
from travik.core.events import EVENT, Event
from travik.data.base_data_source import BaseDataSource
from travik.data.storages import FuturesTradingParameters
from travik.utils.datetime_func import convert_dt_to_int

from travik_mod_morvane_data.data_sources import feed_provider as fp
from travik_mod_morvane_data.data_sources.bar_folding import resample_bars
from travik_mod_morvane_data.data_sources.feed_provider import FeedProvider

CALENDAR = [d.date() for d in pd.bdate_range("2023-01-02", "2024-12-31")]
STOCK_SESSION = (list(pd.timedelta_range("09:31:00", "11:30:00", freq="min"))
                 + list(pd.timedelta_range("13:01:00", "15:00:00", freq="min")))
NIGHT_SESSION = list(pd.timedelta_range("21:01:00", "23:00:00", freq="min"))
FUTURE_DAY_SESSION = (list(pd.timedelta_range("09:01:00", "11:30:00", freq="min"))
                      + list(pd.timedelta_range("13:31:00", "15:00:00", freq="min")))


class Client:
    """A korvoc stand-in: the instruments, trading dates, bars and flags that a test sets."""

    def __init__(self):
        self.instruments = [
            dict(order_book_id="000001.XSHE", symbol="PAB", type="CS", exchange="XSHE", listed_date="1991-04-03"),
            dict(order_book_id="600001.XSHG", symbol="NEW", type="CS", exchange="XSHG", listed_date="2023-06-01"),
            dict(order_book_id="510050.XSHG", symbol="DUP", type="ETF", exchange="XSHG", listed_date="2005-02-23"),
            dict(order_book_id="000002.XSHE", symbol="DUP", type="CS", exchange="XSHE", listed_date="1991-01-29"),
            dict(order_book_id="RB2405", symbol="RB2405", type="Future", exchange="SHFE",
                 underlying_symbol="RB", listed_date="2023-05-16"),
            dict(order_book_id="", symbol="EMPTY", type="CS", exchange="XSHE"),
            dict(order_book_id=None, symbol="NONE", type="CS", exchange="XSHE"),
            dict(order_book_id=7, symbol="INT", type="CS", exchange="XSHE"),
        ]
        self.calendar = list(CALENDAR)
        self.suspended = {}          # order_book_id -> set of suspended dates
        self.history_end = self.calendar[-1]   # last day of the whole suspension history
        self.no_minutes = set()      # (order_book_id, date) without minute bars
        self.extra_minutes = {}      # (order_book_id, date) -> bars withheld until released
        kt.set_handler("all_instruments", self.all_instruments)
        kt.set_handler("instruments", self.get_instruments)
        kt.set_handler("get_trading_dates", lambda a, b: list(self.calendar))
        kt.set_handler("get_price", self.get_price)
        kt.set_handler("is_suspended", self.is_suspended)

    def all_instruments(self):
        return pd.DataFrame({"order_book_id": [i["order_book_id"] for i in self.instruments]})

    def get_instruments(self, ids):
        made = [korvoc.Instrument(i, 0.5 if i["type"] == "Future" else 0.01) for i in self.instruments]
        if isinstance(ids, str):
            return next(m for m in made if m.order_book_id == ids)
        return [m for m in made if m.order_book_id in ids]

    def trading_days(self, start, end):
        lo, hi = pd.Timestamp(start).date(), pd.Timestamp(end).date()
        return [d for d in self.calendar if lo <= d <= hi]

    def minute_frame(self, oid, day):
        if (oid, day) in self.no_minutes:
            return None
        pos = self.calendar.index(day)
        midnight = pd.Timestamp(day)
        if oid == "RB2405":
            evening = pd.Timestamp(self.calendar[pos - 1])
            stamps = [evening + t for t in NIGHT_SESSION] + [midnight + t for t in FUTURE_DAY_SESSION]
        else:
            stamps = [midnight + t for t in STOCK_SESSION]
        n = len(stamps)
        close = pos * 1000.0 + np.arange(n)
        frame = pd.DataFrame({"open": close - 0.5, "close": close, "high": close + 1, "low": close - 1,
                              "volume": np.full(n, 10.0)}, index=pd.DatetimeIndex(stamps, name="datetime"))
        if oid == "RB2405":
            frame["trading_date"] = np.full(n, np.datetime64(day, "ns"))
        held = self.extra_minutes.get((oid, day))
        if held is not None:
            frame = frame.iloc[:held]
        return frame

    def day_frame(self, oid, days):
        pos = np.array([self.calendar.index(d) for d in days], dtype=float)
        index = pd.DatetimeIndex([pd.Timestamp(d) for d in days], name="date")
        return pd.DataFrame({"open": pos, "close": pos + 0.5, "high": pos + 1, "low": pos - 1,
                             "limit_up": pos * 1.1, "limit_down": pos * 0.9, "volume": np.full(len(pos), 5.0)},
                            index=index)

    def get_price(self, oid, start, end, frequency="1d", adjust_type="pre", fields=None):
        days = self.trading_days(start, end)
        if frequency == "1d":
            frame = self.day_frame(oid, days) if days else None
        else:
            parts = [f for f in (self.minute_frame(oid, d) for d in days) if f is not None]
            frame = pd.concat(parts) if parts else None
        if frame is None or frame.empty:
            return None
        index = pd.MultiIndex.from_arrays([[oid] * len(frame), frame.index], names=["order_book_id", frame.index.name])
        return frame.set_axis(index)

    def is_suspended(self, oid, start=None, end=None):
        if start is None:
            listed = next(i["listed_date"] for i in self.instruments if i["order_book_id"] == oid)
            start, end = listed, self.history_end
        days = self.trading_days(start, end)
        index = pd.DatetimeIndex([pd.Timestamp(d) for d in days])
        flags = [d in self.suspended.get(oid, set()) for d in days]
        return pd.DataFrame({oid: flags}, index=index)


@pytest.fixture
def client(host_env):
    kt.reset()
    fp._is_suspended.cache_clear()
    fp._get_tick_size.cache_clear()
    c = Client()
    yield c
    kt.reset()


@pytest.fixture
def provider(client, host_env):
    p = FeedProvider()
    host_env.set_data_source(p)
    kt.clear_calls()
    return p


def ins(provider, oid):
    return next(provider.get_instruments([oid]))


def price_calls(frequency=None):
    calls = kt.calls("get_price")
    return [c for c in calls if frequency is None or c.kwargs.get("frequency") == frequency]


def day(text):
    return pd.Timestamp(text)


def start_trading_day(host_env):
    host_env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))


# ---------------------------------------------------------------- construction and instruments

def test_construction_loads_instruments_and_calendar_in_three_calls(client, host_env):
    kt.clear_calls()
    p = FeedProvider()
    assert [c.name for c in kt.calls()] == ["all_instruments", "instruments", "get_trading_dates"]
    assert kt.calls("get_trading_dates")[0].args == ("2005-01-04", "2050-01-01")
    assert list(p._instruments_stores) == list(BaseDataSource.DEFAULT_INS_TYPES)
    assert isinstance(p._trading_dates, pd.DatetimeIndex) and p._trading_dates[0] == day("2023-01-02")
    assert p.get_trading_calendars() is p.get_trading_calendars()
    assert list(p.get_trading_calendars().values())[0] is p._trading_dates
    assert dict(p._minute_bar_cache.items()) == {} and p._minute_bar_cache.get_size() == 512
    assert p._history_cache == {}
    # invalid ids are in no store
    assert set(p._ins_id_or_sym_type_map) == {"000001.XSHE", "PAB", "600001.XSHG", "NEW", "510050.XSHG",
                                              "000002.XSHE", "DUP", "RB2405"}


def test_tick_size_is_fetched_on_first_use_and_memoised(provider):
    rb = ins(provider, "RB2405")
    assert kt.call_count("instruments") == 0
    assert rb.tick_size() == 0.5 and rb.tick_size() == 0.5
    assert [c.args for c in kt.calls("instruments")] == [("RB2405",)]


@pytest.mark.parametrize("value, valid", [
    ("000001.XSHE", True), ("", False), (None, False), (7, False), (b"abc", False), (["a"], False)])
def test_valid_order_book_id(value, valid):
    assert fp._is_valid_order_book_ie(value) is valid


CS_ALL = ["000001.XSHE", "600001.XSHG", "000002.XSHE"]


@pytest.mark.parametrize("args, expected", [
    ((), CS_ALL + ["510050.XSHG", "RB2405"]),
    ((None, []), CS_ALL + ["510050.XSHG", "RB2405"]),
    ((None, ["Future"]), ["RB2405"]),
    ((None, ["Future", "Future"]), ["RB2405", "RB2405"]),
    ((None, ["Nothing", "ETF"]), ["510050.XSHG"]),
    (([],), []),
    ((["RB2405", "000001.XSHE"], ["ETF"]), ["000001.XSHE", "RB2405"]),
    ((["nope"],), []),
    ((["nope", "other"],), []),
    ((["nope", "RB2405", "PAB"],), ["000001.XSHE", "RB2405"]),
    ((["DUP"],), ["510050.XSHG"]),
    ((("NEW", "000001.XSHE"),), ["600001.XSHG", "000001.XSHE"]),
])
def test_get_instruments(provider, args, expected):
    assert [i.order_book_id for i in provider.get_instruments(*args)] == expected


def test_get_instruments_reads_nothing_until_iterated(provider):
    gen = provider.get_instruments(["000001.XSHE"])
    provider._ins_id_or_sym_type_map = {"000001.XSHE": INSTRUMENT_TYPE.ETF}
    assert list(gen) == []
    assert iter(gen) is gen


# ---------------------------------------------------------------- day history

DT = datetime.datetime(2024, 3, 5, 10, 0)


def dates_of(bars):
    return [int(v) // 1000000 for v in bars["datetime"]]


def test_day_cache_grows_backwards_and_is_emptied_before_each_trading_day(provider, host_env):
    stock = ins(provider, "000001.XSHE")
    bars = provider.history_bars(stock, 5, "1d", None, DT, skip_suspended=False)
    assert dates_of(bars) == [20240227, 20240228, 20240229, 20240301, 20240304, 20240305][-5:]
    (call,) = price_calls("1d")
    assert call.args == ("000001.XSHE", day("2024-02-27"), DT)
    assert len(provider._history_cache[("000001.XSHE", "pre")]) == 6

    # fewer bars, another dt: the cached frame answers
    later = datetime.datetime(2024, 3, 8, 10, 0)
    assert dates_of(provider.history_bars(stock, 3, "1d", None, later, skip_suspended=False)) == \
        [20240301, 20240304, 20240305]
    assert len(price_calls()) == 1

    # more bars: only the older rows are fetched, ending the day before the oldest cached row
    bars = provider.history_bars(stock, 10, "1d", "close", DT, skip_suspended=False)
    second = price_calls("1d")[1]
    assert second.args == ("000001.XSHE", day("2024-02-20"), day("2024-02-26"))
    assert len(bars) == 10 and np.all(np.diff(bars) == 1.0)
    frame = provider._history_cache[("000001.XSHE", "pre")]
    assert len(frame) == 11 and frame.index.is_monotonic_increasing and frame.index.is_unique

    start_trading_day(host_env)
    assert provider._history_cache == {}
    assert dates_of(provider.history_bars(stock, 2, "1d", None, later, skip_suspended=False)) == \
        [20240307, 20240308]
    assert len(price_calls()) == 3


def test_day_cache_extension_stops_at_listing_and_calendar_start(provider):
    new = ins(provider, "600001.XSHG")         # listed 2023-06-01
    provider.history_bars(new, 2, "1d", None, datetime.datetime(2023, 6, 5), skip_suspended=False)
    assert len(provider._history_cache[("600001.XSHG", "pre")]) == 3
    bars = provider.history_bars(new, 10, "1d", None, datetime.datetime(2023, 6, 5), skip_suspended=False)
    assert dates_of(bars) == [20230601, 20230602, 20230605]
    # the calendar's first day has no day before it
    old = ins(provider, "000002.XSHE")
    provider.history_bars(old, 2, "1d", None, datetime.datetime(2023, 1, 3), skip_suspended=False)
    bars = provider.history_bars(old, 10, "1d", None, datetime.datetime(2023, 1, 3), skip_suspended=False)
    assert dates_of(bars) == [20230102, 20230103]
    assert len(price_calls()) == 2


def test_day_history_none_and_empty_answers(provider):
    stock = ins(provider, "000001.XSHE")
    kt.answer_none("get_price")
    assert provider.history_bars(stock, 3, "1d", None, DT, skip_suspended=False) is None
    assert provider.history_bars(stock, 3, "1d", None, DT) is None
    kt.answer_empty("get_price")
    assert provider.history_bars(stock, 3, "1d", None, DT, skip_suspended=False) is None
    n = kt.call_count("get_price")
    assert provider.history_bars(stock, 30, "1d", None, DT, skip_suspended=False) is None
    assert kt.call_count("get_price") == n        # the empty frame is cached for the day


def test_stock_day_history_skips_suspended_days(client, provider):
    client.suspended["000001.XSHE"] = {datetime.date(2024, 2, 28), datetime.date(2024, 3, 4)}
    stock = ins(provider, "000001.XSHE")
    bars = provider.history_bars(stock, 5, "1d", None, DT)
    assert dates_of(bars) == [20240226, 20240227, 20240229, 20240301, 20240305]
    assert [c.args for c in kt.calls("is_suspended")] == [("000001.XSHE",)]
    # fewer non-suspended days than asked: all of them
    client.suspended["600001.XSHG"] = {d for d in CALENDAR if datetime.date(2023, 6, 5) <= d}
    new = ins(provider, "600001.XSHG")
    assert dates_of(provider.history_bars(new, 10, "1d", None, datetime.datetime(2023, 6, 9))) == \
        [20230601, 20230602]


def test_stock_day_list_survives_a_new_trading_day_during_the_fetch(client, provider, host_env):
    client.suspended["600001.XSHG"] = {d for d in CALENDAR if datetime.date(2023, 6, 5) <= d}
    answer = client.get_price

    def publishing(*args, **kwargs):
        start_trading_day(host_env)
        return answer(*args, **kwargs)
    kt.set_handler("get_price", publishing)
    bars = provider.history_bars(ins(provider, "600001.XSHG"), 10, "1d", None, datetime.datetime(2023, 6, 9))
    assert dates_of(bars) == [20230601, 20230602]


def test_stock_suspended_on_every_day_has_no_day_history(client, provider):
    client.suspended["000001.XSHE"] = set(CALENDAR)
    assert provider.history_bars(ins(provider, "000001.XSHE"), 5, "1d", None, DT) is None
    assert price_calls() == []


@pytest.mark.parametrize("fields, check", [
    (None, lambda b: b.dtype.names == ("datetime", "open", "close", "high", "low", "limit_up", "limit_down",
                                       "volume") and b["datetime"][-1] == 20240305000000),
    ("close", lambda b: b.dtype.names is None and b.dtype == np.float64 and list(b) == [305.5, 306.5]),
    (["close", "datetime"], lambda b: b.dtype.names == ("close", "datetime") and b["close"][-1] == 306.5),
])
def test_day_history_fields(provider, fields, check):
    bars = provider.history_bars(ins(provider, "000001.XSHE"), 2, "1d", fields, DT)
    assert len(bars) == 2 and check(bars)


@pytest.mark.parametrize("dt, count, expected", [
    (datetime.datetime(2024, 3, 5, 10, 0), 1, "2024-03-05"),
    (datetime.datetime(2024, 3, 5, 23, 59), 2, "2024-03-04"),
    (datetime.date(2024, 3, 9), 1, "2024-03-08"),
    ("2024-03-05", 3, "2024-03-01"),
    (datetime.datetime(2024, 3, 5), 100000, "2023-01-02"),
])
def test_n_trading_days_before(provider, dt, count, expected):
    assert provider._n_trading_days_before(dt, count) == day(expected)


def test_ndarray_from_df_codes_match_the_host_conversion():
    rng = np.random.default_rng(7)
    ns = rng.integers(-2_000_000_000, 4_000_000_000, 500) * 1_000_000_000 + rng.integers(0, 10**9, 500)
    index = pd.DatetimeIndex(ns.astype("datetime64[ns]"))
    frame = pd.DataFrame({"close": np.arange(500.0), "volume": np.arange(500, dtype=np.int32)}, index=index)
    bars = FeedProvider._ndarray_from_df(frame, None)
    assert bars.dtype.names == ("datetime", "close", "volume") and bars.dtype["volume"] == np.int32
    assert bars["datetime"].tolist() == [convert_dt_to_int(t) for t in index]
    picked = FeedProvider._ndarray_from_df(frame, ["volume", "datetime"])
    assert picked.dtype.names == ("datetime", "volume")
    aware = frame.tz_localize("Asia/Shanghai")
    assert FeedProvider._ndarray_from_df(aware, ["datetime"])["datetime"].tolist() == bars["datetime"].tolist()
    assert len(FeedProvider._ndarray_from_df(frame.iloc[:0], None)) == 0


def test_ndarray_from_df_codes_at_the_ends_of_nanosecond_stamps():
    frame = pd.DataFrame({"close": [1.0, 2.0]}, index=pd.DatetimeIndex([pd.Timestamp.min, pd.Timestamp.max]))
    assert FeedProvider._ndarray_from_df(frame, None)["datetime"].tolist() == [16770921001243, 22620411234716]


# ---------------------------------------------------------------- minute history

AFTER = datetime.datetime(2024, 3, 6, 9, 0)     # the host's trading day: every day up to DT is over


@pytest.fixture
def trading_after(host_env):
    host_env.trading_dt = AFTER
    return host_env


def minute_keys(provider, oid):
    return sorted(k[1] for k in provider._minute_bar_cache.keys() if k[0] == oid)


def test_request_covered_by_the_newest_day(provider, trading_after):
    bars = provider.history_bars(ins(provider, "000001.XSHE"), 10, "1m", None, DT)
    assert bars["datetime"].tolist() == [20240305145100 + i * 100 for i in range(9)] + [20240305150000]
    assert [c.args[1:3] for c in price_calls()] == [(day("2024-03-05"), day("2024-03-05"))]
    assert price_calls()[0].kwargs == {"frequency": "1m", "adjust_type": "pre"}


def test_days_are_folded_and_joined(provider, trading_after):
    stock = ins(provider, "000001.XSHE")
    bars = provider.history_bars(stock, 90, "5m", None, DT)
    days = [provider._minute_bar_cache[("000001.XSHE", day(d), "pre")] for d in ("2024-03-04", "2024-03-05")]
    expected = np.concatenate([resample_bars(stock, d, None, 5) for d in days])[-90:]
    assert bars.dtype == expected.dtype and np.array_equal(bars, expected)
    plain = provider.history_bars(stock, 300, "1m", None, DT)
    assert np.array_equal(plain, np.concatenate(days)[-300:])


@pytest.mark.parametrize("fields, names", [(None, ("datetime", "open", "close", "high", "low", "volume")),
                                           (["close", "datetime"], ("close", "datetime")),
                                           ("close", None)])
@pytest.mark.parametrize("frequency", ["1m", "15m"])
def test_minute_history_fields(provider, trading_after, fields, names, frequency):
    stock = ins(provider, "000001.XSHE")
    everything = provider.history_bars(stock, 30, frequency, None, DT)
    bars = provider.history_bars(stock, 30, frequency, fields, DT)
    assert len(bars) == 30 and bars.dtype.names == names
    if fields is None:
        return
    assert np.array_equal(bars["close"] if names else bars, everything["close"])
    if names:
        assert np.array_equal(bars["datetime"], everything["datetime"])


@pytest.mark.parametrize("n_dates, missing, bulk", [
    (10, [7, 8], False),
    (10, [7, 8, 9], True),
    (20, [17, 18, 19], False),
    (15, [12, 13, 14], True),
    (10, [0, 3, 6], False),       # 3 missing over 7 trading days
    (10, [0, 2, 5], True),        # 3 missing over 6 trading days: exactly twice as many
])
def test_prefetch_thresholds(provider, trading_after, n_dates, missing, bulk):
    stock = ins(provider, "000001.XSHE")
    dates = list(provider.get_trading_dates("2024-01-02", "2024-03-01")[:n_dates])
    for i, d in enumerate(dates):
        if i not in missing:
            provider._minute_bar_cache[("000001.XSHE", d, "pre")] = "cached"
    provider._prepare_for(stock, dates, "pre")
    calls = price_calls()
    assert len(calls) == int(bulk)
    if bulk:
        assert calls[0].args == ("000001.XSHE", dates[missing[0]], dates[missing[-1]])
        for i, d in enumerate(dates):
            got = provider._minute_bar_cache[("000001.XSHE", d, "pre")]
            if i in missing:
                assert got["datetime"][0] == convert_dt_to_int(d) + 93100
            else:
                assert got == "cached"


def test_cold_year_of_minutes_takes_one_bulk_call(provider, trading_after):
    bars = provider.history_bars(ins(provider, "000001.XSHE"), 240 * 240, "1m", "close", DT)
    assert len(bars) == 240 * 240 and len(price_calls()) == 1
    assert len(provider.history_bars(ins(provider, "000001.XSHE"), 240 * 8, "30m", "close", DT)) == 240 * 8
    assert len(price_calls()) == 1


def test_futures_night_bars_are_stored_under_their_trading_day(provider, trading_after):
    rb = ins(provider, "RB2405")
    bars = provider.history_bars(rb, 360 * 3, "1m", None, datetime.datetime(2024, 3, 5, 15, 0))
    assert len(price_calls()) == 1
    monday = provider._minute_bar_cache[("RB2405", day("2024-03-04"), "pre")]
    assert monday["datetime"][0] == 20240301210100 and monday["datetime"][-1] == 20240304150000
    assert set(monday["trading_date"]) == {np.datetime64("2024-03-04", "ns")}
    assert bars["datetime"][0] == 20240229210100 and len(bars) == 360 * 3


def test_day_without_bars_is_cached_as_none_and_skipped(client, provider, trading_after):
    client.no_minutes.add(("000001.XSHE", datetime.date(2024, 3, 4)))
    stock = ins(provider, "000001.XSHE")
    bars = provider.history_bars(stock, 480, "1m", "datetime", DT)
    assert sorted({int(v) // 1000000 for v in bars}) == [20240301, 20240305]
    assert len(price_calls()) == 2          # the bulk call, then the day it lacked
    assert provider._minute_bar_cache[("000001.XSHE", day("2024-03-04"), "pre")] is None
    assert np.array_equal(provider.history_bars(stock, 480, "1m", "datetime", DT), bars)
    assert len(price_calls()) == 2


def test_calendar_path_reaches_back_to_the_listing_day(provider, trading_after):
    rb = ins(provider, "RB2405")            # listed 2023-05-16
    bars = provider.history_bars(rb, 10**6, "1m", ["trading_date"], DT)
    assert bars["trading_date"][0] == np.datetime64("2023-05-16", "ns")
    assert bars["trading_date"][-1] == np.datetime64("2024-03-05", "ns")
    stock = ins(provider, "000001.XSHE")
    bars = provider.history_bars(stock, 10**6, "1m", "datetime", DT, skip_suspended=False)
    assert bars[0] // 1000000 == 20230306      # first trading day from dt minus 365 days


def test_stock_minute_history_skips_suspended_days(client, provider, trading_after):
    client.suspended["000001.XSHE"] = {datetime.date(2024, 3, 4)}
    bars = provider.history_bars(ins(provider, "000001.XSHE"), 480, "1m", "datetime", DT)
    assert sorted({int(v) // 1000000 for v in bars}) == [20240301, 20240305]
    assert all(c.args[1] != day("2024-03-04") for c in price_calls())


def test_nothing_from_the_service_gives_none(provider, trading_after):
    kt.answer_none("get_price")
    stock = ins(provider, "000001.XSHE")
    assert provider.history_bars(stock, 10, "1m", None, DT) is None
    assert provider.history_bars(stock, 10, "5m", "close", DT) is None
    assert provider.history_bars(stock, 1000, "1m", None, DT) is None


@pytest.mark.parametrize("frequency, error", [("1w", NotImplementedError), ("tick", ValueError)])
def test_refused_frequencies(provider, frequency, error):
    with pytest.raises(error):
        provider.history_bars(ins(provider, "000001.XSHE"), 10, frequency, None, DT)


# ---------------------------------------------------------------- counts and dates at the ends of their ranges

BAD_COUNTS = [-1, -2**63, 2**63 - 1, 2**64, 10**12 + 1]
# Beyond int64 nanoseconds on either side, and late on the last day that partly fits.
FAR_DATES = [datetime.datetime(3000, 1, 1), datetime.datetime(1, 1, 1), datetime.date(1677, 9, 21),
             datetime.datetime(2262, 4, 11, 23, 50), pd.Timestamp(3000, 1, 1)]


@pytest.mark.parametrize("count", BAD_COUNTS)
@pytest.mark.parametrize("frequency", ["1m", "5m", "1d"])
def test_counts_beyond_any_calendar_are_refused(provider, trading_after, frequency, count):
    with pytest.raises(ValueError, match="^bar_count must be between 0 and"):
        provider.history_bars(ins(provider, "000001.XSHE"), count, frequency, "close", DT)
    assert kt.calls("get_price") == [] and kt.calls("is_suspended") == []


@pytest.mark.parametrize("count", [-2**63, 2**63 - 1])
def test_day_bar_helpers_refuse_counts_beyond_any_calendar(provider, count):
    stock = ins(provider, "000001.XSHE")
    for call, name in [(lambda: provider._n_trading_days_before(DT, count), "count"),
                       (lambda: provider._get_day_bars(stock, count, DT, "pre"), "bar_count"),
                       (lambda: provider._FeedProvider__get_day_bars("000001.XSHE", count, DT, "pre"), "bar_count"),
                       (lambda: provider._history_day_bars(stock, count, "close", DT, True, "pre"), "bar_count")]:
        with pytest.raises(ValueError, match=f"^{name} must be"):
            call()
    assert kt.calls("get_price") == []


@pytest.mark.parametrize("frequency", ["1m", "100000000m", "1d"])
def test_the_largest_count_answers_all_there_is(provider, trading_after, frequency):
    stock = ins(provider, "000001.XSHE")
    most = provider.history_bars(stock, 10**12, frequency, "close", DT)
    assert len(most) > 200 and np.array_equal(most, provider.history_bars(stock, 10**6, frequency, "close", DT))


@pytest.mark.parametrize("dt", FAR_DATES, ids=str)
@pytest.mark.parametrize("frequency", ["1m", "1d"])
@pytest.mark.parametrize("oid", ["000001.XSHE", "510050.XSHG"])
def test_datetimes_beyond_nanosecond_stamps_are_refused(provider, trading_after, oid, frequency, dt):
    instrument = ins(provider, oid)
    provider.history_bars(instrument, 5, "1d", "close", DT)    # a warm day cache must not answer instead
    with pytest.raises(ValueError, match=re.escape(repr(dt))):
        provider.history_bars(instrument, 5, frequency, "close", dt)


def test_datetimes_at_the_ends_of_nanosecond_stamps_are_taken(provider, trading_after):
    stock, etf = ins(provider, "000001.XSHE"), ins(provider, "510050.XSHG")
    first = datetime.datetime(1677, 9, 22)
    assert provider.history_bars(stock, 5, "1m", "close", first) is None
    assert provider.history_bars(etf, 5, "1m", "close", first) is None
    last = provider.history_bars(stock, 5, "1m", "close", datetime.datetime(2024, 12, 31, 15))
    assert np.array_equal(provider.history_bars(stock, 5, "1m", "close", datetime.datetime(2262, 4, 11, 23, 47)), last)


def test_minute_cache_outlives_the_trading_day(provider, host_env, trading_after):
    provider.history_bars(ins(provider, "000001.XSHE"), 10, "1m", None, DT)
    start_trading_day(host_env)
    assert len(provider._minute_bar_cache) == 1


# ---------------------------------------------------------------- the trading day in progress

def test_day_in_progress_is_not_cached(client, provider, host_env):
    host_env.trading_dt = DT
    stock = ins(provider, "000001.XSHE")
    today = datetime.date(2024, 3, 5)
    client.extra_minutes[("000001.XSHE", today)] = 30          # bars up to 10:00 so far
    bars = provider.history_bars(stock, 5, "1m", "datetime", DT)
    assert bars[-1] == 20240305100000
    assert minute_keys(provider, "000001.XSHE") == []
    del client.extra_minutes[("000001.XSHE", today)]
    assert provider.history_bars(stock, 5, "1m", "datetime", DT)[-1] == 20240305150000

    # an empty today is not remembered either
    client.no_minutes.add(("000001.XSHE", today))
    assert provider.history_bars(stock, 300, "1m", "datetime", DT)[-1] == 20240304150000
    assert minute_keys(provider, "000001.XSHE") == [day("2024-03-01"), day("2024-03-04")]
    client.no_minutes.clear()
    assert provider.history_bars(stock, 300, "1m", "datetime", DT)[-1] == 20240305150000


def test_without_a_host_trading_day_the_day_of_dt_is_not_cached(provider, host_env):
    assert host_env.trading_dt is None
    provider.history_bars(ins(provider, "000001.XSHE"), 500, "1m", None, DT)
    assert minute_keys(provider, "000001.XSHE") == [day("2024-03-01"), day("2024-03-04")]


def test_new_trading_days_reach_stock_history(client, provider, host_env):
    client.history_end = datetime.date(2024, 3, 4)
    stock = ins(provider, "000001.XSHE")
    host_env.trading_dt = datetime.datetime(2024, 3, 5, 9, 0)
    assert provider.history_bars(stock, 1, "1d", "datetime", datetime.datetime(2024, 3, 4, 15))[-1] == 20240304000000
    client.history_end = datetime.date(2024, 3, 5)
    host_env.trading_dt = datetime.datetime(2024, 3, 6, 9, 0)
    start_trading_day(host_env)
    assert provider.history_bars(stock, 1, "1m", "datetime", DT)[-1] == 20240305150000
    assert provider.history_bars(stock, 1, "1d", "datetime", DT)[-1] == 20240305000000


# ---------------------------------------------------------------- flags

def test_is_st_stock(provider):
    kt.set_answer("_is_st_stock", None)
    assert provider.is_st_stock("000001.XSHE", ["2024-03-05"]) == [None]
    assert kt.calls("_is_st_stock")[0].args == ("000001.XSHE", "2024-03-05")
    d1, d3 = datetime.date(2024, 3, 1), datetime.date(2024, 3, 5)
    kt.answer_none("is_st_stock")
    assert provider.is_st_stock("000001.XSHE", [d1, "x", d3]) == [False] * 3
    assert kt.calls("is_st_stock")[0].args == ("000001.XSHE", d1, d3)
    kt.answer_empty("is_st_stock")
    assert provider.is_st_stock("000001.XSHE", (d1, d3)) == [False, False]
    frame = pd.DataFrame({"000001.XSHE": [True, False], "other": [False, False]})
    kt.set_answer("is_st_stock", frame)
    values = provider.is_st_stock("000001.XSHE", [d1, d3])
    assert values.shape == (2, 2) and values[0, 0]
    assert provider.is_st_stock("000001.XSHE", []) == []


def test_is_suspended(client, provider):
    assert provider.is_suspended("RB2405", ["2024-03-01", "2024-03-04"]) == [False, False]
    assert kt.call_count("is_suspended") == 0
    assert provider.is_suspended("000001.XSHE", []) == []
    client.suspended["000001.XSHE"] = {datetime.date(2024, 3, 4)}
    flags = provider.is_suspended("000001.XSHE", [datetime.date(2024, 3, 1), 20240305])
    assert flags.tolist() == [False, True, False]
    assert kt.calls("is_suspended")[-1].args == ("000001.XSHE", "2024-03-01", "20240305")
    assert provider.is_suspended("000001.XSHE", [datetime.date(2024, 3, 4)])[0]

    def refuse(*args):
        raise ValueError("bad date")
    kt.set_handler("is_suspended", refuse)
    assert provider.is_suspended("000001.XSHE", ["a", "b", "c"]) == [False] * 3
    kt.answer_none("is_suspended")
    assert provider.is_suspended("000001.XSHE", ["2024-03-04"]) == [False]


# ---------------------------------------------------------------- corporate actions, yield curve

def test_dividends_up_to_now(provider):
    frame = pd.DataFrame({
        "book_closure_date": [pd.Timestamp("2020-04-09"), pd.Timestamp("2099-01-02")],
        "ex_dividend_date": [pd.Timestamp("2020-04-10"), pd.Timestamp("2099-01-03")],
        "payable_date": [pd.Timestamp("2020-04-10"), pd.Timestamp("2099-01-03")],
        "dividend_cash_before_tax": [0.5, 1.0], "round_lot": [10.0, 10.0],
    }, index=pd.DatetimeIndex(["2020-03-27", "2099-01-01"], name="declaration_announcement_date"))
    kt.set_answer("get_dividend", frame)
    stock = ins(provider, "000001.XSHE")
    div = provider.get_dividend(stock)
    assert kt.calls("get_dividend")[0].args == ("000001.XSHE",)
    assert kt.calls("get_dividend")[0].kwargs == {"adjusted": False}
    assert div.dtype.names == ("announcement_date", "book_closure_date", "ex_dividend_date", "payable_date",
                               "dividend_cash_before_tax", "round_lot")
    assert div.tolist() == [(20200327, 20200409, 20200410, 20200410, 0.5, 10)]
    kt.set_answer("get_dividend", frame.iloc[1:])
    empty = provider.get_dividend(stock)
    assert empty is not None and len(empty) == 0
    kt.answer_none("get_dividend")
    assert provider.get_dividend(stock) is None


def test_splits(provider):
    frame = pd.DataFrame({"split_coefficient_to": [13.0, 2.0], "split_coefficient_from": [10.0, 1.0]},
                         index=pd.DatetimeIndex(["2019-06-05", "2099-01-01"], name="ex_dividend_date"))
    kt.set_answer("get_split", frame)
    split = provider.get_split(ins(provider, "000001.XSHE"))
    assert split["ex_date"].tolist() == [20190605000000, 20990101000000]
    assert split.dtype["ex_date"] == np.int64 and split["split_factor"].tolist() == pytest.approx([1.3, 2.0])
    kt.answer_empty("get_split")
    assert provider.get_split(ins(provider, "000001.XSHE")) is None


def test_date_codes_of_far_dates_and_plain_date_objects(provider):
    far = np.array(["9999-12-31"], dtype="datetime64[s]")
    kt.set_answer("get_dividend", pd.DataFrame({
        "book_closure_date": np.array([datetime.date(2020, 4, 9)], dtype=object),
        "ex_dividend_date": [pd.NaT], "payable_date": far,
        "dividend_cash_before_tax": [0.5], "round_lot": [10],
    }, index=pd.DatetimeIndex(["2020-03-27"])))
    stock = ins(provider, "000001.XSHE")
    assert provider.get_dividend(stock).tolist() == [(20200327, 20200409, 0, 99991231, 0.5, 10)]
    kt.set_answer("get_split", pd.DataFrame({"split_coefficient_to": [2.0], "split_coefficient_from": [1.0]},
                                            index=pd.DatetimeIndex(np.array(["2300-01-02"], dtype="datetime64[s]"))))
    assert provider.get_split(stock)["ex_date"].tolist() == [23000102000000]


def test_dates_given_as_numbers_are_refused(provider):
    kt.set_answer("get_split", pd.DataFrame({"split_coefficient_to": [2.0], "split_coefficient_from": [1.0]},
                                            index=pd.Index([20190605])))
    with pytest.raises(AttributeError):
        provider.get_split(ins(provider, "000001.XSHE"))


def test_share_transformation(provider, caplog):
    kt.set_answer("get_share_transformation",
                  pd.DataFrame({"successor": ["000002.XSHE"], "share_conversion_ratio": [1.2]}))
    assert provider.get_share_transformation("000001.XSHE") == ("000002.XSHE", 1.2)
    kt.answer_none("get_share_transformation")
    assert provider.get_share_transformation("000001.XSHE") is None
    kt.remove("get_share_transformation")
    with caplog.at_level("DEBUG", logger="system_log"):
        assert provider.get_share_transformation("000001.XSHE") is None
    assert [r.getMessage() for r in caplog.records] == ["korvoc no api get_share_transformation for get 000001.XSHE"]


def test_yield_curve_is_passed_through(provider):
    curve = pd.DataFrame({"1Y": [0.02]})
    kt.set_answer("get_yield_curve", curve)
    assert provider.get_yield_curve("2024-01-02", "2024-01-03") is curve
    assert kt.calls("get_yield_curve")[0].args == ("2024-01-02", "2024-01-03", None)


# ---------------------------------------------------------------- futures costs

def commission_frame(kind):
    return pd.DataFrame({"close_commission_ratio": [1e-4, 9.0], "close_commission_today_ratio": [2e-4, 9.0],
                         "open_commission_ratio": [3e-4, 9.0], "commission_type": [kind, "by_money"],
                         "short_margin_ratio": [0.1, 9.0], "long_margin_ratio": [0.12, 9.0]})


def test_commission_info_is_memoised(provider):
    kt.set_answer("future_commission_margin", commission_frame("by_money"))
    rb = ins(provider, "RB2405")
    info = provider.get_commission_info(rb)
    assert list(info.items()) == [("close_commission_ratio", 1e-4), ("close_commission_today_ratio", 2e-4),
                                  ("open_commission_ratio", 3e-4), ("commission_type", COMMISSION_TYPE.BY_MONEY),
                                  ("short_margin_ratio", 0.1), ("long_margin_ratio", 0.12)]
    assert provider.get_commission_info(rb) is info
    (call,) = kt.calls("future_commission_margin")
    assert call.args == ("RB2405",) and call.kwargs == {"hedge_flag": "speculation"}


@pytest.mark.parametrize("kind", ["by_volume", float("nan")])
def test_commission_type_other_than_by_money(provider, kind):
    kt.set_answer("future_commission_margin", commission_frame(kind))
    assert provider.get_commission_info(ins(provider, "RB2405"))["commission_type"] == COMMISSION_TYPE.BY_VOLUME


def test_missing_commission_info_is_memoised_too(provider):
    kt.answer_empty("future_commission_margin")
    rb = ins(provider, "RB2405")
    assert provider.get_commission_info(rb) is None and provider.get_commission_info(rb) is None
    assert kt.call_count("future_commission_margin") == 1


def test_futures_trading_parameters(provider):
    row = pd.DataFrame({"long_margin_ratio": [0.12], "short_margin_ratio": [0.1], "commission_type": ["by_money"],
                        "open_commission": [3e-4], "close_commission": [1e-4], "close_commission_today": [2e-4]})
    kt.set_answer("futures.get_trading_parameters", row)
    dt = datetime.datetime(2024, 3, 5, 10)
    params = provider.get_futures_trading_parameters(ins(provider, "RB2405"), dt)
    assert params == FuturesTradingParameters(
        long_margin_ratio=0.12, short_margin_ratio=0.1, commission_type=COMMISSION_TYPE.BY_MONEY,
        open_commission_ratio=3e-4, close_commission_ratio=1e-4, close_commission_today_ratio=2e-4)
    assert kt.calls("futures.get_trading_parameters")[0].args == ("RB2405", dt, dt)


def test_values_passed_to_the_service_may_be_none(provider):
    kt.set_answer("get_yield_curve", None)
    assert provider.get_yield_curve(None, None) is None
    assert kt.calls("get_yield_curve")[0].args == (None, None, None)
    kt.set_answer("futures.get_trading_parameters", pd.DataFrame({
        "long_margin_ratio": [0.12], "short_margin_ratio": [0.1], "commission_type": ["by_volume"],
        "open_commission": [3.0], "close_commission": [1.0], "close_commission_today": [2.0]}))
    assert provider.get_futures_trading_parameters(ins(provider, "RB2405"), None).open_commission_ratio == 3.0
    assert kt.calls("futures.get_trading_parameters")[0].args == ("RB2405", None, None)


def test_none_ids_reach_the_service(provider):
    kt.answer_none("is_st_stock")
    kt.answer_none("get_share_transformation")
    assert provider.is_st_stock(None, ["2024-03-01", "2024-03-05"]) == [False, False]
    assert provider.get_share_transformation(order_book_id=None) is None
    assert kt.calls("is_st_stock")[0].args[0] is None and kt.calls("get_share_transformation")[0].args == (None,)


@pytest.mark.parametrize("name, args", [
    ("is_suspended", (None, ["2024-03-01"])),
    ("get_dividend", (None,)),
    ("get_split", (None,)),
    ("get_commission_info", (None,)),
    ("get_futures_trading_parameters", (None, datetime.date(2024, 3, 5))),
])
def test_none_instrument_fails_where_it_is_read(provider, name, args):
    with pytest.raises(AttributeError):
        getattr(provider, name)(*args)
    assert kt.calls() == []


# ---------------------------------------------------------------- unsupported operations and data range

@pytest.mark.parametrize("name, args", [
    ("get_trading_minutes_for", (None, None)),
    ("get_bar", ("RB2405", datetime.datetime(2024, 3, 5, 10), "1d")),
    ("get_bar", (None, None, "1m")),
    ("get_last_price", ("RB2405", None)),
    ("current_snapshot", (None, "tick", None)),
    ("get_settle_price", ("RB2405", datetime.date(2024, 3, 5))),
])
def test_unsupported_operations_refuse_without_a_look(provider, name, args):
    provider._get_day_bars(ins(provider, "000001.XSHE"), 3, day("2024-03-05"), "pre")
    day_cache, minute_cache = dict(provider._history_cache), len(provider._minute_bar_cache)
    kt.clear_calls()
    with pytest.raises(NotImplementedError) as refused:
        getattr(provider, name)(*args)
    assert refused.type is NotImplementedError and refused.value.args == ()
    assert kt.calls() == []
    assert provider._history_cache == day_cache and len(provider._minute_bar_cache) == minute_cache
    with pytest.raises(TypeError):
        getattr(provider, name)(*args[1:])


def closing_prices(last_day, multi_index=True):
    dates = pd.DatetimeIndex([pd.Timestamp(last_day) - pd.Timedelta(days=1), pd.Timestamp(last_day) + pd.Timedelta(hours=15)],
                             name="date")
    frame = pd.DataFrame({"close": [10.0, 10.5]}, index=dates)
    if multi_index:
        frame.index = pd.MultiIndex.from_arrays([["000001.XSHG"] * 2, dates], names=["order_book_id", "date"])
    return frame


@pytest.mark.parametrize("multi_index", [True, False], ids=["by-id-and-date", "by-date"])
def test_available_data_range_widens_its_window_while_the_service_has_none(provider, multi_index):
    answers = [None, None, closing_prices("2024-11-15", multi_index)]
    kt.set_handler("get_price", lambda *args, **kwargs: answers.pop(0))
    first, last = provider.available_data_range("1m")
    assert (first, last) == (datetime.date(2005, 1, 4), datetime.date(2024, 11, 15))
    base = provider.get_previous_trading_date(datetime.date.today())
    calls = price_calls()
    assert [c.args for c in calls] == [("000001.XSHG", base - datetime.timedelta(days=back), datetime.date.today())
                                       for back in (7, 37, 67)]
    assert all(c.kwargs == {"fields": "ClosingPx", "frequency": "1m", "adjust_type": "internal"} for c in calls)


def test_available_data_range_first_day_whatever_the_frequency(provider):
    kt.set_answer("get_price", closing_prices("2024-12-30"))
    assert {provider.available_data_range(f) for f in ("1d", "1m", "tick")} == {
        (datetime.date(2005, 1, 4), datetime.date(2024, 12, 30))}


@pytest.mark.parametrize("answer, error", [
    (closing_prices("2024-12-30").iloc[:0], IndexError),
    (RuntimeError("service down"), RuntimeError),
])
def test_available_data_range_empty_answers_and_errors_are_not_retried(provider, answer, error):
    def get_price(*args, **kwargs):
        if isinstance(answer, Exception):
            raise answer
        return answer

    kt.set_handler("get_price", get_price)
    with pytest.raises(error):
        provider.available_data_range("1d")
    assert len(price_calls()) == 1


def test_available_data_range_search_ends_at_its_first_day(provider):
    # A service that keeps answering None ends the search after the probe
    # from 2005-01-04 itself.
    kt.answer_none("get_price")
    with pytest.raises(RuntimeError, match="no 1d bars of 000001.XSHG since 2005-01-04"):
        provider.available_data_range("1d")
    starts = [pd.Timestamp(c.args[1]) for c in price_calls()]
    base = pd.Timestamp(provider.get_previous_trading_date(datetime.date.today()))
    steps = (base - pd.Timestamp(2005, 1, 11)).days // 30 + 1
    assert len(starts) == steps + 1 and starts[-1] == pd.Timestamp(2005, 1, 4)
    assert starts[:-1] == [base - pd.Timedelta(days=7 + 30 * i) for i in range(steps)]
    assert starts[-2] > pd.Timestamp(2005, 1, 4)
