"""The Python-class builder: real Python classes whose methods are C++."""
import abc
import copy
import gc
import inspect
import pickle
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

from travik.model.tick import TickObject

from travik_mod_morvane_data import _classkit_probe


class Interface(abc.ABC):
    @abc.abstractmethod
    def describe(self):
        raise NotImplementedError

    @abc.abstractmethod
    def extra(self):
        raise NotImplementedError


@pytest.fixture
def probe_cls():
    module = types.ModuleType("probe_home")
    return _classkit_probe.build(module, (Interface,))


def test_class_is_a_python_class_with_the_bases_metaclass(probe_cls):
    assert type(probe_cls) is abc.ABCMeta
    assert probe_cls.__module__ == "probe_home"
    assert probe_cls.__name__ == "Probe"
    assert probe_cls.kind == "probe"
    assert probe_cls.__doc__ == "A probe class."


def test_abstract_methods_refused_until_implemented(probe_cls):
    assert probe_cls.__abstractmethods__ == frozenset({"extra"})
    with pytest.raises(TypeError, match="abstract"):
        probe_cls(1)


def test_python_subclass_with_super_calls(probe_cls):
    class Child(probe_cls):
        def __init__(self, value):
            super().__init__(value + 1)
            self.child = True

        def describe(self):
            return "child:" + super().describe()

        def extra(self):
            return "extra"

    c = Child(4)
    assert isinstance(c, Interface) and isinstance(c, probe_cls)
    assert c.value == 5 and c.child
    assert c.__dict__["value"] == 5
    assert c.describe() == "child:probe(5)"
    assert c.doubled == 10
    c.doubled = 20
    assert c.value == 10
    assert Child.twice(3) == 6 and c.twice(4) == 8
    assert Child.kind_of() == "probe"


def test_memoised_method_keeps_none_not_exceptions(probe_cls):
    class Child(probe_cls):
        def extra(self):
            return None

    c = Child(1)
    assert c.square(3) == 9 and c.square(3) == 9
    assert c.calls == 1
    assert c.square(None) is None and c.square(None) is None
    assert c.calls == 2
    for _ in range(2):
        with pytest.raises(ValueError):
            c.square(-1)
    assert c.calls == 4
    other = Child(1)
    assert other.square(3) == 9 and other.calls == 1


def test_initialiser_takes_keywords_and_checks_arguments(probe_cls):
    class Child(probe_cls):
        def extra(self):
            return None

    assert Child(value=7).value == 7
    with pytest.raises(TypeError):
        Child()


@pytest.fixture
def plain_probe_cls():
    return _classkit_probe.build(types.ModuleType("probe_home"), ())


@pytest.mark.parametrize("args, kwargs, result", [
    ((3,), {}, 6),
    ((3, 3), {}, 9),
    ((), {"x": 3, "factor": 4}, 12),
    ((3,), {"factor": 1}, 3),
])
def test_methods_bind_arguments_as_python_functions_do(plain_probe_cls, args, kwargs, result):
    assert plain_probe_cls(1).scaled(*args, **kwargs) == result


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, r"^Probe\.scaled\(\) missing 1 required positional argument: 'x'$"),
    ((1, 2, 3), {}, r"^Probe\.scaled\(\) takes from 2 to 3 positional arguments but 4 were given$"),
    ((1,), {"y": 2}, r"^Probe\.scaled\(\) got an unexpected keyword argument 'y'$"),
    ((1,), {"x": 2}, r"^Probe\.scaled\(\) got multiple values for argument 'x'$"),
    ((None,), {}, r"^Probe\.scaled\(\) argument 'x' may not be None$"),
    ((1,), {"\udc80": 2}, "^Probe\\.scaled\\(\\) got an unexpected keyword argument '\udc80'$"),
])
def test_wrong_arguments_are_type_errors(plain_probe_cls, args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        plain_probe_cls(1).scaled(*args, **kwargs)


def test_cpp_exceptions_keep_their_python_type(plain_probe_cls):
    with pytest.raises(ValueError, match="factor 0"):
        plain_probe_cls(1).scaled(1, 0)


def test_methods_behave_as_python_functions(plain_probe_cls):
    probe = plain_probe_cls(5)
    method = plain_probe_cls.scaled
    assert plain_probe_cls.__dict__["scaled"] is method and probe.scaled.__func__ is method
    assert probe.scaled.__self__ is probe and method(probe, 2) == 4
    assert method.__name__ == "scaled" and method.__qualname__ == "Probe.scaled"
    assert str(inspect.signature(method)) == str(inspect.signature(TwinProbe.scaled)) == "(self, x, factor=2)"
    assert str(inspect.signature(probe.scaled)) == "(x, factor=2)"


def test_properties_are_properties_with_their_accessors(plain_probe_cls):
    probe = plain_probe_cls(5)
    prop = plain_probe_cls.__dict__["doubled"]
    assert isinstance(prop, property) and plain_probe_cls.doubled is prop
    assert prop.fget(probe) == 10 and prop.__get__(probe) == 10 and prop.__get__(None, plain_probe_cls) is prop
    prop.fset(probe, 8)
    assert probe.value == 4 and probe.doubled == 8


def test_initialiser_binds_its_arguments(plain_probe_cls):
    assert plain_probe_cls(5).value == 5 and plain_probe_cls(value=6).value == 6
    with pytest.raises(TypeError, match=r"^Probe\.__init__\(\) missing 1 required positional argument: 'value'$"):
        plain_probe_cls()
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        plain_probe_cls(1, other=2)


def test_replaced_initialiser_is_the_one_run(plain_probe_cls):
    compiled = plain_probe_cls.__init__

    def init(self, value, extra):
        compiled(self, value)
        self.extra = extra

    plain_probe_cls.__init__ = init
    probe = plain_probe_cls(1, extra=2)
    assert (probe.value, probe.extra) == (1, 2)


@pytest.mark.parametrize("road", ["own", "replaced_new", "subclass"])
def test_every_construction_road_binds_and_fails_alike(plain_probe_cls, road):
    cls = plain_probe_cls
    if road == "subclass":
        cls = type("Sub", (plain_probe_cls,), {})
    elif road == "replaced_new":
        cls.__new__ = lambda cls, *args, **kwargs: object.__new__(cls)
    assert cls(5).value == 5 and cls(value=6).value == 6
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'other'$"):
        cls(1, other=2)
    with pytest.raises(TypeError, match=r"__init__\(\) takes 2 positional arguments but 3 were given$"):
        cls(1, 2)
    with pytest.raises(ValueError, match="negative value"):
        cls(-1)


def test_property_copies_and_instances_of_its_type_read_through_fget(plain_probe_cls):
    prop = plain_probe_cls.__dict__["doubled"]

    class Child(plain_probe_cls):
        @prop.getter
        def doubled(self):
            return "child"

    class Noted(plain_probe_cls):
        seen = []
        doubled = prop.setter(lambda self, v: self.seen.append(v))

    class Bare:
        x = type(prop)(lambda self: "bare")

    assert Child(1).doubled == "child" and isinstance(Child.doubled, property)
    noted = Noted(4)
    noted.doubled = 3
    assert noted.doubled == 8 and Noted.seen == [3]
    assert Bare().x == "bare"


def test_host_tick_subscript_reads_compiled_properties_only():
    probe = _classkit_probe.build(types.ModuleType("probe_home"), (TickObject,))(4)
    assert probe["doubled"] == 8
    for key in ("describe", "value", "kind"):
        with pytest.raises(KeyError):
            probe[key]


def test_class_and_static_methods_from_class_and_instance(plain_probe_cls):
    probe = plain_probe_cls(1)
    assert plain_probe_cls.kind_of() == probe.kind_of() == "probe"
    assert plain_probe_cls.twice(3) == probe.twice(3) == 6
    sub = type("Sub", (plain_probe_cls,), {"kind": "sub"})
    assert sub.kind_of() == sub(1).kind_of() == "sub"


def test_memoised_method_keeps_the_cache_interface(plain_probe_cls):
    probe = plain_probe_cls(1)
    probe.square(2), probe.square(2)
    info = plain_probe_cls.square.cache_info()
    assert (info.hits, info.misses, info.maxsize) == (1, 1, 16)
    plain_probe_cls.square.cache_clear()
    assert plain_probe_cls.square.cache_info().currsize == 0
    assert plain_probe_cls.square.__wrapped__ is not None and plain_probe_cls.square.__name__ == "square"


def test_instances_pickle_copy_and_change_class(monkeypatch):
    module = types.ModuleType("probe_pickled")
    monkeypatch.setitem(sys.modules, "probe_pickled", module)
    cls = _classkit_probe.build(module, ())
    probe = cls([1, 2])
    for clone in (pickle.loads(pickle.dumps(probe)), copy.copy(probe), copy.deepcopy(probe)):
        assert type(clone) is cls and clone.value == [1, 2] and clone.describe() == "probe([1, 2])"
    assert copy.deepcopy(probe).value is not probe.value

    class Other(cls):
        def describe(self):
            return "other"

    probe.__class__ = Other
    assert probe.describe() == "other" and probe.doubled == [1, 2, 1, 2]


def test_host_base_hooks_still_run():
    seen = []

    class Base(abc.ABC):
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            seen.append(cls.__name__)

        @abc.abstractmethod
        def extra(self):
            raise NotImplementedError

    cls = _classkit_probe.build(types.ModuleType("probe_home"), (Base,))
    assert seen == ["Probe"]
    with pytest.raises(TypeError, match="abstract"):
        cls(1)
    child = type("Child", (cls,), {"extra": lambda self: None})
    assert seen == ["Probe", "Child"] and child(2).value == 2
    assert str(inspect.signature(cls)) == "(value)"


class TwinProbe:
    """A probe class."""

    kind = "probe"

    def __init__(self, value):
        if isinstance(value, int) and value < 0:
            raise ValueError("negative value")
        self.value = value
        self.calls = 0

    def describe(self):
        return "probe({})".format(self.value)

    def scaled(self, x, factor=2):
        if factor == 0:
            raise ValueError("factor 0")
        return x * factor

    @property
    def doubled(self):
        return self.value * 2

    @doubled.setter
    def doubled(self, v):
        self.value = v // 2

    @staticmethod
    def twice(x):
        return x * 2

    @classmethod
    def kind_of(cls):
        return cls.kind

    def count(self, *args, **kwargs):
        return len(args) + len(kwargs)


RECURSION = """
import sys, threading, types
from travik_mod_morvane_data import _classkit_probe

kind, road, stack_mib, limit = sys.argv[1:]
if limit != "default":
    sys.setrecursionlimit(int(limit))
{twin}
base = _classkit_probe.build(types.ModuleType("probe_home"), ()) if kind == "compiled" else TwinProbe
if road == "getter":
    class Sub(base):
        value = property(base.describe, lambda self, v: None)
    start = lambda: Sub(1).describe()
elif road == "property":
    class Sub(base):
        value = base.__dict__["doubled"]
    start = lambda: Sub(1).value
else:
    probe = base(1)
    class Loop:
        def __mul__(self, other):
            return probe.scaled(self, other)
    start = lambda: Loop() * 2
outcome = []

def run():
    try:
        start()
    except RecursionError:
        outcome.append("RecursionError")

threading.stack_size(int(stack_mib) << 20)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


def recursion_outcome(kind, road, stack_mib, limit):
    twin = textwrap.dedent(inspect.getsource(TwinProbe))
    run = subprocess.run([sys.executable, "-c", RECURSION.format(twin=twin), kind, road, str(stack_mib), limit],
                         capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout.strip(), run.stderr[-2000:]


# A raised recursion limit leaves the stack itself as the only bound. Where the
# interpreter runs off a small stack in the twin, ours still raises.
@pytest.mark.parametrize("limit", ["default", str(10**6)])
@pytest.mark.parametrize("stack_mib", [2, 3, 4])
@pytest.mark.parametrize("road", ["getter", "property", "through_python"])
def test_unbounded_recursion_raises_recursion_error_on_a_small_stack(road, stack_mib, limit):
    raised = (0, "['RecursionError']")
    compiled = recursion_outcome("compiled", road, stack_mib, limit)
    assert compiled[:2] == raised, compiled[2]
    twin = recursion_outcome("twin", road, stack_mib, limit)
    # where the interpreter itself runs off the stack, the twin dies of a signal
    assert twin[:2] == raised or (twin[0] < 0 and not twin[1]), twin[2]


def test_nested_compiled_calls_count_against_the_recursion_limit_as_python_ones(plain_probe_cls):
    def depth_reached(cls):
        probe, depth = cls(1), [0]

        class Loop:
            def __mul__(self, other):
                depth[0] += 1
                return probe.scaled(self, other)

        with pytest.raises(RecursionError):
            Loop() * 2
        return depth[0]

    # the first few nested levels of a thread are not counted
    assert 0 <= depth_reached(plain_probe_cls) - depth_reached(TwinProbe) <= 8


@pytest.mark.parametrize("kind", ["python", "compiled"])
def test_property_whose_doc_refers_back_to_it_is_collected(plain_probe_cls, kind):
    make = property if kind == "python" else type(plain_probe_cls.__dict__["doubled"])

    class Sentinel:
        pass

    prop = make(lambda self: 1)
    # a tuple has no clear of its own: the property's must break the cycle
    prop.__doc__ = (prop, Sentinel())
    del prop
    gc.collect()
    # (a weak reference would be cleared even if the cycle stayed)
    assert not any(type(o) is Sentinel for o in gc.get_objects())


PACER_CYCLE = """
import gc, sys
from travik.const import RUN_TYPE
from travik.environment import Environment

Environment({{"base": {{"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "1m", "data_bundle_path": "{bundle}",
                        "future_info": {{}}, "accounts": {{"STOCK": 1000000}}}}, "mod": {{}}}})
kind, url = sys.argv[1:]
if kind == "twin":
    class Pacer:
        def __init__(self, url, logger):
            Environment.get_instance().event_bus.add_listener("universe", self.events)

        def events(self, start_date, end_date, frequency):
            yield frequency
    cls = Pacer
elif kind == "bar":
    from travik_mod_morvane_data.live_bar_pacer import LiveBarPacer as cls
else:
    from travik_mod_morvane_data.live_tick_pacer import LiveTickPacer as cls
pacer = cls(url, None)
pacer.loop = pacer.events(None, None, "1m")
Environment._env = None
del pacer
gc.collect()
print(not any(isinstance(o, cls) for o in gc.get_objects()))
"""


@pytest.mark.parametrize("kind", ["twin", "bar", "tick"])
def test_a_pacer_keeping_its_own_loop_is_collected_and_nothing_leaks(kind, redis_url, tmp_path):
    script = PACER_CYCLE.format(bundle=tmp_path / "bundle")
    run = subprocess.run([sys.executable, "-c", script, kind, redis_url], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "True"), run.stderr[-2000:]
    assert "leak" not in run.stderr


# Each object of our GC types, and its Python twin, dropped while it holds the
# only reference to an object whose finaliser runs a collection.
COLLECTING_FINALISER = """
import gc, sys, types
from travik.const import RUN_TYPE
from travik.environment import Environment
from travik_mod_morvane_data import _classkit_probe

Environment({{"base": {{"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "1m", "data_bundle_path": "{bundle}",
                        "future_info": {{}}, "accounts": {{"STOCK": 1000000}}}}, "mod": {{}}}})
kind, url = sys.argv[1:]
finalised = []


class Collects:
    def __del__(self):
        gc.collect()
        finalised.append(1)


def property_holding(make):
    prop = make(lambda self: 1)
    prop.__doc__ = Collects()
    return prop


def compiled_function():
    cls = _classkit_probe.build(types.ModuleType("probe_home"), ())
    fn = cls.__dict__["scaled"]
    fn.__doc__ = Collects()
    delattr(cls, "scaled")
    return fn


def python_function():
    def fn():
        pass
    fn.__doc__ = Collects()
    return fn


def loop_holding(cls):
    return cls(url, None).events(None, None, Collects())


def generator_holding():
    def events(frequency):
        yield frequency
    return events(Collects())


if kind in ("bar", "tick"):
    from travik_mod_morvane_data.live_bar_pacer import LiveBarPacer
    from travik_mod_morvane_data.live_tick_pacer import LiveTickPacer
    pacer = LiveBarPacer if kind == "bar" else LiveTickPacer
compiled_property = type(_classkit_probe.build(types.ModuleType("probe_home"), ()).__dict__["doubled"])
make = {{"property": lambda: property_holding(compiled_property), "python_property": lambda: property_holding(property),
        "function": compiled_function, "python_function": python_function,
        "bar": lambda: loop_holding(pacer), "tick": lambda: loop_holding(pacer),
        "generator": generator_holding}}[kind]
for _ in range(30):
    obj = make()
    del obj
print(len(finalised))
"""


@pytest.mark.parametrize("kind", ["property", "python_property", "function", "python_function", "bar", "tick",
                                  "generator"])
def test_dropped_while_holding_an_object_whose_finaliser_collects(kind, redis_url, tmp_path):
    script = COLLECTING_FINALISER.format(bundle=tmp_path / "bundle")
    run = subprocess.run([sys.executable, "-c", script, kind, redis_url], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "30"), run.stderr[-2000:]


@pytest.fixture
def homes(monkeypatch):
    """The compiled probe and its plain-Python twin, each in a module pickle can find."""
    classes = {}
    for kind in ("compiled", "twin"):
        home = types.ModuleType("probe_{}_home".format(kind))
        monkeypatch.setitem(sys.modules, home.__name__, home)
        if kind == "compiled":
            classes[kind] = _classkit_probe.build(home, ())
        else:
            source = textwrap.dedent(inspect.getsource(TwinProbe)).replace("class TwinProbe", "class Probe")
            exec(source, home.__dict__)
            classes[kind] = home.Probe
    return classes


def outcome(fn, args=(), kwargs={}):
    try:
        return "returned", fn(*args, **kwargs)
    except Exception as e:
        return type(e).__name__, str(e)


@pytest.mark.parametrize("name", ["__init__", "scaled", "twice", "kind_of", "count"])
def test_functions_show_a_qualified_name_and_signature_as_the_twin_s(homes, name):
    compiled, twin = homes["compiled"], homes["twin"]
    for road in ("class", "instance"):
        ours, theirs = (getattr(cls if road == "class" else cls(1), name) for cls in (compiled, twin))
        assert (ours.__qualname__, ours.__name__) == (theirs.__qualname__, theirs.__name__)
        if name != "count" or road == "instance":
            assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    # nanobind binds self by position only
    assert str(inspect.signature(compiled.count)) == "(self, /, *args, **kwargs)"
    assert str(inspect.signature(compiled)) == str(inspect.signature(twin)) == "(value)"


def test_classes_with_defaults_that_are_no_literal_and_variadic_methods_have_signatures():
    import redis
    from travik_mod_morvane_data.data_sources.history_depot import H5MinBarStore
    from travik_mod_morvane_data.live_bar_pacer import LiveBarPacer
    from travik_mod_morvane_data.quote_cache import Redis

    for sig in (inspect.signature(H5MinBarStore), inspect.signature(H5MinBarStore.__init__)):
        assert list(sig.parameters)[-2:] == ["directory", "dtypes_map"]
        assert "CS" in sig.parameters["dtypes_map"].default
    gen = LiveBarPacer._gen_trading_period
    assert gen.__qualname__ == "LiveBarPacer._gen_trading_period"
    assert [p.kind for p in inspect.signature(gen).parameters.values()] == [
        inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.VAR_POSITIONAL]
    assert Redis.execute_command.__qualname__ == "Redis.execute_command"

    def kinds(fn):
        return [p.kind for p in inspect.signature(fn).parameters.values()][1:]

    assert kinds(Redis.execute_command) == kinds(redis.Redis.execute_command)


@pytest.mark.parametrize("name", ["scaled", "count"])
@pytest.mark.parametrize("kind", ["compiled", "twin"])
def test_functions_have_the_traits_of_python_functions(homes, kind, name):
    cls = homes[kind]
    fn, probe = cls.__dict__[name], cls(1)
    handler = weakref.WeakMethod(getattr(probe, name))
    assert handler() == getattr(probe, name) and weakref.ref(fn)() is fn
    assert fn.__module__ == cls.__module__ == "probe_{}_home".format(kind)
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn and copy.deepcopy([fn])[0] is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert vars(fn) == {}
    fn.tag = "handler"
    assert vars(fn) == {"tag": "handler"}
    fn.__doc__, fn.__name__, fn.__qualname__ = "Doc.", "renamed", "Probe.renamed"
    assert (fn.__doc__, fn.__name__, fn.__qualname__) == ("Doc.", "renamed", "Probe.renamed")
    del fn.__doc__
    assert fn.__doc__ is None
    for attr in ("__name__", "__qualname__"):
        with pytest.raises(TypeError, match=attr + " must be set to a string object"):
            setattr(fn, attr, 1)
    if name == "scaled":
        assert outcome(fn, (probe,)) == ("TypeError", "Probe.renamed() missing 1 required positional argument: 'x'")


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class AlwaysEqual(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class _Self:
    def __repr__(self):
        return "self"


SELF = _Self()  # stands for the instance


@pytest.mark.parametrize("args, kwargs", [
    ((3,), {"factor": 4}),
    ((SELF,), {"x": 3}),
    ((), {"self": SELF, "x": 3}),
    ((SELF,), {NeverEqual("x"): 3}),
    ((SELF,), {AlwaysEqual("zzz"): 3}),
    ((SELF, 1, 2, 3), {"y": 1}),
    ((SELF, 1, 2, 3), {"x": 1}),
    ((SELF, 1), {"factr": 3}),
    ((SELF, 1), {"fa\0ctor": 3}),
    ((SELF, 1), {"\udc80": 3}),
    ((SELF, 1), {"self": 3}),
    ((), {}),
    ((SELF, 1, 2, 3), {}),
    ((SELF, 1), {"factor": 0}),
], ids=repr)
@pytest.mark.parametrize("road", ["bound", "class"])
def test_arguments_bind_and_fail_as_the_twin_s(homes, args, kwargs, road):
    def run(cls):
        probe = cls(1)
        fn = cls.scaled
        if road == "bound":
            fn = probe.scaled
            call_args = args[1:] if args and args[0] is SELF else args
        else:
            call_args = tuple(probe if a is SELF else a for a in args)
        return outcome(fn, call_args, {k: probe if v is SELF else v for k, v in kwargs.items()})

    assert run(homes["compiled"]) == run(homes["twin"])
