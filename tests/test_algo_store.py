"""Algorithm-bar store: minute files written with h5py, algorithm-bar files under a real file lock."""
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import filelock
import h5py
import numpy as np
import pandas as pd
import pytest
from helpers import WRITE_CALLS, disk_changes, usable_strace

from travik_mod_morvane_data.data_sources import history_depot
from travik_mod_morvane_data.data_sources.history_depot import AlgoStore

RECORD = np.dtype([("date", "<u4"), ("VWAP", "<f8"), ("TWAP", "<f8"), ("volume", "<u8")])
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("volume", "<f8"), ("total_turnover", "<f8")])
DAYS = [20240102, 20240103, 20240104]


class Ins:
    def __init__(self, order_book_id, contract_multiplier=1.0):
        self.order_book_id = order_book_id
        self.contract_multiplier = contract_multiplier


def clock(start="09:25", end="10:10"):
    stamps = pd.date_range("2000-01-01 " + start, "2000-01-01 " + end, freq="1min")
    return [t.hour * 10000 + t.minute * 100 for t in stamps]


def day_bars(day, times=None, seed=0, calendar_day=None):
    times = clock() if times is None else times
    rng = np.random.default_rng(seed + day % 100)
    bars = np.zeros(len(times), BAR)
    bars["datetime"] = np.uint64(calendar_day or day) * 1000000 + np.array(times, np.uint64)
    bars["close"] = np.round(10 + rng.random(len(times)), 2)
    bars["high"] = bars["close"] + 0.05
    bars["low"] = bars["close"] - 0.05
    bars["volume"] = rng.integers(100, 1000, len(times))
    bars["total_turnover"] = bars["volume"] * bars["close"]
    return bars


def write_minutes(path, blocks):
    """blocks: list of (trading date, bars)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    index = np.zeros(len(blocks), [("date", "<u4"), ("line_no", "<u4")])
    line = 0
    for k, (day, bars) in enumerate(blocks):
        index[k] = (day, line)
        line += len(bars)
    data = np.concatenate([b for _, b in blocks]) if blocks else np.zeros(0, BAR)
    with h5py.File(path, "w") as f:
        f.create_dataset("index", data=index)
        f.create_dataset("data", data=data)
    return path


def expected_records(blocks, start, end, multiplier=1.0):
    """The straightforward pandas computation of the same records."""
    rows = []
    for day, bars in blocks:
        df = pd.DataFrame(bars)
        base = df["datetime"] // 1000000 * 1000000
        w = df[(df["datetime"] >= base + start * 100) & (df["datetime"] <= base + end * 100)]
        if len(w) == 0:
            rows.append((day, np.nan, np.nan, 0))
            continue
        if (w["high"] == w["low"]).all() and w["high"].nunique() == 1:
            vwap = w["high"].iloc[0]
        else:
            vwap = w["total_turnover"].sum() / w["volume"].sum() / multiplier
        rows.append((day, vwap, w["close"].mean(), int(w["volume"].sum())))
    return np.array(rows, RECORD)


@pytest.fixture
def folders(tmp_path):
    return str(tmp_path / "algo"), str(tmp_path / "minbar")


def make(folders, oid="A.XSHE", blocks=None, sub="x"):
    blocks = blocks if blocks is not None else [(d, day_bars(d)) for d in DAYS]
    write_minutes(os.path.join(folders[1], sub, oid + ".h5"), blocks)
    return blocks


def test_first_request_creates_the_window_file(folders, caplog):
    blocks = make(folders)
    store = AlgoStore(*folders)
    with caplog.at_level(logging.INFO, logger="user_system_log"):
        bars = store.get_bars(Ins("A.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    assert store._get_algo_file_path(930, 1000) == path
    assert os.path.exists(path) and os.path.exists(path + ".lock")
    assert bars.dtype == RECORD and bars.dtype.itemsize == 28
    assert bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()
    assert [r.getMessage() for r in caplog.records] == ["正在计算算法单数据，请稍后（A.XSHE）."]
    with h5py.File(path, "r") as f:
        ds = f["A.XSHE"]
        assert ds.compression == "gzip" and ds.compression_opts == 9 and not ds.shuffle
        assert ds.maxshape == (None,) and ds.chunks is not None


def test_window_bounds_are_inclusive(folders):
    times = [929, 930, 1000, 1001]
    bars = day_bars(20240102, times=[t * 100 for t in times])
    bars["volume"] = [1, 10, 100, 1000]
    make(folders, blocks=[(20240102, bars)])
    got = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert got["volume"][0] == 110 and got["TWAP"][0] == pytest.approx(bars["close"][1:3].mean())


def test_memoised_result_needs_no_file(folders):
    make(folders)
    store = AlgoStore(*folders)
    ins = Ins("A.XSHE")
    first = store.get_bars(ins, 930, 1000)
    for name in os.listdir(folders[0]):
        os.remove(os.path.join(folders[0], name))
    assert store.get_bars(ins, 930, 1000) is first
    assert AlgoStore.get_bars.cache_info().maxsize == 1024


def test_up_to_date_dataset_is_only_read(folders, caplog):
    make(folders)
    AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    before = os.stat(path).st_mtime_ns
    store = AlgoStore(*folders)
    assert store._get_update_start_date("A.XSHE", 930, 1000) is None
    with caplog.at_level(logging.INFO, logger="user_system_log"):
        store.get_bars(Ins("A.XSHE"), 930, 1000)
    assert not caplog.records and os.stat(path).st_mtime_ns == before


def test_new_minute_days_are_appended(folders):
    blocks = make(folders)
    AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    with h5py.File(path, "a") as f:  # mark the stored rows: they must not be recomputed
        f["A.XSHE"][0:3, "TWAP"] = [-1.0, -2.0, -3.0]
    more = blocks + [(20240105, day_bars(20240105)), (20240108, day_bars(20240108))]
    make(folders, blocks=more)
    store = AlgoStore(*folders)
    assert store._get_update_start_date("A.XSHE", 930, 1000) == 20240105
    bars = store.get_bars(Ins("A.XSHE"), 930, 1000)
    assert list(bars["date"]) == [d for d, _ in more]
    assert list(bars["TWAP"][:3]) == [-1.0, -2.0, -3.0]
    assert bars[3:].tobytes() == expected_records(more[3:], 930, 1000).tobytes()
    with h5py.File(path, "r") as f:
        assert f["A.XSHE"].compression_opts == 9 and f["A.XSHE"].maxshape == (None,)


def test_count_mismatch_rebuilds_the_dataset(folders):
    blocks = make(folders)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    os.makedirs(folders[0])
    stale = np.array([(20240102, 1.0, 1.0, 1), (20240104, 1.0, 1.0, 1)], RECORD)  # a day missing
    with h5py.File(path, "w") as f:
        f.create_dataset("A.XSHE", data=stale, chunks=True, maxshape=(None,))
    store = AlgoStore(*folders)
    assert store._get_update_start_date("A.XSHE", 930, 1000) == 20240102
    bars = store.get_bars(Ins("A.XSHE"), 930, 1000)
    assert bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()


@pytest.mark.parametrize("stored, decision", [
    ([20240102, 20240103, 20240104], None),
    ([20240102, 20240103], 20240104),
    ([20240102, 20240104], 20240102),
    ([], 20240102),
])
def test_decision(folders, stored, decision):
    make(folders)
    os.makedirs(folders[0])
    with h5py.File(os.path.join(folders[0], "algo_930_1000.h5"), "w") as f:
        f.create_dataset("A.XSHE", data=np.array([(d, 1.0, 1.0, 1) for d in stored], RECORD), maxshape=(None,))
    assert AlgoStore(*folders)._get_update_start_date("A.XSHE", 930, 1000) == decision


def test_stored_last_day_that_is_no_minute_day_rebuilds(folders):
    # same count up to the last stored day, but that day is not in the minute index
    make(folders, blocks=[(d, day_bars(d)) for d in (20240102, 20240104, 20240105)])
    os.makedirs(folders[0])
    with h5py.File(os.path.join(folders[0], "algo_930_1000.h5"), "w") as f:
        f.create_dataset("A.XSHE", data=np.array([(20240103, 1.0, 1.0, 1)], RECORD), maxshape=(None,))
    assert AlgoStore(*folders)._get_update_start_date("A.XSHE", 930, 1000) == 20240102


def test_get_bars_goes_through_a_subclass_s_decision_and_update(folders):
    blocks = make(folders)
    calls = []

    class Traced(AlgoStore):
        def _get_update_start_date(self, order_book_id, start_min, end_min):
            calls.append("decide")
            return super()._get_update_start_date(order_book_id, start_min, end_min)

        def _update(self, instrument, start_min, end_min, update_start_date):
            calls.append(update_start_date)
            return super()._update(instrument, start_min, end_min, update_start_date)

    bars = Traced(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert calls == ["decide", DAYS[0]] and bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()
    calls.clear()
    Traced(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert calls == ["decide"]

    class Later(AlgoStore):
        def _get_update_start_date(self, order_book_id, start_min, end_min):
            return DAYS[1]

    os.remove(os.path.join(folders[0], "algo_930_1000.h5"))
    assert list(Later(*folders).get_bars(Ins("A.XSHE"), 930, 1000)["date"]) == DAYS[1:]


# The instance first: a changed class never takes the shortcut again.
@pytest.mark.parametrize("target", ["instance", "class"])
def test_get_bars_goes_through_steps_replaced_on_the_class_or_instance(folders, monkeypatch, target):
    blocks = make(folders)
    calls = []
    store = AlgoStore(*folders)
    decide, update = AlgoStore._get_update_start_date, AlgoStore._update

    def traced_decide(self, *args):
        calls.append("decide")
        return decide(self, *args)

    def traced_update(self, instrument, start_min, end_min, update_start_date):
        calls.append(update_start_date)
        return update(self, instrument, start_min, end_min, update_start_date)

    if target == "class":
        monkeypatch.setattr(AlgoStore, "_get_update_start_date", traced_decide)
        monkeypatch.setattr(AlgoStore, "_update", traced_update)
    else:
        store._get_update_start_date = types.MethodType(traced_decide, store)
        store._update = types.MethodType(traced_update, store)
    bars = store.get_bars(Ins("A.XSHE"), 930, 1000)
    assert calls == ["decide", DAYS[0]] and bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()


def test_missing_minute_file(folders):
    write_minutes(os.path.join(folders[1], "B.XSHE-sample.h5"), [(20240102, day_bars(20240102))])
    make(folders)
    store = AlgoStore(*folders)
    assert "B.XSHE" not in store._file_map and "B.XSHE-sample" in store._file_map
    os.remove(store._file_map["A.XSHE"])
    for oid in ("B.XSHE", "A.XSHE"):
        with pytest.raises(RuntimeError) as info:
            store.get_bars(Ins(oid), 930, 1000)
        assert str(info.value) == "算法单异常：分钟线数据不存在，请更新数据 brunvik update-data --minbar " + oid
    assert not os.path.exists(os.path.join(folders[0], "algo_930_1000.h5.lock"))


def test_instruments_share_the_window_file(folders):
    make(folders, "A.XSHE")
    make(folders, "B.XSHE", sub="y/z")
    store = AlgoStore(*folders)
    store.get_bars(Ins("A.XSHE"), 930, 1000)
    store.get_bars(Ins("B.XSHE"), 930, 1000)
    store.get_bars(Ins("B.XSHE"), 930, 945)
    assert sorted(os.listdir(folders[0])) == ["algo_930_1000.h5", "algo_930_1000.h5.lock",
                                               "algo_930_945.h5", "algo_930_945.h5.lock"]
    with h5py.File(os.path.join(folders[0], "algo_930_1000.h5"), "r") as f:
        assert sorted(f) == ["A.XSHE", "B.XSHE"]


def test_window_without_bars(folders):
    make(folders, "A.XSHE")
    make(folders, "N.XSHE", blocks=[(20240102, day_bars(20240102, times=[203000]))])
    store = AlgoStore(*folders)
    path = os.path.join(folders[0], "algo_1000_930.h5")
    with pytest.raises(OSError) as info:
        store.get_bars(Ins("A.XSHE"), 1000, 930)  # start after end selects no bar
    assert str(info.value) == "算法单文件更新失败，请检查文件是否被占用: " + path
    assert isinstance(info.value.__cause__, OSError) and not os.path.exists(path)
    store.get_bars(Ins("N.XSHE"), 2000, 2100)
    with pytest.raises(KeyError):  # the file exists now, without a dataset for A
        store.get_bars(Ins("A.XSHE"), 2000, 2100)


def test_day_without_window_bars_and_vwap_rules(folders):
    flat = day_bars(20240102)
    flat["high"] = flat["low"] = 10.5
    flat["total_turnover"] = flat["volume"] * 10.4999  # the turnover quotient misses the limit price
    two = day_bars(20240103)
    two["high"] = two["low"] = np.where(np.arange(len(two)) % 2, 10.0, 11.0)
    afternoon = day_bars(20240104, times=[1400 * 100, 1401 * 100])
    blocks = [(20240102, flat), (20240103, two), (20240104, afternoon)]
    make(folders, blocks=blocks)
    bars = AlgoStore(*folders).get_bars(Ins("A.XSHE", 1.0), 930, 1000)
    assert bars["VWAP"][0] == 10.5
    w = pd.DataFrame(two).iloc[5:36]
    assert bars["VWAP"][1] == w["total_turnover"].sum() / w["volume"].sum()
    assert np.isnan(bars["VWAP"][2]) and np.isnan(bars["TWAP"][2]) and bars["volume"][2] == 0


def test_futures_multiplier(folders):
    bars = day_bars(20240102, times=[93000, 94000])
    bars["volume"] = [20, 30]
    bars["total_turnover"] = [800000, 1200000]
    make(folders, "RB2405", blocks=[(20240102, bars)])
    got = AlgoStore(*folders).get_bars(Ins("RB2405", 10), 930, 1000)
    assert got["VWAP"][0] == 4000.0 and got["volume"][0] == 50 and got.dtype["volume"] == np.dtype("<u8")


def test_night_bars_count_to_their_trading_day(folders):
    # trading day 20240103 starts with night bars stamped on 20240102
    night = day_bars(20240103, times=[210000, 210100, 225900], calendar_day=20240102)
    night["volume"] = [1, 2, 4]
    day = day_bars(20240103, times=[90100, 230000])
    day["volume"] = [8, 16]
    first = day_bars(20240102, times=[90100])
    first["volume"] = [32]
    make(folders, "RB2405", blocks=[(20240102, first), (20240103, np.concatenate([night, day]))])
    got = AlgoStore(*folders).get_bars(Ins("RB2405"), 2100, 2300)
    assert list(got["date"]) == [20240102, 20240103]
    assert list(got["volume"]) == [0, 1 + 2 + 4 + 16]


def test_rows_left_by_a_resize_without_its_write_are_replaced(folders):
    blocks = make(folders)
    AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    with h5py.File(path, "a") as f:  # what an append stopped after its resize leaves: rows dated 0
        f["A.XSHE"].resize(6, axis=0)
    bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()
    with h5py.File(path, "r") as f:
        assert f["A.XSHE"].shape == (3,) and f["A.XSHE"].compression_opts == 9


INTERRUPTED = textwrap.dedent("""
    import os, signal, sys
    import h5py
    from travik_mod_morvane_data.data_sources.history_depot import AlgoStore

    signal.signal(signal.SIGINT, signal.default_int_handler)  # a shell's background job starts with it ignored
    owner, name = {"write": (h5py.Dataset, "__setitem__"), "create": (h5py.Group, "create_dataset")}[sys.argv[3]]
    original = getattr(owner, name)

    def interrupted(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C, delivered before the call
        return original(*args, **kwargs)

    setattr(owner, name, interrupted)

    class Ins:
        order_book_id, contract_multiplier = "A.XSHE", 1.0

    AlgoStore(sys.argv[1], sys.argv[2]).get_bars(Ins(), 930, 1000)
""")


def test_interrupted_writes_leave_one_correct_copy_for_the_next_run(folders):
    blocks = make(folders)
    AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    more = blocks + [(20240105, day_bars(20240105)), (20240108, day_bars(20240108))]
    make(folders, blocks=more)
    path = os.path.join(folders[0], "algo_930_1000.h5")

    def stored():
        with h5py.File(path, "r") as f:
            return f["A.XSHE"][()] if "A.XSHE" in f else None

    # Interrupted between the append's resize and its write: two rows dated 0.
    child = subprocess.run([sys.executable, "-c", INTERRUPTED, *folders, "write"], capture_output=True, text=True)
    assert "KeyboardInterrupt" in child.stderr
    assert list(stored()["date"]) == [d for d, _ in blocks] + [0, 0]
    # The rebuild that follows, interrupted between deleting and creating: no dataset.
    child = subprocess.run([sys.executable, "-c", INTERRUPTED, *folders, "create"], capture_output=True, text=True)
    assert "KeyboardInterrupt" in child.stderr
    assert stored() is None
    bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert bars.tobytes() == stored().tobytes() == expected_records(more, 930, 1000).tobytes()


KILLED = textwrap.dedent("""
    import os, signal, sys
    import h5py
    from travik_mod_morvane_data.data_sources.history_depot import AlgoStore

    kill_at, steps = int(sys.argv[3]), []

    def step(name):
        steps.append(name)
        if len(steps) == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    def counted(owner, name, when=lambda f: True):
        original = getattr(owner, name)

        def call(self, *args, **kwargs):
            if when(self):
                step(name)
            return original(self, *args, **kwargs)

        setattr(owner, name, call)

    open_file = h5py.File.__init__

    def opened(self, name, mode="r", *args, **kwargs):
        if mode != "r":
            step("open " + mode)
        open_file(self, name, mode, *args, **kwargs)

    h5py.File.__init__ = opened
    counted(h5py.File, "close", lambda f: bool(f.id.valid) and f.mode == "r+")
    for owner, name in [(h5py.Group, "__delitem__"), (h5py.Group, "create_dataset"),
                        (h5py.Dataset, "resize"), (h5py.Dataset, "__setitem__")]:
        counted(owner, name)

    class Ins:
        order_book_id, contract_multiplier = "A.XSHE", 1.0

    AlgoStore(sys.argv[1], sys.argv[2]).get_bars(Ins(), 930, 1000)
    print(", ".join(steps))
""")


@pytest.mark.parametrize("write, steps", [
    ("create", "open w, create_dataset, close"),
    ("append", "open r+, resize, __setitem__, close"),
    ("replace", "open r+, __delitem__, create_dataset, close"),
])
def test_a_writer_killed_at_any_step_leaves_the_next_run_one_correct_copy(folders, write, steps):
    path = os.path.join(folders[0], "algo_930_1000.h5")
    blocks = make(folders)
    if write != "create":
        AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
        stored = path + ".stored"
        os.replace(path, stored)
        extra = (20240105, day_bars(20240105)) if write == "append" else (20231229, day_bars(20231229))
        blocks = sorted(blocks + [extra], key=lambda b: b[0])
        make(folders, blocks=blocks)
    expected = expected_records(blocks, 930, 1000).tobytes()
    for kill_at in range(1, 10):
        if write != "create":
            shutil.copyfile(stored, path)
        elif os.path.exists(path):
            os.remove(path)
        child = subprocess.run([sys.executable, "-c", KILLED, *folders, str(kill_at)], capture_output=True, text=True)
        if child.returncode == 0:
            break
        assert child.returncode == -signal.SIGKILL, child.stderr
        lock = filelock.FileLock(path + ".lock")  # the killed holder's lock went with it
        lock.acquire(timeout=5)
        lock.release()
        assert AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000).tobytes() == expected, kill_at
        with h5py.File(path, "r") as f:
            assert f["A.XSHE"][()].tobytes() == expected and f["A.XSHE"].compression_opts == 9
    assert child.stdout.strip() == steps
    assert kill_at == len(steps.split(", ")) + 1


@pytest.mark.parametrize("damage", ["not hdf5", "truncated"])
def test_a_window_file_that_cannot_be_read_is_set_aside_and_computed_anew(folders, damage, caplog):
    blocks = make(folders)
    make(folders, "B.XSHE")
    AlgoStore(*folders).get_bars(Ins("B.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    with open(path, "r+b") as f:
        if damage == "not hdf5":
            f.write(b"\0" * 64)
        else:
            f.truncate(os.path.getsize(path) // 2)
    with caplog.at_level(logging.WARNING, logger="user_system_log"):
        bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()
    assert os.path.exists(path + ".damaged") and path + ".damaged" in caplog.text
    assert len(AlgoStore(*folders).get_bars(Ins("B.XSHE"), 930, 1000)) == 3


def test_a_file_left_with_its_marker_is_set_aside_with_a_warning(folders, caplog):
    blocks = make(folders)
    AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    assert not os.path.exists(path + ".writing")
    open(path + ".writing", "w").close()  # a writer killed after its last write, before the marker went
    with caplog.at_level(logging.WARNING, logger="user_system_log"):
        bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()
    warning = "算法单文件上次写入未完成，已移至 {}.damaged 并重新计算.".format(path)
    assert [r.getMessage() for r in caplog.records] == [warning]
    assert not os.path.exists(path + ".writing") and os.path.exists(path + ".damaged")


HOLD_OPEN = textwrap.dedent("""
    import os, sys, time, h5py
    with h5py.File(sys.argv[1], "a"):
        open(sys.argv[2], "w").close()
        while not os.path.exists(sys.argv[3]):
            time.sleep(0.01)
""")


@pytest.mark.skipif(os.environ.get("HDF5_USE_FILE_LOCKING", "").upper() == "FALSE",
                    reason="HDF5 takes no file locks here")
def test_a_window_file_held_open_by_another_program_is_reported_and_kept(folders, tmp_path):
    make(folders)
    AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    held, release = str(tmp_path / "held"), str(tmp_path / "release")
    child = subprocess.Popen([sys.executable, "-c", HOLD_OPEN, path, held, release])
    try:
        while not os.path.exists(held):
            assert child.poll() is None
            time.sleep(0.01)
        with pytest.raises(OSError, match="algo_930_1000.h5$") as info:
            AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
        assert info.value.__cause__.errno is not None and not os.path.exists(path + ".damaged")
        assert not os.path.exists(path + ".writing")  # the refused open wrote nothing
    finally:
        open(release, "w").close()
        child.wait(30)
    assert len(AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)) == 3


def test_append_keeps_rows_and_creation_parameters(tmp_path):
    with h5py.File(tmp_path / "f.h5", "w") as f:
        ds = f.create_dataset("X", data=np.array([(i, 1.0, 1.0, i) for i in range(10)], RECORD),
                              chunks=True, compression=9, shuffle=False, maxshape=(None,))
        AlgoStore._append(ds, np.array([(i, 2.0, 2.0, i) for i in range(10, 13)], RECORD))
        assert ds.shape == (13,) and list(ds["date"]) == list(range(13))
        assert ds.compression_opts == 9 and ds.maxshape == (None,)


def test_update_arguments(folders):
    make(folders)
    store = AlgoStore(*folders)
    with pytest.raises(TypeError):
        store._update(Ins("A.XSHE"), 930, 1000, "20240102")
    assert store._update(Ins("NONE"), 930, 1000, 20240102) is None
    store._update(Ins("A.XSHE"), 930, 1000, 20240103.0)
    with h5py.File(os.path.join(folders[0], "algo_930_1000.h5"), "r") as f:
        assert list(f["A.XSHE"]["date"]) == [20240103, 20240104]
    with pytest.raises(IndexError):
        store._update(Ins("A.XSHE"), 930, 1000, 20250101)


def test_update_start_date_beyond_64_bits(folders):
    make(folders)
    store = AlgoStore(*folders)
    with pytest.raises(IndexError):  # later than every index day: no kept day
        store._update(Ins("A.XSHE"), 930, 1000, 10 ** 20)
    store._update(Ins("A.XSHE"), 930, 1000, -10 ** 20)  # earlier than every day: all kept
    with h5py.File(os.path.join(folders[0], "algo_930_1000.h5"), "r") as f:
        assert list(f["A.XSHE"]["date"]) == DAYS


def test_calc_vwap():
    store = AlgoStore.__new__(AlgoStore)
    flat = pd.DataFrame({"high": [5.0, 5.0], "low": [5.0, 5.0], "total_turnover": [9.0, 1.0], "volume": [1.0, 1.0]})
    assert store._calc_vwap(flat, 1) == 5.0
    zero = pd.DataFrame({"high": [5.0, 6.0], "low": [4.0, 6.0], "total_turnover": [0.0, 0.0], "volume": [0.0, 0.0]})
    assert store._calc_vwap(zero, 2) == 0.0  # the host's safe_div for a zero volume
    with pytest.raises(TypeError):
        store._calc_vwap(zero, "ten")


def test_lock_timeout_and_os_errors_are_reported_with_the_path(folders, monkeypatch):
    make(folders)
    store = AlgoStore(*folders)

    class Busy:
        def __init__(self, path):
            self.path = path

        def __enter__(self):
            raise filelock.Timeout(self.path)

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(history_depot, "FileLock", Busy)
    with pytest.raises(OSError) as info:
        store.get_bars(Ins("A.XSHE"), 930, 1000)
    assert str(info.value).endswith("algo_930_1000.h5") and isinstance(info.value.__cause__, filelock.Timeout)


HOLD_LOCK = textwrap.dedent("""
    import os, sys, time, filelock
    lock = filelock.FileLock(sys.argv[1])
    with lock:
        open(sys.argv[2], "w").close()
        while not os.path.exists(sys.argv[3]):
            time.sleep(0.01)
""")


def test_a_second_process_holding_the_lock_makes_the_call_wait(folders, tmp_path):
    make(folders)
    store = AlgoStore(*folders)
    path = os.path.join(folders[0], "algo_930_1000.h5")
    held, release = str(tmp_path / "held"), str(tmp_path / "release")
    child = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, path + ".lock", held, release])
    try:
        while not os.path.exists(held):
            assert child.poll() is None
            time.sleep(0.01)
        result = {}
        worker = threading.Thread(target=lambda: result.setdefault("bars", store.get_bars(Ins("A.XSHE"), 930, 1000)))
        worker.start()
        worker.join(0.5)
        assert worker.is_alive() and not os.path.exists(path)
        open(release, "w").close()
        worker.join(30)
        assert not worker.is_alive() and len(result["bars"]) == 3
    finally:
        open(release, "w").close()
        child.wait(30)


COMPUTE = textwrap.dedent("""
    import sys
    from travik_mod_morvane_data.data_sources.history_depot import AlgoStore

    class Ins:
        def __init__(self, oid):
            self.order_book_id, self.contract_multiplier = oid, 1.0

    store = AlgoStore(sys.argv[1], sys.argv[2])
    for oid in sys.argv[3:]:
        print(store.get_bars(Ins(oid), 930, 1000).tobytes().hex())
""")


def test_processes_computing_the_same_window_at_once(folders):
    oids = ["S{}.XSHE".format(i) for i in range(6)]
    expected = {oid: make(folders, oid) for oid in oids}
    children = [subprocess.Popen([sys.executable, "-c", COMPUTE, *folders, *order], stdout=subprocess.PIPE, text=True)
                for order in (oids, oids[::-1], oids[2:] + oids[:2])]
    outputs = [c.communicate(timeout=120)[0].split() for c in children]
    assert all(c.returncode == 0 for c in children)
    for order, out in zip((oids, oids[::-1], oids[2:] + oids[:2]), outputs):
        for oid, hexed in zip(order, out):
            assert bytes.fromhex(hexed) == expected_records(expected[oid], 930, 1000).tobytes()
    with h5py.File(os.path.join(folders[0], "algo_930_1000.h5"), "r") as f:
        assert all(f[oid].shape == (3,) for oid in oids)


def test_last_index_day_without_bars(folders):
    # the last day's first line is the end of "data": a day without bars, not a failure
    blocks = [(20240102, day_bars(20240102)), (20240103, np.zeros(0, BAR))]
    make(folders, blocks=blocks)
    bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert list(bars["date"]) == [20240102, 20240103]
    assert np.isnan(bars["VWAP"][1]) and bars["volume"][1] == 0


def test_a_day_whose_bars_lie_in_two_blocks_is_aggregated_over_both(folders):
    # an index naming one day twice: its bars are both blocks, in row order
    first, middle, last = day_bars(20240102, seed=1), day_bars(20240103), day_bars(20240102, seed=2)
    make(folders, blocks=[(20240102, first), (20240103, middle), (20240102, last)])
    bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    joined = expected_records([(20240102, np.concatenate([first, last]))], 930, 1000)
    expected = np.concatenate([joined, expected_records([(20240103, middle)], 930, 1000), joined])
    assert bars.tobytes() == expected.tobytes()


def test_index_day_without_bars_between_two_days(folders):
    # the empty day shares its first line with the next day, whose date wins for those bars
    blocks = [(20240102, day_bars(20240102)), (20240103, np.zeros(0, BAR)), (20240104, day_bars(20240104))]
    make(folders, blocks=blocks)
    bars = AlgoStore(*folders).get_bars(Ins("A.XSHE"), 930, 1000)
    assert bars.tobytes() == expected_records(blocks, 930, 1000).tobytes()
    assert np.isnan(bars["VWAP"][1]) and bars["volume"][1] == 0 and bars["volume"][2] > 0


# Kills and a full disk at the real disk writes: strace stops the child at
# each change it makes to the window file or its marker and kills it before
# the change is made, or fails it.
STRACE = usable_strace()
SMALL_DAY = [93000 + 100 * k for k in range(0, 40, 4)]
KILL_IDS = ["S0.XSHE", "S2.XSHE", "S3.XSHE", "S1.XSHE"]  # the killed writer's S1 is asked last


def minute_state(root, name, days):
    """One folder of minute files for the instruments: `days` trading days each."""
    folder = os.path.join(root, name)
    blocks = {}
    for k, oid in enumerate(KILL_IDS):
        blocks[oid] = [(d, day_bars(d, times=SMALL_DAY, seed=k)) for d in days]
        if k == 0:  # rows that compress to almost nothing fit in the space of another's chunk
            for _, bars in blocks[oid]:
                bars["close"] = bars["high"] = bars["low"] = 10.0
                bars["volume"], bars["total_turnover"] = 100.0, 1000.0
        write_minutes(os.path.join(folder, oid + ".h5"), blocks[oid])
    return folder, {oid: expected_records(b, 930, 1000).tobytes() for oid, b in blocks.items()}


@pytest.fixture(scope="module")
def states(tmp_path_factory):
    """A: 300 days; B: A and 20 days more; C: A without its 151st day."""
    root = str(tmp_path_factory.mktemp("minute_states"))
    days = [int(d.strftime("%Y%m%d")) for d in pd.bdate_range("2024-01-02", periods=320)]
    return {"A": minute_state(root, "A", days[:300]), "B": minute_state(root, "B", days),
            "C": minute_state(root, "C", days[:150] + days[151:300])}


def traced_run(algo, minutes, oids, log, kill=None, fault=None):
    """A child computing `oids` under strace; kill = (syscall, n): SIGKILL before the n-th such change;
    fault: an injection of strace's, such as "pwrite64:error=ENOSPC:when=3+"."""
    path = os.path.join(algo, "algo_930_1000.h5")
    cmd = [STRACE, "-qq", "-e", "signal=none", "-o", log, "-e", "trace=" + WRITE_CALLS,
           "-P", path, "-P", path + ".writing"]
    if kill:
        fault = "{}:signal=KILL:when={}".format(*kill)
    if fault:
        cmd += ["-e", "inject=" + fault]
    return subprocess.run(cmd + [sys.executable, "-c", COMPUTE, algo, minutes, *oids], capture_output=True, text=True)


def assert_fresh(algo, state):
    """Every instrument's answer, from a new store, is the fresh computation of the minute state."""
    minutes, expected = state
    store = AlgoStore(algo, minutes)
    for oid in KILL_IDS:
        assert store.get_bars(Ins(oid), 930, 1000).tobytes() == expected[oid], oid


def window_layout(states, tmp_path, stored_on, interrupted=False):
    """The algorithm-bar folder, its window file, and lay_out(), which puts back the file computed
    on the state `stored_on` (no file for None), with the marker an interrupted writer left."""
    algo = str(tmp_path / "algo")
    path = os.path.join(algo, "algo_930_1000.h5")
    saved = str(tmp_path / "saved.h5")
    if stored_on:
        assert_fresh(algo, states[stored_on])
        shutil.copyfile(path, saved)

    def lay_out():
        shutil.rmtree(algo, ignore_errors=True)
        os.makedirs(algo)
        if stored_on:
            shutil.copyfile(saved, path)
        if interrupted:
            open(path + ".writing", "w").close()

    lay_out()
    return algo, path, lay_out


# operation: (state the window file was computed on, or None for no file;
# state the killed child computes S1 on; whether an earlier writer left its
# marker, so that the child first sets the file aside)
KILL_SWEEP = {"create": (None, "A", False), "append": ("A", "B", False), "replace": ("B", "A", False),
              "set aside": ("A", "B", True)}


@pytest.mark.skipif(STRACE is None, reason="strace is not installed or cannot trace here: scripts/test installs it")
@pytest.mark.parametrize("operation, followed_by", [
    ("create", "B"), ("append", "B"), ("append", "C"), ("replace", "B"), ("replace", "C"), ("set aside", "C")])
def test_a_writer_killed_before_any_of_its_disk_writes_never_leaves_a_wrong_row(states, tmp_path, operation,
                                                                                   followed_by):
    stored_on, computed_on, interrupted = KILL_SWEEP[operation]
    algo, path, lay_out = window_layout(states, tmp_path, stored_on, interrupted)
    log = str(tmp_path / "strace.log")
    whole = traced_run(algo, states[computed_on][0], ["S1.XSHE"], log)
    assert whole.returncode == 0, whole.stderr
    changes = disk_changes(log)
    # the marker made first and removed last, around the file's writes
    assert changes[-1][0] == "unlink" and len(changes) >= 5
    assert changes[0][0] == "openat" or interrupted and changes[0][0].startswith("rename")
    assert bytes.fromhex(whole.stdout.split()[0]) == states[computed_on][1]["S1.XSHE"]
    for kill in changes:
        lay_out()
        child = traced_run(algo, states[computed_on][0], ["S1.XSHE"], log, kill)
        assert child.returncode == -signal.SIGKILL and not child.stdout, (kill, child.stderr)
        assert_fresh(algo, states[followed_by])


@pytest.mark.skipif(STRACE is None, reason="strace is not installed or cannot trace here: scripts/test installs it")
@pytest.mark.parametrize("operation, followed_by", [("create", "A"), ("append", "B"), ("replace", "C")])
def test_a_full_disk_at_any_write_is_a_clear_error_and_leaves_no_wrong_row(states, tmp_path, operation, followed_by):
    stored_on, computed_on, _ = KILL_SWEEP[operation]
    algo, path, lay_out = window_layout(states, tmp_path, stored_on)
    log = str(tmp_path / "strace.log")
    assert traced_run(algo, states[computed_on][0], ["S1.XSHE"], log).returncode == 0
    writes = sum(1 for name, _ in disk_changes(log) if name == "pwrite64")
    assert writes >= 3
    # the disk full at one write, and from one write on
    for when in [str(n) for n in range(1, writes + 1)] + ["{}+".format(n) for n in range(1, writes + 1)]:
        lay_out()
        child = traced_run(algo, states[computed_on][0], ["S1.XSHE"], log, fault="pwrite64:error=ENOSPC:when=" + when)
        if child.returncode == 0:  # the retry after setting the half-written file aside found room
            assert not when.endswith("+") and "已移至 {}.damaged".format(path) in child.stderr
            assert bytes.fromhex(child.stdout.split()[0]) == states[computed_on][1]["S1.XSHE"]
        else:
            assert child.returncode == 1 and not child.stdout, (when, child.returncode, child.stderr)
            assert "OSError: [Errno 28] No space left on device" in child.stderr, when
            assert child.stderr.rstrip().endswith("算法单文件更新失败，请检查文件是否被占用: " + path), when
            assert os.path.exists(path + ".writing")  # the half-written file is set aside by the next run
        assert_fresh(algo, states[followed_by])


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of 256 KiB of its own, which fills for real."""
    folder = tmp_path / "algo"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    yield str(folder)
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("room", [0, 4096, 12288])
def test_a_really_full_disk_is_a_clear_error_and_the_next_run_right(states, small_disk, room):
    algo = small_disk
    filler = os.path.join(algo, "filler")
    with open(filler, "wb") as f:  # the disk full but for `room` bytes
        try:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
        except OSError:
            pass
    with open(filler, "r+b") as f:
        f.truncate(max(0, os.path.getsize(filler) - room))
    child = subprocess.run([sys.executable, "-c", COMPUTE, algo, states["A"][0], *KILL_IDS], capture_output=True,
                           text=True)
    assert child.returncode == 1, child.stderr
    assert "No space left on device" in child.stderr and "算法单文件更新失败" in child.stderr.splitlines()[-1]
    os.remove(filler)
    assert_fresh(algo, states["B"])


@pytest.mark.skipif(STRACE is None, reason="strace is not installed or cannot trace here: scripts/test installs it")
@pytest.mark.parametrize("seed", range(5))
def test_writers_killed_at_random_moments_never_leave_a_wrong_row(states, tmp_path, seed):
    rng = np.random.default_rng(seed)
    algo, log = str(tmp_path / "algo"), str(tmp_path / "strace.log")
    killed = 0
    for _ in range(4):
        state = states[str(rng.choice(["A", "B", "C"]))]
        order = [str(oid) for oid in rng.permutation(KILL_IDS)]
        call = str(rng.choice(["pwrite64", "pwrite64", "pwrite64", "openat", "unlink"]))
        child = traced_run(algo, state[0], order, log, (call, int(rng.integers(1, 12))))
        killed += child.returncode == -signal.SIGKILL
        assert child.returncode in (0, -signal.SIGKILL), child.stderr
        assert_fresh(algo, states[str(rng.choice(["A", "B", "C"]))])
    assert killed


def zero_header(f, path):
    with h5py.File(path, "r") as h5:
        at = h5py.h5o.get_info(h5["S1.XSHE"].id).addr
    f.seek(at)
    f.write(b"\0" * 64)


def garbage_in_chunk(f, path):
    with h5py.File(path, "r") as h5:
        chunk = h5["S1.XSHE"].id.get_chunk_info(0)
    f.seek(chunk.byte_offset + chunk.size // 2)
    f.write(np.random.default_rng(7).bytes(16))


def garbage_at(fraction, seed):
    def damage(f, path):
        f.seek(int(os.path.getsize(path) * fraction))
        f.write(np.random.default_rng(seed).bytes(256))
    return damage


def truncate_half(f, path):
    f.truncate(os.path.getsize(path) // 2)


@pytest.mark.parametrize("damage, set_aside", [
    (zero_header, True), (garbage_in_chunk, True), (truncate_half, True),
    (garbage_at(0.25, 1), None), (garbage_at(0.5, 2), None), (garbage_at(0.75, 3), None),
])
def test_a_damaged_window_file_is_set_aside_once_and_every_answer_is_fresh(states, tmp_path, caplog, damage,
                                                                            set_aside):
    algo = str(tmp_path / "algo")
    path = os.path.join(algo, "algo_930_1000.h5")
    assert_fresh(algo, states["A"])
    with open(path, "r+b") as f:
        damage(f, path)
    with caplog.at_level(logging.WARNING, logger="user_system_log"):
        assert_fresh(algo, states["B"])  # appends the other instruments before S1 is read
        assert_fresh(algo, states["B"])
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) <= 1 and all(path + ".damaged" in w for w in warnings)
    if set_aside:
        assert len(warnings) == 1 and os.path.exists(path + ".damaged")
