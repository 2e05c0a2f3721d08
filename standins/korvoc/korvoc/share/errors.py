"""Errors the service client raises."""


class KorvocError(Exception):
    """Base of the service's own errors."""


class PermissionDenied(KorvocError):
    """The account lacks the permission for this data."""
