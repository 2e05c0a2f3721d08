"""The run's environment: configuration, installed components and current times."""
from travik.core.events import EVENT, Event, EventBus
from travik.data.data_proxy import DataProxy
from travik.model.bar import NANDict, BarObject
from travik.utils import AttrDict
from travik.utils.logger import system_log, user_log, user_system_log


def _make_config(config):
    """Sections (base, mod.<name>, ...) read as attributes; setting values stay as given."""
    if isinstance(config, AttrDict):
        return config
    cfg = AttrDict(config, depth=1)
    if isinstance(config.get("mod"), dict):
        cfg.mod = AttrDict(config["mod"], depth=1)
    return cfg


class Environment:
    _env = None

    def __init__(self, config):
        Environment._env = self
        self.config = _make_config(config)
        self.data_proxy = None
        self.data_source = None
        self._price_board = None
        self.event_source = None
        self._frontend_validators = []
        self.event_bus = EventBus()
        self.system_log = system_log
        self.user_system_log = user_system_log
        self.user_log = user_log
        self.calendar_dt = None
        self.trading_dt = None
        self._universe = set()
        self.korvoc_init = False
        self.mod_dict = {}

    @classmethod
    def get_instance(cls):
        if cls._env is None:
            raise RuntimeError("the host Environment has not been created")
        return cls._env

    def set_data_source(self, data_source):
        self.data_source = data_source
        self.data_proxy = DataProxy(data_source, self._price_board)

    # plug-ins both call set_price_board and assign price_board; the data
    # proxy must follow either way
    @property
    def price_board(self):
        return self._price_board

    @price_board.setter
    def price_board(self, price_board):
        self._price_board = price_board
        if self.data_proxy is not None:
            self.data_proxy._price_board = price_board

    def set_price_board(self, price_board):
        self.price_board = price_board

    def set_event_source(self, event_source):
        self.event_source = event_source

    def add_frontend_validator(self, validator):
        self._frontend_validators.append(validator)

    def get_universe(self):
        return set(self._universe)

    def update_universe(self, universe):
        universe = set(universe)
        if universe != self._universe:
            self._universe = universe
            self.event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED, universe=set(universe)))

    def get_instrument(self, order_book_id):
        return self.data_proxy.instrument(order_book_id)

    def get_bar(self, order_book_id):
        """The instrument's current bar; an all-NaN bar when the data source has none."""
        bar = self.data_proxy.get_bar(order_book_id, self.calendar_dt, self.config.base.frequency)
        if bar is None:
            return BarObject(self.get_instrument(order_book_id), NANDict, self.calendar_dt)
        return bar
