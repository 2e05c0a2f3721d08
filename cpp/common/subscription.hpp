// Subscription: a publish/subscribe subscription that outlives its
// connection. It owns the redis-py handle, the watch on it, the channel set
// and the replacement of a connection that went unanswered, made before the
// old one is given up: a spare is opened and subscribed while the old one is
// still read, the old one is kept if it speaks first, and it is given up only
// once the spare is confirmed and the old one stayed silent for a grace. What
// the old one handed out ended before the spare's subscription began, so what
// the spare holds is handed out whole: nothing twice, nothing out of order.
// A spare that a capped pool has no slot for gets a pool of its own.
#pragma once

#include "common/liveness.hpp"
#include "common/py_util.hpp"

#include <nanobind/nanobind.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace morvane {

namespace nb = nanobind;

class Subscription {
public:
    // How long the old connection must stay silent once the spare is
    // confirmed: briefly when what it sent was acknowledged (a hop in front
    // answers for a dead path, or the server stalls: either way nothing
    // waits on the way), longer when the path drops packets and, coming
    // back, delivers what waited at the server's next retransmission.
    static constexpr double GRACE_ACKNOWLEDGED = 1.0;
    static constexpr double GRACE_DROPPING = 10.0;

    // A handle on `client` subscribed to `channels`, one command each.
    void open(nb::handle client, nb::handle channels) {
        client_ = nb::borrow(client);
        wanted_ = nb::dict();
        set_main(client.attr("pubsub")());
        subscribe(channels);
    }

    // Drops the handles; redis-py lets their connections go.
    void close() {
        client_ = nb::object();
        wanted_ = nb::dict();
        ps_ = get_message_ = spare_ = spare_get_ = nb::object();
        queue_ = nb::list();
        spare_buffer_ = nb::list();
        replacing_ = resync_due_ = false;
    }

    bool subscribed() const { return ps_.is_valid() && truthy(ps_.attr("subscribed")); }

    // Channels added to and taken from the set, one command each; a name
    // already so is passed over. Sent commands count as a ping.
    void subscribe(nb::handle channels) { change(channels, true); }
    void unsubscribe(nb::handle channels) { change(channels, false); }

    // After the loop's pause: the watch starts again, and the handle's
    // channels are brought in line with the set at the next read, since
    // redis-py subscribes anew what it lists as it reconnects.
    void resumed() {
        if (!replacing_) alive_.reset(ps_);
        resync_due_ = true;
    }

    // The handle is read again after a spell unread: heard now.
    void watch_again() {
        if (!replacing_) alive_.reset(ps_);
    }

    // The next published message within `timeout` seconds (0: only what is
    // there already), or an invalid object. Pongs and (un)subscribe
    // confirmations are heard and passed over.
    nb::object next(double timeout) {
        nb::object m = take(replacing_ || timeout <= 0 ? 0.0 : timeout);
        if (m.is_valid() || !replacing_ || timeout <= 0) return m;
        double until = monotonic_seconds() + timeout;
        for (;;) {
            double left = until - monotonic_seconds();
            if (left <= 0) return nb::object();
            wait_any({this}, left);
            m = take(0);
            if (m.is_valid()) return m;
        }
    }

    // After a read found nothing. Pings when due and moves a replacement on;
    // true when a new connection is to be tried now (then attempt()).
    bool idle(double now) {
        if (!replacing_) {
            if (!alive_.expired(ps_, now)) return false;
            begin_replacement();
            return true;
        }
        if (!spare_.is_valid()) return true;
        if (spare_waiting_ > 0) {
            if (now - spare_sent_ < alive_.bound()) return false;
            drop_spare();  // its subscription went unanswered too
            return true;
        }
        if (now - spare_confirmed_ >= grace_) take_spare();
        return false;
    }

    // Judged dead with another connection to the same server.
    void begin_replacement() {
        if (replacing_) return;
        replacing_ = true;
        silent_since_ = alive_.ping_sent() >= 0 ? alive_.ping_sent() : monotonic_seconds();
        grace_ = unacknowledged(ps_) ? GRACE_DROPPING : GRACE_ACKNOWLEDGED;
    }

    bool attempt_due() const { return replacing_ && !spare_.is_valid(); }

    // Opens a spare and subscribes it to the set in one command; false when
    // it connected but went unanswered, as the old one did. When no
    // connection can be made, the client's error is raised so that the
    // warning names it. Either way the old one stays and the next idle()
    // tries again.
    bool attempt() {
        drop_spare();
        nb::tuple names = nb::borrow<nb::tuple>(steal_or_throw(PySequence_Tuple(wanted_.ptr())));
        nb::object spare;
        try {
            try {
                spare = subscribed(client_.attr("pubsub")(), names);
            } catch (nb::python_error& err) {
                if (!err.matches(max_connections_error())) throw;
                // the silent connection may hold the capped pool's last slot
                spare = subscribed(pool_of_one(client_).attr("pubsub")(), names);
            }
        } catch (nb::python_error& err) {
            if (!unanswered(err)) throw;
            return false;
        }
        spare_ = spare;
        spare_get_ = spare.attr("get_message");
        spare_waiting_ = nb::len(names);
        spare_sent_ = monotonic_seconds();
        spare_confirmed_ = spare_waiting_ == 0 ? spare_sent_ : -1;
        spare_buffer_ = nb::list();
        return true;
    }

    // How long a read may wait before idle() has something to do.
    double due_in(double now) const {
        if (!replacing_) return alive_.due_in(now);
        if (!spare_.is_valid()) return 0;
        double at = spare_waiting_ > 0 ? spare_sent_ + alive_.bound() : spare_confirmed_ + grace_;
        return std::max(0.0, at - now);
    }

    bool heard_since(double t) { return alive_.heard_since(ps_, t); }
    double ping_sent() const { return alive_.ping_sent(); }
    double bound() const { return alive_.bound(); }
    bool replacing() const { return replacing_; }

    // Waits until one of the subscriptions may have something to read, or
    // `timeout` seconds have passed: whatever comes first ends the wait.
    static void wait_any(std::initializer_list<Subscription*> subs, double timeout) {
        std::vector<pollfd> fds;
        for (Subscription* s : subs)
            if (s->ready_now() || !s->add_fds(fds)) return;
        if (fds.empty() || timeout <= 0) return;
        int ms = static_cast<int>(std::ceil(timeout * 1000));
        nb::gil_scoped_release unlocked;
        ::poll(fds.data(), fds.size(), ms);
    }

private:
    static nb::handle redis_error() {
        static nb::handle e = import_attr("redis.exceptions", "RedisError").release();
        return e;
    }

    static nb::handle max_connections_error() {
        static nb::handle e = import_attr("redis.exceptions", "MaxConnectionsError").release();
        return e;
    }

    // A time-out on a connection that was made: its handshake went
    // unanswered, which is the silence already warned about.
    static bool unanswered(nb::python_error& err) {
        static nb::handle timeout_error = import_attr("redis.exceptions", "TimeoutError").release();
        if (!err.matches(timeout_error)) return false;
        nb::str text(err.value());
        return PyUnicode_CompareWithASCIIString(text.ptr(), "Timeout connecting to server") != 0;
    }

    // `ps` subscribed to `names`; a handle that failed to is closed at once,
    // so that failed attempts hold no socket.
    static nb::object subscribed(nb::object ps, nb::handle names) {
        try {
            if (nb::len(names) > 0) steal_or_throw(PyObject_Call(ps.attr("subscribe").ptr(), names.ptr(), nullptr));
        } catch (nb::python_error& err) {
            if (!err.matches(redis_error())) throw;
            close_quietly(ps);
            throw;
        }
        return ps;
    }

    // A client on a pool of its own with the same connection settings as
    // `client`'s: whatever the URL set (password, user, TLS, database,
    // time-outs, protocol) holds for its one connection.
    static nb::object pool_of_one(nb::handle client) {
        static nb::handle redis_cls = import_attr("redis", "Redis").release();
        nb::object pool = client.attr("connection_pool");
        nb::dict kwargs = nb::borrow<nb::dict>(steal_or_throw(PyDict_Copy(pool.attr("connection_kwargs").ptr())));
        kwargs["connection_class"] = pool.attr("connection_class");
        kwargs["max_connections"] = 1;
        nb::object own = steal_or_throw(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(pool.ptr())), nb::tuple().ptr(), kwargs.ptr()));
        return redis_cls(nb::arg("connection_pool") = own);
    }

    static void close_quietly(nb::handle ps) {
        try {
            ps.attr("close")();
        } catch (nb::python_error& err) {
            if (!err.matches(redis_error())) throw;
        }
    }

    void set_main(nb::object ps) {
        ps_ = std::move(ps);
        get_message_ = ps_.attr("get_message");
    }

    // The name redis-py lists a channel under.
    static nb::object listed_key(nb::handle ps, nb::handle name) {
        nb::object encoder = ps.attr("encoder");
        return encoder.attr("decode")(encoder.attr("encode")(name));
    }

    // redis-py forgets a channel only once it reads the confirmation, and
    // subscribes anew all it lists when it reconnects: forgotten first.
    static void send(nb::handle ps, nb::handle name, bool add) {
        static nb::handle s_subscribe = nb::str("subscribe").release();
        static nb::handle s_unsubscribe = nb::str("unsubscribe").release();
        if (!add) {
            nb::object listed = ps.attr("channels");
            listed.attr("pop")(listed_key(ps, name), nb::none());
        }
        ps.attr(add ? s_subscribe : s_unsubscribe)(name);
    }

    void change(nb::handle channels, bool add) {
        // the first command connects the handle: its settings are known then
        bool fresh = ps_.attr("connection").is_none();
        bool sent = false;
        for (nb::handle name : channels) {
            if (contains(wanted_, name) == add) continue;
            if (add) wanted_[name] = nb::none();
            else if (PyDict_DelItem(wanted_.ptr(), name.ptr()) < 0) throw nb::python_error();
            sent = true;
            send(ps_, name, add);
            if (spare_.is_valid()) spare_change(name, add);
        }
        if (fresh && sent) alive_.reset(ps_);
        if (sent) alive_.sent(monotonic_seconds());
    }

    void spare_change(nb::handle name, bool add) {
        try {
            send(spare_, name, add);
            if (spare_confirmed_ < 0) ++spare_waiting_;
        } catch (nb::python_error& err) {
            if (!err.matches(redis_error())) throw;
            drop_spare();
        }
    }

    // The handle's channels made the set's, after a reconnection.
    void resync() {
        nb::dict keys;
        for (auto [name, unused] : wanted_) keys[listed_key(ps_, name)] = name;
        nb::object listed = ps_.attr("channels");
        nb::list stale;
        for (nb::handle key : listed)
            if (!contains(keys, key)) stale.append(key);
        bool sent = false;
        for (nb::handle key : stale) {
            sent = true;
            send(ps_, key, false);
        }
        for (auto [key, name] : keys)
            if (!contains(listed, key)) {
                sent = true;
                send(ps_, name, true);
            }
        if (sent) alive_.sent(monotonic_seconds());
    }

    // The next message in the queue or on the handles, waiting up to
    // `timeout` on the main handle alone (0 while replacing).
    nb::object take(double timeout) {
        if (queue_pos_ < static_cast<size_t>(PyList_GET_SIZE(queue_.ptr()))) {
            nb::object m = nb::borrow(PyList_GET_ITEM(queue_.ptr(), queue_pos_++));
            if (queue_pos_ == static_cast<size_t>(PyList_GET_SIZE(queue_.ptr()))) {
                queue_ = nb::list();
                queue_pos_ = 0;
            }
            return m;
        }
        if (resync_due_) {
            resync();
            resync_due_ = false;
        }
        if (!replacing_) return read(get_message_, timeout, alive_);
        return take_replacing();
    }

    // While replacing: the old handle first, since anything it says keeps
    // it; then the spare, whose messages wait until it is taken.
    nb::object take_replacing() {
        nb::object m;
        try {
            m = read(get_message_, 0, alive_);
        } catch (nb::python_error& err) {
            if (!err.matches(redis_error()) || !spare_.is_valid()) throw;
            take_spare();
            return take(0);
        }
        if (m.is_valid() || alive_.heard_since(ps_, silent_since_)) {
            keep_old();
            return m;
        }
        if (!spare_.is_valid()) return nb::object();
        try {
            for (;;) {
                nb::object s = read_one(spare_get_, 0, alive_.health_checks());
                if (!s.is_valid()) break;
                if (is_data(s)) spare_buffer_.append(s);
                else if (!is_pong(s) && spare_waiting_ > 0 && --spare_waiting_ == 0)
                    spare_confirmed_ = monotonic_seconds();
            }
        } catch (nb::python_error& err) {
            if (!err.matches(redis_error())) throw;
            drop_spare();
        }
        return nb::object();
    }

    // The next published message of a handle: what else comes is heard and
    // passed over, within the time left of `timeout`.
    static nb::object read(nb::handle get_message, double timeout, Liveness& alive) {
        double until = timeout > 0 ? monotonic_seconds() + timeout : 0;
        for (;;) {
            nb::object m = read_one(get_message, timeout, alive.health_checks());
            if (!m.is_valid()) return m;
            alive.heard(monotonic_seconds());
            if (is_data(m)) return m;
            if (timeout > 0) timeout = std::max(0.0, until - monotonic_seconds());
        }
    }

    // get_message(timeout=t), confirmations included; with health checks
    // on, an answer to one that redis-py swallows is read past too.
    static nb::object read_one(nb::handle get_message, double timeout, bool health_checks) {
        static nb::handle names = nb::make_tuple("timeout").release();
        nb::float_ t(timeout);
        PyObject* args[] = {nullptr, t.ptr()};
        nb::handle ps;
        if (health_checks && PyMethod_Check(get_message.ptr())) ps = PyMethod_GET_SELF(get_message.ptr());
        for (;;) {
            double before = ps.is_valid() ? next_health_check(ps) : 0;
            HeldCheck held(ps);
            nb::object m = steal_or_throw(
                PyObject_Vectorcall(get_message.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
            held.release();
            if (!m.is_none()) return m;
            if (!ps.is_valid() || next_health_check(ps) == before) return nb::object();
        }
    }

    // redis-py sends a health check whenever a read begins after its time,
    // until the answer is read; a read that does not wait for the answer
    // would send one more at each read meanwhile. While an answer is owed,
    // the check's time is held back for the read and put back after it,
    // unless the read moved it on.
    class HeldCheck {
    public:
        explicit HeldCheck(nb::handle ps) {
            static nb::handle counter = nb::str("health_check_response_counter").release();
            if (!ps.is_valid() || nb::cast<long>(ps.attr(counter)) <= 0) return;
            conn_ = ps.attr("connection");
            if (conn_.is_none()) return;
            saved_ = conn_.attr(key());
            conn_.attr(key()) = held();
        }
        ~HeldCheck() {
            try {
                release();
            } catch (...) {
            }
        }
        void release() {
            if (!saved_.is_valid()) return;
            nb::object now = conn_.attr(key());
            if (now.equal(held())) conn_.attr(key()) = saved_;
            saved_ = nb::object();
        }

    private:
        static nb::handle key() {
            static nb::handle k = nb::str("next_health_check").release();
            return k;
        }
        static nb::handle held() {
            static nb::handle h = nb::float_(1e300).release();
            return h;
        }
        nb::object conn_, saved_;
    };

    // When the handle's connection last read anything, as redis-py keeps it
    // with health checks on (0 without).
    static double next_health_check(nb::handle ps) {
        nb::object conn = ps.attr("connection");
        if (conn.is_none()) return 0;
        nb::object at = conn.attr("next_health_check");
        return PyFloat_Check(at.ptr()) || PyLong_Check(at.ptr()) ? nb::cast<double>(at) : 0;
    }

    static bool is_data(nb::handle m) {
        static nb::handle type_key = nb::str("type").release();
        nb::object type = find_item(m, type_key);
        return type.is_valid() && PyUnicode_Check(type.ptr()) &&
               (PyUnicode_CompareWithASCIIString(type.ptr(), "message") == 0 ||
                PyUnicode_CompareWithASCIIString(type.ptr(), "pmessage") == 0);
    }

    // Whether what was sent on the handle still waits for the peer's
    // acknowledgement: the path drops packets rather than a hop answering.
    static bool unacknowledged(nb::handle ps) {
        int fd = socket_fd(ps);
        int queued = 0;
        return fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
    }

    static int socket_fd(nb::handle ps) {
        if (!ps.is_valid()) return -1;
        nb::object conn = ps.attr("connection");
        if (conn.is_none()) return -1;
        nb::object sock = conn.attr("_sock");
        if (sock.is_none()) return -1;
        return nb::cast<int>(sock.attr("fileno")());
    }

    // Something to hand out or do without waiting.
    bool ready_now() const {
        return queue_pos_ < static_cast<size_t>(PyList_GET_SIZE(queue_.ptr())) || resync_due_ || attempt_due();
    }

    // False when a handle has no socket yet: the read makes it.
    bool add_fds(std::vector<pollfd>& fds) const {
        for (nb::handle ps : {nb::handle(ps_), nb::handle(spare_)}) {
            if (!ps.is_valid()) continue;
            int fd = socket_fd(ps);
            if (fd < 0) return false;
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        return true;
    }

    void keep_old() {
        drop_spare();
        replacing_ = false;
        alive_.reset(ps_);
    }

    void drop_spare() {
        if (spare_.is_valid()) close_quietly(spare_);
        spare_ = spare_get_ = nb::object();
        spare_buffer_ = nb::list();
    }

    // The old handle is given up; what the spare holds is handed out first.
    void take_spare() {
        close_quietly(ps_);
        set_main(spare_);
        queue_ = spare_buffer_;
        queue_pos_ = 0;
        bool waiting = spare_waiting_ > 0;
        spare_ = spare_get_ = nb::object();
        spare_buffer_ = nb::list();
        replacing_ = false;
        resync_due_ = true;
        alive_.reset(ps_);
        if (waiting) alive_.sent(spare_sent_);
    }

    nb::object client_;
    nb::dict wanted_;  // channel name -> None, in the order subscribed
    nb::object ps_, get_message_;
    Liveness alive_;
    nb::list queue_;  // what a taken spare held, handed out before anything else
    size_t queue_pos_ = 0;
    bool resync_due_ = false;

    bool replacing_ = false;
    double silent_since_ = 0;  // the old one speaking at or after this keeps it
    double grace_ = GRACE_ACKNOWLEDGED;
    nb::object spare_, spare_get_;
    nb::list spare_buffer_;
    size_t spare_waiting_ = 0;  // confirmations still to come
    double spare_sent_ = 0, spare_confirmed_ = -1;
};

}  // namespace morvane
