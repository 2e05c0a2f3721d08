"""The run loop: configuration, plug-ins, strategy, event loop, order matching, summary.

Configuration (JSON):

    {"base": {"run_type": "BACKTEST" | "PAPER_TRADING" | "LIVE_TRADING",
              "frequency": "1m" | "1d" | ...,
              "start_date": "2025-12-22", "end_date": "2025-12-26",
              "universe": ["000001.XSHE", ...],
              "accounts": {"STOCK": 1000000},        starting cash: the sum of the accounts
              "data_bundle_path": "...", "future_info": {...},
              "max_events": 1000,                    stop after this many events (optional)
              "stop_after_trading": 1,               stop after this many after-trading events (optional)
              "fast_clock": true},                   see below (optional)
     "mod": {"<name>": {...}}}                       plug-in package travik_mod_<name>; its
                                                     section over the package's __config__

Backtests run on the host's own event source over the data source's trading
calendar. Other run types iterate the event source a plug-in installed, which
never ends by itself: give `max_events` or `stop_after_trading`.

`fast_clock`: paper-trading event sources wait a random time before some
events (up to ten minutes before after trading) and draw it from
`random.random()` at each wait. With `fast_clock` true the run replaces
`random.random` by a function answering 0 while the events are iterated, so
those waits vanish (the strategy's own draws are 0 too); for demos and tests
with a fast feeder.
"""
import contextlib
import copy
import importlib
import importlib.util
import json
import math
import os
import random
from collections import Counter

from travik import api
from travik.const import EXECUTION_PHASE, RUN_TYPE
from travik.core.backtest_event_source import BacktestEventSource
from travik.core.events import EVENT
from travik.core.execution_context import ExecutionContext
from travik.environment import Environment
from travik.model.bar import NANDict, BarObject
from travik.model.order import TWAPOrder, VWAPOrder
from travik.portfolio.portfolio import Broker, Portfolio

MOD_PACKAGE_PREFIX = "travik_mod_"

# Strategy handlers and the events that call them, with the phase they run in.
HANDLERS = [
    (EVENT.BEFORE_TRADING, "before_trading", EXECUTION_PHASE.BEFORE_TRADING),
    (EVENT.OPEN_AUCTION, "open_auction", EXECUTION_PHASE.OPEN_AUCTION),
    (EVENT.BAR, "handle_bar", EXECUTION_PHASE.ON_BAR),
    (EVENT.TICK, "handle_tick", EXECUTION_PHASE.ON_TICK),
    (EVENT.AFTER_TRADING, "after_trading", EXECUTION_PHASE.AFTER_TRADING),
]

# Published on the bus around each event of the source, as the host does.
PRE_POST = {
    EVENT.BEFORE_TRADING: (EVENT.PRE_BEFORE_TRADING, EVENT.POST_BEFORE_TRADING),
    EVENT.BAR: (EVENT.PRE_BAR, EVENT.POST_BAR),
    EVENT.TICK: (EVENT.PRE_TICK, EVENT.POST_TICK),
    EVENT.AFTER_TRADING: (EVENT.PRE_AFTER_TRADING, EVENT.POST_AFTER_TRADING),
}


def load_config(path, overrides=()):
    """The JSON configuration at `path` with "section.key=value" overrides applied
    (a value is read as JSON when it parses, else kept as text)."""
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    for item in overrides:
        key, sep, text = item.partition("=")
        if not sep or not key:
            raise ValueError("an override is section.key=value, not {!r}".format(item))
        try:
            value = json.loads(text)
        except ValueError:
            value = text
        node = config
        *parents, leaf = key.split(".")
        for name in parents:
            node = node.setdefault(name, {})
        node[leaf] = value
    return config


def _mod_sections(config):
    """{name: section} of the enabled plug-ins, each over its package's __config__ defaults."""
    sections = {}
    for name, section in (config.get("mod") or {}).items():
        section = dict(section or {})
        if section.pop("enabled", True) is False:
            continue
        package = importlib.import_module(MOD_PACKAGE_PREFIX + name)
        merged = copy.deepcopy(getattr(package, "__config__", {}))
        merged.update(section)
        sections[name] = (package, merged)
    return sections


class StrategyContext:
    """The strategy's `context`: portfolio, current time, universe; free for its own attributes."""

    def __init__(self, env, portfolio):
        self._env = env
        self.portfolio = portfolio

    @property
    def now(self):
        return self._env.calendar_dt

    @property
    def universe(self):
        return sorted(self._env.get_universe())


class BarDict:
    """The current bar of any instrument, read on access."""

    def __init__(self, env):
        self._env = env

    def __getitem__(self, order_book_id):
        return self._env.get_bar(order_book_id)

    def __contains__(self, order_book_id):
        return order_book_id in self._env.get_universe()

    def __iter__(self):
        return iter(sorted(self._env.get_universe()))


class OpenAuctionBarDict(BarDict):
    """The opening-auction bar of any instrument; all-NaN when the data source has none."""

    def __getitem__(self, order_book_id):
        env = self._env
        bar = env.data_proxy.get_open_auction_bar(order_book_id, env.calendar_dt)
        if bar is None:
            return BarObject(env.get_instrument(order_book_id), NANDict, env.calendar_dt)
        return bar


def strategy_api(env, broker):
    """Names a strategy file sees besides the registered API ("fenji", "fund", ...)."""

    def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
                     include_now=False, adjust_type="pre"):
        return env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields, env.calendar_dt,
                                           skip_suspended=skip_suspended, include_now=include_now,
                                           adjust_type=adjust_type)

    def current_snapshot(order_book_id):
        return env.data_proxy.current_snapshot(order_book_id, env.config.base.frequency, env.calendar_dt)

    return {
        "history_bars": history_bars,
        "current_snapshot": current_snapshot,
        "order_shares": broker.order_shares,
        "order_target_value": broker.order_target_value,
        "VWAPOrder": VWAPOrder,
        "TWAPOrder": TWAPOrder,
        "logger": env.user_log,
    }


def load_strategy(path, namespace):
    """Executes the strategy file with `namespace` preset; returns its module."""
    spec = importlib.util.spec_from_file_location("strategy", path)
    module = importlib.util.module_from_spec(spec)
    module.__dict__.update(namespace)
    spec.loader.exec_module(module)
    return module


@contextlib.contextmanager
def fast_clock(enabled):
    """Random waits of event sources become zero: they draw random.random() at each wait."""
    if not enabled:
        yield
        return
    saved = random.random
    random.random = lambda: 0.0
    try:
        yield
    finally:
        random.random = saved


class Summary:
    def __init__(self, run_type, frequency):
        self.run_type = run_type
        self.frequency = frequency
        self.events = Counter()
        self.filled = 0
        self.refused = Counter()
        self.starting_cash = 0.0
        self.cash = 0.0
        self.positions = {}
        self.value = math.nan

    def lines(self):
        events = ", ".join("{} {}".format(k, v) for k, v in sorted(self.events.items()))
        yield "events handled: {} ({})".format(sum(self.events.values()), events or "none")
        refused = ", ".join("{} {}".format(r, n) for r, n in sorted(self.refused.items()))
        yield "orders: {} filled, {} refused{}".format(
            self.filled, sum(self.refused.values()), " ({})".format(refused) if refused else "")
        held = ", ".join("{} {}".format(i, q) for i, q in sorted(self.positions.items()))
        yield "positions: {}".format(held or "none")
        yield "cash: {:.2f}".format(self.cash)
        yield "final portfolio value: {:.2f} (started with {:.2f})".format(self.value, self.starting_cash)


class Runner:
    """One run: call `run()`; progress and the summary go to `out` (a print-like function)."""

    def __init__(self, config, strategy_path, out=print):
        self.config = config
        self.strategy_path = strategy_path
        self.out = out

    def run(self):
        config = copy.deepcopy(self.config)
        base = config.setdefault("base", {})
        base["run_type"] = RUN_TYPE(base.get("run_type", RUN_TYPE.BACKTEST))
        mods = _mod_sections(config)
        config["mod"] = {name: section for name, (_, section) in mods.items()}
        env = Environment(config)
        env.korvoc_init = True
        base = env.config.base
        summary = Summary(base.run_type, base.frequency)
        portfolio = Portfolio(sum((base.get("accounts") or {}).values()))
        broker = Broker(env, portfolio)
        self.env, self.portfolio, self.broker = env, portfolio, broker

        started = []
        error = None
        try:
            for name, (package, _) in mods.items():
                mod = package.load_mod()
                env.mod_dict[name] = mod
                started.append(mod)
                mod.start_up(env, env.config.mod[name])
            if env.data_source is None:
                raise RuntimeError("no plug-in installed a data source")
            env.update_universe(base.get("universe") or [])
            self._run_strategy(env, summary)
        except BaseException as exc:
            error = exc
            raise
        finally:
            for mod in reversed(started):
                mod.tear_down(error is None, error)
            summary.filled = len(broker.filled)
            summary.refused.update(getattr(o, "reason", "refused") for o in broker.refused)
            summary.starting_cash = portfolio.starting_cash
            summary.cash = portfolio.cash
            summary.positions = dict(portfolio.positions)
            summary.value = portfolio.total_value
        return summary

    def _run_strategy(self, env, summary):
        base = env.config.base
        strategy = load_strategy(self.strategy_path, {**api.REGISTERED_API, **strategy_api(env, self.broker)})
        self.strategy = strategy
        context = StrategyContext(env, self.portfolio)
        for kind, name, phase in HANDLERS:
            handler = getattr(strategy, name, None)
            if handler is not None:
                bar_dict = OpenAuctionBarDict(env) if kind == EVENT.OPEN_AUCTION else BarDict(env)
                env.event_bus.add_listener(kind, self._handler(handler, phase, context, bar_dict, kind))
        env.event_bus.add_listener(EVENT.BAR, self._mark)
        env.event_bus.add_listener(EVENT.AFTER_TRADING, self._mark)

        init = getattr(strategy, "init", None)
        if init is not None:
            with ExecutionContext(EXECUTION_PHASE.ON_INIT):
                init(context)

        if base.run_type == RUN_TYPE.BACKTEST:
            source = BacktestEventSource(env)
        else:
            source = env.event_source
            if source is None:
                raise RuntimeError("no plug-in installed an event source for {}".format(base.run_type))
        max_events = base.get("max_events")
        stop_after = base.get("stop_after_trading")
        days = 0
        with fast_clock(base.get("fast_clock", False)):
            events = source.events(base.get("start_date"), base.get("end_date"), base.frequency)
            try:
                for event in events:
                    env.calendar_dt = event.calendar_dt
                    env.trading_dt = event.trading_dt
                    self._publish(env, event)
                    summary.events[event.event_type.value] += 1
                    if event.event_type == EVENT.AFTER_TRADING:
                        days += 1
                        self.out("{}: after trading, {} orders filled so far, portfolio value {:.2f}".format(
                            event.trading_dt.date(), len(self.broker.filled), self.portfolio.total_value))
                        if stop_after and days >= stop_after:
                            break
                    if max_events and sum(summary.events.values()) >= max_events:
                        break
            finally:
                close = getattr(events, "close", None)
                if close is not None:
                    close()

    @staticmethod
    def _publish(env, event):
        pre, post = PRE_POST.get(event.event_type, (None, None))
        if pre is not None:
            env.event_bus.publish_event(type(event)(pre, **{k: v for k, v in vars(event).items() if k != "event_type"}))
        env.event_bus.publish_event(event)
        if post is not None:
            env.event_bus.publish_event(type(event)(post, **{k: v for k, v in vars(event).items() if k != "event_type"}))

    def _handler(self, handler, phase, context, bar_dict, kind):
        def listener(event):
            with ExecutionContext(phase):
                if kind == EVENT.BAR or kind == EVENT.OPEN_AUCTION:
                    handler(context, bar_dict)
                elif kind == EVENT.TICK:
                    handler(context, event.tick)
                else:
                    handler(context)
        return listener

    def _mark(self, event):
        for order_book_id in self.portfolio.positions:
            self.portfolio.mark(order_book_id, self.broker.last_price(order_book_id))


def run_file(strategy_path, config_path, overrides=(), out=print):
    config = load_config(config_path, overrides)
    strategy_path = os.path.abspath(strategy_path)
    return Runner(config, strategy_path, out).run()
