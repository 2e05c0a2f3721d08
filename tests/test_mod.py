"""MorvaneDataMod: the tick-folder move, and the wiring by run type and frequency."""
import os
import subprocess
import sys
import textwrap
import time
import types

import pytest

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


def test_a_second_run_finds_the_move_done(tmp_path):
    bundle = tmp_path / "bundle"
    write_tree(bundle / "h5" / "ticks", NEW)
    move(bundle)
    move(bundle)
    assert read_tree(bundle / "ticks") == NEW


MOVER = textwrap.dedent("""
    import sys, time, types
    from travik_mod_morvane_data.mod import MorvaneDataMod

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
    procs = [subprocess.Popen([sys.executable, "-c", MOVER, str(bundle), start],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [p.communicate(timeout=60) for p in procs]
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0 and out.strip() == "done", err
    assert read_tree(bundle / "ticks") == new
    assert sorted(p.name for p in bundle.iterdir() if p.name != ".ticks.lock") == ["h5", "ticks"]
    assert list((bundle / "h5").iterdir()) == []
