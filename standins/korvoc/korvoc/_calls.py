"""Shared helpers of the service calls: argument reading, frame building, price adjustment."""
import datetime

import numpy as np
import pandas as pd

from . import dataset
from .dataset import date_int, ints_to_days, text_to_int

PRICE_FIELDS = frozenset(
    ["open", "close", "high", "low", "limit_up", "limit_down", "prev_close", "last",
     "settlement", "prev_settlement"]
    + ["{}{}".format(side, level) for side in "ab" for level in range(1, 6)])

ADJUST_TYPES = ("pre", "post", "none", "internal")


def ds():
    return dataset.active()


def empty_frame():
    return pd.DataFrame()


def empty_series():
    return pd.Series(dtype=object)


def empty_list():
    return []


def empty_text():
    return ""


def to_date(value):
    """A date-like argument as a datetime.date (None stays None); ValueError when unreadable."""
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        text = str(int(value))
        if len(text) in (8, 14):
            return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:8]))
        raise ValueError("invalid date {!r}".format(value))
    if isinstance(value, (str, np.datetime64)):
        try:
            stamp = pd.Timestamp(value)
        except (ValueError, TypeError) as exc:
            raise ValueError("invalid date {!r}".format(value)) from exc
        if stamp is pd.NaT:
            raise ValueError("invalid date {!r}".format(value))
        return stamp.date()
    raise ValueError("invalid date {!r}".format(value))


def date_range(start_date, end_date):
    """(first, last) as int YYYYMMDD, defaulting to the dataset's calendar ends."""
    cal = ds().calendar_ints
    start, end = to_date(start_date), to_date(end_date)
    first = int(cal[0]) if start is None else date_int(start)
    last = int(cal[-1]) if end is None else date_int(end)
    if first > last:
        raise ValueError("start_date {} is later than end_date {}".format(start_date, end_date))
    return first, last


def id_list(order_book_ids):
    """(list of ids, whether one id was given as a text)."""
    if isinstance(order_book_ids, str):
        return [order_book_ids], True
    return list(order_book_ids), False


def field_list(fields):
    if fields is None:
        return None
    return [fields] if isinstance(fields, str) else list(fields)


def pick(frame, fields, what):
    if fields is None:
        return frame
    missing = [f for f in fields if f not in frame.columns]
    if missing:
        raise ValueError("invalid {} field(s): {}".format(what, ", ".join(map(str, missing))))
    return frame[fields]


def pick_columns(columns, fields, what):
    if fields is None:
        return columns
    missing = [f for f in fields if f not in columns]
    if missing:
        raise ValueError("invalid {} field(s): {}".format(what, ", ".join(map(str, missing))))
    return {f: columns[f] for f in fields}


def stack(frames, level):
    """[(order_book_id, frame)] -> one frame indexed by (order_book_id, level)."""
    parts = []
    for oid, frame in frames:
        inner = frame.index
        if inner.is_unique:
            # built from levels and codes: from_arrays would factorize both levels again
            index = pd.MultiIndex(levels=[pd.Index([oid], dtype=object), inner],
                                  codes=[np.zeros(len(inner), dtype=np.int8), np.arange(len(inner))],
                                  names=["order_book_id", level], verify_integrity=False)
        else:
            ids = np.full(len(inner), oid, dtype=object)
            index = pd.MultiIndex.from_arrays([ids, inner], names=["order_book_id", level])
        parts.append(frame.set_axis(index, axis=0))
    return parts[0] if len(parts) == 1 else pd.concat(parts)


def calendar_between(first, last):
    cal = ds().calendar_ints
    return cal[np.searchsorted(cal, first, "left"):np.searchsorted(cal, last, "right")]


def adjust(order_book_id, columns, adjust_type, row_dates):
    """Prices adjusted for dividends and splits: "pre" keeps the latest prices, "post" the oldest."""
    if adjust_type in ("none", "internal"):
        return columns
    factors = ds().reference["ex_factors"].get(order_book_id)
    if not factors or not PRICE_FIELDS.intersection(columns):
        return columns
    ex_dates = np.array([d for d, _ in factors], dtype=np.int64)
    cum = np.concatenate([[1.0], np.cumprod([f for _, f in factors])])
    scale = cum[np.searchsorted(ex_dates, row_dates, side="right")]
    if adjust_type == "pre":
        scale = scale / cum[-1]
    return {name: values * scale if name in PRICE_FIELDS else values for name, values in columns.items()}


def life(order_book_id):
    """(first, last) trading day with day bars, or None."""
    block = ds().day_block(order_book_id)
    if block is None:
        return None
    return int(block.days[0]), int(block.days[-1])


def flag_frame(order_book_ids, start_date, end_date, flagged):
    """Booleans by trading date, one column per id; ``flagged(id, dates)`` gives an id's flags."""
    ids, _ = id_list(order_book_ids)
    first, last = date_range(start_date, end_date)
    lives = {oid: life(oid) for oid in ids}
    lives = {oid: span for oid, span in lives.items() if span is not None}
    if not lives:
        return None
    lo = max(first, min(a for a, _ in lives.values()))
    hi = min(last, max(b for _, b in lives.values()))
    dates = calendar_between(lo, hi)
    if not len(dates):
        return None
    columns = {}
    for oid, (a, b) in lives.items():
        columns[oid] = flagged(oid, dates) & (dates >= a) & (dates <= b)
    index = pd.DatetimeIndex(ints_to_days(dates).astype("datetime64[ns]"), name="date")
    return pd.DataFrame(columns, index=index)


def in_windows(dates, windows):
    flags = np.zeros(len(dates), dtype=bool)
    for a, b in windows:
        flags |= (dates >= a) & (dates <= b)
    return flags


def date_column(values):
    return pd.to_datetime([None if v in (None, dataset.NO_DATE) else v for v in values])


def listed_on(attrs, day):
    listed = text_to_int(attrs.get("listed_date"))
    delisted = text_to_int(attrs.get("de_listed_date"))
    return listed <= day and (delisted == 0 or delisted >= day)
