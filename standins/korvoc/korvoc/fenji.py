"""Structured-fund queries. The sample dataset holds no structured funds, so there are none."""
