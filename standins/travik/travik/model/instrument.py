"""Instrument: read-only view over an instrument's attribute dictionary."""
import datetime

import pandas as pd

# A listing field holding "0000-00-00" (or None) has no date yet: not listed
# means "since ever", not delisted / no maturity means "for ever".
_NO_DATE = "0000-00-00"
_DATE_FIELDS = {
    "listed_date": datetime.datetime.min,
    "de_listed_date": datetime.datetime(2999, 12, 31),
    "maturity_date": datetime.datetime(2999, 12, 31),
}


def _to_datetime(value, no_date):
    if value is None or (isinstance(value, str) and value == _NO_DATE):
        return no_date
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime.combine(value, datetime.time())
    return pd.Timestamp(value).to_pydatetime()


class Instrument:
    """Attributes come from ``dic`` (kept, not copied); listing dates read as datetimes.

    ``futures_tick_size_getter(instrument)`` answers ``tick_size()`` when given.
    """

    def __init__(self, dic, futures_tick_size_getter=None):
        self.__dict__["_ins_dict"] = dic
        self.__dict__["_tick_size_getter"] = futures_tick_size_getter

    def __getattr__(self, name):
        dic = self.__dict__.get("_ins_dict")
        if dic is None:
            raise AttributeError(name)
        if name in _DATE_FIELDS:
            return _to_datetime(dic.get(name), _DATE_FIELDS[name])
        try:
            return dic[name]
        except KeyError:
            raise AttributeError("{!r} has no attribute {!r}".format(self, name)) from None

    def __setattr__(self, name, value):
        raise AttributeError("Instrument is read-only")

    @property
    def contract_multiplier(self):
        return self._ins_dict.get("contract_multiplier", 1)

    @property
    def round_lot(self):
        return self._ins_dict.get("round_lot", 1)

    def tick_size(self):
        if self._tick_size_getter is not None:
            return self._tick_size_getter(self)
        return self._ins_dict["tick_size"]

    def __repr__(self):
        return "Instrument(order_book_id={!r}, type={!r})".format(
            self._ins_dict.get("order_book_id"), self._ins_dict.get("type"))
