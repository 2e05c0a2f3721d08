"""Attribute access over a nested configuration dictionary."""


class AttrDict:
    """Keys readable as attributes; nested dicts become AttrDicts.

    ``depth`` limits how many levels of nested dicts are converted (None: all).
    Values below that depth are kept exactly as given, so a setting whose value
    is a plain dict stays a plain dict.
    """

    def __init__(self, dic=None, depth=None):
        for key, value in (dic or {}).items():
            if isinstance(value, dict) and (depth is None or depth > 0):
                value = AttrDict(value, None if depth is None else depth - 1)
            self.__dict__[key] = value

    def __getitem__(self, key):
        return self.__dict__[key]

    def __setitem__(self, key, value):
        self.__dict__[key] = value

    def __contains__(self, key):
        return key in self.__dict__

    def __iter__(self):
        return iter(self.__dict__)

    def __len__(self):
        return len(self.__dict__)

    def keys(self):
        return self.__dict__.keys()

    def items(self):
        return self.__dict__.items()

    def get(self, key, default=None):
        return self.__dict__.get(key, default)

    def to_dict(self):
        return {k: v.to_dict() if isinstance(v, AttrDict) else v for k, v in self.__dict__.items()}

    def __repr__(self):
        return "AttrDict({!r})".format(self.__dict__)
