// Integer date and time codes: YYYYMMDD, YYYYMMDDHHMMSS, HHMMSSmmm.
#pragma once

#include <nanobind/nanobind.h>
#include <datetime.h>

#include <cstdint>

namespace morvane {

namespace nb = nanobind;

inline void import_datetime() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
}

constexpr uint64_t date_code(int y, int m, int d) {
    return static_cast<uint64_t>(y) * 10000 + static_cast<uint64_t>(m) * 100 + static_cast<uint64_t>(d);
}

constexpr uint64_t datetime_code(int y, int mo, int d, int h, int mi, int s) {
    return date_code(y, mo, d) * 1000000 + static_cast<uint64_t>(h) * 10000 +
           static_cast<uint64_t>(mi) * 100 + static_cast<uint64_t>(s);
}

// Clock minute (hours * 60 + minutes) of YYYYMMDDHHMMSS; date and seconds
// play no part.
constexpr int64_t clock_minute(uint64_t code) {
    uint64_t v = code % 1000000;
    return static_cast<int64_t>(v / 10000 * 60 + v % 10000 / 100);
}

// Minutes from clock minute `start` to clock minute `c`, one day added when
// `c` lies earlier on the clock (a session that runs past midnight).
constexpr int64_t minute_offset(int64_t c, int64_t start) {
    int64_t d = c - start;
    return d < 0 ? d + 1440 : d;
}

// YYYYMMDDHHMMSS of a datetime.datetime (or subclass, e.g. pandas Timestamp);
// a plain date counts as midnight.
inline uint64_t to_datetime_code(nb::handle obj) {
    import_datetime();
    PyObject* o = obj.ptr();
    if (PyDateTime_Check(o)) {
        return datetime_code(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                             PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                             PyDateTime_DATE_GET_SECOND(o));
    }
    if (PyDate_Check(o)) {
        return datetime_code(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), 0, 0, 0);
    }
    throw nb::type_error("expected a date or datetime");
}

// YYYYMMDD of a date or datetime.
inline uint64_t to_date_code(nb::handle obj) {
    import_datetime();
    PyObject* o = obj.ptr();
    if (!PyDate_Check(o)) throw nb::type_error("expected a date or datetime");
    return date_code(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
}

// datetime.datetime from YYYYMMDDHHMMSS.
inline nb::object datetime_from_code(uint64_t code) {
    import_datetime();
    int s = static_cast<int>(code % 100), mi = static_cast<int>(code / 100 % 100),
        h = static_cast<int>(code / 10000 % 100);
    uint64_t day = code / 1000000;
    PyObject* r = PyDateTime_FromDateAndTime(static_cast<int>(day / 10000), static_cast<int>(day / 100 % 100),
                                             static_cast<int>(day % 100), h, mi, s, 0);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace morvane
