"""Every service call, answered from the session's sample dataset."""
import datetime

import numpy as np
import pandas as pd
import pytest

import korvoc
from korvoc import dataset

TICK_FIELDS = (["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover"]
               + ["{}{}".format(s, i) for i in range(1, 6) for s in "ab"]
               + ["{}{}_v".format(s, i) for i in range(1, 6) for s in "ab"])


# ---------------------------------------------------------------- instruments, calendar, hours

def test_all_instruments_and_filters():
    frame = korvoc.all_instruments()
    ids = list(frame["order_book_id"])
    assert {"000001.XSHE", "600519.XSHG", "600005.XSHG", "000300.XSHG", "510300.XSHG",
            "AU2606", "AU88", "CU2603", "IF2512", "IF88"} <= set(ids)
    assert set(korvoc.all_instruments("Future")["type"]) == {"Future"}
    listed = set(korvoc.all_instruments(date="2025-06-01")["order_book_id"])
    assert "600005.XSHG" not in listed and "AU2606" not in listed and "AU2512" in listed


def test_instruments_by_list_and_by_id():
    objects = korvoc.instruments(["000001.XSHE", "NOPE", "AU88"])
    assert [o.order_book_id for o in objects] == ["000001.XSHE", "AU88"]
    stock = objects[0]
    assert stock.__dict__["type"] == "CS" and "tick_size" not in stock.__dict__
    assert stock.tick_size() == 0.01
    future = korvoc.instruments("IF2512")
    assert (future.tick_size(), future.underlying_symbol, future.exchange) == (0.2, "IF", "CFFEX")
    assert korvoc.instruments("NOPE") is None
    # a fresh attribute dict each time: whoever keeps it may change it
    assert korvoc.instruments("IF2512").__dict__ is not future.__dict__


def test_trading_dates(data):
    dates = korvoc.get_trading_dates("2005-01-04", "2050-01-01")
    assert dates[0] == datetime.date(2023, 1, 3) and dates[-1] == datetime.date(2025, 12, 31)
    assert len(dates) == len(data.calendar_ints) and all(isinstance(d, datetime.date) for d in dates)
    assert korvoc.get_trading_dates(20250930, datetime.datetime(2025, 10, 10)) == [
        datetime.date(2025, 9, 30), datetime.date(2025, 10, 9), datetime.date(2025, 10, 10)]


@pytest.mark.parametrize("oid, frequency, text", [
    ("000001.XSHE", "1m", "09:31-11:30,13:01-15:00"),
    ("000001.XSHE", "tick", "09:30-11:30,13:00-15:00"),
    ("AU2606", "tick", "21:00-02:30,09:00-10:15,10:30-11:30,13:30-15:00"),
    ("CU88", "1m", "21:01-01:00,09:01-10:15,10:31-11:30,13:31-15:00"),
])
def test_trading_hours(oid, frequency, text):
    assert korvoc.get_trading_hours(oid, frequency=frequency) == text


# ---------------------------------------------------------------- prices

def test_stock_minute_frame():
    frame = korvoc.get_price("000001.XSHE", "2025-12-30", "2025-12-31", frequency="1m", adjust_type="pre")
    assert frame.index.names == ["order_book_id", "datetime"]
    assert list(frame.columns) == ["open", "close", "high", "low", "total_turnover", "volume"]
    assert len(frame) == 480 and frame["volume"].dtype == np.float64
    stamps = frame.droplevel(0).index
    assert stamps[0] == pd.Timestamp("2025-12-30 09:31") and stamps[-1] == pd.Timestamp("2025-12-31 15:00")
    assert stamps.is_monotonic_increasing


def test_futures_minute_frame_groups_by_trading_date():
    frame = korvoc.get_price("AU2606", "2025-07-04", "2025-07-07", frequency="1m").droplevel(0)
    assert frame["trading_date"].dtype.kind == "M"
    assert frame.index[0] == pd.Timestamp("2025-07-03 21:01")
    sizes = frame.groupby(frame["trading_date"].dt.date).size()
    assert list(sizes) == [555, 555] and list(sizes.index) == [datetime.date(2025, 7, 4), datetime.date(2025, 7, 7)]
    monday = frame[frame["trading_date"] == pd.Timestamp("2025-07-07")]
    assert monday.index[0] == pd.Timestamp("2025-07-04 21:01")


def test_day_frames():
    frame = korvoc.get_price("AU88", "2025-12-29", datetime.datetime(2025, 12, 31, 14, 0), frequency="1d")
    assert frame.index.names == ["order_book_id", "date"]
    assert list(frame.droplevel(0).index) == list(pd.to_datetime(["2025-12-29", "2025-12-30", "2025-12-31"]))
    assert {"limit_up", "limit_down", "settlement", "prev_settlement", "open_interest"} <= set(frame.columns)
    stock = korvoc.get_price("000001.XSHE", "2025-12-31", "2025-12-31", frequency="1d")
    assert {"limit_up", "limit_down", "prev_close"} <= set(stock.columns)


def test_adjustment_of_the_stock_with_dividends_and_split():
    kwargs = dict(frequency="1d", fields=["close", "volume"])
    raw = korvoc.get_price("600519.XSHG", "2024-06-18", "2025-12-31", adjust_type="none", **kwargs).droplevel(0)
    pre = korvoc.get_price("600519.XSHG", "2024-06-18", "2025-12-31", adjust_type="pre", **kwargs).droplevel(0)
    post = korvoc.get_price("600519.XSHG", "2024-06-18", "2025-12-31", adjust_type="post", **kwargs).droplevel(0)
    factors = korvoc.dataset.active().reference["ex_factors"]["600519.XSHG"]
    total = np.prod([f for _, f in factors])
    assert pre["close"].iloc[-1] == raw["close"].iloc[-1]
    assert pre["close"].iloc[0] == pytest.approx(raw["close"].iloc[0] / total)
    assert post["close"].iloc[0] == raw["close"].iloc[0]
    assert post["close"].iloc[-1] == pytest.approx(raw["close"].iloc[-1] * total)
    assert (pre["volume"] == raw["volume"]).all()
    # across the split day the forward-adjusted series has no jump that the raw one has
    split = pd.Timestamp("2025-08-14")
    before = raw.index[raw.index.get_loc(split) - 1]
    assert raw["close"][split] / raw["close"][before] < 0.85
    assert 0.9 < pre["close"][split] / pre["close"][before] < 1.1
    minute = korvoc.get_price("600519.XSHG", "2025-08-13", "2025-08-13", "1m", "close", "pre", expect_df=False)
    assert isinstance(minute, pd.Series) and minute.iloc[-1] == pytest.approx(pre["close"][before])


def test_price_request_shapes_and_errors():
    series = korvoc.get_price("000001.XSHE", "2025-12-31", "2025-12-31", fields="close", expect_df=False)
    assert isinstance(series, pd.Series) and series.name == "close"
    both = korvoc.get_price(["000001.XSHE", "IF88"], "2025-12-31", "2025-12-31", fields=["close"])
    assert list(both.index.get_level_values(0).unique()) == ["000001.XSHE", "IF88"]
    probe = korvoc.get_price("000001.XSHG", datetime.date(2025, 12, 20), datetime.date(2026, 12, 17),
                             fields="ClosingPx", frequency="1d", adjust_type="internal")
    assert probe.droplevel(0).index[-1].date() == datetime.date(2025, 12, 31)
    assert korvoc.get_price("000001.XSHE", "2026-01-05", "2026-01-06", "1m") is None
    assert korvoc.get_price("000002.XSHE", "2025-09-08", "2025-09-10", "1m") is None
    assert korvoc.get_price("NOPE", "2025-12-31", "2025-12-31") is None
    for bad in (dict(frequency="5s"), dict(adjust_type="sideways"), dict(fields=["close", "nope"]),
                dict(start_date="2025-12-31", end_date="2025-12-01"), dict(start_date="yesterday")):
        args = dict(order_book_ids="000001.XSHE", start_date="2025-12-01", end_date="2025-12-31")
        with pytest.raises(ValueError):
            korvoc.get_price(**{**args, **bad})


def test_tick_frames():
    frame = korvoc.get_price("AU2606", "2025-12-31", "2025-12-31", "tick")
    assert frame.index.names == ["order_book_id", "datetime"]
    flat = frame.reset_index()
    assert flat["datetime"].iloc[0] == pd.Timestamp("2025-12-30 21:00:00")
    assert (flat["trading_date"] == pd.Timestamp("2025-12-31")).all()
    assert set(TICK_FIELDS) - {"date", "time"} <= set(flat.columns)
    assert (flat["volume"].diff().dropna() >= 0).all() and (flat["high"].diff().dropna() >= 0).all()
    bars = korvoc.get_price("AU2606", "2025-12-31", "2025-12-31", "1m").droplevel(0)
    assert flat["last"].iloc[-1] == bars["close"].iloc[-1] and flat["volume"].iloc[-1] == bars["volume"].sum()
    stock = korvoc.get_price("000001.XSHE", "2025-12-30", "2025-12-30", "tick")
    assert "open_interest" not in stock.columns and len(stock) == 240 * 20
    assert korvoc.get_price("000001.XSHE", "2025-12-29", "2025-12-29", "tick") is None


def test_raw_tick_call_matches_the_tick_frame():
    answer = korvoc.client.get_client().execute("get_tickbar", "000001.XSHE", 20251231, 20251231,
                                                list(TICK_FIELDS), "cn")
    trading_date, columns = answer[0]
    assert trading_date == 20251231 and list(columns) == TICK_FIELDS
    arrays = {name: np.frombuffer(*columns[name]) for name in TICK_FIELDS}
    assert len({len(a) for a in arrays.values()}) == 1
    frame = korvoc.get_price("000001.XSHE", "2025-12-31", "2025-12-31", "tick").droplevel(0)
    assert np.array_equal(arrays["last"], frame["last"].to_numpy())
    assert arrays["date"][0] == 20251231 and arrays["time"][0] == 93000000 and arrays["time"][1] == 93003000
    assert not arrays["open_interest"].any()
    night = korvoc.client.get_client().execute("get_tickbar", "AU2606", "2025-12-31", "2025-12-31", ["date", "time"], "cn")
    assert np.frombuffer(*night[0][1]["date"])[0] == 20251230 and np.frombuffer(*night[0][1]["time"])[0] == 210000000
    assert korvoc.client.get_client().execute("get_tickbar", "000001.XSHE", 20251229, 20251229, ["last"], "cn") == []
    with pytest.raises(ValueError):
        korvoc.client.get_client().execute("get_nothing")


# ---------------------------------------------------------------- flags

def test_suspension_frames():
    whole = korvoc.is_suspended("000002.XSHE")
    column = whole["000002.XSHE"]
    assert list(whole.columns) == ["000002.XSHE"] and column.dtype == bool
    assert column.index[0] == pd.Timestamp("2023-01-03") and column.index[-1] == pd.Timestamp("2025-12-31")
    assert column.sum() == 28 and column[pd.Timestamp("2024-11-15")]
    week = korvoc.is_suspended("000002.XSHE", "2025-09-05 00:00:00", str(datetime.date(2025, 9, 11)))
    assert list(week["000002.XSHE"]) == [False, True, True, True, False]
    assert not korvoc.is_suspended("AU2606", "2025-09-05", "2025-09-11")["AU2606"].any()
    delisted = korvoc.is_suspended("600005.XSHG")
    assert delisted.index[-1] == pd.Timestamp("2024-03-15")
    assert korvoc.is_suspended("600005.XSHG", "2025-01-02", "2025-01-03") is None


def test_special_treatment():
    frame = korvoc.is_st_stock("000002.XSHE", datetime.date(2024, 4, 30), datetime.date(2024, 5, 7))
    assert list(frame["000002.XSHE"]) == [False, True, True]
    assert korvoc._is_st_stock("000002.XSHE", "2024-10-31") is True
    assert korvoc._is_st_stock("000002.XSHE", datetime.date(2024, 11, 1)) is False
    assert korvoc._is_st_stock("000001.XSHE", "2024-06-03") is False


# ---------------------------------------------------------------- corporate actions, curves

def test_dividends():
    frame = korvoc.get_dividend("600519.XSHG", adjusted=False)
    assert frame.index.name == "declaration_announcement_date"
    first = frame.iloc[0]
    assert frame.index[0] == pd.Timestamp("2024-05-20")
    dates = [first[c] for c in ("book_closure_date", "ex_dividend_date", "payable_date")]
    assert [(d.year, d.month, d.day) for d in dates] == [(2024, 6, 18), (2024, 6, 19), (2024, 6, 19)]
    assert (first["dividend_cash_before_tax"], first["round_lot"]) == (308.76, 10.0)
    adjusted = korvoc.get_dividend("600519.XSHG")
    assert adjusted["dividend_cash_before_tax"].iloc[0] == pytest.approx(308.76 / 1.3)
    assert korvoc.get_dividend("000001.XSHE") is None


def test_splits_and_share_transformations():
    split = korvoc.get_split("600519.XSHG")
    assert split.index[0] == pd.Timestamp("2025-08-14")
    assert split["split_coefficient_to"].iloc[0] / split["split_coefficient_from"].iloc[0] == pytest.approx(1.3)
    assert korvoc.get_split("000001.XSHE") is None
    moved = korvoc.get_share_transformation("600005.XSHG")
    assert (moved.loc[0, "successor"], moved.loc[0, "share_conversion_ratio"]) == ("600000.XSHG", 0.42)
    assert korvoc.get_share_transformation("000001.XSHE") is None


def test_yield_curve():
    frame = korvoc.get_yield_curve("2025-12-29", "2025-12-31", None)
    assert len(frame) == 3 and list(frame.columns[:3]) == ["0S", "1M", "2M"]
    assert (frame["10Y"] > frame["1M"]).all()
    assert list(korvoc.get_yield_curve("2025-12-31", "2025-12-31", "10Y").columns) == ["10Y"]


# ---------------------------------------------------------------- futures costs, auctions

def test_commission_and_margin():
    frame = korvoc.future_commission_margin("IF2512", hedge_flag="speculation")
    row = frame.iloc[0]
    assert row["commission_type"] == "by_money" and row["close_commission_today_ratio"] == 0.00023
    assert {"open_commission_ratio", "close_commission_ratio", "long_margin_ratio", "short_margin_ratio"} <= set(frame.columns)
    assert korvoc.future_commission_margin("AU88").iloc[0]["commission_type"] == "by_volume"
    assert korvoc.future_commission_margin("000001.XSHE") is None
    with pytest.raises(ValueError):
        korvoc.future_commission_margin("IF2512", hedge_flag="gamble")


def test_trading_parameters():
    fields = ["long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission",
              "close_commission", "close_commission_today"]
    frame = korvoc.futures.get_trading_parameters("AU2412", datetime.date(2024, 6, 27), datetime.date(2024, 7, 2), fields=fields)
    assert frame.index.names == ["order_book_id", "trading_date"] and list(frame.columns) == fields
    assert list(frame["open_commission"]) == [10.0, 10.0, 2.0, 2.0]
    assert set(frame["commission_type"]) == {"by_volume"}
    delivery = korvoc.futures.get_trading_parameters("AU2512", "2025-12-01", "2025-12-01")
    assert delivery["long_margin_ratio"].iloc[0] == pytest.approx(0.10)
    assert korvoc.futures.get_trading_parameters("A2401") is None
    assert korvoc.futures.get_trading_parameters("AU88", "2025-12-01", "2025-12-31") is None


def test_dominant_contracts_roll():
    series = korvoc.futures.get_dominant("AU", "2025-10-30", "2025-11-04")
    assert list(series) == ["AU2512", "AU2512", "AU2606", "AU2606"]
    one = korvoc.get_dominant_future("IF", datetime.datetime(2025, 12, 15, 9, 31), datetime.datetime(2025, 12, 15, 9, 31))
    assert isinstance(one, pd.Series) and len(one) == 1 and one.iloc[0] == "IF2603"
    assert korvoc.get_dominant_future("ZZ", "2025-12-15", "2025-12-15") is None


def test_continuous_contract_follows_its_dominant():
    frame = korvoc.get_price("CU88", "2025-07-31", "2025-08-01", "1d").droplevel(0)
    for day, contract in (("2025-07-31", "CU2509"), ("2025-08-01", "CU2512")):
        own = korvoc.get_price(contract, day, day, "1d").droplevel(0)
        assert frame.loc[pd.Timestamp(day), "close"] == own["close"].iloc[0]


def test_opening_auction_info():
    frame = korvoc.get_open_auction_info("AU2606", "2025-12-30", "2025-12-31", ["volume"])
    assert frame.index.names == ["order_book_id", "datetime"] and list(frame.columns) == ["volume"]
    assert list(frame.droplevel(0).index) == [pd.Timestamp("2025-12-29 20:59"), pd.Timestamp("2025-12-30 20:59")]
    stock = korvoc.get_open_auction_info("000002.XSHE", "2025-09-05", "2025-09-11").droplevel(0)
    assert list(stock.index) == [pd.Timestamp("2025-09-05 09:25"), pd.Timestamp("2025-09-11 09:25")]
    today = datetime.date(2026, 12, 17)
    assert korvoc.get_open_auction_info("000001.XSHE", today, today) is None


# ---------------------------------------------------------------- funds

@pytest.mark.parametrize("call, args", [
    ("all_instruments", (None,)),
    ("instruments", (["110011", "161725"],)),
    ("get_holdings", ("110011", None)),
    ("get_asset_allocation", ("110011", "2025-07-31")),
    ("get_dividend", ("110011",)),
    ("get_split", ("161725",)),
    ("get_manager", ("110011",)),
    ("get_nav", (["110011", "161725"], None, None, None)),
    ("get_ratings", ("161725", datetime.date(2024, 1, 1))),
    ("get_units_change", ("110011", None)),
])
def test_fund_calls_answer(call, args):
    answer = getattr(korvoc.fund, call)(*args)
    assert answer is not None and len(answer) > 0


def test_fund_answers():
    holdings = korvoc.fund.get_holdings("110011", "2025-07-31")
    assert set(holdings.index) == {pd.Timestamp("2025-06-30")}
    nav = korvoc.fund.get_nav("161725", "2023-08-31", "2023-09-01", "unit_net_value")
    before, after = nav["unit_net_value"]
    assert after < before / 1.2    # the 1.25 split
    assert korvoc.fund.instruments("110011").symbol == "Sample Growth Fund"
    assert korvoc.fund.get_dividend("161725") is None
    from korvoc import fenji
    assert fenji is korvoc.fenji


# ---------------------------------------------------------------- dataset location and loaders

def test_missing_dataset_names_the_maker(tmp_path, monkeypatch):
    with pytest.raises(korvoc.DatasetMissing, match="tools/make_sample_data.py"):
        korvoc.use_dataset(tmp_path / "nothing")
    dataset._active = None
    monkeypatch.setenv(dataset.DATA_DIR_ENV, str(tmp_path / "elsewhere"))
    with pytest.raises(FileNotFoundError, match="elsewhere"):
        korvoc.get_trading_dates("2025-01-01", "2025-01-31")


def test_default_location_is_the_makers_default(maker, monkeypatch):
    monkeypatch.delenv(dataset.DATA_DIR_ENV, raising=False)
    assert dataset.default_location() == maker.DEFAULT_OUT


def test_environment_variable_chooses_the_dataset(sample_dir, monkeypatch):
    dataset._active = None
    monkeypatch.setenv(dataset.DATA_DIR_ENV, str(sample_dir))
    assert korvoc.instruments("AU88").order_book_id == "AU88"
    assert dataset.active().root == sample_dir.resolve()


def test_replay_loaders(sample_dir):
    bars = dataset.minute_bars("AU2606", 20251231)
    assert list(bars.columns) == ["datetime", "open", "close", "high", "low", "total_turnover", "volume",
                                  "open_interest", "trading_date"]
    assert bars["datetime"].iloc[0] == 20251230210100 and (bars["trading_date"] == 20251231).all()
    stock = dataset.minute_bars("000001.XSHE", "2025-12-31")
    assert len(stock) == 240 and (stock["trading_date"] == 20251231).all()
    assert stock["datetime"].dtype == np.int64 and stock["volume"].dtype == np.float64
    assert dataset.minute_bars("000001.XSHE", 20251227) is None
    assert dataset.minute_dates("IF88")[0] == 20250701
    assert dataset.day_bars("AU88").index[-1] == pd.Timestamp("2025-12-31")
    assert len(dataset.ticks("AU2606", datetime.date(2025, 12, 31))) == 555 * 20
