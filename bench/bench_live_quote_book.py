"""Tick price board and tick-mode order validator against the same rules in plain Python.

Run: .venv/bin/python bench/bench_live_quote_book.py [--quick]
Prints, per case, our time per call, the baseline's (same run) and the ratio.
The paths timed are the per-tick and per-order ones that need no Redis: a tick
event stored, prices from a fresh tick, best quotes, an order checked.
"""
import argparse
import datetime
import time

import numpy as np
import pandas as pd

from travik.const import SIDE, TRADING_CALENDAR_TYPE
from travik.core.events import EVENT, Event
from travik.environment import Environment
from travik.interface import AbstractDataSource
from travik.model.instrument import Instrument
from travik.model.order import Order
from travik.model.tick import TickObject
from travik.utils.i18n import gettext

from travik_mod_morvane_data.live_quote_book import LiveQuoteBook
from travik_mod_morvane_data.period_gate import TickPTIsTradingValidator

NOW = datetime.datetime(2025, 12, 2, 14, 50, 0)


class PlainBoard:
    def __init__(self, quote_cache):
        self._env = Environment.get_instance()
        self._quote_cache = quote_cache
        self._tick_board = {}
        self._tick_updated_dt = {}

    def _on_tick(self, event):
        tick = event.tick
        self._tick_board[tick.order_book_id] = tick
        self._tick_updated_dt[tick.order_book_id] = tick.datetime

    def _get_last(self, order_book_id):
        if order_book_id in self._tick_updated_dt:
            age = (Environment.get_instance().calendar_dt - self._tick_updated_dt[order_book_id]).total_seconds()
            if age <= 5:
                return self._tick_board[order_book_id]
            del self._tick_updated_dt[order_book_id]
            del self._tick_board[order_book_id]
        return self._quote_cache.get_snapshot(order_book_id)

    def get_last_price(self, order_book_id):
        record = self._get_last(order_book_id)
        if not record:
            return np.nan
        try:
            return record["last"]
        except KeyError:
            return np.nan

    def get_a1(self, order_book_id):
        try:
            return self._tick_board[order_book_id].asks[0]
        except (KeyError, TypeError, IndexError):
            return 0


class PlainValidator:
    def __init__(self, env):
        self._env = env

    def validate_submission(self, order, account=None):
        order_book_id = order.order_book_id
        if self._env.data_proxy.instruments(order.order_book_id).type != "CS":
            return None
        dt = self._env.calendar_dt
        if not (order_book_id.endswith(".XSHE") or order_book_id.endswith(".XSHG")):
            return None
        t = dt.time()
        trading = (datetime.time(9, 30) <= t < datetime.time(11, 30)
                   or datetime.time(13, 0) <= t < datetime.time(15, 0))
        if not trading or (order_book_id.endswith(".XSHE") and datetime.time(14, 47) <= t <= datetime.time(15, 0)):
            return gettext("Not supported trading period for {order_book_id} on {date}").format(
                order_book_id=order_book_id, date=self._env.trading_dt)
        return None


class Stocks(AbstractDataSource):
    def __init__(self, ids):
        self._instruments = {i: Instrument({"order_book_id": i, "symbol": i, "type": "CS"}) for i in ids}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2025-12-01", "2025-12-02"])}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self._instruments if id_or_syms is None else id_or_syms
        return [self._instruments[i] for i in ids if i in self._instruments]


def per_call(fn, args, repeat):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(repeat):
            for a in args:
                fn(a)
        best = min(best, time.perf_counter() - start)
    return best / (repeat * len(args))


def report(name, ours, base):
    print("{:<34} ours {:8.0f} ns   baseline {:8.0f} ns   ratio {:5.2f}".format(
        name, ours * 1e9, base * 1e9, ours / base))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to keep the benchmark working")
    opts = parser.parse_args()
    n_ids, repeat = (20, 5) if opts.quick else (500, 400)

    ids = ["{:06d}.{}".format(i, "XSHE" if i % 2 else "XSHG") for i in range(n_ids)]
    env = Environment({"base": {"frequency": "tick"}})
    env.set_data_source(Stocks(ids))
    env.calendar_dt = NOW
    env.trading_dt = NOW
    events = [Event(EVENT.TICK, tick=TickObject(env.data_proxy.instrument(i), {
        "datetime": NOW, "last": 10.0 + k, "asks": [10.1 + k], "bids": [9.9 + k]}))
        for k, i in enumerate(ids)]
    orders = [Order(i, 100, SIDE.BUY) for i in ids]

    ours, plain = LiveQuoteBook(None), PlainBoard(None)
    ours._quote_cache = plain._quote_cache = object()  # never reached: every tick is fresh
    report("tick event stored", per_call(ours._on_tick, events, repeat), per_call(plain._on_tick, events, repeat))
    report("last price from a fresh tick", per_call(ours.get_last_price, ids, repeat),
           per_call(plain.get_last_price, ids, repeat))
    report("first ask", per_call(ours.get_a1, ids, repeat), per_call(plain.get_a1, ids, repeat))
    report("order checked (half refused)", per_call(TickPTIsTradingValidator(env).validate_submission, orders, repeat),
           per_call(PlainValidator(env).validate_submission, orders, repeat))


if __name__ == "__main__":
    main()
