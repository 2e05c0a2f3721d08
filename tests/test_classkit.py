"""The Python-class builder: real Python classes whose methods are C++."""
import abc
import types

import pytest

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
