"""A tiny cash-and-positions portfolio with market orders filled at the price board's last price."""
import math

from travik.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE, ORDER_STATUS, SIDE
from travik.model.order import Order
from travik.portfolio.account import Account


class Portfolio:
    """Cash, share counts and the last price seen of each held instrument.

    Instruments are valued like shares (quantity times price); the stand-in
    keeps no margin accounts.
    """

    def __init__(self, starting_cash):
        self.starting_cash = float(starting_cash)
        self.cash = float(starting_cash)
        self.positions = {}
        self.last_prices = {}

    @property
    def market_value(self):
        return sum(q * self.last_prices.get(i, 0.0) for i, q in self.positions.items())

    @property
    def total_value(self):
        return self.cash + self.market_value

    def mark(self, order_book_id, price):
        if price is not None and math.isfinite(price):
            self.last_prices[order_book_id] = float(price)

    def fill(self, order_book_id, signed_quantity, price):
        self.cash -= signed_quantity * price
        held = self.positions.get(order_book_id, 0) + signed_quantity
        if held:
            self.positions[order_book_id] = held
        else:
            self.positions.pop(order_book_id, None)
        self.mark(order_book_id, price)


class Broker:
    """Submits market orders: frontend validators first, then a fill at the last price."""

    def __init__(self, env, portfolio):
        self._env = env
        self.portfolio = portfolio
        self.filled = []
        self.refused = []

    def last_price(self, order_book_id):
        """The installed price board's last price; without one, the close of
        the current bar, as the host's default board answers."""
        board = self._env.price_board
        if board is not None:
            return board.get_last_price(order_book_id)
        return self._env.get_bar(order_book_id).close

    def _refuse(self, order, reason):
        order.status = ORDER_STATUS.REJECTED
        order.reason = reason
        self.refused.append(order)
        self._env.user_system_log.warn("order refused: {} ({})".format(order, reason))
        return order

    def _account(self, instrument):
        kind = DEFAULT_ACCOUNT_TYPE.FUTURE if instrument.type == INSTRUMENT_TYPE.FUTURE else DEFAULT_ACCOUNT_TYPE.STOCK
        return Account(kind, self.portfolio.cash)

    def order_shares(self, order_book_id, amount):
        """A market order of `amount` shares (negative sells); the order, filled or rejected."""
        side = SIDE.BUY if amount > 0 else SIDE.SELL
        order = Order(order_book_id, abs(int(amount)), side)
        instrument = self._env.data_proxy.instrument(order_book_id)
        if instrument is None:
            return self._refuse(order, "unknown instrument")
        if order.quantity == 0:
            return self._refuse(order, "zero quantity")
        account = self._account(instrument)
        for validator in self._env._frontend_validators:
            reason = validator.validate_submission(order, account)
            if reason is not None:
                return self._refuse(order, reason)
        price = self.last_price(order_book_id)
        if price is None or not math.isfinite(price):
            return self._refuse(order, "no last price")
        signed = order.quantity if side == SIDE.BUY else -order.quantity
        if side == SIDE.BUY and signed * price > self.portfolio.cash:
            return self._refuse(order, "not enough cash")
        if side == SIDE.SELL and order.quantity > self.portfolio.positions.get(order_book_id, 0):
            return self._refuse(order, "not enough shares")
        self.portfolio.fill(order_book_id, signed, price)
        order.price = price
        order.status = ORDER_STATUS.FILLED
        self.filled.append(order)
        return order

    def order_target_value(self, order_book_id, value):
        """Buys or sells whole lots towards a position worth `value`; None when nothing to do."""
        instrument = self._env.data_proxy.instrument(order_book_id)
        price = self.last_price(order_book_id)
        if instrument is None or price is None or not math.isfinite(price) or price <= 0:
            order = Order(order_book_id, 0, SIDE.BUY if value > 0 else SIDE.SELL)
            return self._refuse(order, "unknown instrument" if instrument is None else "no last price")
        lot = instrument.round_lot or 1
        target = int(value / price / lot) * lot
        delta = target - self.portfolio.positions.get(order_book_id, 0)
        return self.order_shares(order_book_id, delta) if delta else None
