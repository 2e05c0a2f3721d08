"""Memoising decorator."""
import functools as _functools


def lru_cache(maxsize=128, typed=False):
    """Least-recently-used memo keyed by all arguments (``self`` included for methods).

    None results are kept like any other; a call that raises stores nothing;
    ``maxsize=None`` is unbounded. The wrapper has ``cache_clear()``.
    """
    return _functools.lru_cache(maxsize=maxsize, typed=typed)
