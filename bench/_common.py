"""What the benchmarks share: a private redis-server on loopback, and the host's calendar stand-in.

The benchmarks run as scripts (python bench/bench_x.py), so this folder is on
sys.path and `import _common` finds this file.
"""
import contextlib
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
