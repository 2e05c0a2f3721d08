// An instance's own attribute read without making its dict.
//
// Python 3.13 (with the GIL) keeps a plain class's instance attributes as
// values inline after the object, keyed by the class's shared keys, and makes
// a dict for them only when one is asked for; asking the public way (the dict
// pointer, then a lookup) makes that dict and costs a dict lookup on every
// call. The interpreter's own method cache reads the layout directly, as this
// does: the name is looked up in the shared keys and the instance's value
// slot for it read. Any other layout takes the public way.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>

namespace morvane {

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

inline Py_hash_t str_hash(PyObject* s) {
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

// The hash table's slot i: an entry's index, -1 for an empty slot, -2 for a
// deleted one; the index width grows with the table.
inline Py_ssize_t slot_at(const Keys* keys, size_t i) {
    const void* indices = keys + 1;
    if (keys->log2_size < 8) return static_cast<const int8_t*>(indices)[i];
    if (keys->log2_size < 16) return static_cast<const int16_t*>(indices)[i];
    if (keys->log2_size < 32) return static_cast<const int32_t*>(indices)[i];
    return static_cast<const int64_t*>(indices)[i];
}

// The entry index of `name` in the keys (the interpreter's own probe
// sequence), -1 when absent, -2 when the probe did not end (the caller asks
// the dict).
inline Py_ssize_t find(const Keys* keys, PyObject* name) {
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

inline Own read(PyObject* self, PyObject* name, PyObject*& value) {
    PyTypeObject* tp = Py_TYPE(self);
    if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return Own::unknown;
    const Keys* keys;
    const Values* values;
    auto* dict = *reinterpret_cast<PyDictObject**>(reinterpret_cast<char*>(self) + managed_dict_offset);
    if (dict) {
        if (!dict->ma_values) return Own::unknown;
        keys = reinterpret_cast<const Keys*>(dict->ma_keys);
        values = reinterpret_cast<const Values*>(dict->ma_values);
    } else {
        if (!(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return Own::absent;
        keys = reinterpret_cast<const Keys*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
        values = reinterpret_cast<const Values*>(self + 1);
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

// Whether reads of a probe instance give back what the interpreter stored,
// inline and after its dict was made; a build of this minor version with
// another layout then takes the public way.
inline bool probe_agrees(PyObject* instance, PyObject* a, PyObject* b, PyObject* c) {
    if (PyObject_SetAttr(instance, a, a) < 0 || PyObject_SetAttr(instance, b, b) < 0) return false;
    auto agrees = [&](PyObject* name, PyObject* expected) {
        PyObject* value = nullptr;
        Own own = read(instance, name, value);
        return expected ? own == Own::present && value == expected : own == Own::absent;
    };
    if (!agrees(a, a) || !agrees(b, b) || !agrees(c, nullptr)) return false;
    if (PyObject_DelAttr(instance, a) < 0 || !agrees(a, nullptr)) return false;
    PyObject* dict = PyObject_GenericGetDict(instance, nullptr);
    if (!dict) return false;
    Py_DECREF(dict);
    return agrees(b, b) && agrees(a, nullptr) && agrees(c, nullptr);
}

inline bool probe_layout() {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "LayoutProbe",
                                          PyDict_New());
    PyObject* instance = cls ? PyObject_CallNoArgs(cls) : nullptr;
    PyObject* a = PyUnicode_InternFromString("alpha");
    PyObject* b = PyUnicode_InternFromString("beta");
    PyObject* c = PyUnicode_InternFromString("gamma");
    const bool ok = instance && a && b && c && probe_agrees(instance, a, b, c);
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(c);
    Py_XDECREF(instance);
    Py_XDECREF(cls);
    PyErr_Clear();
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

// `self`'s own attribute `name` (an exact str), borrowed into `value` when
// present; unknown when only the public way can tell.
inline Own read_own(PyObject* self, PyObject* name, PyObject*& value) {
    if (Py_TYPE(self)->tp_dictoffset == 0) return Own::absent;
#ifdef MORVANE_INLINE_VALUES
    if (inline_values::layout_known()) return inline_values::read(self, name, value);
#endif
    return Own::unknown;
}

// True when `self`'s own attributes hold any of `names` (interned str), or
// when that cannot be told without an error (the attribute lookup that
// follows meets the same error and reports it).
inline bool instance_holds(PyObject* self, std::initializer_list<PyObject*> names) {
    bool known = true;
    for (PyObject* name : names) {
        PyObject* value;
        Own own = read_own(self, name, value);
        if (own == Own::present) return true;
        known = known && own == Own::absent;
    }
    if (known) return false;
    PyObject** slot = _PyObject_GetDictPtr(self);
    if (!slot) return true;
    if (!*slot || PyDict_GET_SIZE(*slot) == 0) return false;
    // A key's __eq__ may replace the instance's dict during the lookup: the
    // dict and the name are held across it.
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

}  // namespace morvane
