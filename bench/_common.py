"""What the benchmarks share: a private redis-server on loopback, and the host's calendar stand-in.

The benchmarks run as scripts (python bench/bench_x.py), so this folder is on
sys.path and `import _common` finds this file.
"""
import contextlib
import os

# Idle BLAS worker threads spin and take cycles from the timed thread; set
# before numpy loads, so a benchmark importing this module first is timed
# single-threaded.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pandas as pd
import redis

from travik.const import TRADING_CALENDAR_TYPE
from travik.interface import AbstractDataSource
from travik.model.instrument import Instrument


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis(workdir):
    """Starts redis-server on a free loopback port; returns the process and the port once it answers."""
    exe = shutil.which("redis-server")
    if exe is None:
        sys.exit("redis-server is not installed")
    port = free_port()
    proc = subprocess.Popen([exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", workdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(port=port)
    deadline = time.monotonic() + 10
    while True:
        try:
            client.ping()
            return proc, port
        except redis.ConnectionError:
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait(10)
                sys.exit("redis-server did not start")
            time.sleep(0.02)


@contextlib.contextmanager
def redis_server():
    """A private redis-server for the span of the block; yields its port."""
    with tempfile.TemporaryDirectory(prefix="bench-redis-") as workdir:
        proc, port = start_redis(workdir)
        try:
            yield port
        finally:
            proc.terminate()
            proc.wait(10)


class CalendarSource(AbstractDataSource):
    """Three trading days around 2024-01-05 and plain XSHE stocks."""

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2024-01-04", "2024-01-05", "2024-01-08"])}

    def get_instruments(self, id_or_syms=None, types=None):
        return [Instrument({"order_book_id": i, "type": "CS", "exchange": "XSHE"}) for i in id_or_syms or ()]


class InstrumentSource(AbstractDataSource):
    """Two trading days around 2025-12-02 and the given instruments: identifier -> instrument type."""

    def __init__(self, types):
        self._instruments = {i: Instrument({"order_book_id": i, "symbol": i, "type": t}) for i, t in types.items()}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(["2025-12-01", "2025-12-02"])}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self._instruments if id_or_syms is None else id_or_syms
        return [self._instruments[i] for i in ids if i in self._instruments]


def each(fn, args, repeat):
    """A run calling fn(a) for every a of args, `repeat` times over."""
    def run():
        for _ in range(repeat):
            for a in args:
                fn(a)
    return run


def compare(name, ours, base, calls, rounds=9):
    """Times ours() and base() (each making `calls` calls) in alternating rounds, best of each.

    Alternating keeps a shared machine's load from favouring one side. Prints
    the row and returns (ours ns, baseline ns) per call.
    """
    best_ours = best_base = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        base()
        best_base = min(best_base, time.perf_counter() - start)
    a, b = best_ours / calls * 1e9, best_base / calls * 1e9
    print("{:<46} ours {:8.0f} ns   python {:8.0f} ns   ratio {:5.2f}".format(name, a, b, a / b))
    return a, b


def entry_cost(calls=100_000):
    """The interpreter's price for host Python code run from C rather than from Python.

    The same host property read, once by a C caller (operator.attrgetter) and
    once by a Python function: a compiled class pays the difference for every
    host property, method or function it calls, which Python code calling the
    same host code inlines.
    """
    import operator

    from travik.model.instrument import Instrument
    from travik.model.tick import TickObject

    tick = TickObject(Instrument({"order_book_id": "000001.XSHE", "type": "CS"}), {"last": 1.0, "asks": [1.0]})
    from_c = operator.attrgetter("last")

    def from_python(t):
        return t.last

    def run(fn):
        def loop():
            for _ in range(calls):
                fn(tick)
        return loop

    return compare("interpreter: host property read from C vs Python", run(from_c), run(from_python), calls)
