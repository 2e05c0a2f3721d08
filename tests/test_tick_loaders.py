"""Tick loaders: per-instrument HDF5 tick files written with h5py, and the service's ticks."""
import datetime
import logging
import os
import warnings

import h5py
import hdf5plugin
import numpy as np
import pandas as pd
import pytest

import korvoc
import korvoc.testing as kt
from travik_mod_morvane_data.data_sources import history_depot
from travik_mod_morvane_data.data_sources.history_depot import H5TicksLoader, KorvoTicksLoader

NAMES = ["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover",
         "a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5",
         "a1_v", "b1_v", "a2_v", "b2_v", "a3_v", "b3_v", "a4_v", "b4_v", "a5_v", "b5_v"]
PRICES = {"last", "high", "low", "a1", "a2", "a3", "a4", "a5", "b1", "b2", "b3", "b4", "b5"}
RECORD = np.dtype([(n, "<u4" if n in ("date", "time") else "<f8") for n in NAMES])


@pytest.fixture(autouse=True)
def clean_korvoc():
    kt.reset()
    yield
    kt.reset()


def stored_ticks(n=3, drop=(), types=None):
    """Ticks as a writer stores them: prices times 10000, integer types of its choice."""
    names = [x for x in NAMES if x not in drop] + ["extra"]
    types = types or {}
    dtype = np.dtype([(x, types.get(x, "<i8" if x in PRICES or x in ("date", "time") else "<f4")) for x in names])
    rows = np.zeros(n, dtype)
    rows["date"] = 20240102
    rows["time"] = 93000000 + np.arange(n) * 500
    for x in names[2:]:
        rows[x] = (np.arange(n) + 1) * (500 if x in PRICES else 300)
    return rows


def write_ticks(folder, name, days):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with h5py.File(path, "w") as f:
        for day, rows in days.items():
            f.create_dataset(str(day), data=rows)
    return path


# ---------------------------------------------------------------- record tables

def test_tables_of_both_loaders_are_the_tick_record():
    assert H5TicksLoader.DISH_COUNT == KorvoTicksLoader.DISH_COUNT == 5
    assert H5TicksLoader.COLUMNS == KorvoTicksLoader.FIELD_NAMES == NAMES
    assert H5TicksLoader.DTYPES == KorvoTicksLoader.DTYPES == [(n, RECORD[n].str) for n in NAMES]
    assert H5TicksLoader.FIELDS == [(n, RECORD[n].str, 10000 if n in PRICES else 1) for n in NAMES]
    assert all(type(t[2]) is int for t in H5TicksLoader.FIELDS)


# ---------------------------------------------------------------- H5TicksLoader

def test_prices_are_scaled_back_and_other_fields_kept(tmp_path):
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: stored_ticks()})
    ticks = H5TicksLoader(str(tmp_path)).get_ticks_by_date("A.XSHE", 20240102)
    assert ticks.dtype == RECORD
    assert list(ticks["last"]) == [0.05, 0.1, 0.15]
    assert list(ticks["a1_v"]) == [300.0, 600.0, 900.0]
    assert list(ticks["date"]) == [20240102] * 3
    assert list(ticks["time"]) == [93000000, 93000500, 93001000]


def test_missing_fields_stay_zero_and_empty_day_is_an_empty_array(tmp_path):
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: stored_ticks(drop=("open_interest", "b5")),
                                        20240103: stored_ticks(n=0)})
    loader = H5TicksLoader(str(tmp_path))
    ticks = loader.get_ticks_by_date("A.XSHE", 20240102)
    assert list(ticks["open_interest"]) == [0.0] * 3 and list(ticks["b5"]) == [0.0] * 3
    empty = loader.get_ticks_by_date("A.XSHE", 20240103)
    assert empty is not None and len(empty) == 0 and empty.dtype == RECORD


def test_stored_types_divide_in_double_precision(tmp_path):
    # a float32 column is divided as float64: its quotient keeps every digit
    rows = stored_ticks(types={"last": "<f4", "time": "<f8", "date": "<u8"})
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: rows})
    ticks = H5TicksLoader(str(tmp_path)).get_ticks_by_date("A.XSHE", "20240102")
    expected = np.zeros(3, RECORD)
    for n in NAMES:
        expected[n] = rows[n].astype("<f8") / (10000.0 if n in PRICES else 1.0)
    assert ticks.tobytes() == expected.tobytes()


def expected_ticks(rows):
    out = np.zeros(len(rows), RECORD)
    for n in NAMES:
        if n in rows.dtype.names:
            out[n] = rows[n] / (10000.0 if n in PRICES else 1.0)
    return out


def test_days_of_different_sizes_and_layouts_read_one_after_another(tmp_path):
    big_endian = stored_ticks(n=5, types={"last": ">i8", "a1_v": ">f8", "date": ">u4"})
    plain = stored_ticks(n=2, drop=("b1",))
    with_text = np.zeros(2, [(n, plain.dtype[n]) for n in plain.dtype.names[:-1]] + [("extra", h5py.string_dtype())])
    for n in plain.dtype.names[:-1]:
        with_text[n] = plain[n]
    with_text["extra"] = ["x", "y"]
    days = {20240102: stored_ticks(n=7), 20240103: stored_ticks(n=2, drop=("a2",)), 20240104: big_endian,
            20240105: stored_ticks(n=9, types={"volume": "<u2", "a5": "<i1"}), 20240108: with_text}
    write_ticks(tmp_path, "A.XSHE.h5", days)
    loader = H5TicksLoader(str(tmp_path))
    got = {day: loader.get_ticks_by_date("A.XSHE", day) for day in days}
    for day, rows in days.items():  # every answer is its own array, unchanged by later reads
        assert got[day].tobytes() == expected_ticks(rows).tobytes(), day


def test_filtered_and_oversized_days_read_by_two_loaders_in_turn(tmp_path):
    # Days stored chunked through gzip and a plug-in filter, and one day larger than
    # the buffer kept between reads, asked by two loaders over two instruments in turn:
    # no answer holds rows of another read.
    big = stored_ticks(n=90_000, types={"last": ">f8"})
    big["last"] = np.arange(len(big)) * 7
    days_a = {20240102: big, 20240103: stored_ticks(n=4), 20240104: stored_ticks(n=0)}
    days_b = {20240102: stored_ticks(n=3, drop=("a1",), types={"time": "<u8"}), 20240103: stored_ticks(n=6)}
    with h5py.File(tmp_path / "A.XSHE.h5", "w") as f:
        f.create_dataset("20240102", data=big, chunks=(4096,), compression="gzip")
        f.create_dataset("20240103", data=days_a[20240103], chunks=(2,), **hdf5plugin.LZ4())
        f.create_dataset("20240104", data=days_a[20240104], chunks=(1,), maxshape=(None,))
    with h5py.File(tmp_path / "B.XSHE.h5", "w") as f:
        for day, rows in days_b.items():
            f.create_dataset(str(day), data=rows, chunks=True, **hdf5plugin.Blosc())
    first, second = H5TicksLoader(str(tmp_path)), H5TicksLoader(str(tmp_path))
    order = [(first, "B.XSHE", 20240103), (second, "A.XSHE", 20240102), (first, "A.XSHE", 20240103),
             (second, "B.XSHE", 20240102), (first, "A.XSHE", 20240104), (first, "A.XSHE", 20240102),
             (second, "A.XSHE", 20240103)]
    got = [(loader.get_ticks_by_date(obid, day), obid, day) for loader, obid, day in order]
    for ticks, obid, day in got:
        rows = (days_a if obid == "A.XSHE" else days_b)[day]
        assert ticks.tobytes() == expected_ticks(rows).tobytes(), (obid, day)


def test_half_precision_columns_are_divided_like_the_others(tmp_path):
    rows = stored_ticks(types={"last": "<f2", "a1_v": "<f2"})
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: rows})
    ticks = H5TicksLoader(str(tmp_path)).get_ticks_by_date("A.XSHE", 20240102)
    assert list(ticks["last"]) == [0.05, 0.1, 0.15]
    assert list(ticks["a1_v"]) == [300.0, 600.0, 900.0]


@pytest.mark.parametrize("types, times, dates, want_times, want_dates", [
    ({"time": "<f8", "date": "<i8"}, [5e9, -1.0, 93000000.9], [2 ** 40, 20240102, -5],
     [0, 0, 93000000], [0, 20240102, 0]),
    # half floats take numpy's division, and the same rule after it
    ({"time": "<f2", "date": ">f2"}, [np.inf, -1.0, 1000.5], [np.nan, 1234.0, -0.5], [0, 0, 1000], [0, 1234, 0]),
])
def test_date_and_time_beyond_their_field_become_zero(tmp_path, types, times, dates, want_times, want_dates):
    with np.errstate(over="ignore"):  # the fixture's own codes do not fit a half float
        rows = stored_ticks(types=types)
    rows["time"] = times
    rows["date"] = dates
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: rows})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ticks = H5TicksLoader(str(tmp_path)).get_ticks_by_date("A.XSHE", 20240102)
    assert list(ticks["time"]) == want_times
    assert list(ticks["date"]) == want_dates


@pytest.mark.parametrize("files, used", [
    (["A.XSHE-sample.h5"], "A.XSHE-sample.h5"),
    (["A.XSHE.h5", "A.XSHE-sample.h5"], "A.XSHE.h5"),
])
def test_file_lookup(tmp_path, files, used):
    for name in files:
        write_ticks(tmp_path, name, {})
    assert H5TicksLoader(str(tmp_path))._get_h5_file_path("A.XSHE") == os.path.join(str(tmp_path), used)


def test_file_in_a_sub_folder_is_missing_data(tmp_path):
    write_ticks(tmp_path / "sub", "A.XSHE.h5", {20240102: stored_ticks()})
    with pytest.raises(RuntimeError, match=r"^Missing data for A\.XSHE\.$"):
        H5TicksLoader(str(tmp_path)).get_ticks_by_date("A.XSHE", 20240102)


def test_memo_holds_arrays_and_none_per_key(tmp_path, monkeypatch):
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: stored_ticks()})
    loader = H5TicksLoader(str(tmp_path))
    opened = []
    real = history_depot.h5_file

    def counting(path, *args, **kwargs):
        opened.append(path)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(history_depot, "h5_file", counting)
    assert loader.get_ticks_by_date("A.XSHE", 20240105) is None
    assert loader.get_ticks_by_date("A.XSHE", 20240105) is None
    first = loader.get_ticks_by_date("A.XSHE", 20240102)
    assert loader.get_ticks_by_date("A.XSHE", 20240102) is first
    # one array for every caller: none may write into the others' ticks
    assert not first.flags.writeable
    text = loader.get_ticks_by_date("A.XSHE", "20240102")
    assert text is not first and text.tobytes() == first.tobytes()
    assert len(opened) == 3
    # another loader has its own memo entries
    assert H5TicksLoader(str(tmp_path)).get_ticks_by_date("A.XSHE", 20240102) is not first


def test_a_listed_day_that_cannot_be_opened_is_an_error(tmp_path):
    path = write_ticks(tmp_path, "A.XSHE.h5", {20240102: stored_ticks(), 20240103: stored_ticks()})
    with h5py.File(path, "r") as f:
        header = h5py.h5o.get_info(f["20240103"].id).addr
    with open(path, "r+b") as f:
        f.seek(header)
        f.write(b"\xff" * 16)
    loader = H5TicksLoader(str(tmp_path))
    for _ in range(2):
        with pytest.raises(OSError, match="day 20240103 ") as failure:
            loader.get_ticks_by_date("A.XSHE", 20240103)
        assert type(failure.value) is OSError and type(failure.value.__cause__) is KeyError
    # a day not in the file is still no day, and the others read
    assert loader.get_ticks_by_date("A.XSHE", 20240104) is None
    assert len(loader.get_ticks_by_date("A.XSHE", 20240102)) == 3


def test_failed_lookup_is_tried_again(tmp_path):
    loader = H5TicksLoader(str(tmp_path))
    with pytest.raises(RuntimeError):
        loader.get_ticks_by_date("A.XSHE", 20240102)
    write_ticks(tmp_path, "A.XSHE.h5", {20240102: stored_ticks()})
    assert len(loader.get_ticks_by_date("A.XSHE", 20240102)) == 3


# ---------------------------------------------------------------- converters

def test_time_codes():
    assert history_depot.date_to_number(datetime.date(2024, 1, 2)) == 20240102
    a = history_depot.time_to_number(datetime.time(9, 30))
    b = history_depot.time_to_number(datetime.time(9, 30, 0, 500000))
    assert type(a) is float and a == 93000000.0 and b - a == 500.0
    c = history_depot.time_to_number(datetime.time(14, 59, 59, 123456))
    assert c == pytest.approx(145959123.456)
    assert np.array([c], "<u4")[0] == 145959123
    assert history_depot.date_to_number.cache_info().maxsize == 1024
    assert history_depot.time_to_number.cache_info().maxsize == 1024


# ---------------------------------------------------------------- KorvoTicksLoader

def raw_answer(lengths=None, drop=()):
    lengths = lengths or {}
    buffers = {}
    for i, n in enumerate(NAMES):
        if n in drop:
            continue
        count = lengths.get(n, 3)
        code = "<u4" if n in ("date", "time") else "<f8"
        values = np.arange(count, dtype=code) + (20240102 if n == "date" else i)
        buffers[n] = (values.tobytes(), code)
    return [(20240102, buffers)]


def tick_frame(with_open_interest=True):
    stamps = pd.DatetimeIndex(["2024-01-02 09:30:00", "2024-01-02 09:30:00.500", "2024-01-02 14:59:59.123456"])
    columns = {n: np.arange(3) + 1.5 for n in NAMES[2:] if with_open_interest or n != "open_interest"}
    columns["date"] = 0
    index = pd.MultiIndex.from_arrays([["A.XSHE"] * 3, stamps], names=["order_book_id", "datetime"])
    return pd.DataFrame(columns, index=index)


def test_construction_logs_debug(caplog):
    with caplog.at_level(logging.DEBUG, logger="system_log"):
        KorvoTicksLoader()
    assert [r.getMessage() for r in caplog.records] == ["KorvoTicksLoader initiated"]


def test_raw_call_arguments_and_shortest_column(caplog):
    kt.set_answer("client.execute", raw_answer(lengths={"b3_v": 2}))
    ticks = KorvoTicksLoader().get_ticks_by_date("A.XSHE", 20240102)
    call = kt.calls("client.execute")[-1]
    assert call.args == ("get_tickbar", "A.XSHE", 20240102, 20240102, NAMES, "cn")
    assert ticks.dtype == RECORD and len(ticks) == 2
    assert list(ticks["date"]) == [20240102, 20240103]
    assert list(ticks["last"]) == [2.0, 3.0]  # no scaling on this path


def test_half_precision_raw_buffer_is_read_without_switching():
    answer = raw_answer()
    answer[0][1]["last"] = (np.array([1.5, 2.5, 3.5], "<f2").tobytes(), "<f2")
    kt.set_answer("client.execute", answer)
    loader = KorvoTicksLoader()
    ticks = loader.get_ticks_by_date("A.XSHE", 20240102)
    assert list(ticks["last"]) == [1.5, 2.5, 3.5]
    assert "get_ticks_by_date" not in vars(loader) and kt.call_count("get_price") == 0


@pytest.mark.parametrize("code, dates, times, want_dates, want_times", [
    ("<u8", [2 ** 32 + 20240102, 20240102, 2 ** 64 - 1], [93000000, 2 ** 33, 2 ** 32 - 1],
     [0, 20240102, 0], [93000000, 0, 2 ** 32 - 1]),
    ("<i8", [-1, 20240102, 2 ** 32], [93000000, -5, 2 ** 32 - 1], [0, 20240102, 0], [93000000, 0, 2 ** 32 - 1]),
    ("<i4", [-20240102, 20240102, -1], [93000000, -5, 2 ** 31 - 1], [0, 20240102, 0], [93000000, 0, 2 ** 31 - 1]),
    ("<f2", [-1.0, 1234.0, np.inf], [np.nan, -0.5, 1000.5], [0, 1234, 0], [0, 0, 1000]),
])
def test_raw_codes_beyond_their_field_become_zero(code, dates, times, want_dates, want_times):
    answer = raw_answer()
    answer[0][1]["date"] = (np.array(dates, code).tobytes(), code)
    answer[0][1]["time"] = (np.array(times, code).tobytes(), code)
    kt.set_answer("client.execute", answer)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ticks = KorvoTicksLoader().get_data_by_client("A.XSHE", 20240102)
    assert list(ticks["date"]) == want_dates
    assert list(ticks["time"]) == want_times


def test_empty_raw_answer_is_none_and_keeps_the_raw_path(caplog):
    kt.set_answer("client.execute", [])
    loader = KorvoTicksLoader()
    with caplog.at_level(logging.INFO, logger="system_log"):
        assert loader.get_ticks_by_date("A.XSHE", 20240102) is None
        assert loader.get_ticks_by_date("A.XSHE", 20240102) is None
    assert kt.call_count("client.execute") == 2 and kt.call_count("get_price") == 0
    assert not [r for r in caplog.records if r.levelno == logging.INFO]


def test_first_raw_failure_switches_the_instance_for_good(caplog):
    kt.set_answer("client.execute", raw_answer(drop=("a3",)))
    kt.set_answer("get_price", tick_frame(with_open_interest=False))
    loader = KorvoTicksLoader()
    with caplog.at_level(logging.INFO, logger="system_log"):
        first = loader.get_ticks_by_date("A.XSHE", 20240102)
        loader.get_ticks_by_date("A.XSHE", 20240102)
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos == ["The underlying layer of korvoc has changed and the data will be obtained through api"]
    assert kt.call_count("client.execute") == 1 and kt.call_count("get_price") == 2
    assert kt.calls("get_price")[0].args == ("A.XSHE", 20240102, 20240102, "tick")
    switched = vars(loader)["get_ticks_by_date"]
    assert switched.__self__ is loader and switched.__func__ is KorvoTicksLoader.get_ticks_by_api
    assert list(first["open_interest"]) == [0.0] * 3
    assert list(first["date"]) == [20240102] * 3
    assert list(first["time"]) == [93000000, 93000500, 145959123]
    assert list(first["last"]) == [1.5, 2.5, 3.5]
    KorvoTicksLoader().get_ticks_by_date("A.XSHE", 20240102)
    assert kt.call_count("client.execute") == 2


def test_interrupt_during_the_raw_call_is_not_taken_for_a_change():
    def interrupted(*args):
        raise KeyboardInterrupt

    kt.set_handler("client.execute", interrupted)
    loader = KorvoTicksLoader()
    with pytest.raises(KeyboardInterrupt):
        loader.get_ticks_by_date("A.XSHE", 20240102)
    assert "get_ticks_by_date" not in vars(loader) and kt.call_count("get_price") == 0


def test_both_paths_failing_raises_the_price_error_and_stays_switched():
    kt.answer_none("client.execute")  # no length: TypeError
    kt.deny("get_price")
    loader = KorvoTicksLoader()
    with pytest.raises(korvoc.share.errors.PermissionDenied):
        loader.get_ticks_by_date("A.XSHE", 20240102)
    assert "get_ticks_by_date" in vars(loader)


@pytest.mark.parametrize("frame, error", [
    (pd.DataFrame({"last": [1.0]}), AttributeError),
    (tick_frame().drop(columns="a2"), KeyError),
])
def test_price_path_errors(frame, error):
    kt.set_answer("get_price", frame)
    with pytest.raises(error):
        KorvoTicksLoader().get_ticks_by_api("A.XSHE", 20240102)


@pytest.mark.filterwarnings("error")
def test_price_path_none_and_rows_without_a_timestamp():
    kt.answer_none("get_price")
    assert KorvoTicksLoader().get_ticks_by_api("A.XSHE", 20240102) is None
    frame = tick_frame()
    index = pd.MultiIndex.from_arrays([["A.XSHE"] * 3, pd.DatetimeIndex(["2024-01-02 09:30", pd.NaT, "2024-01-02 09:31"])],
                                      names=["order_book_id", "datetime"])
    kt.set_answer("get_price", frame.set_axis(index))
    ticks = KorvoTicksLoader().get_ticks_by_api("A.XSHE", 20240102)
    # the row without a time is no tick, not one dated 0 at time 0
    assert list(ticks["date"]) == [20240102, 20240102]
    assert list(ticks["time"]) == [93000000, 93100000]
    assert list(ticks["last"]) == [1.5, 3.5]
    all_nat = frame.set_axis(pd.MultiIndex.from_arrays([["A.XSHE"] * 3, pd.DatetimeIndex([pd.NaT] * 3)],
                                                       names=["order_book_id", "datetime"]))
    kt.set_answer("get_price", all_nat)
    ticks = KorvoTicksLoader().get_ticks_by_api("A.XSHE", 20240102)
    assert ticks.dtype == RECORD and len(ticks) == 0


def test_price_path_at_the_ends_of_the_nanosecond_range():
    stamps = pd.DatetimeIndex([pd.Timestamp.min, pd.Timestamp.max, "2024-01-02 09:30"])
    index = pd.MultiIndex.from_arrays([["A.XSHE"] * 3, stamps], names=["order_book_id", "datetime"])
    kt.set_answer("get_price", tick_frame().set_axis(index))
    ticks = KorvoTicksLoader().get_ticks_by_api("A.XSHE", 20240102)
    assert ticks["date"].tolist() == [16770921, 22620411, 20240102]
    assert ticks["time"].tolist() == [1243145, 234716854, 93000000]


def test_sample_data_through_both_paths(sample_data):
    with h5py.File(sample_data / "korvoc" / "series.h5", "r") as f:
        oid = sorted(f["ticks"])[0]
        day = int(sorted(f["ticks"][oid])[0])
    korvoc.use_dataset(str(sample_data))
    try:
        raw = KorvoTicksLoader().get_data_by_client(oid, day)
        api = KorvoTicksLoader().get_ticks_by_api(oid, day)
    finally:
        korvoc.use_dataset(None)
    assert raw is not None and len(raw) == len(api) > 0
    for name in ("date", "time", "last", "volume", "a1", "b1_v"):
        np.testing.assert_array_equal(raw[name], api[name])
