"""The backtest data source per call, warm and cold, against the plain way; and a minute backtest end to end.

The plain way holds the minute file's day index in memory, reads each day
once with h5py and keeps it, and answers by numpy slicing and concatenation.
Warm calls find their day already read; cold ones are the first call of a day
(a fresh source, its file index already read). The minute file spans the
whole sample calendar; the same history call on a 40-day file shows whether a
call costs what it returns or what the file holds.

The end-to-end row runs a minute backtest of many stocks whose strategy asks
for history_bars(..., 20, "1m") and the current bar of every stock on every
bar: events per second, and the share of the run spent inside the plug-in by
profile (time under plug-in functions entered from outside the plug-in).

Tick days: a tick backtest asks for each instrument's whole day of ticks and
reads every tick's datetime (the host merges by it) and last price. The plain
way builds the same host tick objects from the loader's records: ordered by
date and time, all datetimes from numpy in one go, one dict per tick. Both
start from the loader's records already read; the bytes row is what a day's
answer holds per tick while it is kept. The kept-tick row keeps one tick of
each day after the source's kept days and the loader's memo let the days go,
as a strategy keeping a closing tick a day does. The tick backtest row runs
stocks and a night-session futures contract through the host's run loop.

Long windows: history calls reaching back more days than the source keeps per
instrument by default, every stock asked in turn at several minutes of a day,
day after day. The plain way keeps every day it read (and, for "Nm", each
whole day folded once). Warm calls are a day's later ones; a day's first call
per stock reads the new day; cold is each stock's first call on a fresh
source, against the plain way's first read of the same span (its file index
included).
"""
import argparse
import cProfile
import datetime
import importlib.util
import json
import os
import pstats
import tempfile
import time

import _common  # noqa: F401  (single-threaded BLAS before numpy loads)
import gc
import tracemalloc

import h5py
import numpy as np

from travik.environment import Environment
from travik.model.tick import TickObject

from travik_mod_morvane_data.data_sources import BundleDataSource
from travik_mod_morvane_data.data_sources.bar_folding import resample_bars

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINUTE_RECORD = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                          ("low", "<f8"), ("total_turnover", "<f8"), ("volume", "<u8")])
DAY_RECORD = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
                       ("limit_up", "<f8"), ("limit_down", "<f8"), ("total_turnover", "<f8"), ("volume", "<f8"),
                       ("prev_close", "<f8")])
TICK_FIELDS = ["date", "time", "last", "high", "low", "volume", "total_turnover", "a1", "b1", "a1_v", "b1_v"]
FIELDS = ["datetime", "close", "volume"]
LONG, SHORT = "LONG00.XSHE", "SHORT0.XSHE"
# tick backtests: stocks with a day session, a futures contract with a night session before it
TICK_STOCKS = ["T{:05d}.XSHG".format(k) for k in range(3)]
NIGHT_FUTURE = "NF2606"
NIGHT_HOURS = "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"
# long history windows: (bar count, frequency, stocks asked in turn), over stocks with this many minute days
WINDOWS = [(1440, "1m", 300), (1680, "1m", 300), (100, "60m", 30), (100, "60m", 3)]
WINDOW_DAYS = 40
BOOK = [form.format(n) for form in ("a{}", "b{}") for n in range(1, 6)]
BOOK_VOLUMES = [form.format(n) for form in ("a{}_v", "b{}_v") for n in range(1, 6)]
ALL_TICK_FIELDS = ["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover"] + BOOK + \
    BOOK_VOLUMES
STRATEGY = '''
def init(context):
    pass


def handle_bar(context, bar_dict):
    for order_book_id in context.universe:
        bar = bar_dict[order_book_id]
        if not bar.isnan:
            history_bars(order_book_id, 20, "1m", ["datetime", "close", "volume"])
'''

TICK_STRATEGY = '''
def init(context):
    context.minutes = {}


def handle_tick(context, tick):
    minute = tick.datetime.replace(second=0, microsecond=0)
    if tick.last > 0 and context.minutes.get(tick.order_book_id) != minute:
        context.minutes[tick.order_book_id] = minute
        current_snapshot(tick.order_book_id)
'''


def sample_calendar():
    """The sample bundle's trading dates as YYYYMMDD ints, from the sample data maker."""
    spec = importlib.util.spec_from_file_location("_bench_sample", os.path.join(REPO, "tools", "make_sample_data.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.Calendar().ints.astype(np.int64)


def clock():
    minutes = np.r_[9 * 60 + 31 + np.arange(120), 13 * 60 + 1 + np.arange(120)]
    return (minutes // 60 * 10000 + minutes % 60 * 100).astype(np.uint64)


def write_minutes(path, dates, seed):
    n = len(dates) * 240
    data = np.zeros(n, MINUTE_RECORD)
    data["datetime"] = np.repeat(np.asarray(dates, np.uint64), 240) * 1000000 + np.tile(clock(), len(dates))
    rng = np.random.default_rng(seed)
    data["close"] = 10 + np.cumsum(rng.normal(0, 0.01, n))
    data["open"] = data["high"] = data["low"] = data["close"]
    data["volume"] = rng.integers(100, 10000, n)
    data["total_turnover"] = data["close"] * data["volume"]
    index = np.zeros(len(dates), [("date", "<u4"), ("line_no", "<u4")])
    index["date"] = dates
    index["line_no"] = np.arange(len(dates)) * 240
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=data)
        f.create_dataset("index", data=index)


def write_ticks(path, dates, per_day):
    rng = np.random.default_rng(3)
    times = np.sort(rng.integers(0, 4 * 3600 * 1000, per_day))
    ms = np.where(times < 2 * 3600 * 1000, times + (9 * 60 + 30) * 60000, times + (13 * 60 - 120) * 60000)
    codes = (ms // 3600000 * 10000000 + ms // 60000 % 60 * 100000 + ms % 60000).astype(np.uint32)
    with h5py.File(path, "w") as f:
        for date in dates:
            rows = np.zeros(per_day, [(n, "<u4" if n in ("date", "time") else "<i8") for n in TICK_FIELDS])
            rows["date"], rows["time"] = date, codes
            for name in TICK_FIELDS[2:]:
                rows[name] = rng.integers(90000, 110000, per_day)
            f[str(date)] = rows


def session_times(sessions, count, rng):
    """`count` sorted tick times (HHMMSSmmm) spread over the sessions, ((start, end) in minutes of the day),
    as (times, whether each falls in the evening); ties included."""
    spans = [(a * 60000, b * 60000) for a, b in sessions]
    lengths = np.array([b - a for a, b in spans])
    offsets = np.sort(rng.integers(0, lengths.sum(), count))
    edges = np.cumsum(lengths)
    which = np.searchsorted(edges, offsets, side="right")
    ms = offsets - np.r_[0, edges][which] + np.array([a for a, _ in spans])[which]
    ms %= 24 * 3600000
    codes = ms // 3600000 * 10000000 + ms // 60000 % 60 * 100000 + ms % 60000
    return codes.astype(np.uint32), ms >= 18 * 3600000


def write_full_ticks(path, dates, per_day, calendar, night=False):
    """Ticks with every field of the tick record, prices times 10000; a night contract's trading day opens
    with the evening before it, dated the previous trading day."""
    rng = np.random.default_rng(len(path))
    sessions = [(9 * 60 + 30, 11 * 60 + 30), (13 * 60, 15 * 60)]
    if night:
        sessions = [(21 * 60, 23 * 60), (9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60)]
    dates_list = calendar.tolist()
    with h5py.File(path, "w") as f:
        for date in dates:
            times, evening = session_times(sessions, per_day, rng)
            rows = np.zeros(per_day, [(n, "<u4" if n in ("date", "time") else "<i8") for n in ALL_TICK_FIELDS])
            previous = dates_list[dates_list.index(date) - 1]
            rows["date"] = np.where(evening, previous, date)
            rows["time"] = times
            # the night comes first in the day's order
            rows = rows[np.argsort(rows["date"].astype(np.int64) * 1000000000 + rows["time"], kind="stable")]
            price = 100000 + np.cumsum(rng.integers(-20, 21, per_day))
            for name in ["last", "high", "low"] + BOOK:
                rows[name] = price + rng.integers(-50, 51, per_day)
            for name in ["volume", "open_interest", "total_turnover"] + BOOK_VOLUMES:
                rows[name] = rng.integers(100, 10000, per_day)
            f[str(date)] = rows


def write_bundle(root, calendar, stocks, stock_days, tick_days, ticks_per_day, tick_run_days=(), tick_run_size=0):
    """A bundle over the calendar: LONG with minutes on every day, SHORT on the last 40, the stocks on
    `stock_days`; ticks of LONG on `tick_days`; full ticks of the tick-run stocks and the night contract
    on `tick_run_days`, `tick_run_size` a day (the contract a sixth more)."""
    bundle, minbar, ticks = (os.path.join(root, name) for name in ("bundle", "minbar", "ticks"))
    for folder in (bundle, minbar, ticks):
        os.makedirs(folder)
    ids = [LONG, SHORT] + stocks + TICK_STOCKS
    instruments = [{"order_book_id": i, "symbol": i, "type": "CS", "exchange": "XSHE", "listed_date": "2000-01-04",
                    "tick_size": 0.01, "round_lot": 100} for i in ids]
    instruments.append({"order_book_id": NIGHT_FUTURE, "symbol": NIGHT_FUTURE, "type": "Future", "exchange": "SHFE",
                        "listed_date": "2000-01-04", "tick_size": 0.02, "round_lot": 1, "contract_multiplier": 1000,
                        "underlying_symbol": "NF", "trading_hours": NIGHT_HOURS})
    ids.append(NIGHT_FUTURE)
    with open(os.path.join(bundle, "instruments.json"), "w") as f:
        json.dump(instruments, f)
    np.save(os.path.join(bundle, "trading_dates.npy"), calendar)
    days = np.zeros(len(calendar), DAY_RECORD)
    days["datetime"] = calendar.astype(np.uint64) * 1000000
    days["open"] = days["close"] = days["high"] = days["low"] = days["prev_close"] = 10.0
    days["limit_up"], days["limit_down"], days["volume"] = 11.0, 9.0, 1e6
    with h5py.File(os.path.join(bundle, "day_bars.h5"), "w") as f:
        for i in ids:
            f[i] = days
    write_minutes(os.path.join(minbar, LONG + ".h5"), calendar, 1)
    write_minutes(os.path.join(minbar, SHORT + ".h5"), calendar[-40:], 2)
    for k, i in enumerate(stocks):
        write_minutes(os.path.join(minbar, i + ".h5"), stock_days, 10 + k)
    write_ticks(os.path.join(ticks, LONG + ".h5"), tick_days, ticks_per_day)
    if tick_run_size:
        for i in TICK_STOCKS:
            write_full_ticks(os.path.join(ticks, i + ".h5"), tick_run_days, tick_run_size, calendar)
        write_full_ticks(os.path.join(ticks, NIGHT_FUTURE + ".h5"), tick_run_days, tick_run_size * 7 // 6, calendar,
                         night=True)
    return bundle, minbar, ticks


class PlainWay:
    """h5py with the day index in memory, each day read once and kept, numpy slicing and concatenation."""

    def __init__(self, path, calendar):
        self._path = path
        self._calendar = calendar
        with h5py.File(path, "r") as f:
            index = f["index"][()]
            self._rows = len(f["data"])
        self._dates = index["date"].astype(np.int64)
        self._lines = index["line_no"].astype(np.int64)
        self._days = {}

    def day(self, date):
        bars = self._days.get(date)
        if bars is None:
            pos = int(np.searchsorted(self._dates, date))
            if pos == len(self._dates) or self._dates[pos] != date:
                bars = np.zeros(0, MINUTE_RECORD)
            else:
                right = self._lines[pos + 1] if pos + 1 < len(self._lines) else self._rows
                with h5py.File(self._path, "r") as f:
                    bars = f["data"][self._lines[pos]:right]
            self._days[date] = bars
        return bars

    def history(self, count, fields, dt):
        date = dt.year * 10000 + dt.month * 100 + dt.day
        code = date * 1000000 + dt.hour * 10000 + dt.minute * 100 + dt.second
        pos = int(np.searchsorted(self._calendar, date))
        day = self.day(date)
        parts = [day[:np.searchsorted(day["datetime"], code, side="right")]]
        total = len(parts[0])
        while total < count and pos > 0:
            pos -= 1
            parts.append(self.day(int(self._calendar[pos])))
            total += len(parts[-1])
        rows = np.concatenate(parts[::-1])[-count:]
        out = np.empty(len(rows), [(name, rows.dtype[name]) for name in fields])
        for name in fields:
            out[name] = rows[name]
        return out

    def bar(self, dt):
        date = dt.year * 10000 + dt.month * 100 + dt.day
        code = date * 1000000 + dt.hour * 10000 + dt.minute * 100 + dt.second
        day = self.day(date)
        pos = np.searchsorted(day["datetime"], code)
        return day[pos] if pos < len(day) and day["datetime"][pos] == code else None


class PlainWindow(PlainWay):
    """The plain way for long windows: the day pieces oldest first, each field asked joined by numpy."""

    def cut(self, day, code):
        return day[:np.searchsorted(day["datetime"], code, side="right")]

    def whole(self, date):
        return self.day(date)

    def history(self, count, fields, dt):
        date = dt.year * 10000 + dt.month * 100 + dt.day
        code = date * 1000000 + dt.hour * 10000 + dt.minute * 100 + dt.second
        pos = int(np.searchsorted(self._calendar, date))
        parts = [self.cut(self.day(date), code)]
        total = len(parts[0])
        while total < count and pos > 0:
            pos -= 1
            parts.append(self.whole(int(self._calendar[pos])))
            total += len(parts[-1])
        parts.reverse()
        if total > count:
            parts[0] = parts[0][total - count:]
        out = np.empty(min(total, count), [(name, parts[-1].dtype[name]) for name in fields])
        for name in fields:
            np.concatenate([p[name] for p in parts], out=out[name])
        return out


class PlainFolded(PlainWindow):
    """The plain way for "Nm" bars: each whole day folded once and kept, dt's own day cut and folded."""

    def __init__(self, path, calendar, instrument, minutes):
        super().__init__(path, calendar)
        self._instrument = instrument
        self._minutes = minutes
        self._folded = {}

    def fold(self, bars):
        return resample_bars(self._instrument, bars, None, self._minutes) if len(bars) else bars

    def cut(self, day, code):
        return self.fold(super().cut(day, code))

    def whole(self, date):
        bars = self._folded.get(date)
        if bars is None:
            bars = self._folded[date] = self.fold(self.day(date))
        return bars


def plain_day_history(bars, count, fields, dt):
    """The kept day bars up to dt's day: a searchsorted slice, its fields packed."""
    code = (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
    end = int(np.searchsorted(bars["datetime"], code, side="right"))
    rows = bars[max(0, end - count):end]
    out = np.empty(len(rows), [(name, rows.dtype[name]) for name in fields])
    for name in fields:
        out[name] = rows[name]
    return out


def day_minutes(dates):
    return [datetime.datetime(d // 10000, d // 100 % 100, d % 100, int(c) // 10000, int(c) // 100 % 100)
            for d in dates for c in clock()]


def best(rounds, fn, setup=None):
    t = float("inf")
    for _ in range(rounds):
        state = setup() if setup else None
        start = time.perf_counter()
        fn(state)
        t = min(t, time.perf_counter() - start)
    return t


def row(name, ours, plain, calls):
    a = ours / calls * 1e6
    if plain is None:
        print("{:<58} ours {:8.2f} us".format(name, a))
        return a
    b = plain / calls * 1e6
    print("{:<58} ours {:8.2f} us   plain {:8.2f} us   ratio {:5.2f}".format(name, a, b, a / b))
    return a


def per_call(folders, calendar, dates, rounds):
    bundle, minbar, ticks = folders

    def new_source():
        source = BundleDataSource(bundle, minbar, ticks, tick_type="h5", custom_future_info={})
        # the file's day index and path are read once per source, as the plain way's index is
        ins = source.get_instruments([LONG])[0]
        first = datetime.datetime(calendar[0] // 10000, calendar[0] // 100 % 100, calendar[0] % 100, 10)
        source.get_bar(ins, first, "1m")
        source.current_snapshot(ins, "tick", first)
        return source, ins

    def new_plain():
        return PlainWay(os.path.join(minbar, LONG + ".h5"), calendar)

    warm_source, ins = new_source()
    plain = new_plain()
    minutes = day_minutes(dates)[::7]
    opens = [datetime.datetime(d // 10000, d // 100 % 100, d % 100, 10, 0) for d in dates]
    for dt in minutes:
        warm_source.history_bars(ins, 240, "1m", FIELDS, dt)
        plain.history(240, FIELDS, dt)

    for count in (1, 20, 240):
        got = warm_source.history_bars(ins, count, "1m", FIELDS, minutes[-1])
        expect = plain.history(count, FIELDS, minutes[-1])
        assert all(np.array_equal(got[name], expect[name]) for name in FIELDS)
        name = "history_bars(ins, {}, '1m', [datetime, close, volume])".format(count)
        row(name + " warm", best(rounds, lambda _: [warm_source.history_bars(ins, count, "1m", FIELDS, dt)
                                                    for dt in minutes]),
            best(rounds, lambda _: [plain.history(count, FIELDS, dt) for dt in minutes]), len(minutes))
        row(name + " cold", best(rounds, lambda s: [s[0].history_bars(s[1], count, "1m", FIELDS, dt) for dt in opens],
                                 new_source),
            best(rounds, lambda p: [p.history(count, FIELDS, dt) for dt in opens], new_plain), len(opens))
    row("history_bars(ins, 20, '5m', ...) warm",
        best(rounds, lambda _: [warm_source.history_bars(ins, 20, "5m", FIELDS, dt) for dt in minutes]), None,
        len(minutes))
    row("history_bars(ins, 20, '5m', ...) cold",
        best(rounds, lambda s: [s[0].history_bars(s[1], 20, "5m", FIELDS, dt) for dt in opens], new_source), None,
        len(opens))

    assert warm_source.get_bar(ins, minutes[-1], "1m")["close"] == plain.bar(minutes[-1])["close"]
    row("get_bar(ins, dt, '1m') warm", best(rounds, lambda _: [warm_source.get_bar(ins, dt, "1m") for dt in minutes]),
        best(rounds, lambda _: [plain.bar(dt) for dt in minutes]), len(minutes))
    row("get_bar(ins, dt, '1m') cold",
        best(rounds, lambda s: [s[0].get_bar(s[1], dt, "1m") for dt in opens], new_source),
        best(rounds, lambda p: [p.bar(dt) for dt in opens], new_plain), len(opens))
    with h5py.File(os.path.join(bundle, "day_bars.h5"), "r") as f:
        kept_days = f[LONG][()]
    got = warm_source.history_bars(ins, 20, "1d", FIELDS, minutes[-1])
    assert np.array_equal(got, plain_day_history(kept_days, 20, FIELDS, minutes[-1]))
    row("history_bars(ins, 20, '1d', [datetime, close, volume]) warm",
        best(rounds, lambda _: [warm_source.history_bars(ins, 20, "1d", FIELDS, dt) for dt in minutes]),
        best(rounds, lambda _: [plain_day_history(kept_days, 20, FIELDS, dt) for dt in minutes]), len(minutes))
    for name, call in [("get_bar(ins, dt, '1d')", lambda s, i, dt: s.get_bar(i, dt, "1d")),
                       ("get_open_auction_bar(ins, dt)", lambda s, i, dt: s.get_open_auction_bar(i, dt))]:
        row(name + " warm", best(rounds, lambda _: [call(warm_source, ins, dt) for dt in minutes]), None,
            len(minutes))
        row(name + " cold", best(rounds, lambda s: [call(s[0], s[1], dt) for dt in opens], new_source), None,
            len(opens))
    return warm_source, ins


def tick_rows(folders, tick_days, rounds):
    bundle, minbar, ticks = folders

    def new_source():
        source = BundleDataSource(bundle, minbar, ticks, tick_type="h5", custom_future_info={})
        return source, source.get_instruments([LONG])[0]

    source, ins = new_source()
    times = [datetime.datetime(d // 10000, d // 100 % 100, d % 100, h, m, s)
             for d in tick_days for h, m in ((9, 45), (10, 30), (11, 15), (13, 30), (14, 45)) for s in range(0, 60, 6)]
    opens = [datetime.datetime(d // 10000, d // 100 % 100, d % 100, 10) for d in tick_days]
    for dt in times:
        source.current_snapshot(ins, "tick", dt)
        source.history_ticks(ins, 20, dt)
    for name, call in [("current_snapshot(ins, 'tick', dt)", lambda s, i, dt: s.current_snapshot(i, "tick", dt)),
                       ("history_ticks(ins, 20, dt)", lambda s, i, dt: s.history_ticks(i, 20, dt))]:
        row(name + " warm", best(rounds, lambda _: [call(source, ins, dt) for dt in times]), None, len(times))
        row(name + " cold", best(rounds, lambda s: [call(s[0], s[1], dt) for dt in opens], new_source), None,
            len(opens))


def plain_tick_day(instrument, records, day_fields):
    """The day's host tick objects the plain way: ordered by date and time, every datetime from numpy in one
    go, one dict per tick."""
    records = records[np.lexsort((records["time"], records["date"]))]
    dates = records["date"].astype(np.int64)
    times = records["time"].astype(np.int64)
    days = np.array(["{:04d}-{:02d}-{:02d}".format(d // 10000, d // 100 % 100, d % 100) for d in dates.tolist()],
                    "datetime64[ms]")
    ms = times // 10000000 * 3600000 + times // 100000 % 100 * 60000 + times % 100000
    stamps = (days + ms.astype("timedelta64[ms]")).tolist()
    c = {name: records[name].tolist() for name in ALL_TICK_FIELDS[2:]}
    ticks = []
    for i, stamp in enumerate(stamps):
        record = dict(day_fields)
        for name in ("last", "high", "low", "volume", "open_interest", "total_turnover"):
            record[name] = c[name][i]
        record["asks"] = [c["a1"][i], c["a2"][i], c["a3"][i], c["a4"][i], c["a5"][i]]
        record["bids"] = [c["b1"][i], c["b2"][i], c["b3"][i], c["b4"][i], c["b5"][i]]
        record["ask_vols"] = [c["a1_v"][i], c["a2_v"][i], c["a3_v"][i], c["a4_v"][i], c["a5_v"][i]]
        record["bid_vols"] = [c["b1_v"][i], c["b2_v"][i], c["b3_v"][i], c["b4_v"][i], c["b5_v"][i]]
        record["datetime"] = stamp
        ticks.append(TickObject(instrument, record))
    return ticks


def read_day(ticks):
    for tick in ticks:
        tick.datetime
        tick.last


def tick_day_rows(folders, date, rounds):
    """A whole day of ticks, built and read, and the bytes it holds: ours against the plain way."""
    bundle, minbar, ticks = folders
    end = datetime.datetime(date // 10000, date // 100 % 100, date % 100, 17, 59, 59)
    probe = BundleDataSource(bundle, minbar, ticks, tick_type="h5", custom_future_info={})
    loader = probe._tick_loader
    for order_book_id, kind in ((TICK_STOCKS[0], "stock day"), (NIGHT_FUTURE, "night-session futures day")):
        instrument = probe.get_instruments([order_book_id])[0]
        records = loader.get_ticks_by_date(order_book_id, date)
        day_fields = probe._day_fields(order_book_id, date)

        def new_source():
            # the day bars and the loader's records already read, as in a run after its first day
            source = BundleDataSource(bundle, minbar, ticks, tick_type="h5", custom_future_info={})
            source._tick_loader = loader
            source.get_bar(instrument, end, "1d")
            return source

        def ours(source):
            ticks = source.history_ticks(instrument, 1 << 31, end)
            read_day(ticks)
            return ticks

        def plain(_):
            ticks = plain_tick_day(instrument, records, day_fields)
            read_day(ticks)
            return ticks

        got, expect = ours(new_source()), plain(None)
        assert [(t.datetime, t.last, t.asks) for t in got] == [(t.datetime, t.last, t.asks) for t in expect]
        best_ours = best_plain = float("inf")
        for _ in range(rounds):
            best_ours = min(best_ours, best(1, ours, new_source))
            best_plain = min(best_plain, best(1, plain))
        row("day of ticks, build + read datetime, last ({})".format(kind), best_ours, best_plain, len(records))
        # the source made beforehand and kept: what it holds for the day counts, what it holds anyway not
        source = new_source()
        held = [held_bytes(lambda: ours(source)) / len(records), held_bytes(lambda: plain(None)) / len(records)]
        print("{:<58} ours {:8.0f} B    plain {:8.0f} B    ratio {:5.2f}".format(
            "bytes held per tick by the day's answer ({})".format(kind), held[0], held[1], held[0] / held[1]))


def held_bytes(make):
    """Bytes allocated by make() and still held while its answer is."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        answer = make()
        gc.collect()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    del answer
    return held


def kept_tick_rows(folders, dates):
    """Bytes one tick of each day holds once its day is let go: ours against the plain way."""
    bundle, minbar, ticks = folders
    source = BundleDataSource(bundle, minbar, ticks, tick_type="h5", custom_future_info={})
    loader = source._tick_loader
    for order_book_id, kind in ((TICK_STOCKS[0], "stock"), (NIGHT_FUTURE, "night-session futures")):
        instrument = source.get_instruments([order_book_id])[0]
        ends = [datetime.datetime(d // 10000, d // 100 % 100, d % 100, 17, 59, 59) for d in dates]

        def ours():
            kept = [source.history_ticks(instrument, 1 << 31, end)[-1] for end in ends]
            source._tick_days.clear()
            type(loader).get_ticks_by_date.cache_clear()
            return kept

        def plain():
            kept = [plain_tick_day(instrument, loader.get_ticks_by_date(order_book_id, d),
                                   source._day_fields(order_book_id, d))[-1] for d in dates]
            type(loader).get_ticks_by_date.cache_clear()
            return kept

        held = []
        for keep in (ours, plain):
            keep()  # caches filled once per run are not the kept ticks'
            held.append(held_bytes(keep) / len(dates))
        print("{:<58} ours {:8.0f} B    plain {:8.0f} B    ratio {:5.2f}".format(
            "bytes held per kept tick, its day let go ({})".format(kind), held[0], held[1], held[0] / held[1]))


def tick_backtest(root, folders, days):
    """Stocks and a night-session contract at tick frequency through the host's run loop."""
    bundle, minbar, ticks = folders
    strategy = os.path.join(root, "tick_strategy.py")
    with open(strategy, "w") as f:
        f.write(TICK_STRATEGY)
    first, last = (str(d) for d in (days[0], days[-1]))
    config = {"base": {"run_type": "BACKTEST", "frequency": "tick", "universe": TICK_STOCKS + [NIGHT_FUTURE],
                       "start_date": "{}-{}-{}".format(first[:4], first[4:6], first[6:]),
                       "end_date": "{}-{}-{}".format(last[:4], last[4:6], last[6:]),
                       "accounts": {"STOCK": 1000000, "FUTURE": 1000000}, "data_bundle_path": bundle,
                       "future_info": {}},
              "mod": {"morvane_data": {"h5_minbar_path": minbar, "h5_tick_path": ticks, "tick_type": "h5"}}}
    run_profiled(config, strategy, "tick backtest, {} instruments x {} days".format(len(TICK_STOCKS) + 1, len(days)))


def run_profiled(config, strategy, name):
    """A run timed, then the same run profiled: events per second and the plug-in's share."""
    from travik.runner import Runner

    def run():
        try:
            return Runner(config, strategy, out=lambda *a: None).run()
        finally:
            Environment._env = None

    start = time.perf_counter()
    summary = run()
    elapsed = time.perf_counter() - start
    events = sum(summary.events.values())
    profile = cProfile.Profile()
    profile.enable()
    run()
    profile.disable()
    share = plugin_share(pstats.Stats(profile))
    print("{:<58} {} events in {:.2f} s: {:8.0f} events/s   plug-in {:4.1f}% of the run (profiled)".format(
        name, events, elapsed, events / elapsed, share * 100))


def file_length(source, calendar, dates, rounds):
    """The same warm call on a file of the whole calendar and on one of its last 40 days."""
    minutes = day_minutes(dates)[::7]
    results = []
    for oid in (LONG, SHORT):
        ins = source.get_instruments([oid])[0]
        for dt in minutes:
            source.history_bars(ins, 20, "1m", FIELDS, dt)
        results.append(best(rounds, lambda _: [source.history_bars(ins, 20, "1m", FIELDS, dt) for dt in minutes]))
    a, b = (t / len(minutes) * 1e6 for t in results)
    print("{:<58} {} days {:8.2f} us   40 days {:8.2f} us   ratio {:5.2f}".format(
        "history_bars(ins, 20, '1m') warm by file length", len(calendar), a, b, a / b))


def write_window_stocks(folders, names, days):
    """Stocks with minute files over `days`, added to the bundle's instruments and day bars."""
    bundle, minbar, _ = folders
    with open(os.path.join(bundle, "instruments.json")) as f:
        instruments = json.load(f)
    instruments += [{"order_book_id": i, "symbol": i, "type": "CS", "exchange": "XSHE", "listed_date": "2000-01-04",
                     "tick_size": 0.01, "round_lot": 100} for i in names]
    with open(os.path.join(bundle, "instruments.json"), "w") as f:
        json.dump(instruments, f)
    bars = np.zeros(len(days), DAY_RECORD)
    bars["datetime"] = days.astype(np.uint64) * 1000000
    bars["close"], bars["limit_up"], bars["limit_down"] = 10.0, 11.0, 9.0
    with h5py.File(os.path.join(bundle, "day_bars.h5"), "a") as f:
        for k, i in enumerate(names):
            f[i] = bars
            write_minutes(os.path.join(minbar, i + ".h5"), days, 1000 + k)


def window_rows(folders, calendar, names, days, rounds):
    """Long windows over stocks asked in turn, warm and cold, against the plain way. A backtest moves on a
    day at a time: each round is a new day, whose first call per stock reads it (a row of its own), then
    the day's later calls are warm."""
    bundle, minbar, ticks = folders
    round_days = [int(d) for d in days[-rounds - 1:]]

    def round_minutes(date):
        return [datetime.datetime(date // 10000, date // 100 % 100, date % 100, h, m)
                for h, m in ((10, 0), (10, 30), (11, 0), (13, 30), (14, 0), (14, 30))]

    def new_source():
        source = BundleDataSource(bundle, minbar, ticks, tick_type="h5", custom_future_info={})
        return source, source.get_instruments(names)

    def new_plains(instruments, minutes_per_bar):
        paths = [os.path.join(minbar, i.order_book_id + ".h5") for i in instruments]
        if minutes_per_bar == 1:
            return [PlainWindow(path, calendar) for path in paths]
        return [PlainFolded(path, calendar, i, minutes_per_bar) for path, i in zip(paths, instruments)]

    def timed(fn, *args):
        start = time.perf_counter()
        fn(*args)
        return time.perf_counter() - start

    for count, frequency, n in WINDOWS:
        n = min(n, len(names))
        size = int(frequency[:-1])
        source, instruments = new_source()
        instruments = instruments[:n]
        plains = new_plains(instruments, size)

        def ours(dts):
            for dt in dts:
                for ins in instruments:
                    source.history_bars(ins, count, frequency, FIELDS, dt)

        def plain(dts):
            for dt in dts:
                for p in plains:
                    p.history(count, FIELDS, dt)

        ours(round_minutes(round_days[0]))
        plain(round_minutes(round_days[0]))
        first = [float("inf")] * 2
        later = [float("inf")] * 2
        for date in round_days[1:]:
            minutes = round_minutes(date)
            first = [min(first[0], timed(ours, minutes[:1])), min(first[1], timed(plain, minutes[:1]))]
            later = [min(later[0], timed(ours, minutes[1:])), min(later[1], timed(plain, minutes[1:]))]
        for ins, p in zip(instruments, plains):
            got, expect = source.history_bars(ins, count, frequency, FIELDS, minutes[-1]), p.history(
                count, FIELDS, minutes[-1])
            assert all(np.array_equal(got[name], expect[name]) for name in FIELDS)
        name = "history_bars(ins, {}, '{}', ...), {} stocks".format(count, frequency, n)
        row(name + " warm", later[0], later[1], (len(minutes) - 1) * n)
        row(name + " day's first", first[0], first[1], n)

        def ours_cold(state):
            fresh, asked = state
            for ins in asked[:n]:
                fresh.history_bars(ins, count, frequency, FIELDS, minutes[0])

        def plain_cold(_):
            for p in new_plains(instruments, size):
                p.history(count, FIELDS, minutes[0])

        row(name + " cold", best(rounds, ours_cold, new_source), best(rounds, plain_cold), n)


def end_to_end(root, folders, stocks, stock_days):
    bundle, minbar, ticks = folders
    strategy = os.path.join(root, "strategy.py")
    with open(strategy, "w") as f:
        f.write(STRATEGY)
    first, last = (str(d) for d in (stock_days[0], stock_days[-1]))
    config = {"base": {"run_type": "BACKTEST", "frequency": "1m", "universe": stocks,
                       "start_date": "{}-{}-{}".format(first[:4], first[4:6], first[6:]),
                       "end_date": "{}-{}-{}".format(last[:4], last[4:6], last[6:]),
                       "accounts": {"STOCK": 1000000}, "data_bundle_path": bundle, "future_info": {}},
              "mod": {"morvane_data": {"h5_minbar_path": minbar, "h5_tick_path": ticks, "tick_type": "h5"}}}
    run_profiled(config, strategy, "minute backtest, {} stocks x {} days".format(len(stocks), len(stock_days)))


def plugin_share(stats):
    """Time under plug-in functions called from outside the plug-in, over the whole profile."""
    def inside(func):
        return "travik_mod_morvane_data" in func[0]

    total = stats.total_tt
    entered = 0.0
    for func, (_, _, _, _, callers) in stats.stats.items():
        if inside(func):
            entered += sum(c[3] for caller, c in callers.items() if not inside(caller))
    return entered / total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to check the script runs")
    args = parser.parse_args()
    calendar = sample_calendar()
    n_stocks, n_days, ticks_per_day, rounds = (3, 2, 200, 1) if args.quick else (50, 20, 4800, 5)
    # tick backtest days and each stock's ticks a day
    n_tick_days, tick_run_size = (2, 300) if args.quick else (20, 2400)
    dates = [int(d) for d in calendar[-25:-25 + (2 if args.quick else 20)]]
    stock_days = calendar[-n_days:]
    tick_days = [int(d) for d in calendar[-3:]]
    tick_run_days = [int(d) for d in calendar[-n_tick_days:]]
    stocks = ["S{:05d}.XSHE".format(k) for k in range(n_stocks)]
    window_stocks = ["W{:05d}.XSHE".format(k) for k in range(3 if args.quick else max(n for _, _, n in WINDOWS))]
    Environment._env = None
    with tempfile.TemporaryDirectory(prefix="bench-bundle-") as root:
        folders = write_bundle(root, calendar, stocks, stock_days, tick_days, ticks_per_day, tick_run_days,
                               tick_run_size)
        write_window_stocks(folders, window_stocks, calendar[-WINDOW_DAYS:])
        # the opening-auction store asks the host's environment whether the service serves
        Environment({"base": {"frequency": "1m"}, "mod": {}})
        try:
            source, _ = per_call(folders, calendar, dates, rounds)
            tick_rows(folders, tick_days, rounds)
            tick_day_rows(folders, tick_run_days[-1], rounds)
            kept_tick_rows(folders, tick_run_days)
            file_length(source, calendar, dates, rounds)
            window_rows(folders, calendar, window_stocks, calendar[-WINDOW_DAYS:], rounds)
        finally:
            Environment._env = None
        end_to_end(root, folders, stocks, stock_days)
        tick_backtest(root, folders, tick_run_days)


if __name__ == "__main__":
    main()
