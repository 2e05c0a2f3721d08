"""Shared tables of the host's data sources."""
from travik.const import INSTRUMENT_TYPE
from travik.interface import AbstractDataSource


class BaseDataSource(AbstractDataSource):
    # instrument types in the order data sources build their stores
    DEFAULT_INS_TYPES = [
        INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.INDX,
        INSTRUMENT_TYPE.FUTURE, INSTRUMENT_TYPE.SPOT, INSTRUMENT_TYPE.OPTION,
        INSTRUMENT_TYPE.CONVERTIBLE, INSTRUMENT_TYPE.REPO, INSTRUMENT_TYPE.PUBLIC_FUND,
    ]

    # fields of the opening call-auction bar
    OPEN_AUCTION_BAR_FIELDS = ["datetime", "open", "limit_up", "limit_down", "volume", "total_turnover"]
