"""Data sources of the plug-in."""


def __getattr__(name):
    # Loaded on first use: the paper-trading source pulls in the service
    # client and every store, which a backtest never needs.
    if name == "LiveProvider":
        from .live_provider import LiveProvider
        return LiveProvider
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
