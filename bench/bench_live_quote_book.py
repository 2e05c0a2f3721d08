"""Tick price board and tick-mode order validator against the same rules in plain Python.

Run: .venv/bin/python bench/bench_live_quote_book.py [--quick]
Prints, per case, our time per call, the baseline's (same run, alternating
rounds) and the ratio. The paths timed are the per-tick and per-order ones
that need no Redis: a tick event stored, prices from a fresh tick and from
the quote cache's snapshot, best quotes, stock and futures orders checked.
"""
from _common import InstrumentSource, compare, each, entry_cost
import argparse
import datetime

import numpy as np

from travik.const import SIDE
from travik.core.events import EVENT, Event
from travik.environment import Environment
from travik.interface import AbstractFrontendValidator, AbstractPriceBoard
from travik.model.order import Order
from travik.model.tick import TickObject
from travik.utils.i18n import gettext

from travik_mod_morvane_data.live_quote_book import LiveQuoteBook
from travik_mod_morvane_data.period_gate import TickPTIsTradingValidator

NOW = datetime.datetime(2025, 12, 2, 14, 50, 0)


class PlainBoard(AbstractPriceBoard):
    def __init__(self, quote_cache):
        self._env = Environment.get_instance()
        self._quote_cache = quote_cache
        self._env.event_bus.prepend_listener(EVENT.TICK, self._on_tick)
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

    def get_limit_up(self, order_book_id):
        try:
            record = self._get_last(order_book_id)
            if record is None:
                return np.nan
            return record["limit_up"]
        except KeyError:
            return np.nan

    def get_limit_down(self, order_book_id):
        return np.nan

    def get_a1(self, order_book_id):
        try:
            return self._tick_board[order_book_id].asks[0]
        except (KeyError, TypeError, IndexError):
            return 0

    def get_b1(self, order_book_id):
        return 0


class PlainValidator(AbstractFrontendValidator):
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

    def validate_cancellation(self, order, account=None):
        return None


class SnapshotCache:
    """Stands in for the quote cache: one decoded snapshot record per instrument.

    The run's quote cache is compiled, so this one answers from C too (a
    dict's get), and neither board pays for entering Python code there.
    """

    def __init__(self, ids):
        self.get_snapshot = {i: {"last": 10.0, "limit_up": 11.0, "limit_down": 9.0} for i in ids}.get


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to keep the benchmark working")
    opts = parser.parse_args()
    n_ids, repeat = (20, 5) if opts.quick else (500, 200)
    calls = n_ids * repeat

    ids = ["{:06d}.{}".format(i, "XSHE" if i % 2 else "XSHG") for i in range(n_ids)]
    futures = ["F{:04d}".format(i) for i in range(n_ids)]
    quiet = ["{:06d}.XSHG".format(i) for i in range(n_ids, 2 * n_ids)]  # never had a tick event
    env = Environment({"base": {"frequency": "tick"}})
    env.set_data_source(InstrumentSource({**dict.fromkeys(ids, "CS"), **dict.fromkeys(futures, "Future")}))
    env.calendar_dt = NOW
    env.trading_dt = NOW
    events = [Event(EVENT.TICK, tick=TickObject(env.data_proxy.instrument(i), {
        "datetime": NOW, "last": 10.0 + k, "asks": [10.1 + k], "bids": [9.9 + k]}))
        for k, i in enumerate(ids)]
    stock_orders = [Order(i, 100, SIDE.BUY) for i in ids]
    futures_orders = [Order(i, 1, SIDE.BUY) for i in futures]

    cache = SnapshotCache(ids + quiet)
    ours, plain = LiveQuoteBook(cache), PlainBoard(cache)
    for e in events:
        ours._on_tick(e)
        plain._on_tick(e)
    compare("tick board: tick event stored", each(ours._on_tick, events, repeat),
            each(plain._on_tick, events, repeat), calls)
    compare("tick board: last price from a fresh tick", each(ours.get_last_price, ids, repeat),
            each(plain.get_last_price, ids, repeat), calls)
    compare("tick board: last price from the snapshot", each(ours.get_last_price, quiet, repeat),
            each(plain.get_last_price, quiet, repeat), calls)
    compare("tick board: limit up from the snapshot", each(ours.get_limit_up, quiet, repeat),
            each(plain.get_limit_up, quiet, repeat), calls)
    compare("tick board: first ask", each(ours.get_a1, ids, repeat), each(plain.get_a1, ids, repeat), calls)

    validator, plain_validator = TickPTIsTradingValidator(env), PlainValidator(env)
    compare("validator: stock order (half refused)", each(validator.validate_submission, stock_orders, repeat),
            each(plain_validator.validate_submission, stock_orders, repeat), calls)
    compare("validator: futures order", each(validator.validate_submission, futures_orders, repeat),
            each(plain_validator.validate_submission, futures_orders, repeat), calls)
    entry_cost()


if __name__ == "__main__":
    main()
