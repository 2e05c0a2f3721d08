"""A trading account of one type (stock or futures)."""


class Account:
    def __init__(self, account_type, total_cash):
        self.type = account_type
        self.total_cash = total_cash

    def __repr__(self):
        return "Account(type={}, total_cash={})".format(self.type, self.total_cash)
