"""Data plug-in for travik: backtest history, paper trading over Redis, fund queries."""

# Defaults of the plug-in's configuration section, read by the host.
__config__ = {
    "h5_minbar_path": None,
    "h5_tick_path": None,
    "tick_type": "h5",
    "redis_url": "redis://127.0.0.1:6379/0",
}


def load_mod():
    from .mod import MorvaneDataMod
    return MorvaneDataMod()
