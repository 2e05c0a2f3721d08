"""Data sources of the plug-in."""
