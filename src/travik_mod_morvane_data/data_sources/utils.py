"""Minute-bar record types of the local HDF5 minute files, by instrument type."""
import numpy as np


class BarRecord:
    """A record type: ``rec[name]`` is a field's numpy type, ``rec.dtype`` the whole record."""

    __slots__ = ("dtype",)

    def __init__(self, fields):
        self.dtype = np.dtype(fields)

    def __getitem__(self, name):
        # fields lookup, so that an unknown name is a KeyError and an int is no position
        return self.dtype.fields[name][0]

    def __repr__(self):
        return "BarRecord({})".format(self.dtype)


_STOCK_BAR = [
    ("datetime", "<u8"),
    ("open", "<f8"),
    ("close", "<f8"),
    ("high", "<f8"),
    ("low", "<f8"),
    ("total_turnover", "<f8"),
    ("volume", "<u8"),
]

_FUTURE_BAR = _STOCK_BAR + [
    ("open_interest", "<f8"),
    ("trading_date", "<u4"),
]

DTYPE_MAP = {
    "CS": BarRecord(_STOCK_BAR),
    "ETF": BarRecord(_STOCK_BAR),
    "LOF": BarRecord(_STOCK_BAR),
    "INDX": BarRecord(_STOCK_BAR),
    "Future": BarRecord(_FUTURE_BAR),
}
