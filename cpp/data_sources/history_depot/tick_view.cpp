// The read-only mapping a backtest tick object reads its fields from: one row
// of its day's columns, read on demand, in place of a dict of some thirty
// objects per tick. It reads, iterates, compares and pickles as that dict did.
// Once its day is let go, a mapping still referenced holds a copy of its row.
#include "tick_columns.hpp"

#include <cmath>
#include <utility>

namespace depot {
namespace {

// A field of a row the mapping holds itself: the float64 as stored, or the
// object numpy converted the field to.
union OwnValue {
    double number;
    PyObject* object;
};

struct TickView {
    PyObject_HEAD
    std::shared_ptr<const TickColumns> columns;
    Py_ssize_t row;
    PyObject* datetime;
    OwnValue* own;  // the row's values once its day is let go, else null
};

PyTypeObject* view_type = nullptr;

TickView* as_view(PyObject* o) { return reinterpret_cast<TickView*>(o); }

// NaN values answer one float object per bit pattern, so that a mapping with
// NaN fields equals itself and its dict(), as the plain dict's shared objects did.
constexpr int NAN_OBJECTS_KEPT = 8;
std::pair<uint64_t, PyObject*> nan_objects[NAN_OBJECTS_KEPT];
int nan_objects_count = 0;

PyObject* nan_object(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < nan_objects_count; ++i)
        if (nan_objects[i].first == bits) return Py_NewRef(nan_objects[i].second);
    PyObject* f = PyFloat_FromDouble(v);
    if (f && nan_objects_count < NAN_OBJECTS_KEPT) nan_objects[nan_objects_count++] = {bits, Py_NewRef(f)};
    return f;
}

PyObject* float_value(double v) { return std::isnan(v) ? nan_object(v) : PyFloat_FromDouble(v); }

// The row's field as read from the day's records.
PyObject* record_value(const TickColumns& c, int field, Py_ssize_t row) {
    const morvane::Column& col = c.rows->columns[field];
    char* item = col.base + row * col.stride;
    if (PyObject* array = c.rows->field_arrays[field]) {
        PyObject* value = PyArray_GETITEM(reinterpret_cast<PyArrayObject*>(array), item);
        if (value && PyFloat_CheckExact(value) && std::isnan(PyFloat_AS_DOUBLE(value))) {
            PyObject* shared = nan_object(PyFloat_AS_DOUBLE(value));
            Py_DECREF(value);
            return shared;
        }
        return value;
    }
    double v;
    std::memcpy(&v, item, sizeof v);
    return float_value(v);
}

PyObject* field_value(TickView* v, int field) {
    const TickColumns& c = *v->columns;
    if (!v->own) return record_value(c, field, v->row);
    const OwnValue& value = v->own[field];
    return c.is_converted(field) ? Py_NewRef(value.object) : float_value(value.number);
}

void free_own(const TickColumns& c, OwnValue* own, int fields) {
    for (int field = 0; field < fields; ++field)
        if (c.is_converted(field)) Py_DECREF(own[field].object);
    PyMem_Free(own);
}

// The value of the key in slot `slot` (its position among the keys).
PyObject* slot_value(TickView* v, Py_ssize_t slot) {
    const TickColumns& c = *v->columns;
    const auto days = static_cast<Py_ssize_t>(c.day_values.size());
    if (slot < days) return Py_NewRef(c.day_values[slot]);
    slot -= days;
    if (slot < TICK_SCALARS) return field_value(v, static_cast<int>(slot));
    slot -= TICK_SCALARS;
    if (slot >= TICK_BOOKS) return Py_NewRef(v->datetime);
    PyObject* levels = PyList_New(DISH_COUNT);
    if (!levels) return nullptr;
    for (int level = 0; level < DISH_COUNT; ++level) {
        PyObject* value = field_value(v, TICK_SCALARS + static_cast<int>(slot) * DISH_COUNT + level);
        if (!value) {
            Py_DECREF(levels);
            return nullptr;
        }
        PyList_SET_ITEM(levels, level, value);
    }
    return levels;
}

// The key's slot; -1 for a key that is not there, -2 with an error set.
Py_ssize_t slot_of(TickView* v, PyObject* key) {
    PyObject* slot = PyDict_GetItemWithError(v->columns->slots, key);
    if (!slot) return PyErr_Occurred() ? -2 : -1;
    return PyLong_AsSsize_t(slot);
}

PyObject* as_dict(TickView* v) {
    PyObject* keys = v->columns->keys;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        PyObject* value = slot_value(v, i);
        if (!value || PyDict_SetItem(d, PyTuple_GET_ITEM(keys, i), value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return d;
}

// keys(), values() and items() answer the views of a dict of the same items.
PyObject* dict_view(PyObject* self, const char* name) {
    PyObject* d = as_dict(as_view(self));
    if (!d) return nullptr;
    PyObject* out = PyObject_CallMethod(d, name, nullptr);
    Py_DECREF(d);
    return out;
}

// ---------------------------------------------------------------- the type

PyObject* View_subscript(PyObject* self, PyObject* key) {
    TickView* v = as_view(self);
    Py_ssize_t slot = slot_of(v, key);
    if (slot == -2) return nullptr;
    if (slot < 0) {
        PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    return slot_value(v, slot);
}

void refuse_write() { PyErr_SetString(PyExc_TypeError, "a backtest tick's data is read-only"); }

int View_assign(PyObject*, PyObject*, PyObject*) {
    refuse_write();
    return -1;
}

// update, pop and the other writing methods of a dict
PyObject* View_write(PyObject*, PyObject*, PyObject*) {
    refuse_write();
    return nullptr;
}

Py_ssize_t View_length(PyObject* self) { return PyTuple_GET_SIZE(as_view(self)->columns->keys); }

int View_contains(PyObject* self, PyObject* key) {
    Py_ssize_t slot = slot_of(as_view(self), key);
    return slot == -2 ? -1 : slot >= 0;
}

PyObject* View_iter(PyObject* self) { return PyObject_GetIter(as_view(self)->columns->keys); }

PyObject* View_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    TickView* v = as_view(self);
    Py_ssize_t slot = slot_of(v, args[0]);
    if (slot == -2) return nullptr;
    if (slot < 0) return Py_NewRef(nargs > 1 ? args[1] : Py_None);
    return slot_value(v, slot);
}

PyObject* View_keys(PyObject* self, PyObject*) { return dict_view(self, "keys"); }
PyObject* View_copy(PyObject* self, PyObject*) { return as_dict(as_view(self)); }
PyObject* View_reversed(PyObject* self, PyObject*) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), as_view(self)->columns->keys);
}

// fromkeys answers the dict that dict.fromkeys does: a mapping is never built from keys
PyObject* View_fromkeys(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* fromkeys = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "fromkeys");
    if (!fromkeys) return nullptr;
    PyObject* out = PyObject_Vectorcall(fromkeys, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(fromkeys);
    return out;
}
PyObject* View_values(PyObject* self, PyObject*) { return dict_view(self, "values"); }
PyObject* View_items(PyObject* self, PyObject*) { return dict_view(self, "items"); }

// A copy or a pickle is the plain dict of the same items.
PyObject* View_reduce(PyObject* self, PyObject*) {
    PyObject* d = as_dict(as_view(self));
    if (!d) return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyDict_Type), d);
}

PyObject* View_repr(PyObject* self) {
    PyObject* d = as_dict(as_view(self));
    if (!d) return nullptr;
    PyObject* out = PyObject_Repr(d);
    Py_DECREF(d);
    return out;
}

bool is_view(PyObject* o) { return Py_IS_TYPE(o, view_type); }

// m | d and d | m with a dict or another tick's mapping: the plain dict a dict answers.
PyObject* View_or(PyObject* a, PyObject* b) {
    if (!(PyDict_Check(a) || is_view(a)) || !(PyDict_Check(b) || is_view(b))) Py_RETURN_NOTIMPLEMENTED;
    PyObject* left = is_view(a) ? as_dict(as_view(a)) : PyDict_Copy(a);
    if (!left) return nullptr;
    PyObject* right = is_view(b) ? as_dict(as_view(b)) : Py_NewRef(b);
    if (!right || PyDict_Update(left, right) < 0) Py_CLEAR(left);
    Py_XDECREF(right);
    return left;
}

PyObject* View_inplace_or(PyObject*, PyObject*) {
    refuse_write();
    return nullptr;
}

// Equal to a dict, or another tick's mapping, of the same items.
PyObject* View_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !(PyDict_Check(other) || is_view(other))) Py_RETURN_NOTIMPLEMENTED;
    PyObject* mine = as_dict(as_view(self));
    if (!mine) return nullptr;
    PyObject* theirs = is_view(other) ? as_dict(as_view(other)) : Py_NewRef(other);
    PyObject* out = theirs ? PyObject_RichCompare(mine, theirs, op) : nullptr;
    Py_DECREF(mine);
    Py_XDECREF(theirs);
    return out;
}

void View_dealloc(PyObject* self) {
    TickView* v = as_view(self);
    PyTypeObject* type = Py_TYPE(self);
    if (v->own) free_own(*v->columns, v->own, TICK_VALUE_FIELDS);
    v->columns.~shared_ptr();
    Py_XDECREF(v->datetime);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef write_method(const char* name) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(View_write)), METH_VARARGS | METH_KEYWORDS,
            nullptr};
}

PyTypeObject* make_view_type() {
    static PyMethodDef methods[] = {
        {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(View_get)), METH_FASTCALL, nullptr},
        {"keys", View_keys, METH_NOARGS, nullptr},
        {"values", View_values, METH_NOARGS, nullptr},
        {"items", View_items, METH_NOARGS, nullptr},
        {"copy", View_copy, METH_NOARGS, nullptr},
        {"__reversed__", View_reversed, METH_NOARGS, nullptr},
        {"fromkeys", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(View_fromkeys)),
         METH_FASTCALL | METH_CLASS, nullptr},
        {"__reduce__", View_reduce, METH_NOARGS, nullptr},
        write_method("update"),
        write_method("pop"),
        write_method("popitem"),
        write_method("setdefault"),
        write_method("clear"),
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_mp_subscript, reinterpret_cast<void*>(View_subscript)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(View_assign)},
        {Py_mp_length, reinterpret_cast<void*>(View_length)},
        {Py_sq_contains, reinterpret_cast<void*>(View_contains)},
        {Py_tp_iter, reinterpret_cast<void*>(View_iter)},
        {Py_tp_repr, reinterpret_cast<void*>(View_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(View_richcompare)},
        {Py_nb_or, reinterpret_cast<void*>(View_or)},
        {Py_nb_inplace_or, reinterpret_cast<void*>(View_inplace_or)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_methods, methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(View_dealloc)},
        {Py_tp_doc, const_cast<char*>("Read-only mapping of one backtest tick's fields.")},
        {0, nullptr}};
    static PyType_Spec spec = {"travik_mod_morvane_data.data_sources.history_depot._TickView", sizeof(TickView), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_MAPPING | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

PyObject* new_tick_view(const std::shared_ptr<const TickColumns>& columns, Py_ssize_t row, PyObject* datetime) {
    TickView* v = PyObject_New(TickView, view_type);
    if (!v) return nullptr;
    new (&v->columns) std::shared_ptr<const TickColumns>(columns);
    v->row = row;
    v->datetime = Py_NewRef(datetime);
    v->own = nullptr;
    return reinterpret_cast<PyObject*>(v);
}

bool keep_own_row(PyObject* view) {
    TickView* v = as_view(view);
    if (v->own) return true;
    const TickColumns& c = *v->columns;
    auto* own = static_cast<OwnValue*>(PyMem_Malloc(sizeof(OwnValue) * TICK_VALUE_FIELDS));
    if (!own) {
        PyErr_NoMemory();
        return false;
    }
    for (int field = 0; field < TICK_VALUE_FIELDS; ++field) {
        if (!c.is_converted(field)) {
            const morvane::Column& col = c.rows->columns[field];
            std::memcpy(&own[field].number, col.base + v->row * col.stride, sizeof(double));
        } else if (!(own[field].object = record_value(c, field, v->row))) {
            free_own(c, own, field);
            return false;
        }
    }
    v->own = own;
    return true;
}

void add_tick_view(nb::module_& m) {
    view_type = make_view_type();
    nb::handle type(reinterpret_cast<PyObject*>(view_type));
    m.attr("_TickView") = type;
    // what collections.abc.Mapping stands for, so isinstance tells it as one
    nb::module_::import_("collections.abc").attr("Mapping").attr("register")(type);
}

}  // namespace depot
