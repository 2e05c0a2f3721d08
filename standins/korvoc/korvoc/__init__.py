"""Local stand-in of the korvoc market-data service client.

Every call is answered from a local dataset (see ``korvoc.dataset``); ``korvoc.testing``
lets tests replace answers, refuse permissions, take calls away and count calls.
"""
import numpy as np
import pandas as pd

from . import _calls as c
from ._control import service_call
from .dataset import DatasetMissing, use_dataset  # noqa: F401
from .dataset import date_int, ints_to_days, text_to_int

__version__ = "2.12.1"

_FIELD_ALIASES = {"OpeningPx": "open", "ClosingPx": "close", "HighPx": "high", "LowPx": "low",
                  "TotalVolumeTraded": "volume", "TotalTurnover": "total_turnover"}


class Instrument:
    """An instrument of the service: its attributes, and its tick size through ``tick_size()``."""

    __slots__ = ("__dict__", "_tick_size")

    def __init__(self, attrs, tick_size=None):
        self.__dict__ = dict(attrs)
        self._tick_size = tick_size

    def tick_size(self):
        return self._tick_size

    def __repr__(self):
        return "Instrument({})".format(", ".join("{}={!r}".format(k, v) for k, v in self.__dict__.items()))


# ---------------------------------------------------------------- instruments and calendar

@service_call("all_instruments", "korvoc", c.empty_frame)
def all_instruments(type=None, date=None):
    data = c.ds()
    types = None if type is None else {type} if isinstance(type, str) else set(type)
    day = None if date is None else date_int(c.to_date(date))
    rows = [attrs for attrs in data.instruments.values()
            if (types is None or attrs["type"] in types) and (day is None or c.listed_on(attrs, day))]
    return pd.DataFrame(rows)


@service_call("instruments", "korvoc", c.empty_list)
def instruments(order_book_ids):
    data = c.ds()

    def make(oid):
        attrs = data.instruments.get(oid)
        return None if attrs is None else Instrument(attrs, data.tick_sizes[oid])

    if isinstance(order_book_ids, str):
        return make(order_book_ids)
    return [ins for ins in map(make, order_book_ids) if ins is not None]


@service_call("get_trading_dates", "korvoc", c.empty_list)
def get_trading_dates(start_date, end_date):
    first, last = c.date_range(start_date, end_date)
    return ints_to_days(c.calendar_between(first, last)).astype(object).tolist()


@service_call("get_trading_hours", "korvoc", c.empty_text)
def get_trading_hours(order_book_id, date=None, frequency="1m"):
    if frequency not in ("1m", "tick"):
        raise ValueError("frequency must be '1m' or 'tick', not {!r}".format(frequency))
    attrs = c.ds().instruments.get(order_book_id)
    if attrs is None:
        return None
    text = attrs["trading_hours"]
    if frequency == "1m":
        return text
    # tick data starts on the session's opening minute, bars are labelled one minute later
    ranges = []
    for part in text.split(","):
        start, end = part.split("-")
        minutes = (int(start[:2]) * 60 + int(start[3:]) - 1) % 1440
        ranges.append("{:02d}:{:02d}-{}".format(minutes // 60, minutes % 60, end))
    return ",".join(ranges)


# ---------------------------------------------------------------- prices

def _day_loader(oid, first, last):
    block = c.ds().day_block(oid)
    return None if block is None else block.between(first, last)


def _minute_loader(oid, first, last):
    block = c.ds().minute_block(oid)
    return None if block is None else block.between(first, last)


def _tick_loader(oid, first, last):
    data = c.ds()
    parts = [data.tick_block(oid, int(d)) for d in c.calendar_between(first, last)]
    parts = [p.between(p.keys[0], p.keys[0]) for p in parts if p is not None]
    if not parts:
        return None
    if len(parts) == 1:
        return parts[0]
    columns = {name: np.concatenate([p[0][name] for p in parts]) for name in parts[0][0]}
    return columns, parts[0][1].append([p[1] for p in parts[1:]]), np.concatenate([p[2] for p in parts])


_LOADERS = {"1d": (_day_loader, "date"), "1m": (_minute_loader, "datetime"), "tick": (_tick_loader, "datetime")}


@service_call("get_price", "korvoc", c.empty_frame)
def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", expect_df=True):
    if frequency not in _LOADERS:
        raise ValueError("frequency must be one of {}, not {!r}".format(", ".join(_LOADERS), frequency))
    if adjust_type not in c.ADJUST_TYPES:
        raise ValueError("adjust_type must be one of {}, not {!r}".format(", ".join(c.ADJUST_TYPES), adjust_type))
    ids, one_id = c.id_list(order_book_ids)
    first, last = c.date_range(start_date, end_date)
    wanted = c.field_list(fields)
    if wanted is not None:
        wanted = [_FIELD_ALIASES.get(f, f) for f in wanted]
    loader, level = _LOADERS[frequency]
    frames = []
    for oid in ids:
        part = loader(oid, first, last)
        if part is None:
            continue
        columns, index, row_days = part
        columns = c.adjust(oid, c.pick_columns(columns, wanted, frequency), adjust_type, row_days)
        frames.append((oid, pd.DataFrame(columns, index=index)))
    if not frames:
        return None
    if not expect_df and one_id:
        frame = frames[0][1]
        return frame[wanted[0]] if isinstance(fields, str) else frame
    return c.stack(frames, level)


# ---------------------------------------------------------------- flags

@service_call("is_suspended", "korvoc", c.empty_frame)
def is_suspended(order_book_ids, start_date=None, end_date=None):
    suspended = c.ds().reference["suspended"]
    return c.flag_frame(order_book_ids, start_date, end_date,
                        lambda oid, dates: np.isin(dates, suspended.get(oid, [])))


@service_call("is_st_stock", "korvoc", c.empty_frame)
def is_st_stock(order_book_ids, start_date=None, end_date=None):
    st = c.ds().reference["st"]
    return c.flag_frame(order_book_ids, start_date, end_date,
                        lambda oid, dates: c.in_windows(dates, st.get(oid, [])))


@service_call("_is_st_stock", "korvoc", lambda: False)
def _is_st_stock(order_book_id, date=None):
    day = c.date_range(date, date)[1] if date is not None else int(c.ds().calendar_ints[-1])
    windows = c.ds().reference["st"].get(order_book_id, [])
    return bool(c.in_windows(np.array([day]), windows)[0])


# ---------------------------------------------------------------- corporate actions, rates

@service_call("get_dividend", "korvoc", c.empty_frame)
def get_dividend(order_book_ids, start_date=None, end_date=None, adjusted=True):
    ids, _ = c.id_list(order_book_ids)
    ref = c.ds().reference
    first, last = (None, None) if start_date is None and end_date is None else c.date_range(start_date, end_date)
    rows = []
    for oid in ids:
        splits = ref["splits"].get(oid, [])
        for dv in ref["dividends"].get(oid, []):
            announced = text_to_int(dv["declaration_announcement_date"])
            if first is not None and not first <= announced <= last:
                continue
            cash = dv["dividend_cash_before_tax"]
            if adjusted:
                ex = text_to_int(dv["ex_dividend_date"])
                for sp in splits:
                    if text_to_int(sp["ex_dividend_date"]) > ex:
                        cash = cash * sp["split_coefficient_from"] / sp["split_coefficient_to"]
            rows.append(dict(dv, dividend_cash_before_tax=cash, order_book_id=oid))
    if not rows:
        return None
    frame = pd.DataFrame(rows)
    for col in ("book_closure_date", "ex_dividend_date", "payable_date"):
        frame[col] = c.date_column(frame[col])
    index = pd.DatetimeIndex(c.date_column(frame.pop("declaration_announcement_date")),
                             name="declaration_announcement_date")
    return frame.set_axis(index, axis=0)


@service_call("get_split", "korvoc", c.empty_frame)
def get_split(order_book_ids, start_date=None, end_date=None):
    ids, _ = c.id_list(order_book_ids)
    ref = c.ds().reference
    first, last = (None, None) if start_date is None and end_date is None else c.date_range(start_date, end_date)
    rows = []
    for oid in ids:
        cum = 1.0
        for sp in ref["splits"].get(oid, []):
            cum *= sp["split_coefficient_to"] / sp["split_coefficient_from"]
            ex = text_to_int(sp["ex_dividend_date"])
            if first is None or first <= ex <= last:
                rows.append(dict(ex_dividend_date=sp["ex_dividend_date"],
                                 split_coefficient_from=sp["split_coefficient_from"],
                                 split_coefficient_to=sp["split_coefficient_to"],
                                 book_closure_date=sp["book_closure_date"], payable_date=sp["payable_date"],
                                 cum_factor=cum, order_book_id=oid))
    if not rows:
        return None
    frame = pd.DataFrame(rows)
    for col in ("book_closure_date", "payable_date"):
        frame[col] = c.date_column(frame[col])
    index = pd.DatetimeIndex(c.date_column(frame.pop("ex_dividend_date")), name="ex_dividend_date")
    return frame.set_axis(index, axis=0)


@service_call("get_share_transformation", "korvoc", c.empty_frame)
def get_share_transformation(predecessor=None):
    rows = [r for r in c.ds().reference["share_transformations"]
            if predecessor is None or r["predecessor"] == predecessor]
    if not rows:
        return None
    frame = pd.DataFrame(rows)
    for col in ("effective_date", "predecessor_delisted_date"):
        frame[col] = c.date_column(frame[col])
    return frame


@service_call("get_yield_curve", "korvoc", c.empty_frame)
def get_yield_curve(start_date=None, end_date=None, tenor=None):
    rows = c.ds().yield_curve_rows()
    first, last = c.date_range(start_date, end_date)
    rows = rows[(rows["date"] >= first) & (rows["date"] <= last)]
    if not len(rows):
        return None
    frame = pd.DataFrame({n: rows[n] for n in rows.dtype.names[1:]},
                         index=pd.DatetimeIndex(ints_to_days(rows["date"]).astype("datetime64[ns]"), name="date"))
    return c.pick(frame, c.field_list(tenor), "tenor")


# ---------------------------------------------------------------- futures costs, auctions

_HEDGE_FLAGS = ("speculation", "hedge", "arbitrage")


@service_call("future_commission_margin", "korvoc", c.empty_frame)
def future_commission_margin(order_book_ids=None, fields=None, hedge_flag="speculation"):
    if hedge_flag not in _HEDGE_FLAGS:
        raise ValueError("hedge_flag must be one of {}, not {!r}".format(", ".join(_HEDGE_FLAGS), hedge_flag))
    data = c.ds()
    if order_book_ids is None:
        ids = [oid for oid, a in data.instruments.items() if a["type"] == "Future"]
    else:
        ids, _ = c.id_list(order_book_ids)
    table = data.reference["commission_margin"]
    rows = []
    for oid in ids:
        attrs = data.instruments.get(oid)
        if attrs is None or attrs["type"] != "Future":
            continue
        rows.append(dict(order_book_id=oid, **table[attrs["underlying_symbol"]], hedge_flag=hedge_flag))
    if not rows:
        return None
    frame = pd.DataFrame(rows)
    wanted = c.field_list(fields)
    if wanted is not None:
        frame = c.pick(frame, ["order_book_id"] + [f for f in wanted if f != "order_book_id"], "commission")
    return frame


@service_call("get_open_auction_info", "korvoc", c.empty_frame)
def get_open_auction_info(order_book_ids, start_date=None, end_date=None, fields=None):
    ids, _ = c.id_list(order_book_ids)
    first, last = c.date_range(start_date, end_date)
    wanted = c.field_list(fields)
    frames = []
    for oid in ids:
        rows = c.ds().auction_rows(oid)
        if rows is None:
            continue
        rows = rows[(rows["trading_date"] >= first) & (rows["trading_date"] <= last)]
        if not len(rows):
            continue
        names = [n for n in rows.dtype.names if n not in ("datetime", "trading_date")]
        index = pd.DatetimeIndex(rows["datetime"].astype("datetime64[ns]"), name="datetime")
        frame = pd.DataFrame({n: rows[n] for n in names}, index=index)
        frames.append((oid, c.pick(frame, wanted, "open auction")))
    if not frames:
        return None
    return c.stack(frames, "datetime")


@service_call("get_dominant_future", "korvoc", c.empty_series)
def get_dominant_future(underlying_symbol, start_date=None, end_date=None):
    return dominant_series(underlying_symbol, start_date, end_date)


def dominant_series(underlying_symbol, start_date, end_date):
    rows = c.ds().reference["dominant"].get(underlying_symbol)
    if not rows:
        return None
    first, last = c.date_range(start_date, end_date)
    rows = [(d, oid) for d, oid in rows if first <= d <= last]
    if not rows:
        return None
    index = pd.DatetimeIndex(ints_to_days([d for d, _ in rows]).astype("datetime64[ns]"), name="date")
    return pd.Series([oid for _, oid in rows], index=index, name="dominant")


from . import client, fenji, fund, futures, share  # noqa: E402,F401
