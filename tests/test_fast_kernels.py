"""Minute offsets of bar datetimes, run collapsing of sorted positions, and joining record fields."""
import numpy as np
import pytest

from travik_mod_morvane_data.data_sources.fast_kernels import join_fields, to_minutes, unique_sorted


def codes(*texts):
    """'YYYYMMDD HH:MM[:SS]' texts as uint64 YYYYMMDDHHMMSS codes."""
    out = []
    for t in texts:
        day, clock = t.split()
        parts = (clock.split(":") + ["00"])[:3]
        out.append(int(day) * 1000000 + int(parts[0]) * 10000 + int(parts[1]) * 100 + int(parts[2]))
    return np.array(out, dtype=np.uint64)


NIGHT_DAY = codes("20240104 21:01", "20240104 21:01:59", "20240104 23:59", "20240105 00:00",
                  "20240105 02:30", "20240105 09:01", "20240105 10:15", "20240105 11:30",
                  "20240105 13:31", "20240105 15:00")


@pytest.mark.parametrize("dt, expected", [
    (NIGHT_DAY, [0, 0, 178, 179, 329, 720, 794, 869, 990, 1079]),
    (codes("20240102 09:30"), [0]),
    (codes("20240102 09:30", "20240102 09:30:59", "20240105 09:30"), [0, 0, 0]),
    (codes("20240102 09:31", "20240102 09:30"), [0, 1439]),
    (codes("20240102 13:00", "20240102 12:59:59", "20240102 13:01:30"), [0, 1439, 1]),
], ids=["night-session", "one-bar", "seconds-and-dates-ignored", "wraps-once", "mixed"])
def test_to_minutes_offsets(dt, expected):
    out = to_minutes(dt)
    assert out.dtype == np.int64
    assert out.tolist() == expected


def test_to_minutes_empty_gives_empty_int64():
    out = to_minutes(np.empty(0, dtype=np.uint64))
    assert out.dtype == np.int64 and out.shape == (0,)


def test_to_minutes_reads_strided_read_only_field_in_place():
    # Packed records put the datetime field at an odd offset.
    bars = np.zeros(len(NIGHT_DAY), dtype=[("flag", "u1"), ("datetime", "<u8"), ("close", "<f4")])
    bars["datetime"] = NIGHT_DAY
    bars.flags.writeable = False
    expected = [0, 0, 178, 179, 329, 720, 794, 869, 990, 1079]
    assert to_minutes(bars["datetime"]).tolist() == expected
    assert to_minutes(bars["datetime"][::3]).tolist() == expected[::3]
    backwards = to_minutes(NIGHT_DAY[::-1])
    assert backwards[0] == 0 and backwards[-1] == (21 * 60 + 1 - 15 * 60)


def test_to_minutes_returns_a_new_array_and_leaves_input_alone():
    dt = NIGHT_DAY.copy()
    out = to_minutes(dt)
    assert not np.shares_memory(out, dt)
    assert np.array_equal(dt, NIGHT_DAY)


@pytest.mark.parametrize("values, expected", [
    ([0, 0, 5, 5, 5, 9], [0, 5, 9]),
    ([7], [7]),
    ([2, 2, 2], [2]),
    ([-3, -3, 0, 4], [-3, 0, 4]),
    ([3, 1, 1, 3], [3, 1, 3]),
    ([], []),
])
def test_unique_sorted(values, expected):
    out = unique_sorted(np.array(values, dtype=np.int64))
    assert out.dtype == np.int64 and out.ndim == 1
    assert out.tolist() == expected


def test_unique_sorted_reads_strided_read_only_input():
    a = np.array([1, 99, 1, 99, 4, 99, 4, 99, 8], dtype=np.int64)
    a.flags.writeable = False
    assert unique_sorted(a[::2]).tolist() == [1, 4, 8]
    assert unique_sorted(a[::-2]).tolist() == [8, 4, 1]


@pytest.mark.parametrize("func, arg, exc", [
    (to_minutes, [20240102093000], TypeError),
    (to_minutes, None, TypeError),
    (to_minutes, 20240102093000, TypeError),
    (to_minutes, np.zeros((2, 2), dtype=np.uint64), ValueError),
    (to_minutes, np.zeros(3, dtype=np.int64), ValueError),
    (to_minutes, np.zeros(3, dtype=np.uint32), ValueError),
    (to_minutes, np.zeros(3, dtype=">u8"), ValueError),
    (to_minutes, np.zeros(3, dtype=np.float64), ValueError),
    (to_minutes, np.zeros(0, dtype=np.int64), ValueError),
    (unique_sorted, (1, 2), TypeError),
    (unique_sorted, None, TypeError),
    (unique_sorted, np.zeros((1, 3), dtype=np.int64), ValueError),
    (unique_sorted, np.zeros(3, dtype=np.uint64), ValueError),
    (unique_sorted, np.zeros(3, dtype=">i8"), ValueError),
    (unique_sorted, np.zeros(3, dtype=np.int32), ValueError),
    (unique_sorted, np.zeros(3, dtype=[("a", "<i8")]), ValueError),
])
def test_argument_checks(func, arg, exc):
    with pytest.raises(exc):
        func(arg)


def test_calling_conventions():
    dt = codes("20240102 09:30", "20240102 09:45")
    assert to_minutes(dt_array=dt).tolist() == [0, 15]
    assert unique_sorted(array=np.array([1, 1], dtype=np.int64)).tolist() == [1]
    for call in (lambda: to_minutes(), lambda: to_minutes(dt, dt), lambda: to_minutes(array=dt),
                 lambda: unique_sorted(), lambda: unique_sorted(dt_array=dt)):
        with pytest.raises(TypeError):
            call()


BARS = np.dtype([("datetime", "<u8"), ("close", "<f8"), ("flag", "u1"), ("volume", "<f4"), ("pair", "<i2", (2,))])


def test_join_fields_packs_the_fields_of_pieces_in_turn():
    rows = np.zeros(7, BARS)
    for name in BARS.names:
        rows[name] = np.arange(7 * (2 if name == "pair" else 1)).reshape(rows[name].shape)
    # strided and empty pieces, sliced from a packed record with unaligned fields
    pieces = [rows[:3][::-1], rows[3:3], rows[3:], rows[:1]]
    out = np.empty(8, [("volume", "<f4"), ("pair", "<i2", (2,)), ("datetime", "<u8"), ("flag", "u1")])
    assert join_fields(pieces, out) is True
    for name in out.dtype.names:
        np.testing.assert_array_equal(out[name], np.concatenate([p[name] for p in pieces]))


@pytest.mark.parametrize("piece_type", [
    [("close", "<f4")],                  # another type of the field
    [("other", "<f8")],                  # no such field
    [("close", "O")],                    # objects
], ids=["type", "missing", "objects"])
def test_join_fields_leaves_what_it_cannot_copy_to_numpy(piece_type):
    out_type = [("close", "O")] if piece_type[0][1] == "O" else [("close", "<f8")]
    out = np.zeros(2, out_type)
    assert join_fields([np.zeros(1, out_type), np.ones(1, piece_type)], out) is False
    assert out.tolist() == np.zeros(2, out_type).tolist()


@pytest.mark.parametrize("pieces, out, exc", [
    ((np.zeros(1, BARS),), np.zeros(1, BARS), TypeError),
    ([np.zeros(1, BARS)], np.zeros(2, BARS), ValueError),
    ([np.zeros(1, BARS)], np.zeros(1), TypeError),
    ([[1]], np.zeros(1, BARS), TypeError),
], ids=["tuple", "length", "plain-out", "not-an-array"])
def test_join_fields_argument_checks(pieces, out, exc):
    with pytest.raises(exc):
        join_fields(pieces, out)
