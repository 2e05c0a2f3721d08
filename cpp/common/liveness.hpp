// Tells a quiet subscription from a dead path to Redis. A subscriber only
// polls its socket, so a connection whose path died without a FIN or RST
// (a proxy or NAT in between forgot it) looks quiet for ever: after a spell
// with nothing heard the handle is pinged, and no answer within the bound
// marks its connection broken.
#pragma once

#include "common/py_class.hpp"
#include "common/py_util.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>

namespace morvane {

namespace nb = nanobind;

// Seconds on the clock that redis-py's health checks use.
inline double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A pong answers a PING sent on the handle; it is never a published message.
inline bool is_pong(nb::handle message) {
    static nb::handle type_key = nb::str("type").release();
    nb::object type = find_item(message, type_key);
    return type.is_valid() && PyUnicode_Check(type.ptr()) &&
           PyUnicode_CompareWithASCIIString(type.ptr(), "pong") == 0;
}

class Liveness {
public:
    // A ping is sent after at most this long with nothing heard.
    static constexpr double MAX_QUIET = 10.0;
    // How long an answer may take when the client sets no socket time-out.
    static constexpr double DEFAULT_BOUND = 5.0;

    // A handle (re)connected, or read again after a break: heard now, and
    // the bound and spell taken from its connection's settings (None: not set).
    void reset(nb::handle ps) {
        heard_ = monotonic_seconds();
        ping_sent_ = -1;
        bound_ = DEFAULT_BOUND;
        health_interval_ = 0;
        nb::object conn = ps.attr("connection");
        if (!conn.is_none()) {
            double timeout = setting(conn.attr("socket_timeout"));
            if (timeout > 0) bound_ = timeout;
            health_interval_ = setting(conn.attr("health_check_interval"));
        }
        // With health checks on, their pings usually answer for ours: ours
        // goes only when one of theirs had its chance to be answered.
        quiet_ = health_interval_ > 0 ? std::min(health_interval_ + bound_, MAX_QUIET) : MAX_QUIET;
    }

    void heard(double now) { heard_ = now; }

    // A command that the server confirms was sent: judged as a ping.
    void sent(double now) {
        if (ping_sent_ < 0 || heard_ >= ping_sent_) ping_sent_ = now;
    }

    // After a read of the handle found nothing: pings when a spell has
    // passed; true when the ping has gone unanswered for the bound.
    bool expired(nb::handle ps, double now) {
        if (!due(now)) return false;
        read_health_checks(ps);
        if (!due(now)) return false;
        if (ping_sent_ >= 0) return true;
        static nb::handle ping = nb::str("ping").release();
        ps.attr(ping)();
        ping_sent_ = now;
        return false;
    }

    // How long a read may wait: until expired() may have something to do,
    // and no longer than a health check interval, since redis-py sends its
    // check only as a read begins.
    double due_in(double now) const {
        double at = ping_sent_ >= 0 ? ping_sent_ + bound_ : heard_ + quiet_;
        double left = std::max(0.0, at - now);
        return health_interval_ > 0 ? std::min(left, health_interval_) : left;
    }

    // Whether the handle heard anything at or after `t`.
    bool heard_since(nb::handle ps, double t) {
        read_health_checks(ps);
        return heard_ >= t;
    }

    double ping_sent() const { return ping_sent_; }
    double bound() const { return bound_; }
    bool health_checks() const { return health_interval_ > 0; }

private:
    static double setting(nb::handle value) {
        return value.is_none() ? 0.0 : std::max(0.0, nb::cast<double>(value));
    }

    bool due(double now) {
        if (ping_sent_ >= 0 && heard_ >= ping_sent_) ping_sent_ = -1;
        return ping_sent_ >= 0 ? now - ping_sent_ >= bound_ : now - heard_ >= quiet_;
    }

    // redis-py swallows the answers to its own health checks; each read
    // moves the connection's next check on, which shows when it last heard.
    void read_health_checks(nb::handle ps) {
        if (health_interval_ <= 0) return;
        nb::object conn = ps.attr("connection");
        if (conn.is_none()) return;
        heard_ = std::max(heard_, nb::cast<double>(conn.attr("next_health_check")) - health_interval_);
    }

    double heard_ = 0;
    double ping_sent_ = -1;  // negative: no ping waits for its answer
    double bound_ = DEFAULT_BOUND;
    double quiet_ = MAX_QUIET;
    double health_interval_ = 0;
};

// The answer to a ping or a (un)subscribe did not come and a new connection
// was opened beside it: the Redis error the loops warn with and recover from.
[[noreturn]] inline void raise_unanswered(double bound) {
    static nb::handle timeout_error = import_attr("redis.exceptions", "TimeoutError").release();
    nb::object text = nb::str("no answer to PING within {} seconds").attr("format")(bound);
    PyErr_SetObject(timeout_error.ptr(), text.ptr());
    throw nb::python_error();
}

}  // namespace morvane
