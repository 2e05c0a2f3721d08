import datetime

import pandas as pd
import pytest

T = pd.Timestamp


def test_trading_dates_range_includes_both_ends(cal):
    dates = cal.get_trading_dates(datetime.date(2024, 1, 4), datetime.datetime(2024, 1, 8, 15, 0))
    assert list(dates) == [T("2024-01-04"), T("2024-01-05"), T("2024-01-08")]
    # ends on non-trading days
    assert list(cal.get_trading_dates("20240106", 20240107)) == []
    assert list(cal.get_trading_dates(T("2023-12-30"), "2024-01-02")) == [T("2024-01-02")]


@pytest.mark.parametrize("date, n, expected", [
    ("2024-01-08", 1, "2024-01-05"),        # Monday -> Friday
    ("2024-01-06", 1, "2024-01-05"),        # Saturday -> Friday
    ("2024-01-09", 3, "2024-01-04"),
    ("2024-01-08", 0, "2024-01-08"),        # n=0: the trading date itself
    ("2024-01-06", 0, "2024-01-08"),        # n=0 on a weekend: the next trading date
    ("20240105000000", 0, "2024-01-05"),    # YYYYMMDDHHMMSS text
])
def test_previous_trading_date(cal, date, n, expected):
    assert cal.get_previous_trading_date(date, n=n) == T(expected)


@pytest.mark.parametrize("date, n, expected", [
    (datetime.date(2024, 1, 5), 1, "2024-01-08"),
    (datetime.date(2024, 1, 6), 1, "2024-01-08"),
    (datetime.date(2024, 1, 4), 2, "2024-01-08"),
])
def test_next_trading_date(cal, date, n, expected):
    assert cal.get_next_trading_date(date, n=n) == T(expected)


def test_previous_and_next_out_of_calendar_raise(cal):
    with pytest.raises(RuntimeError):
        cal.get_previous_trading_date("2023-12-29")
    with pytest.raises(RuntimeError):
        cal.get_next_trading_date("2024-01-12")


@pytest.mark.parametrize("dt, expected", [
    ("2024-01-04 10:00", "2024-01-04"),   # day session
    ("2024-01-04 17:59", "2024-01-04"),
    ("2024-01-04 18:00", "2024-01-05"),   # night session counts for the next day
    ("2024-01-04 21:30", "2024-01-05"),
    ("2024-01-05 01:30", "2024-01-05"),   # after midnight of a Thursday night
    ("2024-01-05 21:00", "2024-01-08"),   # Friday night -> Monday
    ("2024-01-06 01:30", "2024-01-08"),   # Saturday early hours -> Monday
    ("2024-01-01 10:00", "2024-01-02"),   # holiday -> next trading date
    ("2023-12-29 21:00", "2024-01-02"),   # night before a long weekend
])
def test_future_trading_date(cal, dt, expected):
    assert cal.get_future_trading_date(T(dt).to_pydatetime()) == T(expected)


def test_batch_get_trading_date_matches_single_rule(cal):
    index = pd.DatetimeIndex(["2024-01-04 09:25", "2024-01-05 21:00", "2024-01-06 01:30"])
    assert list(cal.batch_get_trading_date(index)) == [
        cal.get_future_trading_date(dt) for dt in index]


@pytest.mark.parametrize("dt", ["2023-12-28 10:00", "2024-01-12 21:00", "2024-01-13 10:00"])
def test_future_trading_date_outside_calendar_raises(cal, dt):
    with pytest.raises(RuntimeError):
        cal.get_future_trading_date(T(dt))
    with pytest.raises(RuntimeError):
        cal.batch_get_trading_date(pd.DatetimeIndex([dt]))


@pytest.mark.parametrize("dt, error", [
    (None, ValueError), ("", ValueError), (pd.NaT, ValueError),
    ("2024-01-04 21:00+08:00", TypeError), (T("2024-01-04 21:00", tz="Asia/Shanghai"), TypeError),
], ids=repr)
def test_future_trading_date_refuses_no_date_and_aware_times(cal, dt, error):
    with pytest.raises(error):
        cal.get_future_trading_date(dt)


def test_is_trading_date(cal):
    assert cal.is_trading_date(20240105)
    assert not cal.is_trading_date(datetime.datetime(2024, 1, 6, 10))
    assert not cal.is_trading_date("2024-01-13")


def test_get_trading_dt_keeps_time_on_the_trading_date(env):
    proxy = env.data_proxy
    assert proxy.get_trading_dt(datetime.datetime(2024, 1, 5, 21, 5, 30)) == \
        datetime.datetime(2024, 1, 8, 21, 5, 30)
    assert proxy.get_trading_dt(datetime.datetime(2024, 1, 9, 9, 31)) == \
        datetime.datetime(2024, 1, 9, 9, 31)


def test_get_trading_dt_follows_each_minute_asked_in_turn(env):
    asked = [datetime.datetime(2024, 1, 4, 17, 59, 10), datetime.datetime(2024, 1, 4, 17, 59, 50),
             datetime.datetime(2024, 1, 4, 18, 0), datetime.datetime(2024, 1, 4, 17, 59, 50),
             datetime.datetime(2024, 1, 5, 17, 59, 50)]
    got = [env.data_proxy.get_trading_dt(dt) for dt in asked]
    assert [dt.date() for dt in got] == [datetime.date(2024, 1, 4)] * 2 + [datetime.date(2024, 1, 5)] + [
        datetime.date(2024, 1, 4), datetime.date(2024, 1, 5)]
    assert [dt.time() for dt in got] == [dt.time() for dt in asked]


@pytest.mark.parametrize("dt", [datetime.datetime(2023, 6, 1, 10), datetime.datetime(2024, 2, 1, 10)])
def test_get_trading_dt_raises_for_datetime_it_cannot_place(env, dt):
    with pytest.raises(RuntimeError):
        env.data_proxy.get_trading_dt(dt)
