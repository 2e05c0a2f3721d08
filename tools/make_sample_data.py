"""Deterministic sample market data for the korvoc stand-in and for local backtests.

    python tools/make_sample_data.py [--out DIR]

DIR defaults to ``<repo>/.sample-data``, the folder the korvoc stand-in reads when neither
``KORVOC_DATA_DIR`` nor ``korvoc.use_dataset()`` names another. An existing DIR is replaced
only when it is empty or holds an earlier output of this script.

Layout of DIR:

    meta.json                  format, seed, calendar and minute-bar date ranges
    bundle/instruments.json    list of instrument attribute dicts (the client's instrument
                               attributes, dates as "YYYY-MM-DD", "0000-00-00" for none),
                               each with its "tick_size"; futures also carry their margin
                               and commission rates (used when the service gives none)
    bundle/trading_dates.npy   int64 YYYYMMDD, ascending: the exchange calendar
    bundle/day_bars.h5         one dataset per order_book_id, rows oldest first: "datetime"
                               u8 YYYYMMDD000000, then float64 day fields (DAY_FIELDS by type)
    ticks/<order_book_id>.h5   ticks for local tick backtests, one dataset per trading day named
                               YYYYMMDD: date u4 YYYYMMDD and time u4 HHMMSSmmm of the tick, prices
                               as i8 ten-thousandths, volumes, turnover and open interest as f8
    minbar/<order_book_id>.h5  one-minute bars: "index" (date u4 YYYYMMDD, line_no u4, one row
                               per trading day) and "data" (record DTYPE_MAP[type].dtype, futures
                               compressed with the Zstd filter of hdf5plugin); night bars carry
                               the calendar time in "datetime" and their trading day in
                               "trading_date" and belong to that trading day's block
    korvoc/reference.json      service tables: suspensions, special treatment, dividends,
                               splits, ex-rights factors, share transformations, commission and
                               margin, dominant contracts, funds
    korvoc/series.h5           service series: trading parameters, yield curve, opening
                               auctions, ticks, fund net values

The korvoc stand-in (``korvoc.dataset``) reads all of these.
"""
import argparse
import importlib.util
import json
import math
import os
import shutil
import sys
import zlib
from pathlib import Path

import h5py
import hdf5plugin
import numpy as np

REPO = Path(__file__).resolve().parents[1]
DEFAULT_OUT = REPO / ".sample-data"
FORMAT = 1
SEED = 20230103
MAKER = "tools/make_sample_data.py"

CAL_START = "2023-01-03"
CAL_END = "2025-12-31"
MINUTE_START = "2025-07-01"
TICK_DAYS = (20251230, 20251231)
TICK_STOCKS = ("000001.XSHE", "600000.XSHG", "600519.XSHG")

HOLIDAYS = [
    "2023-01-23", "2023-01-24", "2023-01-25", "2023-01-26", "2023-01-27", "2023-04-05",
    "2023-05-01", "2023-05-02", "2023-05-03", "2023-06-22", "2023-06-23", "2023-09-29",
    "2023-10-02", "2023-10-03", "2023-10-04", "2023-10-05", "2023-10-06",
    "2024-01-01", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14", "2024-02-15",
    "2024-02-16", "2024-04-04", "2024-04-05", "2024-05-01", "2024-05-02", "2024-05-03",
    "2024-06-10", "2024-09-16", "2024-09-17", "2024-10-01", "2024-10-02", "2024-10-03",
    "2024-10-04", "2024-10-07",
    "2025-01-01", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31", "2025-02-03",
    "2025-02-04", "2025-04-04", "2025-05-01", "2025-05-02", "2025-05-05", "2025-06-02",
    "2025-10-01", "2025-10-02", "2025-10-03", "2025-10-06", "2025-10-07", "2025-10-08",
]

HOLIDAY_DAYS = np.array(HOLIDAYS, dtype="datetime64[D]")
NO_DATE = "0000-00-00"

DAY_FIELDS = {
    "CS": ["open", "close", "high", "low", "limit_up", "limit_down", "total_turnover", "volume",
           "num_trades", "prev_close"],
    "ETF": ["open", "close", "high", "low", "limit_up", "limit_down", "total_turnover", "volume",
            "num_trades", "prev_close"],
    "INDX": ["open", "close", "high", "low", "total_turnover", "volume", "prev_close"],
    "Future": ["open", "close", "high", "low", "limit_up", "limit_down", "total_turnover", "volume",
               "settlement", "prev_settlement", "open_interest"],
}

INDEX_DTYPE = np.dtype([("date", "<u4"), ("line_no", "<u4")])

# Minute-bar label ranges: minutes after midnight of the trading day, or (night) after
# midnight of the previous trading day, both ends included.
STOCK_SESSIONS = [(9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60)]
METAL_DAY = [(9 * 60 + 1, 10 * 60 + 15), (10 * 60 + 31, 11 * 60 + 30), (13 * 60 + 31, 15 * 60)]

STOCKS = [
    dict(order_book_id="000001.XSHE", symbol="Sample Bank", abbrev_symbol="SBANK",
         listed_date="1991-04-03", industry_code="J66", industry_name="Monetary finance",
         sector_code="Financials", price=11.2, vol=0.016, drift=-0.0001, volume=9.0e7),
    dict(order_book_id="000002.XSHE", symbol="Sample Realty", abbrev_symbol="SREAL",
         listed_date="1991-01-29", industry_code="K70", industry_name="Real estate",
         sector_code="RealEstate", price=14.5, vol=0.024, drift=-0.0012, volume=6.0e7),
    dict(order_book_id="600000.XSHG", symbol="Sample Pudong", abbrev_symbol="SPUD",
         listed_date="1999-11-10", industry_code="J66", industry_name="Monetary finance",
         sector_code="Financials", price=7.4, vol=0.013, drift=0.0004, volume=4.0e7),
    dict(order_book_id="600519.XSHG", symbol="Sample Spirits", abbrev_symbol="SSPIR",
         listed_date="2001-08-27", industry_code="C15", industry_name="Beverages",
         sector_code="ConsumerStaples", price=1750.0, vol=0.016, drift=-0.0002, volume=3.0e6),
    dict(order_book_id="600005.XSHG", symbol="Sample Steel", abbrev_symbol="SSTEEL",
         listed_date="1997-07-03", industry_code="C31", industry_name="Ferrous metals",
         sector_code="Materials", price=3.1, vol=0.02, drift=0.0, volume=5.0e7,
         last_trading_date=20240315, de_listed_date="2024-03-18"),
]

INDEXES = [
    dict(order_book_id="000300.XSHG", symbol="Sample CSI 300", abbrev_symbol="S300",
         listed_date="2005-04-08", price=3900.0, vol=0.011, drift=0.0001, volume=1.2e10),
    dict(order_book_id="000001.XSHG", symbol="Sample Composite", abbrev_symbol="SCOMP",
         listed_date="1991-07-15", price=3100.0, vol=0.009, drift=0.0002, volume=3.0e10),
]

ETFS = [
    dict(order_book_id="510300.XSHG", symbol="Sample 300 ETF", abbrev_symbol="S300ETF",
         listed_date="2012-05-28", track="000300.XSHG", factor=0.001, volume=6.0e8),
]

# Suspended days of 000002.XSHE (one whole month, a week and three days in the minute window).
SUSPENDED = {
    "000002.XSHE": [("2023-06-12", "2023-06-16"), ("2024-11-04", "2024-11-29"),
                    ("2025-09-08", "2025-09-10")],
}
ST_WINDOWS = {"000002.XSHE": [("2024-05-06", "2024-10-31")]}

# 600519.XSHG: two cash dividends and one split (10 -> 13); ex-dates 2025-07-15 and
# 2025-08-14 fall in the minute window.
DIVIDENDS = {
    "600519.XSHG": [
        dict(declaration_announcement_date="2024-05-20", book_closure_date="2024-06-18",
             ex_dividend_date="2024-06-19", payable_date="2024-06-19",
             dividend_cash_before_tax=308.76, round_lot=10.0),
        dict(declaration_announcement_date="2025-06-20", book_closure_date="2025-07-14",
             ex_dividend_date="2025-07-15", payable_date="2025-07-15",
             dividend_cash_before_tax=276.24, round_lot=10.0),
    ],
}
SPLITS = {
    "600519.XSHG": [
        dict(announcement_date="2025-07-28", book_closure_date="2025-08-13",
             ex_dividend_date="2025-08-14", payable_date="2025-08-14",
             split_coefficient_from=10.0, split_coefficient_to=13.0),
    ],
}
SHARE_TRANSFORMATIONS = [
    dict(predecessor="600005.XSHG", successor="600000.XSHG", effective_date="2024-03-18",
         share_conversion_ratio=0.42, predecessor_delisted=True, discretionary_execution=False,
         predecessor_delisted_date="2024-03-18", event="merger"),
]

UNDERLYINGS = [
    dict(symbol="AU", name="Gold", exchange="SHFE", spot="AU", price=412.0, vol=0.009,
         drift=0.0011, months=(6, 12), listed_months=12, tick=0.02, multiplier=1000.0,
         limit=0.07, margin=0.08, basis=0.02, volume=2.5e5, open_interest=2.0e5,
         night_end=2 * 60 + 30, product="Commodity", industry_name="Precious metals",
         underlying_order_book_id="null",
         commission=[("2023-01-03", "by_volume", 10.0, 10.0, 0.0),
                     ("2024-07-01", "by_volume", 2.0, 2.0, 0.0)]),
    dict(symbol="CU", name="Copper", exchange="SHFE", spot="CU", price=66000.0, vol=0.011,
         drift=0.0002, months=(3, 6, 9, 12), listed_months=6, tick=10.0, multiplier=5.0,
         limit=0.06, margin=0.09, basis=0.01, volume=6.0e4, open_interest=1.5e5,
         night_end=60, product="Commodity", industry_name="Non-ferrous metals",
         underlying_order_book_id="null",
         commission=[("2023-01-03", "by_money", 0.00005, 0.00005, 0.0001)]),
    dict(symbol="IF", name="CSI 300 Index Future", exchange="CFFEX", spot="000300.XSHG",
         price=None, vol=None, drift=None, months=(3, 6, 9, 12), listed_months=6, tick=0.2,
         multiplier=300.0, limit=0.10, margin=0.12, basis=-0.03, volume=8.0e4,
         open_interest=1.6e5, night_end=None, product="Index", industry_name="Equity index",
         underlying_order_book_id="000300.XSHG",
         commission=[("2023-01-03", "by_money", 0.000023, 0.000023, 0.00023)]),
]

FUNDS = [
    dict(order_book_id="110011", symbol="Sample Growth Fund", fund_type="Stock",
         establishment_date="2010-03-09", listed_date="2010-03-09", nav=2.85, vol=0.011),
    dict(order_book_id="161725", symbol="Sample Index LOF", fund_type="Index",
         establishment_date="2015-05-27", listed_date="2015-07-16", nav=1.12, vol=0.013),
]

YIELD_TENORS = [("0S", 0.0), ("1M", 1 / 12), ("2M", 2 / 12), ("3M", 0.25), ("6M", 0.5),
                ("9M", 0.75), ("1Y", 1.0), ("2Y", 2.0), ("3Y", 3.0), ("4Y", 4.0), ("5Y", 5.0),
                ("6Y", 6.0), ("7Y", 7.0), ("8Y", 8.0), ("9Y", 9.0), ("10Y", 10.0),
                ("15Y", 15.0), ("20Y", 20.0), ("30Y", 30.0), ("40Y", 40.0), ("50Y", 50.0)]

BOOK_LEVELS = 5
TICKS_PER_MINUTE = 20


def load_dtype_map():
    """DTYPE_MAP from the package source, without importing the package (nothing is built yet)."""
    path = REPO / "src" / "travik_mod_morvane_data" / "data_sources" / "utils.py"
    spec = importlib.util.spec_from_file_location("_sample_data_dtype_map", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.DTYPE_MAP


# ---------------------------------------------------------------- dates and numbers

def ymd(days):
    """datetime64[D] (array or scalar) -> int YYYYMMDD."""
    days = np.asarray(days, dtype="datetime64[D]")
    y = days.astype("datetime64[Y]").astype(np.int64) + 1970
    m = days.astype("datetime64[M]").astype(np.int64) % 12 + 1
    d = (days - days.astype("datetime64[M]")).astype(np.int64) + 1
    return y * 10000 + m * 100 + d


def ymd_of(text):
    return int(text.replace("-", ""))


def day64(value):
    s = str(value)
    return np.datetime64("{}-{}-{}".format(s[:4], s[4:6], s[6:8]), "D")


def iso(value):
    s = str(value)
    return "{}-{}-{}".format(s[:4], s[4:6], s[6:8])


def dt_code(minutes):
    """datetime64[m] array -> uint64 YYYYMMDDHHMMSS."""
    days = minutes.astype("datetime64[D]")
    mins = (minutes - days).astype(np.int64)
    return (ymd(days).astype(np.uint64) * 1000000
            + (mins // 60).astype(np.uint64) * 10000 + (mins % 60).astype(np.uint64) * 100)


def rng_for(*keys):
    return np.random.default_rng([SEED] + [zlib.crc32(str(k).encode()) for k in keys])


def decimals(tick):
    return max(0, math.ceil(-math.log10(tick) - 1e-9))


def round_tick(x, tick):
    return np.round(np.round(np.asarray(x, dtype=np.float64) / tick) * tick, decimals(tick))


def ceil_tick(x, tick):
    return np.round(np.ceil(np.asarray(x, dtype=np.float64) / tick - 1e-9) * tick, decimals(tick))


def floor_tick(x, tick):
    return np.round(np.floor(np.asarray(x, dtype=np.float64) / tick + 1e-9) * tick, decimals(tick))


def ranges_text(sessions, night_end=None):
    def hhmm(m):
        m %= 1440
        return "{:02d}:{:02d}".format(m // 60, m % 60)
    parts = []
    if night_end is not None:
        parts.append("{}-{}".format(hhmm(21 * 60 + 1), hhmm(night_end)))
    parts += ["{}-{}".format(hhmm(a), hhmm(b)) for a, b in sessions]
    return ",".join(parts)


# ---------------------------------------------------------------- calendar

class Calendar:
    def __init__(self):
        days = np.arange(np.datetime64(CAL_START), np.datetime64(CAL_END) + np.timedelta64(1, "D"))
        self.days = days[np.is_busday(days, holidays=HOLIDAY_DAYS)]
        self.ints = ymd(self.days)
        self.minute_from = int(np.searchsorted(self.ints, ymd_of(MINUTE_START)))

    def __len__(self):
        return len(self.days)

    def index_on_or_after(self, text_or_int):
        value = ymd_of(text_or_int) if isinstance(text_or_int, str) else int(text_or_int)
        return int(np.searchsorted(self.ints, value, side="left"))

    def index_on_or_before(self, text_or_int):
        value = ymd_of(text_or_int) if isinstance(text_or_int, str) else int(text_or_int)
        return int(np.searchsorted(self.ints, value, side="right")) - 1

    def has_night(self, i):
        # no night session on the evening before a holiday break longer than a weekend
        return i == 0 or (self.days[i] - self.days[i - 1]).astype(int) <= 3

    def is_minute_day(self, i):
        return i >= self.minute_from

    def long_break_after(self, i):
        return i + 1 < len(self.days) and (self.days[i + 1] - self.days[i]).astype(int) >= 4


def bar_minutes(cal, i, sessions, night_end=None):
    """Minute labels (datetime64[m]) of trading day i, night bars first."""
    parts = []
    if night_end is not None and cal.has_night(i) and i > 0:
        start = cal.days[i - 1].astype("datetime64[m]")
        parts.append(start + np.arange(21 * 60 + 1, 1440 + night_end + 1))
    day = cal.days[i].astype("datetime64[m]")
    for a, b in sessions:
        parts.append(day + np.arange(a, b + 1))
    return np.concatenate(parts)


# ---------------------------------------------------------------- price tracks

class Track:
    """A fair price path: day opens and closes over the calendar, minute paths on demand."""

    def __init__(self, key, cal, price, vol, drift):
        self.key, self.vol = key, vol
        rng = rng_for(key, "day")
        r = rng.normal(drift, vol, len(cal))
        logc = math.log(price) + np.cumsum(r)
        prev = np.concatenate([[math.log(price)], logc[:-1]])
        self.log_open = prev + 0.3 * r + rng.normal(0.0, vol * 0.25, len(cal))
        self.log_close = logc
        self.open = np.exp(self.log_open)
        self.close = np.exp(self.log_close)

    def minute_path(self, i, n):
        """n + 1 log prices from the day's open to its close (a Brownian bridge)."""
        rng = rng_for(self.key, "minute", i, n)
        w = np.concatenate([[0.0], np.cumsum(rng.normal(0.0, 1.1 * self.vol / math.sqrt(n), n))])
        k = np.arange(n + 1) / n
        move = self.log_close[i] - self.log_open[i]
        return self.log_open[i] + w - k * (w[-1] - move)


def intraday_profile(n, rng):
    x = np.linspace(-1.0, 1.0, n)
    return (1.0 + 1.5 * x ** 2) * np.exp(rng.normal(0.0, 0.3, n))


def minute_ohlc(prices, tick, lo, hi, rng, vol, n):
    """Round a path of n + 1 prices into n bars clipped to [lo, hi]."""
    o = np.clip(round_tick(prices[:-1], tick), lo, hi)
    c = np.clip(round_tick(prices[1:], tick), lo, hi)
    wiggle = np.abs(rng.normal(0.0, 0.6 * vol / math.sqrt(n), (2, n)))
    h = np.clip(ceil_tick(np.maximum(o, c) * np.exp(wiggle[0]), tick), lo, hi)
    low = np.clip(floor_tick(np.minimum(o, c) * np.exp(-wiggle[1]), tick), lo, hi)
    return o, c, np.maximum(h, np.maximum(o, c)), np.minimum(low, np.minimum(o, c))


def split_volume(total, n, lot, rng):
    weights = intraday_profile(n, rng)
    v = np.floor(total * weights / weights.sum() / lot) * lot
    return v.astype(np.uint64)


# ---------------------------------------------------------------- instrument series

class Series:
    """Day rows and minute rows of one instrument."""

    def __init__(self, order_book_id, ins_type):
        self.order_book_id = order_book_id
        self.type = ins_type
        self.day_rows = []          # (date, {field: value})
        self.minute_blocks = []     # (date, structured array)
        self.auction = []           # dicts
        self.ex_factors = []        # (ex-date, factor)
        self.day_pos = {}
        self.minute_pos = {}

    def add_day(self, date, row):
        self.day_pos[date] = len(self.day_rows)
        self.day_rows.append((date, row))

    def day_of(self, date):
        return self.day_rows[self.day_pos[date]][1]

    def add_minutes(self, date, block):
        self.minute_pos[date] = len(self.minute_blocks)
        self.minute_blocks.append((date, block))

    def minutes_of(self, date):
        pos = self.minute_pos.get(date)
        return None if pos is None else self.minute_blocks[pos][1]

    def day_array(self):
        fields = DAY_FIELDS[self.type]
        arr = np.zeros(len(self.day_rows), dtype=[("datetime", "<u8")] + [(f, "<f8") for f in fields])
        arr["datetime"] = np.array([d for d, _ in self.day_rows], dtype=np.uint64) * 1000000
        for f in fields:
            arr[f] = [row[f] for _, row in self.day_rows]
        return arr

    def minute_arrays(self):
        if not self.minute_blocks:
            return None, None
        counts = np.array([len(b) for _, b in self.minute_blocks])
        index = np.zeros(len(self.minute_blocks), dtype=INDEX_DTYPE)
        index["date"] = [d for d, _ in self.minute_blocks]
        index["line_no"] = np.concatenate([[0], np.cumsum(counts)[:-1]])
        data = np.concatenate([b for _, b in self.minute_blocks])
        return index, data


def stock_limits(ref, pct, tick):
    return (float(np.round(math.floor(ref * (1 + pct) / tick + 0.5) * tick, decimals(tick))),
            float(np.round(math.floor(ref * (1 - pct) / tick + 0.5) * tick, decimals(tick))))


def build_equity(cal, spec, ins_type, track, factor, tick, lot, limit, record, suspended=(),
                 events=None):
    oid = spec["order_book_id"]
    series = Series(oid, ins_type)
    rng = rng_for(oid, "bars")
    last = cal.index_on_or_before(spec.get("last_trading_date", cal.ints[-1]))
    events = events or {}
    vol = track.vol
    k = 1.0
    prev = float(round_tick(track.open[0] * factor, tick))
    factors = []
    for i in range(0, last + 1):
        d = int(cal.ints[i])
        ref = prev
        if d in events:
            cash, ratio = events[d]
            ref = float(round_tick((prev - cash) / ratio, tick))
            k *= ref / prev
            factors.append((d, prev / ref))
        lu, ld = stock_limits(ref, limit, tick) if limit else (math.inf, 0.0)
        if d in suspended:
            row = dict(open=ref, close=ref, high=ref, low=ref, limit_up=lu, limit_down=ld,
                       total_turnover=0.0, volume=0.0, num_trades=0.0, prev_close=ref)
            series.add_day(d, row)
            continue
        o = float(np.clip(round_tick(track.open[i] * factor * k, tick), ld, lu))
        c = float(np.clip(round_tick(track.close[i] * factor * k, tick), ld, lu))
        spread = np.abs(rng.normal(0.0, vol * 0.5, 2))
        h = float(np.clip(ceil_tick(max(o, c) * math.exp(spread[0]), tick), ld, lu))
        low = float(np.clip(floor_tick(min(o, c) * math.exp(-spread[1]), tick), ld, lu))
        move = abs(math.log(c / ref))
        volume = math.floor(spec["volume"] * math.exp(rng.normal(0.0, 0.35)) * (1 + 8 * move) / lot) * lot
        if cal.is_minute_day(i):
            minutes = bar_minutes(cal, i, STOCK_SESSIONS)
            n = len(minutes)
            prices = np.exp(track.minute_path(i, n)) * factor * k
            mo, mc, mh, ml = minute_ohlc(prices, tick, ld, lu, rng, vol, n)
            mo[0], mc[-1] = o, c
            mh[0], ml[0] = max(mh[0], o), min(ml[0], o)
            mh[-1], ml[-1] = max(mh[-1], c), min(ml[-1], c)
            mv = split_volume(volume, n, lot, rng)
            block = np.zeros(n, dtype=record)
            block["datetime"] = dt_code(minutes)
            block["open"], block["close"], block["high"], block["low"] = mo, mc, mh, ml
            block["volume"] = mv
            block["total_turnover"] = np.round(mv * (mo + mc + mh + ml) / 4.0, 2)
            series.add_minutes(d, block)
            h, low = float(mh.max()), float(ml.min())
            volume = float(mv.sum())
            turnover = float(block["total_turnover"].sum())
        else:
            turnover = round(volume * (o + h + low + c) / 4.0, 2)
        row = dict(open=o, close=c, high=h, low=low, limit_up=lu, limit_down=ld,
                   total_turnover=turnover, volume=float(volume),
                   num_trades=float(math.floor(volume / (lot * rng.uniform(6.0, 14.0)))),
                   prev_close=ref)
        series.add_day(d, row)
        if ins_type != "INDX":
            series.auction.append(auction_row(rng, cal, i, np.timedelta64(9 * 60 + 25, "m"),
                                              o, ref, lu, ld, volume, tick, lot, 1.0))
        prev = c
    series.ex_factors = factors
    return series


def auction_row(rng, cal, i, offset, price, prev_price, lu, ld, day_volume, tick, lot, multiplier,
                on_previous_evening=False, open_interest=None):
    day = cal.days[i - 1] if on_previous_evening else cal.days[i]
    when = day.astype("datetime64[m]") + offset
    volume = math.floor(day_volume * rng.uniform(0.004, 0.02) / lot) * lot
    row = dict(datetime=when.astype("datetime64[ns]").astype(np.int64), trading_date=int(cal.ints[i]),
               open=price, last=price, prev_close=prev_price,
               limit_up=lu if math.isfinite(lu) else np.nan, limit_down=ld,
               volume=float(volume), total_turnover=round(volume * price * multiplier, 2),
               a1=float(round_tick(price + tick, tick)), b1=price,
               a1_v=float(math.floor(rng.uniform(1, 40)) * lot), b1_v=float(math.floor(rng.uniform(1, 40)) * lot))
    if open_interest is not None:
        row["prev_settlement"] = prev_price
        row["open_interest"] = float(open_interest)
    return row


# ---------------------------------------------------------------- futures

def contract_months(cal, months, listed_months):
    """(year, month) of every contract alive at some point of the calendar."""
    first_year = int(cal.ints[0]) // 10000
    last_year = int(cal.ints[-1]) // 10000 + 1
    out = []
    for y in range(first_year, last_year + 1):
        for m in months:
            maturity = np.datetime64("{:04d}-{:02d}-15".format(y, m))
            listed = add_months(maturity, -listed_months)
            if maturity >= cal.days[0] and listed <= cal.days[-1]:
                out.append((y, m))
    return out


def add_months(day, n):
    month = day.astype("datetime64[M]") + np.timedelta64(n, "M")
    return month.astype("datetime64[D]") + (day - day.astype("datetime64[M]"))


def third_friday(y, m):
    first = np.datetime64("{:04d}-{:02d}-01".format(y, m))
    return np.busday_offset(first, 2, roll="forward", weekmask="Fri")


def build_futures(cal, und, spot, record):
    """Contracts, dominant map, the continuous series and trading parameters of one underlying."""
    sym, tick, mult = und["symbol"], und["tick"], und["multiplier"]
    cffex = und["exchange"] == "CFFEX"
    contracts = []
    for y, m in contract_months(cal, und["months"], und["listed_months"]):
        oid = "{}{:02d}{:02d}".format(sym, y % 100, m)
        fifteenth = np.datetime64("{:04d}-{:02d}-15".format(y, m))
        # index futures expire on the third Friday, metals on the 15th (earlier when closed)
        nominal = third_friday(y, m) if cffex else fifteenth
        roll = "forward" if cffex else "backward"
        if nominal > cal.days[-1]:
            maturity_day = np.busday_offset(nominal, 0, roll=roll, holidays=HOLIDAY_DAYS)
            last = len(cal) - 1
        else:
            last = cal.index_on_or_after(int(ymd(nominal))) if cffex else cal.index_on_or_before(int(ymd(nominal)))
            maturity_day = cal.days[last]
        listed_day = np.busday_offset(add_months(fifteenth, -und["listed_months"]), 0, roll="forward",
                                      holidays=HOLIDAY_DAYS)
        contracts.append(dict(oid=oid, year=y, month=m, maturity=maturity_day, listed=listed_day,
                              first=cal.index_on_or_after(int(ymd(listed_day))), last=last))
    # the next contract takes over on the first trading day of the month before the
    # current one's delivery month (index futures: five trading days before maturity)
    for prev, nxt in zip(contracts, contracts[1:]):
        if prev["maturity"] > cal.days[-1]:
            nxt["dominant_from"] = len(cal)
        elif cffex:
            nxt["dominant_from"] = max(prev["last"] - 4, 0)
        else:
            month = np.datetime64("{:04d}-{:02d}".format(prev["year"], prev["month"])) - np.timedelta64(1, "M")
            nxt["dominant_from"] = cal.index_on_or_after(int(ymd(month.astype("datetime64[D]"))))
    contracts[0]["dominant_from"] = 0
    dominant = []
    for i in range(len(cal)):
        chosen = [c for c in contracts if c["dominant_from"] <= i <= c["last"]]
        dominant.append(max(chosen, key=lambda c: c["dominant_from"])["oid"])
    rank = {c["oid"]: n for n, c in enumerate(contracts)}

    night_end = und["night_end"]
    sessions = STOCK_SESSIONS if cffex else METAL_DAY
    series = {}
    params = {}
    for c in contracts:
        s = Series(c["oid"], "Future")
        rng = rng_for(c["oid"], "bars")
        first, last = c["first"], c["last"]
        maturity = c["maturity"]
        basis = lambda i: math.exp(und["basis"] * (maturity - cal.days[i]).astype(int) / 365.0)
        prev_settle = float(round_tick(spot.open[first] * basis(first), tick))
        oi = und["open_interest"] * 0.02
        rows = []
        for i in range(first, last + 1):
            d = int(cal.ints[i])
            lead = rank[dominant[i]]
            role = rank[c["oid"]] - lead
            scale = 1.0 if role == 0 else 0.15 if role == 1 else 0.03
            lu = float(floor_tick(prev_settle * (1 + und["limit"]), tick))
            ld = float(ceil_tick(prev_settle * (1 - und["limit"]), tick))
            b = basis(i)
            o = float(np.clip(round_tick(spot.open[i] * b, tick), ld, lu))
            cl = float(np.clip(round_tick(spot.close[i] * b, tick), ld, lu))
            spread = np.abs(rng.normal(0.0, spot.vol * 0.5, 2))
            h = float(np.clip(ceil_tick(max(o, cl) * math.exp(spread[0]), tick), ld, lu))
            low = float(np.clip(floor_tick(min(o, cl) * math.exp(-spread[1]), tick), ld, lu))
            volume = math.floor(und["volume"] * scale * math.exp(rng.normal(0.0, 0.3)))
            prev_oi = oi
            oi = max(1.0, math.floor(0.8 * oi + 0.2 * und["open_interest"] * scale * math.exp(rng.normal(0.0, 0.1))))
            if cal.is_minute_day(i):
                minutes = bar_minutes(cal, i, sessions, night_end)
                n = len(minutes)
                prices = np.exp(spot.minute_path(i, n)) * b
                mo, mc, mh, ml = minute_ohlc(prices, tick, ld, lu, rng, spot.vol, n)
                mo[0], mc[-1] = o, cl
                mh[0], ml[0] = max(mh[0], o), min(ml[0], o)
                mh[-1], ml[-1] = max(mh[-1], cl), min(ml[-1], cl)
                mv = split_volume(volume, n, 1, rng)
                block = np.zeros(n, dtype=record)
                block["datetime"] = dt_code(minutes)
                block["open"], block["close"], block["high"], block["low"] = mo, mc, mh, ml
                block["volume"] = mv
                block["total_turnover"] = np.round(mv * (mo + mc + mh + ml) / 4.0 * mult, 2)
                path = np.linspace(prev_oi, oi, n + 1)[1:] + rng.normal(0.0, 0.002 * oi + 1.0, n)
                path[-1] = oi
                block["open_interest"] = np.maximum(np.round(path), 0.0)
                block["trading_date"] = d
                s.add_minutes(d, block)
                h, low = float(mh.max()), float(ml.min())
                volume = float(mv.sum())
                turnover = float(block["total_turnover"].sum())
                settle = turnover / (volume * mult) if volume else cl
            else:
                turnover = round(volume * (o + h + low + cl) / 4.0 * mult, 2)
                settle = (h + low + 2 * cl) / 4.0
            settle = float(np.clip(round_tick(settle, tick), ld, lu))
            row = dict(open=o, close=cl, high=h, low=low, limit_up=lu, limit_down=ld,
                       total_turnover=turnover, volume=float(volume), settlement=settle,
                       prev_settlement=prev_settle, open_interest=float(oi))
            s.add_day(d, row)
            if night_end is not None and cal.has_night(i) and i > 0:
                offset, evening = np.timedelta64(20 * 60 + 59, "m"), True
            else:
                offset, evening = np.timedelta64((9 * 60 + 25) if cffex else (8 * 60 + 59), "m"), False
            s.auction.append(auction_row(rng, cal, i, offset, o, prev_settle, lu, ld, volume, tick, 1, mult,
                                         on_previous_evening=evening, open_interest=prev_oi))
            rows.append(trading_parameter_row(cal, i, und, c))
            prev_settle = settle
        series[c["oid"]] = s
        params[c["oid"]] = np.array(rows, dtype=TRADING_PARAMETERS_DTYPE)

    continuous = Series(sym + "88", "Future")
    for i in range(len(cal)):
        d = int(cal.ints[i])
        src = series[dominant[i]]
        continuous.add_day(d, src.day_of(d))
        block = src.minutes_of(d)
        if block is not None:
            continuous.add_minutes(d, block)
        continuous.auction.extend(a for a in src.auction if a["trading_date"] == d)
    dominant_list = [[int(cal.ints[i]), dominant[i]] for i in range(len(cal))]
    return contracts, series, continuous, dominant_list, params


TRADING_PARAMETERS_DTYPE = np.dtype([
    ("trading_date", "<u4"), ("long_margin_ratio", "<f8"), ("short_margin_ratio", "<f8"),
    ("commission_type", "S9"), ("open_commission", "<f8"), ("close_commission", "<f8"),
    ("close_commission_today", "<f8")])


def trading_parameter_row(cal, i, und, contract):
    d = int(cal.ints[i])
    margin = und["margin"]
    month = d // 100 % 100
    year = d // 10000
    months_left = (contract["year"] - year) * 12 + contract["month"] - month
    if months_left <= 1:
        margin += 0.02
    if cal.long_break_after(i):
        margin += 0.01
    commission = [c for c in und["commission"] if ymd_of(c[0]) <= d][-1]
    return (d, round(margin, 4), round(margin, 4), commission[1].encode(), commission[2],
            commission[3], commission[4])


# ---------------------------------------------------------------- instruments

def stock_instrument(spec, exchange):
    delisted = spec.get("de_listed_date", NO_DATE)
    return dict(order_book_id=spec["order_book_id"], symbol=spec["symbol"],
                abbrev_symbol=spec["abbrev_symbol"], round_lot=100.0, exchange=exchange, type="CS",
                listed_date=spec["listed_date"], de_listed_date=delisted, board_type="MainBoard",
                status="Delisted" if delisted != NO_DATE else "Active", special_type="Normal",
                industry_code=spec["industry_code"], industry_name=spec["industry_name"],
                sector_code=spec["sector_code"], trading_hours=ranges_text(STOCK_SESSIONS),
                market_tplus=1, tick_size=0.01)


def index_instrument(spec):
    return dict(order_book_id=spec["order_book_id"], symbol=spec["symbol"],
                abbrev_symbol=spec["abbrev_symbol"], round_lot=1.0, exchange="XSHG", type="INDX",
                listed_date=spec["listed_date"], de_listed_date=NO_DATE, status="Active",
                trading_hours=ranges_text(STOCK_SESSIONS), market_tplus=0, tick_size=0.01)


def etf_instrument(spec):
    return dict(order_book_id=spec["order_book_id"], symbol=spec["symbol"],
                abbrev_symbol=spec["abbrev_symbol"], round_lot=100.0, exchange="XSHG", type="ETF",
                listed_date=spec["listed_date"], de_listed_date=NO_DATE, status="Active",
                trading_hours=ranges_text(STOCK_SESSIONS), market_tplus=1, tick_size=0.001)


def future_instrument(und, oid, symbol, listed, maturity):
    cffex = und["exchange"] == "CFFEX"
    sessions = STOCK_SESSIONS if cffex else METAL_DAY
    return dict(order_book_id=oid, symbol=symbol, abbrev_symbol=oid, round_lot=1.0,
                exchange=und["exchange"], type="Future", listed_date=listed,
                de_listed_date=maturity, maturity_date=maturity, start_delivery_date=maturity,
                end_delivery_date=maturity, underlying_symbol=und["symbol"],
                underlying_order_book_id=und["underlying_order_book_id"],
                contract_multiplier=und["multiplier"], margin_rate=und["margin"],
                **commission_rates(und), product=und["product"], industry_name=und["industry_name"], market_tplus=0,
                trading_hours=ranges_text(sessions, und["night_end"]), tick_size=und["tick"])


def commission_rates(und):
    """The underlying's latest commission as instrument attributes, for backtests without the service."""
    _, kind, open_c, close_c, today_c = und["commission"][-1]
    return dict(commission_type="BY_VOLUME" if kind == "by_volume" else "BY_MONEY", open_commission_ratio=open_c,
                close_commission_ratio=close_c, close_commission_today_ratio=today_c)


# ---------------------------------------------------------------- ticks

def make_ticks(series, date, tick, lot, future):
    bars = series.minutes_of(date)
    day_row = series.day_of(date)
    prev_close = series.day_rows[series.day_pos[date] - 1][1]["close"]
    rng = rng_for(series.order_book_id, "ticks", date)
    n, k = len(bars), TICKS_PER_MINUTE
    lo, hi = bars["low"][:, None], bars["high"][:, None]
    last = round_tick(lo + (hi - lo) * rng.uniform(0.0, 1.0, (n, k)), tick)
    last[:, 0] = bars["open"]
    last[:, -1] = bars["close"]
    at_high, at_low = rng.integers(1, k - 1, n), rng.integers(1, k - 1, n)
    at_low = np.where(at_low == at_high, (at_high % (k - 2)) + 1, at_low)
    rows = np.arange(n)
    last[rows, at_high] = bars["high"]
    last[rows, at_low] = bars["low"]
    last = last.ravel()
    weights = rng.uniform(0.1, 1.0, (n, k))
    share = weights / weights.sum(axis=1, keepdims=True)
    vol = np.floor(bars["volume"][:, None].astype(np.float64) * share / lot) * lot
    vol[:, -1] += bars["volume"].astype(np.float64) - vol.sum(axis=1)
    turnover = bars["total_turnover"][:, None] * share
    bar_start = np.array([dt_to_datetime64(v) for v in bars["datetime"]]) - np.timedelta64(60, "s")
    stamps = (bar_start[:, None].astype("datetime64[ms]")
              + (np.arange(k) * 3000).astype("timedelta64[ms]")).ravel()
    m = len(last)
    cols = {
        "open": np.full(m, day_row["open"]),
        "last": last,
        "high": np.maximum.accumulate(last),
        "low": np.minimum.accumulate(last),
        "prev_close": np.full(m, prev_close),
        "volume": np.cumsum(vol.ravel()),
        "total_turnover": np.round(np.cumsum(turnover.ravel()), 2),
        "limit_up": np.full(m, day_row["limit_up"]),
        "limit_down": np.full(m, day_row["limit_down"]),
    }
    lu, ld = day_row["limit_up"], day_row["limit_down"]
    for level in range(1, BOOK_LEVELS + 1):
        ask = round_tick(last + level * tick, tick)
        bid = round_tick(last - (level - 1) * tick, tick)
        cols["a{}".format(level)] = np.where(ask <= lu, ask, 0.0)
        cols["b{}".format(level)] = np.where(bid >= ld, bid, 0.0)
        cols["a{}_v".format(level)] = np.where(ask <= lu, np.floor(rng.uniform(1, 60, m)) * lot, 0.0)
        cols["b{}_v".format(level)] = np.where(bid >= ld, np.floor(rng.uniform(1, 60, m)) * lot, 0.0)
    cols["change_rate"] = np.round(last / cols["prev_close"] - 1.0, 6)
    if future:
        oi = np.repeat(bars["open_interest"], k)
        cols["open_interest"] = oi
        cols["prev_settlement"] = np.full(m, day_row["prev_settlement"])
        cols["trading_date"] = np.full(m, date, dtype=np.uint32)
    fields = ([("datetime", "<i8")]
              + [(name, "<u4" if name == "trading_date" else "<f8") for name in cols])
    out = np.zeros(m, dtype=fields)
    out["datetime"] = stamps.astype("datetime64[ns]").astype(np.int64)
    for name, values in cols.items():
        out[name] = values
    return out


# fields of the local tick files besides date and time; prices are stored scaled
H5_TICK_PRICES = ["last", "high", "low"] + ["{}{}".format(side, n) for n in range(1, BOOK_LEVELS + 1)
                                            for side in ("a", "b")]
H5_TICK_AMOUNTS = ["volume", "open_interest", "total_turnover"] + [
    "{}{}_v".format(side, n) for n in range(1, BOOK_LEVELS + 1) for side in ("a", "b")]
H5_PRICE_SCALE = 10000


def h5_tick_rows(rows):
    """Service tick rows in the layout of the local tick files."""
    stamps = rows["datetime"].astype("datetime64[ns]")
    days = stamps.astype("datetime64[D]")
    ms = (stamps - days).astype("timedelta64[ms]").astype(np.int64)
    out_time = ms // 3600000 * 10000000 + ms // 60000 % 60 * 100000 + ms % 60000
    fields = ([("date", "<u4"), ("time", "<u4")] + [(n, "<i8") for n in H5_TICK_PRICES]
              + [(n, "<f8") for n in H5_TICK_AMOUNTS])
    out = np.zeros(len(rows), dtype=fields)
    out["date"] = ymd(days)
    out["time"] = out_time
    for name in H5_TICK_PRICES:
        out[name] = np.round(rows[name] * H5_PRICE_SCALE).astype(np.int64)
    for name in H5_TICK_AMOUNTS:
        if name in rows.dtype.names:
            out[name] = rows[name]
    return out


def dt_to_datetime64(code):
    code = int(code)
    d = code // 1000000
    hh, mm, ss = code // 10000 % 100, code // 100 % 100, code % 100
    return (day64(d).astype("datetime64[s]") + np.timedelta64(hh * 3600 + mm * 60 + ss, "s"))


# ---------------------------------------------------------------- yield curve and funds

def yield_curve(cal):
    rng = rng_for("yield_curve")
    n = len(cal)
    level = 0.029 + np.cumsum(rng.normal(-0.00001, 0.0004, n))
    slope = 0.012 + np.cumsum(rng.normal(0.0, 0.0002, n))
    fields = [("date", "<u4")] + [(name, "<f8") for name, _ in YIELD_TENORS]
    out = np.zeros(n, dtype=fields)
    out["date"] = cal.ints
    for name, years in YIELD_TENORS:
        out[name] = np.round(np.maximum(level - slope * math.exp(-years / 2.5), 0.0001), 6)
    return out


def report_dates(cal):
    out = []
    for y in range(int(cal.ints[0]) // 10000 - 1, int(cal.ints[-1]) // 10000 + 1):
        for md in ("0331", "0630", "0930", "1231"):
            d = int("{}{}".format(y, md))
            if int(cal.ints[0]) - 10000 <= d <= int(cal.ints[-1]):
                out.append(d)
    return out


def release(d):
    return int(ymd(day64(d) + np.timedelta64(21, "D")))


def build_funds(cal, stock_specs):
    instruments, holdings, allocation, dividends, splits = [], {}, {}, {}, {}
    managers, ratings, units, navs = {}, {}, {}, {}
    events = {"110011": dict(dividend=(20240115, 0.05)), "161725": dict(split=(20230901, 1.25))}
    for spec in FUNDS:
        oid = spec["order_book_id"]
        rng = rng_for(oid, "fund")
        instruments.append(dict(order_book_id=oid, symbol=spec["symbol"], fund_type=spec["fund_type"],
                                establishment_date=spec["establishment_date"],
                                listed_date=spec["listed_date"], de_listed_date=NO_DATE,
                                amc="Sample Asset Management", accrued_daily=False,
                                benchmark="Sample CSI 300 x 90% + deposit rate x 10%",
                                latest_size=float(round(rng.uniform(2e9, 9e9), -6)), type="PublicFund",
                                exchange="XSHE" if oid.startswith("16") else "", round_lot=1.0))
        n = len(cal)
        # adjusted net value is the continuous path; unit and accumulated values follow events
        adjusted = spec["nav"] * np.exp(np.cumsum(rng.normal(0.0001, spec["vol"], n)))
        unit = adjusted.copy()
        acc = adjusted.copy()
        ev = events.get(oid, {})
        if "dividend" in ev:
            d, cash = ev["dividend"]
            at = cal.index_on_or_after(d)
            unit[at:] = adjusted[at:] * (adjusted[at - 1] - cash) / adjusted[at - 1]
            acc[at:] = unit[at:] + cash
            dividends[oid] = [dict(book_closure_date=iso(cal.ints[at - 1]), payable_date=iso(cal.ints[at]),
                                   ex_dividend_date=iso(cal.ints[at]), dividend_before_tax=cash)]
        if "split" in ev:
            d, ratio = ev["split"]
            at = cal.index_on_or_after(d)
            unit[at:] = adjusted[at:] / ratio
            splits[oid] = [dict(ex_dividend_date=iso(cal.ints[at]), split_ratio=ratio)]
        nav = np.zeros(n, dtype=[("date", "<u4"), ("unit_net_value", "<f8"), ("acc_net_value", "<f8"),
                                 ("change_rate", "<f8"), ("adjusted_net_value", "<f8")])
        nav["date"] = cal.ints
        nav["unit_net_value"] = np.round(unit, 4)
        nav["acc_net_value"] = np.round(acc, 4)
        nav["change_rate"] = np.round(np.concatenate([[0.0], adjusted[1:] / adjusted[:-1] - 1.0]), 6)
        nav["adjusted_net_value"] = np.round(adjusted, 4)
        navs[oid] = nav
        held = [s["order_book_id"] for s in stock_specs if "de_listed_date" not in s]
        holdings[oid], allocation[oid], ratings[oid], units[oid] = [], [], [], []
        for d in report_dates(cal):
            w = rng.dirichlet(np.ones(len(held))) * rng.uniform(0.55, 0.85)
            net_asset = float(round(rng.uniform(2e9, 9e9), -4))
            for stock, weight in zip(held, w):
                holdings[oid].append(dict(date=iso(d), release_date=iso(release(d)), order_book_id=stock,
                                          type="Stock", weight=round(float(weight), 4),
                                          market_value=round(float(weight) * net_asset, 2),
                                          shares=float(round(weight * net_asset / 20.0, -2))))
            stock_share = float(w.sum())
            bond = round(float(rng.uniform(0.2, 0.8) * (1.0 - stock_share)), 4)
            cash = round(float(max(0.0, 1.0 - stock_share - bond) * 0.8), 4)
            allocation[oid].append(dict(date=iso(d), stock=round(stock_share, 4), bond=bond, cash=cash,
                                        other=round(max(0.0, 1.0 - stock_share - bond - cash), 4),
                                        net_asset=net_asset, total_asset=round(net_asset * 1.02, 2)))
            ratings[oid].append(dict(date=iso(d), zs=int(rng.integers(2, 6)), sh3=int(rng.integers(2, 6)),
                                     sh5=int(rng.integers(2, 6)), jajx=int(rng.integers(2, 6))))
            if d % 10000 in (630, 1231):
                sub, red = float(round(rng.uniform(1e8, 9e8), -4)), float(round(rng.uniform(1e8, 9e8), -4))
                units[oid].append(dict(date=iso(d), subscribe_units=sub, redeem_units=red,
                                       units=float(round(net_asset / 2.0, -4)), net_asset=net_asset))
        managers[oid] = [
            dict(name="Manager A", id="101{}".format(oid[-3:]), title="Fund manager",
                 start_date=spec["establishment_date"], end_date="2024-02-29"),
            dict(name="Manager B", id="102{}".format(oid[-3:]), title="Fund manager",
                 start_date="2024-03-01", end_date=NO_DATE),
        ]
    return dict(instruments=instruments, holdings=holdings, asset_allocation=allocation,
                dividends=dividends, splits=splits, managers=managers, ratings=ratings,
                units_change=units), navs


# ---------------------------------------------------------------- building

def suspended_days(cal, oid):
    out = []
    for a, b in SUSPENDED.get(oid, []):
        out += [int(d) for d in cal.ints if ymd_of(a) <= d <= ymd_of(b)]
    return out


def corporate_events(oid):
    events = {}
    for dv in DIVIDENDS.get(oid, []):
        d = ymd_of(dv["ex_dividend_date"])
        cash, ratio = events.get(d, (0.0, 1.0))
        events[d] = (cash + dv["dividend_cash_before_tax"] / dv["round_lot"], ratio)
    for sp in SPLITS.get(oid, []):
        d = ymd_of(sp["ex_dividend_date"])
        cash, ratio = events.get(d, (0.0, 1.0))
        events[d] = (cash, ratio * sp["split_coefficient_to"] / sp["split_coefficient_from"])
    return events


def build(dtype_map):
    cal = Calendar()
    instruments, series = [], []
    tracks = {}
    for spec in INDEXES:
        track = Track(spec["order_book_id"], cal, spec["price"], spec["vol"], spec["drift"])
        tracks[spec["order_book_id"]] = track
        instruments.append(index_instrument(spec))
        series.append(build_equity(cal, spec, "INDX", track, 1.0, 0.01, 1, None, dtype_map["INDX"].dtype))
    suspended = {}
    ex_factors = {}
    for spec in STOCKS:
        oid = spec["order_book_id"]
        exchange = "XSHE" if oid.endswith("XSHE") else "XSHG"
        track = Track(oid, cal, spec["price"], spec["vol"], spec["drift"])
        instruments.append(stock_instrument(spec, exchange))
        days = suspended_days(cal, oid)
        if days:
            suspended[oid] = days
        s = build_equity(cal, spec, "CS", track, 1.0, 0.01, 100, 0.10, dtype_map["CS"].dtype,
                         suspended=set(days), events=corporate_events(oid))
        if s.ex_factors:
            ex_factors[oid] = [[d, round(f, 8)] for d, f in s.ex_factors]
        series.append(s)
    for spec in ETFS:
        instruments.append(etf_instrument(spec))
        series.append(build_equity(cal, spec, "ETF", tracks[spec["track"]], spec["factor"], 0.001, 100,
                                   0.10, dtype_map["ETF"].dtype))
    dominant = {}
    params = {}
    for und in UNDERLYINGS:
        spot = tracks.get(und["spot"]) or Track(und["spot"], cal, und["price"], und["vol"], und["drift"])
        contracts, by_id, continuous, dom, pars = build_futures(cal, und, spot, dtype_map["Future"].dtype)
        for c in contracts:
            instruments.append(future_instrument(
                und, c["oid"], "{} {:02d}{:02d}".format(und["name"], c["year"] % 100, c["month"]),
                iso(ymd(c["listed"])), iso(ymd(c["maturity"]))))
            series.append(by_id[c["oid"]])
        ins = future_instrument(und, continuous.order_book_id, "{} continuous".format(und["name"]),
                                iso(cal.ints[0]), NO_DATE)
        ins["start_delivery_date"] = ins["end_delivery_date"] = NO_DATE
        instruments.append(ins)
        series.append(continuous)
        dominant[und["symbol"]] = dom
        params.update(pars)

    by_id = {s.order_book_id: s for s in series}
    ticks = {}
    au_dominant = dict((d, c) for d, c in dominant["AU"])[TICK_DAYS[0]]
    for oid, lot, future in [(s, 100, False) for s in TICK_STOCKS] + [(au_dominant, 1, True)]:
        tick_size = next(i["tick_size"] for i in instruments if i["order_book_id"] == oid)
        ticks[oid] = {d: make_ticks(by_id[oid], d, tick_size, lot, future) for d in TICK_DAYS}

    commission_margin = {}
    for und in UNDERLYINGS:
        _, kind, open_c, close_c, today_c = und["commission"][-1]
        commission_margin[und["symbol"]] = dict(
            commission_type=kind, open_commission_ratio=open_c, close_commission_ratio=close_c,
            close_commission_today_ratio=today_c, long_margin_ratio=und["margin"],
            short_margin_ratio=und["margin"])

    st = {oid: [[ymd_of(a), ymd_of(b)] for a, b in windows] for oid, windows in ST_WINDOWS.items()}
    funds, navs = build_funds(cal, STOCKS)
    reference = dict(
        suspended=suspended, st=st, dividends=DIVIDENDS, splits=SPLITS, ex_factors=ex_factors,
        share_transformations=SHARE_TRANSFORMATIONS, commission_margin=commission_margin,
        dominant=dominant, funds=funds)
    return dict(cal=cal, instruments=instruments, series=series, reference=reference,
                params=params, ticks=ticks, navs=navs, yield_curve=yield_curve(cal))


def write(out, built):
    cal = built["cal"]
    (out / "bundle").mkdir(parents=True)
    (out / "minbar").mkdir()
    (out / "korvoc").mkdir()
    with open(out / "bundle" / "instruments.json", "w") as f:
        json.dump(built["instruments"], f, indent=1)
    np.save(out / "bundle" / "trading_dates.npy", cal.ints.astype(np.int64))
    with h5py.File(out / "bundle" / "day_bars.h5", "w") as f:
        for s in built["series"]:
            f.create_dataset(s.order_book_id, data=s.day_array())
    minute_files = 0
    for s in built["series"]:
        index, data = s.minute_arrays()
        if index is None:
            continue
        with h5py.File(out / "minbar" / "{}.h5".format(s.order_book_id), "w") as f:
            f.create_dataset("index", data=index)
            if s.type == "Future":
                f.create_dataset("data", data=data, chunks=(min(len(data), 4096),), **hdf5plugin.Zstd(clevel=3))
            else:
                f.create_dataset("data", data=data)
        minute_files += 1
    (out / "ticks").mkdir()
    for oid, days in built["ticks"].items():
        with h5py.File(out / "ticks" / "{}.h5".format(oid), "w") as f:
            for d, rows in days.items():
                f.create_dataset(str(d), data=h5_tick_rows(rows))
    with open(out / "korvoc" / "reference.json", "w") as f:
        json.dump(built["reference"], f, indent=1)
    with h5py.File(out / "korvoc" / "series.h5", "w") as f:
        for oid, rows in built["params"].items():
            f.create_dataset("trading_parameters/{}".format(oid), data=rows)
        f.create_dataset("yield_curve", data=built["yield_curve"])
        for s in built["series"]:
            if s.auction:
                f.create_dataset("open_auction/{}".format(s.order_book_id), data=auction_array(s))
        for oid, days in built["ticks"].items():
            for d, rows in days.items():
                f.create_dataset("ticks/{}/{}".format(oid, d), data=rows)
        for oid, nav in built["navs"].items():
            f.create_dataset("fund_nav/{}".format(oid), data=nav)
    meta = dict(maker=MAKER, format=FORMAT, seed=SEED, calendar=[int(cal.ints[0]), int(cal.ints[-1])],
                minute_bars=[int(cal.ints[cal.minute_from]), int(cal.ints[-1])],
                instruments=len(built["instruments"]), minute_files=minute_files)
    with open(out / "meta.json", "w") as f:
        json.dump(meta, f, indent=1)
    return meta


def auction_array(series):
    rows = series.auction
    names = list(rows[0])
    fields = [(n, "<i8" if n == "datetime" else "<u4" if n == "trading_date" else "<f8") for n in names]
    arr = np.zeros(len(rows), dtype=fields)
    for n in names:
        arr[n] = [r[n] for r in rows]
    return arr


def make(out):
    """Build the sample data into ``out``, replacing an earlier output there; returns meta."""
    out = Path(out).resolve()
    if out.exists() and any(out.iterdir()):
        meta = out / "meta.json"
        if not meta.is_file() or json.loads(meta.read_text()).get("maker") != MAKER:
            raise SystemExit("refusing to replace {}: it is not empty and holds no earlier sample data".format(out))
    out.parent.mkdir(parents=True, exist_ok=True)
    staging = out.parent / ".{}.building-{}".format(out.name, os.getpid())
    if staging.exists():
        shutil.rmtree(staging)
    staging.mkdir()
    try:
        meta = write(staging, build(load_dtype_map()))
        if out.exists():
            old = out.parent / ".{}.old-{}".format(out.name, os.getpid())
            out.rename(old)
            staging.rename(out)
            shutil.rmtree(old)
        else:
            staging.rename(out)
    finally:
        if staging.exists():
            shutil.rmtree(staging)
    return meta


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the deterministic sample market data.")
    parser.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default: %(default)s)")
    args = parser.parse_args(argv)
    meta = make(args.out)
    print("sample data in {}: {} instruments, {} minute-bar files, calendar {}..{}".format(
        args.out, meta["instruments"], meta["minute_files"], *meta["calendar"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
