"""Strategy API registry: names that strategies can reach."""

# name -> the registered object itself (never a copy, so attributes added
# after registration are visible to strategies)
REGISTERED_API = {}


def register_api(name, obj):
    REGISTERED_API[name] = obj
    return obj


def export_as_api(obj=None, name=None):
    """Register ``obj`` under its ``__name__`` (or ``name``) and return it unchanged.

    Usable as ``export_as_api(obj)``, ``@export_as_api`` or ``@export_as_api(name="x")``.
    """
    if obj is None:
        return lambda o: export_as_api(o, name)
    return register_api(name or obj.__name__, obj)
