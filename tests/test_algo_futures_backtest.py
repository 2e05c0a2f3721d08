"""Algorithm orders, futures margins and commissions, and opening-auction volumes in
minute backtests of examples/algo_futures.py through `travik run` on the sample data."""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest
from helpers import usable_strace

ROOT = Path(__file__).resolve().parents[1]
STRATEGY = ROOT / "examples" / "algo_futures.py"
CONFIG = ROOT / "examples" / "algo_futures_1m.json"
STOCK = "000001.XSHE"
FUTURE = "IF88"
IF_MULTIPLIER = 300.0
# the dominant IF contract rolls from IF2512 to IF2603 on this day of the run
ROLL_DAY = "2025-12-15"

FILL = re.compile(r"^(\S+) order (BUY|SELL) (\d+) (\S+) \((\w+)(?: (\d+)-(\d+))?\): filled at (\S+), commission (\S+)$",
                  re.M)
REFUSED = re.compile(r"^(\S+) order (BUY|SELL) (\d+) (\S+) \((\w+) (\d+)-(\d+)\): rejected: (.*)$", re.M)
MARGIN = re.compile(r"^(\S+) margin (\S+) ([+-]\d+) at (\S+): (\S+) \(ratio (\S+)\)$", re.M)
AUCTION = re.compile(r"^(\S+) open auction (\S+): open (\S+), auction volume (\S+)$", re.M)


def start_run(sample, bundle, *overrides):
    cmd = [sys.executable, "-m", "travik", "run", str(STRATEGY), "--config", str(CONFIG),
           "--set", "base.data_bundle_path={}".format(bundle),
           "--set", "mod.morvane_data.h5_minbar_path={}".format(sample / "minbar"),
           "--set", "mod.morvane_data.h5_tick_path={}".format(sample / "ticks")]
    for item in overrides:
        cmd += ["--set", item]
    env = dict(os.environ, KORVOC_DATA_DIR=str(sample))
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def output_of(proc):
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    return out


def fresh_bundle(sample, tmp_path):
    """A copy of the sample bundle: its algorithm-bar folder and service-filled files start empty."""
    bundle = tmp_path / "bundle"
    shutil.copytree(sample / "bundle", bundle)
    return bundle


def fills(out):
    return [dict(date=m[0], side=m[1], quantity=int(m[2]), order_book_id=m[3], kind=m[4],
                 window=(int(m[5]), int(m[6])) if m[5] else None, price=float(m[7]), commission=float(m[8]))
            for m in FILL.findall(out)]


def margins(out):
    return {m[0]: dict(quantity=int(m[2]), price=float(m[3]), margin=float(m[4]), ratio=float(m[5]))
            for m in MARGIN.findall(out) if m[1] == FUTURE}


def window_bars(sample, order_book_id, date, window):
    """The day's minute bars inside the window, read straight from the minute file."""
    with h5py.File(sample / "minbar" / "{}.h5".format(order_book_id), "r") as f:
        index, data = f["index"][:], f["data"][:]
    pos = int(np.flatnonzero(index["date"] == int(date.replace("-", "")))[0])
    end = int(index["line_no"][pos + 1]) if pos + 1 < len(index) else len(data)
    day = data[int(index["line_no"][pos]):end]
    hhmm = day["datetime"] // 100 % 10000
    return day[(hhmm >= window[0]) & (hhmm <= window[1])]


def service_parameters(sample, date):
    """The dominant IF contract's margin and commission of a day, as the service has them."""
    code = int(date.replace("-", ""))
    reference = json.loads((sample / "korvoc" / "reference.json").read_text())
    contract = dict(map(tuple, reference["dominant"]["IF"]))[code]
    with h5py.File(sample / "korvoc" / "series.h5", "r") as f:
        rows = f["trading_parameters/{}".format(contract)][:]
    return contract, rows[rows["trading_date"] == code][0]


@pytest.fixture(scope="module")
def example_run(sample_data, tmp_path_factory):
    bundle = fresh_bundle(sample_data, tmp_path_factory.mktemp("example"))
    return bundle, output_of(start_run(sample_data, bundle))


def test_algorithm_orders_fill_at_the_days_reference_price(example_run, sample_data):
    from travik.model.instrument import Instrument
    from travik_mod_morvane_data.data_sources.history_depot import AlgoStore

    bundle, out = example_run
    algo = [f for f in fills(out) if f["window"] is not None]
    assert [f["kind"] for f in algo] == ["VWAP", "TWAP"] * 3
    store = AlgoStore(str(bundle / "algo_bars"), str(sample_data / "minbar"))
    stock = Instrument({"order_book_id": STOCK, "type": "CS"})
    for fill in algo:
        stored = store.get_bars(stock, *fill["window"])
        record = stored[stored["date"] == int(fill["date"].replace("-", ""))][0]
        assert fill["price"] == record[fill["kind"]]
        bars = window_bars(sample_data, STOCK, fill["date"], fill["window"])
        assert len(bars) == 30
        expected = (bars["total_turnover"].sum() / bars["volume"].sum() if fill["kind"] == "VWAP"
                    else bars["close"].mean())
        assert fill["price"] == pytest.approx(expected, rel=1e-12)
    assert "positions: 000001.XSHE 1500" in out


def test_an_algorithm_order_for_a_window_without_bars_is_refused(example_run):
    _, out = example_run
    refused = REFUSED.findall(out)
    assert refused == [("2025-12-10", "BUY", "1000", STOCK, "VWAP", "1131", "1300",
                        "no VWAP bar of 000001.XSHE on 2025-12-10 in the window 1131-1300")]
    assert re.search(r"^orders: 8 filled, 1 refused", out, re.M)


def test_futures_margin_and_commission_follow_the_dominant_contract_across_the_roll(example_run, sample_data):
    _, out = example_run
    held = margins(out)
    assert sorted(held) == ["2025-12-10", "2025-12-11", "2025-12-12", "2025-12-15", "2025-12-16"]
    contracts = set()
    for date, m in held.items():
        contract, params = service_parameters(sample_data, date)
        contracts.add(contract)
        assert m["ratio"] == pytest.approx(params["long_margin_ratio"])
        assert m["margin"] == pytest.approx(m["price"] * IF_MULTIPLIER * params["long_margin_ratio"], abs=0.01)
    assert contracts == {"IF2512", "IF2603"}
    assert held["2025-12-12"]["ratio"] == 0.14 and held[ROLL_DAY]["ratio"] == 0.12
    opened, closed = [f for f in fills(out) if f["order_book_id"] == FUTURE]
    for fill, column in ((opened, "open_commission"), (closed, "close_commission")):
        _, params = service_parameters(sample_data, fill["date"])
        assert fill["commission"] == pytest.approx(fill["price"] * IF_MULTIPLIER * params[column], abs=0.005)


def test_future_info_overrides_the_service(sample_data, tmp_path):
    override = {"IF": {"long_margin_ratio": 0.2, "open_commission_ratio": 0.0001}}
    out = output_of(start_run(sample_data, fresh_bundle(sample_data, tmp_path),
                              "base.future_info={}".format(json.dumps(override))))
    assert {m["ratio"] for m in margins(out).values()} == {0.2}
    opened, closed = [f for f in fills(out) if f["order_book_id"] == FUTURE]
    assert opened["commission"] == pytest.approx(opened["price"] * IF_MULTIPLIER * 0.0001, abs=0.005)
    # rates without an override stay the service's
    _, params = service_parameters(sample_data, closed["date"])
    assert closed["commission"] == pytest.approx(closed["price"] * IF_MULTIPLIER * params["close_commission"], abs=0.005)


def test_the_open_auction_bar_carries_the_auction_volume(example_run, sample_data):
    _, out = example_run
    seen = AUCTION.findall(out)
    assert len(seen) == 12
    with h5py.File(sample_data / "korvoc" / "series.h5", "r") as f, \
            h5py.File(sample_data / "bundle" / "day_bars.h5", "r") as days:
        for date, order_book_id, opening, volume in seen:
            code = int(date.replace("-", ""))
            auction = f["open_auction/{}".format(order_book_id)][:]
            row = auction[auction["trading_date"] == code][0]
            day = days[order_book_id][:]
            day = day[day["datetime"] == code * 1000000][0]
            assert float(volume) == row["volume"] != day["volume"]
            assert float(opening) == pytest.approx(day["open"])


def test_two_backtests_at_once_share_the_algorithm_bar_folder(sample_data, tmp_path):
    bundle = fresh_bundle(sample_data, tmp_path)
    procs = [start_run(sample_data, bundle) for _ in range(2)]
    first, second = (output_of(p) for p in procs)
    assert fills(first) == fills(second) and len(fills(first)) == 8
    with h5py.File(bundle / "algo_bars" / "algo_931_1000.h5", "r") as f:
        assert list(f) == [STOCK]
        assert len(f[STOCK]) == len(h5py.File(sample_data / "minbar" / "{}.h5".format(STOCK), "r")["index"])


@pytest.mark.parametrize("korvoc_init, future_info, expected", [
    # the service's rates for the day, the dominant contract's
    (True, {}, dict(long_margin_ratio=0.14, open_commission_ratio=0.000023)),
    (True, {"IF88": {"long_margin_ratio": 0.3}, "IF": {"open_commission_ratio": 0.5}},
     dict(long_margin_ratio=0.3, open_commission_ratio=0.000023)),
    # without the service: the instrument's own rates, under the overrides
    (False, {}, dict(long_margin_ratio=0.12, open_commission_ratio=0.000023)),
    (False, {"IF": {"open_commission_ratio": 0.5}}, dict(long_margin_ratio=0.12, open_commission_ratio=0.5)),
])
def test_futures_rates_from_the_store_or_the_instrument(sample_data, tmp_path, host_env, service, korvoc_init,
                                                        future_info, expected):
    from travik_mod_morvane_data.data_sources import BundleDataSource

    host_env.korvoc_init = korvoc_init
    source = BundleDataSource(str(fresh_bundle(sample_data, tmp_path)), str(sample_data / "minbar"),
                              str(sample_data / "ticks"), custom_future_info=future_info)
    host_env.set_data_source(source)
    contract = source.get_instruments([FUTURE])[0]
    host_env.trading_dt = datetime.datetime(2025, 12, 12, 10, 0)
    params = source.get_futures_trading_parameters(contract, host_env.trading_dt)
    info = source.get_commission_info(contract)
    assert params._asdict() == info
    assert {k: info[k] for k in expected} == pytest.approx(expected)


def test_algorithm_bar_of_a_day_or_none(sample_data, tmp_path):
    from travik_mod_morvane_data.data_sources import BundleDataSource

    source = BundleDataSource(str(fresh_bundle(sample_data, tmp_path)), str(sample_data / "minbar"),
                              str(sample_data / "ticks"))
    stock, gold = source.get_instruments([STOCK, "AU88"])
    day = datetime.datetime(2025, 12, 12, 14, 0)
    # a window without bars on any day: nothing is written for it
    assert source.get_algo_bar(stock, 1131, 1300, day) is None
    # the night window's file holds the contract's bars but none of the stock's
    night = source.get_algo_bar(gold, 2101, 2300, day)
    assert night["date"] == 20251212 and night["volume"] > 0
    assert source.get_algo_bar(stock, 2101, 2300, day) is None
    # a day before the minute files begin
    assert source.get_algo_bar(stock, 931, 1000, datetime.datetime(2025, 6, 3, 10, 0)) is None
    assert source.get_algo_bar(stock, 931, 1000, day)["date"] == 20251212


ASK_ALGO_BAR = """
import datetime, sys
from travik_mod_morvane_data.data_sources import BundleDataSource

source = BundleDataSource(sys.argv[1], sys.argv[2], None)
stock = source.get_instruments(["000001.XSHE"])[0]
for window in ((1131, 1300), (931, 1000)):
    print(source.get_algo_bar(stock, *window, datetime.datetime(2025, 12, 12, 14, 0)))
"""


def refusing_runs():
    """Ways to run a child whose writes into a folder are refused, even as root: a read-only
    bind mount in a mount namespace of its own, and strace failing its opens with EACCES."""
    runs = []
    if subprocess.run(["unshare", "-m", "mount", "--bind", "-o", "ro", "/", "/"], capture_output=True).returncode == 0:
        runs.append(pytest.param(lambda folder, lock: ["unshare", "-m", "sh", "-c",
                                                       'mount --bind -o ro "$0" "$0" && exec "$@"', folder],
                                 "Read-only file system", id="read-only"))
    strace = usable_strace()
    if strace:
        runs.append(pytest.param(lambda folder, lock: [strace, "-qq", "-o", os.devnull, "-P", lock,
                                                       "-e", "inject=openat:error=EACCES"],
                                 "Permission denied", id="no access"))
    return runs


@pytest.mark.parametrize("refusing, error", refusing_runs())
def test_a_refused_write_of_the_algorithm_bars_is_an_error_not_no_bar(sample_data, tmp_path, refusing, error):
    from travik_mod_morvane_data.data_sources import BundleDataSource

    bundle = fresh_bundle(sample_data, tmp_path)
    folder = bundle / "algo_bars"
    folder.mkdir()
    child = subprocess.run(refusing(str(folder), str(folder / "algo_1131_1300.h5.lock"))
                           + [sys.executable, "-c", ASK_ALGO_BAR, str(bundle), str(sample_data / "minbar")],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 1 and not child.stdout, child.stderr
    assert error in child.stderr and "algo_1131_1300.h5" in child.stderr.splitlines()[-1]
    assert os.listdir(folder) == []
    # where the writes are allowed, the answers of a fresh computation
    source = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
    stock = source.get_instruments([STOCK])[0]
    day = datetime.datetime(2025, 12, 12, 14, 0)
    assert source.get_algo_bar(stock, 1131, 1300, day) is None
    assert source.get_algo_bar(stock, 931, 1000, day)["date"] == 20251212
