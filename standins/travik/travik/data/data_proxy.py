"""The host's single entry to market data: instruments, calendar, bars, snapshots."""
import datetime

from travik.data.trading_dates_mixin import TradingDatesMixin
from travik.model.bar import BarObject


class DataProxy(TradingDatesMixin):
    """Wraps the installed data source; trading dates come from its calendars."""

    def __init__(self, data_source, price_board):
        self._data_source = data_source
        self._price_board = price_board
        self._instrument_cache = {}
        # the backtest asks for every event: the trading date of the last calendar minute asked
        self._minute_date = (None, None)
        TradingDatesMixin.__init__(self, data_source.get_trading_calendars())

    def instrument(self, sym_or_id):
        """The instrument of an order_book_id or symbol, or None."""
        if sym_or_id not in self._instrument_cache:
            found = next(iter(self._data_source.get_instruments(id_or_syms=[sym_or_id])), None)
            if found is None:
                return None
            self._instrument_cache[sym_or_id] = found
        return self._instrument_cache[sym_or_id]

    def instruments(self, sym_or_ids):
        """One instrument (or None) for a text; a list of the known ones for a list."""
        if isinstance(sym_or_ids, str):
            return self.instrument(sym_or_ids)
        return [ins for ins in map(self.instrument, sym_or_ids) if ins is not None]

    def get_trading_dt(self, calendar_dt):
        """calendar_dt's time of day on the trading date it belongs to.

        Raises RuntimeError when the calendar holds no such trading date.
        """
        minute = calendar_dt.replace(second=0, microsecond=0)
        last, trading_date = self._minute_date
        if minute != last:
            trading_date = self.get_future_trading_date(calendar_dt).date()
            self._minute_date = (minute, trading_date)
        return datetime.datetime.combine(trading_date, calendar_dt.time())

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The data source's bar at dt as a BarObject, or None."""
        instrument = self.instrument(order_book_id)
        bar = self._data_source.get_bar(instrument, dt, frequency)
        if bar is None:
            return None
        return BarObject(instrument, bar, dt)

    def get_open_auction_bar(self, order_book_id, dt):
        """The data source's opening-auction bar of dt's trading day as a BarObject, or None."""
        instrument = self.instrument(order_book_id)
        bar = self._data_source.get_open_auction_bar(instrument, dt)
        if bar is None:
            return None
        return BarObject(instrument, bar, dt)

    def get_algo_bar(self, order_book_id, start_min, end_min, dt):
        return self._data_source.get_algo_bar(self.instrument(order_book_id), start_min, end_min, dt)

    def get_futures_trading_parameters(self, order_book_id, dt):
        return self._data_source.get_futures_trading_parameters(self.instrument(order_book_id), dt)

    def current_snapshot(self, order_book_id, frequency, dt):
        return self._data_source.current_snapshot(self.instrument(order_book_id), frequency, dt)

    def history_ticks(self, order_book_id, count, dt):
        return self._data_source.history_ticks(self.instrument(order_book_id), count, dt)

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        return self._data_source.history_bars(
            self.instrument(order_book_id), bar_count, frequency, fields, dt,
            skip_suspended=skip_suspended, include_now=include_now,
            adjust_type=adjust_type, adjust_orig=adjust_orig)
