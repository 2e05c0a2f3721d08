"""LiveProvider history ticks: the feeder's tick lists in a real Redis, calendar and dominant contracts from korvoc."""
import datetime

import pandas as pd
import pytest
import simplejson

import korvoc
import korvoc.testing as kt
from korvoc import dataset
from travik.model.tick import TickObject
from travik.utils.datetime_func import convert_ms_int_to_datetime

from travik_mod_morvane_data.data_sources.live_provider import LiveProvider
from travik_mod_morvane_data.quote_cache import QuoteCache

CALENDAR = list(pd.bdate_range("2025-12-01", "2026-01-30").date)
INSTRUMENTS = [
    dict(order_book_id="000001.XSHE", symbol="PAB", type="CS", exchange="XSHE", listed_date="1991-04-03"),
    dict(order_book_id="AU2606", symbol="AU2606", type="Future", exchange="SHFE", underlying_symbol="AU",
         listed_date="2025-06-16"),
    dict(order_book_id="AU88", symbol="AU88", type="Future", exchange="SHFE", underlying_symbol="AU",
         listed_date="2008-01-09"),
]
DT = datetime.datetime(2025, 12, 31, 10, 0)


@pytest.fixture
def dominant(host_env):
    """The service: instruments, calendar and the dominant contract by underlying symbol."""
    kt.reset()
    answers = {"AU": pd.Series(["AU2606"])}
    kt.set_handler("all_instruments", lambda *a, **kw: pd.DataFrame(
        {"order_book_id": [i["order_book_id"] for i in INSTRUMENTS]}))
    kt.set_handler("instruments", lambda ids: [korvoc.Instrument(i, 0.02) for i in INSTRUMENTS
                                               if i["order_book_id"] in ids])
    kt.set_handler("get_trading_dates", lambda a, b: list(CALENDAR))
    kt.set_handler("get_dominant_future", lambda sym, a, b: answers.get(sym))
    yield answers
    kt.reset()


@pytest.fixture
def provider(host_env, redis_url, dominant):
    p = LiveProvider(QuoteCache(redis_url), {})
    host_env.set_data_source(p)
    return p


def ins(provider, order_book_id):
    return next(provider.get_instruments([order_book_id]))


class Ticks:
    """The feeder's tick lists, and the LRANGE commands the server served."""

    def __init__(self, client):
        self.client = client
        client.config_resetstat()

    def push(self, order_book_id, *records):
        self.client.rpush("tick_" + order_book_id, *[simplejson.dumps(r) for r in records])

    def lranges(self):
        return self.client.info("commandstats").get("cmdstat_lrange", {}).get("calls", 0)


@pytest.fixture
def ticks(redis_client):
    return Ticks(redis_client)


def tick(date, time, trading_date=None, **fields):
    """A live tick record with date, time and the matching millisecond datetime."""
    record = {"date": date, "time": time, "datetime": date * 1000000000 + time, "last": 10.0}
    if trading_date is not None:
        record["trading_date"] = trading_date
    record.update(fields)
    return record


def without(record, *keys):
    return {k: v for k, v in record.items() if k not in keys}


# ---------------------------------------------------------------- the day's ticks as tick objects

def test_ticks_of_the_day_as_tick_objects(provider, ticks):
    stock = ins(provider, "000001.XSHE")
    book = dict(ask=[10.01, 10.02], bid=[10.0, 9.99], ask_vol=[300, 200], bid_vol=[100, 400])
    ticks.push("000001.XSHE", tick(20251230, 145957000), tick(20251231, 93000500, **book),
               tick(20251231, 93003000, last=10.5))
    got = provider.history_ticks(stock, 3, DT)
    assert [type(t) for t in got] == [TickObject, TickObject]
    assert all(t.instrument is stock for t in got)
    assert [t._tick_dict["datetime"] for t in got] == [datetime.datetime(2025, 12, 31, 9, 30, 0, 500000),
                                                      datetime.datetime(2025, 12, 31, 9, 30, 3)]
    first = got[0]._tick_dict
    assert (first["asks"], first["bids"], first["ask_vols"], first["bid_vols"]) == (
        book["ask"], book["bid"], book["ask_vol"], book["bid_vol"])
    assert got[1].last == 10.5 and got[1]._tick_dict["asks"] == []
    assert ticks.lranges() == 1


@pytest.mark.parametrize("count, expected", [(0, 4), (2, 2), (10, 4)])
def test_count_bounds_the_records_read_before_the_day_filter(provider, ticks, count, expected):
    ticks.push("000001.XSHE", *[tick(20251231, 93000000 + 3000 * i, last=float(i)) for i in range(4)])
    got = provider.history_ticks(ins(provider, "000001.XSHE"), count, DT)
    assert [t.last for t in got] == [float(i) for i in range(4 - expected, 4)]


@pytest.mark.parametrize("count", [-1, -2**63, 2**63 - 1, 10**12 + 1])
def test_counts_beyond_any_list_are_refused_before_any_read(provider, ticks, count):
    ticks.push("000001.XSHE", tick(20251231, 93000000))
    with pytest.raises(ValueError, match="^count must be between 0 and"):
        provider.history_ticks(ins(provider, "000001.XSHE"), count, DT)
    assert ticks.lranges() == 0
    assert len(provider.history_ticks(ins(provider, "000001.XSHE"), 10**12, DT)) == 1


@pytest.mark.parametrize("record, expected", [
    # date and time win over a datetime that says otherwise
    (tick(20251231, 93000500, datetime=20251231111111111), datetime.datetime(2025, 12, 31, 9, 30, 0, 500000)),
    (without(tick(20251231, 93000500), "date", "time"), convert_ms_int_to_datetime(20251231093000500)),
    (without(tick(20251231, 93000500), "time"), datetime.datetime(2025, 12, 31, 9, 30, 0, 500000)),
    (without(tick(20251231, 0), "datetime"), datetime.datetime(2025, 12, 31)),
])
def test_datetime_from_date_and_time_else_from_the_millisecond_datetime(provider, ticks, record, expected):
    ticks.push("000001.XSHE", record)
    (got,) = provider.history_ticks(ins(provider, "000001.XSHE"), 1, DT)
    assert got._tick_dict["datetime"] == expected and got.datetime == expected


def test_primary_book_keys_always_come_from_the_alternative_ones(provider, ticks):
    ticks.push("000001.XSHE", tick(20251231, 93000000, asks=[1.0], bids=[2.0], bid=[3.0]))
    (got,) = provider.history_ticks(ins(provider, "000001.XSHE"), 1, DT)
    assert [got._tick_dict[k] for k in ("asks", "bids", "ask_vols", "bid_vols")] == [[], [3.0], [], []]


# ---------------------------------------------------------------- the current-day filter

def test_futures_keep_the_ticks_of_the_trading_day_in_list_order(provider, ticks):
    ticks.push("AU2606", tick(20251230, 145959000, 20251230, last=1.0),
               tick(20251230, 210000000, 20251231, last=2.0),
               tick(20251231, 90000000, 20251231, last=3.0))
    got = provider.history_ticks(ins(provider, "AU2606"), 3, DT)
    assert [t.last for t in got] == [2.0, 3.0]
    assert got[0]._tick_dict["datetime"] == datetime.datetime(2025, 12, 30, 21, 0)


@pytest.mark.parametrize("shape", [(), ("datetime",), ("date", "time")], ids=["full", "date-time", "ms-datetime"])
def test_stock_ticks_of_earlier_days_are_dropped_whatever_the_record_holds(provider, ticks, shape):
    # A tick's millisecond datetime is three digits longer than a bar's time
    # code: compared as a bar, yesterday's ticks would pass and a record
    # without datetime would fail.
    ticks.push("000001.XSHE", without(tick(20251230, 145957000, last=1.0), *shape),
               without(tick(20251231, 93000000, last=2.0), *shape))
    got = provider.history_ticks(ins(provider, "000001.XSHE"), 0, DT)
    assert [t.last for t in got] == [2.0]


def test_filter_out_ticks(provider):
    stock, future = ins(provider, "000001.XSHE"), ins(provider, "AU2606")
    records = [{"date": 20251230}, {"date": 20251231}, {"datetime": 20251230235959999},
               {"datetime": 20251231000000000}]
    assert provider._filter_out_ticks(stock, DT, records) == [records[1], records[3]]
    night = datetime.datetime(2025, 12, 30, 21, 30)
    futures = [{"trading_date": 20251230}, {"trading_date": 20251231}]
    assert provider._filter_out_ticks(future, night, futures) == [futures[1]]
    assert provider._filter_out(future, night, futures) == [futures[1]]
    with pytest.raises(KeyError, match="datetime"):
        provider._filter_out_ticks(stock, DT, [{"time": 93000000}])


# ---------------------------------------------------------------- continuous contracts

def test_continuous_contract_reads_the_dominant_contract_list(provider, ticks):
    ticks.push("AU2606", tick(20251231, 90000000, 20251231, last=3.0))
    ticks.push("AU88", tick(20251231, 90000000, 20251231, last=99.0))
    au88 = ins(provider, "AU88")
    (got,) = provider.history_ticks(au88, 5, DT)
    assert got.last == 3.0 and got.instrument is au88


@pytest.mark.parametrize("answer", [None, pd.Series([], dtype=object), pd.Series(["AU2606", "AU2612"])])
def test_continuous_contract_without_dominant_contract_reads_nothing(provider, ticks, dominant, answer):
    ticks.push("AU2606", tick(20251231, 90000000, 20251231))
    dominant["AU"] = answer
    assert provider.history_ticks(ins(provider, "AU88"), 5, DT) == []
    assert provider._redis_ticks_history(ins(provider, "AU88"), 5, DT) == []
    assert ticks.lranges() == 0


def test_absent_list_gives_no_ticks(provider, ticks):
    assert provider.history_ticks(ins(provider, "000001.XSHE"), 5, DT) == []
    assert provider.history_ticks(ins(provider, "AU2606"), 0, DT) == []


# ---------------------------------------------------------------- records read as the decoder reads them

HEAD = '{"date": 20251231, "time": 93000000, '


@pytest.mark.parametrize("text", [
    HEAD + '"last": 10.5, "volume": 1e3, "x": -0, "y": -0.0, "z": 12345678901234567890123}',
    HEAD + '"ask": [], "bid": [1, 2.5, null, true, false, "s"],"note":"plain"}',
    HEAD + '"last": 1.0, "last": 2.0, "date": 20251231}',
    HEAD + r'"name": "caf\u00e9", "tab": "a\tb", "quote": "\"q\"", "slash": "a\/b"}',
    HEAD + '"name": "caf\u00e9 \u20ac"}',  # UTF-8 text outside ASCII
    HEAD + '"nested": {"a": [1, [2]], "b": {}}, "list": [[], {"c": null}]}',
    HEAD + '"tiny": 1e-400, "huge": 1e400, "exact": 0.1, "round": 2.2250738585072014e-308}',
    HEAD.replace(", ", ",\n\t ") + '"last" :  3 }  \r\n',
])
def test_records_read_as_the_decoder_reads_them(provider, ticks, text):
    ticks.client.rpush("tick_000001.XSHE", text.encode())
    (got,) = provider.history_ticks(ins(provider, "000001.XSHE"), 1, DT)
    record = got._tick_dict
    expected = simplejson.loads(text)
    expected.pop("datetime", None)
    for primary, alternative in (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"), ("bid_vols", "bid_vol")):
        assert record.pop(primary) == expected.get(alternative, [])
    record.pop("datetime")
    assert list(record) == list(expected)
    assert repr(record) == repr(expected)
    assert [type(v) for v in record.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize("text, error", [(b'{"date": 20251231, "time": 9300', ValueError),
                                         (b'{"date": 20251231, "time": 93000000, "nan": NaN}', ValueError),
                                         (b'{"date": 20251231, "time": 93000000, "s": "\xff"}', UnicodeDecodeError),
                                         (b'[1, 2]', TypeError)])
def test_undecodable_records_fail_as_the_quote_cache_fails(provider, ticks, text, error):
    ticks.client.rpush("tick_000001.XSHE", text)
    with pytest.raises(error):
        provider.history_ticks(ins(provider, "000001.XSHE"), 1, DT)


def test_replaced_reading_steps_are_used(host_env, redis_url, dominant, ticks):
    class Cache(QuoteCache):
        def history_ticks(self, order_book_id, count):
            return [dict(r, last=-1.0) for r in super().history_ticks(order_book_id, count)]

    class Provider(LiveProvider):
        def _redis_ticks_history(self, instrument, ticks_needed, dt):
            return super()._redis_ticks_history(instrument, ticks_needed, dt) + [tick(20251231, 93009000, last=7.0)]

    ticks.push("000001.XSHE", tick(20251231, 93000000))
    for provider, expected in [(Provider(QuoteCache(redis_url), {}), [10.0, 7.0]),
                               (LiveProvider(Cache(redis_url), {}), [-1.0])]:
        host_env.set_data_source(provider)
        got = provider.history_ticks(ins(provider, "000001.XSHE"), 0, DT)
        assert [t.last for t in got] == expected


# ---------------------------------------------------------------- failures and the time conversion

@pytest.mark.parametrize("order_book_id, record, error", [
    ("000001.XSHE", {"last": 1.0}, KeyError),
    ("AU2606", {"trading_date": 20251231, "date": 20251231}, KeyError),
    ("AU2606", {"trading_date": 20251231, "date": 20251331, "time": 90000000}, ValueError),
])
def test_a_bad_record_fails_the_whole_call(provider, ticks, order_book_id, record, error):
    good = tick(20251231, 90000000, 20251231)
    ticks.push(order_book_id, good, record)
    with pytest.raises(error):
        provider.history_ticks(ins(provider, order_book_id), 0, DT)


@pytest.mark.parametrize("date, time, expected", [
    (20251231, 93000500, datetime.datetime(2025, 12, 31, 9, 30, 0, 500000)),
    (20251231, 0, datetime.datetime(2025, 12, 31)),
    (20251231, 235959999, datetime.datetime(2025, 12, 31, 23, 59, 59, 999000)),
    (20240229, 130000001, datetime.datetime(2024, 2, 29, 13, 0, 0, 1000)),
    (20251331, 0, ValueError),
    (20251231, 240000000, ValueError),
    (20251231, 96000000, ValueError),
    (100000101, 0, ValueError),
    (-20251231, 0, ValueError),
    (20251231.0, 0, TypeError),
])
def test_convert_tick_datetime(date, time, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            LiveProvider._convert_tick_datetime(date, time)
    else:
        got = LiveProvider._convert_tick_datetime(date, time)
        assert got == expected and got.tzinfo is None


# ---------------------------------------------------------------- the sample data through the feeder

@pytest.fixture
def sample_provider(host_env, redis_url, sample_data):
    kt.reset()
    dataset.use_dataset(sample_data)
    p = LiveProvider(QuoteCache(redis_url), {})
    host_env.set_data_source(p)
    yield p
    dataset.use_dataset(None)


def test_sample_ticks_of_two_days(sample_provider, feeder, redis_client):
    writer = feeder.Feeder(redis_client)
    for order_book_id in ("000001.XSHE", "AU2606"):
        for day in (20251230, 20251231):
            writer.push_ticks(order_book_id, feeder.load_day_ticks(order_book_id, day))
    when = datetime.datetime(2025, 12, 31, 14, 0)

    stock = ins(sample_provider, "000001.XSHE")
    frame = dataset.ticks("000001.XSHE", 20251231)
    got = sample_provider.history_ticks(stock, 0, when)
    assert [t.datetime for t in got] == list(frame.index.to_pydatetime())
    assert got[-1].last == frame["last"].iloc[-1]
    assert got[-1]._tick_dict["asks"] == list(frame[["a1", "a2", "a3", "a4", "a5"]].iloc[-1])

    au88 = ins(sample_provider, "AU88")
    frame = dataset.ticks("AU2606", 20251231)
    got = sample_provider.history_ticks(au88, 0, when)
    assert len(got) == len(frame) and got[0].datetime == datetime.datetime(2025, 12, 30, 21, 0)
    assert all(t.instrument is au88 for t in got)
    assert [t.last for t in sample_provider.history_ticks(au88, 3, when)] == list(frame["last"].iloc[-3:])
