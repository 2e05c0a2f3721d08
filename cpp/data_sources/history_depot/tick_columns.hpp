// One instrument's ticks of one trading day as their read-only mappings read
// them: the records in time order (not copied), the day-bar fields and the
// mapping's keys. Shared by the day and every mapping handed out for it.
#pragma once

#include "tick_record.hpp"

#include <memory>
#include <vector>

namespace depot {

// The record fields a tick mapping reads: six scalars, then the order book by
// level (asks, bids, ask volumes, bid volumes), DISH_COUNT of each.
inline constexpr int TICK_SCALARS = 6;
inline constexpr int TICK_BOOKS = 4;
inline constexpr int TICK_VALUE_FIELDS = TICK_SCALARS + TICK_BOOKS * DISH_COUNT;

struct TickColumns {
    PyObject* records = nullptr;           // keeps the buffers below alive
    morvane::Column columns[TICK_VALUE_FIELDS];
    PyObject* field_arrays[TICK_VALUE_FIELDS] = {};  // for fields numpy must convert; else null
    std::vector<PyObject*> day_values;     // the day-bar values, in the day fields' order
    PyObject* keys = nullptr;              // tuple of the mapping's keys, in dict order
    PyObject* slots = nullptr;             // dict: key -> its position among the keys

    TickColumns() = default;
    TickColumns(const TickColumns&) = delete;
    TickColumns& operator=(const TickColumns&) = delete;
    ~TickColumns() {
        Py_XDECREF(records);
        for (PyObject* a : field_arrays) Py_XDECREF(a);
        for (PyObject* v : day_values) Py_DECREF(v);
        Py_XDECREF(keys);
        Py_XDECREF(slots);
    }
};

// The mapping of row `row`, its datetime given (a new reference is taken).
PyObject* new_tick_view(const std::shared_ptr<const TickColumns>& columns, Py_ssize_t row, PyObject* datetime);

}  // namespace depot
