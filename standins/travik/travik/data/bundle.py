"""A bundle file that fills itself from a data API.

The HDF5 file holds one dataset per order_book_id: records with "trading_dt"
(YYYYMMDD) followed by the bundle's fields as float64, ascending by
trading_dt. The first request for an instrument in a process brings its
dataset up to end_date through the API, then serves it from memory. Runs in
other processes may share the file: reading and extending it happen under a
file lock beside it.
"""
import datetime
import os

import numpy as np
import pandas as pd
from filelock import FileLock

from travik.data.storages import h5_file
from travik.data.trading_dates_mixin import to_timestamp
from travik.utils.datetime_func import convert_date_to_int, convert_int_to_date

DEFAULT_START_DATE = 20050104


class AutomaticUpdateBundle:
    """``api(order_book_id, start_date, end_date, fields)`` answers a DataFrame or None.

    The frame's index (its last level if several) gives each row's date; its
    columns hold the fields. Dates passed to the API are datetime.date.
    """

    def __init__(self, path, filename, api, fields, end_date, start_date=DEFAULT_START_DATE):
        os.makedirs(path, exist_ok=True)
        self._file = os.path.join(path, filename)
        self._api = api
        self._fields = list(fields)
        self._end_date = to_timestamp(end_date).date()
        self._start_date = to_timestamp(start_date).date()
        self._dtype = np.dtype([("trading_dt", "<i8")] + [(f, "<f8") for f in self._fields])
        self._data = {}

    def get_data(self, instrument, dt):
        """That day's record (a copy, numpy void) or None."""
        arr = self._data.get(instrument.order_book_id)
        if arr is None:
            with FileLock(self._file + ".lock"):
                arr = self._data[instrument.order_book_id] = self._load(instrument.order_book_id)
        day = convert_date_to_int(to_timestamp(dt))
        pos = np.searchsorted(arr["trading_dt"], day)
        if pos < len(arr) and arr["trading_dt"][pos] == day:
            return arr[pos].copy()
        return None

    def _read(self, order_book_id):
        if os.path.exists(self._file):
            with h5_file(self._file, mode="r") as f:
                if order_book_id in f:
                    return f[order_book_id][:]
        return np.empty(0, dtype=self._dtype)

    def _load(self, order_book_id):
        arr = self._read(order_book_id)
        if len(arr):
            start = convert_int_to_date(int(arr["trading_dt"][-1])) + datetime.timedelta(days=1)
        else:
            start = self._start_date
        if start > self._end_date:
            return arr
        new = self._to_records(self._api(order_book_id, start, self._end_date, self._fields))
        if len(arr):
            new = new[new["trading_dt"] > arr["trading_dt"][-1]]
        if not len(new):
            return arr
        self._append(order_book_id, new)
        return np.concatenate([arr, new])

    def _to_records(self, df):
        if df is None or df.empty:
            return np.empty(0, dtype=self._dtype)
        days = pd.DatetimeIndex(df.index.get_level_values(-1))
        records = np.empty(len(df), dtype=self._dtype)
        records["trading_dt"] = days.year * 10000 + days.month * 100 + days.day
        for field in self._fields:
            records[field] = df[field].to_numpy(dtype=np.float64)
        # one record per day, the service's last row winning
        records = records[np.argsort(records["trading_dt"], kind="stable")]
        last_of_day = np.append(records["trading_dt"][1:] != records["trading_dt"][:-1], True)
        return records[last_of_day]

    def _append(self, order_book_id, new):
        with h5_file(self._file, mode="a") as f:
            if order_book_id not in f:
                f.create_dataset(order_book_id, data=new, maxshape=(None,), chunks=True)
                return
            ds = f[order_book_id]
            old = ds.shape[0]
            ds.resize((old + len(new),))
            ds[old:] = new
