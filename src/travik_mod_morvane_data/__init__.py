"""Data plug-in for travik: backtest history, paper trading over Redis, fund queries."""
