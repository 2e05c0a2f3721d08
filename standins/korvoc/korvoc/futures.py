"""Futures queries: trading parameters by day and dominant contracts."""
import pandas as pd

from . import _calls as c
from ._control import service_call
from .dataset import ints_to_days


@service_call("futures.get_trading_parameters", "korvoc.futures", c.empty_frame)
def get_trading_parameters(order_book_ids, start_date=None, end_date=None, fields=None):
    ids, _ = c.id_list(order_book_ids)
    first, last = c.date_range(start_date, end_date)
    wanted = c.field_list(fields)
    frames = []
    for oid in ids:
        rows = c.ds().trading_parameter_rows(oid)
        if rows is None:
            continue
        rows = rows[(rows["trading_date"] >= first) & (rows["trading_date"] <= last)]
        if not len(rows):
            continue
        columns = {n: rows[n] for n in rows.dtype.names[1:]}
        columns["commission_type"] = rows["commission_type"].astype(str).astype(object)
        index = pd.DatetimeIndex(ints_to_days(rows["trading_date"]).astype("datetime64[ns]"))
        frames.append((oid, c.pick(pd.DataFrame(columns, index=index), wanted, "trading parameter")))
    if not frames:
        return None
    return c.stack(frames, "trading_date")


@service_call("futures.get_dominant", "korvoc.futures", c.empty_series)
def get_dominant(underlying_symbol, start_date=None, end_date=None):
    from . import dominant_series
    return dominant_series(underlying_symbol, start_date, end_date)
