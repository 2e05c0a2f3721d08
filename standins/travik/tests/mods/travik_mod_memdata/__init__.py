"""A tiny plug-in for the run loop's tests: minute bars made up in memory.

Each trading day has bars at 09:31-09:35 and 13:01-13:02 for the stock and
the futures contract, whose trading days but the first also open with two
night bars (21:01, 21:02) on the evening before; the stock's close rises by
0.01 a bar from 10.00 on each day, the contract's is fixed at 3500. At run type PAPER_TRADING it also
installs an endless event source replaying those days over and over, and a
validator refusing orders larger than `max_quantity`.
"""
import datetime
import itertools

import numpy as np
import pandas as pd

from travik.const import RUN_TYPE, TRADING_CALENDAR_TYPE
from travik.core.events import EVENT, Event
from travik.interface import (AbstractDataSource, AbstractEventSource, AbstractFrontendValidator,
                              AbstractMod, AbstractPriceBoard)
from travik.model.instrument import Instrument
from travik.utils.datetime_func import convert_dt_to_int

__config__ = {"max_quantity": 1000}

TRADING_DATES = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])
MINUTES = [datetime.time(9, m) for m in range(31, 36)] + [datetime.time(13, 1), datetime.time(13, 2)]
NIGHT = [datetime.time(21, 1), datetime.time(21, 2)]
INSTRUMENTS = [
    {"order_book_id": "000001.XSHE", "symbol": "Bank A", "type": "CS", "exchange": "XSHE", "round_lot": 100},
    {"order_book_id": "RB2405", "symbol": "Rebar 2405", "type": "Future", "exchange": "SHFE",
     "underlying_symbol": "RB", "contract_multiplier": 10, "trading_hours": "21:01-23:00,09:01-10:15,13:31-15:00"},
]
DTYPE = np.dtype([("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")])

# what the tests look at: start_up/tear_down calls, events the source made
CALLS = []


def make_bars(order_book_id):
    stock = order_book_id.endswith(".XSHE")
    rows = []
    for n, day in enumerate(TRADING_DATES):
        stamps = [datetime.datetime.combine(day.date(), t) for t in MINUTES]
        if not stock and n > 0:
            # the night session opens the trading day on the evening before
            stamps = [datetime.datetime.combine(TRADING_DATES[n - 1].date(), t) for t in NIGHT] + stamps
        for i, dt in enumerate(stamps):
            close = 10.0 + 0.01 * i if stock else 3500.0
            rows.append((convert_dt_to_int(dt), close, close * 1.1, close * 0.9))
    return np.array(rows, dtype=DTYPE)


class MemoryDataSource(AbstractDataSource):
    def __init__(self):
        self._instruments = [Instrument(d) for d in INSTRUMENTS]
        self._bars = {d["order_book_id"]: make_bars(d["order_book_id"]) for d in INSTRUMENTS}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: TRADING_DATES}

    def get_instruments(self, id_or_syms=None, types=None):
        wanted = None if id_or_syms is None else set(id_or_syms)
        return [i for i in self._instruments if wanted is None or i.order_book_id in wanted]

    def get_bar(self, instrument, dt, frequency):
        bars = self._bars[instrument.order_book_id]
        if frequency == "1d":
            # the day's last minute bar stands for the day bar
            hit = bars[bars["datetime"] // 1000000 == convert_dt_to_int(dt) // 1000000]
            return hit[-1] if len(hit) else None
        hit = bars[bars["datetime"] == convert_dt_to_int(dt)]
        return hit[0] if len(hit) else None

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        bars = self._bars[instrument.order_book_id]
        bars = bars[bars["datetime"] <= convert_dt_to_int(dt)][-bar_count:]
        return bars if fields is None else bars[fields]


class BarBoard(AbstractPriceBoard):
    def __init__(self, env):
        self._env = env

    def get_last_price(self, order_book_id):
        bar = self._env.data_proxy.get_bar(order_book_id, self._env.calendar_dt, "1m")
        return np.nan if bar is None else bar.close

    def get_limit_up(self, order_book_id):
        return np.nan

    def get_limit_down(self, order_book_id):
        return np.nan


class ReplayEventSource(AbstractEventSource):
    """Never ends by itself, like a paper-trading source."""

    def __init__(self, env):
        self._env = env

    def events(self, start_date, end_date, frequency):
        CALLS.append(("events", start_date, end_date, frequency))
        proxy = self._env.data_proxy
        # at "tick": one tick of the stock in place of each bar
        middle = EVENT.TICK if frequency == "tick" else EVENT.BAR
        for day in itertools.cycle(TRADING_DATES):
            date = day.date()
            for kind, times in ((EVENT.BEFORE_TRADING, [datetime.time(9, 0)]), (middle, MINUTES),
                                (EVENT.AFTER_TRADING, [datetime.time(15, 30)])):
                for t in times:
                    dt = datetime.datetime.combine(date, t)
                    extra = {"tick": {"order_book_id": "000001.XSHE", "datetime": dt}} if kind == EVENT.TICK else {}
                    yield Event(kind, calendar_dt=dt, trading_dt=proxy.get_trading_dt(dt), **extra)


class MaxQuantity(AbstractFrontendValidator):
    def __init__(self, limit):
        self._limit = limit

    def validate_submission(self, order, account=None):
        CALLS.append(("validate", order.order_book_id, account.type))
        return "more than {}".format(self._limit) if order.quantity > self._limit else None

    def validate_cancellation(self, order, account=None):
        return None


class MemoryMod(AbstractMod):
    def start_up(self, env, mod_config):
        CALLS.append(("start_up", dict(mod_config.items())))
        env.set_data_source(MemoryDataSource())
        if mod_config.get("price_board", True):
            env.price_board = BarBoard(env)
        if env.config.base.run_type == RUN_TYPE.PAPER_TRADING:
            env.set_event_source(ReplayEventSource(env))
            env.add_frontend_validator(MaxQuantity(mod_config.max_quantity))

    def tear_down(self, success, exception=None):
        CALLS.append(("tear_down", success, exception))


def load_mod():
    return MemoryMod()
