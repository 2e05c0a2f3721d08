"""FrameQuoteBook: last price from the current snapshot, limits from the current bar."""
import datetime
import math

import pandas as pd
import pytest

from travik.const import TRADING_CALENDAR_TYPE
from travik.interface import AbstractDataSource, AbstractPriceBoard
from travik.model.instrument import Instrument
from travik.model.tick import TickObject

from travik_mod_morvane_data.frame_quote_book import FrameQuoteBook

STOCK = Instrument({"order_book_id": "000001.XSHE", "symbol": "S1", "type": "CS", "exchange": "XSHE"})


class SnapshotSource(AbstractDataSource):
    """Host-side data source answering the snapshots and bars a test sets."""

    def __init__(self):
        self.snapshots = {}
        self.bars = {}
        self.snapshot_calls = []

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2025-12-01", "2025-12-02"])}

    def get_instruments(self, id_or_syms=None, types=None):
        return [STOCK] if id_or_syms is None or STOCK.order_book_id in id_or_syms else []

    def current_snapshot(self, instrument, frequency, dt):
        self.snapshot_calls.append((instrument.order_book_id, frequency, dt))
        tick = self.snapshots.get(instrument.order_book_id)
        return None if tick is None else TickObject(instrument, tick)

    def get_bar(self, instrument, dt, frequency):
        return self.bars.get(instrument.order_book_id)


@pytest.fixture
def board(host_env):
    source = SnapshotSource()
    host_env.set_data_source(source)
    host_env.calendar_dt = datetime.datetime(2025, 12, 2, 10, 0)
    book = FrameQuoteBook(host_env)
    return book, source, host_env


def test_is_a_host_price_board_holding_only_env(board):
    book, _, env = board
    assert isinstance(book, AbstractPriceBoard)
    assert book.__dict__ == {"_env": env}
    assert FrameQuoteBook(env=env)._env is env


@pytest.mark.parametrize("last, expected", [(10.5, 10.5), (0.0, 0.0), (None, None)])
def test_last_price_from_snapshot(board, last, expected):
    book, source, _ = board
    if last is not None:
        source.snapshots["000001.XSHE"] = {"last": last, "datetime": 20251202100000}
    result = book.get_last_price("000001.XSHE")
    if expected is None:
        assert math.isnan(result)
    else:
        assert result == expected


def test_snapshot_asked_at_the_current_calendar_time(board):
    book, source, env = board
    source.snapshots["000001.XSHE"] = {"last": 1.0}
    book.get_last_price("000001.XSHE")
    env.calendar_dt = datetime.datetime(2025, 12, 2, 10, 1)
    book.get_last_price(order_book_id="000001.XSHE")
    assert source.snapshot_calls == [
        ("000001.XSHE", "1m", datetime.datetime(2025, 12, 2, 10, 0)),
        ("000001.XSHE", "1m", datetime.datetime(2025, 12, 2, 10, 1)),
    ]


def test_limits_from_current_bar(board):
    book, source, _ = board
    source.bars["000001.XSHE"] = {"limit_up": 11.0, "limit_down": 9.0, "close": 10.0}
    assert book.get_limit_up("000001.XSHE") == 11.0
    assert book.get_limit_down("000001.XSHE") == 9.0


@pytest.mark.parametrize("order_book_id", ["000001.XSHE", "UNKNOWN", None])
def test_best_quotes_are_always_nan(board, order_book_id):
    book, source, _ = board
    assert math.isnan(book.get_a1(order_book_id))
    assert math.isnan(book.get_b1(order_book_id))
    assert source.snapshot_calls == []


def test_errors_pass_through(board):
    book, _, env = board
    env.data_proxy = None
    with pytest.raises(AttributeError):
        book.get_last_price("000001.XSHE")
