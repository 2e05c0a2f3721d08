"""A host environment over a small in-memory data source."""
import pandas as pd
import pytest

from travik.const import TRADING_CALENDAR_TYPE
from travik.data.trading_dates_mixin import TradingDatesMixin
from travik.environment import Environment
from travik.interface import AbstractDataSource
from travik.model.instrument import Instrument

# Mon 2024-01-01 is a holiday; the week of 01-08 is whole.
TRADING_DATES = pd.DatetimeIndex([
    "2023-12-29", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
    "2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12",
])

INSTRUMENTS = [
    {"order_book_id": "000001.XSHE", "symbol": "Bank A", "type": "CS", "exchange": "XSHE",
     "listed_date": "1991-04-03", "de_listed_date": "0000-00-00", "round_lot": 100},
    {"order_book_id": "RB2405", "symbol": "Rebar 2405", "type": "Future", "exchange": "SHFE",
     "listed_date": "2023-05-16", "underlying_symbol": "RB", "contract_multiplier": 10,
     "trading_hours": "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"},
    {"order_book_id": "IF2401", "symbol": "IF 2401", "type": "Future", "exchange": "CFFEX",
     "listed_date": "2023-11-20", "underlying_symbol": "IF", "contract_multiplier": 300,
     "trading_hours": "09:31-11:30,13:01-15:00"},
]


class MemoryDataSource(AbstractDataSource):
    def __init__(self, bars=None, snapshots=None):
        self._instruments = [Instrument(d) for d in INSTRUMENTS]
        self._bars = bars or {}
        self._snapshots = snapshots or {}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: TRADING_DATES}

    def get_instruments(self, id_or_syms=None, types=None):
        wanted = None if id_or_syms is None else set(id_or_syms)
        return (i for i in self._instruments
                if wanted is None or i.order_book_id in wanted or i.symbol in wanted)

    def get_bar(self, instrument, dt, frequency):
        return self._bars.get(instrument.order_book_id)

    def current_snapshot(self, instrument, frequency, dt):
        return self._snapshots.get(instrument.order_book_id)


@pytest.fixture
def env():
    environment = Environment({
        "base": {"frequency": "1m", "accounts": {"STOCK": 100000},
                 "future_info": {"RB": {"long_margin_ratio": 0.1}}},
        "mod": {"morvane_data": {"redis_url": "redis://127.0.0.1:1/0"}},
    })
    environment.set_data_source(MemoryDataSource())
    yield environment
    Environment._env = None


@pytest.fixture
def cal():
    return TradingDatesMixin({TRADING_CALENDAR_TYPE.EXCHANGE: TRADING_DATES})
