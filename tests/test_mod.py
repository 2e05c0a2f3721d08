"""MorvaneDataMod: the tick-folder move, and the wiring by run type and frequency."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import types

import pytest
from helpers import WRITE_CALLS, disk_changes, usable_strace

from travik.environment import Environment
from travik_mod_morvane_data.mod import MorvaneDataMod


class StopAfterMove(Exception):
    pass


class MoveOnlyBase:
    """config.base whose run type cannot be read: start_up stops right after the move."""

    def __init__(self, bundle):
        self.data_bundle_path = str(bundle)

    @property
    def run_type(self):
        raise StopAfterMove


def move(bundle):
    env = types.SimpleNamespace(config=types.SimpleNamespace(base=MoveOnlyBase(bundle)))
    with pytest.raises(StopAfterMove):
        MorvaneDataMod().start_up(env, None)


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def read_tree(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path) as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def listing(bundle):
    """Every entry under the bundle but the lock file, with its kind."""
    entries = {}
    for folder, dirs, names in os.walk(bundle):
        for name in dirs + names:
            path = os.path.join(folder, name)
            if name == ".ticks.lock":
                continue
            entries[os.path.relpath(path, bundle)] = "dir" if os.path.isdir(path) else "file"
    return entries


OLD = {"000001.XSHE.h5": "old", "gone/600000.XSHG.h5": "old"}
NEW = {"000001.XSHE.h5": "new", "sub/RB2405.h5": "new"}


@pytest.mark.parametrize("h5_ticks, ticks, expected", [
    (None, None, {}),
    (None, OLD, OLD),          # nothing to move: the old folder stays
    (NEW, None, NEW),
    (NEW, OLD, NEW),           # replaced whole: nothing of the old folder survives
    (NEW, {}, NEW),
])
def test_tick_folder_move(tmp_path, h5_ticks, ticks, expected):
    bundle = tmp_path / "bundle"
    (bundle / "h5").mkdir(parents=True)
    (bundle / "h5" / "minbars.txt").write_text("stays")
    if h5_ticks is not None:
        (bundle / "h5" / "ticks").mkdir()
        write_tree(bundle / "h5" / "ticks", h5_ticks)
    if ticks is not None:
        (bundle / "ticks").mkdir()
        write_tree(bundle / "ticks", ticks)
    move(bundle)
    assert read_tree(bundle / "ticks") == expected
    assert not (bundle / "h5" / "ticks").exists()
    assert (bundle / "h5" / "minbars.txt").read_text() == "stays"
    assert sorted(p.name for p in bundle.iterdir() if p.name != ".ticks.lock") == \
        (["h5", "ticks"] if expected or ticks is not None else ["h5"])


def test_missing_bundle_changes_nothing(tmp_path):
    move(tmp_path / "absent")
    assert list(tmp_path.iterdir()) == []


def test_a_file_at_h5_ticks_is_moved_too(tmp_path):
    bundle = tmp_path / "bundle"
    write_tree(bundle, {"h5/ticks": "a file", "ticks/x.h5": "old"})
    move(bundle)
    assert (bundle / "ticks").read_text() == "a file"
    assert listing(bundle) == {"h5": "dir", "ticks": "file"}


def test_a_symlinked_ticks_folder_is_never_followed_into(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    write_tree(elsewhere, OLD)
    bundle = tmp_path / "bundle"
    write_tree(bundle / "h5" / "ticks", NEW)
    os.symlink(elsewhere, bundle / "ticks")
    move(bundle)
    assert read_tree(elsewhere) == OLD
    assert not os.path.islink(bundle / "ticks")
    assert read_tree(bundle / "ticks") == NEW


def test_leftovers_of_a_run_that_died_mid_move_are_cleared(tmp_path):
    bundle = tmp_path / "bundle"
    # the dead run had set the old folder aside and begun a staged copy
    write_tree(bundle, {".ticks-old-999/000001.XSHE.h5": "old", ".ticks-new-999/part.h5": "partial"})
    write_tree(bundle / "h5" / "ticks", NEW)
    move(bundle)
    assert read_tree(bundle / "ticks") == NEW
    assert listing(bundle) == {"h5": "dir", "ticks": "dir", "ticks/000001.XSHE.h5": "file",
                               "ticks/sub": "dir", "ticks/sub/RB2405.h5": "file"}


def test_a_second_run_finds_the_move_done(tmp_path):
    bundle = tmp_path / "bundle"
    write_tree(bundle / "h5" / "ticks", NEW)
    move(bundle)
    move(bundle)
    assert read_tree(bundle / "ticks") == NEW


# A start-up that stops right after the move. argv: the bundle, the time to
# start at, and N: when not 0 it kills itself (a real SIGKILL) just before its
# N-th change to the file system, whatever function makes the change.
MOVER = textwrap.dedent("""
    import os, signal, sys, time, types
    from travik_mod_morvane_data.mod import MorvaneDataMod

    CHANGES = {"os.rename", "os.remove", "os.rmdir", "os.mkdir", "os.symlink", "shutil.copyfile"}
    left = [int(sys.argv[3])]

    def hook(event, args):
        if event in CHANGES:
            left[0] -= 1
            if left[0] == 0:
                os.kill(os.getpid(), signal.SIGKILL)

    class Stop(Exception):
        pass

    class Base:
        data_bundle_path = sys.argv[1]

        @property
        def run_type(self):
            raise Stop

    env = types.SimpleNamespace(config=types.SimpleNamespace(base=Base()))
    start = float(sys.argv[2])
    while time.time() < start:
        pass
    if left[0]:
        sys.addaudithook(hook)
    try:
        MorvaneDataMod().start_up(env, None)
    except Stop:
        print("done")
""")


@pytest.mark.parametrize("round_", range(3))
def test_two_processes_moving_at_once_leave_one_complete_copy(tmp_path, round_):
    bundle = tmp_path / "bundle"
    # many files, so that removing the old folder takes a while
    old = {"d{}/f{}.h5".format(i % 10, i): "old" for i in range(400)}
    new = {"d{}/f{}.h5".format(i % 10, i): "new {}".format(i) for i in range(300)}
    write_tree(bundle / "ticks", old)
    write_tree(bundle / "h5" / "ticks", new)
    start = "{:.3f}".format(time.time() + 1.0)
    procs = [subprocess.Popen([sys.executable, "-c", MOVER, str(bundle), start, "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [p.communicate(timeout=60) for p in procs]
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0 and out.strip() == "done", err
    assert read_tree(bundle / "ticks") == new
    assert sorted(p.name for p in bundle.iterdir() if p.name != ".ticks.lock") == ["h5", "ticks"]
    assert list((bundle / "h5").iterdir()) == []


@pytest.fixture
def h5_elsewhere(tmp_path):
    """A bundle whose h5 folder lies on another file system (a tmpfs mounted
    there, else a link to a folder of another device), so the move copies."""
    bundle = tmp_path / "bundle"
    h5 = bundle / "h5"
    h5.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(h5)],
                             capture_output=True).returncode == 0
    other = None
    if not mounted:
        h5.rmdir()
        for root in ("/dev/shm", "/run"):
            if os.path.isdir(root) and os.access(root, os.W_OK) and \
                    os.stat(root).st_dev != os.stat(tmp_path).st_dev:
                other = tempfile.mkdtemp(dir=root)
                os.symlink(other, h5)
                break
        else:
            pytest.skip("no second file system to put the h5 folder on")
    assert os.stat(h5).st_dev != os.stat(bundle).st_dev
    yield bundle
    if mounted:
        subprocess.run(["umount", str(h5)], check=True)
    else:
        shutil.rmtree(other)


def clear(folder, keep=()):
    for entry in set(os.listdir(folder)) - set(keep):
        path = os.path.join(folder, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def test_a_move_across_file_systems_killed_at_any_step_loses_nothing(h5_elsewhere):
    bundle = h5_elsewhere
    h5 = bundle / "h5"
    step = 0
    while True:
        step += 1
        assert step < 200, "the move never finished"
        clear(h5)
        clear(bundle, keep=["h5"])
        write_tree(bundle / "ticks", OLD)
        write_tree(h5 / "ticks", NEW)
        child = subprocess.run([sys.executable, "-c", MOVER, str(bundle), "0", str(step)],
                               capture_output=True, text=True, timeout=60)
        finished = child.returncode == 0
        assert finished or child.returncode == -9, child.stderr
        # at the moment of the kill a complete copy of the new folder exists
        complete = [p for p in (h5 / "ticks", bundle / "ticks") if p.is_dir() and read_tree(p) == NEW]
        assert complete, "step {}: no complete copy left".format(step)
        move(bundle)
        assert read_tree(bundle / "ticks") == NEW, "step {}".format(step)
        assert sorted(p.name for p in bundle.iterdir() if p.name != ".ticks.lock") == ["h5", "ticks"]
        assert os.listdir(h5) == []
        if finished:
            break
    # renaming aside, staging, copying and removing: the kill landed in every one
    assert step > 10


STRACE = usable_strace()
# what a folder copy changes besides files: folders made and removed, data copied in the kernel
MOVE_CALLS = WRITE_CALLS + ",mkdir,mkdirat,rmdir,sendfile,copy_file_range,symlink,symlinkat"


def traced_move(bundle, log, fault=None):
    """The mover under strace, which records every change it makes (no bytecode written, so every run
    makes the same calls); fault: an injection of strace's such as "write:error=ENOSPC:when=3"."""
    cmd = [STRACE, "-qq", "-e", "signal=none", "-o", log, "-e", "trace=" + MOVE_CALLS]
    if fault:
        cmd += ["-e", "inject=" + fault]
    return subprocess.run(cmd + [sys.executable, "-c", MOVER, str(bundle), "0", "0"], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


@pytest.mark.skipif(STRACE is None, reason="strace is not installed or cannot trace here: scripts/test installs it")
def test_a_move_across_file_systems_killed_or_refused_at_any_disk_write_loses_nothing(h5_elsewhere, tmp_path):
    bundle = h5_elsewhere
    h5, log = bundle / "h5", str(tmp_path / "strace.log")

    def lay_out():
        clear(h5)
        clear(bundle, keep=["h5"])
        write_tree(bundle / "ticks", OLD)
        write_tree(h5 / "ticks", NEW)

    lay_out()
    whole = traced_move(bundle, log)
    assert whole.returncode == 0 and whole.stdout.strip() == "done", whole.stderr
    changes = disk_changes(log)
    assert sum(1 for name, _ in changes if name in ("sendfile", "copy_file_range", "write")) >= len(NEW)
    # a kill before each change; a full disk at each write; a refused create at each open or folder made
    faults = ["{}:signal=KILL:when={}".format(name, n) for name, n in changes]
    faults += ["{}:error={}:when={}".format(name, "EACCES" if name in ("openat", "creat", "mkdir", "mkdirat")
                                            else "ENOSPC", n)
               for name, n in changes if name in ("openat", "creat", "mkdir", "mkdirat", "write", "pwrite64",
                                                  "sendfile", "copy_file_range", "ftruncate")]
    for fault in faults:
        lay_out()
        child = traced_move(bundle, log, fault)
        if child.returncode not in (0, -9):
            # a refusal is the OSError it was, never a crash
            refusal = "Permission denied" if "EACCES" in fault else "No space left on device"
            assert child.returncode == 1 and refusal in child.stderr.splitlines()[-1], (fault, child.stderr)
        # whatever the fault, a complete copy of the new folder exists, and the next run finishes the move
        complete = [p for p in (h5 / "ticks", bundle / "ticks") if p.is_dir() and read_tree(p) == NEW]
        assert complete, fault
        move(bundle)
        assert read_tree(bundle / "ticks") == NEW, fault
        assert sorted(p.name for p in bundle.iterdir() if p.name != ".ticks.lock") == ["h5", "ticks"], fault
        assert os.listdir(h5) == [], fault


# ---------------------------------------------------------------- wiring

class RecordingEnv(Environment):
    """The host Environment recording every install in order."""

    fail_on = None

    def _record(self, *entry):
        if entry[0] == self.fail_on:
            raise RuntimeError("install refused")
        self.installs.append(entry)

    def set_data_source(self, data_source):
        self._record("set_data_source", data_source)
        super().set_data_source(data_source)

    @property
    def price_board(self):
        return self._price_board

    @price_board.setter
    def price_board(self, board):
        self._record("price_board =", board)
        Environment.price_board.fset(self, board)

    def set_price_board(self, board):
        self._record("set_price_board", board)
        Environment.price_board.fset(self, board)

    def set_event_source(self, source):
        self._record("set_event_source", source)
        super().set_event_source(source)

    def add_frontend_validator(self, validator):
        self._record("add_frontend_validator", validator)
        super().add_frontend_validator(validator)


class ReadLog:
    """A configuration section logging each key read, in order, into `log`."""

    def __init__(self, name, values, log):
        self.__dict__.update(_name=name, _values=values, _log=log)

    def __getattr__(self, key):
        self._log.append("{}.{}".format(self._name, key))
        return self._values[key]


@pytest.fixture
def wiring(tmp_path, monkeypatch, redis_url, sample_data):
    """wire(run_type, frequency) -> (env, kinds, reads, error): start_up on a recording
    host environment; kinds are (install, class name) in order, "fenji" included."""
    import korvoc.dataset
    from travik import api

    saved_api = dict(api.REGISTERED_API)
    bundle = tmp_path / "bundle"
    (bundle / "h5").mkdir(parents=True)
    for name in ("instruments.json", "trading_dates.npy"):
        shutil.copy(sample_data / "bundle" / name, bundle / name)
    korvoc.dataset.use_dataset(sample_data)

    def wire(run_type, frequency, fail_on=None):
        reads = []
        env = RecordingEnv({"base": {}, "mod": {}})
        env.installs = []
        env.fail_on = fail_on
        env.korvoc_init = True
        env.config.base = ReadLog("base", {
            "run_type": run_type, "frequency": frequency, "data_bundle_path": str(bundle),
            "future_info": {}, "accounts": {"STOCK": 1000000}}, reads)
        mod_config = ReadLog("mod", {
            "h5_minbar_path": str(bundle / "h5" / "minbars"), "h5_tick_path": str(bundle / "ticks"),
            "tick_type": "h5", "redis_url": redis_url}, reads)

        def register_api(name, obj):
            env.installs.append(("register_api", name, obj))
            api.REGISTERED_API[name] = obj

        monkeypatch.setattr(api, "register_api", register_api)
        error = None
        try:
            MorvaneDataMod().start_up(env, mod_config)
        except Exception as exc:
            error = exc
        kinds = [(i[0], i[1] if i[0] == "register_api" else type(i[1]).__name__) for i in env.installs]
        return env, kinds, reads, error

    yield wire
    korvoc.dataset.use_dataset(None)
    api.REGISTERED_API.clear()
    api.REGISTERED_API.update(saved_api)
    Environment._env = None


FENJI = ("register_api", "fenji")
BACKTEST_READS = ["base.data_bundle_path", "base.run_type", "base.data_bundle_path", "mod.h5_minbar_path",
                  "mod.h5_tick_path", "mod.tick_type", "base.future_info", "base.frequency"]
LIVE_READS = ["base.data_bundle_path", "base.run_type", "mod.redis_url", "base.future_info", "base.frequency"]


@pytest.mark.parametrize("frequency, board", [
    ("1m", [("price_board =", "BarQuoteBook")]),
    ("1d", []),
    ("1M", []),      # frequencies match exactly: no case folding, no trimming
    (" 1m", []),
])
def test_backtest_wiring(wiring, frequency, board):
    import korvoc

    env, kinds, reads, error = wiring("BACKTEST", frequency)
    assert error is None
    assert kinds == [("set_data_source", "BundleDataSource")] + board + [FENJI]
    assert env.installs[-1][2] is korvoc.fenji
    assert reads == BACKTEST_READS + ["base.frequency"]


def present(module):
    return importlib.util.find_spec("travik_mod_morvane_data." + module) is not None


def assert_stopped_at(error, module):
    assert isinstance(error, ModuleNotFoundError) and module in str(error)


# The tick rows wire modules of their own issue: until they exist, start_up
# fails at the first import of one, keeping what it installed before.
def test_backtest_tick_wiring(wiring):
    env, kinds, reads, error = wiring("BACKTEST", "tick")
    assert "mod.redis_url" not in reads
    if not present("live_quote_book"):
        assert_stopped_at(error, "live_quote_book")
        assert kinds == [("set_data_source", "BundleDataSource")]
        return
    assert error is None
    assert kinds == [("set_data_source", "BundleDataSource"), ("price_board =", "LiveQuoteBook"), FENJI]
    assert env.price_board._quote_cache is None


@pytest.mark.parametrize("run_type, frequency, rest, more_reads", [
    ("PAPER_TRADING", "1m", [("set_price_board", "FrameQuoteBook"), ("set_event_source", "LiveBarPacer")],
     ["base.run_type", "mod.redis_url"]),
    ("PAPER_TRADING", "1d", [], ["base.frequency"]),
    ("PAPER_TRADING", "1M", [], ["base.frequency"]),
    ("LIVE_TRADING", "1m", [("set_price_board", "FrameQuoteBook")], ["base.run_type"]),
    ("LIVE_TRADING", "1d", [], ["base.frequency"]),
])
def test_live_wiring(wiring, redis_url, run_type, frequency, rest, more_reads):
    from travik_mod_morvane_data.quote_cache import QuoteCache

    env, kinds, reads, error = wiring(run_type, frequency)
    assert error is None
    assert kinds == [("set_data_source", "LiveProvider")] + rest + [FENJI]
    provider = env.installs[0][1]
    assert isinstance(provider._quote_cache, QuoteCache)
    port = int(redis_url.rsplit(":", 1)[1].split("/")[0])
    assert provider._quote_cache._redis.connection_pool.connection_kwargs["port"] == port
    if ("set_event_source", "LiveBarPacer") in kinds:
        pacer = env.event_source
        assert pacer._redis.connection_pool.connection_kwargs["port"] == port
        assert pacer._logger is env.system_log
    assert reads == LIVE_READS + more_reads
    if rest:
        assert env.installs[1][1]._env is env
        assert env.price_board is env.installs[1][1]
        assert env.data_proxy._price_board is env.price_board


@pytest.mark.parametrize("run_type", ["PAPER_TRADING", "LIVE_TRADING"])
def test_live_tick_wiring(wiring, run_type):
    env, kinds, reads, error = wiring(run_type, "tick")
    data_source = [("set_data_source", "LiveProvider")]
    for module in ("live_quote_book", "period_gate"):
        if not present(module):
            assert_stopped_at(error, module)
            assert kinds == data_source
            return
    board = [("price_board =", "LiveQuoteBook")]
    # the board shares the data source's very quote cache
    assert env.price_board._quote_cache is env.installs[0][1]._quote_cache
    if run_type == "LIVE_TRADING":
        assert error is None
        assert kinds == data_source + board + [FENJI]
        return
    if not present("live_tick_pacer"):
        assert_stopped_at(error, "live_tick_pacer")
        assert kinds == data_source + board
        return
    assert error is None
    assert kinds == data_source + board + [("set_event_source", "LiveTickPacer"),
                                           ("add_frontend_validator", "TickPTIsTradingValidator"), FENJI]


@pytest.mark.parametrize("run_type, frequency, fail_on, kept", [
    ("PAPER_TRADING", "1m", "set_event_source",
     [("set_data_source", "LiveProvider"), ("set_price_board", "FrameQuoteBook")]),
    ("PAPER_TRADING", "1m", "set_price_board", [("set_data_source", "LiveProvider")]),
    ("BACKTEST", "1m", "price_board =", [("set_data_source", "BundleDataSource")]),
    ("BACKTEST", "1m", "set_data_source", []),
])
def test_a_failed_install_keeps_what_came_before(wiring, run_type, frequency, fail_on, kept):
    env, kinds, reads, error = wiring(run_type, frequency, fail_on=fail_on)
    assert isinstance(error, RuntimeError) and str(error) == "install refused"
    assert kinds == kept


@pytest.mark.parametrize("run_type", ["BACKTEST", "PAPER_TRADING"])
def test_without_the_client_package_everything_but_fenji_is_installed(wiring, monkeypatch, run_type):
    _, complete, _, _ = wiring(run_type, "1m")
    monkeypatch.setitem(sys.modules, "korvoc", None)
    env, kinds, reads, error = wiring(run_type, "1m")
    assert isinstance(error, ImportError)
    assert kinds == complete[:-1] and complete[-1] == FENJI
