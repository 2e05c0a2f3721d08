"""LiveTickPacer: clock and tick messages published on a real Redis become host events."""
import datetime as dt
import json
import logging
import threading
import time
import types

import pandas as pd
import pytest
import redis

import korvoc
from korvoc import testing
from korvoc.share.errors import PermissionDenied
from travik.const import TRADING_CALENDAR_TYPE
from travik.core.events import EVENT
from travik.interface import AbstractDataSource
from travik.model.instrument import Instrument
from travik.model.tick import TickObject
from travik.utils.trading_period import TimeRange, is_trading

from travik_mod_morvane_data import live_tick_pacer as ltp
from travik_mod_morvane_data.live_bar_pacer import LiveBarPacer
from travik_mod_morvane_data.live_tick_pacer import LiveTickPacer

from helpers import NumberedFeed, burst_with_kills, kill_others, numsub, publish, publish_until_accepted, stall_server
from helpers import wait_numsub

# a stuck scenario stops the run instead of hanging it
pytestmark = pytest.mark.usefixtures("no_endless_wait")

CHANNEL = "market_event"
STOCK = "000001.XSHE"
SH = "600000.XSHG"
FUTURE = "RB2405"  # trades at night
CLOCK_SENTINEL = "after_trading 2024-01-08T15:30:00"

TICK_HOURS = {
    STOCK: "09:30-11:30,13:00-15:30",  # runs past 15:00 so that the closing window shows
    SH: "09:30-11:30,13:00-15:00",
    FUTURE: "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00",
}


class CalendarSource(AbstractDataSource):
    INSTRUMENTS = {
        STOCK: {"order_book_id": STOCK, "type": "CS", "exchange": "XSHE"},
        SH: {"order_book_id": SH, "type": "CS", "exchange": "XSHG"},
        FUTURE: {"order_book_id": FUTURE, "type": "Future", "exchange": "SHFE",
                 "trading_hours": "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"},
    }

    def get_trading_calendars(self):
        days = ["2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09"]
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(days)}

    def get_instruments(self, id_or_syms=None, types=None):
        return [Instrument(self.INSTRUMENTS[i]) for i in id_or_syms or () if i in self.INSTRUMENTS]


@pytest.fixture(autouse=True)
def trading_hours():
    """The client answers TICK_HOURS; the process-wide memo starts empty."""
    testing.reset()
    hours = dict(TICK_HOURS)
    testing.set_handler("get_trading_hours", lambda oid, frequency="1m": hours.get(oid))
    ltp.get_tick_trading_period.cache_clear()
    yield hours
    ltp.get_tick_trading_period.cache_clear()
    testing.reset()


@pytest.fixture
def env(host_env):
    host_env.config.base.frequency = "tick"
    host_env.set_data_source(CalendarSource())
    host_env.update_universe({STOCK, FUTURE})
    return host_env


@pytest.fixture
def sleeps(monkeypatch):
    recorded = []
    monkeypatch.setattr(ltp, "time", types.SimpleNamespace(sleep=recorded.append))
    return recorded


@pytest.fixture
def pacer(env, redis_url, warn_log):
    return LiveTickPacer(redis_url, warn_log)


def clock(text):
    return CHANNEL, text


def tick(order_book_id, record):
    return "tick_" + order_book_id, record if isinstance(record, bytes) else json.dumps(record)


def rec(when, **extra):
    """A live tick record at `when` (ISO text) with date and time."""
    t = dt.datetime.fromisoformat(when)
    record = {"date": int(t.strftime("%Y%m%d")),
              "time": int(t.strftime("%H%M%S")) * 1000 + t.microsecond // 1000, "last": 10.0}
    record.update(extra)
    return record


def at(text):
    return dt.datetime.fromisoformat(text)


def brief(event):
    if event.event_type == EVENT.TICK:
        return event.event_type, event.tick.order_book_id, event.calendar_dt
    return event.event_type, event.calendar_dt


def is_clock_sentinel(event):
    return brief(event) == (EVENT.AFTER_TRADING, at("2024-01-08T15:30:00"))


def publish_when_subscribed(url, universe, *messages):
    """For a thread other than the generator's: publishes once the clock
    channel and every tick channel of `universe` have their subscriber."""
    client = redis.Redis.from_url(url)
    for channel in [CHANNEL] + ["tick_" + i for i in universe]:
        wait_numsub(client, channel)
    publish(client, *messages)
    client.close()


def start(pacer, url, client, universe):
    """The generator, started and settled: its first event is a clock sentinel
    published once every channel has its subscriber, then a sentinel round
    per tick channel; by then every subscription confirmation has been read,
    so that later ticks come in the next pass."""
    for channel in [CHANNEL] + ["tick_" + i for i in universe]:
        wait_numsub(client, channel, count=0)
    gen = pacer.events(None, None, "tick")
    t = threading.Thread(target=publish_when_subscribed, args=(url, universe, clock(CLOCK_SENTINEL)), daemon=True)
    t.start()
    assert is_clock_sentinel(next(gen))
    t.join(10)
    for _ in universe:
        sentinel_round(gen, client)
    return gen


def sentinel_round(gen, client):
    publish(client, clock(CLOCK_SENTINEL))
    assert is_clock_sentinel(next(gen))


def commandstats(client, name):
    return client.info("commandstats").get("cmdstat_" + name, {}).get("calls", 0)


# ---------------------------------------------------------------- tick trading periods

T = dt.time


@pytest.mark.parametrize("text, periods", [
    ("09:31-11:30,13:01-15:00", [(T(9, 31), T(11, 30)), (T(13, 1), T(15, 0))]),
    ("21:01-02:30,09:01-10:15", [(T(21, 1), T(23, 59)), (T(0, 0), T(2, 30)), (T(9, 1), T(10, 15))]),
    ("21:00-00:00", [(T(21, 0), T(23, 59)), (T(0, 0), T(0, 0))]),
    ("10:00-10:00", [(T(10, 0), T(10, 0))]),
    ("9:30-11:30", [(T(9, 30), T(11, 30))]),
])
def test_trading_hours_text_becomes_time_ranges(trading_hours, text, periods):
    trading_hours["X"] = text
    got = ltp.get_tick_trading_period("X")
    assert type(got) is list and all(type(p) is TimeRange for p in got)
    assert got == [TimeRange(*p) for p in periods]


def test_the_first_half_of_a_night_range_ends_at_23_59_00(trading_hours):
    trading_hours["X"] = "21:00-02:30"
    periods = ltp.get_tick_trading_period("X")
    assert not is_trading(dt.datetime(2024, 1, 5, 23, 59, 30), periods)
    assert is_trading(dt.datetime(2024, 1, 5, 23, 59), periods)
    assert is_trading(dt.datetime(2024, 1, 6, 0, 0, 30), periods)


@pytest.mark.parametrize("text, error", [
    ("09:30:00-11:30:00", ValueError),
    ("09:30-11", ValueError),
    ("", ValueError),
    ("09:30-11:30,", ValueError),
    ("ab:30-11:30", ValueError),
    ("24:00-25:00", ValueError),
    ("09:60-10:00", ValueError),
    ("99999999999999999999:00-10:00", ValueError),
    (None, AttributeError),
])
def test_malformed_trading_hours_raise_and_are_not_memoised(trading_hours, text, error):
    trading_hours["X"] = text
    for calls in (1, 2):
        with pytest.raises(error):
            ltp.get_tick_trading_period("X")
        assert testing.call_count("get_trading_hours") == calls


def test_trading_periods_are_memoised_for_128_instruments(trading_hours):
    for k in range(130):
        trading_hours["X{}".format(k)] = "09:30-11:30"
    first = ltp.get_tick_trading_period("X0")
    call = testing.calls("get_trading_hours")[0]
    assert call.args == ("X0",) and call.kwargs == {"frequency": "tick"}
    for k in range(1, 128):
        ltp.get_tick_trading_period("X{}".format(k))
    assert testing.call_count("get_trading_hours") == 128
    assert ltp.get_tick_trading_period("X0") is first  # a hit, and now the most recent
    ltp.get_tick_trading_period("X128")  # the 129th evicts X1, the least recently used
    ltp.get_tick_trading_period("X0")
    assert testing.call_count("get_trading_hours") == 129
    ltp.get_tick_trading_period("X1")
    assert testing.call_count("get_trading_hours") == 130
    assert ltp.get_tick_trading_period(order_book_id="X2") == first


def test_the_client_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ltp, "korvoc", types.SimpleNamespace(get_trading_hours=lambda oid, frequency: "10:00-11:00"))
    assert ltp.get_tick_trading_period("Y") == [TimeRange(T(10, 0), T(11, 0))]


@pytest.mark.parametrize("value, expected", [
    (20240105093000500, dt.datetime(2024, 1, 5, 9, 30, 0, 500000)),
    (20240105093000000, dt.datetime(2024, 1, 5, 9, 30)),
    ("20240105235959999", dt.datetime(2024, 1, 5, 23, 59, 59, 999000)),
    (20241305093000000, ValueError),
    ("noon", ValueError),
])
def test_convert_int_to_datetime_with_ms(value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            ltp.convert_int_to_datetime_with_ms(value)
    else:
        got = ltp.convert_int_to_datetime_with_ms(dt_int=value)
        assert got == expected and got.tzinfo is None


@pytest.mark.parametrize("date, time_, expected", [
    (20240105, 93000500, dt.datetime(2024, 1, 5, 9, 30, 0, 500000)),
    (20240105, 0, dt.datetime(2024, 1, 5)),
    (20240105, 235959999, dt.datetime(2024, 1, 5, 23, 59, 59, 999000)),
    (20241305, 0, ValueError),
    (20240105, 250000000, ValueError),
    (-20240105, 0, ValueError),
    (20240105 * 10 ** 20, 0, OverflowError),
    (20240105.0, 0, TypeError),
])
def test_convert_tick_datetime(date, time_, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            LiveTickPacer._convert_tick_datetime(date, time_)
    else:
        assert LiveTickPacer._convert_tick_datetime(time=time_, date=date) == expected


def test_filter_ticks_keeps_the_last_text_of_each_channel():
    given = {"tick_B": ["b1"], "tick_A": ["a1", "a2", "a3"]}
    out = LiveTickPacer._filter_ticks(given)
    assert out == {"tick_B": "b1", "tick_A": "a3"} and list(out) == ["tick_B", "tick_A"]
    assert type(out) is dict and given["tick_A"] == ["a1", "a2", "a3"]
    with pytest.raises(IndexError):
        LiveTickPacer._filter_ticks({"tick_A": []})


# ---------------------------------------------------------------- construction

def test_construction_sends_nothing_and_shares_one_client(env, redis_url, redis_client, warn_log, syslog):
    clients = {c["id"] for c in redis_client.client_list()}
    pacer = LiveTickPacer(logger=warn_log, bar_redis_url=redis_url)
    assert isinstance(pacer, LiveBarPacer)
    assert pacer._tick_redis is pacer._redis and pacer._bar_redis is pacer._redis
    assert isinstance(pacer._redis, redis.Redis) and pacer._logger is warn_log and pacer._env is env
    assert pacer._trading_period is None and pacer._need_night_trading is False
    assert LiveTickPacer.EVENT_DELAY_MAX == 600
    assert {c["id"] for c in redis_client.client_list()} == clients
    assert [(r.levelno, r.getMessage()) for r in syslog.records] == [(logging.DEBUG, "You are using live tick pacer")]
    listeners = env.event_bus._listeners[EVENT.POST_UNIVERSE_CHANGED]
    assert [getattr(l, "__self__", None) for l in listeners] == [pacer]
    env.update_universe({STOCK})
    assert pacer.get_state() == b'{"_need_night_trading": false}'


def test_python_subclass_builds_on_it(env, redis_url, warn_log):
    class Sub(LiveTickPacer):
        def __init__(self, url, logger):
            super().__init__(url, logger)
            self.extra = True

    sub = Sub(redis_url, warn_log)
    assert sub.extra and sub._bar_redis is sub._redis


def test_frequency_other_than_tick_is_refused_at_first_request(pacer, redis_client):
    gen = pacer.events(start_date=None, end_date=None, frequency="1m")
    assert pacer._trading_period is None
    with pytest.raises(RuntimeError, match="^Tick event source support tick only$"):
        next(gen)
    assert pacer._trading_period is not None
    assert redis_client.pubsub_channels() == []
    with pytest.raises(StopIteration):
        next(gen)


# ---------------------------------------------------------------- the event loop

def test_connecting_subscribes_the_clock_and_each_tick_channel(env, pacer, redis_url, redis_client, sleeps):
    env.update_universe({STOCK, SH})
    redis_client.config_resetstat()
    gen = start(pacer, redis_url, redis_client, [STOCK, SH])
    assert gen is not None  # held: a dropped generator lets its subscriptions go
    assert {c.decode() for c in redis_client.pubsub_channels()} == {CHANNEL, "tick_" + STOCK, "tick_" + SH}
    assert commandstats(redis_client, "subscribe") == 3
    assert commandstats(redis_client, "unsubscribe") == 0


def test_only_the_newest_tick_of_each_instrument_is_yielded(env, pacer, redis_url, redis_client, sleeps, syslog):
    env.update_universe({STOCK, SH})
    gen = start(pacer, redis_url, redis_client, [STOCK, SH])
    syslog.clear()
    msgs = [tick(SH, rec("2024-01-05T10:00:00", last=1.0))]
    msgs += [tick(STOCK, rec("2024-01-05T10:00:0{}".format(k), last=20.0 + k)) for k in range(5)]
    msgs += [tick(SH, rec("2024-01-05T10:00:09", last=2.0))]
    publish(redis_client, *msgs)
    first, second = next(gen), next(gen)
    assert brief(first) == (EVENT.TICK, SH, at("2024-01-05T10:00:09"))
    assert brief(second) == (EVENT.TICK, STOCK, at("2024-01-05T10:00:04"))
    assert first.trading_dt == at("2024-01-05T10:00:09")
    assert isinstance(second.tick, TickObject) and second.tick.last == 24.0
    assert second.tick.instrument.order_book_id == STOCK
    debug = [m for m in syslog.messages if m.startswith("redis msg {")]
    assert len(debug) == 7 and "tick_" + SH in debug[0]
    sentinel_round(gen, redis_client)


def test_record_datetime_and_book_keys(pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    cases = [
        (rec("2024-01-05T10:00:00.250", datetime=20240105093000000, ask=[1.0], asks=[2.0]),
         at("2024-01-05T10:00:00.250"), {"asks": [2.0], "ask": [1.0], "bids": [], "ask_vols": [], "bid_vols": []}),
        ({"date": 20240105, "datetime": 20240105103000500, "bid": [9.9], "bid_vol": [300]},
         at("2024-01-05T10:30:00.500"), {"asks": [], "bids": [9.9], "ask_vols": [], "bid_vols": [300]}),
        ({"time": 93000000, "datetime": 20240105140000000, "ask_vol": [5]},
         at("2024-01-05T14:00:00"), {"ask_vols": [5]}),
    ]
    for record, when, book in cases:
        publish(redis_client, tick(STOCK, record))
        ev = next(gen)
        assert brief(ev) == (EVENT.TICK, STOCK, when)
        data = ev.tick._tick_dict
        assert data["datetime"] == when and type(data["datetime"]) is dt.datetime
        assert {k: data[k] for k in book} == book
        assert ev.tick.datetime == when
    sentinel_round(gen, redis_client)


@pytest.mark.parametrize("when, yielded", [
    ("14:56:59.999", True), ("14:57:00.000", False), ("14:58:30.000", False),
    ("15:00:00.000", False), ("15:00:00.001", True),
])
def test_closing_window_of_exchange_stocks(pacer, redis_url, redis_client, sleeps, when, yielded):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    # The futures tick, published last, is unaffected and ends the scenario.
    publish(redis_client, tick(STOCK, rec("2024-01-05T" + when)), tick(FUTURE, rec("2024-01-05T14:58:00")))
    got = [brief(next(gen))]
    if yielded:
        got.append(brief(next(gen)))
    assert got == ([(EVENT.TICK, STOCK, at("2024-01-05T" + when))] if yielded else []) + \
        [(EVENT.TICK, FUTURE, at("2024-01-05T14:58:00"))]


def test_ticks_outside_their_trading_periods_are_dropped(pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    publish(redis_client, tick(STOCK, rec("2024-01-05T12:00:00")), tick(FUTURE, rec("2024-01-05T16:00:00")))
    sentinel_round(gen, redis_client)
    sentinel_round(gen, redis_client)  # no tick event came between the two
    publish(redis_client, tick(FUTURE, rec("2024-01-05T13:30:00")))
    assert brief(next(gen)) == (EVENT.TICK, FUTURE, at("2024-01-05T13:30:00"))
    assert testing.call_count("get_trading_hours") == 2  # one per instrument, then the memo


def test_clock_messages(env, pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    publish(redis_client, clock("before_trading 2024-01-05T08:30:00"), clock("bar 2024-01-05T09:31:00"),
            clock("bar 2024-01-05T09:32:00"), clock("open_auction 2024-01-05T09:25:00"),
            clock("bar 2024-01-05T12:00:00"), clock(CLOCK_SENTINEL))
    got = [brief(next(gen)) for _ in range(3)]
    assert got == [(EVENT.BEFORE_TRADING, at("2024-01-05T08:30:00")), (EVENT.BAR, at("2024-01-05T09:32:00")),
                   (EVENT.AFTER_TRADING, at("2024-01-08T15:30:00"))]
    assert sleeps == [] and pacer._is_first_before_trading_bar is True


def test_night_clock_needs_night_trading_but_night_ticks_do_not(env, pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    assert pacer._need_night_trading is True
    pacer._need_night_trading = False  # read afresh for every clock text
    # Suspended in the clock part: this pass reads the tick, the next one the clock.
    publish(redis_client, clock("bar 2024-01-05T21:00:00"), clock(CLOCK_SENTINEL),
            tick(FUTURE, rec("2024-01-05T21:30:00")))
    ev = next(gen)
    assert brief(ev) == (EVENT.TICK, FUTURE, at("2024-01-05T21:30:00"))
    assert ev.trading_dt == at("2024-01-08T21:30:00")
    assert is_clock_sentinel(next(gen))


def test_tick_subscriptions_follow_the_universe(env, pacer, redis_url, redis_client, sleeps):
    env.update_universe({STOCK})
    gen = start(pacer, redis_url, redis_client, [STOCK])
    redis_client.config_resetstat()
    for _ in range(3):  # passes with an unchanged universe send no (un)subscribe
        sentinel_round(gen, redis_client)
    assert commandstats(redis_client, "subscribe") + commandstats(redis_client, "unsubscribe") == 0

    env.update_universe({STOCK, SH})
    sentinel_round(gen, redis_client)  # the pass that sees SH subscribes it at its end
    assert numsub(redis_client, "tick_" + SH) == 1 and commandstats(redis_client, "subscribe") == 1
    sentinel_round(gen, redis_client)  # reads the confirmation
    publish(redis_client, tick(SH, rec("2024-01-05T10:00:00")))
    assert brief(next(gen)) == (EVENT.TICK, SH, at("2024-01-05T10:00:00"))

    env.update_universe({STOCK})
    sentinel_round(gen, redis_client)
    assert numsub(redis_client, "tick_" + SH) == 0 and commandstats(redis_client, "unsubscribe") == 1
    env.update_universe({STOCK, SH})
    sentinel_round(gen, redis_client)
    assert numsub(redis_client, "tick_" + SH) == 1 and commandstats(redis_client, "subscribe") == 2
    assert numsub(redis_client, "tick_" + STOCK) == 1


def test_an_empty_universe_leaves_buffered_ticks_for_later(env, pacer, redis_url, redis_client, sleeps):
    env.update_universe({STOCK})
    gen = start(pacer, redis_url, redis_client, [STOCK])
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:00")))
    assert brief(next(gen))[1] == STOCK  # suspended in the tick part, after its drain
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:01")), tick(STOCK, rec("2024-01-05T10:00:02")))
    env.update_universe(set())
    sentinel_round(gen, redis_client)  # the end of the pass unsubscribed; nothing was read
    sentinel_round(gen, redis_client)
    assert numsub(redis_client, "tick_" + STOCK) == 0
    env.update_universe({STOCK})
    publish(redis_client, clock(CLOCK_SENTINEL))
    assert is_clock_sentinel(next(gen))  # this pass subscribes again at its end
    assert brief(next(gen)) == (EVENT.TICK, STOCK, at("2024-01-05T10:00:02"))
    sentinel_round(gen, redis_client)


def test_lost_connection_in_the_tick_part_keeps_what_was_drained(pacer, redis_url, redis_client, sleeps, warn_log):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    publish(redis_client, clock("bar 2024-01-05T10:00:00"))
    assert brief(next(gen)) == (EVENT.BAR, at("2024-01-05T10:00:00"))  # suspended before the tick part
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:01")), tick(FUTURE, rec("2024-01-05T10:00:01")))
    assert redis_client.client_kill_filter(_type="pubsub") == 2
    # The tick drain reads the two ticks, then the closed connection: both
    # handles are read again, so that redis-py re-subscribes them, and the
    # drain goes on after the pause.
    assert [brief(next(gen)) for _ in range(2)] == [(EVENT.TICK, STOCK, at("2024-01-05T10:00:01")),
                                                    (EVENT.TICK, FUTURE, at("2024-01-05T10:00:01"))]
    t = threading.Thread(target=publish_when_subscribed, daemon=True,
                         args=(redis_url, [STOCK, FUTURE], clock(CLOCK_SENTINEL)))
    t.start()
    assert is_clock_sentinel(next(gen))
    t.join(10)
    assert sleeps == [3]
    assert len(warn_log.lines) == 1 and warn_log.lines[0].startswith("redis error: ")
    for _ in range(2):
        sentinel_round(gen, redis_client)
    publish(redis_client, tick(FUTURE, rec("2024-01-05T10:00:05")))
    assert brief(next(gen)) == (EVENT.TICK, FUTURE, at("2024-01-05T10:00:05"))
    assert numsub(redis_client, CHANNEL) == 1 and numsub(redis_client, "tick_" + STOCK) == 1


def test_ticks_of_one_minute_ask_the_host_once(env, pacer, redis_url, redis_client, sleeps, monkeypatch):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    asked = []
    real = env.data_proxy.get_trading_dt
    monkeypatch.setattr(env.data_proxy, "get_trading_dt", lambda d: asked.append(d) or real(d))
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:01.500")), tick(FUTURE, rec("2024-01-05T10:00:07")),
            tick(FUTURE, rec("2024-01-05T21:30:00")))
    got = [next(gen) for _ in range(2)]
    assert [(e.calendar_dt, e.trading_dt) for e in got] == [
        (at("2024-01-05T10:00:01.500"), at("2024-01-05T10:00:01.500")),
        (at("2024-01-05T21:30:00"), at("2024-01-08T21:30:00"))]
    publish(redis_client, tick(FUTURE, rec("2024-01-05T10:00:07")))
    assert next(gen).trading_dt == at("2024-01-05T10:00:07")  # a new pass asks again
    assert asked == [at("2024-01-05T10:00:01.500"), at("2024-01-05T21:30:00"), at("2024-01-05T10:00:07")]


@pytest.mark.parametrize("keep", [
    lambda t: t,
    lambda t: t.replace(second=0, microsecond=0),
    lambda t: t.replace(microsecond=0),
], ids=["keeps the time", "drops seconds", "drops microseconds"])
@pytest.mark.parametrize("first, then", [
    ("2024-01-05T10:00:00", "2024-01-05T10:00:30"),
    ("2024-01-05T10:00:03", "2024-01-05T10:00:03.500"),
    ("2024-01-05T21:30:00", "2024-01-05T21:30:59.999"),  # Friday night: Monday's trading date
])
def test_ticks_of_one_minute_get_the_hosts_own_trading_datetime(env, pacer, redis_url, redis_client, sleeps,
                                                                  monkeypatch, trading_hours, keep, first, then):
    """Two ticks of one minute in one pass: the second must not be given a
    time of day the host would not give, whether it keeps the seconds or not."""
    trading_hours[SH] = TICK_HOURS[FUTURE]
    env.update_universe({SH, FUTURE})
    gen = start(pacer, redis_url, redis_client, [SH, FUTURE])
    real = env.data_proxy.get_trading_dt
    monkeypatch.setattr(env.data_proxy, "get_trading_dt", lambda d: keep(real(d)))
    publish(redis_client, tick(FUTURE, rec(first)), tick(SH, rec(then)))
    got = [next(gen) for _ in range(2)]
    assert [e.calendar_dt for e in got] == [at(first), at(then)]
    assert [e.trading_dt for e in got] == [keep(real(at(first))), keep(real(at(then)))]


@pytest.mark.parametrize("pause, gap, kill_at", [
    (0.01, 0.0005, {50, 120, 200, 260, 330}),
    (1.0, 0.004, {40, 320}),
])
def test_kills_during_a_clock_burst_lose_nothing_the_server_accepted(env, pacer, redis_url, redis_client,
                                                                     monkeypatch, warn_log, pause, gap, kill_at):
    real_sleep = time.sleep
    monkeypatch.setattr(ltp, "time", types.SimpleNamespace(sleep=lambda s: real_sleep(pause)))
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    first = dt.datetime(2024, 1, 5, 9, 0)
    texts = ["before_trading " + (first + dt.timedelta(seconds=k)).isoformat() for k in range(400)]
    outcome = {}

    def feed():
        client = redis.Redis.from_url(redis_url)
        outcome["accepted"], outcome["kills"] = burst_with_kills(client, [clock(t) for t in texts], kill_at, gap)
        publish_until_accepted(client, CHANNEL, CLOCK_SENTINEL)
        client.close()

    t = threading.Thread(target=feed, daemon=True)
    t.start()
    got = []
    while not got or not is_clock_sentinel(got[-1]):
        got.append(next(gen))
    t.join(10)
    assert ["before_trading " + e.calendar_dt.isoformat() for e in got[:-1]] == outcome["accepted"]
    assert len(outcome["accepted"]) > 0.8 * len(texts) and outcome["kills"] == len(kill_at)
    assert len(warn_log.lines) == len(kill_at)


def test_recovery_after_the_server_restarts(pacer, redis_server, redis_url, redis_client, monkeypatch, warn_log):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    sleeps = []

    def sleep(seconds):
        sleeps.append(seconds)
        if len(sleeps) == 2:  # still down at the first pause: the reconnect fails and warns again
            redis_server.start()
            threading.Thread(target=publish_when_subscribed, daemon=True, args=(
                redis_url, [STOCK, FUTURE], tick(STOCK, rec("2024-01-05T10:00:00")))).start()

    monkeypatch.setattr(ltp, "time", types.SimpleNamespace(sleep=sleep))
    redis_server.stop()
    assert brief(next(gen)) == (EVENT.TICK, STOCK, at("2024-01-05T10:00:00"))
    assert sleeps == [3, 3]
    assert len(warn_log.lines) == 2 and all(l.startswith("redis error: ") for l in warn_log.lines)


# ---------------------------------------------------------------- a dead path to Redis

# Health checks every second and a one-second socket time-out: a silent
# connection is pinged after 2 s and given up 1 s later.
FAST = "?health_check_interval=1&socket_timeout=1"
TEN = dt.datetime(2024, 1, 5, 10, 0)


def numbered_tick(k):
    return json.dumps(rec((TEN + dt.timedelta(seconds=k)).isoformat()))


def numbered_clock(k):
    return "before_trading " + (TEN + dt.timedelta(seconds=k)).isoformat()


def number(event):
    return int((event.calendar_dt - TEN).total_seconds())


# The clock connection is the proxy's first. A stalled one takes the other
# with it unless that one was heard since its ping went out. Stalled
# connections hold both slots of a capped pool.
@pytest.mark.parametrize("query, stalled, busy, made_anew", [
    (FAST, None, "tick", 2),
    (FAST + "&max_connections=2", None, "tick", 2),
    (FAST, None, "clock", 2),
    ("", [0], "tick", 1),
])
def test_a_dead_path_is_noticed_and_subscribed_anew(env, redis_url, redis_client, stalling_proxy, sleeps, warn_log,
                                                    query, stalled, busy, made_anew):
    env.update_universe({STOCK})
    pacer = LiveTickPacer(stalling_proxy.url(query), warn_log)
    gen = start(pacer, redis_url, redis_client, [STOCK])
    assert stalling_proxy.stall(stalled) == (2 if stalled is None else 1)
    stalled_at = time.monotonic()
    if busy == "tick":
        feed = NumberedFeed(redis_url, "tick_" + STOCK, numbered_tick)
    else:
        feed = NumberedFeed(redis_url, CHANNEL, numbered_clock)
    got = []
    while not warn_log.lines:  # a connection left alive goes on yielding meanwhile
        got.append(next(gen))
    back_after = time.monotonic() - stalled_at
    feed.stop()
    wait_numsub(redis_client, CHANNEL, 2)  # the stalled connection stays subscribed on the server
    publish(redis_client, clock(CLOCK_SENTINEL))
    while not is_clock_sentinel(got[-1]):
        got.append(next(gen))
    numbers = [number(e) for e in got[:-1]]
    assert {e.event_type for e in got[:-1]} == {EVENT.TICK if busy == "tick" else EVENT.BEFORE_TRADING}
    kept = stalled is not None and busy == "tick"  # the busy connection was not stalled
    live = feed.taken_by(1 if kept else 2)
    if busy == "tick":
        # only the newest tick of a pass is yielded: in order, none twice,
        # none that only the dead connection took, and the last one
        assert numbers == sorted(set(numbers)) and set(numbers) <= set(live) and numbers[-1] == live[-1]
    else:
        assert numbers == live
    assert back_after < 30
    assert len(warn_log.lines) == 1 and warn_log.lines[0].startswith("redis error: no answer to PING within ")
    assert sleeps == [3] and stalling_proxy.accepted == 2 + made_anew
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:30:00")))
    assert brief(next(gen)) == (EVENT.TICK, STOCK, at("2024-01-05T10:30:00"))


def test_a_stall_longer_than_the_ping_bound_loses_nothing(env, redis_client, sleeps, warn_log, redis_url):
    env.update_universe({STOCK})
    pacer = LiveTickPacer(redis_url + FAST, warn_log)
    gen = start(pacer, redis_url, redis_client, [STOCK])
    clocks = NumberedFeed(redis_url, CHANNEL, numbered_clock)
    ticks = NumberedFeed(redis_url, "tick_" + STOCK, numbered_tick, gap=0.05)

    def stall_then_end():
        time.sleep(0.5)
        stall_server(redis_url, 4.5).join(10)
        time.sleep(1.5)
        clocks.stop()
        ticks.stop()
        publish_until_accepted(redis_client, CHANNEL, CLOCK_SENTINEL)

    t = threading.Thread(target=stall_then_end, daemon=True)
    t.start()
    got = [next(gen)]
    while not is_clock_sentinel(got[-1]):
        got.append(next(gen))
    t.join(10)
    assert [number(e) for e in got if e.event_type == EVENT.BEFORE_TRADING] == [k for k, n in clocks.taken if n > 0]
    # the newest tick of a pass: in order, none twice, and the last one
    seen = [number(e) for e in got if e.event_type == EVENT.TICK]
    assert seen == sorted(set(seen)) and seen[-1] == [k for k, n in ticks.taken if n > 0][-1]
    assert warn_log.lines and set(warn_log.lines) == {"redis error: no answer to PING within 1.0 seconds"}
    assert len(sleeps) == len(warn_log.lines)
    assert numsub(redis_client, CHANNEL) == 1 and numsub(redis_client, "tick_" + STOCK) == 1


def settle(gen, client, rounds=3):
    """Sentinel rounds until the loop reads again after a lost connection,
    then more, so that what it sent is confirmed."""
    t = threading.Thread(target=publish_until_accepted, args=(client, CHANNEL, CLOCK_SENTINEL), daemon=True)
    t.start()
    while not is_clock_sentinel(next(gen)):
        pass
    t.join(10)
    for _ in range(rounds):
        sentinel_round(gen, client)


def assert_ticks_only_of(gen, client, universe):
    """Server-side subscriptions are the universe's, and of a tick on every
    channel only the universe's become events."""
    for order_book_id in (STOCK, SH, FUTURE):
        assert numsub(client, "tick_" + order_book_id) == (order_book_id in universe), order_book_id
    publish(client, *(tick(i, rec("2024-01-05T10:45:00")) for i in (STOCK, SH, FUTURE)), clock(CLOCK_SENTINEL))
    got = []
    while not got or not is_clock_sentinel(got[-1]):
        got.append(next(gen))
    assert sorted(e.tick.order_book_id for e in got[:-1]) == sorted(universe)


def test_tick_channels_follow_the_universe_across_a_lost_connection(env, pacer, redis_url, redis_client, sleeps):
    """Lost while the universe is empty, then grown by two in one pass."""
    env.update_universe({STOCK, SH})
    gen = start(pacer, redis_url, redis_client, [STOCK, SH])
    for universe in ({SH}, set()):
        env.update_universe(universe)
        settle(gen, redis_client)
        assert_ticks_only_of(gen, redis_client, universe)
    kill_others(redis_client)
    for universe in ({STOCK, FUTURE}, {FUTURE}, set(), {FUTURE}):
        env.update_universe(universe)
        settle(gen, redis_client)
        assert_ticks_only_of(gen, redis_client, universe)


def test_an_instrument_removed_as_the_connection_dies_stays_removed(env, pacer, redis_url, redis_client, sleeps):
    env.update_universe({STOCK, SH})
    gen = start(pacer, redis_url, redis_client, [STOCK, SH])
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:00")))
    assert brief(next(gen))[1] == STOCK  # in handle_tick
    env.update_universe({SH})
    kill_others(redis_client)
    settle(gen, redis_client)
    assert_ticks_only_of(gen, redis_client, {SH})
    kill_others(redis_client)  # a later reconnection brings nothing back
    settle(gen, redis_client)
    assert_ticks_only_of(gen, redis_client, {SH})


@pytest.mark.parametrize("query, quiet, interval", [("", 21, 10), (FAST, 8, 1)])
def test_a_quiet_server_answers_its_pings(env, redis_url, redis_client, stalling_proxy, sleeps, warn_log,
                                          query, quiet, interval):
    env.update_universe({STOCK})
    pacer = LiveTickPacer(stalling_proxy.url(query), warn_log)
    gen = start(pacer, redis_url, redis_client, [STOCK])
    redis_client.config_resetstat()
    threading.Timer(quiet, redis_client.publish, args=(CHANNEL, CLOCK_SENTINEL)).start()
    assert is_clock_sentinel(next(gen))  # the answers are no events
    assert warn_log.lines == [] and sleeps == [] and stalling_proxy.accepted == 2
    pings = commandstats(redis_client, "ping")
    assert 2 <= pings <= 2 * (quiet // interval + 1)
    assert [c["omem"] for c in redis_client.client_list() if int(c["sub"]) > 0] == ["0", "0"]
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:30:00")))
    assert brief(next(gen)) == (EVENT.TICK, STOCK, at("2024-01-05T10:30:00"))


# ---------------------------------------------------------------- what a stray publisher sends

@pytest.mark.parametrize("payload", [
    b"\xff\xfe{}", b"{oops", b"[1, 2]", b'"text"', b"{}", b'{"date": 20240105}',
    json.dumps({"date": 20241305, "time": 100000000}).encode(),
    json.dumps({"datetime": "soon"}).encode(),
    json.dumps(rec("2030-01-07T10:00:00")).encode(),  # no such trading date
    json.dumps(rec("2023-12-29T10:00:00")).encode(),  # before the calendar
    b'{"datetime": ' + b"1" * 1_000_000 + b"}",
])
def test_an_unreadable_tick_is_skipped_with_a_warning(pacer, redis_url, redis_client, sleeps, warn_log, payload):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    publish(redis_client, tick(STOCK, payload), tick(FUTURE, rec("2024-01-05T10:00:00")))
    assert brief(next(gen)) == (EVENT.TICK, FUTURE, at("2024-01-05T10:00:00"))
    assert len(warn_log.lines) == 1
    assert warn_log.lines[0].startswith("unreadable tick message skipped: ")
    assert repr(payload)[2:12] in warn_log.lines[0]


@pytest.mark.parametrize("texts, newest, warned", [
    (["10:00:01", b"not json"], "10:00:01", 1),
    (["10:00:01", "10:00:02", b"\xff\xfe", b'{"date": 20240105}', b"[1]"], "10:00:02", 3),
    ([b"not json", "10:00:03"], "10:00:03", 0),  # superseded: never read
    ([b"{oops", b"not json"], None, 2),
])
def test_the_newest_readable_tick_of_a_channel_is_yielded(pacer, redis_url, redis_client, sleeps, warn_log,
                                                          texts, newest, warned):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    pipe = redis_client.pipeline(transaction=False)
    for text in texts:
        pipe.publish(*tick(STOCK, text if isinstance(text, bytes) else rec("2024-01-05T" + text)))
    pipe.publish(*tick(FUTURE, rec("2024-01-05T10:00:00")))
    pipe.publish(*clock(CLOCK_SENTINEL))  # read in the pass after the ticks
    pipe.execute()
    redis_client.ping()
    got = []
    for event in gen:
        if is_clock_sentinel(event):
            break
        got.append(brief(event))
    expected = [] if newest is None else [(EVENT.TICK, STOCK, at("2024-01-05T" + newest))]
    assert got == expected + [(EVENT.TICK, FUTURE, at("2024-01-05T10:00:00"))]
    assert len(warn_log.lines) == warned
    assert all(l.startswith("unreadable tick message skipped: ") for l in warn_log.lines)


@pytest.mark.parametrize("bad, warned", [
    (b"bar \xff\xfe", True),
    ("bar 2024-13-45T99:00", True),
    ("bar 2024-01-05T10:00:00+08:00", True),     # read, but the host cannot place an aware datetime
    ("bar " + "1" * 1_000_000, True),            # never handed to the parser
    ("bar 2030-01-07T10:00:00", False),          # outside the calendar: invalid, dropped silently
    ("tick 2024-01-05T10:00", False),
    ("", False),
])
def test_an_unreadable_clock_message_is_skipped(pacer, redis_url, redis_client, sleeps, warn_log, bad, warned):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    good = ["before_trading 2024-01-05T08:30:00", "bar 2024-01-05T10:00:00", "after_trading 2024-01-05T15:30:00"]
    publish(redis_client, clock(good[0]), clock(bad), clock(good[1]), clock(bad), clock(good[2]))
    got = [brief(next(gen)) for _ in good]
    assert [kind for kind, _ in got] == [EVENT.BEFORE_TRADING, EVENT.BAR, EVENT.AFTER_TRADING]
    assert [when for _, when in got] == [at(text.split()[1]) for text in good]
    assert len(warn_log.lines) == (2 if warned else 0)
    assert all(l.startswith("unreadable clock message skipped: ") and len(l) < 400 for l in warn_log.lines)


def test_errors_of_the_client_and_the_host_end_the_generator(env, pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    testing.deny("get_trading_hours")
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:00")))
    with pytest.raises(PermissionDenied):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_ticks_published_by_the_feeder(feeder, env, pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    fd = feeder.Feeder(redis_client)
    for k in range(3):
        assert fd.push_tick(STOCK, rec("2024-01-05T10:00:0{}".format(k), ask=[10.0 + k], ask_vol=[100])) == 1
    redis_client.ping()
    ev = next(gen)
    assert brief(ev) == (EVENT.TICK, STOCK, at("2024-01-05T10:00:02"))
    assert ev.tick.asks == [12.0] and ev.tick._tick_dict["ask_vols"] == [100]
    assert redis_client.llen("tick_" + STOCK) == 3
    sentinel_round(gen, redis_client)



def test_an_ended_generator_lets_go_of_its_subscriptions(pacer, redis_url, redis_client, sleeps):
    gen = start(pacer, redis_url, redis_client, [STOCK, FUTURE])
    testing.deny("get_trading_hours")
    publish(redis_client, tick(STOCK, rec("2024-01-05T10:00:00")))
    with pytest.raises(PermissionDenied):
        next(gen)
    # like an ended generator, the loop holds no connection while it is still referenced
    for channel in [CHANNEL, "tick_" + STOCK, "tick_" + FUTURE]:
        wait_numsub(redis_client, channel, count=0)
    with pytest.raises(StopIteration):
        next(gen)
