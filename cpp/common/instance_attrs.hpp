// An instance's own attribute read without making its dict.
//
// Python 3.13 (with the GIL) keeps a plain class's instance attributes as
// values inline after the object, keyed by the class's shared keys, and makes
// a dict for them only when one is asked for; asking the public way (the dict
// pointer, then a lookup) makes that dict and costs a dict lookup on every
// call. The interpreter's own method cache reads the layout directly, as this
// does: the name is looked up in the shared keys and the instance's value
// slot for it read. Any other layout takes the public way, and so does every
// read in a process whose interpreter disagrees with the self-check below.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace morvane {

namespace nb = nanobind;

enum class Own { absent, present, unknown };

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define MORVANE_INLINE_VALUES 1
namespace inline_values {

// The interpreter's layouts of this minor version (its internal headers
// pycore_dict.h and pycore_object.h).
struct Keys {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct Entry {
    PyObject* key;
    PyObject* value;
};
struct Values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
inline constexpr uint8_t split_kind = 2;
inline constexpr Py_ssize_t managed_dict_offset = -3 * static_cast<Py_ssize_t>(sizeof(PyObject*));

[[gnu::always_inline]] inline Py_hash_t str_hash(PyObject* s) {
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

// The hash table's slot i: an entry's index, -1 for an empty slot, -2 for a
// deleted one; the index width grows with the table.
[[gnu::always_inline]] inline Py_ssize_t slot_at(const Keys* keys, size_t i) {
    const void* indices = keys + 1;
    if (keys->log2_size < 8) return static_cast<const int8_t*>(indices)[i];
    if (keys->log2_size < 16) return static_cast<const int16_t*>(indices)[i];
    if (keys->log2_size < 32) return static_cast<const int32_t*>(indices)[i];
    return static_cast<const int64_t*>(indices)[i];
}

// The entry index of `name` in the keys (the interpreter's own probe
// sequence), -1 when absent, -2 when the probe did not end (the caller asks
// the dict).
[[gnu::always_inline]] inline Py_ssize_t find(const Keys* keys, PyObject* name) {
    auto* entries = reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(keys + 1) +
                                                   (size_t{1} << keys->log2_index_bytes));
    const Py_hash_t hash = str_hash(name);
    const size_t size = size_t{1} << keys->log2_size;
    const size_t mask = size - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t i = perturb & mask;
    for (size_t probes = 0; probes < size; ++probes) {
        Py_ssize_t ix = slot_at(keys, i);
        if (ix == -1) return -1;
        if (ix >= 0) {
            PyObject* key = entries[ix].key;
            if (key == name ||
                (reinterpret_cast<PyASCIIObject*>(key)->hash == hash && PyUnicode_Compare(key, name) == 0))
                return ix;
        }
        perturb >>= 5;
        i = mask & (i * 5 + perturb + 1);
    }
    return -2;
}

// The instance's dict, null while its attributes are only inline.
[[gnu::always_inline]] inline PyDictObject* managed_dict(PyObject* self) {
    return *reinterpret_cast<PyDictObject**>(reinterpret_cast<char*>(self) + managed_dict_offset);
}

// As the interpreter places them: right after the object's fixed part.
[[gnu::always_inline]] inline const Values* inline_values_of(PyObject* self) {
    return reinterpret_cast<const Values*>(reinterpret_cast<const char*>(self) + Py_TYPE(self)->tp_basicsize);
}

[[gnu::always_inline]] inline Own read(PyObject* self, PyObject* name, PyObject*& value) {
    PyTypeObject* tp = Py_TYPE(self);
    if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return Own::unknown;
    const Keys* keys;
    const Values* values;
    if (PyDictObject* dict = managed_dict(self)) {
        if (!dict->ma_values) return Own::unknown;
        keys = reinterpret_cast<const Keys*>(dict->ma_keys);
        values = reinterpret_cast<const Values*>(dict->ma_values);
    } else {
        if (!(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return Own::absent;
        keys = reinterpret_cast<const Keys*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
        values = inline_values_of(self);
        if (!keys || !values->valid) return Own::unknown;
    }
    if (keys->kind != split_kind) return Own::unknown;
    Py_ssize_t ix = find(keys, name);
    if (ix == -2) return Own::unknown;
    // A slot past the instance's capacity cannot hold a value of its own.
    if (ix < 0 || ix >= values->capacity || !values->values[ix]) return Own::absent;
    value = values->values[ix];
    return Own::present;
}

// The size of the probe class's instances; a class of another size is not
// known to keep its values where the read looks.
inline Py_ssize_t probed_basicsize = 0;

// Whether the read may be used on the instances of `tp`: a plain class with
// inline values, of the shape the self-check probed. Checked once per class.
inline bool class_fits(PyTypeObject* tp) {
    const unsigned long needed = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES;
    return (tp->tp_flags & needed) == needed && tp->tp_dictoffset == -1 && tp->tp_itemsize == 0 &&
           tp->tp_basicsize == probed_basicsize && reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
}

// The self-check: instances of probe classes are taken through every state
// the read meets (inline, weak-referenced, an attribute deleted, the dict made,
// replaced, deleted so that stale values stay marked invalid, a class switch
// that leaves the dict keyed by the old class, a combined dict, more names
// than the shared keys hold), and each read must give what was stored there,
// or leave it to the public way where the dict is no longer inline. The names'
// hashes agree in their low bits, so they collide in the class's keys and
// every read walks the probe sequence.
class LayoutProbe {
public:
    bool run() {
        nb::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
        nb::object cls = type("LayoutProbe", nb::tuple(), nb::dict());
        nb::object other_cls = type("LayoutProbe", nb::tuple(), nb::dict());
        auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
        probed_basicsize = tp->tp_basicsize;
        if (!class_fits(tp)) return false;
        make_names();
        // The class's first key stays unset on the instances below.
        nb::setattr(cls(), names_[3], values_[3]);

        nb::object obj = fresh(cls);
        nb::object ref = nb::steal(PyWeakref_NewRef(obj.ptr(), nullptr));
        if (!ref.is_valid() || managed_dict(obj.ptr())) return false;
        for (int i : {0, 2, 1}) set(obj, i);
        if (!agrees(obj, true)) return false;
        unset(obj, 1);
        if (!agrees(obj, true)) return false;
        nb::object dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        if (!dict.is_valid() || managed_dict(obj.ptr()) != reinterpret_cast<PyDictObject*>(dict.ptr()) ||
            !agrees(obj, true))
            return false;
        nb::dict replacement;
        replacement[names_[4]] = values_[4];
        obj.attr("__dict__") = replacement;
        expected_ = {nullptr, nullptr, nullptr, nullptr, values_[4].ptr(), nullptr};
        if (!agrees(obj, false)) return false;
        nb::delattr(obj, "__dict__");
        expected_.fill(nullptr);
        if (!agrees(obj, false)) return false;
        set(obj, 5);
        if (!agrees(obj, false)) return false;

        // The other class's keys list the names in another order.
        for (int i : {5, 4, 1}) nb::setattr(other_cls(), names_[i], values_[i]);
        obj = fresh(cls);
        for (int i : {0, 2}) set(obj, i);
        obj.attr("__class__") = other_cls;
        if (!agrees(obj, false)) return false;

        obj = fresh(cls);
        set(obj, 0);
        nb::object combined = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        if (!combined.is_valid() || PyDict_SetItem(combined.ptr(), Py_None, Py_None) < 0 || !agrees(obj, false))
            return false;

        obj = fresh(other_cls);
        set(obj, 0);
        for (int i = 0; i < 40; ++i) obj.attr(("extra" + std::to_string(i)).c_str()) = i;
        return agrees(obj, false);
    }

private:
    static constexpr size_t count = 6;
    // A class's keys have 64 slots at most; the names collide in any table up to 256.
    static constexpr Py_hash_t low_bits = 255;

    void make_names() {
        size_t found = 0;
        Py_hash_t low = -1;
        for (long k = 0; found < count; ++k) {
            PyObject* name = PyUnicode_FromFormat("probe_%ld", k);
            if (!name) throw nb::python_error();
            const Py_hash_t hash = PyObject_Hash(name);
            if (low == -1) low = hash & low_bits;
            if ((hash & low_bits) != low) {
                Py_DECREF(name);
                continue;
            }
            // An equal str that is not the key itself takes the comparison.
            copies_[found] = nb::steal(PyUnicode_FromString(PyUnicode_AsUTF8(name)));
            PyUnicode_InternInPlace(&name);
            names_[found] = nb::steal(name);
            values_[found] = nb::steal(PyLong_FromLong(1000 + k));
            if (!copies_[found].is_valid() || !values_[found].is_valid()) throw nb::python_error();
            ++found;
        }
    }

    nb::object fresh(nb::handle cls) {
        expected_.fill(nullptr);
        return cls();
    }
    void set(nb::handle obj, size_t i) {
        nb::setattr(obj, names_[i], values_[i]);
        expected_[i] = values_[i].ptr();
    }
    void unset(nb::handle obj, size_t i) {
        nb::delattr(obj, names_[i]);
        expected_[i] = nullptr;
    }

    // `must_answer`: the values are still the split layout's.
    bool agrees(nb::handle obj, bool must_answer) const {
        for (size_t i = 0; i < count; ++i) {
            for (const nb::object& name : {names_[i], copies_[i]}) {
                PyObject* value = nullptr;
                const Own own = read(obj.ptr(), name.ptr(), value);
                if (own == Own::unknown ? must_answer
                                        : own != (expected_[i] ? Own::present : Own::absent) ||
                                              (expected_[i] && value != expected_[i]))
                    return false;
            }
        }
        return true;
    }

    std::array<nb::object, count> names_, copies_, values_;
    std::array<PyObject*, count> expected_{};
};

inline bool probe_layout() {
    PyObject* pending = PyErr_GetRaisedException();
    bool ok;
    try {
        ok = LayoutProbe().run();
    } catch (nb::python_error&) {
        ok = false;
    }
    PyErr_SetRaisedException(pending);
    return ok;
}

// Probed on first use, under the GIL; no lock, since a second probe from a
// thread switch inside the first is harmless.
inline int layout_state = 0;  // 0 not yet probed, 1 known, -1 another layout

inline bool layout_known() {
    if (layout_state == 0) layout_state = probe_layout() ? 1 : -1;
    return layout_state > 0;
}

}  // namespace inline_values
#endif

// Whether the inline read may be used on the instances of `cls`.
inline bool reads_inline(PyObject* cls) {
#ifdef MORVANE_INLINE_VALUES
    return inline_values::layout_known() && inline_values::class_fits(reinterpret_cast<PyTypeObject*>(cls));
#else
    return false;
#endif
}

// `self`'s own attribute `name` (an exact str), borrowed into `value` when
// present; unknown when only the public way can tell. `inline_ok`: the
// class passed reads_inline.
[[gnu::always_inline]] inline Own read_own(PyObject* self, PyObject* name, PyObject*& value, bool inline_ok) {
    if (Py_TYPE(self)->tp_dictoffset == 0) return Own::absent;
#ifdef MORVANE_INLINE_VALUES
    if (inline_ok) return inline_values::read(self, name, value);
#endif
    return Own::unknown;
}

// The public way of instance_holds, a lookup in the instance's dict. A key's
// __eq__ may replace that dict during the lookup: the dict and the name are
// held across it.
[[gnu::cold, gnu::noinline]] inline bool dict_holds(PyObject* self, std::initializer_list<PyObject*> names) {
    PyObject** slot = _PyObject_GetDictPtr(self);
    if (!slot) return true;
    if (!*slot || PyDict_GET_SIZE(*slot) == 0) return false;
    PyObject* dict = Py_NewRef(*slot);
    bool holds = false;
    for (PyObject* name : names) {
        Py_INCREF(name);
        int found = PyDict_Contains(dict, name);
        Py_DECREF(name);
        if (found != 0) {
            if (found < 0) PyErr_Clear();
            holds = true;
            break;
        }
    }
    Py_DECREF(dict);
    return holds;
}

// True when `self`'s own attributes hold any of `names` (interned str), or
// when that cannot be told without an error (the attribute lookup that
// follows meets the same error and reports it).
[[gnu::always_inline]] inline bool instance_holds(PyObject* self, std::initializer_list<PyObject*> names,
                                                  bool inline_ok) {
    bool known = true;
    for (PyObject* name : names) {
        PyObject* value;
        Own own = read_own(self, name, value, inline_ok);
        if (own == Own::present) return true;
        known = known && own == Own::absent;
    }
    return !known && dict_holds(self, names);
}

}  // namespace morvane
