"""Minute event source: latency from PUBLISH to the yielded event, on loopback.

Run: .venv/bin/python bench/bench_live_bar_pacer.py [--quick]
Starts its own redis-server on a free loopback port. For each message the
benchmark stamps the time, publishes one bar clock message from a second
client and takes the next item of the loop under test; delays are off. The
baseline is a bare redis-py subscriber loop that only reads and decodes.
Prints median and 99th percentile for both, the ratio and what we add; the
target is a median at most 2.0x the bare loop's (stretch: 1.6x).
"""
import argparse
import datetime as dt
import statistics
import threading
import time
import types

import redis

from travik.const import RUN_TYPE
from travik.environment import Environment

from travik_mod_morvane_data import live_bar_pacer as lbp

from _common import CalendarSource, redis_server

CHANNEL = "market_event"
STOCK = "000001.XSHE"


def make_env():
    env = Environment({"base": {"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "1m",
                                "accounts": {"STOCK": 1000000}}, "mod": {}})
    env.set_data_source(CalendarSource())
    env.update_universe({STOCK})
    return env


def bar_texts(n):
    start = dt.datetime(2024, 1, 5, 9, 31)
    out = []
    for k in range(n):
        t = start + dt.timedelta(minutes=k % 119)  # stays inside the morning session
        out.append("bar " + t.strftime("%Y-%m-%dT%H:%M:%S"))
    return out


def bare_loop(client):
    ps = client.pubsub()
    ps.subscribe(CHANNEL)
    while True:
        m = ps.get_message(ignore_subscribe_messages=True, timeout=60)
        if m is not None:
            yield m["data"].decode("utf-8")


def first_item(gen, url):
    """Starts a loop: its first item comes once the subscription exists."""
    def publish_first():
        c = redis.Redis.from_url(url)
        while c.pubsub_numsub(CHANNEL)[0][1] == 0:
            time.sleep(0.005)
        c.publish(CHANNEL, "open_auction 2024-01-05T09:25:00")
        c.close()
    t = threading.Thread(target=publish_first)
    t.start()
    next(gen)
    t.join()


def latencies(gen, publisher, texts):
    out = []
    for text in texts:
        t0 = time.perf_counter()
        publisher.publish(CHANNEL, text)
        next(gen)
        out.append(time.perf_counter() - t0)
    return out


def summary(values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]
    return statistics.median(values), p99


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="tiny sizes, to keep the benchmark working")
    args = p.parse_args()
    n, warm, rounds = (30, 5, 1) if args.quick else (400, 50, 3)

    # Delays off: the bar path never sleeps, but keep the run free of them anyway.
    lbp.time = types.SimpleNamespace(sleep=lambda s: None)
    lbp.random = types.SimpleNamespace(random=lambda: 0.0)

    with redis_server() as port:
        url = "redis://127.0.0.1:{}/0".format(port)
        make_env()
        publisher = redis.Redis.from_url(url)
        texts = bar_texts(n)
        ours_all, base_all = [], []
        for _ in range(rounds):
            pacer = lbp.LiveBarPacer(url, types.SimpleNamespace(warn=print))
            ours = pacer.events(None, None, "1m")
            first_item(ours, url)
            latencies(ours, publisher, texts[:warm])
            ours_all += latencies(ours, publisher, texts)
            del ours, pacer
            while publisher.pubsub_numsub(CHANNEL)[0][1]:
                time.sleep(0.005)

            bare = bare_loop(redis.Redis.from_url(url))
            first_item(bare, url)
            latencies(bare, publisher, texts[:warm])
            base_all += latencies(bare, publisher, texts)
            bare.close()
            while publisher.pubsub_numsub(CHANNEL)[0][1]:
                time.sleep(0.005)

        (om, o99), (bm, b99) = summary(ours_all), summary(base_all)
        us = 1e6
        print("messages: {} x {} rounds, delays off".format(n, rounds))
        print("{:<28}{:>12}{:>12}{:>9}{:>14}".format("case", "ours us", "bare us", "ratio", "added us"))
        for name, o, b in (("publish->event median", om, bm), ("publish->event p99", o99, b99)):
            print("{:<28}{:>12.1f}{:>12.1f}{:>9.2f}{:>14.1f}".format(name, o * us, b * us, o / b, (o - b) * us))
        ratio = om / bm
        verdict = "met, stretch met" if ratio <= 1.6 else "met" if ratio <= 2.0 else "missed"
        print("target: median at most 2.0x the bare loop (stretch 1.6x): {:.2f}x, {}".format(ratio, verdict))


if __name__ == "__main__":
    main()
