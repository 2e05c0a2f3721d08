"""Tick event source: a burst of ticks on many channels to its tick events, on loopback.

Run: .venv/bin/python bench/bench_live_tick_pacer.py [--quick]
Starts its own redis-server on a free loopback port. Each round publishes K
ticks on each of U tick channels plus one "open_auction" clock message (it
yields nothing and keeps the clock read from waiting), then times the U tick
events, one per instrument. The baseline is the same pass written the plain
redis-py way in Python: drain both handles, keep the newest text per channel,
json.loads, convert the datetime, trading-datetime and trading-hours checks,
closing window, book keys, TickObject and Event.
"""
import argparse
import datetime as dt
import functools
import json
import statistics
import threading
import time

import redis
from dateutil.parser import parse

from korvoc import testing
from travik.const import RUN_TYPE
from travik.core.events import EVENT, Event
from travik.environment import Environment
from travik.model.tick import TickObject
from travik.utils.datetime_func import convert_ms_int_to_datetime
from travik.utils.logger import system_log
from travik.utils.trading_period import TimeRange, is_trading

from travik_mod_morvane_data import live_tick_pacer as ltp
from travik_mod_morvane_data.live_bar_pacer import LiveBarPacer

from _common import CalendarSource, redis_server

CHANNEL = "market_event"
CLOCK = "open_auction 2024-01-05T09:25:00"
BOOK_KEYS = (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"), ("bid_vols", "bid_vol"))


def make_env(universe):
    env = Environment({"base": {"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "tick",
                                "accounts": {"STOCK": 1000000}}, "mod": {}})
    env.set_data_source(CalendarSource())
    env.update_universe(universe)
    return env


# ---------------------------------------------------------------- the plain Python pass

@functools.lru_cache(128)
def python_periods(order_book_id):
    import korvoc
    out = []
    for part in korvoc.get_trading_hours(order_book_id, frequency="tick").replace("-", ":").split(","):
        sh, sm, eh, em = map(int, part.split(":"))
        start, end = dt.time(sh, sm), dt.time(eh, em)
        if start > end:
            out += [TimeRange(start, dt.time(23, 59)), TimeRange(dt.time(0, 0), end)]
        else:
            out.append(TimeRange(start, end))
    return out


def python_datetime(date, time_):
    return dt.datetime(date // 10000, date % 10000 // 100, date % 100, time_ // 10000000,
                       time_ % 10000000 // 100000, time_ % 100000 // 1000, time_ % 1000 * 1000)


def python_loop(client, env):
    bar_ps, tick_ps = client.pubsub(), client.pubsub()
    bar_ps.subscribe(CHANNEL)
    for i in env.get_universe():
        tick_ps.subscribe("tick_" + i)
    lo, hi = dt.time(14, 57), dt.time(15, 0)
    while True:
        batch = []
        m = bar_ps.get_message(ignore_subscribe_messages=True, timeout=0.01)
        while m is not None:
            system_log.debug("redis msg {}".format(m))
            batch.append(m["data"].decode("utf-8"))
            m = bar_ps.get_message(ignore_subscribe_messages=True)
        for text in LiveBarPacer._filter_bars(batch):
            name, word = text.split()
            calendar_dt = parse(word)
            Environment.get_instance().data_proxy.get_trading_dt(calendar_dt)
        ticks = {}
        m = tick_ps.get_message(ignore_subscribe_messages=True, timeout=0.1)
        while m is not None:
            system_log.debug("redis msg {}".format(m))
            ticks.setdefault(m["channel"].decode("utf-8"), []).append(m["data"].decode("utf-8"))
            m = tick_ps.get_message(ignore_subscribe_messages=True)
        for channel, texts in ticks.items():
            order_book_id, record = channel[5:], json.loads(texts[-1])
            try:
                calendar_dt = python_datetime(record["date"], record["time"])
            except KeyError:
                calendar_dt = convert_ms_int_to_datetime(record["datetime"])
            proxy = Environment.get_instance().data_proxy
            trading_dt = proxy.get_trading_dt(calendar_dt)
            if not is_trading(calendar_dt, python_periods(order_book_id)):
                continue
            if order_book_id.endswith((".XSHE", ".XSHG")) and lo <= calendar_dt.time() <= hi:
                continue
            record["datetime"] = calendar_dt
            for key, alt in BOOK_KEYS:
                if key not in record:
                    record[key] = record.get(alt, [])
            yield Event(EVENT.TICK, calendar_dt=calendar_dt, trading_dt=trading_dt,
                        tick=TickObject(proxy.instruments(order_book_id), record))


# ---------------------------------------------------------------- measuring

def first_item(gen, url, channels):
    def publish_first():
        c = redis.Redis.from_url(url)
        for ch in [CHANNEL] + channels:
            while c.pubsub_numsub(ch)[0][1] == 0:
                time.sleep(0.005)
        c.publish(channels[0], json.dumps({"date": 20240105, "time": 100000000, "last": 1.0}))
        c.close()
    t = threading.Thread(target=publish_first)
    t.start()
    next(gen)
    t.join()


def burst(publisher, ids, per_id, k):
    pipe = publisher.pipeline(transaction=False)
    for j in range(per_id):
        for i in ids:
            ms = (k * per_id + j) % 60000
            pipe.publish("tick_" + i, json.dumps({
                "date": 20240105, "time": 100000000 + ms // 1000 * 1000 + ms % 1000, "last": 10.0 + j,
                "ask": [10.01, 10.02], "bid": [9.99, 9.98], "ask_vol": [100, 200], "bid_vol": [300, 400],
                "volume": 1000.0 * j}))
    pipe.publish(CHANNEL, CLOCK)
    pipe.execute()
    publisher.ping()
    time.sleep(0.02)  # every message is on the subscriber's socket before the clock starts


def rounds_of(gen, publisher, ids, per_id, n):
    out = []
    for k in range(n):
        burst(publisher, ids, per_id, k)
        t0 = time.perf_counter()
        for _ in ids:
            next(gen)
        out.append(time.perf_counter() - t0)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="tiny sizes, to keep the benchmark working")
    args = p.parse_args()
    n_ids, per_id, warm, n = (5, 3, 1, 3) if args.quick else (100, 20, 3, 20)

    ids = ["{:06d}.XSHE".format(k + 1) for k in range(n_ids)]
    channels = ["tick_" + i for i in ids]
    testing.set_handler("get_trading_hours", lambda oid, frequency="1m": "09:30-11:30,13:00-15:00")
    with redis_server() as port:
        try:
            url = "redis://127.0.0.1:{}/0".format(port)
            make_env(ids)
            publisher = redis.Redis.from_url(url)

            pacer = ltp.LiveTickPacer(url, system_log)
            ours = pacer.events(None, None, "tick")
            first_item(ours, url, channels)
            rounds_of(ours, publisher, ids, per_id, warm)
            ours_t = rounds_of(ours, publisher, ids, per_id, n)
            del ours, pacer

            plain = python_loop(redis.Redis.from_url(url), Environment.get_instance())
            first_item(plain, url, channels)
            rounds_of(plain, publisher, ids, per_id, warm)
            base_t = rounds_of(plain, publisher, ids, per_id, n)
            plain.close()

            om, bm = statistics.median(ours_t), statistics.median(base_t)
            print("burst: {} channels x {} ticks + 1 clock message, {} rounds".format(n_ids, per_id, n))
            print("{:<30}{:>12}{:>12}{:>9}".format("case", "ours ms", "python ms", "ratio"))
            print("{:<30}{:>12.2f}{:>12.2f}{:>9.2f}".format("burst -> all tick events", om * 1e3, bm * 1e3, om / bm))
            print("{:<30}{:>12.1f}{:>12.1f}".format("per message us", om * 1e6 / (n_ids * per_id + 1),
                                                    bm * 1e6 / (n_ids * per_id + 1)))
        finally:
            testing.reset()


if __name__ == "__main__":
    main()
