"""Trading-date questions answered from the exchange's trading calendar."""
import bisect
import datetime

import numpy as np
import pandas as pd

from travik.const import TRADING_CALENDAR_TYPE

# From this hour on a datetime belongs to the night session, which counts
# towards the next trading date.
NIGHT_SESSION_HOUR = 18


def to_timestamp(value):
    """A pandas Timestamp from a date, datetime, Timestamp, or YYYYMMDD[HHMMSS] int or text."""
    if isinstance(value, (int, np.integer, str)) and not isinstance(value, bool):
        text = str(value)
        if text.isdigit():
            if len(text) == 8:
                return pd.Timestamp(int(text[:4]), int(text[4:6]), int(text[6:8]))
            if len(text) == 14:
                return pd.Timestamp(int(text[:4]), int(text[4:6]), int(text[6:8]),
                                    int(text[8:10]), int(text[10:12]), int(text[12:14]))
            raise ValueError("not a YYYYMMDD or YYYYMMDDHHMMSS code: {!r}".format(value))
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return pd.Timestamp(value.year, value.month, value.day)
    return pd.Timestamp(value)


def _date_and_hour(value):
    """(YYYYMMDD, hour) of a date, datetime, Timestamp or YYYYMMDD[HHMMSS] int or text."""
    date = value if isinstance(value, datetime.date) else to_timestamp(value)
    if date is pd.NaT:
        # None and empty text become NaT, which would sort before every trading date
        raise ValueError("not a date: {!r}".format(value))
    if isinstance(date, datetime.datetime) and date.tzinfo is not None:
        # the calendar is naive: an aware time has no place in it
        raise TypeError("Cannot compare tz-naive and tz-aware timestamps")
    return date.year * 10000 + date.month * 100 + date.day, getattr(date, "hour", 0)


class TradingDatesMixin:
    """Initialised with {TRADING_CALENDAR_TYPE.EXCHANGE: ascending trading dates}.

    Dates may be given as date, datetime, Timestamp or YYYYMMDD int/text; dates
    are answered as midnight Timestamps. A question whose answer lies outside
    the calendar raises RuntimeError. Questions are answered from the calendar
    as YYYYMMDD integers: the backtest asks them for every event.
    """

    def __init__(self, trading_calendars):
        self.trading_calendars = trading_calendars
        self._calendar = pd.DatetimeIndex(trading_calendars[TRADING_CALENDAR_TYPE.EXCHANGE]).normalize()
        self._codes = (self._calendar.year * 10000 + self._calendar.month * 100 + self._calendar.day).tolist()
        self._days = list(self._calendar)

    def get_trading_calendars(self):
        return self.trading_calendars

    def _at(self, pos, date):
        if pos < 0 or pos >= len(self._days):
            raise RuntimeError("no trading date for {} in the trading calendar".format(date))
        return self._days[pos]

    def get_trading_dates(self, start_date, end_date):
        """Trading dates from start_date to end_date, both included."""
        left = bisect.bisect_left(self._codes, _date_and_hour(start_date)[0])
        right = bisect.bisect_right(self._codes, _date_and_hour(end_date)[0])
        return self._calendar[left:right]

    def is_trading_date(self, date):
        code = _date_and_hour(date)[0]
        pos = bisect.bisect_left(self._codes, code)
        return pos < len(self._codes) and self._codes[pos] == code

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading date before date.

        n=0 gives date itself when it is a trading date, else the next trading date.
        """
        pos = bisect.bisect_left(self._codes, _date_and_hour(date)[0])
        return self._at(pos - n, date)

    def get_next_trading_date(self, date, n=1):
        """The n-th trading date after date."""
        pos = bisect.bisect_right(self._codes, _date_and_hour(date)[0])
        return self._at(pos + n - 1, date)

    def get_future_trading_date(self, dt):
        """The trading date that dt belongs to.

        From 18:00 on (night session): the next trading date. Otherwise dt's date
        when it is a trading date, else the next trading date (a weekend or
        holiday, including the early hours after a Friday night session).
        """
        code, hour = _date_and_hour(dt)
        if not self._codes or code < self._codes[0]:
            raise RuntimeError("no trading date for {} in the trading calendar".format(dt))
        if hour >= NIGHT_SESSION_HOUR:
            return self._at(bisect.bisect_right(self._codes, code), dt)
        return self._at(bisect.bisect_left(self._codes, code), dt)

    def batch_get_trading_date(self, dt_index):
        """get_future_trading_date of every datetime of the index, as a DatetimeIndex."""
        index = pd.DatetimeIndex(dt_index)
        days = index.normalize()
        night = np.asarray(index.hour >= NIGHT_SESSION_HOUR)
        pos = np.where(night,
                       self._calendar.searchsorted(days, side="right"),
                       self._calendar.searchsorted(days, side="left"))
        if len(pos) and (len(self._calendar) == 0 or days.min() < self._calendar[0]
                         or pos.max() >= len(self._calendar)):
            raise RuntimeError("some datetimes have no trading date in the trading calendar")
        return self._calendar[pos]
