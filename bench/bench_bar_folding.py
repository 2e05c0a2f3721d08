"""Bar folding and minute offsets against the plain numpy way of doing the same.

Run: .venv/bin/python bench/bench_bar_folding.py [--quick]
Prints, per case, our time per call, the numpy baseline's time and the ratio
(ours / numpy), for all fields, a field list and a single field name.
"""
import argparse
import timeit
import types

import numpy as np

from travik_mod_morvane_data.data_sources.bar_folding import FIELD_AGG_FUNCTIONS, resample_bars
from travik_mod_morvane_data.data_sources.fast_kernels import to_minutes

STOCK = types.SimpleNamespace(type="CS", exchange="XSHG")
FUTURE = types.SimpleNamespace(type="Future", exchange="SHFE")
BAR_DTYPE = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                      ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                      ("limit_up", "<f8"), ("limit_down", "<f8")])
# What the data sources ask for: the bar fields without the limits.
FIELD_LIST = ["datetime", "open", "high", "low", "close", "volume", "total_turnover"]


def clock_range(day, start, end):
    h, m = divmod(start, 100)
    out = []
    while True:
        out.append(day * 1000000 + h * 10000 + m * 100)
        if h * 100 + m == end:
            return out
        m += 1
        if m == 60:
            h, m = (h + 1) % 24, 0


def bars_for(datetimes, rng):
    bars = np.zeros(len(datetimes), dtype=BAR_DTYPE)
    bars["datetime"] = datetimes
    for name in BAR_DTYPE.names[1:]:
        bars[name] = rng.random(len(bars)) * 1000
    return bars


def stock_day(rng):
    return bars_for(clock_range(20240105, 931, 1130) + clock_range(20240105, 1301, 1500), rng)


def futures_day(rng):
    minutes = (clock_range(20240104, 2101, 2359) + clock_range(20240105, 0, 230) +
               clock_range(20240105, 901, 1015) + clock_range(20240105, 1031, 1130) +
               clock_range(20240105, 1331, 1500))
    return bars_for(minutes, rng)


# ---- the numpy baseline

def numpy_fill(result, bars, starts, r=None):
    for f in result.dtype.names:
        rule = FIELD_AGG_FUNCTIONS[f]
        col = bars[f]
        if rule == "first":
            result[f] = col[::r] if r else col[starts]
        elif rule == "last":
            result[f][:-1] = col[r - 1:-1:r] if r else col[starts[1:] - 1]
            result[f][-1] = col[-1]
        else:
            result[f] = rule.reduceat(col, starts)


def numpy_result_type(bars, fields):
    if fields is None:
        return bars.dtype
    return np.dtype([(f, bars.dtype[f]) for f in ([fields] if isinstance(fields, str) else fields)])


def numpy_count_fold(bars, fields, r, include_last=True):
    n = len(bars)
    length = (n + r - 1) // r if include_last else n // r
    if not include_last:
        bars = bars[:length * r]
    result = np.empty(length, numpy_result_type(bars, fields))
    if length:
        numpy_fill(result, bars, np.arange(0, len(bars), r), r)
    return result[fields] if isinstance(fields, str) and length else result


def numpy_minutes(dt):
    v = dt % 1000000
    c = (v // 10000 * 60 + v % 10000 // 100).astype(np.int64)
    d = c - c[0]
    d[d < 0] += 1440
    return d


def numpy_clock_fold(bars, fields, r, include_last=True):
    minutes = numpy_minutes(bars["datetime"])
    idx = np.unique(np.searchsorted(minutes, np.arange(0, minutes[-1] + 1, r)))
    if not include_last and (minutes[-1] + 1) % r != 0:
        bars = bars[:idx[-1]]
        idx = idx[:-1]
    result = np.empty(len(idx), numpy_result_type(bars, fields))
    if len(idx):
        numpy_fill(result, bars, idx)
    return result[fields] if isinstance(fields, str) and len(idx) else result


# ---- timing

def compare(ours, base, budget, rounds=7):
    """Best time per call of each, measured in turns so that a busy spell of the machine weighs on both."""
    n_ours = max(1, int(budget / 5 / max(timeit.timeit(ours, number=3) / 3, 1e-9)))
    n_base = max(1, int(budget / 5 / max(timeit.timeit(base, number=3) / 3, 1e-9)))
    t_ours = t_base = float("inf")
    for _ in range(rounds):
        t_ours = min(t_ours, timeit.timeit(ours, number=n_ours) / n_ours)
        t_base = min(t_base, timeit.timeit(base, number=n_base) / n_base)
    return t_ours, t_base


def report(name, ours, base):
    print("{:<52} ours {:>8.2f} us   numpy {:>8.2f} us   ours/numpy {:>5.2f}".format(
        name, ours * 1e6, base * 1e6, ours / base))


def check(a, b):
    assert a.tobytes() == b.tobytes(), "results differ"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke run")
    args = parser.parse_args()
    budget = 0.002 if args.quick else 0.05
    rng = np.random.default_rng(7)

    cases = [(None, "all 9 fields"), (FIELD_LIST, "7-name list"), ("close", "one name")]
    day = stock_day(rng)
    for fields, label in cases:
        for r in (5, 15, 60):
            check(resample_bars(STOCK, day, fields, r), numpy_count_fold(day, fields, r))
            report("stock day, {} bars, {}, N={}".format(len(day), label, r),
                   *compare(lambda: resample_bars(STOCK, day, fields, r),
                            lambda: numpy_count_fold(day, fields, r), budget))

    fday = futures_day(rng)
    for fields, label in cases:
        for r in (5, 15, 60):
            check(resample_bars(FUTURE, fday, fields, r), numpy_clock_fold(fday, fields, r))
            report("futures day, {} bars, clock, {}, N={}".format(len(fday), label, r),
                   *compare(lambda: resample_bars(FUTURE, fday, fields, r),
                            lambda: numpy_clock_fold(fday, fields, r), budget))

    days = 5 if args.quick else 250
    year = np.tile(fday["datetime"], days)
    check(to_minutes(year), numpy_minutes(year))
    report("to_minutes, {} bars ({} days)".format(len(year), days),
           *compare(lambda: to_minutes(year), lambda: numpy_minutes(year), budget))
    column = np.tile(fday, days)["datetime"]
    report("to_minutes, same, strided datetime field",
           *compare(lambda: to_minutes(column), lambda: numpy_minutes(column), budget))


if __name__ == "__main__":
    main()
