"""Data sources of the plug-in."""
import bisect
import functools
import json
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
from travik.utils.datetime_func import convert_date_to_int, convert_dt_to_int, convert_ms_int_to_datetime

from .bar_folding import resample_bars
from .history_depot import (AlgoStore, FuturesTradingParametersStore, H5MinBarStore, H5TicksLoader,
                            KorvoTicksLoader, OpenAuctionVolumeStore)

_LIMIT_FIELDS = ("limit_up", "limit_down")
# the date range the minute store gives for an instrument without a file
_NO_MINUTE_FILE = (19800101, 19800101)
# minute days kept per source: a backtest asks for every bar of a day in turn
_MINUTE_DAYS_KEPT = 64
# instrument days of other trading days kept per source: a tick backtest reads
# each instrument's day once, then its price board asks for snapshots within it
_TICK_DAYS_KEPT = 16
# day-bar fields a tick carries: known for the whole day
_TICK_DAY_FIELDS = ("open", "limit_up", "limit_down", "prev_close", "prev_settlement")
_BOOK_LEVELS = 5
# algorithm-bar files live in this folder of the bundle
_ALGO_FOLDER = "algo_bars"
_COMMISSION_FIELDS = ("open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio")


def _existing_folder(path, kind, key):
    if path is None or not os.path.isdir(path):
        raise RuntimeError("the {} folder {!r} does not exist: set mod.morvane_data.{} to it".format(kind, path, key))
    return path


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
        self._day_bars_path = os.path.join(path, "day_bars.h5")
        self._day_bars = {}
        self._minute_days = {}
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
        date = self._trading_date(dt)
        if date is None:
            return None
        if frequency == "1d":
            bars, code = self._get_day_bars(instrument.order_book_id), date * 1000000
        elif frequency == "1m":
            bars, code = self._minute_bars(instrument, date), convert_dt_to_int(dt)
        else:
            raise NotImplementedError("frequency {} is not served by the bundle".format(frequency))
        if bars is None:
            return None
        pos = np.searchsorted(bars["datetime"], code)
        if pos < len(bars) and bars["datetime"][pos] == code:
            return bars[pos]
        return None

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if bar_count < 0:
            raise ValueError("bar_count must not be negative, not {!r}".format(bar_count))
        if bar_count == 0:
            return None
        if frequency == "1d":
            bars = self._get_day_bars(instrument.order_book_id)
            if bars is not None:
                bars = bars[bars["datetime"] <= convert_date_to_int(dt) * 1000000][-bar_count:]
        elif frequency.endswith("m"):
            bars = self._history_minute_bars(instrument, bar_count, int(frequency[:-1]), dt)
        else:
            raise NotImplementedError("frequency {} is not served by the bundle".format(frequency))
        if bars is None or len(bars) == 0:
            return None
        if fields is None:
            return bars
        if isinstance(fields, str):
            return bars[fields]
        return recfunctions.repack_fields(bars[list(fields)])

    def _history_minute_bars(self, instrument, bar_count, minutes, dt):
        end = self._trading_date(dt)
        if end is None:
            return None
        first, last = self._min_bar_store.get_date_range(instrument.order_book_id)
        if (first, last) == _NO_MINUTE_FILE:
            return None
        code = convert_dt_to_int(dt)
        days, total = [], 0
        for day in reversed(self.get_trading_dates(first, min(end, last))):
            bars = self._minute_bars(instrument, convert_date_to_int(day))
            if bars is None:
                continue
            bars = bars[bars["datetime"] <= code]
            if minutes > 1 and len(bars):
                bars = resample_bars(instrument, bars, None, minutes)
            days.append(bars)
            total += len(bars)
            if total >= bar_count:
                break
        if not days:
            return None
        return np.concatenate(days[::-1])[-bar_count:]

    def current_snapshot(self, instrument, frequency, dt):
        """The latest tick at or before dt of dt's trading day, or None."""
        if frequency != "tick":
            raise NotImplementedError("the bundle has snapshots at tick frequency only, not {}".format(frequency))
        day = self._day_ticks(instrument, dt)
        if day is None:
            return None
        end = day.end_at(dt)
        return day.tick(end - 1) if end else None

    def history_ticks(self, instrument, count, dt):
        """Up to `count` ticks of dt's trading day at or before dt, oldest first."""
        if count < 0:
            raise ValueError("count must not be negative, not {!r}".format(count))
        day = self._day_ticks(instrument, dt)
        if day is None:
            return []
        end = day.end_at(dt)
        return [day.tick(i) for i in range(max(0, end - count), end)]

    def _day_ticks(self, instrument, dt):
        date = self._trading_date(dt)
        if date is None:
            return None
        key = (instrument.order_book_id, date)
        if key not in self._tick_days:
            records = self._load_ticks(instrument.order_book_id, date)
            day = None
            if records is not None and len(records):
                day = _TickDay(instrument, records, self._day_fields(instrument.order_book_id, date))
            # the asked day's instruments are never dropped, so a universe of any size reads each day once
            over = len(self._tick_days) + 1 - _TICK_DAYS_KEPT
            for old in [k for k in self._tick_days if k[1] != date][:max(0, over)]:
                del self._tick_days[old]
            self._tick_days[key] = day
        return self._tick_days[key]

    def _load_ticks(self, order_book_id, date):
        loader = self._tick_loader
        if self._tick_type == "h5":
            try:
                loader._get_h5_file_path(order_book_id)
            except RuntimeError:
                # no tick file: the instrument has no ticks, as one without a minute file has no bars
                return None
        return loader.get_ticks_by_date(order_book_id, date)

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
        except OSError:
            # nothing was written: no bar of any day falls in the window
            if not os.path.exists(self._algo_store._get_algo_file_path(start_min, end_min)):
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
        day = None if date is None else self._day_row(instrument.order_book_id, date)
        if day is None:
            return None
        bar = {name: day[name] if name in day.dtype.names else np.nan for name in self.OPEN_AUCTION_BAR_FIELDS}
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
        try:
            return convert_date_to_int(self.get_future_trading_date(dt))
        except RuntimeError:
            return None

    def _minute_bars(self, instrument, date):
        key = (instrument.order_book_id, date)
        if key in self._minute_days:
            return self._minute_days[key]
        bars = self._min_bar_store.get_minute_bar(instrument.order_book_id, date, None)
        if bars is not None:
            self._fill_limits(instrument.order_book_id, date, bars)
        if len(self._minute_days) >= _MINUTE_DAYS_KEPT:
            del self._minute_days[next(iter(self._minute_days))]
        self._minute_days[key] = bars
        return bars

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
        day_bars = self._get_day_bars(order_book_id)
        if day_bars is None:
            return None
        pos = np.searchsorted(day_bars["datetime"], date * 1000000)
        if pos == len(day_bars) or day_bars["datetime"][pos] != date * 1000000:
            return None
        return day_bars[pos]

    def _get_day_bars(self, order_book_id):
        if order_book_id not in self._day_bars:
            bars = None
            if os.path.exists(self._day_bars_path):
                with h5py.File(self._day_bars_path, "r") as f:
                    if order_book_id in f:
                        bars = f[order_book_id][()]
            self._day_bars[order_book_id] = bars
        return self._day_bars[order_book_id]


class _TickDay:
    """One instrument's ticks of one trading day in time order, handed out as
    host tick objects built on first use."""

    def __init__(self, instrument, records, day_fields):
        codes = records["date"].astype(np.int64) * 1000000000 + records["time"].astype(np.int64)
        order = np.argsort(codes, kind="stable")
        if np.any(order != np.arange(len(order))):
            records, codes = records[order], codes[order]
        self._instrument = instrument
        self._codes = codes.tolist()
        self._columns = {name: records[name].tolist() for name in records.dtype.names}
        self._day_fields = day_fields
        self._ticks = [None] * len(self._codes)

    def end_at(self, dt):
        """Number of ticks at or before dt."""
        code = convert_dt_to_int(dt) * 1000 + dt.microsecond // 1000
        return bisect.bisect_right(self._codes, code)

    def tick(self, i):
        if self._ticks[i] is None:
            c = self._columns
            record = dict(self._day_fields)
            for name in ("last", "high", "low", "volume", "open_interest", "total_turnover"):
                record[name] = c[name][i]
            levels = range(1, _BOOK_LEVELS + 1)
            record["asks"] = [c["a{}".format(n)][i] for n in levels]
            record["bids"] = [c["b{}".format(n)][i] for n in levels]
            record["ask_vols"] = [c["a{}_v".format(n)][i] for n in levels]
            record["bid_vols"] = [c["b{}_v".format(n)][i] for n in levels]
            record["datetime"] = convert_ms_int_to_datetime(self._codes[i])
            self._ticks[i] = TickObject(self._instrument, record)
        return self._ticks[i]


def __getattr__(name):
    # Loaded on first use: the paper-trading source pulls in the service
    # client and builds on the FeedProvider, which a backtest never needs.
    if name == "LiveProvider":
        from .live_provider import LiveProvider
        return LiveProvider
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
