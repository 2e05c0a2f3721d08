"""The low-level client: raw service methods by name."""
import numpy as np

from . import _calls as c
from ._control import service_call

TICK_CODES = {"date": "<u4", "time": "<u4"}


class Client:
    """Answers raw service methods; only "get_tickbar" is served."""

    def execute(self, method, *args):
        return _execute(method, *args)


@service_call("client.execute", "korvoc.client:Client", c.empty_list)
def _execute(method, *args):
    if method != "get_tickbar":
        raise ValueError("unknown service method {!r}".format(method))
    return _tickbar(*args)


def _tickbar(order_book_id, start_date, end_date, fields, market="cn"):
    """One (trading date, {field: (buffer, type)}) per day with ticks; fields it lacks are left out."""
    data = c.ds()
    first, last = c.date_range(start_date, end_date)
    out = []
    for day in c.calendar_between(first, last):
        block = data.tick_block(order_book_id, int(day))
        if block is None:
            continue
        stamps = block.index
        columns = dict(block.columns)
        columns["date"] = block.days
        columns["time"] = (stamps.hour * 10000000 + stamps.minute * 100000 + stamps.second * 1000
                           + stamps.microsecond // 1000).to_numpy()
        columns.setdefault("open_interest", np.zeros(len(stamps)))
        buffers = {}
        for name in fields:
            if name in columns and columns[name].dtype.kind in "iuf":
                code = TICK_CODES.get(name, "<f8")
                buffers[name] = (np.ascontiguousarray(columns[name], dtype=code).tobytes(), code)
        out.append((int(day), buffers))
    return out


_client = Client()


@service_call("client.get_client", "korvoc.client", lambda: None)
def get_client():
    return _client
