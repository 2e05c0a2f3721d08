"""The host's own event source for backtests, over the data source's trading calendar."""
import datetime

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
# the opening auction ends this long before the day's first bar
_AUCTION_LEAD = datetime.timedelta(minutes=1)


class BacktestEventSource(AbstractEventSource):
    """Per trading day: BEFORE_TRADING, OPEN_AUCTION (a minute before the first bar),
    BAR ("1m": one per minute that some instrument of the universe has a bar in;
    "1d": one at the close), AFTER_TRADING."""

    def __init__(self, env):
        self._env = env

    def events(self, start_date, end_date, frequency):
        if frequency not in ("1m", "1d"):
            raise RuntimeError("the backtest event source runs at 1m or 1d, not {!r}".format(frequency))
        proxy = self._env.data_proxy
        for day in proxy.get_trading_dates(start_date, end_date):
            date = day.date()
            if frequency == "1m":
                bars = self.day_minutes(date)
            else:
                bars = [datetime.datetime.combine(date, _DAY_CLOSE)]
            first = bars[0] - _MARGIN if bars else datetime.datetime.combine(date, _DAY_OPEN)
            last = bars[-1] + _MARGIN if bars else datetime.datetime.combine(date, _DAY_CLOSE)
            yield self._event(EVENT.BEFORE_TRADING, first)
            if bars:
                yield self._event(EVENT.OPEN_AUCTION, bars[0] - _AUCTION_LEAD)
            for dt in bars:
                yield self._event(EVENT.BAR, dt)
            yield self._event(EVENT.AFTER_TRADING, last)

    def _event(self, kind, calendar_dt):
        trading_dt = self._env.data_proxy.get_trading_dt(calendar_dt)
        return Event(kind, calendar_dt=calendar_dt, trading_dt=trading_dt)

    def day_minutes(self, date):
        """Sorted minute datetimes of the trading day `date` over the universe's bars."""
        proxy = self._env.data_proxy
        # the trading day ends before the evening: later bars open the next day's night session
        day_end = datetime.datetime.combine(date, datetime.time(17, 59, 59))
        minutes = set()
        for order_book_id in sorted(self._env.get_universe()):
            if proxy.instrument(order_book_id) is None:
                continue
            codes = proxy.history_bars(order_book_id, _MAX_DAY_BARS, "1m", "datetime", day_end,
                                       skip_suspended=False, include_now=True)
            if codes is None:
                continue
            for code in np.asarray(codes).tolist():
                dt = convert_int_to_datetime(code)
                if proxy.get_trading_dt(dt).date() == date:
                    minutes.add(dt)
        return sorted(minutes)
