"""Host constants."""
from enum import StrEnum


class RUN_TYPE(StrEnum):
    BACKTEST = "BACKTEST"
    PAPER_TRADING = "PAPER_TRADING"
    LIVE_TRADING = "LIVE_TRADING"


class EXECUTION_PHASE(StrEnum):
    GLOBAL = "global"
    ON_INIT = "init"
    BEFORE_TRADING = "before_trading"
    OPEN_AUCTION = "open_auction"
    ON_BAR = "handle_bar"
    ON_TICK = "handle_tick"
    AFTER_TRADING = "after_trading"
    FINALIZED = "finalized"
    SCHEDULED = "scheduled"


class COMMISSION_TYPE(StrEnum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class ALGO(StrEnum):
    VWAP = "VWAP"
    TWAP = "TWAP"


# Members compare and hash like their text, so instrument dicts holding plain
# strings ("CS", "Future") match them.
class INSTRUMENT_TYPE(StrEnum):
    CS = "CS"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    FUTURE = "Future"
    SPOT = "Spot"
    OPTION = "Option"
    CONVERTIBLE = "Convertible"
    REPO = "Repo"
    PUBLIC_FUND = "PublicFund"


class TRADING_CALENDAR_TYPE(StrEnum):
    EXCHANGE = "EXCHANGE"


class DEFAULT_ACCOUNT_TYPE(StrEnum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"


class SIDE(StrEnum):
    BUY = "BUY"
    SELL = "SELL"


class POSITION_EFFECT(StrEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"


class ORDER_TYPE(StrEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"
    ALGO = "ALGO"


class ORDER_STATUS(StrEnum):
    PENDING_NEW = "PENDING_NEW"
    ACTIVE = "ACTIVE"
    FILLED = "FILLED"
    REJECTED = "REJECTED"
    PENDING_CANCEL = "PENDING_CANCEL"
    CANCELLED = "CANCELLED"
