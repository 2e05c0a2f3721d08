"""The sample-data maker: calendar, minute-bar files, day bars, bundle, determinism."""
import json

import h5py
import hdf5plugin
import numpy as np
import pytest


def minute_file(sample_dir, oid):
    with h5py.File(sample_dir / "minbar" / "{}.h5".format(oid), "r") as f:
        return f["index"][:], f["data"][:], f["data"].compression


def day_rows(sample_dir, oid):
    with h5py.File(sample_dir / "bundle" / "day_bars.h5", "r") as f:
        return f[oid][:]


def blocks(index, data):
    starts = list(index["line_no"]) + [len(data)]
    return {int(d): data[starts[k]:starts[k + 1]] for k, d in enumerate(index["date"])}


def test_calendar_skips_weekends_and_holidays(sample_dir):
    dates = np.load(sample_dir / "bundle" / "trading_dates.npy")
    assert dates.dtype == np.int64 and dates[0] == 20230103 and dates[-1] == 20251231
    assert np.all(np.diff(dates) > 0)
    days = np.array([np.datetime64("{}-{}-{}".format(str(d)[:4], str(d)[4:6], str(d)[6:])) for d in dates])
    assert np.all(np.is_busday(days))
    for holiday in (20230124, 20240214, 20250129, 20250203, 20251001, 20251008, 20240610, 20250404):
        assert holiday not in dates
    assert 20250930 in dates and 20251009 in dates


def test_minute_files_follow_the_record_types(sample_dir, maker):
    dtype_map = maker.load_dtype_map()
    instruments = {i["order_book_id"]: i for i in json.loads((sample_dir / "bundle" / "instruments.json").read_text())}
    calendar = np.load(sample_dir / "bundle" / "trading_dates.npy")
    files = sorted(p.stem for p in (sample_dir / "minbar").glob("*.h5"))
    assert {"000001.XSHE", "600519.XSHG", "000300.XSHG", "510300.XSHG", "AU88", "CU88", "IF88"} <= set(files)
    for oid in files:
        index, data, compression = minute_file(sample_dir, oid)
        kind = instruments[oid]["type"]
        assert data.dtype == dtype_map[kind].dtype, oid
        assert index.dtype.names == ("date", "line_no")
        assert np.all(np.diff(index["date"].astype(np.int64)) > 0) and index["line_no"][0] == 0
        assert np.isin(index["date"], calendar).all()
        for day, bars in blocks(index, data).items():
            if kind == "Future":
                assert np.all(bars["trading_date"] == day)
            else:
                assert np.all(bars["datetime"] // 1000000 == day)
            assert np.all(np.diff(bars["datetime"].astype(np.int64)) > 0)
        assert (compression is None) == (kind != "Future"), oid


def test_futures_minute_files_use_an_hdf5plugin_filter(sample_dir):
    with h5py.File(sample_dir / "minbar" / "AU2606.h5", "r") as f:
        plist = f["data"].id.get_create_plist()
        filters = [plist.get_filter(k)[0] for k in range(plist.get_nfilters())]
    assert hdf5plugin.ZSTD_ID in filters


@pytest.mark.parametrize("oid, counts", [
    ("000001.XSHE", {240}),
    ("IF88", {240}),
    ("AU88", {555, 225}),    # 225: the first day after a long holiday has no night session
    ("CU88", {465, 225}),
])
def test_bars_per_trading_day(sample_dir, oid, counts):
    index, data, _ = minute_file(sample_dir, oid)
    assert set(np.diff(np.append(index["line_no"], len(data)))) == counts


def test_friday_night_bars_belong_to_monday(sample_dir):
    index, data, _ = minute_file(sample_dir, "AU2606")
    monday = blocks(index, data)[20250707]
    assert monday["datetime"][0] == 20250704210100
    assert 20250705000000 in monday["datetime"] and 20250705023000 in monday["datetime"]
    assert monday["datetime"][330] == 20250707090100
    after_holiday = blocks(index, data)[20251009]
    assert after_holiday["datetime"][0] == 20251009090100


@pytest.mark.parametrize("oid", ["000001.XSHE", "600519.XSHG", "AU2606", "IF2512", "000300.XSHG"])
def test_day_bars_agree_with_minute_bars(sample_dir, oid):
    index, data, _ = minute_file(sample_dir, oid)
    days = day_rows(sample_dir, oid)
    by_day = {int(r["datetime"]) // 1000000: r for r in days}
    for day, bars in blocks(index, data).items():
        row = by_day[day]
        assert row["open"] == bars["open"][0] and row["close"] == bars["close"][-1]
        assert row["high"] == bars["high"].max() and row["low"] == bars["low"].min()
        assert row["volume"] == bars["volume"].sum()
        assert np.all(bars["low"] <= np.minimum(bars["open"], bars["close"]))
        assert np.all(bars["high"] >= np.maximum(bars["open"], bars["close"]))
        if "limit_up" in days.dtype.names:
            assert row["limit_down"] <= bars["low"].min() and bars["high"].max() <= row["limit_up"]


def test_futures_day_fields(sample_dir):
    days = day_rows(sample_dir, "AU2512")
    assert {"limit_up", "limit_down", "settlement", "prev_settlement", "open_interest"} <= set(days.dtype.names)
    assert np.all(days["prev_settlement"][1:] == days["settlement"][:-1])
    assert np.all((days["settlement"] >= days["limit_down"]) & (days["settlement"] <= days["limit_up"]))
    assert np.all(days["limit_up"] <= days["prev_settlement"] * 1.07 + 1e-9)


def test_stock_limits_and_ex_rights_reference(sample_dir):
    days = day_rows(sample_dir, "600519.XSHG")
    dates = days["datetime"] // 1000000
    assert np.allclose(days["limit_up"], np.floor(days["prev_close"] * 1.1 * 100 + 0.5) / 100)
    plain = ~np.isin(dates, [20240619, 20250715, 20250814])
    assert np.all(days["prev_close"][1:][plain[1:]] == days["close"][:-1][plain[1:]])
    split_day = np.flatnonzero(dates == 20250814)[0]
    assert days["prev_close"][split_day] == pytest.approx(days["close"][split_day - 1] / 1.3, abs=0.006)


def test_suspended_days_have_flat_day_bars_and_no_minutes(sample_dir):
    days = day_rows(sample_dir, "000002.XSHE")
    reference = json.loads((sample_dir / "korvoc" / "reference.json").read_text())
    suspended = reference["suspended"]["000002.XSHE"]
    assert 20250908 in suspended and len(suspended) == 28
    rows = days[np.isin(days["datetime"] // 1000000, suspended)]
    assert np.all(rows["volume"] == 0) and np.all(rows["open"] == rows["prev_close"])
    index, _, _ = minute_file(sample_dir, "000002.XSHE")
    assert not np.isin(index["date"], suspended).any()


def test_bundle_instruments(sample_dir):
    instruments = json.loads((sample_dir / "bundle" / "instruments.json").read_text())
    ids = [i["order_book_id"] for i in instruments]
    assert len(ids) == len(set(ids))
    assert all(isinstance(i["tick_size"], float) and i["tick_size"] > 0 for i in instruments)
    au = next(i for i in instruments if i["order_book_id"] == "AU2606")
    assert au["trading_hours"] == "21:01-02:30,09:01-10:15,10:31-11:30,13:31-15:00"
    assert au["underlying_symbol"] == "AU" and au["maturity_date"] == "2026-06-15"
    delisted = next(i for i in instruments if i["order_book_id"] == "600005.XSHG")
    assert delisted["de_listed_date"] == "2024-03-18"


def test_same_output_every_run(sample_dir, maker, tmp_path):
    again = tmp_path / "again"
    maker.make(again)
    for oid in ("000002.XSHE", "AU88"):
        assert np.array_equal(minute_file(sample_dir, oid)[1], minute_file(again, oid)[1])
    assert (sample_dir / "korvoc" / "reference.json").read_text() == (again / "korvoc" / "reference.json").read_text()
    assert (sample_dir / "bundle" / "instruments.json").read_text() == (again / "bundle" / "instruments.json").read_text()
    with h5py.File(sample_dir / "korvoc" / "series.h5", "r") as a, h5py.File(again / "korvoc" / "series.h5", "r") as b:
        for key in ("ticks/000001.XSHE/20251231", "trading_parameters/IF2512", "open_auction/CU88"):
            assert np.array_equal(a[key][:], b[key][:])


def test_replaces_only_its_own_output(maker, tmp_path, monkeypatch):
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("keep")
    with pytest.raises(SystemExit, match="refusing"):
        maker.make(foreign)
    assert (foreign / "notes.txt").read_text() == "keep"

    def write(out, built):
        (out / "meta.json").write_text(json.dumps({"maker": maker.MAKER, "n": built}))
        return {"n": built}

    runs = iter([1, 2])
    monkeypatch.setattr(maker, "build", lambda dtype_map: next(runs))
    monkeypatch.setattr(maker, "write", write)
    target = tmp_path / "data"
    maker.make(target)
    maker.make(target)
    assert json.loads((target / "meta.json").read_text())["n"] == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data", "foreign"]
