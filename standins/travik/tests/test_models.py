import datetime
import math

import numpy as np
import pytest

from travik.data.base_data_source import BaseDataSource
from travik.data.storages import FuturesTradingParameters, InstrumentStore
from travik.model.bar import NANDict, BarObject
from travik.model.instrument import Instrument
from travik.model.tick import TickObject

STOCK = Instrument({"order_book_id": "000001.XSHE", "symbol": "Bank A", "type": "CS",
                    "listed_date": "1991-04-03", "de_listed_date": "0000-00-00"})


class DailyTick(TickObject):
    """Takes its limits from elsewhere, like the plug-in's deferred tick."""

    @property
    def limit_up(self):
        return 11.0


def test_tick_fields_and_missing_prices():
    tick = TickObject(STOCK, {"datetime": 20240105093000500, "last": 10.5, "asks": [10.6, 10.7],
                              "volume": 0})
    assert tick.order_book_id == "000001.XSHE"
    assert tick.datetime == datetime.datetime(2024, 1, 5, 9, 30, 0, 500000)
    assert (tick.last, tick["last"], tick.volume, tick.asks) == (10.5, 10.5, 0, [10.6, 10.7])
    assert math.isnan(tick.limit_up) and math.isnan(tick["prev_close"])
    assert tick.bids == []
    with pytest.raises(KeyError):
        tick["no_such_field"]


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2024, 1, 5, 9, 30), datetime.datetime(2024, 1, 5, 9, 30)),
    (20240105093001, datetime.datetime(2024, 1, 5, 9, 30, 1)),
    (20240105093001250, datetime.datetime(2024, 1, 5, 9, 30, 1, 250000)),
])
def test_tick_datetime_forms(value, expected):
    assert TickObject(STOCK, {"datetime": value}).datetime == expected


def test_tick_subclass_overrides_a_field_by_name_too():
    tick = DailyTick(STOCK, {"limit_up": 99.0, "last": 10.0})
    assert tick.limit_up == 11.0 and tick["limit_up"] == 11.0 and tick.last == 10.0


def test_nan_dict_reads_nan_and_cannot_be_changed():
    tick = TickObject(STOCK, NANDict)
    assert math.isnan(tick.last) and math.isnan(tick["limit_down"])
    with pytest.raises(TypeError):
        NANDict["last"] = 1.0
    assert len(NANDict) == 0


def test_bar_object_over_a_record_and_a_mapping():
    rec = np.array([(20240105000000, 10.0, 11.0)],
                   dtype=[("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8")])[0]
    bar = BarObject(STOCK, rec)
    assert (bar.close, bar.limit_up, bar.datetime) == (10.0, 11.0, datetime.datetime(2024, 1, 5))
    assert math.isnan(bar.limit_down)
    assert BarObject(STOCK, {"open": 9.0}).open == 9.0
    assert math.isnan(BarObject(STOCK, NANDict).close)


def test_instrument_reads_its_dictionary():
    dic = {"order_book_id": "RB2405", "type": "Future", "listed_date": "2023-05-16",
           "underlying_symbol": "RB"}
    ins = Instrument(dic, lambda i: 1.0 if i.order_book_id == "RB2405" else None)
    assert ins._ins_dict is dic
    assert ins.listed_date == datetime.datetime(2023, 5, 16)
    assert ins.de_listed_date > datetime.datetime(2100, 1, 1)
    assert (ins.underlying_symbol, ins.contract_multiplier, ins.tick_size()) == ("RB", 1, 1.0)
    assert STOCK.de_listed_date > datetime.datetime(2100, 1, 1)
    with pytest.raises(AttributeError):
        ins.exchange


def test_instrument_store_by_type_id_and_symbol():
    fut = Instrument({"order_book_id": "RB2405", "symbol": "Rebar", "type": "Future"})
    store = InstrumentStore([STOCK, fut], "CS")
    assert sorted(store.all_id_and_syms) == ["000001.XSHE", "Bank A"]
    assert store.get_instruments(None) == [STOCK]
    assert store.get_instruments(iter(["Bank A", "RB2405", "nope"])) == [STOCK]
    futures = InstrumentStore([STOCK, fut], BaseDataSource.DEFAULT_INS_TYPES[4])
    assert futures.get_instruments(["Rebar"]) == [fut]


def test_futures_trading_parameters_fields():
    p = FuturesTradingParameters(long_margin_ratio=0.1, short_margin_ratio=0.12, commission_type=None,
                                 open_commission_ratio=1e-4, close_commission_ratio=1e-4,
                                 close_commission_today_ratio=2e-4)
    assert p._fields == ("long_margin_ratio", "short_margin_ratio", "commission_type",
                         "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio")


def test_futures_position_on_margin():
    from travik.portfolio.portfolio import Portfolio

    p = Portfolio(100000)
    ratios = (0.1, 0.2)
    p.fill_future("IF", 2, 100.0, 10, 1.0, ratios)
    p.fill_future("IF", 2, 110.0, 10, 1.0, ratios)
    assert p.costs["IF"] == 105.0 and p.cash == 100000 - 2.0
    p.mark("IF", 120.0)
    assert p.total_value == pytest.approx(p.cash + 4 * 15.0 * 10)
    assert p.margin == pytest.approx(4 * 120.0 * 10 * 0.1)
    # sells 6: closes 4 at a gain of 15 each, then holds a short of 2 opened at 120 on the short ratio
    p.fill_future("IF", -6, 120.0, 10, 1.0, ratios)
    assert p.cash == pytest.approx(100000 - 3.0 + 4 * 15.0 * 10)
    assert p.positions == {"IF": -2} and p.costs["IF"] == 120.0
    assert p.margin == pytest.approx(2 * 120.0 * 10 * 0.2)
    p.fill_future("IF", 2, 125.0, 10, 0.0, ratios)
    assert p.positions == {} and p.margins == {} and p.total_value == pytest.approx(100000 - 3.0 + 600 - 100)


def test_algorithm_order_styles_check_their_window():
    from travik.model.order import TWAPOrder, VWAPOrder

    assert (VWAPOrder(930, 1000).algo, TWAPOrder("1301", 1330).start_min) == ("VWAP", 1301)
    for start, end in ((1000, 930), (960, 1000), (930, 2400)):
        with pytest.raises(ValueError):
            VWAPOrder(start, end)
