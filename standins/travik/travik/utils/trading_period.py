"""Trading periods of a universe, as lists of time-of-day ranges."""
import datetime
from collections import namedtuple

from travik.const import DEFAULT_ACCOUNT_TYPE

TimeRange = namedtuple("TimeRange", ["start", "end"])

# Bar-stamped continuous sessions of the stock exchanges; also used for any
# instrument whose record names no trading hours of its own.
STOCK_TRADING_HOURS = "09:31-11:30,13:01-15:00"

_NIGHT_START = datetime.time(18, 0)


def parse_trading_hours(text):
    """"21:01-02:30,09:01-10:15" -> [TimeRange]; a range across midnight becomes two."""
    periods = []
    for part in text.split(","):
        start_text, end_text = part.strip().split("-")
        start = _parse_time(start_text)
        end = _parse_time(end_text)
        if start > end:
            periods.append(TimeRange(start, datetime.time(23, 59)))
            periods.append(TimeRange(datetime.time(0, 0), end))
        else:
            periods.append(TimeRange(start, end))
    return periods


def _parse_time(text):
    hour, minute = text.strip().split(":")
    return datetime.time(int(hour), int(minute))


def _instrument_periods(order_book_id):
    from travik.environment import Environment

    instrument = Environment.get_instance().data_proxy.instrument(order_book_id)
    if instrument is None:
        return []
    hours = getattr(instrument, "trading_hours", None)
    if not hours:
        return parse_trading_hours(STOCK_TRADING_HOURS)
    return parse_trading_hours(hours)


def _merge(periods):
    merged = []
    for period in sorted(periods):
        if merged and period.start <= merged[-1].end:
            if period.end > merged[-1].end:
                merged[-1] = TimeRange(merged[-1].start, period.end)
        else:
            merged.append(period)
    return merged


def get_trading_period(universe, accounts):
    """Union of the trading hours of the universe's instruments, sorted and merged.

    A stock account trades the stock sessions even while the universe is empty.
    """
    periods = []
    if accounts and DEFAULT_ACCOUNT_TYPE.STOCK in accounts:
        periods.extend(parse_trading_hours(STOCK_TRADING_HOURS))
    for order_book_id in universe:
        periods.extend(_instrument_periods(order_book_id))
    return _merge(periods)


def is_night_trading(universe):
    """Whether some instrument of the universe has a session starting in the evening."""
    for order_book_id in universe:
        for period in _instrument_periods(order_book_id):
            if period.start >= _NIGHT_START:
                return True
    return False


def is_trading(dt, trading_period):
    """Whether dt's time of day lies in one of the ranges, both bounds included."""
    t = dt.time()
    return any(period.start <= t <= period.end for period in trading_period)
