"""Fund queries against the same queries written in plain Python with the same host decorators.

Run: .venv/bin/python bench/bench_fund_calls.py [--quick]
Prints, per case, our time per call, the baseline's (same run, alternating
rounds) and the ratio. The client's fund namespace is replaced by one that
answers None at once, so what is timed is the host's phase and rule wrappers
plus the query itself; the last row times the query alone, below the
host's wrappers.
"""
from _common import compare
import argparse
import types

import korvoc
from travik.const import EXECUTION_PHASE
from travik.core.execution_context import ExecutionContext
from travik.utils.arg_checker import apply_rules, verify_that

from travik_mod_morvane_data import fund_calls

PHASES = (EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR,
          EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED)


def _fund_get_nav(order_book_ids, start_date=None, end_date=None, fields=None):
    return korvoc.fund.get_nav(order_book_ids, start_date, end_date, fields)


py_get_nav = ExecutionContext.enforce_phase(*PHASES)(apply_rules(
    verify_that("order_book_ids").is_instance_of((str, list)),
    verify_that("start_date").is_valid_date(ignore_none=True),
    verify_that("end_date").is_valid_date(ignore_none=True),
    verify_that("fields").are_valid_fields(fund_calls.VALID_NAV_FIELDS, ignore_none=True),
)(_fund_get_nav))


def repeated(fn, n, *args, **kwargs):
    def run():
        for _ in range(n):
            fn(*args, **kwargs)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to keep the benchmark working")
    n = 50 if parser.parse_args().quick else 10_000
    real_fund = korvoc.fund
    korvoc.fund = types.SimpleNamespace(get_nav=lambda *args: None)
    ours = fund_calls.fund.get_nav
    query = ours.__wrapped__.__wrapped__
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        compare("fund query: get_nav(id)", repeated(ours, n, "161725"), repeated(py_get_nav, n, "161725"), n)
        compare("fund query: get_nav(ids, fields=...)", repeated(ours, n, ["161725"], fields=["unit_net_value"]),
                repeated(py_get_nav, n, ["161725"], fields=["unit_net_value"]), n)
        compare("fund query alone (below the host's wrappers)", repeated(query, n * 10, "161725"),
                repeated(_fund_get_nav, n * 10, "161725"), n * 10)
    korvoc.fund = real_fund


if __name__ == "__main__":
    main()
