"""Local stand-in for the travik host framework."""
from travik.api import export_as_api, register_api

__version__ = "0.1.0"

__all__ = ["export_as_api", "register_api", "__version__"]
