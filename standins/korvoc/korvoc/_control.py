"""Call log and per-call overrides, consulted by every service call (driven by korvoc.testing)."""
import collections
import functools
import importlib
import threading

Call = collections.namedtuple("Call", "name args kwargs")

LOG_LIMIT = 100_000

_lock = threading.Lock()
log = collections.deque(maxlen=LOG_LIMIT)
counts = collections.Counter()
overrides = {}      # call name -> function(*args, **kwargs) answering instead of the dataset
removed = {}        # call name -> the attribute taken away from its owner
CALLS = {}          # call name -> CallSpec


class CallSpec:
    """Where a call lives (owner path, attribute), its dataset implementation and its empty answer."""

    def __init__(self, name, owner, attr, impl, empty):
        self.name, self.owner, self.attr, self.impl, self.empty = name, owner, attr, impl, empty

    def owner_object(self):
        module, _, qualname = self.owner.partition(":")
        obj = importlib.import_module(module)
        for part in filter(None, qualname.split(".")):
            obj = getattr(obj, part)
        return obj


def service_call(name, owner, empty):
    """Make ``impl`` a logged, overridable service call named ``name``.

    ``owner`` is "module" or "module:Class", the object whose attribute the call is.
    """
    def wrap(impl):
        @functools.wraps(impl)
        def call(*args, **kwargs):
            with _lock:
                log.append(Call(name, args, kwargs))
                counts[name] += 1
            override = overrides.get(name)
            if override is not None:
                return override(*args, **kwargs)
            return impl(*args, **kwargs)

        CALLS[name] = CallSpec(name, owner, name.rsplit(".", 1)[-1], impl, empty)
        return call
    return wrap


def spec(name):
    try:
        return CALLS[name]
    except KeyError:
        raise ValueError("unknown korvoc call {!r}; known: {}".format(name, ", ".join(sorted(CALLS)))) from None
