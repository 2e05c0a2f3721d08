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

// The number that n ASCII digits spell (n at most 18); false for any other character.
constexpr bool decimal_digits(const char* s, size_t n, int64_t& out) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

constexpr uint64_t date_code(int y, int m, int d) {
    return static_cast<uint64_t>(y) * 10000 + static_cast<uint64_t>(m) * 100 + static_cast<uint64_t>(d);
}

constexpr uint64_t datetime_code(int y, int mo, int d, int h, int mi, int s) {
    return date_code(y, mo, d) * 1000000 + static_cast<uint64_t>(h) * 10000 +
           static_cast<uint64_t>(mi) * 100 + static_cast<uint64_t>(s);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil.
constexpr CivilDate civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr int64_t NS_PER_SECOND = 1000000000LL;
constexpr int64_t NS_PER_DAY = 86400LL * NS_PER_SECOND;

// Floor division for nanosecond stamps before 1970.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Remainder of floor_div, with the sign of b. Taken directly rather than as
// a - floor_div(a, b) * b, which overflows near the ends of the int64 range.
constexpr int64_t floor_mod(int64_t a, int64_t b) {
    int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// YYYYMMDDHHMMSS of a naive datetime64[ns] value (nanoseconds since the
// epoch in wall-clock time); sub-second parts are dropped.
constexpr uint64_t datetime_code_from_ns(int64_t ns) {
    const int64_t day = floor_div(ns, NS_PER_DAY);
    const int64_t secs = floor_mod(ns, NS_PER_DAY) / NS_PER_SECOND;
    const CivilDate c = civil_from_days(day);
    return datetime_code(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
                         static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                         static_cast<int>(secs % 60));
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
