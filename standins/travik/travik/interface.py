"""Interfaces that plug-ins implement.

Data-source operations are not abstract: a data source implements what it
serves, and the rest raise NotImplementedError.
"""
from abc import ABCMeta, abstractmethod


class AbstractMod(metaclass=ABCMeta):
    @abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, success, exception=None):
        pass


class AbstractDataSource(metaclass=ABCMeta):
    def get_instruments(self, id_or_syms=None, types=None):
        raise NotImplementedError

    def get_trading_calendars(self):
        raise NotImplementedError

    def get_yield_curve(self, start_date, end_date, tenor=None):
        raise NotImplementedError

    def get_dividend(self, instrument):
        raise NotImplementedError

    def get_split(self, instrument):
        raise NotImplementedError

    def get_share_transformation(self, order_book_id):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def get_open_auction_bar(self, instrument, dt):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def get_last_price(self, instrument, dt):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def history_ticks(self, instrument, count, dt):
        raise NotImplementedError

    def current_snapshot(self, instrument, frequency, dt):
        raise NotImplementedError

    def get_trading_minutes_for(self, instrument, trading_dt):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_commission_info(self, instrument):
        raise NotImplementedError

    def get_futures_trading_parameters(self, instrument, dt):
        raise NotImplementedError

    def get_algo_bar(self, instrument, start_min, end_min, dt):
        raise NotImplementedError

    def is_suspended(self, order_book_id, dates):
        raise NotImplementedError

    def is_st_stock(self, order_book_id, dates):
        raise NotImplementedError


class AbstractEventSource(metaclass=ABCMeta):
    @abstractmethod
    def events(self, start_date, end_date, frequency):
        """A generator of Events that the host iterates for the whole run."""
        raise NotImplementedError

    def get_state(self):
        """Bytes to persist between runs, or None."""
        return None

    def set_state(self, state):
        pass


class AbstractPriceBoard(metaclass=ABCMeta):
    @abstractmethod
    def get_last_price(self, order_book_id):
        raise NotImplementedError

    @abstractmethod
    def get_limit_up(self, order_book_id):
        raise NotImplementedError

    @abstractmethod
    def get_limit_down(self, order_book_id):
        raise NotImplementedError

    def get_a1(self, order_book_id):
        raise NotImplementedError

    def get_b1(self, order_book_id):
        raise NotImplementedError


class AbstractFrontendValidator(metaclass=ABCMeta):
    """Answers None to let an order through, or the text of the refusal."""

    @abstractmethod
    def validate_submission(self, order, account=None):
        raise NotImplementedError

    @abstractmethod
    def validate_cancellation(self, order, account=None):
        raise NotImplementedError
