"""Shared parts of the client: its errors."""
from . import errors  # noqa: F401
