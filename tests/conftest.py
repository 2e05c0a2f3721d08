"""Shared fixtures: a real redis-server, the host environment, korvoc data."""
import faulthandler
import logging
import shutil
import socket
import subprocess
import time

import pytest
import redis


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """A redis-server on a free loopback port, in its own temporary folder."""

    def __init__(self, workdir):
        exe = shutil.which("redis-server")
        if exe is None:
            raise RuntimeError("redis-server is not installed: run scripts/test, which installs it")
        self.exe = exe
        self.workdir = workdir
        self.port = _free_port()
        self.proc = None

    @property
    def url(self):
        return "redis://127.0.0.1:{}/0".format(self.port)

    def start(self):
        self.proc = subprocess.Popen(
            [self.exe, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", str(self.workdir), "--enable-debug-command", "local"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        client = redis.Redis(port=self.port)
        deadline = time.monotonic() + 10
        while True:
            try:
                client.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("redis-server did not start on port {}".format(self.port))
                time.sleep(0.02)
        client.close()

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def restart(self):
        self.stop()
        self.start()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis"))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def redis_url(redis_server):
    """URL of the session's server, emptied for this test (restarted if a test stopped it)."""
    if redis_server.proc is None or redis_server.proc.poll() is not None:
        redis_server.start()
    client = redis.Redis.from_url(redis_server.url)
    client.flushall()
    client.close()
    return redis_server.url


@pytest.fixture
def redis_client(redis_url):
    client = redis.Redis.from_url(redis_url)
    yield client
    client.close()


@pytest.fixture
def stalling_proxy(redis_url, redis_server):
    """A proxy in front of the test's server whose open connections can be stalled."""
    from helpers import StallingProxy

    proxy = StallingProxy(redis_server.port)
    yield proxy
    proxy.close()


@pytest.fixture
def warn_log():
    from helpers import WarnLog

    return WarnLog()


@pytest.fixture
def syslog(caplog):
    """The host's system log, captured from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="system_log")
    return caplog


@pytest.fixture
def host_env(tmp_path):
    """A fresh host Environment for paper trading at "1m"; tests adjust config.base."""
    from travik import api
    from travik.const import RUN_TYPE
    from travik.environment import Environment

    env = Environment({
        "base": {
            "run_type": RUN_TYPE.PAPER_TRADING,
            "frequency": "1m",
            "data_bundle_path": str(tmp_path / "bundle"),
            "future_info": {},
            "accounts": {"STOCK": 1000000},
        },
        "mod": {},
    })
    env.korvoc_init = True
    saved_api = dict(api.REGISTERED_API)
    yield env
    api.REGISTERED_API.clear()
    api.REGISTERED_API.update(saved_api)
    Environment._env = None


@pytest.fixture(scope="session")
def feeder():
    """The feeder stand-in, tools/feeder.py, loaded as a module."""
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parents[1] / "tools" / "feeder.py"
    spec = importlib.util.spec_from_file_location("feeder", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def sample_data(tmp_path_factory):
    """A folder written by tools/make_sample_data.py."""
    import pathlib
    import subprocess
    import sys

    root = pathlib.Path(__file__).resolve().parents[1]
    out = tmp_path_factory.mktemp("sample-data") / "data"
    subprocess.run([sys.executable, str(root / "tools" / "make_sample_data.py"), "--out", str(out)],
                   check=True, stdout=subprocess.DEVNULL)
    return out


@pytest.fixture
def service(sample_data):
    """The korvoc stand-in serving the sample data, from a fresh state."""
    import korvoc
    import korvoc.testing as kt

    korvoc.use_dataset(str(sample_data))
    kt.reset()
    yield
    kt.reset()
    korvoc.use_dataset(None)


@pytest.fixture
def no_endless_wait():
    """An event loop never ends by itself: a scenario whose event never comes
    would spin for ever, so a stuck test stops the run with every thread's stack."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
