"""Minute-bar store over per-instrument HDF5 files written here with h5py."""
import os

import h5py
import hdf5plugin
import numpy as np
import pytest

from travik_mod_morvane_data.data_sources import history_depot
from travik_mod_morvane_data.data_sources.history_depot import AbstractMinBarStore, H5MinBarStore

# Stored types differ from the result's on purpose: datetime int64, volume
# uint32, close float32.
RECORD = np.dtype([("datetime", "<i8"), ("open", "<f8"), ("close", "<f4"), ("volume", "<u4"),
                   ("total_turnover", "<f8")])
RECORD_WITH_LIMITS = np.dtype(RECORD.descr + [("limit_up", "<f4"), ("limit_down", "<f8")])
DAYS = (20240102, 20240103)
BARS_PER_DAY = 240


class Description:
    """A record description: field type by name, the whole record as `dtype`."""

    def __init__(self, dtype):
        self.dtype = np.dtype(dtype)

    def __getitem__(self, name):
        return self.dtype[name]


DTYPES = {"CS": Description(RECORD), "Future": Description(RECORD_WITH_LIMITS)}


def trading_clock():
    """09:31 to 11:30 and 13:01 to 15:00, as HHMMSS."""
    minutes = np.r_[9 * 60 + 31 + np.arange(120), 13 * 60 + 1 + np.arange(120)]
    return minutes // 60 * 10000 + minutes % 60 * 100


def make_bars(days=DAYS, per_day=BARS_PER_DAY, record=RECORD):
    clock = trading_clock()[:per_day]
    bars = np.zeros(len(days) * per_day, record)
    bars["datetime"] = np.repeat(np.array(days, np.int64), per_day) * 1000000 + np.tile(clock, len(days))
    rows = np.arange(len(bars))
    bars["open"] = 10 + rows / 1000
    bars["close"] = 10.5 + rows / 1000
    bars["volume"] = 100 + rows
    bars["total_turnover"] = 1000.0 * rows
    if "limit_up" in record.names:
        bars["limit_up"] = 11 + rows / 1000
        bars["limit_down"] = 9 + rows / 1000
    return bars


def write_file(path, bars=None, days=DAYS, line_nos=None, index=True, data=True, **dataset_options):
    bars = make_bars(days) if bars is None else bars
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with h5py.File(path, "w") as f:
        if data:
            f.create_dataset("data", data=bars, **dataset_options)
        if index:
            rows = np.zeros(len(days), [("date", "<u4"), ("line_no", "<i8")])
            rows["date"] = days
            rows["line_no"] = line_nos if line_nos is not None else np.arange(len(days)) * BARS_PER_DAY
            f.create_dataset("index", data=rows)
    return path


@pytest.fixture
def folder(tmp_path):
    return tmp_path / "minbars"


@pytest.fixture
def store(folder):
    write_file(str(folder / "A.XSHE.h5"))
    return H5MinBarStore(str(folder), DTYPES)


# ---------------------------------------------------------------- reading days

@pytest.mark.parametrize("date, first_row", [(20240102, 0), (20240103, 240)])
def test_day_is_its_block_of_rows(store, date, first_row):
    bars = make_bars()[first_row:first_row + BARS_PER_DAY]
    result = store.get_minute_bar("A.XSHE", date, ["datetime", "close", "volume", "open"])
    assert result.dtype.names == ("limit_up", "limit_down", "datetime", "close", "volume", "open")
    assert len(result) == BARS_PER_DAY
    np.testing.assert_array_equal(result["datetime"], bars["datetime"].astype(np.uint64))
    np.testing.assert_array_equal(result["close"], bars["close"])
    np.testing.assert_array_equal(result["volume"], bars["volume"].astype(np.float64))
    np.testing.assert_array_equal(result["open"], bars["open"])


@pytest.mark.parametrize("date", [20240101, 20240102 - 1, 20240104, 20991231, 0])
def test_date_outside_the_index_gives_none(store, date):
    assert store.get_minute_bar("A.XSHE", date, None) is None


def test_date_between_index_dates_gives_none(folder):
    write_file(str(folder / "A.XSHE.h5"), days=(20240102, 20240105))
    store = H5MinBarStore(str(folder), DTYPES)
    assert store.get_minute_bar("A.XSHE", 20240103, ["close"]) is None
    assert store.get_minute_bar("A.XSHE", 20240105, ["close"]) is not None


@pytest.mark.parametrize("fields, dtype, column", [
    (["close"], np.float32, "close"),
    (["datetime"], np.uint64, "datetime"),
    (["volume"], np.float64, "volume"),
    (("open",), np.float64, "open"),
])
def test_one_field_is_a_plain_column(store, fields, dtype, column):
    result = store.get_minute_bar("A.XSHE", 20240103, fields)
    assert result.dtype == dtype and result.dtype.names is None and result.ndim == 1
    np.testing.assert_array_equal(result, make_bars()[column][240:].astype(dtype))


def test_several_fields_put_the_limits_first_and_fill_unrequested_ones_with_nan(store):
    result = store.get_minute_bar("A.XSHE", 20240102, ["close", "volume"])
    assert result.dtype == np.dtype([("limit_up", "<f8"), ("limit_down", "<f8"), ("close", "<f4"),
                                     ("volume", "<f8")])
    assert np.isnan(result["limit_up"]).all() and np.isnan(result["limit_down"]).all()


@pytest.mark.parametrize("fields", [None, [], ()])
def test_all_fields_of_a_file_without_limits(store, fields):
    result = store.get_minute_bar("A.XSHE", 20240103, fields)
    assert result.dtype == np.dtype([("limit_up", "<f8"), ("limit_down", "<f8"), ("datetime", "<u8"),
                                     ("open", "<f8"), ("close", "<f4"), ("volume", "<f8"),
                                     ("total_turnover", "<f8")])
    assert np.isnan(result["limit_up"]).all() and np.isnan(result["limit_down"]).all()
    np.testing.assert_array_equal(result["total_turnover"], make_bars()["total_turnover"][240:])


@pytest.mark.parametrize("fields, names", [
    (None, ("limit_up", "limit_down", "datetime", "open", "close", "volume", "total_turnover")),
    (["close", "limit_down", "limit_up"], ("limit_up", "limit_down", "close")),
    (["limit_up", "close", "limit_up"], ("limit_up", "limit_down", "close")),
])
def test_requested_limits_come_from_the_file(folder, fields, names):
    bars = make_bars(record=RECORD_WITH_LIMITS)
    write_file(str(folder / "IF2401.h5"), bars=bars)
    result = H5MinBarStore(str(folder), DTYPES).get_minute_bar("IF2401", 20240103, fields)
    assert result.dtype.names == names
    assert result.dtype["limit_up"] == np.float64 and result.dtype["limit_down"] == np.float64
    for name in ("limit_up", "limit_down"):
        if name in (fields or RECORD_WITH_LIMITS.names):
            np.testing.assert_array_equal(result[name], bars[name][240:].astype(np.float64))
        else:
            assert np.isnan(result[name]).all()


def test_unrequested_limit_stays_nan_even_when_the_file_has_it(folder):
    write_file(str(folder / "IF2401.h5"), bars=make_bars(record=RECORD_WITH_LIMITS))
    result = H5MinBarStore(str(folder), DTYPES).get_minute_bar("IF2401", 20240102, ["close", "limit_down"])
    assert np.isnan(result["limit_up"]).all()
    assert not np.isnan(result["limit_down"]).any()


def test_one_limit_field_is_the_stored_column_as_float64(folder):
    bars = make_bars(record=RECORD_WITH_LIMITS)
    write_file(str(folder / "IF2401.h5"), bars=bars)
    result = H5MinBarStore(str(folder), DTYPES).get_minute_bar("IF2401", 20240102, ["limit_up"])
    assert result.dtype == np.float64 and result.dtype.names is None
    np.testing.assert_array_equal(result, bars["limit_up"][:240].astype(np.float64))


@pytest.mark.parametrize("fields, error", [
    (["close", "nonexistent"], KeyError),
    (["nonexistent"], KeyError),
    (["limit_up"], ValueError),
    (["close", "limit_down"], ValueError),
    (["close", "close"], ValueError),
    (["datetime", "open", "datetime"], ValueError),
])
def test_field_errors(store, fields, error):
    with pytest.raises(error):
        store.get_minute_bar("A.XSHE", 20240102, fields)


@pytest.mark.parametrize("missing", ["datetime", "volume"])
def test_special_field_missing_from_the_file_is_a_value_error(folder, missing):
    record = np.dtype([(n, t) for n, t in RECORD.descr if n != missing])
    bars = np.zeros(2 * BARS_PER_DAY, record)
    write_file(str(folder / "A.XSHE.h5"), bars=bars)
    store = H5MinBarStore(str(folder), DTYPES)
    with pytest.raises(ValueError):
        store.get_minute_bar("A.XSHE", 20240102, ["close", missing])
    assert store.get_minute_bar("A.XSHE", 20240102, ["close", "open"]).shape == (240,)


def test_last_day_runs_to_the_end_of_data(folder):
    bars = make_bars(days=(20240102, 20240103, 20240104))[:600]
    write_file(str(folder / "A.XSHE.h5"), bars=bars, days=(20240102, 20240103, 20240104))
    result = H5MinBarStore(str(folder), DTYPES).get_minute_bar("A.XSHE", 20240104, ["datetime", "close"])
    assert len(result) == 120
    np.testing.assert_array_equal(result["datetime"], bars["datetime"][480:].astype(np.uint64))


def test_compressed_file_opens(folder):
    bars = make_bars()
    write_file(str(folder / "A.XSHE.h5"), bars=bars, chunks=(100,), **hdf5plugin.Blosc(cname="lz4"))
    with h5py.File(str(folder / "A.XSHE.h5"), "r") as f:
        assert f["data"].id.get_create_plist().get_filter(0)[0] == hdf5plugin.BLOSC_ID
    store = H5MinBarStore(str(folder), DTYPES)
    result = store.get_minute_bar("A.XSHE", 20240103, ["datetime", "close"])
    np.testing.assert_array_equal(result["close"], bars["close"][240:])
    assert store.get_date_range("A.XSHE") == (20240102, 20240103)


@pytest.mark.parametrize("fields", [None, ["datetime", "close"], ["close"]])
def test_several_days_read_as_each_alone_through_one_opening(folder, monkeypatch, fields):
    days = (20240102, 20240103, 20240105)
    write_file(str(folder / "A.XSHE.h5"), bars=make_bars(days), days=days)
    store = H5MinBarStore(str(folder), DTYPES)
    asked = [20240105, 20240104, 20240102, 20240103, 20240101]
    alone = [store.get_minute_bar("A.XSHE", date, fields) for date in asked]
    opened = []
    h5_file = history_depot.h5_file
    monkeypatch.setattr(history_depot, "h5_file", lambda *args: opened.append(args) or h5_file(*args))
    together = store.get_minute_bars("A.XSHE", asked, fields)
    assert len(opened) == 1
    assert [bars is None for bars in together] == [bars is None for bars in alone] == [False, True, False, False,
                                                                                      True]
    for got, expected in zip(together, alone):
        if expected is not None:
            assert got.dtype == expected.dtype
            for name in expected.dtype.names or [None]:
                np.testing.assert_array_equal(got if name is None else got[name],
                                              expected if name is None else expected[name])
    # nothing to read: the file stays closed
    assert store.get_minute_bars("A.XSHE", (20240104,), fields) == [None]
    assert store.get_minute_bars("A.XSHE", [], fields) == []
    assert store.get_minute_bars("B.XSHG", asked, fields) == [None] * len(asked)
    assert len(opened) == 1


# ---------------------------------------------------------------- missing data

def test_file_without_index_has_no_bars_but_a_date_range(folder):
    write_file(str(folder / "A.XSHE.h5"), index=False)
    store = H5MinBarStore(str(folder), DTYPES)
    assert store._get_index("A.XSHE") is None
    assert store.get_minute_bar("A.XSHE", 20240102, None) is None
    assert store.get_date_range("A.XSHE") == (20240102, 20240103)


def test_file_without_data_raises_key_error(folder):
    write_file(str(folder / "A.XSHE.h5"), data=False)
    store = H5MinBarStore(str(folder), DTYPES)
    with pytest.raises(KeyError):
        store.get_minute_bar("A.XSHE", 20240102, None)
    with pytest.raises(KeyError):
        store.get_date_range("A.XSHE")


def test_data_without_rows(folder):
    write_file(str(folder / "A.XSHE.h5"), bars=make_bars()[:0])
    store = H5MinBarStore(str(folder), DTYPES)
    result = store.get_minute_bar("A.XSHE", 20240103, ["close", "volume"])
    assert result.shape == (0,) and result.dtype.names == ("limit_up", "limit_down", "close", "volume")
    assert store.get_minute_bar("A.XSHE", 20240102, ["close"]).shape == (0,)
    with pytest.raises(IndexError):
        store.get_date_range("A.XSHE")


def test_empty_data_without_datetime_is_an_index_error(folder):
    write_file(str(folder / "A.XSHE.h5"), bars=np.zeros(0, [("close", "<f8")]))
    with pytest.raises(IndexError):
        H5MinBarStore(str(folder), DTYPES).get_date_range("A.XSHE")


@pytest.mark.parametrize("missing", ["date", "line_no"])
def test_index_without_a_read_field_is_a_value_error(folder, missing):
    path = write_file(str(folder / "A.XSHE.h5"), index=False)
    with h5py.File(path, "a") as f:
        f["index"] = np.zeros(1, [(name, "<u4") for name in ("date", "line_no") if name != missing])
    with pytest.raises(ValueError, match="^no field of name {}$".format(missing)):
        H5MinBarStore(str(folder), DTYPES).get_minute_bar("A.XSHE", 0, None)


def test_missing_folder(tmp_path):
    store = H5MinBarStore(str(tmp_path / "nowhere"), DTYPES)
    assert store._file_map == {}
    assert store.get_minute_bar("A.XSHE", 20240102, None) is None
    assert store.get_date_range("A.XSHE") == (19800101, 19800101)
    with pytest.raises(RuntimeError, match=r"^Missing data for A\.XSHE\.$"):
        store._get_h5_file_path("A.XSHE")


def test_folder_path_with_a_null_character_is_refused(store, folder):
    with pytest.raises(ValueError):
        H5MinBarStore(str(folder) + "\0elsewhere", DTYPES)


def test_unknown_instrument(store):
    assert store.get_minute_bar("B.XSHG", 20240102, ["close"]) is None
    assert store.get_date_range("B.XSHG") == (19800101, 19800101)


def test_runtime_error_from_the_host_file_opener(store, monkeypatch):
    def broken(path, mode="r"):
        raise RuntimeError("cannot open")

    monkeypatch.setattr(history_depot, "h5_file", broken)
    assert store.get_minute_bar("A.XSHE", 20240102, None) is None
    assert store.get_date_range("A.XSHE") == (19800101, 19800101)


def test_other_errors_of_an_unreadable_file_pass(folder):
    folder.mkdir()
    (folder / "A.XSHE.h5").write_bytes(b"not an hdf5 file")
    store = H5MinBarStore(str(folder), DTYPES)
    with pytest.raises(OSError):
        store.get_minute_bar("A.XSHE", 20240102, None)
    with pytest.raises(OSError):
        store.get_date_range("A.XSHE")


def test_an_index_that_is_listed_but_cannot_be_read_is_an_error(folder):
    path = write_file(str(folder / "A.XSHE.h5"))
    with h5py.File(path, "r") as f:
        header = h5py.h5o.get_info(f["index"].id).addr
    with open(path, "r+b") as f:
        f.seek(header)
        f.write(b"\xff" * 16)
    write_file(str(folder / "B.XSHE.h5"), index=False)
    store = H5MinBarStore(str(folder), DTYPES)
    for _ in range(2):
        with pytest.raises(OSError, match="dataset index is in the file but cannot be read") as failure:
            store.get_minute_bar("A.XSHE", 20240102, None)
        assert type(failure.value.__cause__) is KeyError
    # a file without an index is still an instrument without days
    assert store.get_minute_bar("B.XSHE", 20240102, None) is None


# ---------------------------------------------------------------- file lookup

@pytest.mark.parametrize("files, expected", [
    (["A.XSHE.h5", "sub/A.XSHE.h5"], "sub/A.XSHE.h5"),
    (["A.XSHE.h5", "sub/deeper/A.XSHE.h5"], "sub/deeper/A.XSHE.h5"),
    (["sub/A.XSHE-sample.h5"], "sub/A.XSHE-sample.h5"),
    (["A.XSHE-sample.h5", "sub/A.XSHE.h5"], "sub/A.XSHE.h5"),
    (["A.XSHE.h5", "sub/A.XSHE-sample.h5"], "A.XSHE.h5"),
])
def test_file_lookup_precedence(folder, files, expected):
    for name in files:
        write_file(str(folder / name))
    store = H5MinBarStore(str(folder), DTYPES)
    assert store._get_h5_file_path("A.XSHE") == os.path.join(str(folder), expected)


def test_file_map_holds_every_file_by_base_name(folder):
    for name in ("A.XSHE.h5", "sub/B.XSHG.h5", "sub/notes.txt"):
        write_file(str(folder / name))
    store = H5MinBarStore(str(folder), DTYPES)
    assert store._file_map == {
        "A.XSHE.h5": os.path.join(str(folder), "A.XSHE.h5"),
        "B.XSHG.h5": os.path.join(str(folder), "sub", "B.XSHG.h5"),
        "notes.txt": os.path.join(str(folder), "sub", "notes.txt"),
    }
    assert store._directory == str(folder)


def test_links_to_folders_are_not_entered(tmp_path, folder):
    write_file(str(tmp_path / "elsewhere" / "B.XSHG.h5"))
    write_file(str(folder / "A.XSHE.h5"))
    os.symlink(str(tmp_path / "elsewhere"), str(folder / "linked"))
    os.symlink(str(folder / "A.XSHE.h5"), str(folder / "C.XSHE.h5"))
    store = H5MinBarStore(str(folder), DTYPES)
    assert set(store._file_map) == {"A.XSHE.h5", "C.XSHE.h5"}
    assert store.get_date_range("C.XSHE") == (20240102, 20240103)


def test_file_map_is_built_once(store, folder):
    write_file(str(folder / "B.XSHG.h5"))
    assert store.get_minute_bar("B.XSHG", 20240102, None) is None
    assert H5MinBarStore(str(folder), DTYPES).get_minute_bar("B.XSHG", 20240102, None) is not None


# ---------------------------------------------------------------- date range

def test_date_range_drops_the_time_of_day(folder):
    bars = make_bars(days=(20240102, 20240103, 20240105))
    write_file(str(folder / "A.XSHE.h5"), bars=bars, days=(20240102, 20240103, 20240105))
    assert bars["datetime"][0] == 20240102093100 and bars["datetime"][-1] == 20240105150000
    assert H5MinBarStore(str(folder), DTYPES).get_date_range("A.XSHE") == (20240102, 20240105)


# ---------------------------------------------------------------- empty arrays

@pytest.mark.parametrize("fields, instrument_type, dtype", [
    ([], "CS", RECORD),
    ((), "Future", RECORD_WITH_LIMITS),
    (["limit_up"], "CS", np.dtype([("limit_up", "<f8")])),
    (["close", "datetime", "volume", "limit_down"], "CS",
     np.dtype([("close", "<f4"), ("datetime", "<u8"), ("volume", "<f8"), ("limit_down", "<f8")])),
    (("open",), "Future", np.dtype([("open", "<f8")])),
])
def test_get_empty(store, fields, instrument_type, dtype):
    result = store.get_empty(fields, instrument_type)
    assert result.shape == (0,) and result.dtype == dtype


def test_get_empty_failures(store):
    assert store.get_empty(["close", "nonexistent"], "CS") is None
    assert store.get_empty(["close", "nonexistent"], "CS") is None
    with pytest.raises(KeyError):
        store.get_empty(["close"], "Option")
    with pytest.raises(TypeError):
        store.get_empty(None, "CS")
    with pytest.raises(ValueError):
        store.get_empty(["close", "close"], "CS")


# ---------------------------------------------------------------- memos and class

def test_memoised_results_are_the_same_objects(store):
    assert store._get_index("A.XSHE") is store._get_index("A.XSHE")
    assert store._get_h5_file_path("A.XSHE") is store._get_h5_file_path("A.XSHE")
    assert store.get_empty(["close"], "CS") is store.get_empty(("close",), "CS")
    assert store.get_empty(["close"], "CS") is not store.get_empty(["close"], "Future")
    assert store.get_minute_bar("A.XSHE", 20240102, None) is not store.get_minute_bar("A.XSHE", 20240102, None)


def test_index_is_read_once_per_store_and_instrument(store, folder, tmp_path):
    assert store.get_minute_bar("A.XSHE", 20240103, ["close"]) is not None
    write_file(str(folder / "A.XSHE.h5"), days=(20240104, 20240105))
    assert store.get_minute_bar("A.XSHE", 20240103, ["close"]) is not None
    assert store.get_minute_bar("A.XSHE", 20240104, ["close"]) is None
    assert H5MinBarStore(str(folder), DTYPES).get_minute_bar("A.XSHE", 20240104, ["close"]) is not None


def test_memos_keep_instances_apart(tmp_path):
    write_file(str(tmp_path / "one" / "A.XSHE.h5"), days=(20240102, 20240103))
    write_file(str(tmp_path / "two" / "A.XSHE.h5"), days=(20240108, 20240109))
    one = H5MinBarStore(str(tmp_path / "one"), DTYPES)
    two = H5MinBarStore(str(tmp_path / "two"), DTYPES)
    assert one.get_date_range("A.XSHE") == (20240102, 20240103)
    assert two.get_date_range("A.XSHE") == (20240108, 20240109)
    assert one.get_minute_bar("A.XSHE", 20240108, ["close"]) is None
    assert two.get_minute_bar("A.XSHE", 20240108, ["close"]) is not None


def test_abstract_store_and_defaults(folder):
    for call in (lambda s: s.get_minute_bar("A.XSHE", 20240102, None),
                 lambda s: s.get_date_range("A.XSHE"),
                 lambda s: s.get_empty([], "CS")):
        with pytest.raises(NotImplementedError) as info:
            call(AbstractMinBarStore())
        assert info.value.args == ()
    store = H5MinBarStore(str(folder))
    assert isinstance(store, AbstractMinBarStore)
    assert store._dtypes_map is history_depot.DTYPE_MAP


def test_python_subclass_initialises_through_super(folder):
    write_file(str(folder / "A.XSHE.h5"))

    class Store(H5MinBarStore):
        def __init__(self, directory):
            super().__init__(directory, dtypes_map=DTYPES)
            self.extra = True

    store = Store(str(folder))
    assert store.extra and store.get_date_range("A.XSHE") == (20240102, 20240103)


def test_module_exports():
    from travik.data.storages import FuturesTradingParameters

    assert history_depot.FuturesTradingParameters is FuturesTradingParameters
    assert "hdf5plugin" in dir(history_depot)


def test_files_of_different_records_read_alternately(tmp_path):
    narrow = np.dtype([("datetime", "<u8"), ("close", "<f4"), ("volume", "<f8")])
    wide = np.dtype([("datetime", ">i8"), ("close", "<f8"), ("volume", "<i4"), ("open", "<f8")])
    for name, record in (("N.XSHE", narrow), ("W.XSHE", wide)):
        bars = np.zeros(2 * BARS_PER_DAY, record)
        bars["close"] = 1.25 if record is narrow else 2.5
        write_file(str(tmp_path / (name + ".h5")), bars=bars)
    store = H5MinBarStore(str(tmp_path), DTYPES)
    for _ in range(2):
        for name, close_type, close in (("N.XSHE", np.float32, 1.25), ("W.XSHE", np.float64, 2.5)):
            result = store.get_minute_bar(name, 20240102, None)
            assert result.dtype["close"] == close_type and (result["close"] == close).all()
            assert result.dtype["datetime"] == np.uint64
        with pytest.raises(KeyError):
            store.get_minute_bar("N.XSHE", 20240102, ["open", "close"])
        assert store.get_minute_bar("W.XSHE", 20240102, ["open", "close"]).shape == (240,)
