"""The plug-in end to end through `travik run`: minute, day and tick backtests
over the sample bundle, and minute and tick paper-trading sessions fed by the
feeder stand-in's command line through a real redis-server."""
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
STRATEGY = ROOT / "examples" / "strategy.py"
PAPER_DAY = 20251230
UNIVERSE = ["000001.XSHE", "600000.XSHG", "600519.XSHG"]


def travik_run(config, sample, *overrides):
    cmd = [sys.executable, "-m", "travik", "run", str(STRATEGY), "--config", str(ROOT / "examples" / config)]
    for item in overrides:
        cmd += ["--set", item]
    env = dict(os.environ, KORVOC_DATA_DIR=str(sample))
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def summary_of(out):
    events = re.search(r"^events handled: (\d+) \((.*)\)$", out, re.M)
    orders = re.search(r"^orders: (\d+) filled, (\d+) refused", out, re.M)
    value = re.search(r"^final portfolio value: (\S+) \(started with (\S+)\)$", out, re.M)
    assert events and orders and value, out
    kinds = dict((k, int(n)) for k, n in (part.rsplit(" ", 1) for part in events.group(2).split(", ")))
    assert sum(kinds.values()) == int(events.group(1))
    return kinds, int(orders.group(1)), int(orders.group(2)), float(value.group(1)), float(value.group(2))


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("travik run did not finish:\n{}\n{}".format(out, err))
    assert proc.returncode == 0, err
    return out


@pytest.mark.parametrize("config, dates, expected", [
    # five stock days of 240 minute bars each
    ("backtest_1m.json", (), {"before_trading": 5, "open_auction": 5, "bar": 1200, "after_trading": 5}),
    # December's 23 trading days, one bar at each close
    ("backtest_1d.json", (), {"before_trading": 23, "open_auction": 23, "bar": 23, "after_trading": 23}),
    # one day of three stocks' ticks, 4800 each
    ("backtest_tick.json", ("base.start_date=2025-12-30", "base.end_date=2025-12-30"),
     {"before_trading": 1, "open_auction": 1, "tick": 14400, "after_trading": 1}),
])
def test_backtest_over_the_sample_bundle(sample_data, config, dates, expected):
    proc = travik_run(config, sample_data,
                      "base.data_bundle_path={}".format(sample_data / "bundle"),
                      "mod.morvane_data.h5_minbar_path={}".format(sample_data / "minbar"),
                      "mod.morvane_data.h5_tick_path={}".format(sample_data / "ticks"), *dates)
    kinds, filled, refused, value, start = summary_of(finish(proc, 300))
    assert kinds == expected
    assert filled > 0
    assert math.isfinite(value) and start == 1000000.0 and value != start


@pytest.mark.parametrize("config, feeder_args", [
    ("paper_1m.json", []),
    ("paper_tick.json", ["--ticks"]),
])
def test_paper_trading_fed_through_redis(sample_data, redis_url, config, feeder_args):
    proc = travik_run(config, sample_data, "mod.morvane_data.redis_url={}".format(redis_url),
                      "base.data_bundle_path={}".format(sample_data / "bundle"))
    try:
        feeder = subprocess.run(
            [sys.executable, str(ROOT / "tools" / "feeder.py"), "--redis-url", redis_url,
             "--minbar-dir", str(sample_data / "minbar"), "--date", str(PAPER_DAY),
             "--ids", ",".join(UNIVERSE), "--pace", "0.02", "--wait-subscriber", "60"] + feeder_args,
            capture_output=True, text=True, timeout=120)
        assert feeder.returncode == 0, feeder.stderr
    except BaseException:
        # the session never ends without the feeder's after-trading message
        proc.kill()
        proc.communicate()
        raise
    kinds, filled, refused, value, start = summary_of(finish(proc, 120))
    assert kinds["before_trading"] == 1 and kinds["after_trading"] == 1
    # bar messages that pile up while the strategy works fold into the newest one
    assert 1 <= kinds["bar"] <= 240
    if config == "paper_1m.json":
        assert kinds["open_auction"] == 1 and "tick" not in kinds
    else:
        # only the newest tick of each instrument per pass becomes an event;
        # the strategy trades once it has seen 60 ticks of an instrument
        assert 60 <= kinds["tick"] <= 14400
    assert filled > 0
    assert math.isfinite(value) and start == 1000000.0
