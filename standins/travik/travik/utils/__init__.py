"""Small host utilities."""
from travik.utils.attr_dict import AttrDict


def safe_div(a, b):
    """a / b, and 0 when b is 0 (a zero denominator means nothing to average)."""
    if b == 0:
        return 0
    return a / b


__all__ = ["AttrDict", "safe_div"]
