import datetime
import math

import pytest

from travik.environment import Environment
from travik.utils import safe_div
from travik.utils.datetime_func import (convert_date_to_int, convert_dt_to_int, convert_int_to_date,
                                        convert_int_to_datetime, convert_ms_int_to_datetime)
from travik.utils.kx_json import convert_dict_to_json, convert_json_to_dict
from travik.utils.trading_period import TimeRange, get_trading_period, is_night_trading, is_trading

t = datetime.time


def test_config_sections_read_as_attributes_and_settings_stay_plain(env):
    assert Environment.get_instance() is env
    assert env.config.base.frequency == "1m"
    assert env.config.mod.morvane_data.redis_url.startswith("redis://")
    assert type(env.config.base.future_info) is dict
    assert type(env.config.base.future_info["RB"]) is dict
    with pytest.raises(AttributeError):
        env.config.base.run_type


def test_instrument_lookups(env):
    proxy = env.data_proxy
    assert proxy.instruments("RB2405").underlying_symbol == "RB"
    assert proxy.instrument("Bank A").order_book_id == "000001.XSHE"
    assert [i.order_book_id for i in proxy.instruments(["IF2401", "nope", "RB2405"])] == ["IF2401", "RB2405"]
    assert proxy.instruments("nope") is None
    assert env.get_instrument("IF2401").contract_multiplier == 300


def test_current_bar_and_snapshot(env):
    env.calendar_dt = datetime.datetime(2024, 1, 5, 10, 0)
    env.data_source._bars["RB2405"] = {"close": 3900.0, "limit_up": 4100.0, "limit_down": 3700.0}
    env.data_source._snapshots["RB2405"] = "snapshot"
    assert env.get_bar("RB2405").limit_up == 4100.0
    assert env.data_proxy.get_bar("IF2401", env.calendar_dt, "1d") is None
    missing = env.get_bar("IF2401")
    assert missing.isnan and math.isnan(missing.limit_down)
    assert env.data_proxy.current_snapshot("RB2405", "1m", env.calendar_dt) == "snapshot"


def test_components_are_installed(env):
    board = object()
    env.price_board = board
    assert env.data_proxy._price_board is board
    env.set_price_board("other")
    assert env.price_board == "other" and env.data_proxy._price_board == "other"
    env.add_frontend_validator("v1")
    env.add_frontend_validator("v2")
    env.set_event_source("source")
    assert env._frontend_validators == ["v1", "v2"] and env.event_source == "source"
    assert env.korvoc_init is False and env.mod_dict == {}


def test_trading_period_of_universe_and_accounts(env):
    assert get_trading_period(set(), {"STOCK": 1}) == [TimeRange(t(9, 31), t(11, 30)), TimeRange(t(13, 1), t(15, 0))]
    assert get_trading_period({"RB2405"}, {"FUTURE": 1}) == [
        TimeRange(t(9, 1), t(10, 15)), TimeRange(t(10, 31), t(11, 30)),
        TimeRange(t(13, 31), t(15, 0)), TimeRange(t(21, 1), t(23, 0))]
    merged = get_trading_period({"RB2405", "IF2401"}, {})
    assert TimeRange(t(13, 1), t(15, 0)) in merged and TimeRange(t(9, 1), t(11, 30)) in merged


def test_night_trading_and_is_trading(env):
    assert is_night_trading({"RB2405"}) and not is_night_trading({"IF2401", "000001.XSHE"})
    periods = [TimeRange(t(9, 31), t(11, 30)), TimeRange(t(21, 1), t(23, 59)), TimeRange(t(0, 0), t(2, 30))]
    inside = [datetime.datetime(2024, 1, 5, 9, 31), datetime.datetime(2024, 1, 5, 11, 30),
              datetime.datetime(2024, 1, 6, 1, 0)]
    outside = [datetime.datetime(2024, 1, 5, 9, 30, 59), datetime.datetime(2024, 1, 5, 11, 30, 0, 1),
               datetime.datetime(2024, 1, 5, 23, 59, 30)]
    assert all(is_trading(dt, periods) for dt in inside)
    assert not any(is_trading(dt, periods) for dt in outside)


@pytest.mark.parametrize("func, value, expected", [
    (convert_dt_to_int, datetime.datetime(2024, 1, 5, 9, 30, 5), 20240105093005),
    (convert_dt_to_int, datetime.date(2024, 1, 5), 20240105000000),
    (convert_date_to_int, datetime.datetime(2024, 1, 5, 9, 30), 20240105),
    (convert_int_to_date, 20240105, datetime.date(2024, 1, 5)),
    (convert_int_to_datetime, 20240105093005, datetime.datetime(2024, 1, 5, 9, 30, 5)),
    (convert_int_to_datetime, 20240105, datetime.datetime(2024, 1, 5)),
    (convert_ms_int_to_datetime, 20240105093005250, datetime.datetime(2024, 1, 5, 9, 30, 5, 250000)),
])
def test_date_codes(func, value, expected):
    assert func(value) == expected


def test_safe_div_and_json():
    assert safe_div(10, 4) == 2.5 and safe_div(10, 0) == 0
    assert convert_json_to_dict(convert_dict_to_json({"_need_night_trading": True})) == {"_need_night_trading": True}
