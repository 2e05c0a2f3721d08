"""The host's own event source for backtests, over the data source's trading calendar."""
import datetime
import heapq

import numpy as np

from travik.core.events import EVENT, Event
from travik.interface import AbstractEventSource
from travik.utils.datetime_func import convert_int_to_datetime

# Room before the first and after the last bar of a day for the day's
# before-trading and after-trading events.
_MARGIN = datetime.timedelta(minutes=30)
# Stock-market defaults for a day without any bar.
_DAY_OPEN = datetime.time(9, 0)
_DAY_CLOSE = datetime.time(15, 0)
# Enough one-minute bars for any trading day, night session included.
_MAX_DAY_BARS = 1440
# More ticks than any instrument has in a trading day.
_MAX_DAY_TICKS = 1 << 31
# the opening auction ends this long before the day's first bar or tick
_AUCTION_LEAD = datetime.timedelta(minutes=1)


class BacktestEventSource(AbstractEventSource):
    """Per trading day: BEFORE_TRADING, OPEN_AUCTION (a minute before the first
    bar or tick), then BAR ("1m": one per minute that some instrument of the
    universe has a bar in; "1d": one at the close) or TICK ("tick": every tick
    of the universe's instruments, in time order), then AFTER_TRADING."""

    def __init__(self, env):
        self._env = env

    def events(self, start_date, end_date, frequency):
        if frequency not in ("1m", "1d", "tick"):
            raise RuntimeError("the backtest event source runs at 1m, 1d or tick, not {!r}".format(frequency))
        proxy = self._env.data_proxy
        for day in proxy.get_trading_dates(start_date, end_date):
            date = day.date()
            ticks = []
            if frequency == "1m":
                times = self.day_minutes(date)
            elif frequency == "tick":
                ticks = self.day_ticks(date)
                times = [tick.datetime for tick in ticks]
            else:
                times = [datetime.datetime.combine(date, _DAY_CLOSE)]
            first = times[0] - _MARGIN if times else datetime.datetime.combine(date, _DAY_OPEN)
            last = times[-1] + _MARGIN if times else datetime.datetime.combine(date, _DAY_CLOSE)
            yield self._event(EVENT.BEFORE_TRADING, first)
            if times:
                yield self._event(EVENT.OPEN_AUCTION, times[0] - _AUCTION_LEAD)
            if frequency == "tick":
                for tick in ticks:
                    yield self._event(EVENT.TICK, tick.datetime, tick=tick)
            else:
                for dt in times:
                    yield self._event(EVENT.BAR, dt)
            yield self._event(EVENT.AFTER_TRADING, last)

    def _event(self, kind, calendar_dt, **extra):
        trading_dt = self._env.data_proxy.get_trading_dt(calendar_dt)
        return Event(kind, calendar_dt=calendar_dt, trading_dt=trading_dt, **extra)

    def day_ticks(self, date):
        """The universe's ticks of the trading day `date`, merged in time order
        (instruments in id order where times tie)."""
        proxy = self._env.data_proxy
        day_end = datetime.datetime.combine(date, datetime.time(17, 59, 59))
        per_instrument = []
        for order_book_id in sorted(self._env.get_universe()):
            if proxy.instrument(order_book_id) is None:
                continue
            per_instrument.append(proxy.history_ticks(order_book_id, _MAX_DAY_TICKS, day_end))
        return list(heapq.merge(*per_instrument, key=lambda tick: tick.datetime))

    def day_minutes(self, date):
        """Sorted minute datetimes of the trading day `date` over the universe's bars."""
        proxy = self._env.data_proxy
        # the trading day ends before the evening: later bars open the next day's night session
        day_end = datetime.datetime.combine(date, datetime.time(17, 59, 59))
        codes = set()
        for order_book_id in sorted(self._env.get_universe()):
            if proxy.instrument(order_book_id) is None:
                continue
            found = proxy.history_bars(order_book_id, _MAX_DAY_BARS, "1m", "datetime", day_end,
                                       skip_suspended=False, include_now=True)
            if found is not None:
                codes.update(np.asarray(found).tolist())
        # the universe's instruments share their minutes: each is placed once
        minutes = (convert_int_to_datetime(code) for code in codes)
        return sorted(dt for dt in minutes if proxy.get_trading_dt(dt).date() == date)
