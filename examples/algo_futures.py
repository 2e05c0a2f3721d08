"""Sample strategy: a stock traded with algorithm orders, and a continuous futures contract.

The stock is bought with a VWAP order over the first half hour on odd days
and partly sold with a TWAP order over the first half hour of the afternoon
on even days; on the first day a VWAP order over the lunch break, when no bar
trades, is refused. One contract of the continuous futures contract is bought
on the first day and held for HOLD_DAYS days, across the dominant contract's
roll, so its margin follows the day's margin ratio. After trading the day's
orders are printed with the reference prices they filled at, and the
contract's margin.
"""

STOCK = "000001.XSHE"
FUTURE = "IF88"
STOCK_LOT = 1000
VWAP_WINDOW = (931, 1000)
TWAP_WINDOW = (1301, 1330)
# the stock market's lunch break: no bar in it
EMPTY_WINDOW = (1131, 1300)
HOLD_DAYS = 5


def init(context):
    context.day = 0


def before_trading(context):
    context.day += 1
    context.orders = []
    context.placed = False


def open_auction(context, bar_dict):
    for order_book_id in context.universe:
        bar = bar_dict[order_book_id]
        print("{} open auction {}: open {:.2f}, auction volume {:.0f}".format(
            context.now.date(), order_book_id, bar.open, bar.volume))


def handle_bar(context, bar_dict):
    if context.placed:
        return
    context.placed = True
    universe = context.universe
    if STOCK in universe:
        if context.day % 2:
            context.orders.append(order_shares(STOCK, STOCK_LOT, style=VWAPOrder(*VWAP_WINDOW)))
        else:
            context.orders.append(order_shares(STOCK, -STOCK_LOT // 2, style=TWAPOrder(*TWAP_WINDOW)))
        if context.day == 1:
            context.orders.append(order_shares(STOCK, STOCK_LOT, style=VWAPOrder(*EMPTY_WINDOW)))
    if FUTURE in universe:
        if context.day == 1:
            context.orders.append(order_shares(FUTURE, 1))
        elif context.day == HOLD_DAYS + 1:
            context.orders.append(order_shares(FUTURE, -1))


def after_trading(context):
    date = context.now.date()
    for order in context.orders:
        style = order.style
        kind = "market" if style is None else "{} {}-{}".format(style.algo.value, style.start_min, style.end_min)
        if order.status == "FILLED":
            outcome = "filled at {!r}, commission {:.2f}".format(float(order.price), order.transaction_cost)
        else:
            outcome = "{}: {}".format(order.status.lower(), order.reason)
        print("{} order {} {} {} ({}): {}".format(date, order.side, order.quantity, order.order_book_id, kind,
                                                  outcome))
    portfolio = context.portfolio
    for order_book_id, margin in sorted(portfolio.margins.items()):
        long_ratio, short_ratio = portfolio.margin_ratios[order_book_id]
        quantity = portfolio.positions[order_book_id]
        print("{} margin {} {:+d} at {:.1f}: {:.2f} (ratio {:.2f})".format(
            date, order_book_id, quantity, portfolio.last_prices[order_book_id], margin,
            long_ratio if quantity > 0 else short_ratio))
