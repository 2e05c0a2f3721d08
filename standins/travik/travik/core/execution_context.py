"""The current execution phase and the phase restriction of API calls."""
import functools

from travik.const import EXECUTION_PHASE
from travik.utils.exception import PhaseError
from travik.utils.i18n import gettext as _


class ExecutionContext:
    """``with ExecutionContext(phase):`` runs a block in that phase."""

    _stack = []

    def __init__(self, phase):
        self._phase = phase

    def __enter__(self):
        ExecutionContext._stack.append(self._phase)
        return self

    def __exit__(self, *exc_info):
        ExecutionContext._stack.pop()
        return False

    @classmethod
    def phase(cls):
        return cls._stack[-1] if cls._stack else EXECUTION_PHASE.GLOBAL

    @classmethod
    def enforce_phase(cls, *phases):
        """Decorator: the wrapped function may run only in one of ``phases``."""
        allowed = frozenset(phases)

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = cls.phase()
                if phase not in allowed:
                    raise PhaseError(_("You cannot call {}() in phase {}").format(func.__name__, phase))
                return func(*args, **kwargs)
            return wrapper

        return decorator
