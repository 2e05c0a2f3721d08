"""Orders as strategies submit them."""
import itertools

from travik.const import ALGO, ORDER_STATUS, ORDER_TYPE

_order_ids = itertools.count(1)


class AlgoOrderStyle:
    """An algorithm order's style: filled after its window [start_min, end_min] (HHMM, both
    included) closes, at the day's reference price of the window."""

    algo = None

    def __init__(self, start_min, end_min):
        start_min, end_min = int(start_min), int(end_min)
        for value in (start_min, end_min):
            if not (0 <= value // 100 <= 23 and 0 <= value % 100 <= 59):
                raise ValueError("{} is not a time of day as HHMM".format(value))
        if start_min > end_min:
            raise ValueError("the window {}-{} ends before it starts".format(start_min, end_min))
        self.start_min = start_min
        self.end_min = end_min

    def __repr__(self):
        return "{}({}, {})".format(type(self).__name__, self.start_min, self.end_min)


class VWAPOrder(AlgoOrderStyle):
    algo = ALGO.VWAP


class TWAPOrder(AlgoOrderStyle):
    algo = ALGO.TWAP


class Order:
    def __init__(self, order_book_id, quantity, side, type=ORDER_TYPE.MARKET, price=None,
                 position_effect=None):
        self.order_id = next(_order_ids)
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.side = side
        self.type = type
        self.price = price
        self.position_effect = position_effect
        self.status = ORDER_STATUS.PENDING_NEW
        self.style = None
        self.reason = None
        self.transaction_cost = 0.0

    def __repr__(self):
        style = "" if self.style is None else ", style={!r}".format(self.style)
        return "Order(order_id={}, order_book_id={!r}, side={}, quantity={}, price={}, status={}{})".format(
            self.order_id, self.order_book_id, self.side, self.quantity, self.price, self.status, style)
