// Reading clock datetimes for the live pacers: a fast exact reader of the
// texts the feeder publishes, and the memo of one pass of an event loop,
// which lets each message be parsed and looked up by the host at most once.
#pragma once

#include "common/date_codes.hpp"
#include "common/py_util.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace morvane {

namespace nb = nanobind;

// No datetime text is longer; a longer word is refused before the general
// parser, which is quadratic on long digit runs, ever sees it.
constexpr Py_ssize_t MAX_DATETIME_WORD = 64;

namespace clock_detail {

inline bool digits(const char* s, int n, int& out) {
    int64_t v;
    if (!decimal_digits(s, static_cast<size_t>(n), v)) return false;
    out = static_cast<int>(v);
    return true;
}

inline int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace clock_detail

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", optionally followed by "."
// and digits (read to the microsecond, further digits cut off), as a naive
// datetime: what the general parser makes of the same text. Null, with no
// error set, for any other text and for values out of range, which the
// caller hands to the general parser.
inline PyObject* read_canonical_datetime(const char* s, Py_ssize_t n) {
    using clock_detail::digits;
    if (n < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return nullptr;
    int y, mo, d, h, mi, sec, us = 0;
    if (!digits(s, 4, y) || !digits(s + 5, 2, mo) || !digits(s + 8, 2, d) || !digits(s + 11, 2, h) ||
        !digits(s + 14, 2, mi) || !digits(s + 17, 2, sec))
        return nullptr;
    if (n > 19) {
        if (s[19] != '.' || n == 20) return nullptr;
        int scale = 100000;
        for (Py_ssize_t i = 20; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return nullptr;
            us += (s[i] - '0') * scale;
            scale /= 10;
        }
    }
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > clock_detail::days_in_month(y, mo) || h > 23 || mi > 59 ||
        sec > 59)
        return nullptr;
    import_datetime();
    return PyDateTime_FromDateAndTime(y, mo, d, h, mi, sec, us);
}

// The calendar datetime of a clock message's datetime word: canonical texts
// read directly, any other word of up to MAX_DATETIME_WORD characters by
// `parse`; a longer word raises ValueError, like a word the parser refuses.
inline nb::object read_datetime_word(nb::handle word, nb::handle parse) {
    if (PyUnicode_Check(word.ptr())) {
        if (PyUnicode_GET_LENGTH(word.ptr()) > MAX_DATETIME_WORD) {
            PyErr_Format(PyExc_ValueError, "datetime word longer than %zd characters", MAX_DATETIME_WORD);
            throw nb::python_error();
        }
        if (PyUnicode_IS_ASCII(word.ptr())) {
            const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(word.ptr()));
            PyObject* dt = read_canonical_datetime(s, PyUnicode_GET_LENGTH(word.ptr()));
            if (dt) return nb::steal(dt);
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    return parse(word);
}

// What one pass of a loop has learnt: the datetime of each word, and the
// trading datetime of each calendar datetime. Clock messages come once a
// minute and ticks of one pass share their minutes, so trading datetimes are
// kept per calendar minute: the host's lookup keeps the time of day, and a
// second in the same minute maps to the same trading date. That the host
// keeps the seconds (or the microseconds) is taken only from an answer that
// kept a non-zero one: an answer at :00 looks the same from a host that drops
// them.
class PassMemo {
public:
    void clear() {
        PyDict_Clear(words_.ptr());
        PyDict_Clear(exact_.ptr());
        minutes_.clear();
    }

    nb::object calendar_dt(nb::handle word, nb::handle parse) {
        PyObject* hit = PyDict_GetItemWithError(words_.ptr(), word.ptr());
        if (hit) return nb::borrow(hit);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object dt = read_datetime_word(word, parse);
        words_[word] = dt;
        return dt;
    }

    template <typename Lookup>
    nb::object trading_dt(nb::handle calendar_dt, Lookup&& lookup) {
        import_datetime();
        PyObject* c = calendar_dt.ptr();
        const bool naive = PyDateTime_CheckExact(c) && PyDateTime_DATE_GET_TZINFO(c) == Py_None;
        const int second = naive ? PyDateTime_DATE_GET_SECOND(c) : 0;
        const int us = naive ? PyDateTime_DATE_GET_MICROSECOND(c) : 0;
        if (naive) {
            auto it = minutes_.find(minute_key(c));
            if (it != minutes_.end()) {
                const Minute& known = it->second;
                if ((known.seconds_kept || second == known.second) && (known.us_kept || us == known.us)) {
                    PyObject* t = known.trading.ptr();
                    return steal_or_throw(PyDateTime_FromDateAndTime(
                        PyDateTime_GET_YEAR(t), PyDateTime_GET_MONTH(t), PyDateTime_GET_DAY(t),
                        PyDateTime_DATE_GET_HOUR(t), PyDateTime_DATE_GET_MINUTE(t), second, us));
                }
            }
        }
        // Aware datetimes of one instant in different zones compare equal, yet
        // the host may place them differently: they are never memoised.
        if (PyDateTime_Check(c) && PyDateTime_DATE_GET_TZINFO(c) != Py_None) return lookup(calendar_dt);
        PyObject* hit = PyDict_GetItemWithError(exact_.ptr(), c);
        if (hit) return nb::borrow(hit);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object trading = lookup(calendar_dt);
        PyObject* t = trading.ptr();
        const bool keeps = naive && PyDateTime_CheckExact(t) && PyDateTime_DATE_GET_TZINFO(t) == Py_None &&
                           PyDateTime_DATE_GET_SECOND(t) == second && PyDateTime_DATE_GET_MICROSECOND(t) == us;
        // Looked up again: the host's lookup may have run anything.
        auto it = keeps ? minutes_.find(minute_key(c)) : minutes_.end();
        if (keeps && it == minutes_.end()) {
            minutes_.emplace(minute_key(c), Minute{trading, second, us, second != 0, us != 0});
        } else if (keeps && minute_key(t) == minute_key(it->second.trading.ptr())) {
            it->second.seconds_kept = it->second.seconds_kept || second != 0;
            it->second.us_kept = it->second.us_kept || us != 0;
        } else {
            exact_[calendar_dt] = trading;
        }
        return trading;
    }

private:
    // The host's answer for one calendar minute, at the second and
    // microsecond it was asked for, and whether it is known to keep them.
    struct Minute {
        nb::object trading;
        int second, us;
        bool seconds_kept, us_kept;
    };

    static int64_t minute_key(PyObject* c) {
        return ((((int64_t{PyDateTime_GET_YEAR(c)} * 13 + PyDateTime_GET_MONTH(c)) * 32 + PyDateTime_GET_DAY(c)) * 24 +
                 PyDateTime_DATE_GET_HOUR(c)) * 60) + PyDateTime_DATE_GET_MINUTE(c);
    }

    nb::dict words_, exact_;
    std::unordered_map<int64_t, Minute> minutes_;
};

// The memo of the pass that a loop on this thread is in, if any, kept in the
// thread's state so that the validity test, in whichever pacer module, finds
// the loop's judgements.
inline PassMemo* current_pass_memo() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return nullptr;
    PyObject* capsule = PyDict_GetItemString(state, "morvane.pass_memo");
    if (!capsule) return nullptr;
    return static_cast<PassMemo*>(PyCapsule_GetPointer(capsule, "morvane.pass_memo"));
}

// Makes `memo` the current one for its span; nested spans on one thread
// restore the one they found.
class PassMemoScope {
public:
    explicit PassMemoScope(PassMemo& memo) {
        state_ = PyThreadState_GetDict();
        if (!state_) throw nb::python_error();
        PyObject* saved = PyDict_GetItemString(state_, "morvane.pass_memo");
        if (saved) saved_ = nb::borrow(saved);
        nb::object capsule = steal_or_throw(PyCapsule_New(&memo, "morvane.pass_memo", nullptr));
        if (PyDict_SetItemString(state_, "morvane.pass_memo", capsule.ptr()) < 0) throw nb::python_error();
    }

    ~PassMemoScope() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (saved_.is_valid()) PyDict_SetItemString(state_, "morvane.pass_memo", saved_.ptr());
        else PyDict_DelItemString(state_, "morvane.pass_memo");
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    PassMemoScope(const PassMemoScope&) = delete;
    PassMemoScope& operator=(const PassMemoScope&) = delete;

private:
    PyObject* state_ = nullptr;
    nb::object saved_;
};

}  // namespace morvane
