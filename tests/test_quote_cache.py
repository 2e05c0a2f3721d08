"""QuoteCache and its retrying Redis client, against a real redis-server."""
import math
import threading
import time

import pytest
import redis
import simplejson

from travik_mod_morvane_data import quote_cache
from travik_mod_morvane_data.quote_cache import QuoteCache, Redis


def dumps(record):
    return simplejson.dumps(record).encode()


@pytest.fixture
def cache(redis_url):
    return QuoteCache(redis_url)


def command_calls(client):
    stats = client.info("commandstats")
    return {k[len("cmdstat_"):]: v["calls"] for k, v in stats.items()}


def reset_stats(client):
    client.config_resetstat()


# ---------------------------------------------------------------- layout reads

BARS = [{"datetime": 20240102093100 + i * 100, "close": 10.0 + i} for i in range(3)]


@pytest.mark.parametrize("stored, op, args, expected", [
    ([], "get_current_bar", (), None),
    (BARS[:1], "get_current_bar", (), BARS[0]),
    (BARS, "get_current_bar", (), BARS[2]),
    (BARS[:2], "history", (3,), BARS[:2]),
    (BARS, "history", (2,), BARS[1:]),
    (BARS, "history", (0,), BARS),
    ([], "history", (5,), []),
    (BARS, "history", (1,), BARS[2:]),
])
def test_bar_list_reads(cache, redis_client, stored, op, args, expected):
    for bar in stored:
        redis_client.rpush("RB2405", dumps(bar))
    assert getattr(cache, op)("RB2405", *args) == expected


def test_history_ticks_reads_the_tick_list_not_the_bar_list(cache, redis_client):
    redis_client.rpush("000001.XSHE", dumps({"kind": "bar"}))
    ticks = [{"datetime": 20240102093000000 + i, "last": 1.0 + i} for i in range(7)]
    redis_client.rpush("tick_000001.XSHE", *[dumps(t) for t in ticks])
    assert cache.history_ticks("000001.XSHE", 5) == ticks[2:]
    assert cache.history_ticks(order_book_id="000001.XSHE", count=0) == ticks
    assert cache.history_ticks("600000.XSHG", 5) == []


@pytest.mark.parametrize("stored, expected", [
    ({"last": 1.5, "ask": [2.0], "bid": [1.0]},
     {"last": 1.5, "ask": [2.0], "bid": [1.0], "asks": [2.0], "bids": [1.0], "ask_vols": [], "bid_vols": []}),
    ({"last": 1.5},
     {"last": 1.5, "asks": [], "bids": [], "ask_vols": [], "bid_vols": []}),
    ({"asks": [3.0], "ask": [2.0], "ask_vols": [5], "ask_vol": [6], "bid_vol": [7]},
     {"asks": [3.0], "ask": [2.0], "ask_vols": [5], "ask_vol": [6], "bid_vol": [7], "bids": [], "bid_vols": [7]}),
    ({"asks": None, "bids": [], "ask": [1.0], "bid": [2.0]},
     {"asks": None, "bids": [], "ask": [1.0], "bid": [2.0], "ask_vols": [], "bid_vols": []}),
])
def test_snapshot_order_book_keys(cache, redis_client, stored, expected):
    redis_client.set("snapshot:IF2401", dumps(stored))
    got = cache.get_snapshot("IF2401")
    assert got == expected
    assert list(got)[:len(stored)] == list(stored)


def test_snapshot_empty_lists_are_distinct_objects(cache, redis_client):
    redis_client.set("snapshot:IF2401", b"{}")
    got = cache.get_snapshot("IF2401")
    got["asks"].append(1)
    assert got["bids"] == [] and cache.get_snapshot("IF2401")["asks"] == []


def test_missing_snapshot_is_none(cache, redis_client):
    redis_client.set("snapshot:OTHER", b"{}")
    assert cache.get_snapshot("IF2401") is None


def test_snapshot_prefix_is_read_through_the_class(cache, redis_client, monkeypatch):
    redis_client.set("snap/IF2401", b'{"last": 2}')
    cache.snapshot_prefix = "ignored:"
    monkeypatch.setattr(QuoteCache, "snapshot_prefix", "snap/")
    assert cache.get_snapshot("IF2401")["last"] == 2


@pytest.mark.parametrize("stored, expected", [
    (None, math.nan),
    ({"OTHER": b"1.0"}, math.nan),
    ({"IF2401": b"85.5"}, 85.5),
    ({"IF2401": b" 3120\n"}, 3120.0),
    ({"IF2401": b"-1e3"}, -1000.0),
    ({"IF2401": b"inf"}, math.inf),
])
def test_settle_price(cache, redis_client, stored, expected):
    if stored:
        redis_client.hset("settlement", mapping=stored)
    got = cache.get_settle_price("IF2401")
    assert type(got) is float
    assert got == expected or (math.isnan(expected) and math.isnan(got))


def test_settle_price_not_a_number(cache, redis_client):
    redis_client.hset("settlement", "IF2401", b'"85.5"')
    with pytest.raises(ValueError):
        cache.get_settle_price("IF2401")


# ---------------------------------------------------------------- decoding

PAYLOADS = [
    b'{"a": 1, "b": [1.5, null, true], "c": {"d": "\\u4e2d"}}',
    b'{"big": 123456789012345678901234567890, "e": 1e400, "f": -0.0, "g": 2E-3}',
    '{"name": "螺纹钢"}'.encode(),
    b'  {"padded": 1}\n',
    b'\xef\xbb\xbf{"bom": 1}',
    b'{"nan": NaN, "inf": -Infinity}',
    b'[1, 2]',
    b'{"a": 1} x',
    b'{"a": }',
    b'',
    b'{"a": "\xff"}',
    '{"a": "é"}'.encode("latin-1"),
]


def reference(raw):
    """What strict UTF-8 decoding plus simplejson.loads make of raw bytes."""
    try:
        return "ok", simplejson.loads(raw.decode("utf-8"))
    except Exception as exc:
        return "error", type(exc)


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:
        return "error", type(exc)


@pytest.mark.parametrize("raw", PAYLOADS)
def test_records_decode_like_strict_utf8_then_simplejson(cache, redis_client, raw):
    redis_client.rpush("X", raw)
    redis_client.rpush("tick_X", b'{"ok": 1}', raw)
    kind, want = reference(raw)
    got_bar = outcome(lambda: cache.get_current_bar("X"))
    got_list = outcome(lambda: cache.history("X", 1))
    got_ticks = outcome(lambda: cache.history_ticks("X", 2))
    if kind == "ok":
        assert got_bar == ("ok", want) and got_list == ("ok", [want])
        assert got_ticks == ("ok", [{"ok": 1}, want])
        assert repr(got_bar[1]) == repr(want)
    else:
        assert issubclass(want, ValueError)
        assert got_bar == got_list == got_ticks == ("error", want)


@pytest.mark.parametrize("raw", [b"[1, 2]", b"3", b"null", b'"text"'])
def test_snapshot_that_is_not_an_object_fails(cache, redis_client, raw):
    redis_client.set("snapshot:X", raw)
    with pytest.raises(TypeError):
        cache.get_snapshot("X")


# ---------------------------------------------------------------- construction

# The library takes the URL's value as text, so "False" turns decoding on too.
@pytest.mark.parametrize("query", ["?decode_responses=True", "?decode_responses=yes",
                                   "?decode_responses=False"])
def test_url_asking_for_decoded_replies_is_refused(redis_url, query):
    with pytest.raises(ValueError, match="decode_responses"):
        QuoteCache(redis_url + query)


def test_construction_makes_the_retrying_client(redis_url):
    cache = QuoteCache(redis_url=redis_url + "?socket_timeout=5")
    assert type(cache._redis) is Redis
    assert isinstance(cache._redis, redis.client.Redis)
    assert quote_cache.json is simplejson
    assert math.isnan(quote_cache.np.nan)


def test_python_subclass_initialises_through_super(redis_url, redis_client):
    class Cache(QuoteCache):
        def __init__(self, url):
            super().__init__(url)
            self.extra = True

    redis_client.rpush("A", b'{"x": 1}')
    sub = Cache(redis_url)
    assert sub.extra and sub.get_current_bar("A") == {"x": 1}


@pytest.mark.parametrize("op, args, command", [
    ("get_current_bar", ("A",), "lindex"),
    ("history", ("A", 10), "lrange"),
    ("history_ticks", ("A", 10), "lrange"),
    ("get_snapshot", ("A",), "get"),
    ("get_settle_price", ("A",), "hget"),
])
def test_one_command_per_read(cache, redis_client, op, args, command):
    cache.get_current_bar("warm-up")
    reset_stats(redis_client)
    getattr(cache, op)(*args)
    calls = command_calls(redis_client)
    calls.pop("info", None)
    calls.pop("config|resetstat", None)
    assert calls == {command: 1}


# ---------------------------------------------------------------- retrying client

class PoolRecorder:
    """Records the pool's get_connection and release calls, passing them on."""

    def __init__(self, pool, monkeypatch, fail_release=False):
        self.events = []
        get_connection, release = pool.get_connection, pool.release

        def recording_get(*a, **kw):
            conn = get_connection(*a, **kw)
            self.events.append(("get", conn))
            return conn

        def recording_release(conn):
            self.events.append(("release", conn))
            release(conn)
            if fail_release:
                raise RuntimeError("release failed")

        monkeypatch.setattr(pool, "get_connection", recording_get)
        monkeypatch.setattr(pool, "release", recording_release)

    def balanced(self):
        gets = [c for e, c in self.events if e == "get"]
        releases = [c for e, c in self.events if e == "release"]
        return gets == releases and len(gets) >= 1


def client_ids(admin, command):
    return [c["id"] for c in admin.client_list() if c["cmd"] == command]


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)


class Blocked:
    """Runs a BLPOP through the client on a thread; the test acts on the server meanwhile."""

    def __init__(self, client, admin):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(client,))
        self.thread.start()
        wait_for(lambda: client_ids(admin, "blpop"))

    def _run(self, client):
        try:
            self.result = client.blpop(["q"], timeout=20)
        except Exception as exc:
            self.error = exc

    def join(self):
        self.thread.join(30)
        assert not self.thread.is_alive()


def test_connection_killed_between_commands_next_command_answered(cache, redis_client, monkeypatch):
    redis_client.rpush("A", b'{"n": 1}')
    assert cache.get_current_bar("A") == {"n": 1}
    recorder = PoolRecorder(cache._redis.connection_pool, monkeypatch)
    assert redis_client.client_kill_filter(_type="normal", skipme=True) >= 1
    assert cache.get_current_bar("A") == {"n": 1}
    assert recorder.balanced()


def test_connection_dropped_after_the_pool_handed_it_out_is_resent(cache, redis_client, monkeypatch):
    # The pool itself replaces a connection that was closed while idle in it,
    # so the drop has to land after the pool's check to reach the resend.
    redis_client.rpush("A", b'{"n": 1}')
    assert cache.get_current_bar("A") == {"n": 1}
    pool = cache._redis.connection_pool
    get_connection = pool.get_connection

    def get_then_drop(*a, **kw):
        conn = get_connection(*a, **kw)
        assert redis_client.client_kill_filter(_type="normal", skipme=True) == 1
        return conn

    monkeypatch.setattr(pool, "get_connection", get_then_drop)
    recorder = PoolRecorder(pool, monkeypatch)
    reset_stats(redis_client)
    assert cache.get_current_bar("A") == {"n": 1}
    assert command_calls(redis_client)["lindex"] == 1
    assert redis_client.info("stats")["total_connections_received"] == 1
    assert recorder.balanced() and len(recorder.events) == 2


def test_connection_dropped_during_a_command_is_resent_once(cache, redis_client, monkeypatch):
    recorder = PoolRecorder(cache._redis.connection_pool, monkeypatch)
    reset_stats(redis_client)
    blocked = Blocked(cache._redis, redis_client)
    first = client_ids(redis_client, "blpop")[0]
    redis_client.client_kill_filter(_id=first)
    wait_for(lambda: [i for i in client_ids(redis_client, "blpop") if i != first])
    redis_client.rpush("q", b"v")
    blocked.join()
    assert blocked.error is None and blocked.result == (b"q", b"v")
    assert command_calls(redis_client)["blpop"] == 2
    assert recorder.balanced() and len(recorder.events) == 2


def test_server_down_second_failure_reaches_caller_connection_released(
        redis_server, cache, redis_client, monkeypatch):
    recorder = PoolRecorder(cache._redis.connection_pool, monkeypatch)
    blocked = Blocked(cache._redis, redis_client)
    redis_server.stop()
    blocked.join()
    assert isinstance(blocked.error, redis.ConnectionError)
    assert "connecting" in str(blocked.error)
    assert recorder.balanced() and len(recorder.events) == 2


def test_server_error_is_sent_twice_then_reaches_caller(cache, redis_client, monkeypatch):
    redis_client.rpush("snapshot:L", b"{}")
    recorder = PoolRecorder(cache._redis.connection_pool, monkeypatch)
    reset_stats(redis_client)
    with pytest.raises(redis.ResponseError, match="WRONGTYPE"):
        cache.get_snapshot("L")
    assert command_calls(redis_client)["get"] == 2
    assert recorder.balanced() and len(recorder.events) == 2


def test_other_errors_are_not_retried_and_release(cache, redis_client, monkeypatch):
    def converter(reply, **options):
        raise KeyError("converting")

    cache._redis.set_response_callback("GET", converter)
    recorder = PoolRecorder(cache._redis.connection_pool, monkeypatch)
    reset_stats(redis_client)
    with pytest.raises(KeyError, match="converting"):
        cache._redis.get("k")
    assert command_calls(redis_client)["get"] == 1
    assert recorder.balanced()


def test_no_command_name_takes_no_connection(cache, monkeypatch):
    recorder = PoolRecorder(cache._redis.connection_pool, monkeypatch)
    with pytest.raises(IndexError):
        cache._redis.execute_command()
    assert recorder.events == []


def test_failing_release_is_what_the_caller_sees(cache, redis_client, monkeypatch):
    redis_client.rpush("snapshot:L", b"{}")
    PoolRecorder(cache._redis.connection_pool, monkeypatch, fail_release=True)
    with pytest.raises(RuntimeError, match="release failed"):
        cache.get_current_bar("A")
    with pytest.raises(RuntimeError, match="release failed") as info:
        cache.get_snapshot("L")
    assert isinstance(info.value.__context__, redis.ResponseError)


def test_plain_client_options_pass_through(cache, redis_client):
    redis_client.set("k", b"v")
    assert cache._redis.get("k") == b"v"
    assert cache._redis.exists("k", "missing") == 1
    assert cache._redis.ping() is True
