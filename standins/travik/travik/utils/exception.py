"""Errors raised by the host on behalf of strategies."""


class InvalidArgument(Exception):
    """An API argument broke its rule."""


class PhaseError(Exception):
    """An API was called in an execution phase that does not allow it."""
