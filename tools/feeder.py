"""Feeder stand-in: replays one day of minute bars and ticks into Redis and paces it.

It writes what the quote cache reads (the live bar list named by each
order_book_id, the tick list "tick_<id>", "snapshot:<id>", the hash
"settlement") and publishes the clock
messages on "market_event": "before_trading", "open_auction", one "bar" per
minute and "after_trading", each followed by its datetime as one word. Ticks
go to the list "tick_<id>" and out on the channel of the same name, each
minute's ticks just before that minute's "bar" message.

Library use::

    bars = load_day_bars(".sample-data/minbar", 20251230)
    info = load_day_info(".sample-data/bundle/day_bars.h5", 20251230, list(bars))
    Feeder(redis.Redis.from_url(url)).replay_day(20251230, bars, pace=0.2, day_info=info)

Command line::

    python tools/feeder.py --redis-url redis://127.0.0.1:6379/0 \\
        --minbar-dir .sample-data/minbar --date 20251230 --pace 0.2 [--ticks | --no-ticks]

Ticks come from the sample dataset that holds the minute folder (its korvoc
series); without --ticks or --no-ticks they go out when that dataset has
ticks of the day.
"""
import argparse
import datetime as dt
import json
import os
import sys
import time

CHANNEL = "market_event"
SNAPSHOT_PREFIX = "snapshot:"
TICK_PREFIX = "tick_"
SETTLEMENT = "settlement"

# Day fields of the snapshot, folded from the day's bars so far.
_SUM_FIELDS = ("volume", "total_turnover")
_LIMIT_FIELDS = ("limit_up", "limit_down")
# Fields of the day bar that a snapshot carries all day long.
_DAY_INFO_FIELDS = ("limit_up", "limit_down", "prev_close", "prev_settlement", "settlement")


def clock_text(name, when):
    """The clock message for event `name` at datetime `when`."""
    return "{} {}".format(name, when.strftime("%Y-%m-%dT%H:%M:%S"))


def datetime_of_code(code):
    """datetime of an integer YYYYMMDDHHMMSS."""
    return dt.datetime.strptime(str(int(code)), "%Y%m%d%H%M%S")


def code_of_datetime(when):
    return int(when.strftime("%Y%m%d%H%M%S"))


def wait_for_subscribers(client, channel=CHANNEL, count=1, timeout=10.0):
    """Polls PUBSUB NUMSUB until `channel` has `count` subscribers; False on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        if client.pubsub_numsub(channel)[0][1] >= count:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def _plain(value):
    """A numpy scalar as a JSON-ready Python number."""
    item = getattr(value, "item", None)
    return item() if item is not None else value


def load_day_bars(minbar_dir, date, order_book_ids=None):
    """Minute bars of trading day `date` (YYYYMMDD) from per-instrument HDF5 files.

    Reads `<order_book_id>.h5` or `<order_book_id>-sample.h5` (datasets "index"
    with `date` and `line_no`, and "data") and returns {order_book_id: [bar dict]},
    each bar carrying every stored field plus `trading_date`. Instruments
    without bars on that day are left out.
    """
    import h5py
    import hdf5plugin  # noqa: F401  (registers the compression filters of the futures files)
    import numpy as np

    files = {}
    for name in sorted(os.listdir(minbar_dir)):
        if not name.endswith(".h5"):
            continue
        obid = name[:-3]
        if obid.endswith("-sample"):
            obid = obid[:-len("-sample")]
        files.setdefault(obid, os.path.join(minbar_dir, name))
    wanted = files if order_book_ids is None else {i: files[i] for i in order_book_ids if i in files}
    result = {}
    for obid, path in wanted.items():
        with h5py.File(path, "r") as f:
            if "index" not in f or "data" not in f:
                continue
            index = f["index"][:]
            pos = int(np.searchsorted(index["date"], date))
            if pos == len(index) or int(index["date"][pos]) != int(date):
                continue
            left = int(index["line_no"][pos])
            right = int(index["line_no"][pos + 1]) if pos + 1 < len(index) else f["data"].shape[0]
            rows = f["data"][left:right]
        names = rows.dtype.names
        bars = []
        for row in rows:
            bar = {n: _plain(row[n]) for n in names}
            bar["datetime"] = int(bar["datetime"])
            bar["trading_date"] = int(date)
            bars.append(bar)
        if bars:
            result[obid] = bars
    return result


def load_day_info(day_bars_path, date, order_book_ids):
    """Price limits, previous close or settlement and settlement of day `date`
    from the day-bar file (one dataset per order_book_id, `datetime` as
    YYYYMMDD000000): {order_book_id: {field: value}} for those found."""
    import h5py
    import numpy as np

    code = int(date) * 1000000
    result = {}
    with h5py.File(day_bars_path, "r") as f:
        for obid in order_book_ids:
            if obid not in f:
                continue
            rows = f[obid][:]
            pos = int(np.searchsorted(rows["datetime"], code))
            if pos == len(rows) or int(rows["datetime"][pos]) != code:
                continue
            row = rows[pos]
            result[obid] = {n: _plain(row[n]) for n in _DAY_INFO_FIELDS if n in rows.dtype.names}
    return result


def tick_record(when, row, trading_date):
    """The live tick record of one sample tick at `when`: `date` (YYYYMMDD),
    `time` (HHMMSSmmm), `datetime` (YYYYMMDDHHMMSSmmm) and `trading_date` as
    integers, the order book as the lists `ask`, `bid`, `ask_vol`, `bid_vol`
    (level 1 first, from the columns a1..a5, b1..b5, a1_v.., b1_v..), every
    other field as it is."""
    ms = when.microsecond // 1000
    date = int(when.strftime("%Y%m%d"))
    time_ms = int(when.strftime("%H%M%S")) * 1000 + ms
    record = {"date": date, "time": time_ms, "datetime": date * 1000000000 + time_ms,
              "trading_date": int(trading_date)}
    levels = {"ask": [], "bid": [], "ask_vol": [], "bid_vol": []}
    for name, value in row.items():
        if name[:1] in ("a", "b") and name[1:2].isdigit() and name[2:] in ("", "_v"):
            key = ("ask" if name[0] == "a" else "bid") + ("_vol" if name[2:] else "")
            levels[key].append((int(name[1]), _plain(value)))
        elif name != "trading_date":
            record[name] = _plain(value)
    for key, pairs in levels.items():
        record[key] = [v for _, v in sorted(pairs)]
    return record


def load_day_ticks(order_book_id, trading_date):
    """Live tick records of a trading day of the korvoc stand-in's dataset
    (korvoc.dataset.ticks), oldest first; an empty list when it has none."""
    from korvoc import dataset

    frame = dataset.ticks(order_book_id, trading_date)
    if frame is None:
        return []
    return [tick_record(when.to_pydatetime(), row, trading_date)
            for when, row in zip(frame.index, frame.to_dict("records"))]


def load_ticks_of_dataset(data_dir, trading_date, order_book_ids):
    """{order_book_id: [live tick record]} of a trading day of the sample
    dataset in `data_dir`, for the instruments that have ticks then; an empty
    mapping when the folder holds no service series."""
    if not os.path.isfile(os.path.join(data_dir, "korvoc", "series.h5")):
        return {}
    from korvoc import dataset

    dataset.use_dataset(data_dir)
    found = {obid: load_day_ticks(obid, trading_date) for obid in order_book_ids}
    return {obid: ticks for obid, ticks in found.items() if ticks}


def is_stock(order_book_id):
    return order_book_id.endswith((".XSHE", ".XSHG"))


class Feeder:
    """Writes the quote cache's keys and publishes clock messages on one client."""

    def __init__(self, client, channel=CHANNEL):
        self.client = client
        self.channel = channel
        self._day = {}
        self._day_info = {}

    # -- keys
    def push_bar(self, order_book_id, bar):
        self.client.rpush(order_book_id, json.dumps(bar))

    def push_ticks(self, order_book_id, ticks):
        """Appends tick records to the list "tick_<order_book_id>", in order."""
        if ticks:
            self.client.rpush(TICK_PREFIX + order_book_id, *[json.dumps(t) for t in ticks])

    def set_snapshot(self, order_book_id, snapshot):
        self.client.set(SNAPSHOT_PREFIX + order_book_id, json.dumps(snapshot))

    def push_tick(self, order_book_id, tick):
        """Appends the tick to its list and publishes it on its channel; returns
        the number of subscribers that received it."""
        text = json.dumps(tick)
        self.client.rpush(TICK_PREFIX + order_book_id, text)
        return self.client.publish(TICK_PREFIX + order_book_id, text)

    def set_settlement(self, order_book_id, price):
        self.client.hset(SETTLEMENT, order_book_id, repr(float(price)))

    def snapshot_after(self, order_book_id, bar):
        """The day's snapshot once `bar` has closed: day open, high, low,
        running volume and turnover, last price, the day's fixed fields (price
        limits, previous close or settlement) when known, and the bar's own
        price limits when it carries them. Bars hold no order book, so its
        lists are empty."""
        day = self._day.get(order_book_id)
        if day is None:
            day = self._day[order_book_id] = {"open": bar["open"], "high": bar["high"], "low": bar["low"]}
            for f in _SUM_FIELDS:
                day[f] = 0.0
        day["high"] = max(day["high"], bar["high"])
        day["low"] = min(day["low"], bar["low"])
        for f in _SUM_FIELDS:
            if f in bar:
                day[f] += bar[f]
        snap = dict(day)
        snap["last"] = bar["close"]
        snap["datetime"] = bar["datetime"]
        snap["trading_date"] = bar["trading_date"]
        info = self._day_info.get(order_book_id, {})
        snap.update((k, v) for k, v in info.items() if k != "settlement")
        for f in _LIMIT_FIELDS:
            if f in bar:
                snap[f] = bar[f]
        snap.update({"asks": [], "bids": [], "ask_vols": [], "bid_vols": []})
        return snap

    # -- clock
    def publish_clock(self, name, when):
        return self.client.publish(self.channel, clock_text(name, when))

    def replay_day(self, trading_date, bars_by_id, pace=0.0, day_info=None, settlements=None,
                   before_trading=None, open_auction=None, after_trading=None, sleep=time.sleep,
                   ticks_by_id=None):
        """Replays the day minute by minute.

        Before trading comes 30 minutes before the first bar, the opening
        auction one minute before it, after trading 30 minutes after the last
        bar unless given. Each minute's bars are pushed (with the snapshots)
        before its "bar" message goes out; so are the ticks of `ticks_by_id`
        ({order_book_id: [live tick record]}) stamped before that bar's
        datetime, in time order, each appended to its list and published.
        Ticks after the last bar go out before after trading. `day_info` is
        what `load_day_info` gives. Settlement prices are written just before "after_trading": the
        given ones, else the day's settlement from `day_info`, else the last
        close, for every instrument that is not a stock. `pace` seconds pass
        after every clock message. Returns the clock texts published, in order.
        """
        minutes = sorted({b["datetime"] for bars in bars_by_id.values() for b in bars})
        if not minutes:
            return []
        first, last = datetime_of_code(minutes[0]), datetime_of_code(minutes[-1])
        before_trading = before_trading or first - dt.timedelta(minutes=30)
        open_auction = open_auction or first - dt.timedelta(minutes=1)
        after_trading = after_trading or last + dt.timedelta(minutes=30)
        by_minute = {}
        for obid, bars in bars_by_id.items():
            for bar in bars:
                by_minute.setdefault(bar["datetime"], []).append((obid, bar))
        self._day = {}
        self._day_info = day_info or {}
        sent = []

        def clock(name, when):
            self.publish_clock(name, when)
            sent.append(clock_text(name, when))
            if pace:
                sleep(pace)

        ticks = sorted(((t["datetime"], obid, t) for obid, day in (ticks_by_id or {}).items() for t in day),
                       key=lambda item: item[0])
        sent_ticks = 0

        def ticks_before(ms_code):
            nonlocal sent_ticks
            # one round trip for the minute's ticks
            pipe = self.client.pipeline(transaction=False)
            while sent_ticks < len(ticks) and ticks[sent_ticks][0] < ms_code:
                _, obid, tick = ticks[sent_ticks]
                text = json.dumps(tick)
                pipe.rpush(TICK_PREFIX + obid, text)
                pipe.publish(TICK_PREFIX + obid, text)
                sent_ticks += 1
            pipe.execute()

        clock("before_trading", before_trading)
        clock("open_auction", open_auction)
        closes = {}
        for code in minutes:
            ticks_before(code * 1000)
            for obid, bar in by_minute[code]:
                self.push_bar(obid, bar)
                self.set_snapshot(obid, self.snapshot_after(obid, bar))
                closes[obid] = bar["close"]
            clock("bar", datetime_of_code(code))
        if settlements is None:
            settlements = {obid: self._day_info.get(obid, {}).get("settlement", c)
                           for obid, c in closes.items() if not is_stock(obid)}
        for obid, price in settlements.items():
            self.set_settlement(obid, price)
        ticks_before(float("inf"))
        clock("after_trading", after_trading)
        return sent


def main(argv=None):
    import redis

    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--redis-url", required=True)
    p.add_argument("--minbar-dir", required=True, help="folder of <order_book_id>.h5 minute-bar files")
    p.add_argument("--date", type=int, required=True, help="trading day YYYYMMDD")
    p.add_argument("--day-bars", default=None,
                   help="day-bar file for price limits and settlements "
                        "(default: bundle/day_bars.h5 beside the minute folder, when there)")
    p.add_argument("--ids", default=None, help="comma-separated order_book_ids (default: every file)")
    p.add_argument("--pace", type=float, default=1.0, help="seconds after each clock message")
    p.add_argument("--wait-subscriber", type=float, default=0.0,
                   help="seconds to wait for a subscriber on the channel before starting "
                        "(with --ticks, on every tick channel too)")
    p.add_argument("--ticks", action=argparse.BooleanOptionalAction, default=None,
                   help="publish the day's ticks (default: when the dataset has any)")
    args = p.parse_args(argv)
    ids = args.ids.split(",") if args.ids else None
    bars = load_day_bars(args.minbar_dir, args.date, ids)
    if not bars:
        print("feeder: no bars on {} in {}".format(args.date, args.minbar_dir), file=sys.stderr)
        return 1
    day_bars = args.day_bars or os.path.join(os.path.dirname(os.path.abspath(args.minbar_dir)),
                                             "bundle", "day_bars.h5")
    day_info = load_day_info(day_bars, args.date, list(bars)) if os.path.exists(day_bars) else {}
    ticks = {}
    if args.ticks is not False:
        data_dir = os.path.dirname(os.path.abspath(args.minbar_dir))
        ticks = load_ticks_of_dataset(data_dir, args.date, list(bars))
        if args.ticks and not ticks:
            print("feeder: no ticks on {} in {}".format(args.date, data_dir), file=sys.stderr)
            return 1
    client = redis.Redis.from_url(args.redis_url)
    # a tick session subscribes its tick channels right after the clock channel
    channels = [CHANNEL] + ([TICK_PREFIX + obid for obid in ticks] if args.ticks else [])
    for channel in channels if args.wait_subscriber else ():
        if not wait_for_subscribers(client, channel, timeout=args.wait_subscriber):
            print("feeder: no subscriber on {}".format(channel), file=sys.stderr)
            return 1
    sent = Feeder(client).replay_day(args.date, bars, pace=args.pace, day_info=day_info, ticks_by_id=ticks)
    print("feeder: {} instruments, {} clock messages, {} ticks".format(
        len(bars), len(sent), sum(map(len, ticks.values()))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
