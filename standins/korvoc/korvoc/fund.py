"""Public-fund queries."""
import pandas as pd

from . import _calls as c
from ._control import service_call
from .dataset import date_int, ints_to_days, text_to_int

_DATE_COLUMNS = ("date", "release_date", "start_date", "end_date", "book_closure_date", "payable_date",
                 "ex_dividend_date", "establishment_date", "listed_date", "de_listed_date")


def _funds():
    return c.ds().reference["funds"]


def _frame(rows, index=None):
    frame = pd.DataFrame(rows)
    for col in _DATE_COLUMNS:
        if col in frame.columns:
            frame[col] = c.date_column(frame[col])
    return frame if index is None else frame.set_index(index)


def _day(date):
    return None if date is None else date_int(c.to_date(date))


def _upto(rows, date):
    """Rows of the newest report on or before ``date`` (the newest of all when None)."""
    day = _day(date)
    dates = sorted({text_to_int(r["date"]) for r in rows if day is None or text_to_int(r["date"]) <= day})
    if not dates:
        return []
    return [r for r in rows if text_to_int(r["date"]) == dates[-1]]


def _history(rows, date):
    day = _day(date)
    return [r for r in rows if day is None or text_to_int(r["date"]) <= day]


@service_call("fund.all_instruments", "korvoc.fund", c.empty_frame)
def all_instruments(date=None):
    day = _day(date)
    rows = [r for r in _funds()["instruments"] if day is None or c.listed_on(r, day)]
    return _frame(rows) if rows else None


@service_call("fund.instruments", "korvoc.fund", c.empty_list)
def instruments(order_book_ids):
    from . import Instrument
    known = {r["order_book_id"]: r for r in _funds()["instruments"]}
    if isinstance(order_book_ids, str):
        attrs = known.get(order_book_ids)
        return None if attrs is None else Instrument(attrs)
    return [Instrument(known[oid]) for oid in order_book_ids if oid in known]


@service_call("fund.get_holdings", "korvoc.fund", c.empty_frame)
def get_holdings(order_book_id, date=None):
    rows = _upto(_funds()["holdings"].get(order_book_id, []), date)
    return _frame(rows, "date") if rows else None


@service_call("fund.get_asset_allocation", "korvoc.fund", c.empty_frame)
def get_asset_allocation(order_book_id, date=None):
    rows = _history(_funds()["asset_allocation"].get(order_book_id, []), date)
    return _frame(rows, "date") if rows else None


@service_call("fund.get_dividend", "korvoc.fund", c.empty_frame)
def get_dividend(order_book_id):
    rows = _funds()["dividends"].get(order_book_id, [])
    return _frame(rows, "book_closure_date") if rows else None


@service_call("fund.get_split", "korvoc.fund", c.empty_frame)
def get_split(order_book_id):
    rows = _funds()["splits"].get(order_book_id, [])
    return _frame(rows, "ex_dividend_date") if rows else None


@service_call("fund.get_manager", "korvoc.fund", c.empty_frame)
def get_manager(order_book_ids):
    ids, _ = c.id_list(order_book_ids)
    managers = _funds()["managers"]
    rows = [dict(m, order_book_id=oid) for oid in ids for m in managers.get(oid, [])]
    return _frame(rows, "order_book_id") if rows else None


@service_call("fund.get_nav", "korvoc.fund", c.empty_frame)
def get_nav(order_book_ids, start_date=None, end_date=None, fields=None):
    ids, one_id = c.id_list(order_book_ids)
    first, last = c.date_range(start_date, end_date)
    wanted = c.field_list(fields)
    frames = []
    for oid in ids:
        rows = c.ds().fund_nav_rows(oid)
        if rows is None:
            continue
        rows = rows[(rows["date"] >= first) & (rows["date"] <= last)]
        if not len(rows):
            continue
        index = pd.DatetimeIndex(ints_to_days(rows["date"]).astype("datetime64[ns]"), name="datetime")
        frame = pd.DataFrame({n: rows[n] for n in rows.dtype.names[1:]}, index=index)
        frames.append((oid, c.pick(frame, wanted, "net value")))
    if not frames:
        return None
    if one_id:
        return frames[0][1]
    return c.stack(frames, "datetime")


@service_call("fund.get_ratings", "korvoc.fund", c.empty_frame)
def get_ratings(order_book_id, date=None):
    rows = _history(_funds()["ratings"].get(order_book_id, []), date)
    return _frame(rows, "date") if rows else None


@service_call("fund.get_units_change", "korvoc.fund", c.empty_frame)
def get_units_change(order_book_id, date=None):
    rows = _history(_funds()["units_change"].get(order_book_id, []), date)
    return _frame(rows, "date") if rows else None
