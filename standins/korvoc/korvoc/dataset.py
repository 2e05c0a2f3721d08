"""The local dataset behind the stand-in: loaded lazily, kept in memory.

A dataset is the folder that ``tools/make_sample_data.py`` writes (its docstring gives the
layout). The active one is the folder given to ``use_dataset(path)``, else ``$KORVOC_DATA_DIR``,
else ``<repo>/.sample-data``, the maker's default output.

The loaders at the end (``minute_bars``, ``day_bars``, ``ticks``, ...) hand out one
instrument's data as plain frames, for tools that replay the sample (the Redis feeder).
"""
import datetime
import json
import os
import threading
from functools import cached_property
from pathlib import Path

import h5py
import hdf5plugin  # noqa: F401  (registers the compression filters of the minute files)
import numpy as np
import pandas as pd

DATA_DIR_ENV = "KORVOC_DATA_DIR"
FORMAT = 1
NO_DATE = "0000-00-00"


class DatasetMissing(FileNotFoundError):
    """No sample dataset where the stand-in looked."""


def default_location():
    env = os.environ.get(DATA_DIR_ENV)
    if env:
        return Path(env)
    repo = Path(__file__).resolve().parents[3]
    if (repo / "tools" / "make_sample_data.py").is_file():
        return repo / ".sample-data"
    return Path.cwd() / ".sample-data"


# ---------------------------------------------------------------- date codes

def ints_to_days(ints):
    """int YYYYMMDD array -> datetime64[D] array."""
    ints = np.asarray(ints, dtype=np.int64)
    months = (ints // 10000 - 1970) * 12 + ints // 100 % 100 - 1
    return (months.astype("datetime64[M]").astype("datetime64[D]")
            + (ints % 100 - 1).astype("timedelta64[D]"))


def codes_to_stamps(codes):
    """uint64 YYYYMMDDHHMMSS array -> datetime64[ns] array."""
    codes = np.asarray(codes).astype(np.int64)
    hms = codes % 1000000
    seconds = hms // 10000 * 3600 + hms // 100 % 100 * 60 + hms % 100
    return ints_to_days(codes // 1000000).astype("datetime64[ns]") + seconds.astype("timedelta64[s]")


def days_to_ints(days):
    """datetime64 array (any unit) -> int64 YYYYMMDD of its calendar days."""
    days = np.asarray(days).astype("datetime64[D]")
    y = days.astype("datetime64[Y]").astype(np.int64) + 1970
    m = days.astype("datetime64[M]").astype(np.int64) % 12 + 1
    d = (days - days.astype("datetime64[M]")).astype(np.int64) + 1
    return y * 10000 + m * 100 + d


def date_int(day):
    return day.year * 10000 + day.month * 100 + day.day


def text_to_int(text):
    return 0 if text in (None, NO_DATE) else int(text.replace("-", ""))


# ---------------------------------------------------------------- the dataset

class MinuteFile:
    """One instrument's minute-bar file, read whole."""

    def __init__(self, path):
        with h5py.File(path, "r") as f:
            index = f["index"][:]
            self.data = f["data"][:]
        self.dates = index["date"].astype(np.int64)
        self.starts = np.append(index["line_no"].astype(np.int64), len(self.data))

    def rows(self, first, last):
        """Row range of the trading days first..last (int YYYYMMDD), both included."""
        lo = np.searchsorted(self.dates, first, side="left")
        hi = np.searchsorted(self.dates, last, side="right")
        return int(self.starts[lo]), int(self.starts[hi])


class Block:
    """An instrument's rows as the service frames them: columns, time index, each row's
    calendar day; ``keys``/``starts`` locate the rows of each trading day."""

    def __init__(self, columns, index, days, keys, starts):
        self.columns, self.index, self.days = columns, index, days
        self.keys, self.starts = keys, starts

    def between(self, first, last):
        """(columns, index, days) of trading days first..last (int YYYYMMDD), or None."""
        lo = self.starts[np.searchsorted(self.keys, first, side="left")]
        hi = self.starts[np.searchsorted(self.keys, last, side="right")]
        if lo == hi:
            return None
        return ({name: values[lo:hi] for name, values in self.columns.items()},
                self.index[lo:hi], self.days[lo:hi])

    def frame(self):
        return pd.DataFrame(self.columns, index=self.index)


def _service_columns(rows, names):
    columns = {}
    for name in names:
        if name == "trading_date":
            columns[name] = ints_to_days(rows[name]).astype("datetime64[ns]")
        elif name == "volume":
            columns[name] = rows[name].astype(np.float64)
        else:
            columns[name] = rows[name]
    return columns


class Dataset:
    """One sample-data folder; each part is read on first use and kept."""

    def __init__(self, root):
        self.root = Path(root).resolve()
        meta = self.root / "meta.json"
        if not meta.is_file():
            raise DatasetMissing(
                "korvoc stand-in: no sample dataset in {root} (no meta.json). Create it with "
                "`python tools/make_sample_data.py` (default folder <repo>/.sample-data), or write "
                "one elsewhere with `--out DIR` and point {env}=DIR or korvoc.use_dataset(DIR) at it."
                .format(root=self.root, env=DATA_DIR_ENV))
        self.meta = json.loads(meta.read_text())
        if self.meta.get("format") != FORMAT:
            raise ValueError("korvoc stand-in: dataset {} has format {!r}, this client reads {}; "
                             "make it again with tools/make_sample_data.py"
                             .format(self.root, self.meta.get("format"), FORMAT))
        self._lock = threading.RLock()
        self._minute_files = {}
        self._minutes = {}
        self._days = {}
        self._ticks = {}
        self._series = {}

    def __repr__(self):
        return "Dataset({})".format(self.root)

    # ---- reference data

    @cached_property
    def instruments(self):
        """order_book_id -> attribute dict (without tick size), in the file's order."""
        with open(self.root / "bundle" / "instruments.json") as f:
            rows = json.load(f)
        return {r["order_book_id"]: {k: v for k, v in r.items() if k != "tick_size"} for r in rows}

    @cached_property
    def tick_sizes(self):
        with open(self.root / "bundle" / "instruments.json") as f:
            return {r["order_book_id"]: r["tick_size"] for r in json.load(f)}

    @cached_property
    def calendar_ints(self):
        return np.load(self.root / "bundle" / "trading_dates.npy").astype(np.int64)

    @cached_property
    def calendar(self):
        return pd.DatetimeIndex(ints_to_days(self.calendar_ints).astype("datetime64[ns]"), name="date")

    @cached_property
    def reference(self):
        with open(self.root / "korvoc" / "reference.json") as f:
            return json.load(f)

    # ---- bars

    def day_block(self, order_book_id):
        """All day bars of an instrument, by trading date; None when it has none."""
        with self._lock:
            if order_book_id not in self._days:
                with h5py.File(self.root / "bundle" / "day_bars.h5", "r") as f:
                    rows = f[order_book_id][:] if order_book_id in f else None
                block = None
                if rows is not None and len(rows):
                    days = rows["datetime"].astype(np.int64) // 1000000
                    index = pd.DatetimeIndex(ints_to_days(days).astype("datetime64[ns]"), name="date")
                    block = Block(_service_columns(rows, rows.dtype.names[1:]), index, days, days,
                                  np.arange(len(rows) + 1))
                self._days[order_book_id] = block
            return self._days[order_book_id]

    def minute_file(self, order_book_id):
        with self._lock:
            if order_book_id not in self._minute_files:
                path = self.root / "minbar" / "{}.h5".format(order_book_id)
                self._minute_files[order_book_id] = MinuteFile(path) if path.is_file() else None
            return self._minute_files[order_book_id]

    def minute_block(self, order_book_id):
        """All minute bars of an instrument, volume as float and futures' trading_date as a
        date, as the service frames them; None when it has none."""
        with self._lock:
            if order_book_id not in self._minutes:
                store = self.minute_file(order_book_id)
                block = None
                if store is not None:
                    data = store.data
                    index = pd.DatetimeIndex(codes_to_stamps(data["datetime"]), name="datetime")
                    block = Block(_service_columns(data, data.dtype.names[1:]), index,
                                  data["datetime"].astype(np.int64) // 1000000, store.dates, store.starts)
                self._minutes[order_book_id] = block
            return self._minutes[order_book_id]

    # ---- service series

    def _series_rows(self, key):
        with self._lock:
            if key not in self._series:
                with h5py.File(self.root / "korvoc" / "series.h5", "r") as f:
                    self._series[key] = f[key][:] if key in f else None
            return self._series[key]

    def tick_rows(self, order_book_id, trading_date):
        return self._series_rows("ticks/{}/{}".format(order_book_id, trading_date))

    def trading_parameter_rows(self, order_book_id):
        return self._series_rows("trading_parameters/{}".format(order_book_id))

    def auction_rows(self, order_book_id):
        return self._series_rows("open_auction/{}".format(order_book_id))

    def fund_nav_rows(self, order_book_id):
        return self._series_rows("fund_nav/{}".format(order_book_id))

    def yield_curve_rows(self):
        return self._series_rows("yield_curve")

    def tick_block(self, order_book_id, trading_date):
        """Ticks of one trading day as the service frames them; None when there are none."""
        key = (order_book_id, trading_date)
        with self._lock:
            if key not in self._ticks:
                rows = self.tick_rows(order_book_id, trading_date)
                block = None
                if rows is not None:
                    stamps = rows["datetime"].astype("datetime64[ns]")
                    block = Block(_service_columns(rows, rows.dtype.names[1:]),
                                  pd.DatetimeIndex(stamps, name="datetime"), days_to_ints(stamps),
                                  np.array([trading_date]), np.array([0, len(rows)]))
                self._ticks[key] = block
            return self._ticks[key]

    # ---- replay loaders

    def minute_bars(self, order_book_id, trading_date):
        """One trading day's raw minute bars: columns "datetime" (int YYYYMMDDHHMMSS), the bar
        fields, and "trading_date" (int YYYYMMDD) for every instrument; None when none."""
        day = _day_int(trading_date)
        store = self.minute_file(order_book_id)
        if store is None:
            return None
        lo, hi = store.rows(day, day)
        if lo == hi:
            return None
        data = store.data[lo:hi]
        columns = {name: data[name].astype(np.int64) if name in ("datetime", "trading_date") else data[name]
                   for name in data.dtype.names}
        columns["volume"] = data["volume"].astype(np.float64)
        columns.setdefault("trading_date", np.full(hi - lo, day, dtype=np.int64))
        return pd.DataFrame(columns)

    def minute_dates(self, order_book_id):
        """Trading days (int YYYYMMDD) that have minute bars."""
        store = self.minute_file(order_book_id)
        return [] if store is None else [int(d) for d in store.dates]

    def ticks(self, order_book_id, trading_date):
        block = self.tick_block(order_book_id, _day_int(trading_date))
        return None if block is None else block.frame()


def _day_int(value):
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, str):
        return int(value.replace("-", "")[:8])
    if isinstance(value, datetime.date):
        return date_int(value)
    return date_int(pd.Timestamp(value))


_active = None
_active_lock = threading.Lock()


def use_dataset(path):
    """Answer from the dataset in ``path`` from now on; None goes back to the default location."""
    global _active
    with _active_lock:
        _active = None if path is None else Dataset(path)
        return _active


def active():
    """The dataset calls are answered from (found on first use)."""
    global _active
    dataset = _active
    if dataset is None:
        with _active_lock:
            if _active is None:
                _active = Dataset(default_location())
            dataset = _active
    return dataset


def minute_bars(order_book_id, trading_date):
    """A trading day's raw minute bars of an instrument from the active dataset (see Dataset)."""
    return active().minute_bars(order_book_id, trading_date)


def minute_dates(order_book_id):
    return active().minute_dates(order_book_id)


def day_bars(order_book_id):
    """All raw day bars of an instrument, indexed by trading date; None when none."""
    block = active().day_block(order_book_id)
    return None if block is None else block.frame()


def ticks(order_book_id, trading_date):
    """A trading day's ticks of an instrument, indexed by tick time; None when none."""
    return active().ticks(order_book_id, trading_date)
