"""Integer date and time codes.

YYYYMMDD for dates, YYYYMMDDHHMMSS for datetimes, YYYYMMDDHHMMSSmmm for
datetimes with milliseconds.
"""
import datetime


def convert_date_to_int(dt):
    return dt.year * 10000 + dt.month * 100 + dt.day


def convert_dt_to_int(dt):
    t = convert_date_to_int(dt) * 1000000
    if isinstance(dt, datetime.datetime):
        t += dt.hour * 10000 + dt.minute * 100 + dt.second
    return t


def convert_int_to_date(dt_int):
    dt_int = int(dt_int)
    if dt_int > 99999999:
        dt_int //= 1000000
    year, rest = divmod(dt_int, 10000)
    month, day = divmod(rest, 100)
    return datetime.date(year, month, day)


def convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    if dt_int <= 99999999:
        return datetime.datetime.combine(convert_int_to_date(dt_int), datetime.time())
    year, rest = divmod(dt_int, 10000000000)
    month, rest = divmod(rest, 100000000)
    day, rest = divmod(rest, 1000000)
    hour, rest = divmod(rest, 10000)
    minute, second = divmod(rest, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_ms_int_to_datetime(ms_dt_int):
    dt_int, ms = divmod(int(ms_dt_int), 1000)
    return convert_int_to_datetime(dt_int).replace(microsecond=ms * 1000)
