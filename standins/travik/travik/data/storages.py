"""Data-support stores: instruments by type, futures parameters, HDF5 files."""
from collections import namedtuple
from contextlib import contextmanager

import h5py

FuturesTradingParameters = namedtuple("FuturesTradingParameters", [
    "long_margin_ratio", "short_margin_ratio", "commission_type",
    "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio",
])


@contextmanager
def h5_file(path, mode="r"):
    """The open HDF5 file at path, closed on exit."""
    f = h5py.File(path, mode)
    try:
        yield f
    finally:
        f.close()


class InstrumentStore:
    """The instruments of one type, found by order_book_id or by symbol."""

    def __init__(self, instruments, ins_type):
        self._instruments = {}
        self._sym_id_map = {}
        for ins in instruments:
            if ins.type != ins_type:
                continue
            self._instruments[ins.order_book_id] = ins
            symbol = getattr(ins, "symbol", None)
            if symbol is not None:
                self._sym_id_map.setdefault(symbol, ins.order_book_id)

    @property
    def all_id_and_syms(self):
        return list(self._instruments) + list(self._sym_id_map)

    def get_instruments(self, id_or_syms):
        """All instruments for None; else those named, in request order, unknown names skipped."""
        if id_or_syms is None:
            return list(self._instruments.values())
        found = []
        for name in id_or_syms:
            order_book_id = name if name in self._instruments else self._sym_id_map.get(name)
            if order_book_id is not None:
                found.append(self._instruments[order_book_id])
        return found
