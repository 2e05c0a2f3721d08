"""Minute price board against the same class in plain Python on the same host base.

Run: .venv/bin/python bench/bench_frame_quote_book.py [--quick]
Prints, per case, our time per call, the baseline's (same run, alternating
rounds) and the ratio. Both boards ask the host's data proxy and environment,
which answer from a data source holding one snapshot and one bar per
instrument.
"""
from _common import InstrumentSource, compare, each
import argparse
import datetime

import numpy as np

from travik.environment import Environment
from travik.interface import AbstractPriceBoard
from travik.model.tick import TickObject

from travik_mod_morvane_data.frame_quote_book import FrameQuoteBook

NOW = datetime.datetime(2025, 12, 2, 10, 31)


class PlainFrameBoard(AbstractPriceBoard):
    def __init__(self, env):
        self._env = env

    def get_last_price(self, order_book_id):
        snapshot = self._env.data_proxy.current_snapshot(order_book_id, "1m", self._env.calendar_dt)
        if snapshot is None:
            return np.nan
        return snapshot.last

    def get_a1(self, order_book_id):
        return np.nan

    def get_b1(self, order_book_id):
        return np.nan

    def get_limit_down(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_down

    def get_limit_up(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_up


class Source(InstrumentSource):
    def __init__(self, ids):
        super().__init__(dict.fromkeys(ids, "CS"))
        snapshots = {ins: TickObject(ins, {"last": 10.0, "limit_up": 11.0, "limit_down": 9.0})
                     for ins in self._instruments.values()}
        bars = {ins: {"close": 10.0, "limit_up": 11.0, "limit_down": 9.0} for ins in self._instruments.values()}
        self._snapshots, self._bars = snapshots, bars

    def current_snapshot(self, instrument, frequency, dt):
        return self._snapshots.get(instrument)

    def get_bar(self, instrument, dt, frequency):
        return self._bars.get(instrument)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to keep the benchmark working")
    n_ids, repeat = (20, 5) if parser.parse_args().quick else (500, 100)
    ids = ["{:06d}.XSHE".format(i) for i in range(n_ids)]
    env = Environment({"base": {"frequency": "1m"}})
    env.set_data_source(Source(ids))
    env.calendar_dt = NOW
    ours, plain = FrameQuoteBook(env), PlainFrameBoard(env)
    calls = n_ids * repeat
    for name in ("get_last_price", "get_limit_up", "get_a1"):
        compare("snapshot board: " + name, each(getattr(ours, name), ids, repeat),
                each(getattr(plain, name), ids, repeat), calls)


if __name__ == "__main__":
    main()
