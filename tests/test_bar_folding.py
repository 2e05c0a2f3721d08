"""Folding one day of one-minute bars into N-minute bars."""
import types

import numpy as np
import pytest

from travik_mod_morvane_data.data_sources import bar_folding
from travik_mod_morvane_data.data_sources.bar_folding import (
    FIELD_AGG_FUNCTIONS, _resample_future_bars, _simple_resample_bars, resample_bars)

STOCK = types.SimpleNamespace(type="CS", exchange="XSHG")
SHFE_FUTURE = types.SimpleNamespace(type="Future", exchange="SHFE")

# Mixed element types, packed so that most fields sit unaligned, one field
# big-endian.
FUT_DTYPE = np.dtype([
    ("trading_date", "<u4"), ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
    ("low", "<f8"), ("limit_up", "<f4"), ("limit_down", ">f8"), ("total_turnover", "<f8"),
    ("volume", "<f8"), ("settlement", "<f8"), ("prev_settlement", "<f8"), ("open_interest", "<i8"),
    ("basis_spread", "<f4")])
STOCK_DTYPE = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
    ("volume", "<i8"), ("total_turnover", "<f8")], align=True)


def code(day, hhmm, ss=0):
    return day * 1000000 + (hhmm // 100) * 10000 + (hhmm % 100) * 100 + ss


def clock_range(day, start, end):
    """Minute codes from hhmm start to hhmm end, both included."""
    h, m = divmod(start, 100)
    out = []
    while True:
        out.append(code(day, h * 100 + m))
        if h * 100 + m == end:
            return out
        m += 1
        if m == 60:
            h, m = (h + 1) % 24, 0


def make_bars(datetimes, dtype=STOCK_DTYPE, rng=None):
    rng = rng or np.random.default_rng(0)
    n = len(datetimes)
    bars = np.zeros(n, dtype=dtype)
    bars["datetime"] = datetimes
    for name in dtype.names:
        if name == "datetime":
            continue
        kind = dtype[name].kind
        if kind == "f":
            scale = 10.0 ** rng.integers(0, 9, size=n)
            bars[name] = rng.random(n) * scale
        else:
            bars[name] = rng.integers(0, 10 ** 6, size=n)
    return bars


def stock_day(n=240):
    return make_bars(clock_range(20240105, 931, 1130) + clock_range(20240105, 1301, 1500))[:n]


# The straightforward whole-column numpy folding, for comparison.
def ref_dtype(bars, fields):
    if fields is None:
        return bars.dtype
    if isinstance(fields, str):
        return np.dtype([(fields, bars.dtype[fields])])
    return np.dtype([(f, bars.dtype[f]) for f in fields])


def ref_fill(result, bars, starts):
    for f in result.dtype.names:
        rule = FIELD_AGG_FUNCTIONS[f]
        col = bars[f]
        if rule == "first":
            result[f] = col[starts]
        elif rule == "last":
            result[f][:-1] = col[starts[1:] - 1]
            result[f][-1] = col[-1]
        else:
            result[f] = rule.reduceat(col, starts)


def ref_simple(bars, fields, r, include_last=True):
    n = len(bars)
    if include_last:
        length = (n + r - 1) // r
    else:
        length = n // r
        bars = bars[:length * r]
    result = np.empty(length, ref_dtype(bars, fields))
    if length == 0:
        return result
    ref_fill(result, bars, np.arange(0, len(bars), r))
    return result[fields] if isinstance(fields, str) else result


def ref_minutes(dt):
    v = dt % 1000000
    c = (v // 10000 * 60 + v % 10000 // 100).astype(np.int64)
    d = c - c[0]
    d[d < 0] += 1440
    return d


def ref_future(bars, fields, r, include_last=True):
    minutes = ref_minutes(bars["datetime"])
    windows = np.arange(0, minutes[-1] + 1, r)
    dtype = ref_dtype(bars, fields)
    pos = np.searchsorted(minutes, windows)
    if len(pos) == 0:
        if not include_last:
            return np.empty(0, dtype)
        idx = np.array([0])
    else:
        idx = pos[np.r_[True, pos[1:] != pos[:-1]]]
    if not include_last and (minutes[-1] + 1) % r != 0:
        bars = bars[:idx[-1]]
        idx = idx[:-1]
    result = np.empty(len(idx), dtype)
    if len(idx) == 0:
        return result
    ref_fill(result, bars, idx)
    return result[fields] if isinstance(fields, str) else result


def assert_same(got, want):
    assert type(got) is np.ndarray
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


def test_rule_table():
    rules = {"first": ["open", "limit_up", "limit_down"], np.maximum: ["high"], np.minimum: ["low"],
             np.add: ["total_turnover", "volume"]}
    order = ["datetime", "open", "close", "high", "low", "limit_up", "limit_down", "total_turnover", "volume",
             "acc_net_value", "unit_net_value", "discount_rate", "settlement", "prev_settlement",
             "open_interest", "basis_spread", "trading_date"]
    assert list(FIELD_AGG_FUNCTIONS) == order
    for field, rule in FIELD_AGG_FUNCTIONS.items():
        want = next((r for r, names in rules.items() if field in names), "last")
        assert rule is want if not isinstance(want, str) else rule == want
    assert bar_folding.to_minutes.__module__.endswith("fast_kernels")
    assert callable(bar_folding.unique_sorted)


# ---- count folding

def test_count_folding_95_bars_by_30():
    bars = make_bars(np.arange(95, dtype=np.uint64) + 20240105093100, FUT_DTYPE)
    out = _simple_resample_bars(bars, None, 30)
    assert len(out) == 4
    last = out[3]
    assert last["open"] == bars["open"][90] and last["limit_up"] == bars["limit_up"][90]
    assert last["close"] == bars["close"][94] and last["datetime"] == bars["datetime"][94]
    assert last["high"] == bars["high"][90:].max() and last["low"] == bars["low"][90:].min()
    assert last["volume"] == np.add.reduceat(bars["volume"], [90])[0]
    assert last["open_interest"] == bars["open_interest"][94]
    assert_same(out, ref_simple(bars, None, 30))

    short = _simple_resample_bars(bars, None, 30, False)
    assert len(short) == 3
    assert short[2]["close"] == bars["close"][89] and short[2]["open"] == bars["open"][60]
    assert_same(short, ref_simple(bars, None, 30, False))


def test_stock_day_by_60_groups_by_count_across_the_lunch_break():
    out = resample_bars(STOCK, stock_day(), ["datetime"], 60)
    assert out["datetime"].tolist() == [code(20240105, t) for t in (1030, 1130, 1400, 1500)]


@pytest.mark.parametrize("include_last, rows", [(True, 1), (False, 0), (None, 0), (1, 1), ("", 0)])
@pytest.mark.parametrize("fields", [None, "close", ["close", "datetime"]])
def test_fewer_bars_than_factor(include_last, rows, fields):
    bars = stock_day(7)
    out = _simple_resample_bars(bars, fields, 30, include_last)
    if rows == 0:
        # An empty result stays a record array, also for a single name.
        assert out.dtype.names is not None and len(out) == 0
        assert out.dtype == ref_dtype(bars, fields)
    else:
        assert_same(out, ref_simple(bars, fields, 30, True))


@pytest.mark.parametrize("fields", [None, "high", ["volume", "open"]])
def test_factor_one_returns_the_fields_unchanged(fields):
    bars = stock_day(50)
    out = _simple_resample_bars(bars, fields, 1)
    want = bars if fields is None else bars[fields]
    if isinstance(fields, list):
        want = np.array(want, dtype=ref_dtype(bars, fields))
    assert np.array_equal(out, want)


def test_empty_bars_under_count_folding():
    bars = np.zeros(0, dtype=[("datetime", "<u8"), ("mystery", "<f8")])
    for include_last in (True, False):
        out = _simple_resample_bars(bars, None, 5, include_last)
        assert out.dtype == bars.dtype and len(out) == 0
    assert len(resample_bars(STOCK, bars, "mystery", 5)) == 0


def test_one_bar_under_both_folders():
    bars = stock_day(1)
    for fold in (_simple_resample_bars, _resample_future_bars):
        assert_same(fold(bars, None, 5), bars)
        assert len(fold(bars, None, 5, False)) == 0
        assert_same(fold(bars, None, 1, False), bars)


def test_single_name_gives_a_plain_column_and_lists_keep_their_order():
    bars = stock_day()
    close = resample_bars(STOCK, bars, "close", 15)
    assert close.dtype == np.float64 and close.ndim == 1 and close.dtype.names is None
    assert close.tolist() == bars["close"][14::15].tolist()
    pair = resample_bars(STOCK, bars, ["close", "datetime"], 15)
    assert pair.dtype.names == ("close", "datetime")
    assert pair.dtype["datetime"] == np.uint64
    as_tuple = resample_bars(STOCK, bars, ("close", "datetime"), 15)
    assert_same(as_tuple, pair)


def test_same_names_over_other_layouts_take_each_layouts_types():
    bars = stock_day()
    names = ["volume", "close", "datetime"]
    other = bars.astype([("datetime", "<u8"), ("close", ">f4"), ("volume", "<f8"), ("open", "<f8"),
                         ("high", "<f8"), ("low", "<f8"), ("total_turnover", "<f8")])
    for source in (bars, other, bars):  # the same field list after a different layout
        out = resample_bars(STOCK, source, names, 15)
        assert out.dtype == np.dtype([(n, source.dtype[n]) for n in names])
        assert out["volume"].tolist() == np.add.reduceat(source["volume"], range(0, len(source), 15)).tolist()
    once = resample_bars(STOCK, bars, (n for n in names), 15)  # a generator is read once, as a list is
    assert_same(once, resample_bars(STOCK, bars, names, 15))


def test_numpy_str_counts_as_a_single_name():
    bars = stock_day()
    out = resample_bars(STOCK, bars, np.str_("volume"), 60)
    assert out.ndim == 1 and out.tolist() == np.add.reduceat(bars["volume"], [0, 60, 120, 180]).tolist()


# ---- dispatch

@pytest.mark.parametrize("instrument, by_clock", [
    (types.SimpleNamespace(type="Future", exchange="SHFE"), True),
    (types.SimpleNamespace(type="Future", exchange="DCE"), True),
    (types.SimpleNamespace(type="Future", exchange="CFFEX"), False),
    (types.SimpleNamespace(type="Future", exchange="CCFX"), False),
    (types.SimpleNamespace(type="CS", exchange="SHFE"), False),
    (types.SimpleNamespace(type="INDX"), False),
])
def test_dispatch_by_type_and_exchange(instrument, by_clock):
    # A gap after 10:15 makes the two folders disagree.
    bars = make_bars(clock_range(20240105, 901, 1015) + clock_range(20240105, 1031, 1130), FUT_DTYPE)
    out = resample_bars(instrument, bars, None, 15)
    want = (ref_future if by_clock else ref_simple)(bars, None, 15)
    assert_same(out, want)


def test_host_instruments_dispatch_alike():
    from travik.model.instrument import Instrument

    bars = make_bars(clock_range(20240105, 901, 1015) + clock_range(20240105, 1031, 1130), FUT_DTYPE)
    shfe = Instrument({"order_book_id": "CU2402", "type": "Future", "exchange": "SHFE"})
    cffex = Instrument({"order_book_id": "IF2402", "type": "Future", "exchange": "CFFEX"})
    assert_same(resample_bars(shfe, bars, None, 15), ref_future(bars, None, 15))
    assert_same(resample_bars(cffex, bars, None, 15), ref_simple(bars, None, 15))


def test_stock_instrument_exchange_is_not_read():
    class Stock:
        type = "CS"

        @property
        def exchange(self):
            raise AssertionError("exchange read")

    assert len(resample_bars(Stock(), stock_day(), None, 5)) == 48


# ---- clock-window folding

NIGHT = clock_range(20240104, 2101, 2300)
MORNING = clock_range(20240105, 901, 1015)


@pytest.mark.parametrize("day, include_last, closes", [
    (NIGHT + MORNING, True, [2200, 2300, 1000, 1015]),
    (NIGHT + MORNING, False, [2200, 2300, 1000]),
    (NIGHT + clock_range(20240105, 901, 1100), False, [2200, 2300, 1000, 1100]),
    (NIGHT + clock_range(20240105, 901, 1000) + [code(20240105, 1100)], False, [2200, 2300, 1000, 1100]),
])
def test_clock_windows_night_and_morning_by_60(day, include_last, closes):
    bars = make_bars(day, FUT_DTYPE)
    out = resample_bars(SHFE_FUTURE, bars, None, 60, include_last=include_last)
    assert [int(d) % 1000000 // 100 for d in out["datetime"]] == closes
    assert_same(out, ref_future(bars, None, 60, include_last))


def test_window_inside_a_break_gives_no_bar():
    bars = make_bars(clock_range(20240105, 901, 1015) + clock_range(20240105, 1031, 1130), FUT_DTYPE)
    out = _resample_future_bars(bars, None, 15)
    ends = [int(d) % 1000000 // 100 for d in out["datetime"]]
    assert ends == [915, 930, 945, 1000, 1015, 1045, 1100, 1115, 1130]
    after_break = out[5]
    assert after_break["open"] == bars["open"][75]


def test_one_bar_window_takes_that_bars_values():
    day = clock_range(20240105, 901, 1000) + [code(20240105, 1007)]
    bars = make_bars(day, FUT_DTYPE)
    out = _resample_future_bars(bars, None, 30)
    assert len(out) == 3
    assert out[2].tobytes() == bars[-1].tobytes()


def test_night_session_past_midnight_by_60():
    day = clock_range(20240104, 2101, 2359) + clock_range(20240105, 0, 230) + clock_range(20240105, 901, 1015)
    bars = make_bars(day, FUT_DTYPE)
    out = _resample_future_bars(bars, None, 60)
    ends = [int(d) % 1000000 // 100 for d in out["datetime"]]
    assert ends == [2200, 2300, 0, 100, 200, 230, 1000, 1015]


def test_clock_folding_failures():
    bars = stock_day(10)
    with pytest.raises(ValueError):
        _resample_future_bars(bars[["open", "close"]], None, 5)
    with pytest.raises(ValueError):
        _resample_future_bars(bars.astype([(n, "<i8" if n == "datetime" else t)
                                           for n, (t, _) in bars.dtype.fields.items()]), None, 5)
    with pytest.raises(IndexError):
        _resample_future_bars(bars[:0], None, 5)
    with pytest.raises(IndexError):
        resample_bars(SHFE_FUTURE, bars[:0], None, 5)


# ---- shared failure cases

@pytest.mark.parametrize("fold", [_simple_resample_bars, _resample_future_bars])
def test_field_outside_the_table(fold):
    bars = np.zeros(4, dtype=[("datetime", "<u8"), ("close", "<f8"), ("mystery", "<f8")])
    bars["datetime"] = clock_range(20240105, 931, 934)
    with pytest.raises(KeyError) as info:
        fold(bars, None, 2)
    assert info.value.args == ("mystery",)
    with pytest.raises(KeyError):
        fold(bars, ["close", "mystery"], 2)
    # No row, no lookup.
    assert len(fold(bars[:1], None, 2, False)) == 0


@pytest.mark.parametrize("fold", [_simple_resample_bars, _resample_future_bars])
def test_requested_field_missing_from_bars(fold):
    with pytest.raises(KeyError):
        fold(stock_day(10), ["close", "settlement"], 5)
    with pytest.raises(KeyError):
        fold(stock_day(10), "settlement", 5)


@pytest.mark.parametrize("resample, exc", [(0, ValueError), (-5, ValueError), (2.5, TypeError), ("5", TypeError)])
@pytest.mark.parametrize("fold", [_simple_resample_bars, _resample_future_bars])
def test_folding_factor_must_be_a_positive_integer(fold, resample, exc):
    with pytest.raises(exc):
        fold(stock_day(10), None, resample)


@pytest.mark.parametrize("fold", [_simple_resample_bars, _resample_future_bars])
def test_factor_beyond_any_day_folds_into_one_bar(fold):
    bars = stock_day(10)
    assert_same(fold(bars, None, 2 ** 80), ref_simple(bars, None, 10))
    assert_same(fold(bars, None, np.int64(10)), ref_simple(bars, None, 10))


def test_non_arrays_are_refused():
    with pytest.raises(TypeError):
        _simple_resample_bars(list(stock_day(3)), None, 2)
    with pytest.raises(ValueError):
        _simple_resample_bars(stock_day(4).reshape(2, 2), None, 2)
    with pytest.raises(TypeError):
        _simple_resample_bars(np.arange(4.0), None, 2)


def test_calling_conventions():
    bars = stock_day(20)
    want = ref_simple(bars, None, 5, False)
    assert_same(resample_bars(instrument=STOCK, bars=bars, fields=None, resample=5, include_last=False), want)
    assert_same(_simple_resample_bars(bars=bars, fields=None, resample=5, include_last=False), want)
    for call in (lambda: resample_bars(STOCK, bars, None), lambda: _simple_resample_bars(bars, None),
                 lambda: _resample_future_bars(bars, None, 5, True, 1),
                 lambda: resample_bars(STOCK, bars, None, 5, include_now=True)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("instrument", [STOCK, SHFE_FUTURE])
def test_callers_bars_are_left_alone(instrument):
    bars = make_bars(NIGHT + MORNING, FUT_DTYPE)
    before = bars.copy()
    bars.flags.writeable = False
    for include_last in (True, False):
        out = resample_bars(instrument, bars, None, 7, include_last)
        assert not np.shares_memory(out, bars)
    assert bars.tobytes() == before.tobytes()


def test_record_array_subclass_and_strided_bars():
    bars = make_bars(NIGHT + MORNING, FUT_DTYPE)
    rec = bars.view(np.recarray)
    assert_same(resample_bars(SHFE_FUTURE, rec, ["close", "volume"], 15),
                ref_future(bars, ["close", "volume"], 15))
    every_other = bars[::2]
    assert_same(_simple_resample_bars(every_other, None, 4), ref_simple(every_other, None, 4))


def test_unusual_column_types_fold_as_numpy_does():
    dtype = np.dtype([("datetime", "<u8"), ("high", "<f8", (2,)), ("low", "<f2"), ("volume", "?"),
                      ("settlement", "O"), ("open", "O"), ("total_turnover", ">i2")])
    bars = np.zeros(23, dtype=dtype)
    bars["datetime"] = clock_range(20240105, 931, 953)
    rng = np.random.default_rng(3)
    bars["high"] = rng.random((23, 2))
    bars["low"] = rng.random(23)
    bars["volume"] = rng.random(23) < 0.3
    bars["settlement"] = [str(i) for i in range(23)]
    bars["open"] = list(range(23))
    bars["total_turnover"] = rng.integers(-30000, 30000, 23)
    for r in (1, 4, 7):
        for include_last in (True, False):
            got = _simple_resample_bars(bars, None, r, include_last)
            want = ref_simple(bars, None, r, include_last)
            for name in dtype.names:
                assert np.array_equal(got[name], want[name]), name


def test_nan_wins_in_high_and_low():
    bars = stock_day(10)
    bars["high"][3] = np.nan
    bars["low"][7] = np.nan
    out = _simple_resample_bars(bars, ["high", "low"], 5)
    assert np.isnan(out["high"][0]) and not np.isnan(out["high"][1])
    assert np.isnan(out["low"][1]) and not np.isnan(out["low"][0])


def impossible_times(kind):
    day = clock_range(20240105, 901, 930)
    if kind == "middle":
        day[10] = code(20240105, 8000)
        day[20] = code(20240105, 800)
    else:
        # The last offset comes out negative: no window start at all.
        day[0] = code(20240105, 9959)
    return day


@pytest.mark.parametrize("kind", ["middle", "first"])
def test_times_out_of_order_fold_as_the_search_would(kind):
    # Bars with impossible times of day break the order of offsets.
    bars = make_bars(impossible_times(kind), FUT_DTYPE)
    for r in (1, 5, 7, 60):
        for include_last in (True, False):
            assert_same(_resample_future_bars(bars, None, r, include_last), ref_future(bars, None, r, include_last))


# ---- randomised comparison with the reference folder

FIELD_CHOICES = [None, "close", "volume", ["close", "datetime"], ("high", "low", "open"), ["limit_down"],
                 ["datetime", "open", "high", "low", "close", "volume", "total_turnover"]]


def random_day(rng, futures):
    day, prev = 20240105, 20240104
    if futures:
        minutes = []
        if rng.random() < 0.8:
            night_end = [2300, 2359, 100, 230][rng.integers(4)]
            night = clock_range(prev, 2101, min(night_end, 2359) if night_end > 2100 else 2359)
            if night_end < 2100:
                night += clock_range(day, 0, night_end)
            minutes += night
        minutes += clock_range(day, 901, 1015) + clock_range(day, 1031, 1130) + clock_range(day, 1331, 1500)
    else:
        minutes = clock_range(day, 931, 1130) + clock_range(day, 1301, 1500)
    minutes = np.array(minutes, dtype=np.uint64)
    keep = rng.random(len(minutes)) >= rng.choice([0.0, 0.05, 0.5])
    if rng.random() < 0.3:
        cut = rng.integers(1, len(minutes))
        keep[cut:cut + rng.integers(1, 200)] = False
    minutes = minutes[keep]
    if len(minutes) == 0:
        minutes = np.array([code(day, 931)], dtype=np.uint64)
    if rng.random() < 0.3:
        minutes = minutes + rng.integers(0, 60, len(minutes)).astype(np.uint64)
    bars = make_bars(minutes, FUT_DTYPE, rng)
    for name in ("high", "low", "volume"):
        bars[name][rng.random(len(bars)) < 0.01] = np.nan
    bars["volume"][rng.random(len(bars)) < 0.05] = -0.0
    return bars


@pytest.mark.parametrize("seed", range(40))
def test_random_days_match_the_reference(seed):
    rng = np.random.default_rng(seed)
    for futures in (True, False):
        bars = random_day(rng, futures)
        for _ in range(6):
            r = int(rng.choice([1, 2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440]))
            fields = FIELD_CHOICES[rng.integers(len(FIELD_CHOICES))]
            for include_last in (True, False, None):
                assert_same(_simple_resample_bars(bars, fields, r, include_last),
                            ref_simple(bars, fields, r, include_last))
                assert_same(_resample_future_bars(bars, fields, r, include_last),
                            ref_future(bars, fields, r, include_last))
