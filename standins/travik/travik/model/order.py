"""Orders as strategies submit them."""
import itertools

from travik.const import ORDER_STATUS, ORDER_TYPE

_order_ids = itertools.count(1)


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

    def __repr__(self):
        return "Order(order_id={}, order_book_id={!r}, side={}, quantity={}, price={}, status={})".format(
            self.order_id, self.order_book_id, self.side, self.quantity, self.price, self.status)
