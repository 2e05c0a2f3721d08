"""Backtest ticks of the bundle data source: every read of a tick answers as a tick built from a plain dict
of its record did, at any moment of stock and night-session futures days, in any row order; a tick kept
after its day is let go holds its row, not the day; ticks handed out never change; and a tick file that
HDF5 cannot read is named in the error."""
import bisect
import copy
import datetime
import gc
import operator
import os
import pickle
import tracemalloc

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
    ticks = [plain_tick(instrument, records[i], day_fields, int(codes[i])) for i in order]
    return codes[order].tolist(), ticks


def plain_tick(instrument, row, day_fields, code):
    record = dict(day_fields)
    for name in ("last", "high", "low", "volume", "open_interest", "total_turnover"):
        record[name] = row[name].item()
    for key, form in (("asks", "a{}"), ("bids", "b{}"), ("ask_vols", "a{}_v"), ("bid_vols", "b{}_v")):
        record[key] = [row[form.format(n)].item() for n in LEVELS]
    record["datetime"] = convert_ms_int_to_datetime(code)
    return TickObject(instrument, record)


def same(a, b):
    if type(a) is list:
        return type(b) is list and len(a) == len(b) and all(map(same, a, b))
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


def with_nan_prices(rows):
    out = rows.astype([(name, "<f8" if name in ("last", "a1") else rows.dtype[name]) for name in rows.dtype.names])
    out["last"][::5] = np.nan
    out["a1"][::3] = np.nan
    return out


FORMS = {"as written": lambda rows: rows, "without date": without_date, "unsorted with ties": shuffled_with_ties,
         "with NaN prices": with_nan_prices}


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
        assert list(data) == list(plain) and len(data) == len(plain) and list(reversed(data)) == list(reversed(plain))
        assert list(data.keys()) == list(plain) and [k for k, _ in data.items()] == list(plain)
        for key in plain:
            assert key in data and same(data[key], plain[key]) and same(data.get(key), plain[key])
        # a dict's answers, equal to the mapping itself, NaN fields included
        answers = [dict(data), data.copy(), data | {}, {} | data, data | data]
        assert all(type(a) is dict and a == data for a in answers) and data == data
        assert [same(v, plain[k]) for k, v in answers[1].items()] == [True] * len(plain)
        assert data | {"last": 1, "x": 2} == {**answers[0], "last": 1, "x": 2}
        assert {"last": 1, "x": 2} | data == {"x": 2, **answers[0]}
        assert type(data).fromkeys(plain, 0) == dict.fromkeys(plain, 0)
        with pytest.raises(TypeError):
            data | 1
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
              lambda: data.pop("last"), lambda: data.popitem(), lambda: data.setdefault("x", 1), data.clear,
              lambda: operator.ior(data, {"last": 1.0})]
    for write in writes:
        with pytest.raises(TypeError, match="read-only"):
            write()
    assert dict(data) == before


def test_ticks_handed_out_never_change(sample_data):
    source = sample_source(sample_data, sample_data / "ticks")
    stock = source.get_instruments(["600519.XSHG"])[0]
    ticks = source.history_ticks(stock, 1 << 31, END)
    before = [(t.last, t.asks, t.volume) for t in ticks]
    loader = source._tick_loader
    records = loader.get_ticks_by_date("600519.XSHG", DAY)
    writes = [lambda: operator.imul(records["last"], 2), lambda: records.__setitem__(0, records[1]),
              lambda: records["a1"].__setitem__(slice(None), 0), lambda: records[5].__setitem__("volume", 0)]
    for write in writes:
        with pytest.raises(ValueError, match="read-only"):
            write()
    assert [(t.last, t.asks, t.volume) for t in ticks] == before
    # the memo still hands out its one array
    assert loader.get_ticks_by_date("600519.XSHG", DAY) is records


def held_per_tick(keep):
    """Bytes per kept tick that keep() allocates and still holds, its caches warmed by a first call."""
    keep()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        kept = keep()
        gc.collect()
        return (tracemalloc.get_traced_memory()[0] - before) / len(kept)
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("order_book_id, types", [
    ("600519.XSHG", {}),
    ("AU2606", {}),
    ("600519.XSHG", {"last": "<f4", "high": ">f8", "volume": "<i8", "a1": "<f2"}),
], ids=["stock", "night-session futures", "fields numpy converts"])
def test_a_tick_kept_after_its_day_is_let_go_holds_its_row(sample_data, tmp_path, order_book_id, types):
    calendar = np.load(str(sample_data / "bundle" / "trading_dates.npy"))
    days = [int(d) for d in calendar[calendar <= DAY][-12:]]
    with h5py.File(str(sample_data / "ticks" / (order_book_id + ".h5")), "r") as f:
        rows = without_date(f[str(DAY)][()])
    folder = tmp_path / "ticks"
    folder.mkdir()
    with h5py.File(str(folder / (order_book_id + ".h5")), "w") as f:
        for day in days:
            f[str(day)] = rows
    source = sample_source(sample_data, folder)
    loader = source._tick_loader
    loader.DTYPES = [(name, types.get(name, kind)) for name, kind in type(loader).DTYPES]
    instrument = source.get_instruments([order_book_id])[0]
    ends = [datetime.datetime(d // 10000, d // 100 % 100, d % 100, 17, 59, 59) for d in days]

    def ours():
        kept = []
        for end in ends:
            ticks = source.history_ticks(instrument, 1 << 31, end)
            kept.append(ticks[len(ticks) // 2])
        # the source's kept days and the loader's memo let the days go
        source._tick_days.clear()
        type(loader).get_ticks_by_date.cache_clear()
        return kept

    def plain():
        kept = []
        for day, end in zip(days, ends):
            records = loader.get_ticks_by_date(order_book_id, day)
            kept.append(plain_tick(instrument, records[len(records) // 2], source._day_fields(order_book_id, day),
                                   int(end.strftime("%Y%m%d%H%M%S")) * 1000))
        type(loader).get_ticks_by_date.cache_clear()
        return kept

    def fields(tick):
        return {key: value for key, value in dict(tick._tick_dict).items() if key != "datetime"}

    expected = [fields(t) for t in plain()]
    kept = ours()
    # still read as the plain ticks do
    assert [fields(t) for t in kept] == expected
    assert all(end - datetime.timedelta(days=4) < t.datetime <= end for t, end in zip(kept, ends))
    held, plain_held = held_per_tick(ours), held_per_tick(plain)
    assert held < plain_held and held <= 2.3 * 1024, (held, plain_held)


def spoil_a_header(path):
    with h5py.File(path, "r") as f:
        header = h5py.h5o.get_info(f[str(DAY)].id).addr
    with open(path, "r+b") as f:
        f.seek(header)
        f.write(b"\xff" * 16)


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


@pytest.mark.parametrize("damage", [truncate, garble, spoil_a_chunk, spoil_a_header])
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
