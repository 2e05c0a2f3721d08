"""Tick object over a raw tick mapping."""
import datetime

import numpy as np

from travik.model.bar import read_field
from travik.utils.datetime_func import convert_int_to_datetime, convert_ms_int_to_datetime


def _field(name):
    return property(lambda self: read_field(self._tick_dict, name))


def _book(name):
    # order-book levels: the list as given, an empty list when absent
    def get(self):
        value = read_field(self._tick_dict, name)
        return [] if isinstance(value, float) and np.isnan(value) else value
    return property(get)


class TickObject:
    """Fields read from ``tick_dict`` (kept, not copied); a missing price reads as NaN.

    ``datetime`` accepts a datetime or an integer code with seconds
    (YYYYMMDDHHMMSS) or milliseconds (YYYYMMDDHHMMSSmmm). Subclasses may
    override any field property.
    """

    def __init__(self, instrument, tick_dict):
        self._instrument = instrument
        self._tick_dict = tick_dict

    @property
    def instrument(self):
        return self._instrument

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def datetime(self):
        value = read_field(self._tick_dict, "datetime")
        if isinstance(value, datetime.datetime):
            return value
        if isinstance(value, float) and np.isnan(value):
            return datetime.datetime.min
        value = int(value)
        if value > 99999999999999:
            return convert_ms_int_to_datetime(value)
        return convert_int_to_datetime(value)

    open = _field("open")
    last = _field("last")
    high = _field("high")
    low = _field("low")
    prev_close = _field("prev_close")
    prev_settlement = _field("prev_settlement")
    settlement = _field("settlement")
    limit_up = _field("limit_up")
    limit_down = _field("limit_down")
    volume = _field("volume")
    total_turnover = _field("total_turnover")
    open_interest = _field("open_interest")
    asks = _book("asks")
    bids = _book("bids")
    ask_vols = _book("ask_vols")
    bid_vols = _book("bid_vols")

    def __getitem__(self, key):
        """tick["last"]: a field by name; KeyError for a name that is no field."""
        if not isinstance(key, str) or not isinstance(getattr(type(self), key, None), property):
            raise KeyError(key)
        return getattr(self, key)

    def __repr__(self):
        return "TickObject(order_book_id={!r}, datetime={!r}, last={!r})".format(
            self.order_book_id, self.datetime, self.last)
