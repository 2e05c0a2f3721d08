"""DeferredQuote against the same class written in plain Python over the host's TickObject.

Run: .venv/bin/python bench/bench_deferred_quote.py [--quick]
Prints, per case, our time per operation, the baseline's (same run) and the ratio.
"""
from _common import compare
import argparse
import datetime

from travik.environment import Environment
from travik.model.bar import BarObject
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
    def prev_close(self):
        return self._bar.prev_close

    @property
    def prev_settlement(self):
        return self._bar.prev_settlement

    @property
    def limit_up(self):
        return self._bar.limit_up

    @property
    def limit_down(self):
        return self._bar.limit_down


class DayBar:
    open = 10.0
    prev_close = prev_settlement = 9.9
    limit_up = 10.89
    limit_down = 8.91


class Proxy:
    """Answers a day bar with plain attributes, or (host_bars) the host's BarObject as the data proxy does."""

    host_bars = False

    def get_bar(self, order_book_id, dt, frequency="1d"):
        if self.host_bars:
            return BarObject(STOCK, DAY_ROW, dt)
        return DayBar


STOCK = Instrument({"order_book_id": "000001.XSHE", "symbol": "S1", "type": "CS", "exchange": "XSHE"})
RAW = {"last": 10.3, "volume": 1200, "datetime": 20240105093100500}
DAY = datetime.date(2024, 1, 5)
DAY_ROW = {"open": 10.0, "prev_close": 9.9, "prev_settlement": 9.9, "limit_up": 10.89, "limit_down": 8.91}


def cases(cls, n):
    ticks = [cls(STOCK, RAW, DAY) for _ in range(4)]
    for t in ticks:
        t.open

    def construct():
        for _ in range(n):
            cls(STOCK, RAW, DAY)

    def first_read():
        for _ in range(n):
            cls(STOCK, RAW, DAY).limit_up

    def kept_read():
        t = ticks[0]
        for _ in range(n):
            t.open

    def base_read():
        t = ticks[1]
        for _ in range(n):
            t.last

    def by_key():
        t = ticks[2]
        for _ in range(n):
            t["limit_up"]

    return {"construct": construct, "construct + first daily read": first_read,
            "daily read, bar kept": kept_read, "daily read by key (tick[\"limit_up\"])": by_key,
            "base-class field read": base_read}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    n = 200 if parser.parse_args().quick else 100_000
    env = Environment({"base": {}, "mod": {}})
    env.data_proxy = Proxy()
    ours, base = cases(DeferredQuote, n), cases(PyDeferredQuote, n)
    for name in ours:
        compare("deferred tick: " + name, ours[name], base[name], n)
    env.data_proxy.host_bars = True
    ours, base = cases(DeferredQuote, n), cases(PyDeferredQuote, n)
    for name in ("construct + first daily read", "daily read, bar kept"):
        compare("deferred tick: " + name + " (host bar)", ours[name], base[name], n)


if __name__ == "__main__":
    main()
