"""BarQuoteBook: the price board of minute backtests, answered from the current bar."""
import numpy as np

from travik.environment import Environment
from travik.interface import AbstractPriceBoard


class BarQuoteBook(AbstractPriceBoard):
    def __init__(self):
        self._env = Environment.get_instance()

    def _bar(self, order_book_id):
        return self._env.get_bar(order_book_id)

    def get_last_price(self, order_book_id):
        bar = self._bar(order_book_id)
        return np.nan if bar is None else bar.close

    def get_limit_up(self, order_book_id):
        bar = self._bar(order_book_id)
        return np.nan if bar is None else bar.limit_up

    def get_limit_down(self, order_book_id):
        bar = self._bar(order_book_id)
        return np.nan if bar is None else bar.limit_down

    def get_a1(self, order_book_id):
        return np.nan

    def get_b1(self, order_book_id):
        return np.nan
