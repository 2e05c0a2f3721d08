"""Control of the stand-in for tests.

Calls are named as callers write them after ``korvoc.``: "get_price", "futures.get_dominant",
"fund.get_nav", "client.get_client", "client.execute" (the raw client's ``execute``), ...
``names()`` lists them. Overrides and removals last until ``clear(name)`` or ``reset()``.
"""
from . import _control
from .share.errors import PermissionDenied

Call = _control.Call


def names():
    """Every call name the stand-in serves."""
    return sorted(_control.CALLS)


def set_answer(name, value):
    """Answer every call of ``name`` with ``value`` itself (the same object each time)."""
    _control.spec(name)
    _control.overrides[name] = lambda *args, **kwargs: value


def set_handler(name, handler):
    """Answer every call of ``name`` with ``handler(*args, **kwargs)``, as the caller passed them."""
    _control.spec(name)
    _control.overrides[name] = handler


def answer_none(name):
    set_answer(name, None)


def answer_empty(name):
    """Answer with a new empty value of the call's kind (empty frame, Series, list or text)."""
    empty = _control.spec(name).empty
    _control.overrides[name] = lambda *args, **kwargs: empty()


def deny(name, message=None):
    """Make every call of ``name`` raise ``korvoc.share.errors.PermissionDenied``."""
    _control.spec(name)
    text = message or "no permission for korvoc.{}".format(name)

    def refuse(*args, **kwargs):
        raise PermissionDenied(text)

    _control.overrides[name] = refuse


def remove(name):
    """Take the call away: looking it up raises AttributeError (as on an older client)."""
    spec = _control.spec(name)
    if name in _control.removed:
        return
    owner = spec.owner_object()
    _control.removed[name] = getattr(owner, spec.attr)
    delattr(owner, spec.attr)


def default(name):
    """The dataset answer of ``name`` as a function, for handlers that pass some calls on."""
    return _control.spec(name).impl


def clear(name):
    """Undo the override and the removal of one call."""
    spec = _control.spec(name)
    _control.overrides.pop(name, None)
    if name in _control.removed:
        setattr(spec.owner_object(), spec.attr, _control.removed.pop(name))


def calls(name=None):
    """Logged calls (the newest ``LOG_LIMIT``), as Call(name, args, kwargs), oldest first."""
    with _control._lock:
        return [call for call in _control.log if name is None or call.name == name]


def call_count(name=None):
    """Number of calls of ``name`` (of all calls when None) since the last reset."""
    with _control._lock:
        return sum(_control.counts.values()) if name is None else _control.counts[name]


def clear_calls():
    with _control._lock:
        _control.log.clear()
        _control.counts.clear()


def reset():
    """Drop every override, put removed calls back and empty the call log."""
    for name in list(_control.removed):
        clear(name)
    _control.overrides.clear()
    clear_calls()


LOG_LIMIT = _control.LOG_LIMIT
