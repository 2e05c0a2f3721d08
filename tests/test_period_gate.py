"""TickPTIsTradingValidator: stock orders only inside the continuous-trading periods."""
import datetime

import pandas as pd
import pytest

from travik.const import ORDER_TYPE, SIDE, TRADING_CALENDAR_TYPE
from travik.interface import AbstractDataSource, AbstractFrontendValidator
from travik.model.instrument import Instrument
from travik.model.order import Order
from travik.portfolio.account import Account

from travik_mod_morvane_data import period_gate
from travik_mod_morvane_data.period_gate import TickPTIsTradingValidator

INSTRUMENTS = {
    "000001.XSHE": "CS",
    "600000.XSHG": "CS",
    "00700.XHKG": "CS",
    "IF2512": "Future",
    "510050.XSHG": "ETF",
}
DAY = datetime.date(2025, 12, 2)


class Instruments(AbstractDataSource):
    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2025-12-01", "2025-12-02", "2025-12-03"])}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = INSTRUMENTS if id_or_syms is None else [i for i in id_or_syms if i in INSTRUMENTS]
        return [Instrument({"order_book_id": i, "symbol": i, "type": INSTRUMENTS[i]}) for i in ids]


@pytest.fixture
def gate(host_env):
    host_env.set_data_source(Instruments())
    host_env.trading_dt = datetime.datetime(2025, 12, 3, 21, 5)
    validator = TickPTIsTradingValidator(host_env)

    def check(order_book_id, time_of_day):
        host_env.calendar_dt = datetime.datetime.combine(DAY, time_of_day)
        return validator.validate_submission(Order(order_book_id, 100, SIDE.BUY, ORDER_TYPE.MARKET))

    check.validator, check.env = validator, host_env
    return check


def t(text):
    return datetime.time.fromisoformat(text)


@pytest.mark.parametrize("time_of_day, xshg_passes, xshe_passes", [
    ("09:20", False, False),
    ("09:29:59", False, False),
    ("09:30", True, True),
    ("11:29:59.999999", True, True),
    ("11:30", False, False),
    ("12:00", False, False),
    ("13:00", True, True),
    ("14:46:59.999999", True, True),
    ("14:47", True, False),
    ("14:50", True, False),
    ("14:59:59.999999", True, False),
    ("15:00", False, False),
    ("21:30", False, False),
])
def test_stock_orders_by_time_of_day(gate, time_of_day, xshg_passes, xshe_passes):
    for order_book_id, passes in (("600000.XSHG", xshg_passes), ("000001.XSHE", xshe_passes)):
        answer = gate(order_book_id, t(time_of_day))
        assert (answer is None) is passes, (order_book_id, time_of_day, answer)


@pytest.mark.parametrize("order_book_id", ["IF2512", "510050.XSHG", "00700.XHKG"])
@pytest.mark.parametrize("time_of_day", ["02:00", "09:29", "12:00", "14:50", "21:30"])
def test_other_instruments_pass_at_any_hour(gate, order_book_id, time_of_day):
    assert gate(order_book_id, t(time_of_day)) is None


def test_refusal_names_the_id_and_the_trading_datetime(gate):
    # the calendar time decides, the text names the trading datetime
    assert gate("000001.XSHE", t("14:50")) == "Not supported trading period for 000001.XSHE on 2025-12-03 21:05:00"
    assert gate("600000.XSHG", t("12:00")) == "Not supported trading period for 600000.XSHG on 2025-12-03 21:05:00"


def test_refusal_text_is_the_translation_of_the_english_key(gate, monkeypatch):
    keys = []

    def translate(text):
        keys.append(text)
        return "{date} 非交易时段: {order_book_id}"

    monkeypatch.setattr(period_gate, "_", translate)
    assert gate("000001.XSHE", t("15:00")) == "2025-12-03 21:05:00 非交易时段: 000001.XSHE"
    assert keys == ["Not supported trading period for {order_book_id} on {date}"]


def test_identifier_is_filled_in_not_read_as_a_format(gate):
    INSTRUMENTS["{0}{date}.XSHG"] = "CS"
    try:
        text = gate("{0}{date}.XSHG", t("12:00"))
    finally:
        del INSTRUMENTS["{0}{date}.XSHG"]
    assert text == "Not supported trading period for {0}{date}.XSHG on 2025-12-03 21:05:00"


def test_only_what_is_needed_is_read(gate):
    # a non-stock returns before the calendar time is read; a stock of another
    # market before its time of day is taken
    gate.env.calendar_dt = None
    order = Order("IF2512", 1, SIDE.BUY)
    assert gate.validator.validate_submission(order) is None
    assert gate.validator.validate_submission(Order("00700.XHKG", 1, SIDE.BUY)) is None
    with pytest.raises(AttributeError):
        gate.validator.validate_submission(Order("600000.XSHG", 1, SIDE.BUY))


@pytest.mark.parametrize("calendar_dt, passes", [
    (pd.Timestamp("2025-12-02 14:46:59.999999999"), True),
    (pd.Timestamp("2025-12-02 14:47:00"), False),
    (datetime.datetime(2025, 12, 2, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8))), True),
    (datetime.datetime(2025, 12, 2, 9, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8))), False),
])
def test_datetime_kinds(gate, calendar_dt, passes):
    gate.env.calendar_dt = calendar_dt
    assert (gate.validator.validate_submission(Order("000001.XSHE", 1, SIDE.BUY)) is None) is passes


class TimeOfDay(datetime.time):
    """A time subclass: compared by Python's rules, not the plain-time path."""


class Clock(datetime.datetime):
    def time(self):
        return TimeOfDay(self.hour, self.minute, self.second, self.microsecond)


@pytest.mark.parametrize("time_of_day, passes", [
    ("09:29:59", False), ("09:30", True), ("14:46:59.999999", True), ("14:47", False), ("13:00", True),
])
def test_time_subclasses_follow_the_same_bounds(gate, time_of_day, passes):
    tod = t(time_of_day)
    gate.env.calendar_dt = Clock.combine(DAY, tod)
    assert (gate.validator.validate_submission(Order("000001.XSHE", 1, SIDE.BUY)) is None) is passes


def test_cancellation_is_never_refused(gate):
    for time_of_day in ("12:00", "14:50", "15:00", "03:00"):
        gate.env.calendar_dt = datetime.datetime.combine(DAY, t(time_of_day))
        assert gate.validator.validate_cancellation(Order("000001.XSHE", 1, SIDE.SELL)) is None
    # reads nothing: neither the order nor the environment
    assert TickPTIsTradingValidator(None).validate_cancellation(None, account=None) is None


def test_arguments_by_keyword_and_account_is_not_read(gate):
    gate.env.calendar_dt = datetime.datetime.combine(DAY, t("14:50"))
    validator = TickPTIsTradingValidator(env=gate.env)
    order = Order("000001.XSHE", 1, SIDE.BUY)
    expected = validator.validate_submission(order)
    assert expected.startswith("Not supported trading period for 000001.XSHE")
    assert validator.validate_submission(order=order, account=Account("STOCK", 1.0)) == expected
    assert validator.validate_submission(order, object()) == expected


def test_is_a_host_validator_holding_only_env(gate, host_env):
    validator = gate.validator
    assert isinstance(validator, AbstractFrontendValidator)
    assert validator.__dict__ == {"_env": host_env}
    assert "Optional[str]" in TickPTIsTradingValidator.validate_submission.__doc__


def test_python_subclass_initialises_through_super(gate, host_env):
    class Strict(TickPTIsTradingValidator):
        def __init__(self, env):
            super().__init__(env)
            self.extra = 1

    host_env.calendar_dt = datetime.datetime.combine(DAY, t("12:00"))
    strict = Strict(host_env)
    assert strict._env is host_env and strict.extra == 1
    assert strict.validate_submission(Order("600000.XSHG", 1, SIDE.BUY)) is not None


def test_lookup_errors_reach_the_host(gate, host_env):
    host_env.calendar_dt = datetime.datetime.combine(DAY, t("10:00"))
    host_env.data_proxy = None
    with pytest.raises(AttributeError):
        gate.validator.validate_submission(Order("600000.XSHG", 1, SIDE.BUY))
