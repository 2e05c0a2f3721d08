"""Sample strategy: a moving-average cross on every instrument of the universe.

At each bar it asks for the last five 5-minute closes of every instrument,
buys one whose latest close stands above their average and sells it once the
latest close falls clearly below. At tick frequency it does the same once a
minute per instrument, with the average of the instrument's latest ticks.
Each holding is bought for a fixed share of the starting value.
"""
from collections import deque

# history window: this many bars of BAR_FREQUENCY
BAR_COUNT = 5
BAR_FREQUENCY = "5m"
# share of the starting value put into one instrument
WEIGHT = 0.2
# a holding is sold when the latest close is this far below the average
EXIT_BAND = 0.002
# tick runs: the average is taken over this many latest ticks of an instrument
TICK_COUNT = 60


def init(context):
    context.budget = context.portfolio.starting_cash * WEIGHT
    context.days = 0
    context.tick_prices = {}
    context.tick_minutes = {}


def before_trading(context):
    context.days += 1
    context.signals = 0


def handle_bar(context, bar_dict):
    for order_book_id in context.universe:
        if bar_dict[order_book_id].isnan:
            # not trading this minute
            continue
        closes = history_bars(order_book_id, BAR_COUNT, BAR_FREQUENCY, "close")
        if closes is None or len(closes) < BAR_COUNT:
            continue
        trade(context, order_book_id, float(closes[-1]), float(closes.mean()))


def handle_tick(context, tick):
    prices = context.tick_prices.setdefault(tick.order_book_id, deque(maxlen=TICK_COUNT))
    prices.append(tick.last)
    minute = tick.datetime.replace(second=0, microsecond=0)
    if len(prices) == TICK_COUNT and context.tick_minutes.get(tick.order_book_id) != minute:
        context.tick_minutes[tick.order_book_id] = minute
        trade(context, tick.order_book_id, tick.last, sum(prices) / TICK_COUNT)


def trade(context, order_book_id, last, average):
    held = context.portfolio.positions.get(order_book_id, 0)
    if last > average and held == 0:
        context.signals += 1
        order_target_value(order_book_id, context.budget)
    elif last < average * (1 - EXIT_BAND) and held > 0:
        context.signals += 1
        order_shares(order_book_id, -held)


def after_trading(context):
    logger.info("day {}: {} signals, value {:.2f}".format(
        context.days, context.signals, context.portfolio.total_value))
