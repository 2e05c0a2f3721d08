"""The run loop over a tiny in-memory plug-in: events, handlers, orders, portfolio, stops."""
import json
import math
import os
import random
import subprocess
import sys
import textwrap

import pytest

from travik.core.execution_context import ExecutionContext
from travik.environment import Environment
from travik.main import main
from travik.runner import Runner, load_config

MODS = os.path.join(os.path.dirname(__file__), "mods")
sys.path.insert(0, MODS)

import travik_mod_memdata as memdata  # noqa: E402


def base_config(**base):
    config = {
        "base": {"run_type": "BACKTEST", "frequency": "1m", "start_date": "2024-01-02",
                 "end_date": "2024-01-03", "universe": ["000001.XSHE"], "accounts": {"STOCK": 10000}},
        "mod": {"memdata": {}},
    }
    config["base"].update(base)
    return config


@pytest.fixture
def run(tmp_path):
    """run(strategy_source, **base) -> (summary, runner, printed lines)."""
    memdata.CALLS.clear()

    def _run(source, mod=None, **base):
        path = tmp_path / "strategy.py"
        path.write_text(textwrap.dedent(source))
        config = base_config(**base)
        if mod is not None:
            config["mod"]["memdata"] = mod
        printed = []
        runner = Runner(config, str(path), printed.append)
        return runner.run(), runner, printed

    yield _run
    Environment._env = None


RECORDER = """
    from travik.core.execution_context import ExecutionContext
    SEEN = []

    def init(context):
        SEEN.append(("init", ExecutionContext.phase()))

    def before_trading(context):
        SEEN.append(("before_trading", context.now, ExecutionContext.phase()))

    def handle_bar(context, bar_dict):
        SEEN.append(("bar", context.now, bar_dict["000001.XSHE"].close, ExecutionContext.phase()))

    def after_trading(context):
        SEEN.append(("after_trading", context.now, ExecutionContext.phase()))
"""


def test_backtest_runs_each_trading_day_minute_by_minute(run):
    summary, runner, printed = run(RECORDER)
    assert dict(summary.events) == {"before_trading": 2, "open_auction": 2, "bar": 14, "after_trading": 2}
    seen = runner.strategy.SEEN
    assert seen[0] == ("init", "init")
    first_day = seen[1:10]
    assert [s[0] for s in first_day] == ["before_trading"] + ["bar"] * 7 + ["after_trading"]
    assert str(first_day[0][1]) == "2024-01-02 09:01:00"  # 30 minutes before the first bar
    assert str(first_day[1][1]) == "2024-01-02 09:31:00"
    assert first_day[1][2] == 10.0 and first_day[7][2] == pytest.approx(10.06)
    assert [s[-1] for s in first_day] == ["before_trading"] + ["handle_bar"] * 7 + ["after_trading"]
    assert str(first_day[8][1]) == "2024-01-02 13:32:00"
    assert len(printed) == 2 and printed[0].startswith("2024-01-02: after trading")
    assert ExecutionContext.phase() == "global"
    assert [c[0] for c in memdata.CALLS] == ["start_up", "tear_down"]
    assert memdata.CALLS[0][1] == {"max_quantity": 1000}  # the plug-in's defaults
    assert memdata.CALLS[1][1:] == (True, None)


def test_night_session_bars_open_the_next_trading_day(run):
    summary, runner, _ = run(RECORDER.replace('bar_dict["000001.XSHE"].close', 'bar_dict["RB2405"].close'),
                             universe=["RB2405"], end_date="2024-01-03")
    times = [str(s[1]) for s in runner.strategy.SEEN[1:]]
    assert times == [
        "2024-01-02 09:01:00", "2024-01-02 09:31:00", "2024-01-02 09:32:00", "2024-01-02 09:33:00",
        "2024-01-02 09:34:00", "2024-01-02 09:35:00", "2024-01-02 13:01:00", "2024-01-02 13:02:00",
        "2024-01-02 13:32:00",
        "2024-01-02 20:31:00", "2024-01-02 21:01:00", "2024-01-02 21:02:00", "2024-01-03 09:31:00",
        "2024-01-03 09:32:00", "2024-01-03 09:33:00", "2024-01-03 09:34:00", "2024-01-03 09:35:00",
        "2024-01-03 13:01:00", "2024-01-03 13:02:00", "2024-01-03 13:32:00"]
    assert str(runner.env.trading_dt) == "2024-01-03 13:32:00"


def test_daily_backtest_has_one_bar_at_the_close(run):
    summary, _, _ = run("def handle_bar(context, bar_dict):\n    pass\n", frequency="1d")
    assert dict(summary.events) == {"before_trading": 2, "open_auction": 2, "bar": 2, "after_trading": 2}


def test_orders_fill_at_last_price_and_value_the_portfolio(run):
    summary, runner, _ = run("""
        def handle_bar(context, bar_dict):
            closes = history_bars("000001.XSHE", 3, "1m", "close")
            if len(closes) == 3 and context.now.minute == 33 and context.now.day == 2:
                order_shares("000001.XSHE", 300)
            if context.now.minute == 2 and context.now.day == 3:
                order_target_value("000001.XSHE", 1100)
    """)
    filled = runner.broker.filled
    assert [(o.side, o.quantity, o.price) for o in filled] == [
        ("BUY", 300, pytest.approx(10.02)), ("SELL", 200, pytest.approx(10.06))]
    assert summary.filled == 2 and sum(summary.refused.values()) == 0
    assert summary.positions == {"000001.XSHE": 100}
    assert summary.cash == pytest.approx(10000 - 300 * 10.02 + 200 * 10.06)
    assert summary.value == pytest.approx(summary.cash + 100 * 10.06)


def test_without_a_board_orders_fill_at_the_current_bar(run):
    summary, runner, _ = run("""
        def handle_bar(context, bar_dict):
            if context.now.day == 2:
                order_shares("000001.XSHE", 100)
    """, mod={"price_board": False}, frequency="1d")
    assert [o.price for o in runner.broker.filled] == [pytest.approx(10.06)]
    assert summary.positions == {"000001.XSHE": 100}


@pytest.mark.parametrize("order, reason", [
    ('order_shares("000001.XSHE", 2000)', "not enough cash"),
    ('order_shares("000001.XSHE", -100)', "not enough shares"),
    ('order_shares("NOPE", 100)', "unknown instrument"),
    ('order_shares("000001.XSHE", 0)', "zero quantity"),
    # a data source without algorithm bars, as in paper trading
    ('order_shares("000001.XSHE", 100, style=VWAPOrder(931, 932))', "the data source has no algorithm bars"),
])
def test_refused_orders(run, order, reason):
    summary, runner, _ = run("""
        def handle_bar(context, bar_dict):
            if context.now.minute == 31 and context.now.day == 2:
                {}
    """.format(order))
    assert dict(summary.refused) == {reason: 1}
    assert summary.filled == 0 and summary.value == 10000
    assert runner.broker.refused[0].status == "REJECTED"


def test_no_last_price_refuses(run):
    # outside the bar minutes the board has no bar, so no price
    summary, _, _ = run("""
        def before_trading(context):
            order_shares("000001.XSHE", 100)
    """)
    assert dict(summary.refused) == {"no last price": 2}


def test_paper_trading_uses_the_plugins_source_validators_and_stops(run):
    draw = random.random
    summary, runner, _ = run("""
        import random
        DRAWS = []

        def handle_bar(context, bar_dict):
            DRAWS.append(random.random())
            if context.now.minute == 31:
                order_shares("000001.XSHE", 2000)
                order_shares("000001.XSHE", 500)
    """, mod={"max_quantity": 1000}, run_type="PAPER_TRADING", stop_after_trading=2, fast_clock=True,
        accounts={"STOCK": 1000000})
    assert dict(summary.events) == {"before_trading": 2, "bar": 14, "after_trading": 2}
    assert ("events", "2024-01-02", "2024-01-03", "1m") in memdata.CALLS
    assert dict(summary.refused) == {"more than 1000": 2} and summary.filled == 2
    assert ("validate", "000001.XSHE", "STOCK") in memdata.CALLS
    assert set(runner.strategy.DRAWS) == {0.0}
    assert random.random is draw
    assert memdata.CALLS[-1] == ("tear_down", True, None)


def test_tick_events_reach_handle_tick(run):
    summary, runner, _ = run("""
        from travik.core.execution_context import ExecutionContext
        TICKS = []

        def handle_tick(context, tick):
            TICKS.append((tick["datetime"], context.now, ExecutionContext.phase()))
    """, run_type="PAPER_TRADING", frequency="tick", stop_after_trading=1)
    assert dict(summary.events) == {"before_trading": 1, "tick": 7, "after_trading": 1}
    ticks = runner.strategy.TICKS
    assert len(ticks) == 7 and all(t[0] == t[1] and t[2] == "handle_tick" for t in ticks)


def test_max_events_stops_an_endless_source(run):
    summary, _, _ = run("", run_type="PAPER_TRADING", max_events=5)
    assert dict(summary.events) == {"before_trading": 1, "bar": 4}


def test_strategy_error_tears_down_with_the_error(run):
    with pytest.raises(ZeroDivisionError):
        run("def handle_bar(context, bar_dict):\n    1 / 0\n")
    kind, success, error = memdata.CALLS[-1]
    assert kind == "tear_down" and success is False and isinstance(error, ZeroDivisionError)


def test_load_config_overrides(tmp_path):
    path = tmp_path / "c.json"
    path.write_text(json.dumps(base_config()))
    config = load_config(str(path), ["mod.memdata.redis_url=redis://x", "base.max_events=7",
                                     "base.universe=[\"A\", \"B\"]"])
    assert config["mod"]["memdata"]["redis_url"] == "redis://x"
    assert config["base"]["max_events"] == 7 and config["base"]["universe"] == ["A", "B"]
    with pytest.raises(ValueError):
        load_config(str(path), ["novalue"])


def test_command_line_prints_the_summary(tmp_path):
    strategy = tmp_path / "s.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n"
                        "    if context.now.minute == 31:\n        order_shares('000001.XSHE', 100)\n")
    config = tmp_path / "c.json"
    config.write_text(json.dumps(base_config()))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODS, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-m", "travik", "run", str(strategy), "--config", str(config),
                           "--set", "base.end_date=2024-01-04"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "events handled: 30 (after_trading 3, bar 21, before_trading 3, open_auction 3)" in out
    assert "orders: 3 filled, 0 refused" in out
    value = float(out.split("final portfolio value: ")[1].split()[0])
    assert math.isclose(value, 10000 + 3 * 100 * 0.06, rel_tol=1e-9)


def test_command_line_failure_exits_1(tmp_path, capsys):
    strategy = tmp_path / "s.py"
    strategy.write_text("def init(context):\n    raise ValueError('boom')\n")
    config = tmp_path / "c.json"
    config.write_text(json.dumps(base_config()))
    try:
        assert main(["run", str(strategy), "--config", str(config)]) == 1
    finally:
        Environment._env = None
    assert "ValueError: boom" in capsys.readouterr().err
