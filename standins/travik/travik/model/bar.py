"""The current bar, and the all-NaN mapping that stands for a missing record."""
import datetime

import numpy as np

from travik.utils.datetime_func import convert_int_to_datetime


class _NanDict(dict):
    """Empty, read-only mapping in which every key reads as NaN."""

    def __missing__(self, key):
        return np.nan

    def _read_only(self, *args, **kwargs):
        raise TypeError("NANDict is read-only")

    __setitem__ = __delitem__ = update = clear = pop = popitem = setdefault = _read_only


NANDict = _NanDict()


def read_field(data, key):
    """data[key] for a mapping or a numpy record; NaN when the field is missing."""
    names = getattr(getattr(data, "dtype", None), "names", None)
    if names is not None:
        return data[key] if key in names else np.nan
    try:
        return data[key]
    except KeyError:
        return np.nan


def _field(name):
    return property(lambda self: read_field(self._data, name))


class BarObject:
    """One bar of one instrument over a mapping or a numpy record."""

    def __init__(self, instrument, data, dt=None):
        self._instrument = instrument
        self._data = data
        self._dt = dt

    @property
    def instrument(self):
        return self._instrument

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def isnan(self):
        return self._data is NANDict

    @property
    def datetime(self):
        value = read_field(self._data, "datetime")
        if isinstance(value, datetime.datetime):
            return value
        if isinstance(value, float) and np.isnan(value):
            return self._dt
        return convert_int_to_datetime(value)

    open = _field("open")
    close = _field("close")
    high = _field("high")
    low = _field("low")
    volume = _field("volume")
    total_turnover = _field("total_turnover")
    limit_up = _field("limit_up")
    limit_down = _field("limit_down")
    prev_close = _field("prev_close")
    settlement = _field("settlement")
    prev_settlement = _field("prev_settlement")
    open_interest = _field("open_interest")

    @property
    def last(self):
        return self.close

    def __getitem__(self, key):
        if not isinstance(key, str) or not isinstance(getattr(type(self), key, None), property):
            raise KeyError(key)
        return getattr(self, key)

    def __repr__(self):
        return "BarObject({!r}, {!r})".format(self.order_book_id, self._data)
