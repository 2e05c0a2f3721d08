"""The backtest data source over a small bundle and minute files written here."""
import bisect
import collections
import datetime
import functools
import json
import types

import h5py
import numpy as np
import pandas as pd
import pytest

from travik.const import TRADING_CALENDAR_TYPE
from travik.environment import Environment

from travik_mod_morvane_data.data_sources import BundleDataSource
from travik_mod_morvane_data.data_sources.bar_folding import resample_bars

DATES = [20240102, 20240103, 20240104, 20240108]
MINUTE_DATES = DATES[:3]
MINUTE_RECORD = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                          ("low", "<f8"), ("total_turnover", "<f8"), ("volume", "<u8")])
DAY_RECORD = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("limit_up", "<f8"),
                       ("limit_down", "<f8"), ("volume", "<f8")])
INSTRUMENTS = [
    {"order_book_id": "000001.XSHE", "symbol": "Ping", "type": "CS", "exchange": "XSHE",
     "listed_date": "1991-04-03", "tick_size": 0.01},
    {"order_book_id": "000300.XSHG", "symbol": "Index", "type": "INDX", "exchange": "XSHG",
     "listed_date": "2005-04-08", "tick_size": 0.01},
]


def clock():
    minutes = np.r_[9 * 60 + 31 + np.arange(120), 13 * 60 + 1 + np.arange(120)]
    return (minutes // 60 * 10000 + minutes % 60 * 100).astype(np.uint64)


def write_bundle(root):
    bundle, minbar = root / "bundle", root / "minbar"
    bundle.mkdir()
    minbar.mkdir()
    (bundle / "instruments.json").write_text(json.dumps(INSTRUMENTS))
    np.save(str(bundle / "trading_dates.npy"), np.array(DATES, np.int64))
    days = np.zeros(len(DATES), DAY_RECORD)
    days["datetime"] = np.array(DATES, np.uint64) * 1000000
    days["close"] = [10, 11, 12, 13]
    days["limit_up"] = days["close"] * 1.1
    days["limit_down"] = days["close"] * 0.9
    with h5py.File(str(bundle / "day_bars.h5"), "w") as f:
        f["000001.XSHE"] = days
    bars = np.zeros(240 * len(MINUTE_DATES), MINUTE_RECORD)
    bars["datetime"] = np.repeat(np.array(MINUTE_DATES, np.uint64), 240) * 1000000 + np.tile(clock(), 3)
    bars["close"] = np.arange(len(bars))
    bars["open"] = bars["high"] = bars["low"] = bars["close"]
    bars["volume"] = 100
    index = np.zeros(3, [("date", "<u4"), ("line_no", "<u4")])
    index["date"] = MINUTE_DATES
    index["line_no"] = [0, 240, 480]
    with h5py.File(str(minbar / "000001.XSHE.h5"), "w") as f:
        f["data"] = bars
        f["index"] = index
    return str(bundle), str(minbar), bars


@pytest.fixture
def bundle(tmp_path):
    return write_bundle(tmp_path)


@pytest.fixture
def source(bundle, tmp_path):
    return BundleDataSource(bundle[0], bundle[1], str(tmp_path / "ticks"), tick_type="h5",
                            custom_future_info={})


def test_instruments_and_calendar(source):
    assert [i.order_book_id for i in source.get_instruments(["000300.XSHG", "nope", "Ping"])] == [
        "000300.XSHG", "000001.XSHE"]
    assert [i.type for i in source.get_instruments(types=["INDX"])] == ["INDX"]
    assert len(source.get_instruments()) == 2
    assert source.get_instruments(["000001.XSHE"])[0].tick_size() == 0.01
    calendar = source.get_trading_calendars()[TRADING_CALENDAR_TYPE.EXCHANGE]
    assert [d.strftime("%Y%m%d") for d in calendar] == [str(d) for d in DATES]


def test_minute_bar_at_a_time_with_limits_from_the_day_bar(source, bundle):
    stock = source.get_instruments(["000001.XSHE"])[0]
    bar = source.get_bar(stock, datetime.datetime(2024, 1, 3, 13, 1), "1m")
    assert bar["datetime"] == 20240103130100 and bar["close"] == 240 + 120
    assert bar["limit_up"] == pytest.approx(12.1) and bar["limit_down"] == pytest.approx(9.9)
    assert source.get_bar(stock, datetime.datetime(2024, 1, 3, 12, 0), "1m") is None
    assert source.get_bar(stock, datetime.datetime(2024, 1, 8, 9, 31), "1m") is None
    assert source.get_bar(stock, datetime.datetime(2024, 1, 8, 15, 0), "1d")["close"] == 13
    index = source.get_instruments(["000300.XSHG"])[0]
    assert source.get_bar(index, datetime.datetime(2024, 1, 3, 13, 1), "1m") is None


def test_minute_history_crosses_days_and_stops_at_dt(source, bundle):
    stock = source.get_instruments(["000001.XSHE"])[0]
    bars = bundle[2]
    dt = datetime.datetime(2024, 1, 4, 9, 35)
    closes = source.history_bars(stock, 10, "1m", "close", dt)
    np.testing.assert_array_equal(closes, bars["close"][480 - 5:480 + 5])
    both = source.history_bars(stock, 3, "1m", ["datetime", "close"], dt)
    assert both.dtype.names == ("datetime", "close")
    assert both["datetime"].tolist() == [20240104093300, 20240104093400, 20240104093500]
    everything = source.history_bars(stock, 1000, "1m", None, datetime.datetime(2024, 1, 8, 15, 0))
    assert len(everything) == 720 and not np.isnan(everything["limit_up"]).any()
    assert source.history_bars(stock, 5, "1m", "close", datetime.datetime(2023, 12, 29, 15, 0)) is None
    index = source.get_instruments(["000300.XSHG"])[0]
    assert source.history_bars(index, 5, "1m", "close", dt) is None


def test_day_history(source):
    stock = source.get_instruments(["000001.XSHE"])[0]
    closes = source.history_bars(stock, 2, "1d", "close", datetime.datetime(2024, 1, 4, 15, 0))
    np.testing.assert_array_equal(closes, [11, 12])


@pytest.mark.parametrize("frequency", ["1d", "1m", "5m"])
def test_history_counts_at_their_ends(source, frequency):
    stock = source.get_instruments(["000001.XSHE"])[0]
    dt = datetime.datetime(2024, 1, 4, 15, 0)
    assert source.history_bars(stock, 0, frequency, "close", dt) is None
    assert len(source.history_bars(stock, 2**63, frequency, "close", dt)) > 0
    for count in (-1, -2**63):
        with pytest.raises(ValueError, match="bar_count"):
            source.history_bars(stock, count, frequency, "close", dt)
    with pytest.raises(ValueError, match="count"):
        source.history_ticks(stock, -1, dt)


def test_n_minute_history_folds_each_day(source, bundle):
    stock = source.get_instruments(["000001.XSHE"])[0]
    bars = bundle[2]
    folded = source.history_bars(stock, 3, "5m", ["datetime", "close", "volume"],
                                 datetime.datetime(2024, 1, 4, 9, 40))
    assert folded["datetime"].tolist() == [20240103150000, 20240104093500, 20240104094000]
    assert folded["close"].tolist() == [bars["close"][479], bars["close"][484], bars["close"][489]]
    assert folded["volume"].tolist() == [500, 500, 500]


# ---------------------------------------------------------------- odd input

ASKS_WITH_DT = {
    "history_bars 1d": lambda s, ins, dt: s.history_bars(ins, 3, "1d", "close", dt),
    "history_bars 1m": lambda s, ins, dt: s.history_bars(ins, 3, "1m", "close", dt),
    "history_bars 5m": lambda s, ins, dt: s.history_bars(ins, 3, "5m", "close", dt),
    "get_bar 1d": lambda s, ins, dt: s.get_bar(ins, dt, "1d"),
    "get_bar 1m": lambda s, ins, dt: s.get_bar(ins, dt, "1m"),
    "current_snapshot": lambda s, ins, dt: s.current_snapshot(ins, "tick", dt),
    "history_ticks": lambda s, ins, dt: s.history_ticks(ins, 3, dt),
    "get_open_auction_bar": lambda s, ins, dt: s.get_open_auction_bar(ins, dt),
    "get_algo_bar": lambda s, ins, dt: s.get_algo_bar(ins, 931, 1000, dt),
}
MOMENT = datetime.datetime(2024, 1, 4, 10, 0)
# what was asked before the odd question: nothing, the same moment as a datetime, another moment
BEFORE = {
    "fresh": lambda s, ins: None,
    "same moment": lambda s, ins: s.get_bar(ins, MOMENT, "1m"),
    "other moment": lambda s, ins: s.history_bars(ins, 2, "1m", "close", datetime.datetime(2024, 1, 3, 14, 0)),
}


@pytest.mark.parametrize("before", BEFORE)
@pytest.mark.parametrize("dt", [
    None, pd.NaT, np.datetime64("2024-01-04T10:00"), "2024-01-04 10:00", "2024-01-04 10:00+08:00", 20240104100000,
    datetime.datetime(2024, 1, 4, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
], ids=repr)
@pytest.mark.parametrize("ask", ASKS_WITH_DT)
def test_a_dt_that_is_no_naive_datetime_is_refused_whatever_came_before(source, before, dt, ask):
    stock = source.get_instruments(["000001.XSHE"])[0]
    BEFORE[before](source, stock)
    with pytest.raises(TypeError, match="dt must be"):
        ASKS_WITH_DT[ask](source, stock, dt)
    # the refusal leaves nothing behind: the moment itself is answered as on a fresh source
    assert source.get_bar(stock, MOMENT, "1m")["datetime"] == 20240104100000


@pytest.mark.parametrize("dt", [MOMENT, pd.Timestamp(MOMENT), datetime.date(2024, 1, 4)], ids=repr)
def test_a_date_or_timestamp_is_answered_as_its_datetime(source, dt):
    stock = source.get_instruments(["000001.XSHE"])[0]
    fresh = BundleDataSource(source._path, source._h5_minbar_path, source._tick_path, tick_type="h5")
    at = datetime.datetime(dt.year, dt.month, dt.day, getattr(dt, "hour", 0), getattr(dt, "minute", 0))
    for frequency in ("1d", "1m", "5m"):
        got = source.history_bars(stock, 5, frequency, ["datetime", "close"], dt)
        expected = fresh.history_bars(stock, 5, frequency, ["datetime", "close"], at)
        assert (got is None) == (expected is None)
        if got is not None:
            np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("frequency", ["1d", "1m", "5m"])
def test_an_empty_field_list_gives_no_rows(source, frequency):
    stock = source.get_instruments(["000001.XSHE"])[0]
    every = source.history_bars(stock, 3, frequency, None, MOMENT)
    for fields in ([], ()):
        got = source.history_bars(stock, 3, frequency, fields, MOMENT)
        assert len(got) == 0 and got.dtype.names == every.dtype.names


@pytest.mark.parametrize("count", [2.0, 20.0, "2", None])
def test_a_count_that_is_no_integer_is_refused_whatever_the_bars_held(source, count):
    stock = source.get_instruments(["000001.XSHE"])[0]
    for frequency in ("1d", "1m", "5m"):
        with pytest.raises(TypeError, match="bar_count must be an integer"):
            source.history_bars(stock, count, frequency, "close", MOMENT)
    with pytest.raises(TypeError, match="count must be an integer"):
        source.history_ticks(stock, count, MOMENT)
    np.testing.assert_array_equal(source.history_bars(stock, np.int64(2), "1d", "close", MOMENT), [11, 12])


# ---------------------------------------------------------------- ticks

TICK_TIMES = [93000000, 93000500, 93003000, 145959990]


def write_ticks(folder):
    """Ticks of 000001.XSHE on 20240103 in the local tick file layout (prices
    in ten-thousandths, some fields left out)."""
    folder.mkdir()
    rows = np.zeros(len(TICK_TIMES), [("date", "<u4"), ("time", "<u4"), ("last", "<i8"), ("a1", "<i8"),
                                      ("b1", "<i8"), ("a1_v", "<f8"), ("volume", "<f8")])
    rows["date"] = 20240103
    rows["time"] = TICK_TIMES
    rows["last"] = [110000, 110100, 110200, 110300]
    rows["a1"] = rows["last"] + 100
    rows["b1"] = rows["last"]
    rows["a1_v"] = 500
    rows["volume"] = [100, 200, 300, 400]
    with h5py.File(str(folder / "000001.XSHE.h5"), "w") as f:
        f["20240103"] = rows


@pytest.fixture
def tick_source(bundle, tmp_path):
    write_ticks(tmp_path / "ticks")
    return BundleDataSource(bundle[0], bundle[1], str(tmp_path / "ticks"), tick_type="h5")


@pytest.mark.parametrize("order_book_id, dt, last", [
    ("000001.XSHE", datetime.datetime(2024, 1, 3, 9, 29, 59), None),            # before the first tick
    ("000001.XSHE", datetime.datetime(2024, 1, 3, 9, 30), 11.0),                # at a tick's time
    ("000001.XSHE", datetime.datetime(2024, 1, 3, 9, 30, 0, 499000), 11.0),     # milliseconds count
    ("000001.XSHE", datetime.datetime(2024, 1, 3, 9, 30, 0, 500000), 11.01),
    ("000001.XSHE", datetime.datetime(2024, 1, 3, 17, 0), 11.03),
    ("000001.XSHE", datetime.datetime(2024, 1, 3, 21, 0), None),                # the evening opens the next day
    ("000001.XSHE", datetime.datetime(2024, 1, 4, 9, 31), None),                # a day without ticks
    ("000001.XSHE", datetime.datetime(2024, 1, 9, 9, 31), None),                # past the calendar
    ("000300.XSHG", datetime.datetime(2024, 1, 3, 9, 31), None),                # no tick file
])
def test_tick_snapshot_is_the_latest_tick_of_the_day(tick_source, order_book_id, dt, last):
    instrument = tick_source.get_instruments([order_book_id])[0]
    tick = tick_source.current_snapshot(instrument, "tick", dt)
    assert (None if tick is None else tick.last) == last


def test_tick_snapshot_reads_like_a_live_tick(tick_source):
    stock = tick_source.get_instruments(["000001.XSHE"])[0]
    tick = tick_source.current_snapshot(stock, "tick", datetime.datetime(2024, 1, 3, 15, 0))
    assert tick.datetime == datetime.datetime(2024, 1, 3, 14, 59, 59, 990000)
    # price limits come from the day bar, the order book from the tick's levels
    assert (tick["last"], tick["limit_up"], tick["limit_down"]) == (11.03, 11 * 1.1, 11 * 0.9)
    assert tick.asks == [11.04, 0, 0, 0, 0] and tick.bids[0] == 11.03 and tick.ask_vols[0] == 500
    assert tick.volume == 400 and tick.open_interest == 0
    with pytest.raises(NotImplementedError):
        tick_source.current_snapshot(stock, "1m", datetime.datetime(2024, 1, 3, 15, 0))


def test_history_ticks_are_the_last_ones_up_to_dt(tick_source):
    stock = tick_source.get_instruments(["000001.XSHE"])[0]
    dt = datetime.datetime(2024, 1, 3, 9, 30, 30)
    assert [t.last for t in tick_source.history_ticks(stock, 2, dt)] == [11.01, 11.02]
    assert [t.last for t in tick_source.history_ticks(stock, 10, dt)] == [11.0, 11.01, 11.02]
    assert tick_source.history_ticks(stock, 5, datetime.datetime(2024, 1, 4, 10, 0)) == []


def test_a_large_universe_reads_each_tick_day_once(tick_source, monkeypatch):
    loads = []
    load = tick_source._load_ticks
    monkeypatch.setattr(tick_source, "_load_ticks", lambda *key: loads.append(key) or load(*key))
    universe = [types.SimpleNamespace(order_book_id="{:06d}.XSHE".format(i)) for i in range(40)]
    for second in range(3):
        for instrument in universe:
            tick_source.current_snapshot(instrument, "tick", datetime.datetime(2024, 1, 3, 10, 0, second))
    assert len(loads) == len(universe)


def test_served_through_the_host(bundle, tmp_path):
    env = Environment({"base": {"frequency": "1m"}, "mod": {}})
    try:
        env.set_data_source(BundleDataSource(bundle[0], bundle[1], str(tmp_path / "ticks")))
        env.calendar_dt = datetime.datetime(2024, 1, 2, 9, 31)
        assert env.get_bar("000001.XSHE").close == 0
        assert env.data_proxy.get_previous_trading_date(20240108).strftime("%Y%m%d") == "20240104"
    finally:
        Environment._env = None


@pytest.mark.parametrize("folder", [None, "missing"])
@pytest.mark.parametrize("key, ask", [
    ("h5_minbar_path", lambda s, ins, dt: s.get_bar(ins, dt, "1m")),
    ("h5_minbar_path", lambda s, ins, dt: s.history_bars(ins, 5, "5m", "close", dt)),
    ("h5_minbar_path", lambda s, ins, dt: s.get_algo_bar(ins, 931, 1000, dt)),
    ("h5_tick_path", lambda s, ins, dt: s.current_snapshot(ins, "tick", dt)),
    ("h5_tick_path", lambda s, ins, dt: s.history_ticks(ins, 5, dt)),
])
def test_a_missing_folder_fails_when_needed_not_silently(bundle, tmp_path, folder, key, ask):
    folders = {"h5_minbar_path": bundle[1], "h5_tick_path": str(tmp_path)}
    folders[key] = None if folder is None else str(tmp_path / folder)
    source = BundleDataSource(bundle[0], folders["h5_minbar_path"], folders["h5_tick_path"], tick_type="h5")
    stock = source.get_instruments(["000001.XSHE"])[0]
    dt = datetime.datetime(2024, 1, 3, 10, 0)
    # day bars need neither folder
    assert source.get_bar(stock, dt, "1d")["close"] == 11
    with pytest.raises(RuntimeError, match=key):
        ask(source, stock, dt)


# ---------------------------------------------------------------- the sample data

@pytest.fixture
def sample_source(sample_data):
    return BundleDataSource(str(sample_data / "bundle"), str(sample_data / "minbar"), str(sample_data / "ticks"),
                            tick_type="h5", custom_future_info={})


def test_sample_stock_day(sample_source):
    stock = sample_source.get_instruments(["000001.XSHE"])[0]
    first = sample_source.get_bar(stock, datetime.datetime(2025, 12, 31, 9, 31), "1m")
    day = sample_source.get_bar(stock, datetime.datetime(2025, 12, 31, 15, 0), "1d")
    assert first["datetime"] == 20251231093100
    assert first["limit_up"] == day["limit_up"] and first["limit_down"] == day["limit_down"]
    closes = sample_source.history_bars(stock, 240, "1m", "close", datetime.datetime(2025, 12, 31, 15, 0))
    assert len(closes) == 240 and closes[0] == first["close"]
    folded = sample_source.history_bars(stock, 48, "5m", ["datetime", "close"],
                                        datetime.datetime(2025, 12, 31, 15, 0))
    assert folded["datetime"][0] == 20251231093500 and folded["datetime"][-1] == 20251231150000
    np.testing.assert_array_equal(folded["close"], closes[4::5])


def test_sample_night_session_belongs_to_the_next_trading_day(sample_source):
    gold = sample_source.get_instruments(["AU2606"])[0]
    friday_night = datetime.datetime(2025, 12, 19, 21, 1)
    bar = sample_source.get_bar(gold, friday_night, "1m")
    assert bar["datetime"] == 20251219210100 and bar["trading_date"] == 20251222
    minutes = sample_source.history_bars(gold, 2000, "1m", ["datetime", "trading_date"],
                                         datetime.datetime(2025, 12, 22, 17, 59, 59))
    monday = minutes[minutes["trading_date"] == 20251222]
    assert monday["datetime"][0] == 20251219210100 and monday["datetime"][-1] == 20251222150000
    hourly = sample_source.history_bars(gold, 3, "60m", "datetime", datetime.datetime(2025, 12, 19, 23, 0))
    # clock windows from each trading day's first bar, 21:01
    assert hourly.tolist() == [20251219150000, 20251219220000, 20251219230000]


def test_sample_backtest_wiring(sample_data, tmp_path):
    from travik.const import RUN_TYPE

    from travik_mod_morvane_data import load_mod

    env = Environment({
        "base": {"run_type": RUN_TYPE.BACKTEST, "frequency": "1m", "data_bundle_path": str(sample_data / "bundle"),
                 "future_info": {}},
        "mod": {},
    })
    try:
        mod_config = types.SimpleNamespace(h5_minbar_path=str(sample_data / "minbar"),
                                           h5_tick_path=str(tmp_path / "ticks"), tick_type="h5",
                                           redis_url="redis://127.0.0.1:1/0")
        load_mod().start_up(env, mod_config)
        assert isinstance(env.data_source, BundleDataSource)
        env.calendar_dt = datetime.datetime(2025, 12, 31, 14, 30)
        bar = env.get_bar("600519.XSHG")
        assert bar.datetime == env.calendar_dt
        assert env.price_board.get_last_price("600519.XSHG") == bar.close
        assert env.price_board.get_limit_up("600519.XSHG") > bar.close > env.price_board.get_limit_down(
            "600519.XSHG")
    finally:
        Environment._env = None


def test_sample_ticks_agree_between_the_file_and_the_service(sample_data):
    import korvoc.dataset

    korvoc.dataset.use_dataset(sample_data)
    try:
        sources = [BundleDataSource(str(sample_data / "bundle"), str(sample_data / "minbar"),
                                    str(sample_data / "ticks"), tick_type=tick_type) for tick_type in ("h5", None)]
        end = datetime.datetime(2025, 12, 30, 17, 59, 59)
        for order_book_id in ("600519.XSHG", "AU2606"):
            files, service = (s.history_ticks(s.get_instruments([order_book_id])[0], 100000, end) for s in sources)
            assert len(files) == len(service) > 4000
            for a, b in zip(files[::97], service[::97]):
                assert (a.datetime, a.last, a.asks, a.bid_vols, a.volume) == (b.datetime, b.last, b.asks, b.bid_vols,
                                                                             b.volume)
        # the gold night session opens the trading day the evening before
        assert files[0].datetime == datetime.datetime(2025, 12, 29, 21, 0)
    finally:
        korvoc.dataset.use_dataset(None)


def test_sample_tick_backtest_merges_the_universe_in_time_order(sample_data):
    from travik.core.backtest_event_source import BacktestEventSource
    from travik.core.events import EVENT

    from travik_mod_morvane_data.live_quote_book import LiveQuoteBook

    env = Environment({"base": {"frequency": "tick"}, "mod": {}})
    try:
        env.set_data_source(BundleDataSource(str(sample_data / "bundle"), str(sample_data / "minbar"),
                                             str(sample_data / "ticks"), tick_type="h5"))
        env.price_board = LiveQuoteBook(None)
        env.update_universe(["000001.XSHE", "600000.XSHG", "000002.XSHE"])   # the last one has no ticks
        events = list(BacktestEventSource(env).events("2025-12-31", "2025-12-31", "tick"))
        kinds = [e.event_type for e in events]
        assert kinds[:2] == [EVENT.BEFORE_TRADING, EVENT.OPEN_AUCTION] and kinds[-1] == EVENT.AFTER_TRADING
        ticks = events[2:-1]
        assert {e.event_type for e in ticks} == {EVENT.TICK} and len(ticks) == 2 * 4800
        times = [e.calendar_dt for e in ticks]
        assert times == sorted(times) and events[0].calendar_dt < times[0] and events[-1].calendar_dt > times[-1]
        assert all(e.tick.datetime == e.calendar_dt for e in ticks)
        assert {e.tick.order_book_id for e in ticks} == {"000001.XSHE", "600000.XSHG"}
        # the board answers the latest tick at the calendar time
        middle = ticks[len(ticks) // 2]
        env.calendar_dt = middle.calendar_dt
        assert env.price_board.get_last_price(middle.tick.order_book_id) == middle.tick.last
    finally:
        Environment._env = None


# ---------------------------------------------------------------- tick files without date or time fields

STOCK_HOURS = "09:31-11:30,13:01-15:00"
NIGHT_HOURS = "21:01-02:30,09:01-10:15,10:31-11:30,13:31-15:00"
# trading day 20240108 follows 20240104 in the calendar: a night future's session
# opens on the evening of the 4th and runs into the early hours of the 5th
TICK_DAY = 20240108
DAY_TICKS = {
    "000001.XSHE": [(20240108, 93000000), (20240108, 112959500), (20240108, 130000000), (20240108, 145959990)],
    "AU2606": [(20240104, 210000500), (20240104, 235959000), (20240105, 3000000), (20240105, 22959000),
               (20240108, 90000000), (20240108, 145959000)],
}
EXPECTED_DATES = {   # the ticks' calendar datetimes by the fields left out of the file
    ("000001.XSHE", "date"): [datetime.datetime(2024, 1, 8, 9, 30), datetime.datetime(2024, 1, 8, 11, 29, 59, 500000),
                              datetime.datetime(2024, 1, 8, 13, 0), datetime.datetime(2024, 1, 8, 14, 59, 59, 990000)],
    ("000001.XSHE", "time"): [datetime.datetime(2024, 1, 8)] * 4,
    ("000001.XSHE", "date+time"): [datetime.datetime(2024, 1, 8)] * 4,
    ("AU2606", "date"): [datetime.datetime(2024, 1, 4, 21, 0, 0, 500000), datetime.datetime(2024, 1, 4, 23, 59, 59),
                         datetime.datetime(2024, 1, 5, 0, 30), datetime.datetime(2024, 1, 5, 2, 29, 59),
                         datetime.datetime(2024, 1, 8, 9, 0), datetime.datetime(2024, 1, 8, 14, 59, 59)],
    ("AU2606", "time"): [datetime.datetime(2024, 1, 4)] * 2 + [datetime.datetime(2024, 1, 5)] * 2
                        + [datetime.datetime(2024, 1, 8)] * 2,
    # time 00:00 of a night future's day is the early hours after the evening before
    ("AU2606", "date+time"): [datetime.datetime(2024, 1, 5)] * 6,
}


@pytest.fixture
def night_bundle(bundle):
    """The bundle with trading hours for the stock and a gold future with a night session."""
    instruments = [dict(INSTRUMENTS[0], trading_hours=STOCK_HOURS), INSTRUMENTS[1],
                   {"order_book_id": "AU2606", "symbol": "Gold", "type": "Future", "exchange": "SHFE",
                    "listed_date": "2023-06-16", "de_listed_date": "2026-06-15", "maturity_date": "2026-06-15",
                    "underlying_symbol": "AU", "contract_multiplier": 1000.0, "trading_hours": NIGHT_HOURS,
                    "tick_size": 0.02}]
    with open(bundle[0] + "/instruments.json", "w") as f:
        json.dump(instruments, f)
    return bundle


def write_day_ticks(folder, order_book_id, left_out):
    """The instrument's ticks of TICK_DAY in time order, the fields named in left_out not stored."""
    rows = DAY_TICKS[order_book_id]
    names = [n for n in ("date", "time") if n not in left_out] + ["last", "volume"]
    data = np.zeros(len(rows), [(n, "<u4" if n in ("date", "time") else "<i8") for n in names])
    if "date" in names:
        data["date"] = [date for date, _ in rows]
    if "time" in names:
        data["time"] = [time for _, time in rows]
    data["last"] = 10000 * (1 + np.arange(len(rows)))
    data["volume"] = 100 * (1 + np.arange(len(rows)))
    folder.mkdir(exist_ok=True)
    with h5py.File(str(folder / (order_book_id + ".h5")), "w") as f:
        f[str(TICK_DAY)] = data


@pytest.mark.parametrize("order_book_id", ["000001.XSHE", "AU2606"])
@pytest.mark.parametrize("left_out", ["date", "time", "date+time"])
def test_tick_files_without_date_or_time_fields_serve_their_trading_day(night_bundle, tmp_path, order_book_id,
                                                                       left_out):
    write_day_ticks(tmp_path / "ticks", order_book_id, left_out.split("+"))
    source = BundleDataSource(night_bundle[0], night_bundle[1], str(tmp_path / "ticks"), tick_type="h5")
    instrument = source.get_instruments([order_book_id])[0]
    ticks = source.history_ticks(instrument, 100, datetime.datetime(2024, 1, 8, 17, 0))
    expected = EXPECTED_DATES[(order_book_id, left_out)]
    assert [t.datetime for t in ticks] == expected
    # stored in time order, so every tick keeps its place
    assert [t.last for t in ticks] == [1.0 + i for i in range(len(expected))]


def test_a_night_tick_without_a_date_is_served_before_the_day_session(night_bundle, tmp_path):
    write_day_ticks(tmp_path / "ticks", "AU2606", ["date"])
    source = BundleDataSource(night_bundle[0], night_bundle[1], str(tmp_path / "ticks"), tick_type="h5")
    gold = source.get_instruments(["AU2606"])[0]
    # Friday's early hours and the evening before belong to the next trading day, the 8th
    assert source.current_snapshot(gold, "tick", datetime.datetime(2024, 1, 5, 1, 0)).last == 3.0
    assert source.current_snapshot(gold, "tick", datetime.datetime(2024, 1, 4, 22, 0)).last == 1.0
    assert source.current_snapshot(gold, "tick", datetime.datetime(2024, 1, 4, 20, 0)) is None
    assert [t.last for t in source.history_ticks(gold, 3, datetime.datetime(2024, 1, 8, 9, 30))] == [3.0, 4.0, 5.0]


# ---------------------------------------------------------------- against a plain reference

class PlainBundle:
    """The sample bundle answered the plain way: h5py reads, trading dates by the night-session rule,
    each day's bars filtered by a mask and, for "Nm", folded day by day."""

    def __init__(self, root):
        self.root = root
        self.dates = np.load(str(root / "bundle" / "trading_dates.npy")).tolist()
        with h5py.File(str(root / "bundle" / "day_bars.h5"), "r") as f:
            self.day_bars = {name: f[name][()] for name in f}

    def trading_date(self, dt):
        day = dt.year * 10000 + dt.month * 100 + dt.day
        if day < self.dates[0]:
            return None
        pos = (bisect.bisect_right if dt.hour >= 18 else bisect.bisect_left)(self.dates, day)
        return self.dates[pos] if pos < len(self.dates) else None

    def day_row(self, order_book_id, date):
        bars = self.day_bars.get(order_book_id)
        rows = [] if bars is None else bars[bars["datetime"] == date * 1000000]
        return rows[0] if len(rows) else None

    @functools.lru_cache(maxsize=None)
    def minute_file(self, order_book_id):
        path = self.root / "minbar" / (order_book_id + ".h5")
        if not path.exists():
            return None
        with h5py.File(str(path), "r") as f:
            return f["index"][()], f["data"][()]

    @functools.lru_cache(maxsize=None)
    def minute_day(self, order_book_id, date):
        """The day's minute bars with the day bar's limits, or None."""
        file = self.minute_file(order_book_id)
        if file is None:
            return None
        index, data = file
        found = np.flatnonzero(index["date"] == date)
        if not len(found):
            return None
        k = found[0]
        bars = data[index["line_no"][k]:index["line_no"][k + 1] if k + 1 < len(index) else len(data)]
        row = self.day_row(order_book_id, date)
        out = np.empty(len(bars), bars.dtype.descr + [("limit_up", "<f8"), ("limit_down", "<f8")])
        for name in out.dtype.names:
            if name in bars.dtype.names:
                out[name] = bars[name]
            else:
                out[name] = np.nan if row is None or name not in row.dtype.names else row[name]
        return out

    def history(self, instrument, count, frequency, dt):
        code = int(dt.strftime("%Y%m%d%H%M%S"))
        if frequency == "1d":
            bars = self.day_bars.get(instrument.order_book_id)
            return None if bars is None else bars[bars["datetime"] <= code // 1000000 * 1000000][-count:]
        end = self.trading_date(dt)
        if end is None:
            return None
        days = []
        for date in reversed([d for d in self.dates if d <= end]):
            bars = self.minute_day(instrument.order_book_id, date)
            if bars is None:
                continue
            bars = bars[bars["datetime"] <= code]
            if frequency != "1m" and len(bars):
                bars = resample_bars(instrument, bars, None, int(frequency[:-1]))
            days.append(bars)
            if sum(len(b) for b in days) >= count:
                break
        return np.concatenate(days[::-1])[-count:] if days else None

    def bar(self, instrument, dt, frequency):
        date = self.trading_date(dt)
        if date is None:
            return None
        if frequency == "1d":
            return self.day_row(instrument.order_book_id, date)
        bars = self.minute_day(instrument.order_book_id, date)
        found = [] if bars is None else bars[bars["datetime"] == int(dt.strftime("%Y%m%d%H%M%S"))]
        return found[0] if len(found) else None


def assert_same_bars(got, expected, fields):
    if expected is None or len(expected) == 0:
        assert got is None
        return
    names = expected.dtype.names if fields is None else [fields] if isinstance(fields, str) else fields
    if isinstance(fields, str):
        got = {fields: got}
    else:
        assert got.dtype.names is not None and set(got.dtype.names) == set(names)
    for name in names:
        np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


def random_dts(rng, n):
    """Datetimes over the sample's minute window and the days before it: bar minutes, seconds within them,
    evenings of the night session, the early hours after it, weekends and holidays."""
    start = datetime.datetime(2025, 6, 20)
    dts = []
    for _ in range(n):
        day = start + datetime.timedelta(days=int(rng.integers(0, 195)))
        hour, minute = [(9, 31), (10, 0), (11, 30), (13, 1), (14, 59), (15, 0), (21, 1), (23, 30), (1, 15),
                        (2, 30), (17, 59), (9, 0)][int(rng.integers(0, 12))]
        minute = min(59, minute + int(rng.integers(0, 3)))
        dts.append(day.replace(hour=hour, minute=minute, second=int(rng.choice([0, 0, 0, 30]))))
    return dts


@pytest.mark.parametrize("seed", [1, 2])
def test_history_and_bars_match_a_plain_reference_on_the_sample(sample_data, seed):
    source = BundleDataSource(str(sample_data / "bundle"), str(sample_data / "minbar"), str(sample_data / "ticks"),
                              tick_type="h5")
    plain = PlainBundle(sample_data)
    rng = np.random.default_rng(seed)
    ids = ["000001.XSHE", "000002.XSHE", "600519.XSHG", "000300.XSHG", "AU2606", "CU88", "IF88", "600005.XSHG"]
    field_choices = [None, "close", ["datetime", "close", "volume"], ["volume", "datetime", "limit_up"]]
    for dt in random_dts(rng, 150):
        instrument = source.get_instruments([ids[int(rng.integers(0, len(ids)))]])[0]
        for frequency in ("1m", "5m", "15m", "1d"):
            count = int(rng.choice([1, 2, 7, 20, 48, 240, 241, 700, 3000]))
            fields = field_choices[int(rng.integers(0, len(field_choices)))]
            expected = plain.history(instrument, count, frequency, dt)
            if expected is not None and len(expected) and isinstance(fields, list) and not set(fields) <= set(
                    expected.dtype.names):
                # day bars of an index carry no limits
                with pytest.raises(KeyError):
                    source.history_bars(instrument, count, frequency, fields, dt)
                continue
            assert_same_bars(source.history_bars(instrument, count, frequency, fields, dt), expected, fields)
        for frequency in ("1m", "1d"):
            got, expected = source.get_bar(instrument, dt, frequency), plain.bar(instrument, dt, frequency)
            assert (got is None) == (expected is None)
            if got is not None:
                assert all(got[name] == expected[name] or np.isnan(expected[name]) and np.isnan(got[name])
                           for name in expected.dtype.names)


# ---------------------------------------------------------------- windows longer than the kept days

LONG_DATES = [int(d) for d in pd.bdate_range("2024-03-01", periods=32).strftime("%Y%m%d")]
# 20 bars a day; days left out: a suspended stock's, and a stock listed after the calendar starts
LONG_STOCKS = {"000010.XSHE": [], "000011.XSHE": LONG_DATES[10:12], "000012.XSHE": LONG_DATES[:12],
               "000013.XSHE": [], "000014.XSHE": []}


def write_long_bundle(root):
    """Five stocks with minute files of 20 bars a day over 32 trading days, in the sample's layout."""
    bundle, minbar = root / "bundle", root / "minbar"
    bundle.mkdir(parents=True)
    minbar.mkdir()
    (bundle / "instruments.json").write_text(json.dumps([
        {"order_book_id": i, "symbol": i, "type": "CS", "exchange": "XSHE", "listed_date": "2000-01-04",
         "tick_size": 0.01} for i in LONG_STOCKS]))
    np.save(str(bundle / "trading_dates.npy"), np.array(LONG_DATES, np.int64))
    days = np.zeros(len(LONG_DATES), DAY_RECORD)
    days["datetime"] = np.array(LONG_DATES, np.uint64) * 1000000
    days["limit_up"], days["limit_down"] = 11.0, 9.0
    with h5py.File(str(bundle / "day_bars.h5"), "w") as f:
        for k, (order_book_id, left_out) in enumerate(LONG_STOCKS.items()):
            f[order_book_id] = days
            dates = [d for d in LONG_DATES if d not in left_out]
            bars = np.zeros(20 * len(dates), MINUTE_RECORD)
            bars["datetime"] = np.repeat(np.array(dates, np.uint64), 20) * 1000000 + np.tile(clock()[:20], len(dates))
            bars["close"] = bars["open"] = bars["high"] = bars["low"] = 100 * k + np.arange(len(bars))
            bars["volume"] = 1 + np.arange(len(bars)) % 7
            index = np.zeros(len(dates), [("date", "<u4"), ("line_no", "<u4")])
            index["date"], index["line_no"] = dates, 20 * np.arange(len(dates))
            with h5py.File(str(minbar / (order_book_id + ".h5")), "w") as m:
                m["data"], m["index"] = bars, index


class CountingStore:
    """The minute store, counting the days it is asked to read."""

    def __init__(self, store):
        self.store = store
        self.reads = collections.Counter()

    def get_minute_bar(self, order_book_id, date, fields):
        self.reads[order_book_id, date] += 1
        return self.store.get_minute_bar(order_book_id, date, fields)

    def get_minute_bars(self, order_book_id, dates, fields):
        self.reads.update((order_book_id, date) for date in dates)
        return self.store.get_minute_bars(order_book_id, dates, fields)

    def __getattr__(self, name):
        return getattr(self.store, name)


@pytest.mark.parametrize("count, frequency", [(400, "1m"), (80, "5m"), (20, "30m")])
def test_long_windows_over_instruments_in_turn_read_each_day_once(tmp_path, count, frequency):
    write_long_bundle(tmp_path)
    source = BundleDataSource(str(tmp_path / "bundle"), str(tmp_path / "minbar"), str(tmp_path / "ticks"),
                              tick_type="h5")
    store = source._min_bar_store = CountingStore(source._min_bar_store)
    plain = PlainBundle(tmp_path)
    stocks = source.get_instruments(list(LONG_STOCKS))
    fields = ["datetime", "close", "volume"]
    # 20 trading days a window; five of them more than the 64 days a source keeps at least
    for date in LONG_DATES[-5:-2]:
        day = datetime.datetime(date // 10000, date // 100 % 100, date % 100)
        # the host asks for every stock's bar of a new day before the strategy's history
        for stock in stocks:
            source.get_bar(stock, day.replace(hour=9, minute=31), "1m")
        for _ in range(2):
            for minute in (31, 40, 50):
                dt = day.replace(hour=9, minute=minute)
                for stock in stocks:
                    got = source.history_bars(stock, count, frequency, fields, dt)
                    assert_same_bars(got, plain.history(stock, count, frequency, dt), fields)
        assert len(source._minute_days) <= 5 * 22
    assert len(store.reads) > 64 and max(store.reads.values()) == 1
    # each stock's days from 20 back to the last day asked; the stock listed late from its first day
    read = sorted(d for (i, d) in store.reads if i == "000010.XSHE")
    assert len(read) >= 21 and read == LONG_DATES[LONG_DATES.index(read[0]):-2] and read[0] < LONG_DATES[12]
    assert min(d for (i, d) in store.reads if i == "000012.XSHE") == LONG_DATES[12]
    # a window before the late stock's first day is answered from its first day on
    late = source.get_instruments(["000012.XSHE"])[0]
    first = source.history_bars(late, 10 ** 6, frequency, fields, datetime.datetime(2024, 3, 20, 9, 40))
    assert first["datetime"][0] // 1000000 == LONG_DATES[12]
    assert_same_bars(first, plain.history(late, 10 ** 6, frequency, datetime.datetime(2024, 3, 20, 9, 40)), fields)
    # two days of short windows after them: the source keeps no more than for short windows alone
    for date in LONG_DATES[-2:]:
        for stock in stocks:
            source.history_bars(stock, 5, frequency, fields, datetime.datetime(date // 10000, date // 100 % 100,
                                                                               date % 100, 9, 45))
    assert len(source._minute_days) <= 64
