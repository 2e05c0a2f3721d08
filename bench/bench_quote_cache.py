"""QuoteCache against plain redis-py plus simplejson, on one local redis-server.

Run: .venv/bin/python bench/bench_quote_cache.py [--quick]
Prints, per case, our time per call, the baseline's (same run, same server) and the ratio.
"""
import argparse
import time

import redis
import simplejson

from travik_mod_morvane_data.quote_cache import QuoteCache

from _common import redis_server


def bar(i):
    return {"datetime": 20240102093100 + i, "open": 3500.0 + i, "high": 3510.5, "low": 3498.0,
            "close": 3505.0 + i * 0.5, "volume": 1200 + i, "total_turnover": 4.2e7 + i,
            "open_interest": 150000 + i, "settlement": 3504.0, "prev_settlement": 3490.0,
            "limit_up": 3840.0, "limit_down": 3141.0, "trading_date": 20240102}


def snapshot():
    return {"datetime": 20240102093100500, "last": 3505.0, "open": 3500.0, "high": 3510.5,
            "low": 3498.0, "volume": 120000, "total_turnover": 4.2e9, "open_interest": 150000,
            "limit_up": 3840.0, "limit_down": 3141.0, "prev_close": 3490.0, "prev_settlement": 3490.0,
            "asks": [3505.5, 3506.0, 3506.5, 3507.0, 3507.5], "ask_vols": [10, 20, 30, 40, 50],
            "bids": [3505.0, 3504.5, 3504.0, 3503.5, 3503.0], "bid_vols": [11, 21, 31, 41, 51]}


def per_call(fn, loops, rounds):
    """Best of `rounds` timings of `loops` calls, in seconds per call."""
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, (time.perf_counter() - t0) / loops)
    return best


def compare(name, ours, baseline, loops, rounds):
    assert ours() == baseline() or name.startswith("client"), name
    # alternate so that both see the same state of the machine
    t_ours = t_base = float("inf")
    for _ in range(rounds):
        t_ours = min(t_ours, per_call(ours, loops, 1))
        t_base = min(t_base, per_call(baseline, loops, 1))
    print("{:<42} ours {:9.2f} us   baseline {:9.2f} us   ratio {:5.3f}".format(
        name, t_ours * 1e6, t_base * 1e6, t_ours / t_base))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="tiny sizes, to check that it runs")
    opts = ap.parse_args()
    n_bars = 50 if opts.quick else 1000
    loops_history, loops_small, rounds = (5, 50, 2) if opts.quick else (200, 5000, 15)

    with redis_server() as port:
        url = "redis://127.0.0.1:{}/0".format(port)
        plain = redis.Redis.from_url(url)
        plain.rpush("RB2405", *[simplejson.dumps(bar(i)) for i in range(n_bars)])
        plain.set("snapshot:RB2405", simplejson.dumps(snapshot()))
        cache = QuoteCache(url)
        loads = simplejson.loads

        compare("history(id, {})".format(n_bars),
                lambda: cache.history("RB2405", n_bars),
                lambda: [loads(x) for x in plain.lrange("RB2405", -n_bars, -1)],
                loops_history, rounds)
        compare("get_snapshot(id)",
                lambda: cache.get_snapshot("RB2405"),
                lambda: loads(plain.get("snapshot:RB2405")),
                loops_small, rounds)
        compare("client get (retrying vs plain)",
                lambda: cache._redis.get("snapshot:RB2405"),
                lambda: plain.get("snapshot:RB2405"),
                loops_small, rounds)


if __name__ == "__main__":
    main()
