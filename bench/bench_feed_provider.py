"""FeedProvider history against a korvoc stand-in that answers at once.

Run: .venv/bin/python bench/bench_feed_provider.py [--quick]
Prints, per case, the service calls of one request, our time per request, the
baseline's time and the ratio. Cold requests: median over fresh providers;
warm requests and baselines: best loop of repeated calls. Baselines: folding the same days with
resample_bars alone (minute requests), the cached frame's to_records (day
requests), numpy concatenate of the same days (a year of minutes).
"""
import argparse
import datetime
import statistics
import time
import timeit

import numpy as np
import pandas as pd

import korvoc
import korvoc.testing as kt
from travik.environment import Environment

from travik_mod_morvane_data.data_sources import feed_provider as fp
from travik_mod_morvane_data.data_sources.bar_folding import resample_bars

OID = "000001.XSHE"
DT = datetime.datetime(2024, 6, 28, 15, 0)
SESSION = (list(pd.timedelta_range("09:31:00", "11:30:00", freq="min"))
           + list(pd.timedelta_range("13:01:00", "15:00:00", freq="min")))


class InstantService:
    """Every bar built beforehand; a request only slices."""

    def __init__(self):
        self.calendar = pd.bdate_range("2021-01-04", "2024-12-31")
        days = self.calendar.normalize()
        rng = np.random.default_rng(1)
        stamps = (days.values[:, None] + np.array(SESSION, dtype="timedelta64[ns]")[None, :]).ravel()
        n = len(stamps)
        close = 10 + rng.random(n).cumsum() / 100
        self.minutes = pd.DataFrame(
            {"open": close, "close": close, "high": close + 0.01, "low": close - 0.01,
             "volume": rng.integers(1, 1000, n).astype(float), "total_turnover": close * 100},
            index=pd.MultiIndex.from_arrays([[OID] * n, pd.DatetimeIndex(stamps, name="datetime")]))
        self.minute_days = np.repeat(np.arange(len(days)), len(SESSION))
        d = len(days)
        dclose = 10 + rng.random(d).cumsum()
        self.days = pd.DataFrame(
            {"open": dclose, "close": dclose, "high": dclose + 0.1, "low": dclose - 0.1,
             "limit_up": dclose * 1.1, "limit_down": dclose * 0.9, "volume": np.full(d, 1e6),
             "total_turnover": dclose * 1e6},
            index=pd.MultiIndex.from_arrays([[OID] * d, pd.DatetimeIndex(days, name="date")]))
        self.suspension = pd.DataFrame({OID: np.zeros(d, dtype=bool)}, index=days)
        kt.set_handler("all_instruments", lambda: pd.DataFrame({"order_book_id": [OID]}))
        kt.set_handler("instruments", lambda ids: [korvoc.Instrument(
            dict(order_book_id=OID, symbol="PAB", type="CS", exchange="XSHE", listed_date="1991-04-03"), 0.01)])
        kt.set_handler("get_trading_dates", lambda a, b: [d.date() for d in self.calendar])
        kt.set_handler("is_suspended", lambda oid, *dates: self.suspension)
        kt.set_handler("get_price", self.get_price)

    def span(self, start, end):
        lo = self.calendar.searchsorted(pd.Timestamp(start).normalize(), "left")
        hi = self.calendar.searchsorted(pd.Timestamp(end), "right")
        return lo, hi

    def get_price(self, oid, start, end, frequency="1d", adjust_type="pre"):
        lo, hi = self.span(start, end)
        if frequency == "1d":
            return self.days.iloc[lo:hi]
        a, b = np.searchsorted(self.minute_days, [lo, hi])
        return self.minutes.iloc[a:b]


def run(provider, request):
    before = {n: kt.call_count(n) for n in ("get_price", "is_suspended")}
    t0 = time.perf_counter()
    request(provider)
    elapsed = time.perf_counter() - t0
    calls = {n: kt.call_count(n) - c for n, c in before.items() if kt.call_count(n) - c}
    return elapsed, calls


def cold(make, request, repeat):
    times, calls = [], None
    for _ in range(repeat):
        fp._is_suspended.cache_clear()
        provider = make()
        elapsed, calls = run(provider, request)
        times.append(elapsed)
    return statistics.median(times), calls


def per_call(fn, number, repeat=5):
    """Best of ``repeat`` loops of ``number`` calls, per call (the garbage collector off, as timeit does)."""
    fn()
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def warm(provider, request, number):
    request(provider)
    calls = run(provider, request)[1]
    return per_call(lambda: request(provider), number), calls


def show(case, calls, ours, base=None, base_name=""):
    text = ", ".join("{} {}".format(n, c) for n, c in sorted(calls.items())) or "none"
    line = "{:<34} calls: {:<28} ours {:>9.1f} us".format(case, text, ours * 1e6)
    if base is not None:
        line += "   {} {:>9.1f} us   ratio {:.2f}".format(base_name, base * 1e6, ours / base)
    print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="few repetitions")
    args = parser.parse_args()
    repeat_cold, repeat_warm = (2, 20) if args.quick else (7, 2000)

    env = Environment({"base": {}})
    env.trading_dt = DT + datetime.timedelta(days=3)    # every requested day is over
    kt.reset()
    InstantService()

    def make():
        provider = fp.FeedProvider()
        env.set_data_source(provider)
        return provider

    five_min = lambda p: p.history_bars(p_ins(p), 240, "5m", None, DT)
    year_1d = lambda p: p.history_bars(p_ins(p), 250, "1d", None, DT)
    year_1m = lambda p: p.history_bars(p_ins(p), 240 * 250, "1m", None, DT)

    provider = make()
    ins = p_ins(provider)
    days = list(provider.get_trading_dates(DT - datetime.timedelta(days=10), DT))[-5:]
    provider.history_bars(ins, 240, "5m", None, DT)
    day_bars = [provider._get_minute_bars_of_day(OID, d, "pre") for d in days]
    fold = per_call(lambda: [resample_bars(ins, b, None, 5) for b in day_bars], repeat_warm)

    print("FeedProvider.history_bars, {}".format(OID))
    t, calls = cold(make, five_min, repeat_cold)
    show('cold "5m" x 240', calls, t, fold, "fold 5 days")
    t, calls = cold(make, year_1d, repeat_cold)
    show('cold "1d" x 250', calls, t)
    t, calls = cold(make, year_1m, max(1, repeat_cold // 2))
    show('cold "1m" x 60000 (one year)', calls, t)

    t, calls = warm(make(), five_min, repeat_warm)
    show('warm "5m" x 240', calls, t, fold, "fold 5 days")
    warm_provider = make()
    t, calls = warm(warm_provider, year_1d, repeat_warm)
    frame = warm_provider._history_cache[(OID, "pre")]
    records = per_call(lambda: frame.iloc[-250:].to_records(), repeat_warm)
    show('warm "1d" x 250', calls, t, records, "to_records")
    year_provider = make()
    t, calls = warm(year_provider, year_1m, max(5, repeat_warm // 30))
    year_days = list(year_provider.get_trading_dates(DT - datetime.timedelta(days=400), DT))[-250:]
    year_arrays = [year_provider._get_minute_bars_of_day(OID, d, "pre") for d in year_days]
    joined = per_call(lambda: np.concatenate(year_arrays), max(5, repeat_warm // 30))
    show('warm "1m" x 60000 (one year)', calls, t, joined, "np.concatenate")


def p_ins(provider):
    return next(provider.get_instruments([OID]))


if __name__ == "__main__":
    main()
