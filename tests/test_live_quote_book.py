"""LiveQuoteBook: fresh tick events first, else the quote cache's snapshot; in
backtests the data source's tick snapshot; best quotes from the last tick event."""
import datetime
import json
import math
import socket
import subprocess
import sys
import types

import pandas as pd
import pytest

from travik.const import TRADING_CALENDAR_TYPE
from travik.core.events import EVENT, Event
from travik.environment import Environment
from travik.interface import AbstractDataSource, AbstractPriceBoard
from travik.model.bar import NANDict
from travik.model.instrument import Instrument
from travik.model.tick import TickObject

from travik_mod_morvane_data.live_quote_book import LiveQuoteBook
from travik_mod_morvane_data.quote_cache import QuoteCache

STOCK = Instrument({"order_book_id": "000001.XSHE", "symbol": "S1", "type": "CS", "exchange": "XSHE"})
NOW = datetime.datetime(2025, 12, 2, 10, 0, 0)
SNAPSHOT = {"last": 10.0, "limit_up": 11.0, "limit_down": 9.0, "datetime": 20251202095900}


def isnan(value):
    return isinstance(value, float) and math.isnan(value)


class Snapshots(AbstractDataSource):
    """Backtest-side data source: tick snapshots a test sets."""

    def __init__(self):
        self.snapshots = {}
        self.calls = []

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2025-12-01", "2025-12-02"])}

    def get_instruments(self, id_or_syms=None, types=None):
        return [STOCK] if id_or_syms is None or STOCK.order_book_id in id_or_syms else []

    def current_snapshot(self, instrument, frequency, dt):
        self.calls.append((instrument, frequency, dt))
        data = self.snapshots.get(instrument.order_book_id)
        return None if data is None else TickObject(instrument, data)


def tick_event(env, age=datetime.timedelta(0), **fields):
    data = {"datetime": env.calendar_dt - age, "last": 10.5, "limit_up": 11.5, "limit_down": 9.5,
            "asks": [10.6, 10.7], "bids": [10.4, 10.3]}
    data.update(fields)
    env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=env.calendar_dt, trading_dt=env.calendar_dt,
                                      tick=TickObject(STOCK, data)))


@pytest.fixture
def env(host_env):
    host_env.set_data_source(Snapshots())
    host_env.calendar_dt = NOW
    return host_env


@pytest.fixture
def live(env, redis_url, redis_client):
    """(board over a real quote cache, function storing a snapshot)."""
    board = LiveQuoteBook(QuoteCache(redis_url))

    def store(record, order_book_id=STOCK.order_book_id):
        redis_client.set("snapshot:" + order_book_id, json.dumps(record))

    return board, store


def prices(board, order_book_id=STOCK.order_book_id):
    return (board.get_last_price(order_book_id), board.get_limit_up(order_book_id),
            board.get_limit_down(order_book_id))


def test_construction(env, redis_url):
    cache = QuoteCache(redis_url)
    board = LiveQuoteBook(quote_cache=cache)
    assert isinstance(board, AbstractPriceBoard)
    assert board._env is Environment.get_instance() and board._quote_cache is cache
    assert board._tick_board == {} and board._tick_updated_dt == {}
    assert LiveQuoteBook(None)._quote_cache is None


@pytest.mark.parametrize("cache", [False, True])
def test_tick_is_stored_before_earlier_listeners_see_it(env, redis_url, cache):
    seen = []
    env.event_bus.add_listener(EVENT.TICK, lambda event: seen.append(dict(board._tick_board)))
    board = LiveQuoteBook(QuoteCache(redis_url) if cache else None)
    tick_event(env)
    assert list(seen[0]) == [STOCK.order_book_id]
    assert board._tick_updated_dt == {STOCK.order_book_id: NOW}


@pytest.mark.parametrize("age, fresh", [
    (datetime.timedelta(0), True),
    (datetime.timedelta(seconds=5), True),
    (datetime.timedelta(seconds=5, milliseconds=1), False),
    (datetime.timedelta(seconds=5, microseconds=1), False),
    (datetime.timedelta(days=1), False),
    (datetime.timedelta(seconds=-30), True),
])
def test_freshness_rule(live, env, age, fresh):
    board, store = live
    store(SNAPSHOT)
    tick_event(env, age)
    if fresh:
        assert prices(board) == (10.5, 11.5, 9.5)
        assert STOCK.order_book_id in board._tick_board
    else:
        assert prices(board) == (10.0, 11.0, 9.0)
        assert board._tick_board == {} and board._tick_updated_dt == {}


@pytest.mark.parametrize("calendar_dt, fresh", [
    (pd.Timestamp(NOW) + pd.Timedelta(seconds=5), True),
    (pd.Timestamp(NOW) + pd.Timedelta(seconds=5, nanoseconds=1), False),
])
def test_freshness_with_pandas_timestamps(live, env, calendar_dt, fresh):
    board, store = live
    store(SNAPSHOT)
    tick_event(env)
    env.calendar_dt = calendar_dt
    assert board.get_last_price(STOCK.order_book_id) == (10.5 if fresh else 10.0)


@pytest.mark.parametrize("calendar_dt, fresh", [
    (datetime.timedelta.max, False),
    (datetime.timedelta.min, True),
])
def test_freshness_of_ages_beyond_any_datetime_difference(env, calendar_dt, fresh):
    # the age is whatever the subtraction gives; its seconds decide even at the
    # ends of the timedelta range
    board = LiveQuoteBook(DictCache(SNAPSHOT))
    tick = types.SimpleNamespace(order_book_id="A", datetime=datetime.timedelta(0))
    board._on_tick(types.SimpleNamespace(tick=tick))
    env.calendar_dt = calendar_dt
    assert (board._get_last("A") is tick) is fresh


def test_tick_goes_stale_as_time_passes_and_best_quotes_go_with_it(live, env):
    board, store = live
    store(SNAPSHOT)
    tick_event(env)
    assert board.get_a1(STOCK.order_book_id) == 10.6
    env.calendar_dt = NOW + datetime.timedelta(seconds=6)
    # without a lookup the old tick still gives the best quotes
    assert board.get_b1(STOCK.order_book_id) == 10.4
    assert board.get_limit_up(STOCK.order_book_id) == 11.0
    assert board.get_a1(STOCK.order_book_id) == 0 and board.get_b1(STOCK.order_book_id) == 0
    tick_event(env, last=12.0)
    assert board.get_last_price(STOCK.order_book_id) == 12.0
    assert board.get_a1(STOCK.order_book_id) == 10.6


def test_best_quotes_ignore_age_until_a_lookup(live, env):
    board, _ = live
    tick_event(env)
    env.calendar_dt = NOW + datetime.timedelta(days=3)
    assert (board.get_a1(STOCK.order_book_id), board.get_b1(STOCK.order_book_id)) == (10.6, 10.4)


@pytest.mark.parametrize("asks", [[], None])
def test_best_quotes_fall_back_to_integer_zero(live, env, asks):
    board, _ = live
    assert board.get_a1("600000.XSHG") == 0 and type(board.get_b1("600000.XSHG")) is int
    tick_event(env, asks=asks, bids=asks)
    for value in (board.get_a1(STOCK.order_book_id), board.get_b1(STOCK.order_book_id)):
        assert value == 0 and type(value) is int


def test_other_errors_of_the_best_quotes_reach_the_caller(live, env):
    board, _ = live

    class Broken:
        @property
        def asks(self):
            raise ValueError("broken tick")

    board._tick_board["X"] = Broken()
    with pytest.raises(ValueError, match="broken tick"):
        board.get_a1("X")


def test_older_tick_still_replaces(live, env):
    board, _ = live
    tick_event(env, last=11.0)
    tick_event(env, age=datetime.timedelta(seconds=2), last=10.0)
    assert board.get_last_price(STOCK.order_book_id) == 10.0
    assert board._tick_updated_dt[STOCK.order_book_id] == NOW - datetime.timedelta(seconds=2)


@pytest.mark.parametrize("snapshot, expected", [
    (None, (None, None, None)),
    ({"last": 10.0, "limit_down": 9.0}, (10.0, None, 9.0)),
    ({"limit_up": 11.0, "limit_down": 9.0}, (None, 11.0, 9.0)),
    ({"last": 0, "limit_up": 0.0, "limit_down": 0.0}, (0, 0.0, 0.0)),
])
def test_snapshot_answers(live, snapshot, expected):
    board, store = live
    if snapshot is not None:
        store(snapshot)
    got = prices(board)
    for value, want in zip(got, expected):
        assert isnan(value) if want is None else (value == want and type(value) is type(want))


def test_snapshot_is_read_again_on_every_lookup(live):
    board, store = live
    store(SNAPSHOT)
    assert board.get_last_price(STOCK.order_book_id) == 10.0
    store(dict(SNAPSHOT, last=10.2))
    assert board.get_last_price(STOCK.order_book_id) == 10.2


class DictCache:
    """A quote cache answering fixed records; get_snapshot may raise."""

    def __init__(self, record=None, error=None):
        self.record, self.error = record, error

    def get_snapshot(self, order_book_id):
        if self.error is not None:
            raise self.error
        return self.record


def test_empty_snapshot_gives_nan_everywhere(env):
    assert all(isnan(v) for v in prices(LiveQuoteBook(DictCache({}))))


def test_missing_key_from_the_lookup(env):
    # the limits absorb a KeyError from the lookup; the last price lets it through
    board = LiveQuoteBook(DictCache(error=KeyError("snap")))
    assert isnan(board.get_limit_up("A")) and isnan(board.get_limit_down("A"))
    with pytest.raises(KeyError):
        board.get_last_price("A")


def test_redis_errors_reach_the_caller(env):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    board = LiveQuoteBook(QuoteCache("redis://127.0.0.1:{}/0".format(port)))
    import redis
    for op in (board.get_last_price, board.get_limit_up, board.get_limit_down):
        with pytest.raises(redis.exceptions.ConnectionError):
            op(STOCK.order_book_id)
    assert board.get_a1(STOCK.order_book_id) == 0


def test_backtest_reads_the_data_source_tick_snapshot(env):
    board = LiveQuoteBook(None)
    source = env.data_source
    source.snapshots[STOCK.order_book_id] = dict(SNAPSHOT)
    tick_event(env, last=99.0)
    assert prices(board) == (10.0, 11.0, 9.0)
    assert source.calls[0] == (STOCK, "tick", NOW)
    # entries of tick events are kept and used only for the best quotes
    env.calendar_dt = NOW + datetime.timedelta(days=1)
    assert board.get_a1(STOCK.order_book_id) == 10.6
    board.get_last_price(STOCK.order_book_id)
    assert source.calls[-1] == (STOCK, "tick", NOW + datetime.timedelta(days=1))
    assert STOCK.order_book_id in board._tick_board


def test_backtest_without_snapshot_reads_nan_dict(env):
    board = LiveQuoteBook(None)
    record = board._get_last(STOCK.order_book_id)
    assert isinstance(record, TickObject) and record._tick_dict is NANDict
    assert record.instrument is STOCK
    assert all(isnan(v) for v in prices(board))


def test_python_subclass_initialises_through_super(env):
    class Board(LiveQuoteBook):
        def __init__(self, quote_cache):
            super().__init__(quote_cache)
            self.extra = True

        def _get_last(self, order_book_id):
            return {"last": 1.25}

    board = Board(None)
    assert board.extra and board._tick_board == {}
    assert board.get_last_price("A") == 1.25 and isnan(board.get_limit_up("A"))


def _patch_setattr(board, fn):
    board._get_last = fn


def _patch_vars(board, fn):
    vars(board)["_get_last"] = fn


def _patch_mock(board, fn):
    from unittest import mock
    patcher = mock.patch.object(board, "_get_last", fn)
    patcher.start()
    return patcher


# Before the class is patched below: a changed class never takes the shortcut again.
@pytest.mark.parametrize("patch", [_patch_setattr, _patch_vars, _patch_mock])
def test_lookup_replaced_on_the_instance_is_honoured_until_removed(env, patch):
    board = LiveQuoteBook(DictCache(dict(SNAPSHOT)))
    other = LiveQuoteBook(DictCache(dict(SNAPSHOT)))
    assert prices(board) == (10.0, 11.0, 9.0)
    patcher = patch(board, lambda order_book_id: {"last": 42.0, "limit_up": 43.0})
    assert prices(board)[:2] == (42.0, 43.0) and isnan(prices(board)[2])
    assert prices(other) == (10.0, 11.0, 9.0)
    if patcher is not None:
        patcher.stop()
    else:
        del board._get_last
    assert prices(board) == (10.0, 11.0, 9.0)


def _namespace_read(board):
    vars(board)


def _namespace_replaced(board):
    board.__dict__ = dict(board.__dict__)


def _namespace_overfull(board):
    for i in range(40):
        setattr(board, "extra%d" % i, i)


# The ways an instance's attributes can be laid out: inline, in a dict made
# on demand, in a dict of its own, past what the class's shared keys hold.
NAMESPACES = [lambda board: None, _namespace_read, _namespace_replaced, _namespace_overfull]


@pytest.mark.parametrize("namespace", NAMESPACES, ids=["inline", "read", "replaced", "overfull"])
def test_instance_attributes_are_honoured_in_every_namespace_layout(env, namespace):
    board = LiveQuoteBook(DictCache(dict(SNAPSHOT)))
    namespace(board)
    assert prices(board) == (10.0, 11.0, 9.0)
    board._get_last = lambda order_book_id: {"last": 42.0}
    assert board.get_last_price(STOCK.order_book_id) == 42.0
    del board._get_last
    board._quote_cache = DictCache({"last": 7.0, "limit_up": 8.0, "limit_down": 6.0})
    assert prices(board) == (7.0, 8.0, 6.0)
    del board._quote_cache
    with pytest.raises(AttributeError, match="'LiveQuoteBook' object has no attribute '_quote_cache'"):
        board.get_last_price(STOCK.order_book_id)


# In a fresh process the class has never seen the name, so the instance keeps
# the caller's own str object (equal to the method's name, not the same one).
FIRST_PATCH_BY_AN_EQUAL_NAME = """
from travik.environment import Environment
from travik_mod_morvane_data.live_quote_book import LiveQuoteBook
Environment({"base": {"frequency": "tick"}})
board = LiveQuoteBook(type("Cache", (), {"get_snapshot": lambda self, oid: {"last": 1.0}})())
name = "".join(["_get", "_last"])
vars(board)[name] = lambda oid: {"last": 42.0}
print(next(key for key in vars(board) if key == name) is name, board.get_last_price("A"))
"""


def test_first_patch_by_an_equal_name_is_honoured():
    run = subprocess.run([sys.executable, "-c", FIRST_PATCH_BY_AN_EQUAL_NAME], capture_output=True, text=True)
    assert run.stdout.split() == ["True", "42.0"], run.stderr


# A key that collides with "_get_last" and replaces the instance's dict when
# compared: the lookup must outlive the dict it started in, as Python's does.
DICT_REWRITTEN_MID_LOOKUP = """
import sys
from travik.environment import Environment
from travik_mod_morvane_data.live_quote_book import LiveQuoteBook
Environment({"base": {"frequency": "tick"}})


class Filler:
    __slots__ = ("a", "b", "c", "d")  # a dict's size: takes the freed one's memory


kept = []


class Rewrites:
    def __init__(self, owner):
        self.owner = owner

    def __hash__(self):
        return hash("_get_last")

    def __eq__(self, other):
        owner, self.owner = self.owner, None
        if owner is not None:
            owner.__dict__ = {k: v for k, v in vars(owner).items() if k is not self}
            for _ in range(8):
                kept.append(Filler())
                kept[-1].a = kept[-1].b = kept[-1].c = kept[-1].d = kept
        return False


class Twin:
    def __init__(self):
        self.price = 1.0

    def _get_last(self, order_book_id):
        return {"last": self.price}

    def get_last_price(self, order_book_id):
        return self._get_last(order_book_id)["last"]


cache = type("Cache", (), {"get_snapshot": lambda self, oid: {"last": 1.0}})()
make = Twin if sys.argv[1] == "twin" else lambda: LiveQuoteBook(cache)
seen = set()
for _ in range(100):
    board = make()
    vars(board)[Rewrites(board)] = 0
    seen.add(board.get_last_price("A"))
    del board
print(sorted(seen))
"""


@pytest.mark.parametrize("kind", ["twin", "compiled"])
def test_key_that_rewrites_the_instance_dict_mid_lookup(kind):
    run = subprocess.run([sys.executable, "-c", DICT_REWRITTEN_MID_LOOKUP, kind],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "[1.0]"), run.stderr[-2000:]


def test_lookup_replaced_on_the_class_is_honoured(env, monkeypatch):
    board = LiveQuoteBook(DictCache(dict(SNAPSHOT)))
    assert prices(board) == (10.0, 11.0, 9.0)
    monkeypatch.setattr(LiveQuoteBook, "_get_last", lambda self, order_book_id: {"last": 2.5, "limit_up": 3.0})
    assert prices(board)[:2] == (2.5, 3.0) and isnan(prices(board)[2])


def test_attribute_made_a_property_on_the_class_wins_over_the_instance(env, monkeypatch):
    board = LiveQuoteBook(DictCache(dict(SNAPSHOT)))
    monkeypatch.setattr(LiveQuoteBook, "_quote_cache", property(lambda self: DictCache({"last": 5.0})), raising=False)
    assert board.get_last_price(STOCK.order_book_id) == 5.0
