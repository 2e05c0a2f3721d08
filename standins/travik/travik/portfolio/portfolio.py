"""A small portfolio and broker: market orders filled at the price board's last price,
algorithm orders at the day's reference price of their window, futures on margin."""
import math

from travik.const import COMMISSION_TYPE, DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE, ORDER_STATUS, ORDER_TYPE, SIDE
from travik.core.events import EVENT
from travik.model.order import AlgoOrderStyle, Order
from travik.portfolio.account import Account


class Portfolio:
    """Cash, signed position counts and the last price seen of each held instrument.

    Shares are valued at quantity times price. A futures position is held on
    margin: cash pays only commissions and takes the gains of closed
    contracts, the value counts the open gain against the average open price,
    and the margin is the notional times the day's margin ratio.
    """

    def __init__(self, starting_cash):
        self.starting_cash = float(starting_cash)
        self.cash = float(starting_cash)
        self.positions = {}
        self.last_prices = {}
        self.commissions = 0.0
        # futures only: contract multiplier, average open price, (long, short) margin ratio of the day
        self.multipliers = {}
        self.costs = {}
        self.margin_ratios = {}

    @property
    def market_value(self):
        total = 0.0
        for order_book_id, quantity in self.positions.items():
            price = self.last_prices.get(order_book_id, 0.0)
            if order_book_id in self.multipliers:
                total += quantity * (price - self.costs[order_book_id]) * self.multipliers[order_book_id]
            else:
                total += quantity * price
        return total

    @property
    def total_value(self):
        return self.cash + self.market_value

    @property
    def margins(self):
        """{order_book_id: margin held} of the futures positions."""
        held = {}
        for order_book_id, multiplier in self.multipliers.items():
            quantity = self.positions[order_book_id]
            long_ratio, short_ratio = self.margin_ratios[order_book_id]
            ratio = long_ratio if quantity > 0 else short_ratio
            held[order_book_id] = abs(quantity) * self.last_prices[order_book_id] * multiplier * ratio
        return held

    @property
    def margin(self):
        return sum(self.margins.values())

    def mark(self, order_book_id, price):
        if price is not None and math.isfinite(price):
            self.last_prices[order_book_id] = float(price)

    def fill(self, order_book_id, signed_quantity, price):
        self.cash -= signed_quantity * price
        self._hold(order_book_id, self.positions.get(order_book_id, 0) + signed_quantity)
        self.mark(order_book_id, price)

    def fill_future(self, order_book_id, signed_quantity, price, multiplier, commission, margin_ratios):
        held = self.positions.get(order_book_id, 0)
        cost = self.costs.get(order_book_id, price)
        new = held + signed_quantity
        if held * signed_quantity < 0:
            closed = min(abs(held), abs(signed_quantity))
            self.cash += closed * (price - cost) * multiplier * (1 if held > 0 else -1)
        if held == 0 or new * held < 0:
            cost = price
        elif abs(new) > abs(held):
            cost = (held * cost + signed_quantity * price) / new
        self.cash -= commission
        self.commissions += commission
        self._hold(order_book_id, new)
        if new:
            self.multipliers[order_book_id] = multiplier
            self.costs[order_book_id] = cost
            self.margin_ratios[order_book_id] = margin_ratios
        else:
            for table in (self.multipliers, self.costs, self.margin_ratios):
                table.pop(order_book_id, None)
        self.mark(order_book_id, price)

    def _hold(self, order_book_id, quantity):
        if quantity:
            self.positions[order_book_id] = quantity
        else:
            self.positions.pop(order_book_id, None)


def _clock(dt_or_hhmm):
    """Minutes of the trading day: evening times (night session) come before the morning."""
    hhmm = dt_or_hhmm if isinstance(dt_or_hhmm, int) else dt_or_hhmm.hour * 100 + dt_or_hhmm.minute
    return hhmm - 2400 if hhmm >= 1800 else hhmm


class Broker:
    """Submits orders: frontend validators first, then a fill.

    Market orders fill at once at the last price. Algorithm orders (an
    AlgoOrderStyle) wait until their window has closed, at the first bar or tick
    after it or at the day's end, and fill at the day's VWAP or TWAP of the
    window from the data source's algorithm bars.
    """

    def __init__(self, env, portfolio):
        self._env = env
        self.portfolio = portfolio
        self.filled = []
        self.refused = []
        self.pending = []
        # futures opened on the current trading day: closing them pays the close-today rate
        self._opened_today = set()
        env.event_bus.add_listener(EVENT.BEFORE_TRADING, self._new_day)
        env.event_bus.add_listener(EVENT.BAR, self._match_algo_orders)
        env.event_bus.add_listener(EVENT.TICK, self._match_algo_orders)
        env.event_bus.add_listener(EVENT.AFTER_TRADING, self._match_algo_orders)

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

    def order_shares(self, order_book_id, amount, style=None):
        """An order of `amount` shares or contracts (negative sells): filled now at the last
        price, or, with an algorithm style, after its window; the order."""
        side = SIDE.BUY if amount > 0 else SIDE.SELL
        order = Order(order_book_id, abs(int(amount)), side)
        if style is not None and not isinstance(style, AlgoOrderStyle):
            raise TypeError("style must be an algorithm order style (VWAPOrder, TWAPOrder), not {!r}".format(style))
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
        if style is not None:
            order.type, order.style, order.status = ORDER_TYPE.ALGO, style, ORDER_STATUS.ACTIVE
            self.pending.append(order)
            return order
        price = self.last_price(order_book_id)
        if price is None or not math.isfinite(price):
            return self._refuse(order, "no last price")
        return self._fill(order, instrument, price)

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

    def _fill(self, order, instrument, price):
        signed = order.quantity if order.side == SIDE.BUY else -order.quantity
        if instrument.type == INSTRUMENT_TYPE.FUTURE:
            return self._fill_future(order, instrument, signed, price)
        if order.side == SIDE.BUY and signed * price > self.portfolio.cash:
            return self._refuse(order, "not enough cash")
        if order.side == SIDE.SELL and order.quantity > self.portfolio.positions.get(order.order_book_id, 0):
            return self._refuse(order, "not enough shares")
        self.portfolio.fill(order.order_book_id, signed, price)
        return self._filled(order, price)

    def _fill_future(self, order, instrument, signed, price):
        portfolio = self.portfolio
        params = self._parameters(instrument)
        multiplier = instrument.contract_multiplier
        held = portfolio.positions.get(order.order_book_id, 0)
        closing = min(abs(held), order.quantity) if held * signed < 0 else 0
        opening = order.quantity - closing
        close_ratio = (params.close_commission_today_ratio if order.order_book_id in self._opened_today
                       else params.close_commission_ratio)
        rate = opening * params.open_commission_ratio + closing * close_ratio
        commission = rate * price * multiplier if params.commission_type == COMMISSION_TYPE.BY_MONEY else rate
        ratio = params.long_margin_ratio if signed > 0 else params.short_margin_ratio
        available = portfolio.total_value - portfolio.margin
        if opening * price * multiplier * ratio + commission > available:
            return self._refuse(order, "not enough cash for the margin")
        portfolio.fill_future(order.order_book_id, signed, price, multiplier, commission,
                              (params.long_margin_ratio, params.short_margin_ratio))
        if opening:
            self._opened_today.add(order.order_book_id)
        order.transaction_cost = commission
        return self._filled(order, price)

    def _filled(self, order, price):
        order.price = price
        order.status = ORDER_STATUS.FILLED
        self.filled.append(order)
        return order

    def _parameters(self, instrument):
        return self._env.data_proxy.get_futures_trading_parameters(instrument.order_book_id, self._env.trading_dt)

    def _new_day(self, event):
        """Futures positions hold the margin ratios of the new day."""
        self._opened_today = set()
        for order_book_id in list(self.portfolio.margin_ratios):
            params = self._parameters(self._env.data_proxy.instrument(order_book_id))
            self.portfolio.margin_ratios[order_book_id] = (params.long_margin_ratio, params.short_margin_ratio)

    def _match_algo_orders(self, event):
        day_over = event.event_type == EVENT.AFTER_TRADING
        now = _clock(event.calendar_dt)
        waiting = []
        for order in self.pending:
            if day_over or now > _clock(order.style.end_min):
                self._match_algo_order(order)
            else:
                waiting.append(order)
        self.pending = waiting

    def _match_algo_order(self, order):
        style = order.style
        proxy = self._env.data_proxy
        try:
            bar = proxy.get_algo_bar(order.order_book_id, style.start_min, style.end_min, self._env.calendar_dt)
        except NotImplementedError:
            return self._refuse(order, "the data source has no algorithm bars")
        except (RuntimeError, OSError) as exc:
            return self._refuse(order, str(exc))
        price = math.nan if bar is None else float(bar[style.algo.value])
        if not math.isfinite(price):
            return self._refuse(order, "no {} bar of {} on {} in the window {}-{}".format(
                style.algo.value, order.order_book_id, self._env.trading_dt.date(), style.start_min, style.end_min))
        return self._fill(order, proxy.instrument(order.order_book_id), price)
