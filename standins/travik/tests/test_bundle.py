import datetime

import h5py
import numpy as np
import pandas as pd
import pytest

from travik.data.bundle import AutomaticUpdateBundle
from travik.data.storages import h5_file
from travik.model.instrument import Instrument

RB = Instrument({"order_book_id": "RB2405", "type": "Future"})


class Service:
    """Answers trading parameters for every weekday of the requested range."""

    def __init__(self, last_day=None):
        self.calls = []
        self.last_day = last_day

    def __call__(self, order_book_id, start_date, end_date, fields):
        self.calls.append((order_book_id, start_date, end_date, list(fields)))
        end = min(end_date, self.last_day) if self.last_day else end_date
        days = pd.bdate_range(start_date, end)
        if len(days) == 0:
            return None
        index = pd.MultiIndex.from_arrays([[order_book_id] * len(days), days + pd.Timedelta(hours=15)],
                                          names=["order_book_id", "trading_date"])
        return pd.DataFrame({"long_margin_ratio": [d.day / 100 for d in days],
                             "commission_type": 1.0}, index=index)


FIELDS = ["long_margin_ratio", "commission_type"]


def make(tmp_path, api, end_date, **kwargs):
    return AutomaticUpdateBundle(path=str(tmp_path / "bundle"), filename="params.h5", api=api,
                                 fields=FIELDS, end_date=end_date, **kwargs)


def test_fills_the_file_and_answers_a_day(tmp_path):
    api = Service()
    bundle = make(tmp_path, api, datetime.date(2024, 1, 12), start_date=20240102)
    rec = bundle.get_data(RB, datetime.datetime(2024, 1, 5, 21, 0))
    assert rec.dtype.names == ("trading_dt", "long_margin_ratio", "commission_type")
    assert (rec["trading_dt"], rec["long_margin_ratio"], rec["commission_type"]) == (20240105, 0.05, 1.0)
    assert bundle.get_data(RB, datetime.datetime(2024, 1, 6)) is None   # Saturday: no row
    assert api.calls == [("RB2405", datetime.date(2024, 1, 2), datetime.date(2024, 1, 12), FIELDS)]
    with h5py.File(tmp_path / "bundle" / "params.h5", "r") as f:
        assert list(f["RB2405"]["trading_dt"]) == [int(d.strftime("%Y%m%d"))
                                                  for d in pd.bdate_range("2024-01-02", "2024-01-12")]


def test_a_later_bundle_reads_the_file_and_fetches_only_new_days(tmp_path):
    make(tmp_path, Service(), datetime.date(2024, 1, 5), start_date=20240102).get_data(RB, 20240103)
    api = Service()
    bundle = make(tmp_path, api, datetime.date(2024, 1, 10), start_date=20240102)
    assert bundle.get_data(RB, 20240109)["long_margin_ratio"] == 0.09
    assert bundle.get_data(RB, 20240103)["long_margin_ratio"] == 0.03
    assert api.calls == [("RB2405", datetime.date(2024, 1, 6), datetime.date(2024, 1, 10), FIELDS)]
    # up to date: no further request
    api_after = Service()
    make(tmp_path, api_after, datetime.date(2024, 1, 10)).get_data(RB, 20240110)
    assert api_after.calls == []


def test_no_data_from_the_service_gives_none_and_is_asked_again_later(tmp_path):
    api = Service(last_day=datetime.date(2023, 1, 1))
    bundle = make(tmp_path, api, datetime.date(2024, 1, 5), start_date=20240102)
    assert bundle.get_data(RB, 20240103) is None
    assert bundle.get_data(RB, 20240104) is None
    assert len(api.calls) == 1
    make(tmp_path, api, datetime.date(2024, 1, 5), start_date=20240102).get_data(RB, 20240103)
    assert len(api.calls) == 2


def test_returned_record_is_a_copy(tmp_path):
    bundle = make(tmp_path, Service(), datetime.date(2024, 1, 5), start_date=20240102)
    rec = bundle.get_data(RB, 20240103)
    rec["long_margin_ratio"] = 9.0
    assert bundle.get_data(RB, 20240103)["long_margin_ratio"] == 0.03


def test_service_error_propagates_and_is_not_remembered(tmp_path):
    calls = []

    def failing(*args):
        calls.append(args)
        raise ConnectionError("down")

    bundle = make(tmp_path, failing, datetime.date(2024, 1, 5))
    for _ in range(2):
        with pytest.raises(ConnectionError):
            bundle.get_data(RB, 20240103)
    assert len(calls) == 2


def test_h5_file_closes_on_exit_and_on_error(tmp_path):
    path = str(tmp_path / "x.h5")
    with h5py.File(path, "w") as f:
        f["data"] = np.arange(3)
    with h5_file(path) as f:
        assert list(f["data"][:]) == [0, 1, 2]
    assert not f.id.valid
    with pytest.raises(KeyError):
        with h5_file(path, mode="r") as f:
            f["missing"]
    assert not f.id.valid
