"""Minute-bar store: a year of one instrument, day by day, against plain h5py.

The baseline reads the same rows with the index already in memory: open the
file, slice "data", copy the requested columns into a result of the same
record type.
"""
import argparse
import os
import tempfile
import time

import h5py
import hdf5plugin
import numpy as np

from travik_mod_morvane_data.data_sources.history_depot import H5MinBarStore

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


if __name__ == "__main__":
    main()
