"""Argument rules for API functions.

    @apply_rules(verify_that("date").is_valid_date(ignore_none=True))
    def all_instruments(date=None): ...

Each rule names one parameter of the decorated function; a broken rule raises
InvalidArgument before the function runs.
"""
import datetime
import functools
import inspect

import pandas as pd

from travik.utils.exception import InvalidArgument
from travik.utils.i18n import gettext as _


class ArgumentChecker:
    def __init__(self, arg_name):
        self.arg_name = arg_name
        self._checks = []

    def verify(self, func_name, value):
        for check in self._checks:
            check(func_name, value)

    def _fail(self, func_name, value, expectation):
        raise InvalidArgument(_("function {}: invalid {} argument, expect {}, got {} (type: {})").format(
            func_name, self.arg_name, expectation, repr(value), type(value).__name__))

    def _add(self, check, ignore_none):
        def run(func_name, value):
            if value is None and ignore_none:
                return
            check(func_name, value)
        self._checks.append(run)
        return self

    def is_instance_of(self, types, ignore_none=False):
        def check(func_name, value):
            if not isinstance(value, types):
                names = types if isinstance(types, tuple) else (types,)
                self._fail(func_name, value, _("a value of type {}").format(
                    " or ".join(t.__name__ for t in names)))
        return self._add(check, ignore_none)

    def is_in(self, valid_values, ignore_none=False):
        def check(func_name, value):
            if value not in valid_values:
                self._fail(func_name, value, _("one of {}").format(list(valid_values)))
        return self._add(check, ignore_none)

    def is_valid_date(self, ignore_none=True):
        def check(func_name, value):
            if not _is_date_like(value):
                self._fail(func_name, value, _("a valid date"))
        return self._add(check, ignore_none)

    def are_valid_fields(self, valid_fields, ignore_none=True):
        valid = set(valid_fields)

        def check(func_name, value):
            if isinstance(value, str):
                fields = [value]
            elif isinstance(value, list):
                fields = value
            else:
                self._fail(func_name, value, _("a field name or a list of field names"))
            for field in fields:
                if not isinstance(field, str) or field not in valid:
                    self._fail(func_name, value, _("fields among {}").format(list(valid_fields)))
        return self._add(check, ignore_none)


def _is_date_like(value):
    if isinstance(value, (datetime.date, pd.Timestamp)):
        return True
    if isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
        if len(value) != 8:
            return False
    if isinstance(value, str):
        try:
            return pd.Timestamp(value) is not pd.NaT
        except (ValueError, TypeError, OverflowError):
            return False
    return False


def verify_that(arg_name):
    return ArgumentChecker(arg_name)


def apply_rules(*rules):
    def decorator(func):
        signature = inspect.signature(func)
        # a callable without named parameters (e.g. one taking *args) cannot be checked by name
        for rule in rules:
            if rule.arg_name not in signature.parameters:
                raise TypeError("apply_rules: {} has no parameter named {!r}".format(
                    getattr(func, "__name__", func), rule.arg_name))

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            for rule in rules:
                rule.verify(func.__name__, bound.arguments[rule.arg_name])
            return func(*args, **kwargs)
        return wrapper

    return decorator
