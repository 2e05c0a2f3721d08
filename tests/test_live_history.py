"""LiveProvider history bars: live bars from a real Redis joined with the service's history (korvoc stand-in)."""
import datetime
import math
import os
import random

import numpy as np
import pandas as pd
import pytest
import simplejson

import korvoc
import korvoc.testing as kt

from travik_mod_morvane_data.data_sources import feed_provider as fp
from travik_mod_morvane_data.data_sources.live_provider import LiveProvider
from travik_mod_morvane_data.quote_cache import QuoteCache

CALENDAR = [d.date() for d in pd.bdate_range("2023-12-01", "2024-01-31")]
TODAY = datetime.date(2024, 1, 3)
YESTERDAY = datetime.date(2024, 1, 2)
DT = datetime.datetime(2024, 1, 3, 14, 0)
STOCK_SESSION = (list(pd.timedelta_range("09:31:00", "11:30:00", freq="min"))
                 + list(pd.timedelta_range("13:01:00", "15:00:00", freq="min")))
NIGHT_SESSION = list(pd.timedelta_range("21:01:00", "23:00:00", freq="min"))
FUTURE_DAY_SESSION = (list(pd.timedelta_range("09:01:00", "11:30:00", freq="min"))
                      + list(pd.timedelta_range("13:31:00", "15:00:00", freq="min")))
INSTRUMENTS = [
    dict(order_book_id="000001.XSHE", symbol="PAB", type="CS", exchange="XSHE", listed_date="1991-04-03"),
    dict(order_book_id="RB2405", symbol="RB2405", type="Future", exchange="SHFE", underlying_symbol="RB",
         listed_date="2023-05-16"),
    dict(order_book_id="RB88", symbol="RB88", type="Future", exchange="SHFE", underlying_symbol="RB",
         listed_date="2009-03-27"),
]
BASE = ["datetime", "open", "high", "low", "close", "volume"]


def code(when):
    return int(when.strftime("%Y%m%d%H%M%S"))


class Service:
    """The market-data service: calendar, instruments, minute and day bars, suspensions, dominant contracts."""

    def __init__(self):
        self.suspended = {}              # order_book_id -> set of suspended dates
        self.minutes_missing = False     # the service has no minute bars at all
        self.int_volume = False          # day and minute volumes as integers
        kt.set_handler("all_instruments", lambda *a, **kw: pd.DataFrame(
            {"order_book_id": [i["order_book_id"] for i in INSTRUMENTS]}))
        kt.set_handler("instruments", lambda ids: [korvoc.Instrument(i, 1.0) for i in INSTRUMENTS
                                                   if i["order_book_id"] in ids])
        kt.set_handler("get_trading_dates", lambda a, b: list(CALENDAR))
        kt.set_handler("get_price", self.get_price)
        kt.set_handler("is_suspended", self.is_suspended)
        kt.set_handler("get_dominant_future", lambda sym, a, b: pd.Series(["RB2405"]))

    @staticmethod
    def days(start, end):
        lo, hi = pd.Timestamp(start).date(), pd.Timestamp(end).date()
        return [d for d in CALENDAR if lo <= d <= hi]

    def minute_frame(self, oid, day):
        pos = CALENDAR.index(day)
        midnight = pd.Timestamp(day)
        if oid.startswith("RB"):
            evening = pd.Timestamp(CALENDAR[pos - 1])
            stamps = [evening + t for t in NIGHT_SESSION] + [midnight + t for t in FUTURE_DAY_SESSION]
        else:
            stamps = [midnight + t for t in STOCK_SESSION]
        n = len(stamps)
        close = pos * 1000.0 + np.arange(n)
        volume = np.full(n, 10, dtype=np.int64 if self.int_volume else float)
        frame = pd.DataFrame({"open": close - 0.5, "close": close, "high": close + 1, "low": close - 1,
                              "volume": volume, "total_turnover": close * 10}, index=pd.DatetimeIndex(stamps, name="datetime"))
        if oid.startswith("RB"):
            frame["trading_date"] = np.full(n, np.datetime64(day, "ns"))
        return frame

    def day_frame(self, days):
        pos = np.array([CALENDAR.index(d) for d in days], dtype=float)
        index = pd.DatetimeIndex([pd.Timestamp(d) for d in days], name="date")
        return pd.DataFrame({"open": pos, "close": pos + 0.5, "high": pos + 1, "low": pos - 1,
                             "limit_up": pos * 1.1, "limit_down": pos * 0.9, "volume": np.full(len(pos), 5.0)},
                            index=index)

    def get_price(self, oid, start, end, frequency="1d", adjust_type="pre", fields=None):
        days = self.days(start, end)
        if not days or (frequency != "1d" and self.minutes_missing):
            return None
        frame = self.day_frame(days) if frequency == "1d" else pd.concat([self.minute_frame(oid, d) for d in days])
        index = pd.MultiIndex.from_arrays([[oid] * len(frame), frame.index], names=["order_book_id", frame.index.name])
        return frame.set_axis(index)

    def is_suspended(self, oid, start=None, end=None):
        days = self.days(start or "1991-01-01", end or CALENDAR[-1])
        flags = [d in self.suspended.get(oid, set()) for d in days]
        return pd.DataFrame({oid: flags}, index=pd.DatetimeIndex([pd.Timestamp(d) for d in days]))

    @staticmethod
    def minute_calls():
        return [c for c in kt.calls("get_price") if c.kwargs.get("frequency") == "1m"]


@pytest.fixture
def service(host_env):
    kt.reset()
    fp._is_suspended.cache_clear()
    s = Service()
    yield s
    kt.reset()


@pytest.fixture
def provider(host_env, redis_url, service):
    p = LiveProvider(QuoteCache(redis_url), {})
    host_env.set_data_source(p)
    host_env.trading_dt = DT
    host_env.calendar_dt = DT
    kt.clear_calls()
    return p


class Live:
    """The feeder's live bar lists and snapshots, written into the real Redis."""

    def __init__(self, client):
        self.client = client

    def bars(self, oid, records):
        if records:
            self.client.rpush(oid, *[r if isinstance(r, (bytes, str)) else simplejson.dumps(r) for r in records])

    def snapshot(self, oid, **record):
        self.client.set("snapshot:" + oid, simplejson.dumps(record))

    def lranges(self):
        stats = self.client.info("commandstats")
        return stats.get("cmdstat_lrange", {}).get("calls", 0)


@pytest.fixture
def live(redis_client):
    return Live(redis_client)


def stock_bars(day, n, first="09:31", trading_date=None):
    """n live one-minute records from `first` on `day`; close 9000 + i."""
    start = datetime.datetime.combine(day, datetime.time.fromisoformat(first))
    td = int((trading_date or day).strftime("%Y%m%d"))
    return [{"datetime": code(start + datetime.timedelta(minutes=i)), "trading_date": td,
             "open": 8999.5 + i, "high": 9001.0 + i, "low": 8999.0 + i, "close": 9000.0 + i,
             "volume": 100.0 + i, "total_turnover": 1e4 + i} for i in range(n)]


def ins(provider, oid):
    return next(provider.get_instruments([oid]))


# ---------------------------------------------------------------- minute bars: live, service, joined

@pytest.mark.parametrize("n_live, bar_count, service_rows", [
    (100, 30, 0),        # enough live bars: the service is not asked
    (30, 100, 70),       # too few: the service's rows first, ending on the previous trading day
    (0, 50, 50),         # none: the service answers the whole request
])
def test_one_minute_bars_live_and_service(provider, live, service, n_live, bar_count, service_rows):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, n_live))
    got = provider.history_bars(stock, bar_count, "1m", ["datetime", "close"], DT)
    assert got.dtype.names == ("datetime", "close") and len(got) == bar_count
    live_part = got[service_rows:]
    assert list(live_part["close"]) == [9000.0 + i for i in range(n_live - len(live_part), n_live)]
    service_part = got[:service_rows]
    if service_rows:
        assert set(service_part["datetime"] // 1000000) == {20240102 if n_live else 20240103}
    calls = Service.minute_calls()
    assert bool(calls) == bool(service_rows)


def test_top_up_asks_the_missing_count_ending_the_day_before(provider, live, monkeypatch):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 30))
    asked = []
    source = provider._korvo_source
    original = source.history_bars

    def record(*args, **kwargs):
        asked.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(source, "history_bars", record)
    provider.history_bars(stock, 100, "1m", "close", DT, adjust_type="none")
    (args, kwargs), = asked
    assert args[:4] == (stock, 70, "1m", "close") and args[4] == pd.Timestamp(YESTERDAY)
    assert kwargs == dict(skip_suspended=True, include_now=False, adjust_type="none", adjust_orig=None)


def test_service_without_bars_leaves_the_live_rows_alone(provider, live, service):
    service.minutes_missing = True
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 30))
    got = provider.history_bars(stock, 100, "1m", "close", DT)
    assert list(got) == [9000.0 + i for i in range(30)]
    assert provider.history_bars(stock, 100, "1m", "close", datetime.datetime(2024, 1, 4, 10)) is None


def test_service_integer_volume_joins_as_float(provider, live, service):
    service.int_volume = True
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 10))
    got = provider.history_bars(stock, 15, "1m", ["datetime", "volume"], DT)
    assert got.dtype == np.dtype([("datetime", "<u8"), ("volume", "<f8")])
    assert list(got["volume"]) == [10.0] * 5 + [100.0 + i for i in range(10)]
    assert got["datetime"][4] == 20240102150000 and got["datetime"][5] == 20240103093100


def test_service_answer_without_length_fails_with_its_own_error(provider, live, monkeypatch):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 3))
    unsized = np.zeros((), dtype=[("volume", "<f8"), ("datetime", "<u8")])
    monkeypatch.setattr(provider._korvo_source, "history_bars", lambda *a, **kw: unsized)
    with pytest.raises(TypeError, match="unsized"):
        provider.history_bars(stock, 5, "1m", ["datetime", "volume"], DT)


@pytest.mark.parametrize("skip_suspended, lranges", [(True, 0), (False, 1)])
def test_stock_suspended_today(provider, live, service, skip_suspended, lranges):
    service.suspended["000001.XSHE"] = {TODAY}
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 100))
    live.client.config_resetstat()
    got = provider.history_bars(stock, 10, "1m", "close", DT, skip_suspended=skip_suspended)
    assert live.lranges() == lranges
    expected = provider._korvo_source.history_bars(stock, 10, "1m", "close", DT, skip_suspended=skip_suspended)
    assert list(got) == list(expected) and not np.isin(got, 9000.0 + np.arange(100)).any()


def test_future_night_session_kept_by_trading_date(provider, live):
    rb = ins(provider, "RB2405")
    old = stock_bars(YESTERDAY, 3, first="14:57", trading_date=YESTERDAY)
    night = stock_bars(YESTERDAY, 5, first="21:01", trading_date=TODAY)
    day = stock_bars(TODAY, 4, first="09:01", trading_date=TODAY)
    for i, r in enumerate(old + night + day):
        r["close"] = float(i)
    live.bars("RB2405", old + night + day)
    got = provider.history_bars(rb, 9, "1m", ["datetime", "close"], DT)
    assert list(got["close"]) == [float(i) for i in range(3, 12)]
    assert Service.minute_calls() == []


def test_stock_drops_yesterdays_records(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(YESTERDAY, 5, first="14:56") + stock_bars(TODAY, 5))
    got = provider.history_bars(stock, 5, "1m", "datetime", DT)
    assert list(got // 1000000) == [20240103] * 5


def test_continuous_contract_reads_the_dominant_contracts_list(provider, live):
    rb88 = ins(provider, "RB88")
    live.bars("RB2405", stock_bars(TODAY, 3, first="09:01"))
    live.bars("RB88", [{"datetime": 20240103090100, "trading_date": 20240103, "close": -1.0}])
    got = provider.history_bars(rb88, 5, "1m", "close", DT)
    assert list(got[-3:]) == [9000.0, 9001.0, 9002.0]
    assert {c.args[0] for c in Service.minute_calls()} == {"RB88"}


@pytest.mark.parametrize("include_now, closes", [(False, [9004.0]), (True, [9004.0, 9006.0])])
def test_five_minute_fold_and_include_now(provider, live, include_now, closes):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 7))
    got = provider.history_bars(stock, len(closes), "5m", ["close", "volume", "datetime"], DT,
                                include_now=include_now)
    assert list(got["close"]) == closes
    assert got["volume"][0] == sum(100.0 + i for i in range(5))
    assert Service.minute_calls() == []


def test_five_minute_reads_a_thousand_records(provider, live):
    stock = ins(provider, "000001.XSHE")
    records = stock_bars(TODAY, 1200, first="00:00")
    live.bars("000001.XSHE", records)
    got = provider.history_bars(stock, 200, "5m", "close", DT)
    assert len(got) == 200 and got[0] == records[200 + 4]["close"]


@pytest.mark.parametrize("fields, dtype", [
    ("close", np.dtype("<f8")),
    (["close"], np.dtype([("close", "<f8")])),
    (["datetime", "close"], np.dtype([("datetime", "<u8"), ("close", "<f8")])),
    (["close", "datetime"], np.dtype([("close", "<f8"), ("datetime", "<u8")])),
    ("datetime", np.dtype("<u8")),
])
@pytest.mark.parametrize("frequency", ["1m", "5m"])
def test_fields_with_and_without_datetime(provider, live, fields, dtype, frequency):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 20))
    got = provider.history_bars(stock, 3, frequency, fields, DT)
    assert got.dtype == dtype and len(got) == 3 and got.flags["C_CONTIGUOUS"]


def test_fields_none_gives_datetime_and_the_known_fields(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 20))
    got = provider.history_bars(stock, 4, "1m", None, DT)
    assert got.dtype.names == ("datetime", "trading_date", "open", "high", "low", "close", "volume",
                               "total_turnover")
    assert got["datetime"].dtype == np.uint64 and got["close"][-1] == 9019.0


def test_bar_count_zero_gives_all_of_today(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(YESTERDAY, 3, first="14:58") + stock_bars(TODAY, 12))
    assert len(provider.history_bars(stock, 0, "1m", "close", DT)) == 12


def test_one_lrange_of_the_bar_count(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 50))
    live.client.config_resetstat()
    got = provider.history_bars(stock, 20, "1m", "close", DT)
    assert live.lranges() == 1 and got[0] == 9030.0


def test_week_frequency_refused_before_any_read(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 10))
    live.client.config_resetstat()
    kt.clear_calls()
    for call in (lambda: provider.history_bars(stock, 5, "1w", "close", DT),
                 lambda: provider._history_bars(stock, 5, "1w", "close", DT, True, False, "pre", None)):
        with pytest.raises(NotImplementedError):
            call()
    assert live.lranges() == 0 and kt.call_count() == 0


# ---------------------------------------------------------------- raw records against decoded ones

class ThroughRecords(LiveProvider):
    """Reads the live bars through the Python records, as an override of the reading would."""

    def _redis_history(self, instrument, bars_needed, dt):
        return super()._redis_history(instrument, bars_needed, dt)


ODD_RECORDS = [
    b'{"datetime": 20240103093100, "trading_date": 20240103, "close": 1, "volume": 2e3, "note": "a\\"b"}',
    b' { "close" : -0.5 ,"volume":null,"datetime":20240103093200,"trading_date":20240103 } ',
    '{"datetime": 20240103093300, "trading_date": 20240103, "close": 3.25, "volume": 1, "n\u00e4me": [1, {"x": 2}]}'
    .encode(),
    b'{"datetime": 20240103093400.0, "trading_date": 20240103, "close": 1e400, "volume": "7.5"}',
    b'{"datetime": 20240103093500, "trading_date": 20240103, "close": true, "volume": 1, "close": 4}',
    b'{"datetime": 20240103093600, "trading_date": 20240103, "close": 12345678901234567890123, "volume": 0}',
]


def test_raw_records_read_as_decoded_records(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", ODD_RECORDS)
    through = ThroughRecords(provider._quote_cache, {})
    for fields in (["datetime", "close", "volume"], "close"):
        fast = provider.history_bars(stock, 6, "1m", fields, DT)
        slow = through.history_bars(stock, 6, "1m", fields, DT)
        assert fast.dtype == slow.dtype
        for name in fast.dtype.names or [None]:
            np.testing.assert_array_equal(fast if name is None else fast[name], slow if name is None else slow[name])
    got = provider.history_bars(stock, 6, "1m", ["close", "volume"], DT)
    assert list(got["close"][[0, 1, 2, 4]]) == [1.0, -0.5, 3.25, 4.0] and math.isinf(got["close"][3])
    assert math.isnan(got["volume"][1]) and got["volume"][3] == 7.5 and got["close"][5] == 1.2345678901234568e22


@pytest.mark.parametrize("record, error", [
    (b'{"datetime": 20240103093100, "trading_date": 20240103, "close": 1', ValueError),
    (b'{"datetime": 20240103093100, "trading_date": 20240103}', KeyError),
    (b'{"datetime": 20240103093100, "trading_date": 20240103, "close": "x"}', ValueError),
    (b'{"datetime": -1, "trading_date": 20240103, "close": 1}', None),
    (b'{"datetime": 20240103093100, "trading_date": 20240103, "close": NaN}', ValueError),
    (b'\xff{"datetime": 20240103093100, "trading_date": 20240103, "close": 1}', UnicodeDecodeError),
    # the decoder refuses integers beyond the interpreter's digit limit, even under a key nobody reads
    (b'{"datetime": 20240103093100, "trading_date": 20240103, "close": 1, "n": ' + b"7" * 5000 + b'}', ValueError),
    (b'{"datetime": 20240102150000.5, "trading_date": "x", "close": 1}', None),
])
def test_bad_records_fail_the_request_alike(provider, live, record, error):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 2) + [record])
    through = ThroughRecords(provider._quote_cache, {})
    for p in (provider, through):
        if error is None:   # a record before today is dropped before it is read
            assert len(p.history_bars(stock, 3, "1m", "close", DT)) == 3
        else:
            with pytest.raises(error):
                p.history_bars(stock, 3, "1m", "close", DT)


@pytest.mark.parametrize("count", [-1, -2**63, 2**63 - 1, 10**12 + 1])
@pytest.mark.parametrize("frequency", ["1m", "5m", "1d"])
def test_counts_beyond_any_calendar_are_refused_before_any_read(provider, live, frequency, count):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 10))
    live.client.config_resetstat()
    kt.clear_calls()
    for call in (lambda: provider.history_bars(stock, count, frequency, "close", DT),
                 lambda: provider.history_bars(stock, count, frequency, ["close", "limit_up"], DT),
                 lambda: provider._history_bars(stock, count, frequency, "close", DT, True, False, "pre", None)):
        with pytest.raises(ValueError, match="^bar_count must be between 0 and"):
            call()
    assert live.lranges() == 0 and kt.call_count() == 0


def test_the_largest_count_tops_up_from_the_service(provider, live, service):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 10))
    got = provider.history_bars(stock, 10**12, "1m", "close", DT)
    assert got[-10:].tolist() == [9000.0 + i for i in range(10)] and len(got) > 10
    assert kt.calls("get_price")[-1].args[2] == pd.Timestamp(YESTERDAY)


def test_negative_integer_zero_reads_as_zero(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", [b'{"datetime": 20240103093100, "trading_date": 20240103, "close": -0, "volume": -0.0}'])
    through = ThroughRecords(provider._quote_cache, {})
    for p in (provider, through):
        got = p.history_bars(stock, 1, "1m", ["close", "volume"], DT)
        assert not np.signbit(got["close"][0]) and np.signbit(got["volume"][0])


def test_filter_out_on_records(provider):
    stock, rb = ins(provider, "000001.XSHE"), ins(provider, "RB2405")
    records = [{"datetime": 20240102210100, "trading_date": 20240103},
               {"datetime": 20240102150000, "trading_date": 20240102},
               {"datetime": 20240103000000, "trading_date": 20240103}]
    assert provider._filter_out(stock, DT, records) == [records[2]]
    assert provider._filter_out(rb, DT, records) == [records[0], records[2]]


# ---------------------------------------------------------------- price limits

LIMIT_FIELDS = ["datetime", "open", "high", "low", "close", "volume", "limit_up"]


def test_limits_of_earlier_days_and_today(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 30))
    live.snapshot("000001.XSHE", limit_up=9900.0, limit_down=8100.0, last=9029.0)
    got = provider.history_bars(stock, 100, "1m", LIMIT_FIELDS + ["total_turnover"], DT)
    assert got.dtype == np.dtype(LiveProvider.future_min_field_type_list)
    pos = CALENDAR.index(YESTERDAY)
    assert (got["limit_up"][:70] == pos * 1.1).all() and (got["limit_down"][:70] == pos * 0.9).all()
    assert (got["limit_up"][70:] == 9900.0).all() and (got["limit_down"][70:] == 8100.0).all()
    assert list(got["close"][70:]) == [9000.0 + i for i in range(30)]


def test_limits_of_past_days_only_leave_the_snapshot_unread(provider, live, monkeypatch):
    stock = ins(provider, "000001.XSHE")
    monkeypatch.setattr(provider, "current_snapshot", lambda *a: pytest.fail("snapshot read"))
    got = provider.history_bars(stock, 20, "1m", LIMIT_FIELDS, datetime.datetime(2024, 1, 2, 15, 0))
    assert len(got) == 20 and (got["limit_up"] == CALENDAR.index(YESTERDAY) * 1.1).all()


def test_limits_for_today_without_snapshot_are_nan(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 5))
    got = provider.history_bars(stock, 5, "1m", LIMIT_FIELDS + ["limit_down"], DT)
    assert np.isnan(got["limit_up"]).all() and np.isnan(got["limit_down"]).all()
    assert list(got["close"]) == [9000.0 + i for i in range(5)]


def test_single_limit_name_gives_its_plain_array(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 5))
    live.snapshot("000001.XSHE", limit_up=9900.0, limit_down=8100.0)
    got = provider.history_bars(stock, 5, "1m", "limit_down", DT)
    assert got.dtype == np.float64 and list(got) == [8100.0] * 5


def test_limit_fields_need_the_six_base_fields(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 5))
    with pytest.raises(KeyError):
        provider.history_bars(stock, 5, "1m", ["close", "limit_up"], DT)


# ---------------------------------------------------------------- day bars and the snapshot row

def test_day_bars_end_the_trading_day_before(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.snapshot("000001.XSHE", last=9.5, datetime=20240103140000123)
    got = provider.history_bars(stock, 3, "1d", ["datetime", "close"], datetime.datetime(2023, 12, 5))
    days = [int(d.strftime("%Y%m%d")) * 1000000 for d in CALENDAR[CALENDAR.index(YESTERDAY) - 2:][:3]]
    assert list(got["datetime"]) == days
    now = provider.history_bars(stock, 3, "1d", ["datetime", "close"], DT, include_now=True)
    assert list(now["datetime"]) == days[1:] + [20240103140000]
    assert list(now["close"]) == list(got["close"][1:]) + [9.5]


def test_day_bars_without_snapshot_come_unchanged(provider):
    stock = ins(provider, "000001.XSHE")
    plain = provider.history_bars(stock, 3, "1d", "close", DT)
    assert list(provider.history_bars(stock, 3, "1d", "close", DT, include_now=True)) == list(plain)


def snap(**record):
    class Tick:
        _tick_dict = record
    return Tick()


def test_append_snapshot_rows(provider):
    bars = np.array([(20240101000000, 1.0, 10.0, 5.0), (20240102000000, 2.0, 20.0, 6.0)],
                    dtype=[("datetime", "<u8"), ("close", "<f8"), ("volume", "<f8"), ("open_interest", "<f8")])
    got = provider._append_snapshot(bars, ["datetime", "close", "volume"],
                                        snap(datetime=20240103093000500, last=3.0, volume=30.0))
    assert got.tolist()[0] == bars.tolist()[1]
    assert got.tolist()[1][:3] == (20240103093000, 3.0, 30.0) and math.isnan(got[1]["open_interest"])
    closes = np.array([1.0, 2.0, 3.0])
    assert list(provider._append_snapshot(closes, "close", snap(last=4.0))) == [2.0, 3.0, 4.0]
    assert provider._append_snapshot(closes, "close", None) is closes
    assert provider._append_snapshot(None, "close", snap(last=4.0)) is None


def test_snapshot_without_time_adds_no_row(provider):
    bars = np.array([(20240101000000, 1.0), (20240102000000, 2.0)], dtype=[("datetime", "<u8"), ("close", "<f8")])
    assert provider._append_snapshot(bars, None, snap(last=3.0)) is bars
    codes = bars["datetime"].copy()
    assert provider._append_snapshot(codes, "datetime", snap(last=3.0)) is codes


@pytest.mark.parametrize("obj, key, expected", [
    ({"last": 10.5}, "close", 10.5),
    ({}, "high", "nan"),
    ({"datetime": 20240103093000500}, "datetime", 20240103093000),
    ({"datetime": 20240103}, "datetime", 20240103),
    ({"close": 1.0}, "close", "nan"),
])
def test_get_item(provider, obj, key, expected):
    got = LiveProvider._get_item(obj, key, float("nan"))
    assert (math.isnan(got) if expected == "nan" else got == expected)
    assert provider._get_item(obj, key, 0) == (0 if expected == "nan" else expected)


# ---------------------------------------------------------------- the record scanner against the decoder

FUZZ_VALUES = ["0", "-0", "-0.0", "1", "-7", "1.5", "1e3", "1E+3", "1e-3", "-2.5e-7", "1e400", "-1e400", "1e-400",
               "4.9e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308",
               "9007199254740993", "12345678901234567890123", "-9223372036854775809", "18446744073709551616",
               "1" * 400, "1" * 640, "1" * 641, "7" * 5000, "0." + "0" * 400 + "1", "true", "false", "null",
               '"1.5"', '"a\\"b\\u00e4"', "[1, 2]", '{"close": 2}']
FUZZ_INVALID = ["01", "-01", "1.", ".5", "+1", "0x10", "NaN", "Infinity", "-Infinity", "1_0", "\u0661", "-", "1e",
                "1e+", "00", "'1'", '"\x01"', '"\\x"', "nul", "truex"]
FUZZ_KEYS = ["datetime", "trading_date", "close", "volume", "open", "clos\\u0065", "clos\\/e", "c\u00e4", "", "n"]
FUZZ_SPACE = ["", "", "", "", "", " ", "  ", "\t", "\n", "\r"]
FUZZ_BYTES = b'{}[]":,\\-+.eE019 \t\x00\x7f\x80\xc3\xff'


def fuzz_number(rng):
    r = rng.random()
    if r < 0.3:
        return rng.choice(FUZZ_VALUES)
    if r < 0.32:
        return rng.choice(FUZZ_INVALID)
    text = rng.choice(["", "-"]) + rng.choice("123456789") + "".join(
        rng.choice("0123456789") for _ in range(rng.randint(0, 24)))
    if rng.random() < 0.4:
        text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 25)))
    if rng.random() < 0.4:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330))
    return text


def fuzz_record(rng):
    """A bar record of today in the odd forms that JSON allows, or a text close to one."""
    pairs = [("datetime", rng.choice(["20240103093100"] * 6 + ["20240103093100.0", "2.02401030931e13",
                                                                "20240102150000.5", fuzz_number(rng)])),
             ("trading_date", rng.choice(["20240103"] * 6 + ["2.0240103e7", '"x"', fuzz_number(rng)])),
             ("close", fuzz_number(rng)), ("volume", fuzz_number(rng))]
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        pairs.insert(rng.randint(0, len(pairs)), (rng.choice(FUZZ_KEYS), fuzz_number(rng)))
    rng.shuffle(pairs)

    def sp():
        return rng.choice(["\f", "\u00a0"]) if rng.random() < 0.005 else rng.choice(FUZZ_SPACE)

    body = ",".join(sp() + '"' + k + '"' + sp() + ":" + sp() + v + sp() for k, v in pairs)
    raw = bytearray((sp() + "{" + body + "}" + sp()).encode())
    for _ in range(rng.choice([0, 0, 0, 1, 2])):
        at = rng.randrange(len(raw) + 1)
        move = rng.randrange(3)
        if move == 0 and at < len(raw):
            del raw[at]
        elif move == 1:
            raw.insert(at, rng.choice(FUZZ_BYTES))
        elif at < len(raw):
            raw[at] = rng.choice(FUZZ_BYTES)
    return bytes(raw)


def outcome(call):
    try:
        got = call()
    except Exception as e:  # noqa: BLE001: the error's type is the outcome
        return type(e)
    return None if got is None else (got.dtype, got.tobytes())


def test_scanner_reads_random_records_as_the_decoder_does(provider, live):
    rng = random.Random(int(os.environ.get("FUZZ_SEED", "7")))
    instruments = [ins(provider, "000001.XSHE"), ins(provider, "RB2405")]     # by calendar day, by trading date
    through = ThroughRecords(provider._quote_cache, {})
    differ, read, n = [], 0, int(os.environ.get("FUZZ_RECORDS", "400"))
    for _ in range(n):
        record, instrument = fuzz_record(rng), rng.choice(instruments)
        live.client.delete(instrument.order_book_id)
        live.bars(instrument.order_book_id, [record])
        for fields in (["datetime", "close", "volume"], "close"):
            fast = outcome(lambda: provider.history_bars(instrument, 1, "1m", fields, DT))
            slow = outcome(lambda: through.history_bars(instrument, 1, "1m", fields, DT))
            read += isinstance(slow, tuple)
            if fast != slow:
                differ.append((instrument.order_book_id, record, fields, fast, slow))
    assert not differ, differ[:5]
    assert read > n / 2     # most texts decode: the values are compared, not only the errors


# ---------------------------------------------------------------- trading_date: one type in every answer

@pytest.mark.parametrize("fields", [["datetime", "trading_date", "close"], None, "trading_date"])
@pytest.mark.parametrize("n_live", [0, 5, 30])
def test_futures_trading_date_is_one_integer_type(provider, live, fields, n_live):
    rb = ins(provider, "RB2405")
    live.bars("RB2405", stock_bars(YESTERDAY, n_live, first="21:01", trading_date=TODAY))
    got = provider.history_bars(rb, 20, "1m", fields, DT)
    td = got if fields == "trading_date" else got["trading_date"]
    assert td.dtype == np.uint32
    from_live = min(n_live, 20)
    expected_service_day = 20240102 if n_live else 20240103
    assert list(td) == [expected_service_day] * (20 - from_live) + [20240103] * from_live
    if fields is not None and fields != "trading_date":
        assert got.dtype.names == tuple(fields)


def test_futures_trading_date_folds_and_joins_at_five_minutes(provider, live):
    rb = ins(provider, "RB2405")
    live.bars("RB2405", stock_bars(YESTERDAY, 10, first="21:01", trading_date=TODAY))
    got = provider.history_bars(rb, 4, "5m", ["datetime", "trading_date", "close"], DT)
    assert got["trading_date"].dtype == np.uint32
    assert list(got["trading_date"]) == [20240102, 20240102, 20240103, 20240103]


def test_stock_trading_date_as_decimal_text_reads_as_the_number(provider, live):
    stock = ins(provider, "000001.XSHE")
    numbers = stock_bars(TODAY, 10)
    texts = [dict(r, trading_date=str(r["trading_date"])) for r in numbers]
    live.bars("000001.XSHE", texts)
    as_text = provider.history_bars(stock, 5, "1m", ["datetime", "trading_date", "close"], DT)
    as_all = provider.history_bars(stock, 5, "1m", None, DT)
    live.client.delete("000001.XSHE")
    live.bars("000001.XSHE", numbers)
    assert as_text.tobytes() == provider.history_bars(stock, 5, "1m", ["datetime", "trading_date", "close"],
                                                      DT).tobytes()
    assert as_all.tobytes() == provider.history_bars(stock, 5, "1m", None, DT).tobytes()
    assert list(as_text["trading_date"]) == [20240103] * 5


def test_stock_history_of_all_fields_joins_service_rows(provider, live):
    stock = ins(provider, "000001.XSHE")
    live.bars("000001.XSHE", stock_bars(TODAY, 5))
    got = provider.history_bars(stock, 8, "1m", None, DT)
    assert got["trading_date"].dtype == np.uint32
    assert list(got["trading_date"]) == [20240102] * 3 + [20240103] * 5
    assert list(got["close"][3:]) == [9000.0 + i for i in range(5)]
