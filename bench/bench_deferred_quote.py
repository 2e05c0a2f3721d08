"""DeferredQuote against the same class written in plain Python over the host's TickObject.

Run: .venv/bin/python bench/bench_deferred_quote.py [--quick]
Prints, per case, our time per operation, the baseline's (same run) and the ratio.
"""
import argparse
import datetime
import time

from travik.environment import Environment
from travik.model.instrument import Instrument
from travik.model.tick import TickObject

from travik_mod_morvane_data.data_sources.deferred_quote import DeferredQuote


class PyDeferredQuote(TickObject):
    def __init__(self, instrument, raw_tick, trading_date):
        super().__init__(instrument, raw_tick)
        self._trading_date = trading_date
        self.__bar = None

    @property
    def _bar(self):
        if self.__bar is not None:
            return self.__bar
        dt = datetime.datetime.combine(self._trading_date, datetime.time(23, 59, 59))
        self.__bar = Environment.get_instance().data_proxy.get_bar(self.order_book_id, dt, frequency="1d")
        return self.__bar

    @property
    def open(self):
        return self._bar.open

    @property
    def limit_up(self):
        return self._bar.limit_up


class DayBar:
    open = 10.0
    prev_close = prev_settlement = 9.9
    limit_up = 10.89
    limit_down = 8.91


class Proxy:
    def get_bar(self, order_book_id, dt, frequency="1d"):
        return DayBar


STOCK = Instrument({"order_book_id": "000001.XSHE", "symbol": "S1", "type": "CS", "exchange": "XSHE"})
RAW = {"last": 10.3, "volume": 1200, "datetime": 20240105093100500}
DAY = datetime.date(2024, 1, 5)


def per_op(fn, n, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t0)
    return best / n


def cases(cls):
    ticks = [cls(STOCK, RAW, DAY) for _ in range(4)]
    for t in ticks:
        t.open

    def construct(n):
        for _ in range(n):
            cls(STOCK, RAW, DAY)

    def first_read(n):
        for _ in range(n):
            cls(STOCK, RAW, DAY).limit_up

    def kept_read(n):
        t = ticks[0]
        for _ in range(n):
            t.open

    def base_read(n):
        t = ticks[1]
        for _ in range(n):
            t.last

    return {"construct": construct, "construct + first daily read": first_read,
            "daily read, bar kept": kept_read, "base-class field read": base_read}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    n = 200 if parser.parse_args().quick else 200_000
    env = Environment({"base": {}, "mod": {}})
    env.data_proxy = Proxy()
    ours, base = cases(DeferredQuote), cases(PyDeferredQuote)
    print("{:<30} {:>12} {:>12} {:>8}".format("case", "ours ns", "python ns", "ratio"))
    for name in ours:
        a, b = per_op(ours[name], n), per_op(base[name], n)
        print("{:<30} {:>12.1f} {:>12.1f} {:>8.2f}".format(name, a * 1e9, b * 1e9, a / b))


if __name__ == "__main__":
    main()
