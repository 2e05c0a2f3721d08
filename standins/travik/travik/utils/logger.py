"""Host loggers, backed by standard logging loggers of the same names."""
import logging


class _HostLogger(logging.LoggerAdapter):
    """Logger with the host's ``warn`` spelling (the stdlib one is deprecated)."""

    def __init__(self, name):
        super().__init__(logging.getLogger(name), {})

    def warn(self, msg, *args, **kwargs):
        self.warning(msg, *args, **kwargs)


system_log = _HostLogger("system_log")
user_system_log = _HostLogger("user_system_log")
user_log = _HostLogger("user_log")
