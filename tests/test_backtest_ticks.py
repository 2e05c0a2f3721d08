"""Backtest ticks of the bundle data source: every read of a tick answers as a tick built from a plain dict
of its record did, at any moment of stock and night-session futures days, in any row order; and a tick
file that HDF5 cannot read is named in the error."""
import bisect
import copy
import datetime
import os
import pickle

import h5py
import numpy as np
import pytest

from travik.model.tick import TickObject
from travik.utils.datetime_func import convert_ms_int_to_datetime

from travik_mod_morvane_data.data_sources import BundleDataSource, _tick_dates

DAY = 20251230
PREVIOUS = 20251229
END = datetime.datetime(2025, 12, 30, 17, 59, 59)
LEVELS = range(1, 6)
PROPERTIES = ["datetime", "open", "last", "high", "low", "prev_close", "prev_settlement", "settlement", "limit_up",
              "limit_down", "volume", "total_turnover", "open_interest", "asks", "bids", "ask_vols", "bid_vols",
              "order_book_id"]


def reference_ticks(instrument, records, day_fields):
    """The day's ticks as plain dicts of their records make them, in (date, time) order, ties as stored."""
    times = records["time"].astype(np.int64)
    dates = records["date"].astype(np.int64)
    dates = np.where(dates == 0, _tick_dates(instrument, times, DAY, PREVIOUS), dates)
    codes = dates * 1000000000 + times
    order = np.argsort(codes, kind="stable")
    ticks = []
    for i in order:
        row = records[i]
        record = dict(day_fields)
        for name in ("last", "high", "low", "volume", "open_interest", "total_turnover"):
            record[name] = row[name].item()
        for key, form in (("asks", "a{}"), ("bids", "b{}"), ("ask_vols", "a{}_v"), ("bid_vols", "b{}_v")):
            record[key] = [row[form.format(n)].item() for n in LEVELS]
        record["datetime"] = convert_ms_int_to_datetime(int(codes[i]))
        ticks.append(TickObject(instrument, record))
    return codes[order].tolist(), ticks


def same(a, b):
    return type(a) is type(b) and (a == b or (a != a and b != b))


def assert_reads_alike(tick, expected):
    for name in PROPERTIES:
        assert same(getattr(tick, name), getattr(expected, name)), name
        assert same(tick[name], expected[name]), name
    assert repr(tick) == repr(expected)


def without_date(rows):
    return rows[[name for name in rows.dtype.names if name != "date"]]


def shuffled_with_ties(rows):
    """Rows out of order, some stamps doubled with other prices: ties keep their stored order."""
    twins = rows[::7].copy()
    twins["last"] += 10000
    mixed = np.concatenate([rows, twins])
    return mixed[np.random.default_rng(5).permutation(len(mixed))]


def sample_source(sample_data, folder):
    return BundleDataSource(str(sample_data / "bundle"), str(sample_data / "minbar"), str(folder), tick_type="h5",
                            custom_future_info={})


FORMS = {"as written": lambda rows: rows, "without date": without_date, "unsorted with ties": shuffled_with_ties}


@pytest.fixture(params=list(FORMS))
def tick_source(request, sample_data, tmp_path):
    """The sample's stock and gold ticks of one day, rewritten in the form asked."""
    folder = tmp_path / "ticks"
    folder.mkdir()
    for order_book_id in ("600519.XSHG", "AU2606"):
        with h5py.File(str(sample_data / "ticks" / (order_book_id + ".h5")), "r") as f:
            rows = f[str(DAY)][()]
        with h5py.File(str(folder / (order_book_id + ".h5")), "w") as f:
            f[str(DAY)] = FORMS[request.param](rows)
    return sample_source(sample_data, folder)


@pytest.mark.parametrize("order_book_id", ["600519.XSHG", "AU2606"])
def test_every_tick_reads_as_one_built_from_a_dict(tick_source, order_book_id):
    instrument = tick_source.get_instruments([order_book_id])[0]
    records = tick_source._tick_loader.get_ticks_by_date(order_book_id, DAY)
    day_fields = tick_source._day_fields(order_book_id, DAY)
    assert {"open", "limit_up", "limit_down"} <= set(day_fields)
    _, expected = reference_ticks(instrument, records, day_fields)
    ticks = tick_source.history_ticks(instrument, 1 << 31, END)
    assert len(ticks) == len(expected) > 4000
    for tick, reference in zip(ticks, expected):
        assert type(tick) is TickObject
        assert_reads_alike(tick, reference)
    # the data mapping, copies and pickles, on every 97th tick
    for tick, reference in zip(ticks[::97], expected[::97]):
        data, plain = tick._tick_dict, reference._tick_dict
        assert list(data) == list(plain) and len(data) == len(plain) and dict(data) == plain == data
        assert list(data.keys()) == list(plain) and list(data.items()) == list(plain.items())
        for key in plain:
            assert key in data and same(data[key], plain[key]) and same(data.get(key), plain[key])
        assert "settlement" not in data and data.get("settlement", 1) == 1
        with pytest.raises(KeyError):
            data["settlement"]
        for other in (copy.copy(tick), copy.deepcopy(tick), pickle.loads(pickle.dumps(tick))):
            assert_reads_alike(other, reference)
    # the same objects every time they are asked
    assert tick_source.history_ticks(instrument, 3, END) == ticks[-3:]


@pytest.mark.parametrize("order_book_id", ["600519.XSHG", "AU2606"])
def test_snapshots_and_histories_at_any_moment(tick_source, order_book_id):
    instrument = tick_source.get_instruments([order_book_id])[0]
    records = tick_source._tick_loader.get_ticks_by_date(order_book_id, DAY)
    codes, expected = reference_ticks(instrument, records, tick_source._day_fields(order_book_id, DAY))
    stamps = [t.datetime for t in expected[::53]] + [expected[0].datetime, expected[-1].datetime]
    one_ms = datetime.timedelta(milliseconds=1)
    for dt in stamps + [s - one_ms for s in stamps] + [s + one_ms for s in stamps]:
        code = int(dt.strftime("%Y%m%d%H%M%S")) * 1000 + dt.microsecond // 1000
        end = bisect.bisect_right(codes, code)
        snapshot = tick_source.current_snapshot(instrument, "tick", dt)
        if end == 0:
            assert snapshot is None
        else:
            assert_reads_alike(snapshot, expected[end - 1])
        history = tick_source.history_ticks(instrument, 20, dt)
        assert len(history) == min(20, end)
        for tick, reference in zip(history, expected[max(0, end - 20):end]):
            assert_reads_alike(tick, reference)


def test_a_ticks_data_is_read_only(sample_data):
    source = sample_source(sample_data, sample_data / "ticks")
    tick = source.current_snapshot(source.get_instruments(["600519.XSHG"])[0], "tick", END)
    data = tick._tick_dict
    before = dict(data)
    writes = [lambda: data.__setitem__("last", 1.0), lambda: data.__delitem__("last"), lambda: data.update(last=1.0),
              lambda: data.pop("last"), lambda: data.popitem(), lambda: data.setdefault("x", 1), data.clear]
    for write in writes:
        with pytest.raises(TypeError, match="read-only"):
            write()
    assert dict(data) == before


def write_day(path, day, **options):
    rows = np.zeros(5000, [("date", "<u4"), ("time", "<u4"), ("last", "<i8")])
    rows["date"] = day
    seconds = 9 * 3600 + 30 * 60 + np.arange(5000)
    rows["time"] = seconds // 3600 * 10000000 + seconds // 60 % 60 * 100000 + seconds % 60 * 1000
    rows["last"] = 110000 + np.arange(5000)
    with h5py.File(path, "a") as f:
        f.create_dataset(str(day), data=rows, **options)


def truncate(path):
    os.truncate(path, os.path.getsize(path) // 2)


def garble(path):
    with open(path, "wb") as f:
        f.write(np.random.default_rng(1).bytes(4096))


def spoil_a_chunk(path):
    with h5py.File(path, "r") as f:
        offset = f[str(DAY)].id.get_chunk_info(3).byte_offset
    with open(path, "r+b") as f:
        f.seek(offset + 10)
        f.write(b"\xff" * 40)


@pytest.mark.parametrize("damage", [truncate, garble, spoil_a_chunk])
def test_a_tick_file_hdf5_cannot_read_is_named_in_the_error(sample_data, tmp_path, damage):
    folder = tmp_path / "ticks"
    folder.mkdir()
    good, bad = str(folder / "600519.XSHG.h5"), str(folder / "AU2606.h5")
    write_day(good, DAY)
    write_day(bad, PREVIOUS, chunks=(500,), compression="gzip")
    write_day(bad, DAY, chunks=(500,), compression="gzip")
    source = sample_source(sample_data, folder)
    stock, gold = source.get_instruments(["600519.XSHG", "AU2606"])
    before = source.history_ticks(stock, 1 << 31, END)
    damage(bad)
    for _ in range(2):
        with pytest.raises(OSError) as failure:
            source.history_ticks(gold, 10, END)
        assert type(failure.value) is OSError and bad in str(failure.value)
    assert [t.last for t in before] == ((110000 + np.arange(5000)) / 10000).tolist()
    assert source.history_ticks(stock, 1 << 31, END) == before


def test_fields_of_other_types_read_as_their_values(sample_data):
    source = sample_source(sample_data, sample_data / "ticks")
    loader = source._tick_loader
    types = {"last": "<f4", "high": ">f8", "volume": "<i8", "a1": "<f2"}
    loader.DTYPES = [(name, types.get(name, kind)) for name, kind in type(loader).DTYPES]
    stock = source.get_instruments(["600519.XSHG"])[0]
    records = loader.get_ticks_by_date("600519.XSHG", DAY)
    _, expected = reference_ticks(stock, records, source._day_fields("600519.XSHG", DAY))
    ticks = source.history_ticks(stock, 1 << 31, END)
    assert type(ticks[0].volume) is int and type(ticks[0].asks[0]) is float
    for tick, reference in zip(ticks, expected):
        assert_reads_alike(tick, reference)
