"""The feeder stand-in: minute files in, quote-cache keys and clock messages out."""
import datetime as dt
import json
import time

import h5py
import hdf5plugin
import numpy as np
import pytest

BAR_DTYPE = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                      ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])


def _bars(day, minutes, base):
    rows = np.zeros(len(minutes), BAR_DTYPE)
    for k, hhmm in enumerate(minutes):
        rows[k] = (day * 1000000 + hhmm * 100, base + k, base + k + 0.5, base + k - 0.5,
                   base + k + 0.25, 100.0 * (k + 1), 1000.0 * (k + 1))
    return rows


def _write_minbar_file(path, days, compression=None):
    """days: [(date, rows)] in date order."""
    index = np.zeros(len(days), [("date", "<u4"), ("line_no", "<u4")])
    line = 0
    for k, (date, rows) in enumerate(days):
        index[k] = (date, line)
        line += len(rows)
    with h5py.File(path, "w") as f:
        f["index"] = index
        f.create_dataset("data", data=np.concatenate([rows for _, rows in days]), **(compression or {}))


DAY_DTYPE = np.dtype([("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
                      ("settlement", "<f8"), ("prev_settlement", "<f8")])


@pytest.fixture
def minbar_dir(tmp_path):
    (tmp_path / "bundle").mkdir()
    with h5py.File(tmp_path / "bundle" / "day_bars.h5", "w") as f:
        f["RB2405"] = np.array([(20240104000000, 3790.0, 4100.0, 3400.0, 3795.0, 3780.0),
                                (20240105000000, 3801.0, 4170.0, 3411.0, 3799.5, 3795.0)], DAY_DTYPE)
    tmp_path = tmp_path / "minbar"
    tmp_path.mkdir()
    _write_minbar_file(tmp_path / "000001.XSHE.h5", [
        (20240104, _bars(20240104, [931, 932], 10.0)),
        (20240105, _bars(20240105, [931, 932, 933], 11.0)),
        (20240108, _bars(20240108, [931], 12.0)),
    ])
    _write_minbar_file(tmp_path / "RB2405-sample.h5", [
        (20240105, _bars(20240105, [931, 932], 3800.0)),
    ], compression=hdf5plugin.Zstd())
    return tmp_path


def test_load_day_bars_takes_the_day_block_of_each_file(feeder, minbar_dir):
    bars = feeder.load_day_bars(str(minbar_dir), 20240105)
    assert sorted(bars) == ["000001.XSHE", "RB2405"]
    stock = bars["000001.XSHE"]
    assert [b["datetime"] for b in stock] == [20240105093100, 20240105093200, 20240105093300]
    assert stock[0]["trading_date"] == 20240105 and stock[0]["open"] == 11.0
    json.dumps(stock)  # plain Python numbers only
    assert list(feeder.load_day_bars(str(minbar_dir), 20240108)) == ["000001.XSHE"]
    assert feeder.load_day_bars(str(minbar_dir), 20240106) == {}
    assert list(feeder.load_day_bars(str(minbar_dir), 20240105, ["RB2405", "nope"])) == ["RB2405"]


def test_replay_day_writes_the_cache_layout_and_publishes_the_clock(feeder, minbar_dir, redis_client):
    bars = feeder.load_day_bars(str(minbar_dir), 20240105)
    ps = redis_client.pubsub(ignore_subscribe_messages=True)
    ps.subscribe(feeder.CHANNEL)
    assert feeder.wait_for_subscribers(redis_client)
    sleeps = []
    sent = feeder.Feeder(redis_client).replay_day(20240105, bars, pace=0.25, sleep=sleeps.append)
    assert sent == [
        "before_trading 2024-01-05T09:01:00", "open_auction 2024-01-05T09:30:00",
        "bar 2024-01-05T09:31:00", "bar 2024-01-05T09:32:00", "bar 2024-01-05T09:33:00",
        "after_trading 2024-01-05T10:03:00"]
    assert sleeps == [0.25] * len(sent)
    got = []
    deadline = time.monotonic() + 10
    while len(got) < len(sent) and time.monotonic() < deadline:
        m = ps.get_message(timeout=1)  # the subscription confirmation reads as None
        if m is not None:
            got.append(m["data"].decode())
    assert got == sent

    stock = [json.loads(x) for x in redis_client.lrange("000001.XSHE", 0, -1)]
    assert stock == bars["000001.XSHE"]
    assert redis_client.llen("RB2405") == 2
    snap = json.loads(redis_client.get("snapshot:000001.XSHE"))
    assert snap["last"] == 13.25 and snap["open"] == 11.0
    assert snap["high"] == 13.5 and snap["low"] == 10.5
    assert snap["volume"] == 600.0 and snap["datetime"] == 20240105093300
    assert snap["asks"] == [] and snap["bid_vols"] == []
    # Settlement prices for futures only, as decimal text: without day bars the last close.
    assert redis_client.hgetall("settlement") == {b"RB2405": b"3801.25"}


def test_day_bars_give_limits_and_settlement(feeder, minbar_dir, redis_client):
    bars = feeder.load_day_bars(str(minbar_dir), 20240105)
    info = feeder.load_day_info(str(minbar_dir.parent / "bundle" / "day_bars.h5"), 20240105, list(bars))
    assert info == {"RB2405": {"limit_up": 4170.0, "limit_down": 3411.0, "prev_settlement": 3795.0,
                               "settlement": 3799.5}}
    assert feeder.load_day_info(str(minbar_dir.parent / "bundle" / "day_bars.h5"), 20240106, ["RB2405"]) == {}
    feeder.Feeder(redis_client).replay_day(20240105, bars, day_info=info)
    snap = json.loads(redis_client.get("snapshot:RB2405"))
    assert (snap["limit_up"], snap["limit_down"], snap["prev_settlement"]) == (4170.0, 3411.0, 3795.0)
    assert "settlement" not in snap
    assert redis_client.hget("settlement", "RB2405") == b"3799.5"


def test_replay_day_of_nothing_publishes_nothing(feeder, redis_client):
    assert feeder.Feeder(redis_client).replay_day(20240105, {}) == []


def test_push_tick_keeps_the_list_and_publishes_on_the_channel(feeder, redis_client):
    ps = redis_client.pubsub(ignore_subscribe_messages=True)
    ps.subscribe("tick_000001.XSHE")
    ticks = [{"date": 20240105, "time": 93000000 + k, "last": 10.0 + k} for k in range(2)]
    fd = feeder.Feeder(redis_client)
    assert [fd.push_tick("000001.XSHE", t) for t in ticks] == [1, 1]
    assert [json.loads(b) for b in redis_client.lrange("tick_000001.XSHE", 0, -1)] == ticks
    got = []
    deadline = time.monotonic() + 5
    while len(got) < 2 and time.monotonic() < deadline:
        m = ps.get_message(timeout=0.1)
        if m is not None:
            got.append((m["channel"], json.loads(m["data"])))
    assert got == [(b"tick_000001.XSHE", t) for t in ticks]
    ps.close()


def test_clock_text_is_two_words(feeder):
    text = feeder.clock_text("bar", dt.datetime(2024, 1, 5, 21, 1))
    assert text.split() == ["bar", "2024-01-05T21:01:00"]


def test_command_line_replays_a_day(feeder, minbar_dir, redis_client, redis_url, capsys):
    rc = feeder.main(["--redis-url", redis_url, "--minbar-dir", str(minbar_dir),
                      "--date", "20240105", "--ids", "RB2405", "--pace", "0"])
    assert rc == 0
    assert redis_client.llen("RB2405") == 2 and not redis_client.exists("000001.XSHE")
    assert redis_client.hget("settlement", "RB2405") == b"3799.5"  # day bars found beside the folder
    assert "1 instruments, 5 clock messages" in capsys.readouterr().out
    assert feeder.main(["--redis-url", redis_url, "--minbar-dir", str(minbar_dir),
                        "--date", "20240106", "--pace", "0"]) == 1


def test_replays_a_day_of_the_sample_data(feeder, sample_data, redis_client):
    ids = ["600000.XSHG", "AU2606"]
    bars = feeder.load_day_bars(str(sample_data / "minbar"), 20251230, ids)
    night = bars["AU2606"][0]
    assert (night["datetime"], night["trading_date"]) == (20251229210100, 20251230)
    assert len(bars["600000.XSHG"]) == 240
    info = feeder.load_day_info(str(sample_data / "bundle" / "day_bars.h5"), 20251230, ids)
    sent = feeder.Feeder(redis_client).replay_day(20251230, bars, day_info=info)
    assert sent[0] == "before_trading 2025-12-29T20:31:00" and sent[-1].startswith("after_trading 2025-12-30T15:")
    assert redis_client.llen("AU2606") == len(bars["AU2606"])
    snap = json.loads(redis_client.get("snapshot:600000.XSHG"))
    assert snap["limit_down"] < snap["low"] <= snap["high"] < snap["limit_up"]
    assert snap["last"] == bars["600000.XSHG"][-1]["close"]
    assert float(redis_client.hget("settlement", "AU2606")) == info["AU2606"]["settlement"]


def test_command_line_sends_each_minute_s_ticks_before_its_bar(feeder, sample_data, redis_client, redis_url):
    import korvoc.dataset

    ps = redis_client.pubsub(ignore_subscribe_messages=True)
    ps.subscribe("market_event", "tick_000001.XSHE")
    minbar = str(sample_data / "minbar")
    try:
        assert feeder.main(["--redis-url", redis_url, "--minbar-dir", minbar, "--date", "20251230",
                            "--ids", "000001.XSHE", "--pace", "0", "--ticks", "--wait-subscriber", "5"]) == 0
        # a day without ticks: asked for, they are missing; by default the day just has none
        assert feeder.main(["--redis-url", redis_url, "--minbar-dir", minbar, "--date", "20251229",
                            "--ids", "000001.XSHE", "--pace", "0", "--ticks"]) == 1
    finally:
        korvoc.dataset.use_dataset(None)
    got = []
    deadline = time.monotonic() + 10
    while not (got and got[-1][1].startswith(b"after_trading")) and time.monotonic() < deadline:
        m = ps.get_message(timeout=0.1)
        if m is not None:
            got.append((m["channel"], m["data"]))
    ps.close()
    ticks = [json.loads(d) for c, d in got if c == b"tick_000001.XSHE"]
    assert len(ticks) == 4800 == redis_client.llen("tick_000001.XSHE")
    assert [json.loads(t) for t in redis_client.lrange("tick_000001.XSHE", 0, 2)] == ticks[:3]
    assert ticks[0]["ask"][0] > ticks[0]["bid"][0] and ticks[0]["limit_up"] > ticks[0]["last"]
    # every tick goes out between the clock messages of the bars before and after it
    last_bar, waiting = 0, []
    for channel, data in got:
        words = data.decode().split()
        if channel == b"market_event" and words[0] == "bar":
            last_bar = int(words[1].replace("-", "").replace("T", "").replace(":", "")) * 1000
            assert all(stamp < last_bar for stamp in waiting)
            waiting = []
        elif channel != b"market_event":
            waiting.append(json.loads(data)["datetime"])
            assert waiting[-1] >= last_bar
    assert waiting == []
