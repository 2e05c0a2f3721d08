"""Futures trading parameters and opening-auction volume stores over the host's auto-updating bundle."""
import datetime
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from helpers import WRITE_CALLS, disk_changes, usable_strace

import korvoc
import korvoc.testing as kt
from travik.const import COMMISSION_TYPE
from travik.data.storages import FuturesTradingParameters
from travik_mod_morvane_data.data_sources import BundleDataSource, history_depot
from travik_mod_morvane_data.data_sources.history_depot import (
    FUTURES_TRADING_PARAMETERS_FIELDS, FuturesTradingParametersStore, OpenAuctionVolumeStore)

SERVICE_COLUMNS = ["long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission",
                   "close_commission", "close_commission_today"]
PERMISSION_TEXT = ('Korvoc does not have permission to obtain futures histrical trading parameters, '
                   '"config.base.futures_time_series_trading_parameters" will be disabled.')
AUCTION_PERMISSION_TEXT = ("Korvoc does not have permission to obtain open auction info data, "
                           "daily bundle will be used for calculation.")
END = datetime.date(2025, 12, 31)


@pytest.fixture
def env(host_env, sample_data):
    korvoc.use_dataset(str(sample_data))
    kt.reset()
    host_env.set_data_source(BundleDataSource(str(sample_data / "bundle"), str(sample_data / "minbar"), None))
    yield host_env
    kt.reset()
    korvoc.use_dataset(None)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "user_system_log" and r.levelno == logging.WARNING]


def params_frame(oid, days, commission_type="by_volume"):
    index = pd.MultiIndex.from_arrays([[oid] * len(days), pd.DatetimeIndex(days)],
                                      names=["order_book_id", "trading_date"])
    n = len(days)
    return pd.DataFrame({"long_margin_ratio": [0.1] * n, "short_margin_ratio": [0.12] * n,
                         "commission_type": [commission_type] * n, "open_commission": [1e-4] * n,
                         "close_commission": [2e-4] * n, "close_commission_today": [3e-4] * n}, index=index)


# ---------------------------------------------------------------- futures: construction

def test_store_reads_parameters_from_the_bundle(env, tmp_path):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    assert store.init is True and store._env is env and store._custom_data == {}
    assert kt.calls("futures.get_trading_parameters")[0].args == ("A2401",)
    instrument = env.get_instrument("AU2512")
    p = store.get_futures_trading_parameters(instrument, datetime.datetime(2025, 7, 1, 10, 0))
    assert type(p) is FuturesTradingParameters
    assert p.commission_type in (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME)
    assert (tmp_path / "futures_trading_parameters.h5").exists()
    bundle = store._auto_update_bundle_module
    assert bundle._fields == FUTURES_TRADING_PARAMETERS_FIELDS and bundle._start_date == datetime.date(2010, 4, 1)


@pytest.mark.parametrize("version, warned", [
    ("2.11.12", False), ("2.11.13", False), ("2.12.0", False), ("3.0.0", False),
    ("2.11.2", True), ("2.9.9", True), ("2.10.0", True),
])
def test_client_version_warning(env, tmp_path, monkeypatch, caplog, version, warned):
    monkeypatch.setattr(korvoc, "__version__", version)
    FuturesTradingParametersStore(str(tmp_path), END, {})
    upgrade = [w for w in warnings_of(caplog) if "upgrade Korvoc to version 2.11.12" in w]
    assert len(upgrade) == int(warned)


def test_client_not_initialised(env, tmp_path, caplog):
    env.korvoc_init = False
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    assert store.init is False and kt.call_count() == 0 and not warnings_of(caplog)
    assert not hasattr(store, "_auto_update_bundle_module") and not hasattr(store, "_custom_data")


def test_permission_refused_by_probe_or_bundle(env, tmp_path, monkeypatch, caplog):
    kt.deny("futures.get_trading_parameters")
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    kt.reset()

    def refusing(**kwargs):
        raise korvoc.share.errors.PermissionDenied("no")

    monkeypatch.setattr(history_depot, "AutomaticUpdateBundle", refusing)
    later = FuturesTradingParametersStore(str(tmp_path), END, {})
    for s in (store, later):
        assert s.init is False
        assert not hasattr(s, "_auto_update_bundle_module") and not hasattr(s, "_custom_data")
    assert warnings_of(caplog) == [PERMISSION_TEXT, PERMISSION_TEXT]


def test_other_construction_errors_propagate(env, tmp_path):
    kt.set_handler("futures.get_trading_parameters", lambda *a, **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        FuturesTradingParametersStore(str(tmp_path), END, {})


class Text(str):
    pass


@pytest.mark.parametrize("args", [(None, END, {}), (Text("x"), END, {}), ("x", END, None)])
def test_argument_types(env, args):
    with pytest.raises(TypeError):
        FuturesTradingParametersStore(*args)
    assert kt.call_count() == 0


# ---------------------------------------------------------------- futures: fetch callback

def test_fetch_callback_builds_the_bundle_frame(env, tmp_path):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    frame = pd.concat([params_frame("AU2512", ["2024-01-05"]), params_frame("AU2512", ["2024-01-08"], "by_money")])
    kt.set_answer("futures.get_trading_parameters", frame)
    df = store.get_trading_parameters("AU2512", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31), fields=["x"])
    call = kt.calls("futures.get_trading_parameters")[-1]
    assert call.args == ("AU2512", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31))
    assert call.kwargs == {"fields": SERVICE_COLUMNS}
    assert list(df.index.names) == ["order_book_id", "trading_date"]
    assert list(df.index) == [("AU2512", pd.Timestamp("2024-01-05 15:00")), ("AU2512", pd.Timestamp("2024-01-08 15:00"))]
    assert list(df.columns) == FUTURES_TRADING_PARAMETERS_FIELDS
    assert all(dt == np.float64 for dt in df.dtypes)
    assert list(df["commission_type"]) == [1.0, 0.0]
    assert list(df["close_commission_today_ratio"]) == [3e-4, 3e-4]


@pytest.mark.parametrize("answer", [None, "empty"])
def test_fetch_callback_without_data(env, tmp_path, answer):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    if answer is None:
        kt.answer_none("futures.get_trading_parameters")
    else:
        kt.answer_empty("futures.get_trading_parameters")
    assert store.get_trading_parameters("AU2512", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31)) is None


def dominant(contracts, start="2024-01-02"):
    days = pd.bdate_range(start, periods=len(contracts))
    return pd.Series(contracts, index=days)


def test_continuous_contract_runs(env, tmp_path):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    kt.set_answer("futures.get_dominant", dominant(["AU2406", "AU2406", "AU2412", "AU2412", "AU2406"]))
    kt.set_handler("futures.get_trading_parameters",
                   lambda oid, start, end, fields=None: params_frame(oid, pd.bdate_range(start, end)))
    kt.clear_calls()
    df = store.get_trading_parameters("AU88", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31))
    assert kt.calls("futures.get_dominant")[0].args == ("AU", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31))
    d = [datetime.date(2024, 1, day) for day in (2, 3, 4, 5, 8)]
    assert [c.args for c in kt.calls("futures.get_trading_parameters")] == [
        ("AU2406", d[0], d[1]), ("AU2412", d[2], d[3]), ("AU2406", d[4], d[4])]
    assert set(df.index.get_level_values(0)) == {"AU88"} and len(df) == 5


def test_continuous_contract_edge_answers(env, tmp_path):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    kt.set_answer("futures.get_dominant", dominant(["AU2406"]))
    kt.answer_none("futures.get_trading_parameters")
    kt.clear_calls()
    assert store.get_trading_parameters("AU88", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31)) is None
    day = datetime.date(2024, 1, 2)
    assert [c.args for c in kt.calls("futures.get_trading_parameters")] == [("AU2406", day, day)]
    for empty in (None, pd.Series([], dtype=object)):
        kt.set_answer("futures.get_dominant", empty)
        kt.clear_calls()
        assert store._get_trading_parameters_of_continuous("AU88", day, day) is None
        assert kt.call_count("futures.get_trading_parameters") == 0


# ---------------------------------------------------------------- futures: lookup and overrides

class Bundle:
    """Stands for the host bundle's answers in lookup tests."""

    def __init__(self, record):
        self.record = record

    def get_data(self, instrument, dt):
        return None if self.record is None else self.record.copy()


def bundle_record(commission_type=1.0):
    dtype = np.dtype([("trading_dt", "<i8")] + [(f, "<f8") for f in FUTURES_TRADING_PARAMETERS_FIELDS])
    rec = np.zeros(1, dtype)[0]
    rec["trading_dt"] = 20250701
    rec["long_margin_ratio"], rec["short_margin_ratio"] = 0.1, 0.12
    rec["commission_type"] = commission_type
    return rec


@pytest.mark.parametrize("custom, expected", [
    ({}, (0.1, 0.12)),
    ({"AU2512": {"long_margin_ratio": 0.3}, "AU": {"short_margin_ratio": 0.4}}, (0.3, 0.12)),
    ({"AU2512": {}, "AU": {"short_margin_ratio": 0.4}}, (0.1, 0.4)),
    ({"AU": {"short_margin_ratio": 0.4}}, (0.1, 0.4)),
])
def test_overrides_contract_before_underlying(env, tmp_path, custom, expected):
    store = FuturesTradingParametersStore(str(tmp_path), END, custom)
    store._auto_update_bundle_module = Bundle(bundle_record())
    p = store.get_futures_trading_parameters(env.get_instrument("AU2512"), datetime.datetime(2025, 7, 1))
    assert (p.long_margin_ratio, p.short_margin_ratio) == expected
    assert p.commission_type == COMMISSION_TYPE.BY_VOLUME


@pytest.mark.parametrize("value, expected", [
    (COMMISSION_TYPE.BY_VOLUME, COMMISSION_TYPE.BY_VOLUME),
    (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY),
    ("anything", COMMISSION_TYPE.BY_VOLUME),
])
def test_commission_type_override(env, tmp_path, value, expected):
    store = FuturesTradingParametersStore(str(tmp_path), END, {"AU": {"commission_type": value}})
    store._auto_update_bundle_module = Bundle(bundle_record(commission_type=0.0))
    p = store.get_futures_trading_parameters(env.get_instrument("AU2512"), datetime.datetime(2025, 7, 1))
    assert p.commission_type == expected


def test_missing_day_warns_once_and_is_memoised(env, tmp_path, caplog):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    store._auto_update_bundle_module = Bundle(None)
    instrument, dt = env.get_instrument("AU2512"), datetime.datetime(2025, 7, 1, 9, 0)
    assert store.get_futures_trading_parameters(instrument, dt) is None
    assert store.get_futures_trading_parameters(instrument, dt) is None
    assert warnings_of(caplog) == [
        "AU2512's trading parameters are abnormal on 2025-07-01 09:00:00, the lastst parameters will be used "
        "for calculations.\nPlease contract Morvane to repair: 0000-00000000"]
    assert FuturesTradingParametersStore.get_futures_trading_parameters.cache_info().maxsize == 128


def test_record_errors(env, tmp_path):
    store = FuturesTradingParametersStore(str(tmp_path), END, {"AU2512": ["long_margin_ratio"]})
    store._auto_update_bundle_module = Bundle(bundle_record())
    with pytest.raises(TypeError):
        store.get_futures_trading_parameters(env.get_instrument("AU2512"), datetime.datetime(2025, 7, 1))
    with pytest.raises(KeyError):
        store._to_namedtuple(bundle_record(commission_type=2.0))
    no_dt = np.zeros(1, [(f, "<f8") for f in FUTURES_TRADING_PARAMETERS_FIELDS])[0]
    with pytest.raises(KeyError):
        store._to_namedtuple(no_dt)


STRACE = usable_strace()
PARAMS_FILE = "futures_trading_parameters.h5"
PARAMS_ASKED = [("AU2512", datetime.datetime(2025, 7, 1, 10)), ("AU2512", datetime.datetime(2025, 12, 1, 10)),
                ("IF88", datetime.datetime(2025, 12, 12, 10)), ("IF88", datetime.datetime(2025, 12, 15, 10))]
ASK_PARAMS = textwrap.dedent("""
    import datetime, os, sys
    import korvoc
    from travik.environment import Environment
    from travik_mod_morvane_data.data_sources import BundleDataSource
    from travik_mod_morvane_data.data_sources.history_depot import FuturesTradingParametersStore

    folder, sample, order_book_id = sys.argv[1:4]
    korvoc.use_dataset(sample)
    env = Environment({"base": {"run_type": "BACKTEST", "frequency": "1m", "data_bundle_path": folder,
                                "future_info": {}, "accounts": {"FUTURE": 1}}, "mod": {}})
    env.korvoc_init = True
    env.set_data_source(BundleDataSource(os.path.join(sample, "bundle"), os.path.join(sample, "minbar"), None))
    store = FuturesTradingParametersStore(folder, datetime.date(2025, 12, 31), {})
    print(store.get_futures_trading_parameters(env.get_instrument(order_book_id), datetime.datetime(2025, 12, 1, 10)))
""")


def params_answers(env, folder):
    store = FuturesTradingParametersStore(str(folder), END, {})
    return [store.get_futures_trading_parameters(env.get_instrument(oid), dt) for oid, dt in PARAMS_ASKED]


@pytest.mark.skipif(STRACE is None, reason="strace is not installed or cannot trace here")
@pytest.mark.parametrize("first", [None, "IF88"])
def test_a_run_killed_before_any_disk_write_of_the_parameters_file_leaves_right_answers(
        env, sample_data, tmp_path, caplog, first):
    expected = params_answers(env, tmp_path / "fresh")
    folder, saved, log = tmp_path / "params", tmp_path / "saved", str(tmp_path / "strace.log")
    folder.mkdir()
    if first:  # the killed run adds its instrument to a file holding another's
        FuturesTradingParametersStore(str(folder), END, {}).get_futures_trading_parameters(
            env.get_instrument(first), PARAMS_ASKED[-1][1])
    shutil.copytree(folder, saved)

    def traced(kill=None):
        cmd = [STRACE, "-qq", "-e", "signal=none", "-o", log, "-e", "trace=" + WRITE_CALLS,
               "-P", str(folder / PARAMS_FILE)]
        if kill:
            cmd += ["-e", "inject={}:signal=KILL:when={}".format(*kill)]
        return subprocess.run(cmd + [sys.executable, "-c", ASK_PARAMS, str(folder), str(sample_data), "AU2512"],
                              capture_output=True, text=True, timeout=120)

    assert traced().returncode == 0
    changes = disk_changes(log)
    assert len(changes) >= 3
    for kill in changes:
        shutil.rmtree(folder)
        shutil.copytree(saved, folder)
        child = traced(kill)
        assert child.returncode == -signal.SIGKILL, (kill, child.stderr)
        assert params_answers(env, folder) == expected, kill
    warnings = [r.getMessage() for r in caplog.records if "cannot be read" in r.getMessage()]
    assert all(PARAMS_FILE + ".damaged" in w for w in warnings)


# ---------------------------------------------------------------- opening-auction volumes

def test_auction_store_over_the_bundle(env, tmp_path):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    assert store.init is True
    today = datetime.date.today()
    assert kt.calls("get_open_auction_info")[0].args == ("000001.XSHE", today, today)
    instrument = env.get_instrument("000001.XSHE")
    volume = store.get_open_auction_volume(instrument, datetime.datetime(2025, 7, 1, 9, 25))
    assert volume > 0
    assert store.get_open_auction_volume(instrument, datetime.datetime(2026, 7, 1)) == 0
    assert store._auto_update_bundle_module._fields == ["volume"]


@pytest.mark.parametrize("record, expected", [
    (None, 0),
    (np.zeros(1, np.dtype([]))[0], 0),
    (np.array([(1200.0,)], [("volume", "<f8")])[0], 1200.0),
])
def test_auction_lookup(env, tmp_path, record, expected):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    store._auto_update_bundle_module = Bundle(record)
    got = store.get_open_auction_volume(env.get_instrument("000001.XSHE"), datetime.datetime(2025, 7, 1))
    assert got == expected and type(got) is (int if record is None or not len(record) else np.float64)


def test_auction_construction_states(env, tmp_path, monkeypatch, caplog):
    env.korvoc_init = False
    off = OpenAuctionVolumeStore(str(tmp_path), END)
    assert off.init is False and kt.call_count() == 0
    env.korvoc_init = True
    kt.deny("get_open_auction_info")
    denied = OpenAuctionVolumeStore(str(tmp_path), END)
    kt.reset()

    def refusing(**kwargs):
        raise korvoc.share.errors.PermissionDenied("no")

    monkeypatch.setattr(history_depot, "AutomaticUpdateBundle", refusing)
    later = OpenAuctionVolumeStore(str(tmp_path), END)
    for s in (off, denied, later):
        assert s.init is False and not hasattr(s, "_auto_update_bundle_module")
    assert warnings_of(caplog) == [AUCTION_PERMISSION_TEXT, AUCTION_PERMISSION_TEXT]
    with pytest.raises(TypeError):
        OpenAuctionVolumeStore(None, END)


def auction_frame(days, oid="000001.XSHE"):
    stamps = pd.DatetimeIndex(days) + pd.Timedelta(hours=9, minutes=25)
    index = pd.MultiIndex.from_arrays([[oid] * len(days), stamps], names=["order_book_id", "datetime"])
    return pd.DataFrame({"volume": np.arange(1, len(days) + 1) * 100.0}, index=index)


def trading_days(env, n=3, start="2025-07-01"):
    return list(env.data_proxy._data_source.get_trading_dates(start, "2025-07-31")[:n])


def test_auction_callback_complete_answer_is_returned_as_is(env, tmp_path):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    days = trading_days(env)
    frame = auction_frame(days)
    kt.set_answer("get_open_auction_info", frame)
    assert store.get_open_auction_info("000001.XSHE", days[0].date(), days[-1].date(), ["volume"]) is frame
    # only counts are compared: one row off the calendar still counts
    shifted = auction_frame([days[0], days[1], days[1] + pd.Timedelta(days=1)])
    kt.set_answer("get_open_auction_info", shifted)
    assert store.get_open_auction_info("000001.XSHE", days[0].date(), days[-1].date(), ["volume"]) is shifted


@pytest.mark.parametrize("present", [(0, 2), (1,)])
def test_auction_callback_fills_missing_days(env, tmp_path, present):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    days = trading_days(env)
    kt.set_answer("get_open_auction_info", auction_frame([days[i] for i in present]))
    df = store.get_open_auction_info("000001.XSHE", days[0].date(), days[-1].date(), ["volume"])
    assert list(df.index.names) == ["order_book_id", "datetime"]
    stamps = list(df.index.get_level_values("datetime"))
    assert stamps == sorted(stamps) and len(stamps) == 3
    for i, day in enumerate(days):
        if i not in present:
            assert df.loc[("000001.XSHE", day + pd.Timedelta(hours=9)), "volume"] == 0


def test_auction_callback_edges(env, tmp_path):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    day = datetime.date(2025, 7, 1)
    for answer in (None, "empty"):
        kt.answer_none("get_open_auction_info") if answer is None else kt.answer_empty("get_open_auction_info")
        assert store.get_open_auction_info("000001.XSHE", day, day, ["volume"]) is None
    kt.set_answer("get_open_auction_info", auction_frame([pd.Timestamp(day)], oid="000002.XSHE"))
    with pytest.raises(KeyError):
        store.get_open_auction_info("000001.XSHE", day, day, ["volume"])
    with pytest.raises(TypeError):
        store.get_open_auction_info("000001.XSHE", day, day, ("volume",))


def test_88_anywhere_in_the_id_takes_the_continuous_path(env, tmp_path, monkeypatch):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    monkeypatch.setattr(env, "get_instrument", lambda oid: env.data_proxy.instrument("AU88"))
    kt.answer_none("futures.get_dominant")
    assert store.get_trading_parameters("X88Y", datetime.date(2024, 1, 1), datetime.date(2024, 1, 31)) is None
    assert kt.calls("futures.get_dominant")[-1].args[0] == "AU"
