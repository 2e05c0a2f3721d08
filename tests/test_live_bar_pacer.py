"""LiveBarPacer: clock messages published on a real Redis become host events."""
import datetime as dt
import json
import logging
import random
import threading
import time
import types

import pandas as pd
import pytest
import redis

from travik.const import TRADING_CALENDAR_TYPE
from travik.core.events import EVENT
from travik.interface import AbstractDataSource, AbstractEventSource
from travik.model.instrument import Instrument
from travik.utils.trading_period import get_trading_period

from travik_mod_morvane_data import live_bar_pacer as lbp
from travik_mod_morvane_data.live_bar_pacer import LiveBarPacer

from helpers import NumberedFeed, WarnLog, burst_with_kills, numsub, publish_until_accepted, stall_server, wait_numsub
from helpers import publish as publish_on

# a stuck scenario stops the run instead of hanging it
pytestmark = pytest.mark.usefixtures("no_endless_wait")

CHANNEL = "market_event"
STOCK = "000001.XSHE"
FUTURE = "RB2405"  # trades at night
SENTINEL = "open_auction 2024-01-08T09:25:00"


class CalendarSource(AbstractDataSource):
    """What the host's data proxy needs here: a trading calendar and two instruments."""

    INSTRUMENTS = {
        STOCK: {"order_book_id": STOCK, "type": "CS", "exchange": "XSHE"},
        FUTURE: {"order_book_id": FUTURE, "type": "Future", "exchange": "SHFE",
                 "trading_hours": "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"},
    }

    def get_trading_calendars(self):
        days = ["2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09"]
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(days)}

    def get_instruments(self, id_or_syms=None, types=None):
        return [Instrument(self.INSTRUMENTS[i]) for i in id_or_syms or () if i in self.INSTRUMENTS]


class Clock:
    """Stands in for the module's time and random: records sleeps, serves draws."""

    def __init__(self):
        self.sleeps = []
        self.draws = []
        self.on_sleep = None

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(len(self.sleeps))

    def random(self):
        return self.draws.pop(0) if self.draws else 0.5


class CountingParser:
    """Stands in for the date parser's default instance: records the words it
    is given and raises RuntimeError for those in `refuse`."""

    def __init__(self, real):
        self.real = real
        self.words = []
        self.refuse = set()

    def parse(self, timestr, **kwargs):
        self.words.append(timestr)
        if timestr in self.refuse:
            raise RuntimeError("refused " + timestr)
        return self.real.parse(timestr, **kwargs)


@pytest.fixture
def parser(monkeypatch):
    from dateutil.parser import _parser
    p = CountingParser(_parser.DEFAULTPARSER)
    monkeypatch.setattr(_parser, "DEFAULTPARSER", p)
    return p


@pytest.fixture
def env(host_env):
    host_env.set_data_source(CalendarSource())
    host_env.update_universe({STOCK})
    return host_env


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(lbp, "time", types.SimpleNamespace(sleep=c.sleep))
    monkeypatch.setattr(lbp, "random", types.SimpleNamespace(random=c.random))
    return c


@pytest.fixture
def pacer(env, redis_url, warn_log):
    return LiveBarPacer(redis_url, warn_log)


def wait_subscribed(client, count=1):
    wait_numsub(client, CHANNEL, count, at_least=True)


def publish(client, *texts):
    """Clock messages, each on its way to the subscriber when this returns."""
    publish_on(client, *((CHANNEL, t) for t in texts))


def publish_when_subscribed(url, *texts):
    """From another thread, since the generator blocks the test's thread."""
    def run():
        client = redis.Redis.from_url(url)
        wait_subscribed(client)
        publish(client, *texts)
        client.close()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def start(pacer, url, *texts):
    """The generator and its first event, once `texts` went out."""
    gen = pacer.events(None, None, "1m")
    t = publish_when_subscribed(url, *texts)
    first = next(gen)
    t.join(10)
    return gen, first


def brief(event):
    return event.event_type, event.calendar_dt


def at(text):
    return dt.datetime.fromisoformat(text)


def assert_sentinel(event):
    assert brief(event) == (EVENT.OPEN_AUCTION, at("2024-01-08T09:25:00"))


# ---------------------------------------------------------------- construction and state

def test_construction_sends_nothing_and_listens_to_universe_changes(env, redis_url, redis_client, warn_log):
    # Earlier tests may leave connections open on the shared server: only new ones count.
    clients = {c["id"] for c in redis_client.client_list()}
    pacer = LiveBarPacer(logger=warn_log, redis_url=redis_url)
    assert isinstance(pacer, AbstractEventSource)
    assert pacer._trading_period is None and pacer._need_night_trading is False
    assert pacer._is_first_before_trading_bar is True
    assert pacer._logger is warn_log and pacer._env is env
    assert isinstance(pacer._redis, redis.Redis)
    assert {c["id"] for c in redis_client.client_list()} <= clients
    listeners = env.event_bus._listeners[EVENT.POST_UNIVERSE_CHANGED]
    assert [getattr(l, "__self__", None) for l in listeners] == [pacer]

    env.update_universe({STOCK, FUTURE})
    assert pacer._need_night_trading is True
    assert pacer._trading_period == get_trading_period({STOCK, FUTURE}, env.config.base.accounts)
    assert json.loads(pacer.get_state()) == {"_need_night_trading": True}
    pacer._gen_trading_period("ignored", "arguments")
    env.update_universe({STOCK})
    assert pacer._need_night_trading is False


def test_gen_trading_period_asks_for_the_universe_first(env, pacer, monkeypatch):
    def no_universe():
        raise LookupError("no universe")

    monkeypatch.setattr(env, "get_universe", no_universe)
    monkeypatch.delattr(env.config.base, "accounts")
    with pytest.raises(LookupError):
        pacer._gen_trading_period()


def test_bad_url_makes_no_object_and_registers_nothing(env):
    with pytest.raises(ValueError):
        LiveBarPacer("nope://x", WarnLog())
    assert env.event_bus._listeners[EVENT.POST_UNIVERSE_CHANGED] == []


def test_state_round_trip(pacer):
    state = pacer.get_state()
    assert isinstance(state, bytes)
    assert json.loads(state.decode("utf-8")) == {"_need_night_trading": False}
    pacer.set_state(state)
    assert pacer._need_night_trading is False
    pacer.set_state(b'{"_need_night_trading": true}')
    assert pacer._need_night_trading is True
    with pytest.raises(KeyError):
        pacer.set_state(b"{}")
    with pytest.raises(UnicodeDecodeError):
        pacer.set_state(b"\xff{}")
    assert pacer._need_night_trading is True
    assert pacer.get_state() == b'{"_need_night_trading": true}'


def test_python_subclass_builds_on_the_base(env, redis_url, warn_log):
    class Sub(LiveBarPacer):
        EVENTS = {"tick"}  # the validity test keeps to the base's names

        def __init__(self, bar_redis_url, logger):
            super().__init__(bar_redis_url, logger)
            self._tick_redis = self._redis

    sub = Sub(redis_url, warn_log)
    assert sub._tick_redis is sub._redis and sub._logger is warn_log
    sub._gen_trading_period()
    assert sub._trading_period == get_trading_period({STOCK}, env.config.base.accounts)
    assert Sub._is_valid_event("tick 2024-01-05T09:31:00") is False
    assert LiveBarPacer._filter_bars(["bar 2024-01-05T09:31", "bar 2024-01-05T09:32"]) == ["bar 2024-01-05T09:32"]
    assert sub.get_state() == b'{"_need_night_trading": false}'


# ---------------------------------------------------------------- validity and thinning

@pytest.mark.parametrize("text, valid", [
    ("bar", False),
    ("bar 2024-01-05T09:31:00 extra", False),
    ("bar 2024-01-05 09:31:00", False),           # a blank inside the datetime
    ("BAR 2024-01-05T09:31:00", False),
    ("tick 2024-01-05T09:31:00", False),
    ("", False),
    ("bar 2024-01-05T09:31:00", True),
    ("bar\t2024-01-05T09:31:00", True),
    ("  after_trading   2024-01-05T15:30:00 ", True),
    ("before_trading 20240105083000", True),
    ("open_auction 2024-01-05T09:25", True),
    ("bar 2030-01-07T09:31:00", False),           # the host cannot place it: RuntimeError
    ("bar 2023-12-29T09:31:00", False),
])
def test_is_valid_event(env, text, valid):
    assert LiveBarPacer._is_valid_event(text) is valid


def test_is_valid_event_lets_parser_errors_through(env):
    with pytest.raises(ValueError):
        LiveBarPacer._is_valid_event("bar 2024-13-45T99:00")


def canonical(rng):
    sep = rng.choice("T ")
    fraction = "" if rng.random() < 0.4 else "." + "".join(rng.choice("0123456789")
                                                           for _ in range(rng.randint(1, 12)))
    return "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}".format(
        rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 31), sep,
        rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), fraction)


def mutated(rng):
    text = list(canonical(rng))
    for _ in range(rng.randint(1, 3)):
        k = rng.randrange(len(text))
        op = rng.random()
        if op < 0.4:
            text[k] = rng.choice("0123456789-: T.,+Zt/\u0663")
        elif op < 0.7:
            del text[k]
        else:
            text.insert(k, rng.choice("0123456789-: .Z"))
    return "".join(text)


def outcome(read, text):
    try:
        return read(text)
    except (ValueError, OverflowError) as e:
        return type(e).__name__


@pytest.mark.filterwarnings("ignore::dateutil.parser.UnknownTimezoneWarning")
def test_the_datetime_reader_agrees_with_the_parser(parser):
    rng = random.Random(20240105)
    from dateutil.parser import parse
    texts = [canonical(rng) for _ in range(3000)] + [mutated(rng) for _ in range(3000)] + [
        "2024-02-29T09:31:00", "2023-02-29T09:31:00", "1900-02-29 09:31:00", "2000-02-29 09:31:00",
        "0000-01-05T09:31:00", "2024-00-05T09:31:00", "2024-01-00T09:31:00", "2024-01-05T24:00:00",
        "2024-01-05T09:60:00", "2024-01-05T09:31:60", "2024-01-05T09:31:00.", "2024-01-05T09:31:00.5Z",
        "2024-01-05t09:31:00", "2024-01-05T09:31:00." + "9" * 43]
    for text in texts:
        assert outcome(lbp._read_datetime_word, text) == outcome(parse, text), text
    # The canonical texts that name a real datetime never reach the parser.
    readable = [t for t in texts[:3000] if isinstance(outcome(parse, t), dt.datetime)]
    assert len(readable) > 2500
    parser.words.clear()
    for text in readable:
        lbp._read_datetime_word(text)
    assert parser.words == []


def test_a_word_longer_than_any_datetime_is_refused_unparsed(env, parser):
    assert lbp._read_datetime_word("2024-01-05T09:31:00." + "1" * 44) == dt.datetime(2024, 1, 5, 9, 31, 0, 111111)
    for word in ["2024-01-05T09:31:00." + "1" * 45, "1" * 1_000_000]:
        with pytest.raises(ValueError, match="longer than 64"):
            lbp._read_datetime_word(word)
        with pytest.raises(ValueError, match="longer than 64"):
            LiveBarPacer._is_valid_event("bar " + word)
    assert parser.words == []


B1, B2, B3 = "bar 2024-01-05T09:31", "bar 2024-01-05T09:32", "bar 2024-01-05T09:33"
BT, OA, AT = "before_trading 2024-01-05T08:30", "open_auction 2024-01-05T09:25", "after_trading 2024-01-05T15:30"
TAB = "bar\t2024-01-05T09:34"


@pytest.mark.parametrize("batch, thinned", [
    ([], []),
    ([BT], [BT]),
    ([B1, B2, B3], [B3]),
    ([BT, B1, B2, AT], [BT, B2, AT]),
    ([B1, OA, B2], [B1, OA, B2]),
    ([B1, "tick 2024-01-05T09:31", B2], [B2]),
    ([B1, "bar 2030-01-07T09:31", B2], [B2]),
    ([B1, TAB], [B1, TAB]),
    ([TAB, B1], [TAB, B1]),
    ([BT, BT, AT, AT], [BT, BT, AT, AT]),
    (("tick x", B2, B3), [B3]),
])
def test_filter_bars(env, batch, thinned):
    out = LiveBarPacer._filter_bars(batch)
    assert out == thinned
    assert out is not batch


# ---------------------------------------------------------------- the event loop

def test_frequency_other_than_1m_is_refused_at_first_request(pacer, redis_client):
    gen = pacer.events(None, None, "tick")
    assert pacer._trading_period is None  # nothing runs before the first request
    with pytest.raises(RuntimeError, match="^Live bar pacer support 1m only$"):
        next(gen)
    assert pacer._trading_period is not None
    assert numsub(redis_client, CHANNEL) == 0
    with pytest.raises(StopIteration):
        next(gen)


def test_clock_events_and_their_delays(pacer, redis_url, redis_client, clock):
    clock.draws = [0.5, 0.25, 0.999]
    gen, first = start(pacer, redis_url, "before_trading 2024-01-05T08:30:00")
    assert brief(first) == (EVENT.BEFORE_TRADING, at("2024-01-05T08:30:00"))
    assert first.trading_dt == at("2024-01-05T08:30:00")
    assert clock.sleeps == [5.0]  # (0.5 * 600) // 60: whole seconds, 0 to 9
    assert pacer._is_first_before_trading_bar is False

    publish(redis_client, "before_trading 2024-01-05T08:31:00", "open_auction 2024-01-05T09:25:00",
            "bar 2024-01-05T09:31:00")
    kinds = [next(gen).event_type for _ in range(3)]
    assert kinds == [EVENT.BEFORE_TRADING, EVENT.OPEN_AUCTION, EVENT.BAR]
    assert clock.sleeps == [5.0]  # only the first before-trading message waits

    publish(redis_client, "after_trading 2024-01-05T15:30:00", "before_trading 2024-01-08T08:30:00")
    ev = next(gen)
    assert ev.event_type == EVENT.AFTER_TRADING and clock.sleeps == [5.0, 150.0]
    assert pacer._is_first_before_trading_bar is True
    ev = next(gen)
    assert ev.event_type == EVENT.BEFORE_TRADING and clock.sleeps == [5.0, 150.0, 9.0]
    assert ev.trading_dt == at("2024-01-08T08:30:00")

    publish(redis_client, SENTINEL)
    assert_sentinel(next(gen))


def test_delay_scale_is_read_through_the_instance(pacer, redis_url, redis_client, clock):
    assert LiveBarPacer.EVENTS == {"bar", "before_trading", "after_trading", "open_auction"}
    assert LiveBarPacer.EVENT_DELAY_MAX == 600
    pacer.EVENT_DELAY_MAX = 120
    clock.draws = [0.75, 0.75]
    gen, first = start(pacer, redis_url, "before_trading 2024-01-05T08:30:00", "after_trading 2024-01-05T15:30:00")
    assert next(gen).event_type == EVENT.AFTER_TRADING
    assert clock.sleeps == [1.0, 90.0]


@pytest.mark.parametrize("universe, kept", [
    ({STOCK}, ["2024-01-05T19:59:00", "2024-01-08T04:00:00"]),
    ({STOCK, FUTURE}, ["2024-01-05T19:59:00", "2024-01-05T20:00:00", "2024-01-08T03:59:00", "2024-01-08T04:00:00"]),
])
def test_night_messages_need_night_trading(env, pacer, redis_url, redis_client, clock, syslog, universe, kept):
    env.update_universe(universe)
    texts = ["open_auction " + t for t in
             ["2024-01-05T19:59:00", "2024-01-05T20:00:00", "2024-01-08T03:59:00", "2024-01-08T04:00:00"]]
    gen, first = start(pacer, redis_url, *texts, SENTINEL)
    got = [first]
    while got[-1].calendar_dt != at("2024-01-08T09:25:00"):
        got.append(next(gen))
    assert [e.calendar_dt for e in got[:-1]] == [at(t) for t in kept]
    if FUTURE in universe:
        assert got[1].trading_dt == at("2024-01-08T20:00:00")  # the night counts to the next day
    infos = [r.getMessage() for r in syslog.records if r.levelno == logging.INFO]
    assert infos == ["Event Source: " + t for t in texts + [SENTINEL]]


def test_bars_burst_collapses_and_bars_outside_hours_are_dropped(pacer, redis_url, redis_client, clock, syslog):
    gen, first = start(pacer, redis_url, SENTINEL)
    assert_sentinel(first)
    syslog.clear()
    publish(redis_client, "bar 2024-01-05T09:31:00", "bar 2024-01-05T09:32:00", "bar 2024-01-05T09:33:00")
    ev = next(gen)
    assert brief(ev) == (EVENT.BAR, at("2024-01-05T09:33:00"))
    debug = [r.getMessage() for r in syslog.records if r.levelno == logging.DEBUG]
    # The wait received the first message: no debug line for it.
    assert len(debug) == 2
    assert "bar 2024-01-05T09:32:00" in debug[0] and debug[0].startswith("redis msg {")
    assert "bar 2024-01-05T09:33:00" in debug[1]
    infos = [r.getMessage() for r in syslog.records if r.levelno == logging.INFO]
    assert infos == ["Event Source: bar 2024-01-05T09:33:00"]

    # Lunch break: outside the stock sessions, logged and dropped.
    publish(redis_client, "bar 2024-01-05T12:00:00", "bar\t2024-01-05T13:05:00", SENTINEL)
    assert brief(next(gen)) == (EVENT.BAR, at("2024-01-05T13:05:00"))
    assert_sentinel(next(gen))
    assert "Event Source: bar 2024-01-05T12:00:00" in syslog.messages


def test_unreadable_messages_are_skipped_with_a_warning(pacer, redis_url, redis_client, clock, warn_log):
    gen, first = start(pacer, redis_url, SENTINEL)
    publish(redis_client, b"bar \xff\xfe", "bar 2024-13-45T99:00", "BAR 2024-01-05T09:31:00",
            "bar 2024-01-05T09:31:00", "tick 1", "bar 2024-01-05T09:32:00 x")
    assert brief(next(gen)) == (EVENT.BAR, at("2024-01-05T09:31:00"))
    # The wait reads the first payload: skipped there too.
    publish(redis_client, b"\xc3\x28 2024-01-05T09:40:00", "before_trading notadate", SENTINEL)
    assert_sentinel(next(gen))
    assert len(warn_log.lines) == 4
    assert warn_log.lines[0].startswith("unreadable clock message skipped: b'bar \\xff\\xfe'")
    assert "'bar 2024-13-45T99:00'" in warn_log.lines[1]
    assert "'before_trading notadate'" in warn_log.lines[3]


GOOD = ["before_trading 2024-01-05T08:30:00", "open_auction 2024-01-05T09:25:00", "bar 2024-01-05T09:31:00",
        "after_trading 2024-01-05T15:30:00"]


@pytest.mark.parametrize("bad, warned", [
    ("bar 2024-01-05T09:31:00+08:00", True),     # read, but the host cannot place an aware datetime
    ("open_auction 2024-01-05T09:25:00Z", True),
    ("bar " + "1" * 1_000_000, True),            # never handed to the parser
    (b"bar \xc3\x28", True),
    ("bar 2030-01-07T09:31:00", False),          # outside the calendar: invalid, dropped silently
    ("", False),
])
def test_no_message_ends_the_run(pacer, redis_url, redis_client, clock, warn_log, bad, warned):
    gen, first = start(pacer, redis_url, SENTINEL)
    # A whole batch of good messages with the bad one between each two.
    publish(redis_client, *[m for text in GOOD for m in (bad, text)], bad)
    got = [brief(next(gen)) for _ in GOOD]
    assert got == [(kind, at(text.split()[1])) for kind, text in
                   zip([EVENT.BEFORE_TRADING, EVENT.OPEN_AUCTION, EVENT.BAR, EVENT.AFTER_TRADING], GOOD)]
    assert len(warn_log.lines) == (len(GOOD) + 1 if warned else 0)
    assert all(line.startswith("unreadable clock message skipped: ") and len(line) < 400
               for line in warn_log.lines)
    publish(redis_client, SENTINEL)
    assert_sentinel(next(gen))


def test_the_host_lookup_runs_once_a_message(env, pacer, redis_url, redis_client, clock, monkeypatch):
    gen, first = start(pacer, redis_url, SENTINEL)
    asked = []
    real = env.data_proxy.get_trading_dt

    def counting(calendar_dt):
        asked.append(calendar_dt)
        return real(calendar_dt)

    monkeypatch.setattr(env.data_proxy, "get_trading_dt", counting)
    texts = ["open_auction 2024-01-05T09:25:00", "bar 2024-01-05T09:31:00", "bar 2024-01-05T09:32:00",
             "open_auction 2024-01-05T09:25:30", "bar 2024-01-05T21:05:00"]
    publish(redis_client, *texts)
    got = [next(gen) for _ in range(3)]
    assert [(e.calendar_dt, e.trading_dt) for e in got] == [
        (at("2024-01-05T09:25:00"), at("2024-01-05T09:25:00")), (at("2024-01-05T09:32:00"), at("2024-01-05T09:32:00")),
        (at("2024-01-05T09:25:30"), at("2024-01-05T09:25:30"))]
    # An answer at :00 does not show that the host keeps the seconds, so 09:25:30 is asked too; the
    # night bar, skipped, is asked once by the validity test
    assert asked == [at("2024-01-05T09:25:00"), at("2024-01-05T09:31:00"), at("2024-01-05T09:32:00"),
                     at("2024-01-05T09:25:30"), at("2024-01-05T21:05:00")]
    publish(redis_client, SENTINEL)
    assert_sentinel(next(gen))


def test_aware_datetimes_of_one_instant_are_placed_each_by_the_host(env, pacer, redis_url, redis_client, clock,
                                                                     monkeypatch):
    gen, first = start(pacer, redis_url, SENTINEL)
    real = env.data_proxy.get_trading_dt
    monkeypatch.setattr(env.data_proxy, "get_trading_dt", lambda d: real(d.replace(tzinfo=None)))
    publish(redis_client, "open_auction 2024-01-05T09:31:00+08:00", "open_auction 2024-01-05T04:31:00+03:00")
    got = [next(gen) for _ in range(2)]
    assert [e.trading_dt for e in got] == [at("2024-01-05T09:31:00"), at("2024-01-05T04:31:00")]


def test_a_runtime_error_of_the_parser_drops_the_message_silently(pacer, redis_url, clock, warn_log, parser):
    parser.refuse = {"2024-01-05T09:31"}  # not canonical: the parser reads it
    assert LiveBarPacer._is_valid_event("bar 2024-01-05T09:31") is False
    gen, first = start(pacer, redis_url, "bar 2024-01-05T09:31", SENTINEL)
    assert_sentinel(first)
    assert warn_log.lines == []


def test_loops_on_two_threads_leave_no_parse_memo_behind(env, redis_url, redis_client, clock, warn_log, parser):
    """A enters a pass, then B; A leaves first. Afterwards a call outside any
    loop must not find either loop's memo of parsed words."""
    a, b = LiveBarPacer(redis_url, warn_log), LiveBarPacer(redis_url, warn_log)
    entered = {a: threading.Event(), b: threading.Event()}
    go = {a: threading.Event(), b: threading.Event()}

    def holding(p):
        def _filter_bars(batch):
            if batch:
                entered[p].set()
                assert go[p].wait(10)
            return LiveBarPacer._filter_bars(batch)
        return _filter_bars

    gens, got = {}, {}

    def run(p):
        p._filter_bars = holding(p)
        gens[p] = p.events(None, None, "1m")  # kept: a freed loop's memo would be read after free
        got[p] = next(gens[p])

    threads = {p: threading.Thread(target=run, args=(p,), daemon=True) for p in (a, b)}
    threads[a].start()
    wait_subscribed(redis_client, 1)
    publish(redis_client, SENTINEL)
    assert entered[a].wait(10)
    threads[b].start()
    wait_subscribed(redis_client, 2)
    publish(redis_client, SENTINEL)
    assert entered[b].wait(10)
    for p in (a, b):
        go[p].set()
        threads[p].join(10)
        assert_sentinel(got[p])

    parser.words.clear()
    LiveBarPacer._is_valid_event("bar 2024-01-05T09:31")
    LiveBarPacer._is_valid_event("bar 2024-01-05T09:31")
    assert parser.words == ["2024-01-05T09:31"] * 2


def test_recovery_after_the_subscription_is_killed_keeps_the_half_drained_batch(
        pacer, redis_url, redis_client, clock, warn_log, syslog):
    gen, first = start(pacer, redis_url, SENTINEL)
    publish(redis_client, "open_auction 2024-01-05T09:26:00", "open_auction 2024-01-05T09:27:00",
            "open_auction 2024-01-05T09:28:00")
    assert redis_client.client_kill_filter(_type="pubsub") == 1
    syslog.clear()
    # The wait reads 09:26, the drain 09:27 and 09:28, then hits the closed connection.
    got = [next(gen) for _ in range(3)]
    assert [e.calendar_dt.minute for e in got] == [26, 27, 28]
    assert len(warn_log.lines) == 1 and warn_log.lines[0].startswith("redis error: ")
    assert clock.sleeps == [3]
    assert sum("redis msg" in m for m in syslog.messages) == 2
    publish(redis_client, SENTINEL)
    assert_sentinel(next(gen))
    wait_subscribed(redis_client)
    deadline = time.monotonic() + 5
    while numsub(redis_client, CHANNEL) != 1:  # the dropped handle let go
        assert time.monotonic() < deadline
        time.sleep(0.01)


# Kills come after the previous pause has ended: a connection killed while
# the loop sleeps is re-made only when the loop next reads, and what is
# published until then has no subscriber.
@pytest.mark.parametrize("pause, gap, kill_at", [
    (0.01, 0.0005, {50, 120, 200, 260, 330}),
    (1.0, 0.004, {40, 320}),
])
def test_kills_during_a_burst_lose_nothing_the_server_accepted(env, pacer, redis_url, redis_client, monkeypatch,
                                                               warn_log, pause, gap, kill_at):
    real_sleep = time.sleep
    monkeypatch.setattr(lbp, "time", types.SimpleNamespace(sleep=lambda s: real_sleep(pause) if s == 3 else None))
    monkeypatch.setattr(lbp, "random", types.SimpleNamespace(random=lambda: 0.0))
    first = dt.datetime(2024, 1, 5, 9, 0)
    texts = ["open_auction " + (first + dt.timedelta(seconds=k)).isoformat() for k in range(400)]
    last = "after_trading 2024-01-05T15:30:00"
    outcome = {}

    def feed():
        client = redis.Redis.from_url(redis_url)
        wait_subscribed(client)
        outcome["accepted"], outcome["kills"] = burst_with_kills(
            client, [(CHANNEL, t) for t in texts], kill_at, gap)
        publish_until_accepted(client, CHANNEL, last)
        client.close()

    gen = pacer.events(None, None, "1m")
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    got = []
    while not got or got[-1] != last:
        e = next(gen)
        got.append("{} {}".format(e.event_type.name.lower(), e.calendar_dt.isoformat()))
    t.join(10)
    accepted = outcome["accepted"]
    assert got[:-1] == accepted  # in order, none twice
    # most were published while the loop paused or read: the server took them for us
    assert len(accepted) > 0.8 * len(texts) and outcome["kills"] == len(kill_at)
    assert len(warn_log.lines) == len(kill_at)
    wait_numsub(redis_client, CHANNEL, count=1)


def test_recovery_after_the_server_restarts(pacer, redis_server, redis_url, clock, warn_log):
    gen, first = start(pacer, redis_url, SENTINEL)
    redis_server.stop()

    def on_sleep(n):
        # Still down at the first pause: the reconnect fails and warns again.
        if n == 2:
            redis_server.start()
            publish_when_subscribed(redis_url, SENTINEL)

    clock.on_sleep = on_sleep
    assert_sentinel(next(gen))
    assert clock.sleeps == [3, 3]
    assert len(warn_log.lines) == 2
    assert all(line.startswith("redis error: ") for line in warn_log.lines)


# ---------------------------------------------------------------- a dead path to Redis

# Health checks every second and a one-second socket time-out: a silent
# connection is pinged after 2 s and given up 1 s later.
FAST = "?health_check_interval=1&socket_timeout=1"


def numbered(k):
    return "open_auction " + (dt.datetime(2024, 1, 5, 10, 0) + dt.timedelta(seconds=k)).isoformat()


def number(event):
    return int((event.calendar_dt - dt.datetime(2024, 1, 5, 10, 0)).total_seconds())


# The capped pool's one slot is held by the stalled connection.
@pytest.mark.parametrize("query, bound", [("", 5.0), (FAST, 1.0), (FAST + "&max_connections=1", 1.0)])
def test_a_dead_path_is_noticed_and_subscribed_anew(env, redis_url, stalling_proxy, clock, warn_log, query, bound):
    pacer = LiveBarPacer(stalling_proxy.url(query), warn_log)
    settings = dict(pacer._redis.connection_pool.connection_kwargs)
    gen, first = start(pacer, redis_url, SENTINEL)
    assert stalling_proxy.stall() == 1
    stalled_at = time.monotonic()
    feed = NumberedFeed(redis_url, CHANNEL, numbered)
    got = [next(gen)]
    back_after = time.monotonic() - stalled_at
    feed.stop()
    publish_until_accepted(redis.Redis.from_url(redis_url), CHANNEL, SENTINEL)
    while got[-1].calendar_dt.day == 5:
        got.append(next(gen))
    assert_sentinel(got[-1])
    # The stalled connection stays subscribed on the server: what reached
    # both arrives once and in order, what only the dead one took never comes.
    assert [number(e) for e in got[:-1]] == feed.taken_by(2)
    assert feed.taken_by(1) and feed.taken_by(2)
    assert back_after < 30
    assert warn_log.lines == ["redis error: no answer to PING within {} seconds".format(bound)]
    assert clock.sleeps == [3] and stalling_proxy.accepted == 2
    assert pacer._redis.connection_pool.connection_kwargs == settings  # the client's own pool is left as it was


def test_a_refused_new_connection_is_named_and_tried_again(env, redis_url, redis_client, stalling_proxy, clock,
                                                          warn_log):
    """The user's password changed, then the path died: each attempt warns
    with the server's refusal, and once the password is back the new
    connection takes over."""
    acl = ("ACL", "SETUSER", "pacer")
    redis_client.execute_command(*acl, "on", ">first", "~*", "&*", "+@all")
    try:
        pacer = LiveBarPacer(stalling_proxy.url(FAST).replace("//", "//pacer:first@"), warn_log)
        gen, first = start(pacer, redis_url, SENTINEL)
        redis_client.execute_command(*acl, "resetpass", ">second")
        assert stalling_proxy.stall() == 1
        feed = NumberedFeed(redis_url, CHANNEL, numbered)
        clock.on_sleep = lambda n: n == 3 and redis_client.execute_command(*acl, "resetpass", ">first")
        got = [next(gen)]
        feed.stop()
        publish_until_accepted(redis_client, CHANNEL, SENTINEL)
        while got[-1].calendar_dt.day == 5:
            got.append(next(gen))
    finally:
        redis_client.execute_command("ACL", "DELUSER", "pacer")
    assert [number(e) for e in got[:-1]] == feed.taken_by(2) and feed.taken_by(2)
    refused = "redis error: invalid username-password pair or user is disabled."
    assert warn_log.lines == [refused] * 3 + ["redis error: no answer to PING within 1.0 seconds"]
    assert clock.sleeps == [3] * 4


def test_connection_settings_of_none_read_as_not_set(env, pacer, redis_url, redis_client, clock, warn_log):
    pacer._redis = redis.Redis.from_url(redis_url, socket_timeout=None, health_check_interval=None)
    gen, first = start(pacer, redis_url, SENTINEL)
    assert_sentinel(first)
    publish(redis_client, "open_auction 2024-01-05T09:26:00")
    assert next(gen).calendar_dt.minute == 26 and warn_log.lines == []


def test_a_stall_longer_than_the_ping_bound_loses_nothing(env, redis_url, redis_client, clock, warn_log):
    """The server answers nothing for longer than the check waits: the old
    connection is kept while it cannot be replaced, and speaks first."""
    pacer = LiveBarPacer(redis_url + FAST, warn_log)
    gen, first = start(pacer, redis_url, SENTINEL)
    feed = NumberedFeed(redis_url, CHANNEL, numbered)

    def stall_then_end():
        time.sleep(0.5)
        stall_server(redis_url, 4.5).join(10)
        time.sleep(1.5)
        feed.stop()
        publish_until_accepted(redis_client, CHANNEL, SENTINEL)

    t = threading.Thread(target=stall_then_end, daemon=True)
    t.start()
    got = [next(gen)]
    while got[-1].calendar_dt.day == 5:
        got.append(next(gen))
    t.join(10)
    assert [number(e) for e in got[:-1]] == [k for k, n in feed.taken if n > 0]  # once each, in order
    assert len(got) > 8
    assert warn_log.lines and set(warn_log.lines) == {"redis error: no answer to PING within 1.0 seconds"}
    assert len(clock.sleeps) == len(warn_log.lines)
    wait_numsub(redis_client, CHANNEL, 1)


@pytest.mark.parametrize("query, quiet, interval", [("", 21, 10), (FAST, 8, 1)])
def test_a_quiet_server_answers_its_pings(env, redis_url, redis_client, stalling_proxy, clock, warn_log,
                                          query, quiet, interval):
    pacer = LiveBarPacer(stalling_proxy.url(query), warn_log)
    gen, first = start(pacer, redis_url, SENTINEL)
    redis_client.config_resetstat()
    threading.Timer(quiet, redis_client.publish, args=(CHANNEL, SENTINEL)).start()
    assert_sentinel(next(gen))  # the answers are no events
    assert warn_log.lines == [] and clock.sleeps == [] and stalling_proxy.accepted == 1
    pings = redis_client.info("commandstats").get("cmdstat_ping", {}).get("calls", 0)
    assert 1 <= pings <= quiet // interval + 1
    assert [c["omem"] for c in redis_client.client_list() if int(c["sub"]) > 0] == ["0"]


def test_an_escaping_error_ends_the_generator(env, pacer, redis_url, redis_client, clock):
    gen, first = start(pacer, redis_url, SENTINEL)
    pacer._trading_period = 42  # the host's session test cannot read it
    publish(redis_client, "bar 2024-01-05T09:31:00")
    with pytest.raises(TypeError):
        next(gen)
    # like an ended generator, the loop holds no connection while it is still referenced
    wait_numsub(redis_client, CHANNEL, count=0)
    with pytest.raises(StopIteration):
        next(gen)


def test_a_day_replayed_by_the_feeder(feeder, pacer, redis_url, redis_client, clock):
    bars = {STOCK: [{"datetime": 20240105093100 + 100 * k, "trading_date": 20240105, "open": 10.0 + k,
                     "high": 10.5 + k, "low": 9.5 + k, "close": 10.2 + k, "volume": 100.0}
                    for k in range(3)]}
    consumed = threading.Semaphore(0)

    def one_message_per_event(_):
        assert consumed.acquire(timeout=10)

    def feed():
        client = redis.Redis.from_url(redis_url)
        wait_subscribed(client)
        feeder.Feeder(client).replay_day(20240105, bars, pace=1, sleep=one_message_per_event)
        client.close()

    gen = pacer.events(None, None, "1m")
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    got = []
    for _ in range(6):
        got.append(brief(next(gen)))
        consumed.release()
    t.join(10)
    assert got == [
        (EVENT.BEFORE_TRADING, at("2024-01-05T09:01:00")), (EVENT.OPEN_AUCTION, at("2024-01-05T09:30:00")),
        (EVENT.BAR, at("2024-01-05T09:31:00")), (EVENT.BAR, at("2024-01-05T09:32:00")),
        (EVENT.BAR, at("2024-01-05T09:33:00")), (EVENT.AFTER_TRADING, at("2024-01-05T10:03:00"))]
    assert clock.sleeps == [5.0, 300.0]
    assert [json.loads(b) for b in redis_client.lrange(STOCK, 0, -1)] == bars[STOCK]
