"""An instance's own attributes read from its inline values, in every state
Python can leave them in, against what Python itself finds there."""
import gc
import weakref

import pytest

from travik_mod_morvane_data import _classkit_probe

# Values a wrong read could return after Python let go of them.
KEPT = []


def colliding_names(count, low_bits=1023):
    """Names whose hashes share their low bits: they collide in the class's keys."""
    names, k, low = [], 0, None
    while len(names) < count:
        name = "attr_%d" % k
        k += 1
        if low is None:
            low = hash(name) & low_bits
        if hash(name) & low_bits == low:
            names.append(name)
    return names


NAMES = colliding_names(6)


def value(i):
    v = object()
    KEPT.append(v)
    return v


def classes():
    """A fresh class whose keys list NAMES[3] first (unset on the instances
    below), and another whose keys list some names in another order."""
    cls, other = type("Plain", (), {}), type("Plain", (), {})
    setattr(cls(), NAMES[3], value(3))
    for i in (5, 4, 1):
        setattr(other(), NAMES[i], value(i))
    return cls, other


def holding(cls, *indices):
    obj = cls()
    for i in indices:
        setattr(obj, NAMES[i], value(i))
    return obj


def inline(cls, other):
    return holding(cls, 0, 2, 1)


def weak_referenced(cls, other):
    obj = holding(cls, 0, 2)
    KEPT.append(weakref.ref(obj))
    return obj


def attribute_deleted(cls, other):
    obj = holding(cls, 0, 2, 1)
    delattr(obj, NAMES[1])
    return obj


def dict_made(cls, other):
    obj = holding(cls, 0, 2)
    vars(obj)
    return obj


def dict_replaced(cls, other):
    obj = holding(cls, 0, 2)
    vars(obj)
    obj.__dict__ = {NAMES[4]: value(4)}
    return obj


# The replaced dict took the values along and left them marked invalid inline.
def dict_replaced_then_deleted(cls, other):
    obj = dict_replaced(cls, other)
    del obj.__dict__
    return obj


def dict_deleted(cls, other):
    obj = holding(cls, 0, 2)
    del obj.__dict__
    return obj


def set_after_dict_deleted(cls, other):
    obj = dict_replaced_then_deleted(cls, other)
    setattr(obj, NAMES[5], value(5))
    return obj


def combined_dict(cls, other):
    obj = holding(cls, 0, 2)
    vars(obj)[None] = None
    return obj


# The switch leaves the dict keyed by the old class's keys.
def class_switched(cls, other):
    obj = holding(cls, 0, 2)
    obj.__class__ = other
    return obj


def class_switched_back(cls, other):
    obj = class_switched(cls, other)
    obj.__class__ = cls
    return obj


def overfull(cls, other):
    obj = holding(cls, 0, 2)
    for i in range(40):
        setattr(obj, "extra%d" % i, i)
    return obj


STATES = [inline, weak_referenced, attribute_deleted, dict_made, dict_replaced, dict_replaced_then_deleted,
          dict_deleted, set_after_dict_deleted, combined_dict, class_switched, class_switched_back, overfull]
# Where the values are still the class's split layout, the read must answer.
ANSWERED = {inline, weak_referenced, attribute_deleted, dict_made}


@pytest.mark.parametrize("state", STATES, ids=lambda f: f.__name__)
def test_reads_agree_with_python_in_every_state(state):
    obj = state(*classes())
    gc.collect()
    # an equal str that is not the key itself takes the comparison
    names = NAMES + ["".join(list(name)) for name in NAMES]
    reads = [_classkit_probe.own_attribute(obj, name) for name in names]
    own = vars(obj)
    for name, read in zip(names, reads):
        truth = ("present", own[name]) if name in own else ("absent", None)
        if read[0] == "unknown":
            assert state not in ANSWERED, name
        else:
            assert read[0] == truth[0] and read[1] is truth[1], name


def test_classes_of_another_layout_take_the_public_way():
    class Slotted:
        __slots__ = ("s",)

    class WithDict(Slotted):
        pass

    obj = WithDict()
    obj.x = 1
    assert _classkit_probe.own_attribute(obj, "x") == ("unknown", None)
    assert _classkit_probe.own_attribute(type("Plain", (), {})(), "x") == ("absent", None)


def test_self_check_finds_the_layout_it_reads():
    assert _classkit_probe.inline_layout_known()
