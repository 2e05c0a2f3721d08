"""Opening-auction volumes of the right trading day: night auctions (the evening
before) open the next trading day, in the stored bundle file, in the backtest data
source's lookups at any time of that day, and through a minute backtest."""
import datetime
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pandas as pd
import pytest
from helpers import WRITE_CALLS, disk_changes, usable_strace

import korvoc
import korvoc.testing as kt
from travik.data.bundle import AutomaticUpdateBundle
from travik_mod_morvane_data.data_sources import BundleDataSource
from travik_mod_morvane_data.data_sources.history_depot import OpenAuctionVolumeStore

NIGHT = ["AU88", "CU88"]
DAY = ["000001.XSHE", "IF88"]
FILE = "open_auction_volume.h5"
MARKER = FILE + ".by_trading_date"
# the first trading day after the October holiday: no night session the evening before,
# its own morning auction, and the next day's night auction on the same calendar day
AFTER_HOLIDAY = 20251009
# around the holiday and an ordinary December week
RANGES = [("2025-09-24", "2025-10-14"), ("2025-12-08", "2025-12-12")]
END = datetime.date(2025, 12, 31)


def service_volumes(sample, order_book_id):
    """{trading date: volume} as the service holds them."""
    with h5py.File(sample / "korvoc" / "series.h5", "r") as f:
        rows = f["open_auction/{}".format(order_book_id)][:]
    return dict(zip(rows["trading_date"].tolist(), rows["volume"].tolist()))


def day_opens(sample, order_book_id):
    with h5py.File(sample / "bundle" / "day_bars.h5", "r") as f:
        bars = f[order_book_id][:]
    return dict(zip((bars["datetime"] // 1000000).tolist(), bars["open"].tolist()))


@pytest.fixture
def bundle(sample_data, tmp_path):
    """A copy of the sample bundle; its auction file starts absent."""
    path = tmp_path / "bundle"
    shutil.copytree(sample_data / "bundle", path)
    return path


@pytest.fixture
def source(host_env, bundle, sample_data, service):
    src = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
    host_env.set_data_source(src)
    return src


def asked_times(src, start, end):
    """(trading date, dt) pairs: each trading day at 09:30 and at 21:00 the evening
    before, when a universe with night futures has its opening-auction event."""
    for day in src.get_trading_dates(start, end):
        date = int(day.strftime("%Y%m%d"))
        evening = src.get_previous_trading_date(day).to_pydatetime().replace(hour=21)
        yield date, day.to_pydatetime().replace(hour=9, minute=30)
        yield date, evening


def assert_volumes_of_trading_days(src, sample):
    for order_book_id in NIGHT + DAY:
        instrument = src.get_instruments([order_book_id])[0]
        volumes, opens = service_volumes(sample, order_book_id), day_opens(sample, order_book_id)
        for start, end in RANGES:
            for date, dt in asked_times(src, start, end):
                bar = src.get_open_auction_bar(instrument, dt)
                assert (bar["volume"], bar["open"]) == (volumes[date], opens[date]), (order_book_id, dt)


def test_every_dt_of_a_trading_day_gets_that_days_auction(source, sample_data):
    gold = source.get_instruments(["AU88"])[0]
    # the figures: AU88 on 2025-12-10 and after the holiday, the stock at the evening's event
    assert source.get_open_auction_bar(gold, datetime.datetime(2025, 12, 10, 10, 0))["volume"] == 2911
    assert source.get_open_auction_bar(gold, datetime.datetime(2025, 10, 9, 10, 0))["volume"] == 6235
    assert source.get_open_auction_bar(gold, datetime.datetime(2025, 10, 9, 21, 5))["volume"] == 5900
    stock = source.get_instruments(["000001.XSHE"])[0]
    assert source.get_open_auction_bar(stock, datetime.datetime(2025, 12, 9, 20, 59))["volume"] == 1424900
    assert_volumes_of_trading_days(source, sample_data)


@pytest.mark.parametrize("order_book_id", NIGHT + DAY)
def test_the_bundle_file_holds_every_service_row_under_its_trading_day(source, bundle, sample_data, order_book_id):
    source.get_open_auction_bar(source.get_instruments([order_book_id])[0], datetime.datetime(2025, 12, 10, 10))
    with h5py.File(bundle / FILE, "r") as f:
        stored = f[order_book_id][:]
    calendar = np.load(sample_data / "bundle" / "trading_dates.npy").tolist()
    assert stored["trading_dt"].tolist() == calendar
    assert dict(zip(stored["trading_dt"].tolist(), stored["volume"].tolist())) == service_volumes(sample_data,
                                                                                                   order_book_id)


def night_frame(stamps, oid="AU88"):
    stamps = pd.DatetimeIndex(stamps)
    index = pd.MultiIndex.from_arrays([[oid] * len(stamps), stamps], names=["order_book_id", "datetime"])
    return pd.DataFrame({"volume": np.arange(1, len(stamps) + 1) * 100.0}, index=index)


@pytest.mark.parametrize("stamps, expected", [
    # the holiday's last evening has no night session: the morning auction, then the night one
    (["2025-09-29 20:59", "2025-10-09 08:59", "2025-10-09 20:59"],
     [("2025-09-30 09:00", 100), ("2025-10-09 08:59", 200), ("2025-10-10 09:00", 300)]),
    # Friday's evening auction opens Monday; Tuesday's auction is missing and filled
    (["2025-12-05 20:59", "2025-12-09 20:59"],
     [("2025-12-08 09:00", 100), ("2025-12-09 09:00", 0), ("2025-12-10 09:00", 200)]),
])
def test_the_fetch_callback_files_night_auctions_under_their_trading_day(source, tmp_path, stamps, expected):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    kt.set_answer("get_open_auction_info", night_frame(stamps))
    days = source.get_trading_dates(expected[0][0][:10], expected[-1][0][:10])
    df = store.get_open_auction_info("AU88", days[0].date(), days[-1].date(), ["volume"])
    assert list(df.index.names) == ["order_book_id", "datetime"]
    got = [(str(stamp)[:16], volume) for (_, stamp), volume in df["volume"].items()]
    assert got == expected and set(df.index.get_level_values(0)) == {"AU88"}


def write_calendar_keyed_file(bundle, sample):
    """The file as stores before trading-day keying left it: every service row under
    its calendar day."""
    old = AutomaticUpdateBundle(path=str(bundle), filename=FILE, api=korvoc.get_open_auction_info,
                                fields=["volume"], end_date=END)
    for order_book_id in NIGHT + DAY:
        old.get_data(type("Ins", (), {"order_book_id": order_book_id}), 20251210)
    with h5py.File(bundle / FILE, "r") as f:
        gold = dict(zip(f["AU88"]["trading_dt"].tolist(), f["AU88"]["volume"].tolist()))
    # the fault such a file holds: the morning auction after the holiday was overwritten
    assert gold[AFTER_HOLIDAY] == 5900 and 6235 not in gold.values()


def test_a_calendar_keyed_file_is_fetched_anew(host_env, bundle, sample_data, service):
    write_calendar_keyed_file(bundle, sample_data)
    src = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
    host_env.set_data_source(src)
    assert_volumes_of_trading_days(src, sample_data)
    assert (bundle / MARKER).exists()
    # a later store keeps the file it finds beside the marker
    fetched = len(kt.calls("get_open_auction_info"))
    later = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
    host_env.set_data_source(later)
    assert_volumes_of_trading_days(later, sample_data)
    assert len(kt.calls("get_open_auction_info")) == fetched + 1  # the probe only


# What the children run: a backtest data source over the bundle, asked for an
# instrument's auction volume the evening before 2025-10-10.
AUCTION_VOLUME = textwrap.dedent("""
    def auction_volume(bundle, minbar, sample, order_book_id):
        import datetime
        import korvoc
        from travik.environment import Environment
        from travik_mod_morvane_data.data_sources import BundleDataSource

        korvoc.use_dataset(sample)
        env = Environment({"base": {"run_type": "BACKTEST", "frequency": "1m", "data_bundle_path": bundle,
                                    "future_info": {}, "accounts": {"STOCK": 1}}, "mod": {}})
        env.korvoc_init = True
        src = BundleDataSource(bundle, minbar, None)
        env.set_data_source(src)
        instrument = src.get_instruments([order_book_id])[0]
        return src.get_open_auction_bar(instrument, datetime.datetime(2025, 10, 9, 21, 5))["volume"]
""")

KILLED = AUCTION_VOLUME + textwrap.dedent("""
    import os, signal, sys
    import h5py

    bundle, minbar, sample, kill_at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    steps = []

    def step(name):
        steps.append(name)
        if len(steps) == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    remove, open_fd, open_file = os.remove, os.open, h5py.File.__init__

    def removing(path, *args, **kwargs):
        step("remove " + os.path.basename(path))
        return remove(path, *args, **kwargs)

    def opening(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and not path.endswith(".lock"):
            step("create " + os.path.basename(path))
        return open_fd(path, flags, *args, **kwargs)

    def h5_opening(self, name, mode="r", *args, **kwargs):
        if mode != "r":
            step("h5 " + mode)
        open_file(self, name, mode, *args, **kwargs)

    os.remove, os.open, h5py.File.__init__ = removing, opening, h5_opening
    auction_volume(bundle, minbar, sample, "AU88")
    print(", ".join(steps))
""")


def test_a_rebuild_killed_before_any_write_leaves_right_volumes(host_env, bundle, sample_data, service, tmp_path):
    write_calendar_keyed_file(bundle, sample_data)
    old = tmp_path / "old.h5"
    shutil.copyfile(bundle / FILE, old)
    for kill_at in range(1, 10):
        shutil.copyfile(old, bundle / FILE)
        if (bundle / MARKER).exists():
            os.remove(bundle / MARKER)
        child = subprocess.run([sys.executable, "-c", KILLED, str(bundle), str(sample_data / "minbar"),
                                str(sample_data), str(kill_at)], capture_output=True, text=True)
        if child.returncode == 0:
            break
        assert child.returncode == -signal.SIGKILL, child.stderr
        src = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
        host_env.set_data_source(src)
        assert_volumes_of_trading_days(src, sample_data)
    assert child.stdout.strip() == "remove {}, create {}, h5 a".format(FILE, MARKER)
    assert kill_at == 4


STRACE = usable_strace()
needs_strace = pytest.mark.skipif(STRACE is None, reason="strace is not installed or cannot trace here")

# A run asking one instrument's auction bar of a day, for the store to fetch and file it; with
# a go file, it first waits for that file (or makes it, when it is the slowed one).
ASK = AUCTION_VOLUME + textwrap.dedent("""
    import os, sys, time

    bundle, minbar, sample, order_book_id, go, role = sys.argv[1:7]
    if role == "first":
        open(go, "w").close()
    elif role == "second":
        while not os.path.exists(go):
            time.sleep(0.005)
        time.sleep(0.5)  # the first is held at its removal by now
    print(auction_volume(bundle, minbar, sample, order_book_id))
""")


def ask(bundle, sample, order_book_id, prefix=(), go="-", role="-"):
    return [*prefix, sys.executable, "-c", ASK, str(bundle), str(sample / "minbar"), str(sample), order_book_id,
            str(go), role]


@needs_strace
def test_two_processes_upgrading_the_file_keep_each_others_rows(host_env, bundle, sample_data, service, tmp_path):
    write_calendar_keyed_file(bundle, sample_data)
    go = tmp_path / "go"
    # the first is held for two seconds at its removal of the old file
    slowed = [STRACE, "-qq", "-o", os.devnull, "-P", str(bundle / FILE), "-e", "trace=unlink,unlinkat",
              "-e", "inject=unlink,unlinkat:delay_enter=2000000"]
    second = subprocess.Popen(ask(bundle, sample_data, "CU88", go=go, role="second"), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    first = subprocess.Popen(ask(bundle, sample_data, "AU88", slowed, go, "first"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    for child in (first, second):
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    with h5py.File(bundle / FILE, "r") as f:
        assert sorted(f) == ["AU88", "CU88"]  # neither removed the other's rows
    src = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
    host_env.set_data_source(src)
    assert_volumes_of_trading_days(src, sample_data)


def traced_ask(bundle, sample, order_book_id, log, kill=None):
    """A run under strace, tracing the changes to the auction file and its marker."""
    cmd = [STRACE, "-qq", "-e", "signal=none", "-o", str(log), "-e", "trace=" + WRITE_CALLS,
           "-P", str(bundle / FILE), "-P", str(bundle / MARKER)]
    if kill:
        cmd += ["-e", "inject={}:signal=KILL:when={}".format(*kill)]
    return subprocess.run(ask(bundle, sample, order_book_id, cmd), capture_output=True, text=True, timeout=120)


@needs_strace
@pytest.mark.parametrize("upgrade", [True, False])
def test_a_run_killed_before_any_disk_write_of_the_auction_file_leaves_right_volumes(
        host_env, bundle, sample_data, service, tmp_path, caplog, upgrade):
    log = tmp_path / "strace.log"
    if upgrade:  # the rebuild of a calendar-keyed file
        write_calendar_keyed_file(bundle, sample_data)
    else:  # a second instrument into a file of the first
        assert traced_ask(bundle, sample_data, "CU88", log).returncode == 0
    saved = tmp_path / "saved"
    shutil.copytree(bundle, saved)

    def lay_out():
        shutil.rmtree(bundle)
        shutil.copytree(saved, bundle)

    whole = traced_ask(bundle, sample_data, "AU88", log)
    assert whole.returncode == 0, whole.stderr
    changes = disk_changes(log)
    assert len(changes) >= 5
    for kill in changes:
        lay_out()
        child = traced_ask(bundle, sample_data, "AU88", log, kill)
        assert child.returncode == -signal.SIGKILL, (kill, child.stderr)
        src = BundleDataSource(str(bundle), str(sample_data / "minbar"), None)
        host_env.set_data_source(src)
        assert_volumes_of_trading_days(src, sample_data)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings and all("is fetched anew" in w and FILE + ".damaged" in w for w in warnings)


STRATEGY = textwrap.dedent("""
    from travik.environment import Environment

    def open_auction(context, bar_dict):
        trading_day = Environment.get_instance().trading_dt.date()
        for order_book_id in context.universe:
            bar = bar_dict[order_book_id]
            print("auction", trading_day, context.now.isoformat(), order_book_id, repr(float(bar.open)), repr(float(bar.volume)))
""")


def test_a_minute_backtest_with_night_futures_sees_each_days_auction(bundle, sample_data, tmp_path):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(STRATEGY)
    config = tmp_path / "config.json"
    config.write_text(json.dumps({
        "base": {"run_type": "BACKTEST", "frequency": "1m", "start_date": "2025-10-09", "end_date": "2025-10-10",
                 "universe": NIGHT + DAY, "accounts": {"STOCK": 1000000, "FUTURE": 1000000},
                 "data_bundle_path": str(bundle), "future_info": {}},
        "mod": {"morvane_data": {"h5_minbar_path": str(sample_data / "minbar"),
                                 "h5_tick_path": str(sample_data / "ticks"), "tick_type": "h5"}}}))
    run = subprocess.run([sys.executable, "-m", "travik", "run", str(strategy), "--config", str(config)],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, KORVOC_DATA_DIR=str(sample_data)))
    assert run.returncode == 0, run.stderr
    lines = [line.split()[1:] for line in run.stdout.splitlines() if line.startswith("auction ")]
    assert len(lines) == 2 * len(NIGHT + DAY)
    events = {(day, when) for day, when, *_ in lines}
    # after the holiday the day opens in the morning; the next day opens the evening before
    assert sorted(events) == [("2025-10-09", "2025-10-09T09:00:00"), ("2025-10-10", "2025-10-09T21:00:00")]
    for day, _, order_book_id, opening, volume in lines:
        date = int(day.replace("-", ""))
        assert float(volume) == service_volumes(sample_data, order_book_id)[date], (day, order_book_id)
        assert float(opening) == day_opens(sample_data, order_book_id)[date]
