"""Data sources of the plug-in."""
import bisect
import collections
import datetime
import functools
import json
import operator
import os

import h5py
import numpy as np
import pandas as pd
from numpy.lib import recfunctions

from travik.const import COMMISSION_TYPE, TRADING_CALENDAR_TYPE
from travik.data.base_data_source import BaseDataSource
from travik.data.storages import FuturesTradingParameters, InstrumentStore
from travik.data.trading_dates_mixin import TradingDatesMixin
from travik.environment import Environment
from travik.model.instrument import Instrument
from travik.model.tick import TickObject
from travik.utils.datetime_func import convert_date_to_int, convert_ms_int_to_datetime

from .bar_folding import resample_bars
from .fast_kernels import join_fields
from .history_depot import (AlgoStore, FuturesTradingParametersStore, H5MinBarStore, H5TicksLoader,
                            KorvoTicksLoader, OpenAuctionVolumeStore, _TickDay)

_LIMIT_FIELDS = ("limit_up", "limit_down")
# the date range the minute store gives for an instrument without a file
_NO_MINUTE_FILE = (19800101, 19800101)
# minute days kept per source, at least, and per instrument asked: a backtest
# asks for every bar of a day in turn, and a history call for the days before;
# an instrument whose history calls walk more days keeps the days of its longest
# walk of this trading day or the one before, and one more: the next trading day
# comes in while the day the walk no longer reaches goes out
_MINUTE_DAYS_KEPT = 64
_MINUTE_DAYS_PER_INSTRUMENT = 8
# instrument days of other trading days kept per source: a tick backtest reads
# each instrument's day once, then its price board asks for snapshots within it
_TICK_DAYS_KEPT = 16
# day-bar fields a tick carries: known for the whole day
_TICK_DAY_FIELDS = ("open", "limit_up", "limit_down", "prev_close", "prev_settlement")
# algorithm-bar files live in this folder of the bundle
_ALGO_FOLDER = "algo_bars"
_COMMISSION_FIELDS = ("open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio")
# day sessions end by 15:15 and night sessions open at 21:00: a tick time
# (HHMMSSmmm) from 18:00 on is a night session's evening
_EVENING = 180000000
# opening-auction bars of instrument days kept per source (dropped all at once when full)
_AUCTION_BARS_KEPT = 4096
# trading dates of calendar minutes kept per source (dropped all at once when full)
_MINUTE_DATES_KEPT = 16384
# the trading-date memo before any dt was asked: equal to no dt
_NO_DT = object()


def _existing_folder(path, kind, key):
    if path is None or not os.path.isdir(path):
        raise RuntimeError("the {} folder {!r} does not exist: set mod.morvane_data.{} to it".format(kind, path, key))
    return path


# packed record types of history answers, by the bars' record type and the fields asked
_PACKED_TYPES = {}


def _packed(pieces, fields):
    """The fields of the pieces joined, in the order asked, packed in a fresh array:
    repack_fields(concatenate(pieces)[fields]) without its cost on every call."""
    fields = tuple(fields)
    first = pieces[0]
    if not fields:
        # numpy reads an empty field list as an empty row index: no rows, every field
        return recfunctions.repack_fields(first[:0])
    key = (first.dtype, fields)
    dtype = _PACKED_TYPES.get(key)
    if dtype is None:
        # numpy's own answer, and its error for a field the bars lack
        dtype = _PACKED_TYPES[key] = recfunctions.repack_fields(first[list(fields)][:0]).dtype
    if len(pieces) == 1:
        out = np.empty(len(first), dtype)
        for name in fields:
            out[name] = first[name]
        return out
    out = np.empty(sum(map(len, pieces)), dtype)
    if not join_fields(pieces, out):
        for name in fields:
            np.concatenate([p[name] for p in pieces], out=out[name])
    return out


def _count(value, name):
    """A bar or tick count as an int; a float would slice on some calls and fail on others."""
    if type(value) is not int:
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError("{} must be an integer, not {!r}".format(name, value)) from None
    if value < 0:
        raise ValueError("{} must not be negative, not {!r}".format(name, value))
    return value


def _dt_code(dt):
    """dt as YYYYMMDDHHMMSS, a date as of its midnight. The calendar is naive: anything but a naive
    date or datetime (None, NaT, text, numpy.datetime64, an aware time) is refused."""
    if not isinstance(dt, datetime.date) or dt is pd.NaT or getattr(dt, "tzinfo", None) is not None:
        raise TypeError("dt must be a naive datetime.datetime or datetime.date, not {!r}".format(dt))
    code = (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
    if isinstance(dt, datetime.datetime):
        code += dt.hour * 10000 + dt.minute * 100 + dt.second
    return code


def _naming_file(exc, path):
    """The same error with the file's path in its message: HDF5's messages on a damaged file do not
    say which file it is."""
    if exc.errno is not None:
        return exc if exc.filename is not None else type(exc)(exc.errno, exc.strerror, path)
    return type(exc)("{}: {}".format(exc, path))


def _night_hours(instrument):
    """(whether the instrument has a night session, HHMM at which its night session ends after
    midnight or -1), from its trading hours such as "21:01-02:30,09:01-10:15"."""
    night, early_end = False, -1
    for part in (getattr(instrument, "trading_hours", None) or "").split(","):
        if "-" not in part:
            continue
        start, end = (int(t.strip().replace(":", "")) for t in part.split("-"))
        if start >= _EVENING // 100000:
            night = True
            if end < start:
                early_end = end
    return night, early_end


class BundleDataSource(TradingDatesMixin, BaseDataSource):
    """Backtest data source over a data bundle folder and the per-instrument minute files.

    The bundle folder holds instruments.json (a list of instrument attribute
    dictionaries), trading_dates.npy (YYYYMMDD integers, ascending) and
    day_bars.h5 (one dataset of day bars per order_book_id, "datetime" as
    YYYYMMDD000000). Minute bars come from an H5MinBarStore over the minute
    folder; their missing price limits are taken from the day bar. Ticks come
    from an H5TicksLoader over the tick folder when tick_type is "h5", else
    from the service's KorvoTicksLoader, a trading day at a time.

    The local stores are built on first use: algorithm bars (VWAP/TWAP of a
    window) in <bundle>/algo_bars, and the service-filled bundle files of
    futures trading parameters and opening-auction volumes in the bundle folder.
    """

    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type=None, custom_future_info=None):
        with open(os.path.join(path, "instruments.json")) as f:
            instruments = [Instrument(attrs) for attrs in json.load(f)]
        self._stores = {t: InstrumentStore(instruments, t) for t in self.DEFAULT_INS_TYPES}
        self._type_of = {}
        for ins_type, store in self._stores.items():
            for name in store.all_id_and_syms:
                self._type_of.setdefault(name, ins_type)
        dates = np.load(os.path.join(path, "trading_dates.npy"))
        calendar = pd.to_datetime(dates.astype(str), format="%Y%m%d")
        TradingDatesMixin.__init__(self, {TRADING_CALENDAR_TYPE.EXCHANGE: calendar})
        # the calendar as YYYYMMDD ints, for walking back over trading days
        self._dates = [int(d) for d in dates]
        self._dt_memo = (_NO_DT, None, None)
        self._minute_dates = {}
        self._day_bars_path = os.path.join(path, "day_bars.h5")
        self._day_bars = {}
        self._minute_days = collections.OrderedDict()
        self._minute_instruments = set()
        # instrument -> [days kept for its longest walk this trading day, the one before], past the share
        self._walk_shares = {}
        self._walk_shares_date = None
        self._walk_shares_extra = 0
        self._date_ranges = {}
        self._auction_bars = {}
        self._tick_path = h5_tick_path
        self._tick_type = tick_type
        self._tick_days = {}
        self._custom_future_info = custom_future_info or {}
        self._path = path
        self._h5_minbar_path = h5_minbar_path

    def get_instruments(self, id_or_syms=None, types=None):
        if id_or_syms is None:
            found = []
            for ins_type in types or self.DEFAULT_INS_TYPES:
                if ins_type in self._stores:
                    found.extend(self._stores[ins_type].get_instruments(None))
            return found
        return [ins for name in id_or_syms if name in self._type_of
                for ins in self._stores[self._type_of[name]].get_instruments([name])]

    def get_bar(self, instrument, dt, frequency):
        date, code = self._trading_date_and_code(dt)
        if date is None:
            return None
        if frequency == "1d":
            return self._day_row(instrument.order_book_id, date)
        if frequency != "1m":
            raise NotImplementedError("frequency {} is not served by the bundle".format(frequency))
        day = self._minute_day(instrument.order_book_id, date)
        if day.bars is None:
            return None
        codes = day.codes
        pos = bisect.bisect_left(codes, code)
        if pos < len(codes) and codes[pos] == code:
            return day.bars[pos]
        return None

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        bar_count = _count(bar_count, "bar_count")
        if bar_count == 0:
            return None
        if frequency == "1d":
            # day bars up to dt's calendar day, whatever its trading day
            code = _dt_code(dt) // 1000000 * 1000000
            bars, codes = self._kept_day_bars(instrument.order_book_id)
            if bars is None:
                return None
            end = bisect.bisect_right(codes, code)
            pieces = [bars[max(0, end - bar_count):end]]
        elif frequency.endswith("m"):
            pieces = self._history_minute_bars(instrument, bar_count, int(frequency[:-1]), dt)
        else:
            raise NotImplementedError("frequency {} is not served by the bundle".format(frequency))
        # the pieces may be kept days: every answer is a fresh array
        if not any(map(len, pieces)):
            return None
        if fields is None:
            return pieces[0].copy() if len(pieces) == 1 else np.concatenate(pieces)
        if isinstance(fields, str):
            return pieces[0][fields].copy() if len(pieces) == 1 else np.concatenate([p[fields] for p in pieces])
        return _packed(pieces, fields)

    def _history_minute_bars(self, instrument, bar_count, minutes, dt):
        """The last bar_count bars up to dt, as day pieces oldest first (kept days, not copies)."""
        end, code = self._trading_date_and_code(dt)
        if end is None:
            return ()
        order_book_id = instrument.order_book_id
        date_range = self._date_ranges.get(order_book_id)
        if date_range is None:
            date_range = self._date_ranges[order_book_id] = self._min_bar_store.get_date_range(order_book_id)
        first, last = date_range
        if date_range == _NO_MINUTE_FILE:
            return ()
        if end != self._walk_shares_date:
            self._new_walk_day(end)
        dates = self._dates
        # walk back from dt's trading day only as far as the bars asked need
        pos = top = bisect.bisect_right(dates, min(end, last)) - 1
        stop = bisect.bisect_left(dates, first)
        days, total, read_from = [], 0, None
        kept = self._minute_days
        while pos >= stop:
            key = (order_book_id, dates[pos])
            day = kept.get(key)
            if day is None:
                # kept days are trimmed after the walk, so it drops none of its own
                read_from = self._read_walk(order_book_id, pos, top, stop, bar_count - total, minutes)
                day = kept[key]
            pos -= 1
            if day.bars is None:
                continue
            if day.codes and day.codes[-1] > code:
                # only dt's own day runs past dt: it is cut and, for "Nm", folded anew
                bars = day.bars[:bisect.bisect_right(day.codes, code)]
                if minutes > 1 and len(bars):
                    bars = resample_bars(instrument, bars, None, minutes)
            elif minutes > 1:
                bars = day.folds.get(minutes)
                if bars is None:
                    bars = day.folded(instrument, minutes)
            else:
                bars = day.bars
            days.append(bars)
            total += len(bars)
            if total >= bar_count:
                days[-1] = bars[total - bar_count:]
                break
        if top - pos == 1 and read_from is None:
            kept.move_to_end(key)
        elif top > pos:
            self._end_walk(order_book_id, pos, top, read_from)
        days.reverse()
        return days

    def _end_walk(self, order_book_id, pos, top, read_from):
        """After a walk over the calendar's days pos + 1 to top, days read from read_from on (or None)."""
        dates, move = self._dates, self._minute_days.move_to_end
        walked = top - pos
        if walked >= _MINUTE_DAYS_PER_INSTRUMENT:
            self._note_walk(order_book_id, walked + 1)
        # the walk's oldest day least recently used: a later walk of the same shape drops
        # the day it no longer reaches, not the ones it is about to ask for again
        for date in dates[pos + 1:top + 1]:
            move((order_book_id, date))
        if read_from is not None:
            # days read ahead that the walk did not reach go first
            for date in dates[read_from:pos + 1]:
                move((order_book_id, date), last=False)
            self._trim_minute_days()

    def _read_walk(self, order_book_id, pos, top, stop, wanted, minutes):
        """Reads the instrument's day at `pos` of the calendar and, in one opening of its file, the days
        before it that `wanted` more bars will reach by the length of the day walked last; the calendar
        position of the oldest day read."""
        dates, kept = self._dates, self._minute_days
        ahead = 1
        for date in dates[pos + 1:top + 1]:
            bars = kept[order_book_id, date].bars
            if bars is not None and len(bars):
                ahead = -(-wanted // -(-len(bars) // minutes))
                break
        low = max(stop, pos + 1 - ahead)
        batch = [d for d in dates[low:pos + 1] if (order_book_id, d) not in kept]
        for date, bars in zip(batch, self._min_bar_store.get_minute_bars(order_book_id, batch, None)):
            self._keep_minute_day(order_book_id, date, bars)
        return low

    def _note_walk(self, order_book_id, share):
        """Raises the instrument's share of kept days to `share` for this trading day and the next."""
        shares = self._walk_shares.get(order_book_id)
        if shares is None:
            shares = self._walk_shares[order_book_id] = [0, 0]
        before = max(shares[0], shares[1], _MINUTE_DAYS_PER_INSTRUMENT)
        shares[0] = max(shares[0], share)
        self._walk_shares_extra += max(shares[0], shares[1]) - before

    def _new_walk_day(self, date):
        """History calls moved to another trading day: walks of the day before last are forgotten."""
        self._walk_shares_date = date
        if self._walk_shares:
            self._walk_shares = {k: [0, shares[0]] for k, shares in self._walk_shares.items() if shares[0]}
            self._walk_shares_extra = sum(max(0, shares[1] - _MINUTE_DAYS_PER_INSTRUMENT)
                                          for shares in self._walk_shares.values())

    def current_snapshot(self, instrument, frequency, dt):
        """The latest tick at or before dt of dt's trading day, or None."""
        if frequency != "tick":
            raise NotImplementedError("the bundle has snapshots at tick frequency only, not {}".format(frequency))
        day = self._day_ticks(instrument, dt)
        if day is None:
            return None
        end = day.end_at(self._ms_code(dt))
        return day.tick(end - 1) if end else None

    def history_ticks(self, instrument, count, dt):
        """Up to `count` ticks of dt's trading day at or before dt, oldest first."""
        count = _count(count, "count")
        day = self._day_ticks(instrument, dt)
        if day is None:
            return []
        end = day.end_at(self._ms_code(dt))
        return day.ticks(max(0, end - count), end)

    def _day_ticks(self, instrument, dt):
        date = self._trading_date_and_code(dt)[0]
        if date is None:
            return None
        key = (instrument.order_book_id, date)
        day = self._tick_days.get(key, self)
        if day is not self:
            return day
        records = self._load_ticks(instrument.order_book_id, date)
        day = None
        if records is not None and len(records):
            day = _tick_day(instrument, records, self._day_fields(instrument.order_book_id, date),
                            date, self._previous_date(date))
        # the asked day's instruments are never dropped, so a universe of any size reads each day once
        over = len(self._tick_days) + 1 - _TICK_DAYS_KEPT
        for old in [k for k in self._tick_days if k[1] != date][:max(0, over)]:
            del self._tick_days[old]
        self._tick_days[key] = day
        return day

    def _load_ticks(self, order_book_id, date):
        loader = self._tick_loader
        if self._tick_type != "h5":
            return loader.get_ticks_by_date(order_book_id, date)
        try:
            path = loader._get_h5_file_path(order_book_id)
        except RuntimeError:
            # no tick file: the instrument has no ticks, as one without a minute file has no bars
            return None
        try:
            return loader.get_ticks_by_date(order_book_id, date)
        except OSError as exc:
            raise _naming_file(exc, path) from exc

    def _day_fields(self, order_book_id, date):
        row = self._day_row(order_book_id, date)
        if row is None:
            return {}
        return {name: float(row[name]) for name in _TICK_DAY_FIELDS if name in row.dtype.names}

    def get_algo_bar(self, instrument, start_min, end_min, dt):
        """The algorithm-bar record (date, VWAP, TWAP, volume) of dt's trading day, or None."""
        date = self._trading_date(dt)
        if date is None:
            return None
        try:
            bars = self._algo_store.get_bars(instrument, start_min, end_min)
        except KeyError:
            # the window file exists but no day of this instrument has a bar in the window
            return None
        except OSError as exc:
            # the store had nothing to write, as no bar of any day falls in the window, so found
            # no file to read; a write refused (no access, read-only, disk full) is an error
            if isinstance(exc.__cause__, FileNotFoundError) and not os.path.exists(
                    self._algo_store._get_algo_file_path(start_min, end_min)):
                return None
            raise
        pos = np.searchsorted(bars["date"], date)
        if pos < len(bars) and bars["date"][pos] == date:
            return bars[pos]
        return None

    def get_futures_trading_parameters(self, instrument, dt):
        if self._params_store.init:
            params = self._params_store.get_futures_trading_parameters(instrument, dt)
            if params is not None:
                return params
        return FuturesTradingParameters(**self._own_commission_info(instrument))

    def get_commission_info(self, instrument):
        """Margin and commission rates of a futures contract as a dict, on the current trading day."""
        dt = Environment.get_instance().trading_dt
        if dt is None:
            return self._own_commission_info(instrument)
        return self.get_futures_trading_parameters(instrument, dt)._asdict()

    def get_open_auction_bar(self, instrument, dt):
        """The day's opening price and limits; the volume of the opening auction when the
        auction store serves, else the day bar's."""
        date = self._trading_date(dt)
        if date is None:
            return None
        key = (instrument.order_book_id, date)
        bar = self._auction_bars.get(key)
        if bar is None:
            day = self._day_row(instrument.order_book_id, date)
            if day is None:
                return None
            names = day.dtype.names
            bar = {name: day[name] if name in names else np.nan for name in self.OPEN_AUCTION_BAR_FIELDS}
            if len(self._auction_bars) >= _AUCTION_BARS_KEPT:
                self._auction_bars.clear()
            self._auction_bars[key] = bar
        bar = dict(bar)
        if self._auction_store.init:
            bar["volume"] = self._auction_store.get_open_auction_volume(instrument, self._auction_dt(date))
            bar["total_turnover"] = bar["open"] * bar["volume"] * instrument.contract_multiplier
        return bar

    @staticmethod
    def _auction_dt(date):
        """Trading day `date` as the auction bundle files it (09:00 of that day): a
        night dt or the evening's auction event asks for the day it trades for."""
        return convert_ms_int_to_datetime((date * 1000000 + 90000) * 1000)

    def _own_commission_info(self, instrument):
        """Rates without the service: the instrument's own, under the future_info overrides."""
        info = {name: float(getattr(instrument, name, 0.0)) for name in _COMMISSION_FIELDS}
        info["commission_type"] = COMMISSION_TYPE(getattr(instrument, "commission_type", COMMISSION_TYPE.BY_MONEY))
        info["long_margin_ratio"] = info["short_margin_ratio"] = float(getattr(instrument, "margin_rate", 1.0))
        custom = self._custom_future_info
        info.update(custom.get(instrument.order_book_id) or custom.get(getattr(instrument, "underlying_symbol", None))
                    or {})
        return info

    # The folders are checked when first needed, so a day backtest runs without
    # minute or tick folders, and a mistyped folder fails rather than serving nothing.
    @functools.cached_property
    def _min_bar_store(self):
        return H5MinBarStore(_existing_folder(self._h5_minbar_path, "minute-bar", "h5_minbar_path"))

    @functools.cached_property
    def _tick_loader(self):
        if self._tick_type == "h5":
            return H5TicksLoader(_existing_folder(self._tick_path, "tick", "h5_tick_path"))
        return KorvoTicksLoader()

    @functools.cached_property
    def _algo_store(self):
        minute_folder = _existing_folder(self._h5_minbar_path, "minute-bar", "h5_minbar_path")
        return AlgoStore(os.path.join(self._path, _ALGO_FOLDER), minute_folder)

    @functools.cached_property
    def _params_store(self):
        return FuturesTradingParametersStore(self._path, self._bundle_end_date(), self._custom_future_info)

    @functools.cached_property
    def _auction_store(self):
        return OpenAuctionVolumeStore(self._path, self._bundle_end_date())

    def _bundle_end_date(self):
        return self.get_trading_calendars()[TRADING_CALENDAR_TYPE.EXCHANGE][-1].date()

    def _trading_date(self, dt):
        return self._trading_date_and_code(dt)[0]

    def _trading_date_and_code(self, dt):
        """(YYYYMMDD of dt's trading date or None, dt as YYYYMMDDHHMMSS), kept for the last dt asked:
        a backtest asks about the same dt for every instrument and call."""
        memo_dt, date, code = self._dt_memo
        if dt is memo_dt:
            return date, code
        # checked before comparing: numpy.datetime64 and other odd values compare equal to a datetime
        code = _dt_code(dt)
        if dt == memo_dt:
            return date, code
        # the host's answer for a calendar minute never changes: it is asked once
        minute = code // 100
        date = self._minute_dates.get(minute, self)
        if date is self:
            date = self._host_trading_date(dt)
            if len(self._minute_dates) >= _MINUTE_DATES_KEPT:
                self._minute_dates.clear()
            self._minute_dates[minute] = date
        self._dt_memo = (dt, date, code)
        return date, code

    def _host_trading_date(self, dt):
        try:
            day = self.get_future_trading_date(dt)
        except RuntimeError:
            return None
        return day.year * 10000 + day.month * 100 + day.day

    def _ms_code(self, dt):
        """dt as YYYYMMDDHHMMSSmmm."""
        return self._trading_date_and_code(dt)[1] * 1000 + getattr(dt, "microsecond", 0) // 1000

    def _previous_date(self, date):
        """The trading date before `date`, or the calendar day before it at the calendar's start."""
        pos = bisect.bisect_left(self._dates, date)
        if pos > 0:
            return self._dates[pos - 1]
        day = datetime.date(date // 10000, date // 100 % 100, date % 100) - datetime.timedelta(days=1)
        return convert_date_to_int(day)

    def _minute_day(self, order_book_id, date):
        """The instrument's minute bars of a trading day, kept least recently used last."""
        key = (order_book_id, date)
        days = self._minute_days
        day = days.get(key)
        if day is not None:
            days.move_to_end(key)
            return day
        bars = self._min_bar_store.get_minute_bar(order_book_id, date, None)
        day = self._keep_minute_day(order_book_id, date, bars)
        self._trim_minute_days()
        return day

    def _keep_minute_day(self, order_book_id, date, bars):
        """Keeps the instrument's minute bars of a trading day as read, untrimmed."""
        if bars is not None:
            self._fill_limits(order_book_id, date, bars)
        day = self._minute_days[order_book_id, date] = _MinuteDay(bars)
        self._minute_instruments.add(order_book_id)
        return day

    def _trim_minute_days(self):
        """Drops the least recently used minute days past the instruments' shares."""
        days = self._minute_days
        kept = max(_MINUTE_DAYS_KEPT,
                   _MINUTE_DAYS_PER_INSTRUMENT * len(self._minute_instruments) + self._walk_shares_extra)
        while len(days) > kept:
            days.popitem(last=False)

    def _fill_limits(self, order_book_id, date, bars):
        row = self._day_row(order_book_id, date)
        if row is None:
            return
        for name in _LIMIT_FIELDS:
            if name in row.dtype.names:
                column = bars[name]
                column[np.isnan(column)] = row[name]

    def _day_row(self, order_book_id, date):
        """The day bar of trading day `date`, or None."""
        bars, codes = self._kept_day_bars(order_book_id)
        if bars is None:
            return None
        code = date * 1000000
        pos = bisect.bisect_left(codes, code)
        if pos == len(codes) or codes[pos] != code:
            return None
        return bars[pos]

    def _kept_day_bars(self, order_book_id):
        """(the instrument's day bars, their datetime codes as a list), (None, None) without any; read once."""
        entry = self._day_bars.get(order_book_id)
        if entry is not None:
            return entry
        bars = codes = None
        if os.path.exists(self._day_bars_path):
            with h5py.File(self._day_bars_path, "r") as f:
                if order_book_id in f:
                    bars = f[order_book_id][()]
                    codes = bars["datetime"].tolist()
        entry = self._day_bars[order_book_id] = (bars, codes)
        return entry


class _MinuteDay:
    """One instrument's minute bars of one trading day, their datetime codes, and the whole day
    folded to "Nm" bars as asked."""

    __slots__ = ("bars", "codes", "folds")

    def __init__(self, bars):
        self.bars = bars
        self.codes = None if bars is None else bars["datetime"].tolist()
        self.folds = {}

    def folded(self, instrument, minutes):
        bars = self.folds.get(minutes)
        if bars is None:
            bars = self.bars
            if len(bars):
                bars = resample_bars(instrument, bars, None, minutes)
            self.folds[minutes] = bars
        return bars


def _tick_day(instrument, records, day_fields, date, previous_date):
    """One instrument's ticks of one trading day in time order, handed out as host tick objects over
    read-only mappings of the day's records, each built on first use."""
    times = records["time"].astype(np.int64)
    dates = records["date"].astype(np.int64)
    if not dates.all():
        # the date field is optional: a tick without one is dated by its trading day and time
        dates = np.where(dates == 0, _tick_dates(instrument, times, date, previous_date), dates)
    codes = dates * 1000000000 + times
    if len(codes) > 1 and (codes[1:] < codes[:-1]).any():
        order = np.argsort(codes, kind="stable")
        records, codes = records[order], codes[order]
    return _TickDay(TickObject, instrument, records, codes, day_fields)


def _tick_dates(instrument, times, date, previous_date):
    """Calendar dates (YYYYMMDD) of ticks of trading day `date` at `times` (HHMMSSmmm), as the
    sessions run: a night session's evening is previous_date's, its early hours the day after."""
    night, early_end = _night_hours(instrument)
    dates = np.full(len(times), date, np.int64)
    if night:
        evening = datetime.date(previous_date // 10000, previous_date // 100 % 100, previous_date % 100)
        dates[times >= _EVENING] = previous_date
        if early_end >= 0:
            dates[times // 100000 <= early_end] = convert_date_to_int(evening + datetime.timedelta(days=1))
    return dates


def __getattr__(name):
    # Loaded on first use: the paper-trading source pulls in the service
    # client and builds on the FeedProvider, which a backtest never needs.
    if name == "LiveProvider":
        from .live_provider import LiveProvider
        return LiveProvider
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
