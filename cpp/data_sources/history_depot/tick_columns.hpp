// One instrument's ticks of one trading day as their read-only mappings read
// them: the records in time order (not copied) while the day is held, the
// day-bar fields and the mapping's keys. Shared by the day and every mapping
// handed out for it; a mapping kept after its day is let go reads its own row.
#pragma once

#include "tick_record.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace depot {

// The record fields a tick mapping reads: six scalars, then the order book by
// level (asks, bids, ask volumes, bid volumes), DISH_COUNT of each.
inline constexpr int TICK_SCALARS = 6;
inline constexpr int TICK_BOOKS = 4;
inline constexpr int TICK_VALUE_FIELDS = TICK_SCALARS + TICK_BOOKS * DISH_COUNT;

// The day's records, read in place while the day is held.
struct TickRecords {
    PyObject* records = nullptr;           // keeps the buffers below alive
    morvane::Column columns[TICK_VALUE_FIELDS];
    PyObject* field_arrays[TICK_VALUE_FIELDS] = {};  // for fields numpy must convert; else null

    TickRecords() = default;
    TickRecords(const TickRecords&) = delete;
    TickRecords& operator=(const TickRecords&) = delete;
    ~TickRecords() {
        Py_XDECREF(records);
        for (PyObject* a : field_arrays) Py_XDECREF(a);
    }
};

struct TickColumns {
    std::unique_ptr<TickRecords> rows;     // null once the day is let go
    uint32_t converted = 0;                // bit per field numpy converts (field_arrays set)
    std::vector<PyObject*> day_values;     // the day-bar values, in the day fields' order
    PyObject* keys = nullptr;              // tuple of the mapping's keys, in dict order
    PyObject* slots = nullptr;             // dict: key -> its position among the keys

    TickColumns() = default;
    TickColumns(const TickColumns&) = delete;
    TickColumns& operator=(const TickColumns&) = delete;
    ~TickColumns() {
        for (PyObject* v : day_values) Py_DECREF(v);
        Py_XDECREF(keys);
        Py_XDECREF(slots);
    }

    bool is_converted(int field) const { return converted >> field & 1u; }
};

static_assert(TICK_VALUE_FIELDS <= 32, "one bit per field in TickColumns::converted");

// The mapping of row `row`, its datetime given (a new reference is taken).
PyObject* new_tick_view(const std::shared_ptr<const TickColumns>& columns, Py_ssize_t row, PyObject* datetime);

// The mapping takes a copy of its row's values and no longer reads the day's
// records; false with a Python error set when it could not.
bool keep_own_row(PyObject* view);

}  // namespace depot
