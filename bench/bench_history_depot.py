"""Minute-bar store: a year of one instrument, day by day, against plain h5py.

The baseline reads the same rows with the index already in memory: open the
file, slice "data", copy the requested columns into a result of the same
record type.

Tick loader: a day of ticks from a tick file, against h5py plus numpy's
column-by-column division. Algorithm bars: a first request for a year of
minute bars, computed into daily VWAP, TWAP and volume for one window,
against the same job done the plain way (file lock, h5py read, pandas
groupby by trading date, gzip-9 write, read back); and a cold universe, the
first request of each of some hundred instruments into one fresh window
file.
"""
import argparse
import os
import tempfile
import time

import filelock
import h5py
import hdf5plugin
import numpy as np

import pandas as pd

from travik_mod_morvane_data.data_sources.history_depot import AlgoStore, H5MinBarStore, H5TicksLoader

STOCK_RECORD = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
    ("volume", "<f8"), ("total_turnover", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
])
CASES = [
    ("all fields", None),
    ("close, volume, datetime", ["close", "volume", "datetime"]),
    ("close only", ["close"]),
]


def write_year(path, days, bars_per_day, compression=None):
    n = days * bars_per_day
    data = np.zeros(n, STOCK_RECORD)
    dates = 20230000 + 100 * (np.arange(days) // 20 + 1) + np.arange(days) % 20 + 1
    minutes = np.arange(bars_per_day)
    clock = (9 + (31 + minutes) // 60) * 10000 + (31 + minutes) % 60 * 100
    data["datetime"] = (np.repeat(dates.astype(np.uint64), bars_per_day) * 1000000
                        + np.tile(clock, days).astype(np.uint64))
    rng = np.random.default_rng(5)
    for name in ("open", "high", "low", "close", "total_turnover"):
        data[name] = rng.uniform(10, 11, n)
    data["volume"] = rng.integers(100, 10000, n)
    index = np.zeros(days, [("date", "<u4"), ("line_no", "<u4")])
    index["date"] = dates
    index["line_no"] = np.arange(days) * bars_per_day
    with h5py.File(path, "w") as f:
        if compression:
            f.create_dataset("data", data=data, chunks=(min(n, 4096),), **compression)
        else:
            f.create_dataset("data", data=data)
        f.create_dataset("index", data=index)
    return index


def baseline_day(path, index, pos, n_rows, fields):
    left = int(index["line_no"][pos])
    right = int(index["line_no"][pos + 1]) if pos + 1 < len(index) else n_rows
    with h5py.File(path, "r") as f:
        bars = f["data"][left:right]
    names = list(bars.dtype.names) if not fields else fields
    spec = [("limit_up", "<f8"), ("limit_down", "<f8")]
    for name in names:
        if name == "datetime":
            spec.append((name, "<u8"))
        elif name == "volume":
            spec.append((name, "<f8"))
        elif name not in ("limit_up", "limit_down"):
            spec.append((name, bars.dtype[name]))
    result = np.empty(len(bars), spec)
    for name in names:
        result[name] = bars[name]
    return result[names[0]] if len(names) == 1 else result


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_of_both(repeat, ours, base):
    """Best times of the two, taken in turns so that a busy spell of the machine weighs on both."""
    t_ours = t_base = float("inf")
    for _ in range(repeat):
        t_ours = min(t_ours, best_of(1, ours))
        t_base = min(t_base, best_of(1, base))
    return t_ours, t_base


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to check the script runs")
    args = parser.parse_args()
    days, bars_per_day, repeat = (5, 10, 1) if args.quick else (244, 240, 5)

    with tempfile.TemporaryDirectory() as folder:
        files = {
            "plain": ("000001.XSHE", None),
            "compressed": ("000002.XSHE", hdf5plugin.Blosc(cname="lz4")),
        }
        for label, (order_book_id, compression) in files.items():
            path = os.path.join(folder, order_book_id + ".h5")
            index = write_year(path, days, bars_per_day, compression)
            n_rows = days * bars_per_day
            store = H5MinBarStore(folder)
            store.get_minute_bar(order_book_id, int(index["date"][0]), None)
            dates = [int(d) for d in index["date"]]
            for name, fields in CASES:
                ours = best_of(repeat, lambda: [store.get_minute_bar(order_book_id, d, fields) for d in dates])
                base = best_of(repeat, lambda: [baseline_day(path, index, k, n_rows, fields)
                                                for k in range(len(dates))])
                check = store.get_minute_bar(order_book_id, dates[-1], fields)
                expect = baseline_day(path, index, len(dates) - 1, n_rows, fields)
                names = [n for n in (check.dtype.names or ()) if n not in ("limit_up", "limit_down")]
                assert np.array_equal(check[names] if names else check, expect[names] if names else expect)
                print("{:<11} {:<25} ours {:8.2f} ms  baseline {:8.2f} ms  ratio {:.2f}".format(
                    label, name, ours * 1e3, base * 1e3, ours / base))
        tick_case(folder, 20 if args.quick else 4800, repeat)
        algo_case(folder, days, bars_per_day, repeat)
        algo_universe_case(folder, 5 if args.quick else 300, days, 40, 1 if args.quick else 3)


def tick_case(folder, ticks_per_day, repeat):
    loader = H5TicksLoader(folder)
    names = [f[0] for f in loader.FIELDS]
    stored = np.zeros(ticks_per_day, [(n, "<u4" if n in ("date", "time") else "<i8") for n in names])
    rng = np.random.default_rng(7)
    for n in names[2:]:
        stored[n] = rng.integers(1, 10 ** 6, ticks_per_day)
    path = os.path.join(folder, "T.XSHE.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("20240102", data=stored)
    dtype = np.dtype(loader.DTYPES)

    def baseline():
        with h5py.File(path, "r") as f:
            ticks = f["20240102"][()]
        out = np.zeros(len(ticks), dtype)
        for name, _, divisor in loader.FIELDS:
            out[name] = ticks[name] / float(divisor)
        return out

    def ours():
        H5TicksLoader.get_ticks_by_date.cache_clear()
        return loader.get_ticks_by_date("T.XSHE", 20240102)

    assert ours().tobytes() == baseline().tobytes()
    t_ours, t_base = best_of_both(repeat * 4, ours, baseline)
    print("{:<37} ours {:8.2f} ms  baseline {:8.2f} ms  ratio {:.2f}".format(
        "ticks, one day of {}".format(ticks_per_day), t_ours * 1e3, t_base * 1e3, t_ours / t_base))


class _Ins:
    order_book_id = "000001.XSHE"
    contract_multiplier = 1.0

    def __init__(self, order_book_id=None):
        if order_book_id:
            self.order_book_id = order_book_id


ALGO_RECORD = {"date": "<u4", "VWAP": "<f8", "TWAP": "<f8", "volume": "<u8"}


def algo_baseline(minute_path, algo_path, start_min, end_min, oid=_Ins.order_book_id):
    """The same job the plain way: under the file lock, read the six fields,
    group the window bars by trading day, write the records gzip-9, read back."""
    with filelock.FileLock(algo_path + ".lock"):
        with h5py.File(minute_path, "r") as f:
            index = f["index"][()]
            data = f["data"].fields(["datetime", "close", "volume", "total_turnover", "high", "low"])[()]
        df = pd.DataFrame(data)
        df["date"] = np.repeat(index["date"], np.diff(np.append(index["line_no"], len(df))))
        base = df["datetime"] // 1000000 * 1000000
        w = df[(df["datetime"] >= base + start_min * 100) & (df["datetime"] <= base + end_min * 100)]
        g = w.groupby("date")
        out = pd.DataFrame({"VWAP": g["total_turnover"].sum() / g["volume"].sum(), "TWAP": g["close"].mean(),
                            "volume": g["volume"].sum()}).reindex(index["date"])
        out["volume"] = out["volume"].fillna(0)
        records = out.reset_index().to_records(index=False, column_dtypes=ALGO_RECORD)
        with h5py.File(algo_path, "a") as f:
            if oid in f:
                del f[oid]
            f.create_dataset(oid, data=records, chunks=True, compression=9, shuffle=False, maxshape=(None,))
        with h5py.File(algo_path, "r") as f:
            return f[oid][()]


def algo_baseline_complete(minute_path, algo_path):
    """A complete dataset the plain way: under the lock, the decision's two date
    columns and the count check, then the read back."""
    oid = _Ins.order_book_id
    with filelock.FileLock(algo_path + ".lock"):
        with h5py.File(minute_path, "r") as f:
            min_dates = f["index"].fields("date")[()]
        with h5py.File(algo_path, "r") as f:
            algo_dates = f[oid].fields("date")[()]
        assert np.count_nonzero(min_dates <= algo_dates[-1]) == len(algo_dates)
        with h5py.File(algo_path, "r") as f:
            return f[oid][()]


def algo_case(folder, days, bars_per_day, repeat):
    minbar = os.path.join(folder, "algo-min")
    os.makedirs(minbar)
    path = os.path.join(minbar, "000001.XSHE.h5")
    write_year(path, days, bars_per_day)
    algo = os.path.join(folder, "algo")
    store = AlgoStore(algo, minbar)
    base_folder = os.path.join(folder, "algo-base")
    os.makedirs(base_folder)
    base_file = os.path.join(base_folder, "algo_930_1000.h5")

    def ours():
        # A first request: no algorithm-bar file, nothing memoised.
        AlgoStore.get_bars.cache_clear()
        for name in os.listdir(algo):
            os.remove(os.path.join(algo, name))
        return store.get_bars(_Ins(), 930, 1000)

    def baseline():
        if os.path.exists(base_file):
            os.remove(base_file)
        return algo_baseline(path, base_file, 930, 1000)

    bars, expect = ours(), baseline()
    assert np.array_equal(bars["date"], expect["date"]) and np.array_equal(bars["volume"], expect["volume"])
    assert np.allclose(bars["VWAP"], expect["VWAP"], equal_nan=True)
    t_ours, t_base = best_of_both(repeat * 4, ours, baseline)
    print("{:<37} ours {:8.2f} ms  baseline {:8.2f} ms  ratio {:.2f}".format(
        "algo bars, {} days, first request".format(days), t_ours * 1e3, t_base * 1e3, t_ours / t_base))

    def ours_complete():
        # A new run: nothing memoised, the dataset complete.
        AlgoStore.get_bars.cache_clear()
        return store.get_bars(_Ins(), 930, 1000)

    ours(), baseline()
    assert ours_complete().tobytes() == bars.tobytes()
    assert algo_baseline_complete(path, base_file).tobytes() == baseline().tobytes()
    t_ours, t_base = best_of_both(repeat * 4, ours_complete, lambda: algo_baseline_complete(path, base_file))
    print("{:<37} ours {:8.2f} ms  baseline {:8.2f} ms  ratio {:.2f}".format(
        "algo bars, {} days, complete".format(days), t_ours * 1e3, t_base * 1e3, t_ours / t_base))


def algo_universe_case(folder, instruments, days, bars_per_day, repeat):
    # Every instrument's minute file is one file under another name: the
    # window file still gets one dataset per instrument.
    minbar = os.path.join(folder, "universe-min")
    os.makedirs(minbar)
    source = os.path.join(folder, "universe.h5")
    write_year(source, days, bars_per_day)
    oids = ["{:06d}.XSHE".format(k) for k in range(instruments)]
    for oid in oids:
        os.symlink(source, os.path.join(minbar, oid + ".h5"))
    runs = iter(range(2 * repeat + 2))

    def ours():
        algo = os.path.join(folder, "universe-ours-{}".format(next(runs)))
        AlgoStore.get_bars.cache_clear()
        store = AlgoStore(algo, minbar)
        return [store.get_bars(_Ins(oid), 930, 1000) for oid in oids]

    def baseline():
        algo = os.path.join(folder, "universe-base-{}".format(next(runs)))
        os.makedirs(algo)
        return [algo_baseline(source, os.path.join(algo, "algo_930_1000.h5"), 930, 1000, oid) for oid in oids]

    got, expect = ours(), baseline()
    assert all(np.array_equal(a["volume"], b["volume"]) for a, b in zip(got, expect))
    t_ours, t_base = best_of_both(repeat, ours, baseline)
    print("{:<37} ours {:8.2f} ms  baseline {:8.2f} ms  ratio {:.2f}".format(
        "algo bars, {} instruments, cold".format(instruments), t_ours * 1e3, t_base * 1e3, t_ours / t_base))


if __name__ == "__main__":
    main()
