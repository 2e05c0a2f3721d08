// One instrument's ticks of one trading day in time order, handed out as host
// tick objects over read-only mappings of the day's records: each built on
// first use and kept, so a day costs its records and a small object per tick.
// When the day is let go, the mappings still referenced take their own rows.
#include "tick_columns.hpp"

#include <datetime.h>

#include <algorithm>
#include <string>

namespace depot {
namespace {

const char* const SCALARS[TICK_SCALARS] = {"last", "high", "low", "volume", "open_interest", "total_turnover"};
const char* const BOOKS[TICK_BOOKS] = {"asks", "bids", "ask_vols", "bid_vols"};

struct TickDay {
    PyObject_HEAD
    std::shared_ptr<TickColumns> columns;
    std::vector<int64_t> codes;  // YYYYMMDDHHMMSSmmm, ascending
    PyObject* tick_class;
    PyObject* instrument;
    PyObject* ticks;             // list: each row's tick once built, else None
    std::vector<PyObject*> views;  // every mapping built, owned
};

// The keys and slots of the last day fields seen: days with the same fields
// share them, so a tick kept after its day is let go holds no copy of them.
struct KeyTable {
    PyObject* day_names = nullptr;  // tuple of the day fields' names, all str
    PyObject* keys = nullptr;
    PyObject* slots = nullptr;
} last_keys;

TickDay* as_day(PyObject* o) { return reinterpret_cast<TickDay*>(o); }

// Record field names in the columns' order: the scalars, then each book by level.
std::string field_name(int field) {
    if (field < TICK_SCALARS) return SCALARS[field];
    int book = (field - TICK_SCALARS) / DISH_COUNT, level = (field - TICK_SCALARS) % DISH_COUNT + 1;
    std::string name = (book % 2 == 0 ? "a" : "b") + std::to_string(level);
    return book < 2 ? name : name + "_v";
}

void add_key(nb::list& keys, nb::dict& slots, nb::handle key) {
    if (contains(slots, key)) raise(PyExc_ValueError, nb::str("day field {!r} is a tick field").attr("format")(key));
    slots[key] = nb::int_(nb::len(keys));
    keys.append(key);
}

bool all_str(nb::handle names) {
    for (nb::handle name : names)
        if (!PyUnicode_CheckExact(name.ptr())) return false;
    return true;
}

// The keys and slots of a day with these day fields, from last_keys when the names match.
void set_keys(TickColumns& c, nb::handle day_fields) {
    nb::object names = morvane::steal_or_throw(PySequence_Tuple(day_fields.ptr()));
    if (last_keys.day_names && all_str(names)) {
        int eq = PyObject_RichCompareBool(names.ptr(), last_keys.day_names, Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) {
            c.keys = Py_NewRef(last_keys.keys);
            c.slots = Py_NewRef(last_keys.slots);
            return;
        }
    }
    nb::list keys;
    nb::dict slots;
    for (nb::handle name : names) add_key(keys, slots, name);
    for (const char* name : SCALARS) add_key(keys, slots, nb::str(name));
    for (const char* name : BOOKS) add_key(keys, slots, nb::str(name));
    add_key(keys, slots, nb::str("datetime"));
    c.keys = morvane::steal_or_throw(PyList_AsTuple(keys.ptr())).release().ptr();
    c.slots = slots.release().ptr();
    if (!all_str(names)) return;
    Py_XSETREF(last_keys.day_names, names.release().ptr());
    Py_XSETREF(last_keys.keys, Py_NewRef(c.keys));
    Py_XSETREF(last_keys.slots, Py_NewRef(c.slots));
}

std::shared_ptr<TickColumns> read_columns(nb::handle records, nb::handle day_fields) {
    if (!is_plain_structured(records)) throw nb::type_error("records must be a one-dimensional structured array");
    if (!PyDict_Check(day_fields.ptr())) throw nb::type_error("day_fields must be a dict");
    morvane::ArrayView view(records);
    auto c = std::make_shared<TickColumns>();
    c->rows = std::make_unique<TickRecords>();
    TickRecords& r = *c->rows;
    r.records = Py_NewRef(records.ptr());
    for (int field = 0; field < TICK_VALUE_FIELDS; ++field) {
        nb::str name(field_name(field).c_str());
        const morvane::Column& col = r.columns[field] = view.field(name);
        // float64 as stored is read directly; numpy converts anything else as tolist() would
        if (!(col.kind == 'f' && col.size == 8 && !col.swapped)) {
            r.field_arrays[field] = nb::object(records[name]).release().ptr();
            c->converted |= 1u << field;
        }
    }
    set_keys(*c, day_fields);
    PyObject *key, *value;
    for (Py_ssize_t pos = 0; PyDict_Next(day_fields.ptr(), &pos, &key, &value);)
        c->day_values.push_back(Py_NewRef(value));
    return c;
}

std::vector<int64_t> read_codes(nb::handle codes, npy_intp rows) {
    morvane::ArrayView view(codes);
    morvane::Column col = view.column();
    if (col.kind != 'i' && col.kind != 'u') throw nb::type_error("codes must be an integer array");
    if (view.size() != rows) throw nb::value_error("codes and records differ in length");
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (npy_intp i = 0; i < rows; ++i) out[static_cast<size_t>(i)] = col.as_int64(i);
    if (!std::is_sorted(out.begin(), out.end())) throw nb::value_error("codes must be in ascending order");
    return out;
}

// The datetime of a YYYYMMDDHHMMSSmmm code; a code no datetime has gets the
// host's own answer or error.
PyObject* code_datetime(int64_t code) {
    if (code >= 0) {
        int64_t s = code / 1000;
        int64_t year = s / 10000000000;
        if (year <= 9999) {
            PyObject* dt = PyDateTime_FromDateAndTime(
                static_cast<int>(year), static_cast<int>(s / 100000000 % 100), static_cast<int>(s / 1000000 % 100),
                static_cast<int>(s / 10000 % 100), static_cast<int>(s / 100 % 100), static_cast<int>(s % 100),
                static_cast<int>(code % 1000) * 1000);
            if (dt) return dt;
            PyErr_Clear();
        }
    }
    // no C++ exception may leave here: the callers are the type's C slots
    PyObject* module = PyImport_ImportModule("travik.utils.datetime_func");
    PyObject* convert = module ? PyObject_GetAttrString(module, "convert_ms_int_to_datetime") : nullptr;
    PyObject* number = convert ? PyLong_FromLongLong(code) : nullptr;
    PyObject* dt = number ? PyObject_CallOneArg(convert, number) : nullptr;
    Py_XDECREF(number);
    Py_XDECREF(convert);
    Py_XDECREF(module);
    return dt;
}

PyObject* build_tick(TickDay* d, Py_ssize_t row) {
    PyObject* dt = code_datetime(d->codes[static_cast<size_t>(row)]);
    if (!dt) return nullptr;
    PyObject* view = new_tick_view(d->columns, row, dt);
    Py_DECREF(dt);
    if (!view) return nullptr;
    try {
        d->views.push_back(view);
    } catch (const std::bad_alloc&) {
        Py_DECREF(view);
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* argv[] = {d->instrument, view};
    return PyObject_Vectorcall(d->tick_class, argv, 2, nullptr);
}

// The row's tick, built when first asked (borrowed from the day's list).
PyObject* kept_tick(TickDay* d, Py_ssize_t row) {
    PyObject* tick = PyList_GET_ITEM(d->ticks, row);
    if (tick != Py_None) return tick;
    tick = build_tick(d, row);
    if (!tick) return nullptr;
    // set, not placed: building ran Python code, which may have filled the row meanwhile
    if (PyList_SetItem(d->ticks, row, tick) < 0) return nullptr;
    return tick;
}

bool index_arg(PyObject* arg, Py_ssize_t& out) {
    out = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    return !(out == -1 && PyErr_Occurred());
}

// ---------------------------------------------------------------- the type

// _TickDay(tick_class, instrument, records, codes, day_fields): records in time
// order with codes their YYYYMMDDHHMMSSmmm stamps; day_fields lead every mapping.
PyObject* Day_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"tick_class", "instrument", "records", "codes", "day_fields", nullptr};
    PyObject *tick_class, *instrument, *records, *codes, *day_fields;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:_TickDay", const_cast<char**>(names), &tick_class,
                                     &instrument, &records, &codes, &day_fields))
        return nullptr;
    try {
        auto columns = read_columns(records, day_fields);
        auto stamps = read_codes(codes, morvane::ArrayView(records).size());
        nb::object ticks = morvane::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(stamps.size())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ticks.ptr()); ++i)
            PyList_SET_ITEM(ticks.ptr(), i, Py_NewRef(Py_None));
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        TickDay* d = as_day(self);
        new (&d->columns) std::shared_ptr<TickColumns>(std::move(columns));
        new (&d->codes) std::vector<int64_t>(std::move(stamps));
        new (&d->views) std::vector<PyObject*>();
        d->tick_class = Py_NewRef(tick_class);
        d->instrument = Py_NewRef(instrument);
        d->ticks = ticks.release().ptr();
        return self;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        morvane::fast::set_error_from_current_exception();
    }
    return nullptr;
}

// end_at(code): the number of ticks at or before the YYYYMMDDHHMMSSmmm code.
PyObject* Day_end_at(PyObject* self, PyObject* code) {
    long long c = PyLong_AsLongLong(code);
    if (c == -1 && PyErr_Occurred()) return nullptr;
    const auto& codes = as_day(self)->codes;
    return PyLong_FromSsize_t(std::upper_bound(codes.begin(), codes.end(), static_cast<int64_t>(c)) - codes.begin());
}

// tick(i): the i-th tick of the day.
PyObject* Day_tick(PyObject* self, PyObject* arg) {
    TickDay* d = as_day(self);
    Py_ssize_t i;
    if (!index_arg(arg, i)) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(d->ticks);
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "tick index out of range");
        return nullptr;
    }
    return Py_XNewRef(kept_tick(d, i));
}

// ticks(start, end): the ticks of rows start to end, as a slice reads them.
PyObject* Day_ticks(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "ticks expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    TickDay* d = as_day(self);
    Py_ssize_t start, end;
    if (!index_arg(args[0], start) || !index_arg(args[1], end)) return nullptr;
    PySlice_AdjustIndices(PyList_GET_SIZE(d->ticks), &start, &end, 1);
    for (Py_ssize_t i = start; i < end; ++i)
        if (!kept_tick(d, i)) return nullptr;
    return PyList_GetSlice(d->ticks, start, end);
}

int Day_traverse(PyObject* self, visitproc visit, void* arg) {
    TickDay* d = as_day(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(d->tick_class);
    Py_VISIT(d->instrument);
    Py_VISIT(d->ticks);
    return 0;
}

int Day_clear(PyObject* self) {
    TickDay* d = as_day(self);
    Py_CLEAR(d->tick_class);
    Py_CLEAR(d->instrument);
    Py_CLEAR(d->ticks);
    return 0;
}

// The mappings referenced beyond the day take their own rows, then the day's
// records go: a kept tick holds its row, not its day. A mapping that could
// not take its row keeps the records alive rather than read freed memory.
void let_go_of_rows(TickDay* d) {
    PyObject* pending = PyErr_GetRaisedException();
    bool all_own = true;
    for (PyObject*& view : d->views) {
        if (Py_REFCNT(view) > 1 && !keep_own_row(view)) {
            all_own = false;
            PyErr_WriteUnraisable(view);
        }
        Py_CLEAR(view);
    }
    if (all_own && d->columns) d->columns->rows.reset();
    PyErr_SetRaisedException(pending);
}

void Day_dealloc(PyObject* self) {
    TickDay* d = as_day(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Day_clear(self);  // ticks only the day held go first, and with them their mappings' last holders
    let_go_of_rows(d);
    d->columns.~shared_ptr();
    d->codes.~vector();
    d->views.~vector();
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* make_day_type() {
    static PyMethodDef methods[] = {
        {"end_at", Day_end_at, METH_O, "The number of ticks at or before a YYYYMMDDHHMMSSmmm code."},
        {"tick", Day_tick, METH_O, "The i-th tick of the day."},
        {"ticks", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(Day_ticks)), METH_FASTCALL,
         "The ticks of rows start to end."},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Day_new)},
        {Py_tp_methods, methods},
        {Py_tp_traverse, reinterpret_cast<void*>(Day_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(Day_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(Day_dealloc)},
        {Py_tp_doc, const_cast<char*>("One instrument's ticks of one trading day, handed out as host tick objects.")},
        {0, nullptr}};
    static PyType_Spec spec = {"travik_mod_morvane_data.data_sources.history_depot._TickDay", sizeof(TickDay), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

void add_tick_day(nb::module_& m) {
    // the datetime C API's table is per source file: this file's own import fills it
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    m.attr("_TickDay") = nb::steal(reinterpret_cast<PyObject*>(make_day_type()));
}

}  // namespace depot
