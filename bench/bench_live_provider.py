"""LiveProvider minute history and history ticks from a real local Redis against the straightforward way.

Run: .venv/bin/python bench/bench_live_provider.py [--quick]
Redis holds today's live one-minute bars of one stock (1000, or 50 with --quick)
and its ticks (3000, or 50); the korvoc stand-in answers at once. Baselines,
measured in the same run: redis-py lrange, json.loads per bar, the current-day
filter, np.array of tuples, numpy folding; for ticks, lrange, json.loads per
tick, the calendar-day test, datetime from date and time, the order-book keys
and a TickObject per tick. Prints per case our time, the baseline's and the
ratio (baseline / ours).
"""
import argparse
import datetime
import json
import timeit

import numpy as np
import pandas as pd
import redis

import korvoc
import korvoc.testing as kt
from travik.environment import Environment
from travik.model.tick import TickObject
from travik.utils.datetime_func import convert_dt_to_int

from travik_mod_morvane_data.data_sources.live_provider import LiveProvider
from travik_mod_morvane_data.quote_cache import QuoteCache

from _common import redis_server

OID = "000001.XSHE"
TODAY = datetime.date(2024, 6, 28)
CALENDAR = [d.date() for d in pd.bdate_range("2024-01-02", "2024-12-31")]


def live_bar(when, i):
    close = 10.0 + i * 0.01
    return {"datetime": convert_dt_to_int(when), "trading_date": 20240628, "open": close - 0.005,
            "high": close + 0.01, "low": close - 0.01, "close": close, "volume": 1000.0 + i,
            "total_turnover": close * (1000.0 + i), "open_interest": 0.0, "limit_up": 11.0, "limit_down": 9.0}


def instant_service():
    kt.reset()
    ins = dict(order_book_id=OID, symbol="PAB", type="CS", exchange="XSHE", listed_date="1991-04-03")
    suspension = pd.DataFrame({OID: np.zeros(len(CALENDAR), dtype=bool)}, index=pd.DatetimeIndex(CALENDAR))
    kt.set_handler("all_instruments", lambda *a, **kw: pd.DataFrame({"order_book_id": [OID]}))
    kt.set_handler("instruments", lambda ids: [korvoc.Instrument(ins, 0.01)])
    kt.set_handler("get_trading_dates", lambda a, b: list(CALENDAR))
    kt.set_handler("is_suspended", lambda oid, *dates: suspension)


def baseline(client, bar_count, resample, fields, now):
    """lrange, json.loads per bar, the current-day filter, np.array of tuples, numpy folding."""
    needed = bar_count if resample == 1 else 1000
    records = [json.loads(x) for x in client.lrange(OID, -needed, -1)]
    day_start = convert_dt_to_int(now.replace(hour=0, minute=0, second=0))
    records = [r for r in records if r["datetime"] >= day_start]
    names = fields + ["datetime"]
    dtype = [(f, "<u8" if f == "datetime" else "<f8") for f in names]
    bars = np.array([tuple(r[f] for f in names) for r in records], dtype=dtype)
    if resample != 1:
        whole = len(bars) // resample * resample
        starts = np.arange(0, whole, resample)
        folded = np.empty(len(starts), dtype=dtype)
        for f in names:
            column = bars[f][:whole]
            if f in ("open",):
                folded[f] = column[starts]
            elif f == "high":
                folded[f] = np.maximum.reduceat(column, starts)
            elif f == "low":
                folded[f] = np.minimum.reduceat(column, starts)
            elif f in ("volume", "total_turnover"):
                folded[f] = np.add.reduceat(column, starts)
            else:
                folded[f] = column[starts + resample - 1]
        bars = folded
    return bars[fields][-bar_count:]


def live_tick(when, i):
    last = 10.0 + (i % 50) * 0.01
    date = int(when.strftime("%Y%m%d"))
    time_ms = int(when.strftime("%H%M%S")) * 1000 + when.microsecond // 1000
    return {"date": date, "time": time_ms, "datetime": date * 1000000000 + time_ms, "trading_date": date,
            "last": last, "volume": 100.0 * i, "limit_up": 11.0, "limit_down": 9.0,
            "ask": [last + 0.01 * k for k in range(1, 6)], "bid": [last - 0.01 * k for k in range(5)],
            "ask_vol": [100.0] * 5, "bid_vol": [200.0] * 5}


def baseline_ticks(client, instrument, count, now):
    """lrange, json.loads per tick, the calendar-day test, datetime from date and time, book keys, TickObject."""
    today = now.year * 10000 + now.month * 100 + now.day
    ticks = []
    for raw in client.lrange("tick_" + OID, -count, -1):
        r = json.loads(raw)
        if r["date"] < today:
            continue
        year, rest = divmod(r["date"], 10000)
        month, day = divmod(rest, 100)
        hour, rest = divmod(r["time"], 10000000)
        minute, rest = divmod(rest, 100000)
        second, ms = divmod(rest, 1000)
        r["datetime"] = datetime.datetime(year, month, day, hour, minute, second, ms * 1000)
        for primary, alternative in (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"),
                                     ("bid_vols", "bid_vol")):
            r[primary] = r.get(alternative, [])
        ticks.append(TickObject(instrument, r))
    return ticks


def per_call(fn, number, repeat):
    fn()
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to check that it runs")
    args = parser.parse_args()
    n_bars, n_ticks, number, repeat = (50, 50, 5, 2) if args.quick else (1000, 3000, 200, 7)

    with redis_server() as port:
        try:
            url = "redis://127.0.0.1:{}/0".format(port)
            client = redis.Redis.from_url(url)
            first = datetime.datetime.combine(TODAY, datetime.time(0, 1))
            client.rpush(OID, *[json.dumps(live_bar(first + datetime.timedelta(minutes=i), i))
                                for i in range(n_bars)])
            now = first + datetime.timedelta(minutes=n_bars)
            opening = datetime.datetime.combine(TODAY, datetime.time(9, 30))
            client.rpush("tick_" + OID, *[json.dumps(live_tick(opening + datetime.timedelta(seconds=3 * i), i))
                                          for i in range(n_ticks)])

            env = Environment({"base": {"frequency": "1m", "future_info": {}}})
            env.trading_dt = env.calendar_dt = now
            instant_service()
            provider = LiveProvider(QuoteCache(url), {})
            env.set_data_source(provider)
            ins = next(provider.get_instruments([OID]))

            cases = [(min(20, n_bars // 5), "5m", 5, ["close"]),
                     (min(240, n_bars), "1m", 1, ["open", "high", "low", "close", "volume"])]
            for bar_count, frequency, resample, fields in cases:
                ours_fn = lambda: provider.history_bars(ins, bar_count, frequency, fields, now)
                base_fn = lambda: baseline(client, bar_count, resample, fields, now)
                got, want = ours_fn(), base_fn()
                assert got.dtype.names == want.dtype.names and len(got) == len(want) == bar_count
                for f in fields:
                    np.testing.assert_allclose(got[f], want[f], rtol=1e-12)
                t_ours = per_call(ours_fn, number, repeat)
                t_base = per_call(base_fn, number, repeat)
                name = "history_bars({}, {!r}, {})".format(bar_count, frequency, fields)
                print("{:<72} ours {:9.1f} us   baseline {:9.1f} us   ratio {:5.2f}x".format(
                    name, t_ours * 1e6, t_base * 1e6, t_base / t_ours))

            for count in sorted({min(100, n_ticks), n_ticks}):
                ours_fn = lambda: provider.history_ticks(ins, count, now)
                base_fn = lambda: baseline_ticks(client, ins, count, now)
                got, want = ours_fn(), base_fn()
                assert [t._tick_dict for t in got] == [t._tick_dict for t in want] and len(got) == count
                t_ours = per_call(ours_fn, max(1, number // 10), repeat)
                t_base = per_call(base_fn, max(1, number // 10), repeat)
                name = "history_ticks({})".format(count)
                print("{:<72} ours {:9.1f} us   baseline {:9.1f} us   ratio {:5.2f}x".format(
                    name, t_ours * 1e6, t_base * 1e6, t_base / t_ours))
        finally:
            kt.reset()


if __name__ == "__main__":
    main()
