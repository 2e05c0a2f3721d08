import pytest

from travik.core.events import EVENT, Event, EventBus
from travik.utils.functools import lru_cache


class Store:
    def __init__(self, answers):
        self.calls = []
        self.answers = answers

    @lru_cache(2)
    def lookup(self, key):
        self.calls.append(key)
        answer = self.answers[key]
        if isinstance(answer, Exception):
            raise answer
        return answer


def test_lru_cache_keeps_none_and_keys_on_the_object():
    a, b = Store({"x": None}), Store({"x": 1})
    assert a.lookup("x") is None and a.lookup("x") is None
    assert b.lookup("x") == 1
    assert a.calls == ["x"] and b.calls == ["x"]
    Store.lookup.cache_clear()
    a.lookup("x")
    assert a.calls == ["x", "x"]


def test_lru_cache_does_not_keep_exceptions():
    s = Store({"bad": KeyError("bad")})
    for _ in range(2):
        with pytest.raises(KeyError):
            s.lookup("bad")
    assert s.calls == ["bad", "bad"]


def test_lru_cache_evicts_least_recently_used_and_none_is_unbounded():
    s = Store({k: k for k in "abc"})
    s.lookup("a"), s.lookup("b"), s.lookup("a"), s.lookup("c"), s.lookup("a"), s.lookup("b")
    assert s.calls == ["a", "b", "c", "b"]

    calls = []

    @lru_cache(None)
    def square(x):
        calls.append(x)
        return x * x

    for x in list(range(300)) * 2:
        square(x)
    assert len(calls) == 300


def test_event_keeps_keyword_arguments_as_attributes():
    e = Event(EVENT.TICK, calendar_dt=1, trading_dt=2, tick="t")
    assert (e.event_type, e.calendar_dt, e.trading_dt, e.tick) == (EVENT.TICK, 1, 2, "t")


def test_listeners_run_in_order_prepend_first_and_true_stops():
    bus, seen = EventBus(), []
    bus.add_listener(EVENT.TICK, lambda e: seen.append("first"))
    bus.add_listener(EVENT.TICK, lambda e: seen.append("second") or True)
    bus.add_listener(EVENT.TICK, lambda e: seen.append("third"))
    bus.prepend_listener(EVENT.TICK, lambda e: seen.append("board"))
    bus.add_listener(EVENT.BAR, lambda e: seen.append("bar"))
    bus.publish_event(Event(EVENT.TICK))
    assert seen == ["board", "first", "second"]


def test_universe_change_is_published_once(env):
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: seen.append(e.universe))
    env.update_universe(["RB2405"])
    env.update_universe({"RB2405"})
    assert seen == [{"RB2405"}]
    universe = env.get_universe()
    universe.add("IF2401")
    assert env.get_universe() == {"RB2405"}
