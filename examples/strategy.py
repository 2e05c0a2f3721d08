"""Sample strategy: a five-minute moving-average cross on every instrument of the universe.

At each minute bar it asks for the last five 5-minute closes of every
instrument, buys one whose latest close stands above their average and
sells it once the latest close falls clearly below. Each holding is bought
for a fixed share of the starting value.
"""

# history window: this many bars of BAR_FREQUENCY
BAR_COUNT = 5
BAR_FREQUENCY = "5m"
# share of the starting value put into one instrument
WEIGHT = 0.2
# a holding is sold when the latest close is this far below the average
EXIT_BAND = 0.002


def init(context):
    context.budget = context.portfolio.starting_cash * WEIGHT
    context.days = 0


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
        average = float(closes.mean())
        last = float(closes[-1])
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
