// Live quote cache: today's bars, ticks, snapshots and settlement prices that
// the feeder keeps in Redis, read over a client that resends a failed command
// once on a fresh connection.
#include "common/py_class.hpp"
#include "common/py_util.hpp"

#include <Python.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using morvane::call_method;
using morvane::intern;
using morvane::steal_or_throw;

// ---------------------------------------------------------------- module state
// Interned names and the few callables of the hot paths, taken once at import
// and kept for the life of the process.
struct State {
    PyObject* connection_pool;
    PyObject* get_connection;
    PyObject* send_command;
    PyObject* parse_response;
    PyObject* disconnect;
    PyObject* release;
    PyObject* redis_attr;
    PyObject* lindex;
    PyObject* lrange;
    PyObject* get;
    PyObject* hget;
    PyObject* tick_prefix;
    PyObject* snapshot_prefix;
    PyObject* settlement;
    PyObject* minus_one;
    PyObject* json_loads;     // simplejson.loads
    PyObject* redis_error;    // redis.exceptions.RedisError
    PyObject* nan;            // numpy.nan
    PyObject* quote_cache_cls;
    PyObject* redis_cls;      // this module's Redis
    PyObject* book_keys[4][2];
};
State S;

nb::object call_method(nb::handle self, PyObject* name) {
    PyObject* argv[] = {self.ptr()};
    return steal_or_throw(PyObject_VectorcallMethod(name, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------- decoding
// Strict UTF-8, then simplejson's loads with its default options.
nb::object decode_record(PyObject* raw) {
    PyObject* text;
    if (PyBytes_CheckExact(raw)) {
        text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), "strict");
    } else {
        // Other replies must offer a buffer, as bytearray and memoryview do; str has none and
        // raises TypeError, which is why QuoteCache_init insists on raw replies.
        Py_buffer view;
        if (PyObject_GetBuffer(raw, &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
        text = PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "strict");
        PyBuffer_Release(&view);
    }
    nb::object s = steal_or_throw(text);
    // The spare first slot backs PY_VECTORCALL_ARGUMENTS_OFFSET: the callee may briefly write self
    // there instead of copying the arguments.
    PyObject* argv[] = {nullptr, s.ptr()};
    return steal_or_throw(PyObject_Vectorcall(S.json_loads, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A None reply becomes an empty list; one record that fails to decode fails the whole call instead
// of being skipped.
nb::object decode_list(nb::handle reply) {
    if (reply.is_none()) return nb::list();
    PyObject* seq = PySequence_Fast(reply.ptr(), "list reply expected");
    nb::object items = steal_or_throw(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** elems = PySequence_Fast_ITEMS(seq);
    nb::object out = steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // SET_ITEM takes over the reference, hence release(). If decode_record throws midway, the
        // list is freed with null slots, which its deallocation allows.
        PyList_SET_ITEM(out.ptr(), i, decode_record(elems[i]).release().ptr());
    }
    return out;
}

// ---------------------------------------------------------------- Redis
// A failure of the sending and one of the reading count alike: the connection
// is dropped and the command resent once on the same connection object, which
// reconnects on send.
bool is_retryable(nb::python_error& e) {
    // redis-py derives its connection and timeout errors from RedisError, not from the built-in
    // types, so both families are listed. An error reply from the server is therefore resent too.
    return e.matches(PyExc_ConnectionError) || e.matches(PyExc_TimeoutError) || e.matches(S.redis_error);
}

// One round trip: send_command(*args) on the connection, then parse_response(conn, command_name,
// **options) on the client. Taking and releasing the connection is left to Redis_execute_command,
// so that two tries can share it.
nb::object attempt(nb::handle self, nb::handle conn, nb::handle args, nb::handle command_name, nb::handle options) {
    nb::object send = steal_or_throw(PyObject_GetAttr(conn.ptr(), S.send_command));
    steal_or_throw(PyObject_Call(send.ptr(), args.ptr(), nullptr));
    nb::object parse = steal_or_throw(PyObject_GetAttr(self.ptr(), S.parse_response));
    PyObject* argv[] = {nullptr, conn.ptr(), command_name.ptr()};
    PyObject* kw = PyDict_GET_SIZE(options.ptr()) ? options.ptr() : nullptr;
    return steal_or_throw(PyObject_VectorcallDict(parse.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
}

// Gives the connection back while `pending` is on its way out; an error of
// the release itself replaces it, chained as Python's finally would.
void release_during(nb::handle pool, nb::handle conn, nb::python_error& pending) {
    try {
        PyObject* argv[] = {pool.ptr(), conn.ptr()};
        call_method(S.release, argv);
    } catch (nb::python_error& failed) {
        // SetContext steals a reference and value() merely lends one, hence inc_ref.
        PyException_SetContext(failed.value().ptr(), pending.value().inc_ref().ptr());
        throw;
    }
}

// Takes one connection and hands it back on both success and failure. If the socket has dropped,
// the first attempt throws, disconnect discards the dead socket, and the second attempt reconnects
// and supplies the reply. redis-py's command methods such as lindex and get run through this
// override, so they gain the resend.
nb::object Redis_execute_command(nb::handle self, nb::args args, nb::kwargs options) {
    nb::object pool = steal_or_throw(PyObject_GetAttr(self.ptr(), S.connection_pool));
    // Tested before a connection is taken, so this error has nothing to give back.
    if (args.size() == 0) throw nb::index_error("tuple index out of range");
    nb::handle command_name = args[0];
    nb::object conn = call_method(pool, S.get_connection);
    nb::object reply;
    try {
        reply = attempt(self, conn, args, command_name, options);
    } catch (nb::python_error& first) {
        // KeyboardInterrupt, for one, matches none of the retryable types and leaves after a
        // single attempt.
        if (!is_retryable(first)) {
            release_during(pool, conn, first);
            throw;
        }
        // disconnect is inside the try so that its failure also returns the connection. A second
        // failure ends the call whatever its type.
        try {
            call_method(conn, S.disconnect);
            reply = attempt(self, conn, args, command_name, options);
        } catch (nb::python_error& second) {
            release_during(pool, conn, second);
            throw;
        }
    }
    // Outside the try blocks, so a failing release is not taken for a failed command and resent.
    PyObject* argv[] = {pool.ptr(), conn.ptr()};
    call_method(S.release, argv);
    return reply;
}

// ---------------------------------------------------------------- QuoteCache
nb::object client_of(nb::handle self) {
    return steal_or_throw(PyObject_GetAttr(self.ptr(), S.redis_attr));
}

// Turns a count into an offset from the list's end, where -1 is the last entry; None raises
// TypeError.
nb::object negated(nb::handle count) {
    return steal_or_throw(PyNumber_Negative(count.ptr()));
}

void QuoteCache_init(nb::handle self, nb::handle redis_url) {
    // This module's Redis, not the library's own, so that reads get the resend. from_url opens no
    // connection: an unreachable server shows at the first read.
    nb::object client = nb::handle(S.redis_cls).attr("from_url")(redis_url);
    // Ask the client's own encoder: the URL hands the option over as text,
    // so even "decode_responses=False" turns decoding on.
    nb::object encoder = client.attr("connection_pool").attr("get_encoder")();
    int decodes = PyObject_IsTrue(encoder.attr("decode_responses").ptr());
    if (decodes < 0) throw nb::python_error();
    if (decodes)
        throw nb::value_error(
            "QuoteCache reads raw replies and decodes them itself, but this redis_url "
            "makes the client decode replies: remove decode_responses from it");
    self.attr("_redis") = client;
}

nb::object QuoteCache_get_current_bar(nb::handle self, nb::handle order_book_id) {
    nb::object client = client_of(self);
    PyObject* argv[] = {client.ptr(), order_book_id.ptr(), S.minus_one};
    nb::object raw = call_method(S.lindex, argv);
    if (raw.is_none()) return nb::none();
    return decode_record(raw.ptr());
}

nb::object QuoteCache_get_settle_price(nb::handle self, nb::handle order_book_id) {
    nb::object client = client_of(self);
    PyObject* argv[] = {client.ptr(), S.settlement, order_book_id.ptr()};
    nb::object raw = call_method(S.hget, argv);
    // NaN keeps the result a float where the other single reads give None; it is unequal to
    // itself, so test it with isnan.
    if (raw.is_none()) return nb::borrow(S.nan);
    // float() parses bytes directly, so b"12.5" becomes 12.5; bytes that are not a number raise
    // ValueError.
    return steal_or_throw(PyNumber_Float(raw.ptr()));
}

// Shared by bars and ticks, which differ in the key. A count of 5 sends LRANGE key -5 -1 and
// returns the last five records in list order, or fewer if the list is shorter.
nb::object read_list(nb::handle self, nb::handle key, nb::handle count) {
    nb::object client = client_of(self);
    nb::object start = negated(count);
    PyObject* argv[] = {client.ptr(), key.ptr(), start.ptr(), S.minus_one};
    return decode_list(call_method(S.lrange, argv));
}

nb::object QuoteCache_history(nb::handle self, nb::handle order_book_id, nb::handle bar_count) {
    return read_list(self, order_book_id, bar_count);
}

// The feeder may write the order book under the singular names; the primary
// ones are filled from them only when missing.
void ensure_book_keys(nb::handle record) {
    if (!PyDict_Check(record.ptr()))
        throw nb::type_error("snapshot record is not a JSON object");
    PyObject* d = record.ptr();
    for (auto& pair : S.book_keys) {
        // Presence counts, not content: an asks that is null or empty stays.
        int has = PyDict_Contains(d, pair[0]);
        if (has < 0) throw nb::python_error();
        if (has) continue;
        PyObject* alt = PyDict_GetItemWithError(d, pair[1]);
        if (!alt && PyErr_Occurred()) throw nb::python_error();
        // If ask exists, asks becomes a second name for the same object, not a copy; with neither,
        // it is a new empty list, so the four primary names are present afterwards.
        nb::object value = alt ? nb::borrow(alt) : steal_or_throw(PyList_New(0));
        if (PyDict_SetItem(d, pair[0], value.ptr()) < 0) throw nb::python_error();
    }
}

nb::object QuoteCache_get_snapshot(nb::handle self, nb::handle order_book_id) {
    // Read from the class, so an override on a subclass or instance is not seen; history_ticks
    // goes through self and does see one.
    nb::object prefix = steal_or_throw(PyObject_GetAttr(S.quote_cache_cls, S.snapshot_prefix));
    nb::object key = steal_or_throw(PyNumber_Add(prefix.ptr(), order_book_id.ptr()));
    nb::object client = client_of(self);
    PyObject* argv[] = {client.ptr(), key.ptr()};
    nb::object raw = call_method(S.get, argv);
    if (raw.is_none()) return nb::none();
    nb::object record = decode_record(raw.ptr());
    ensure_book_keys(record);
    return record;
}

nb::object QuoteCache_history_ticks(nb::handle self, nb::handle order_book_id, nb::handle count) {
    nb::object prefix = steal_or_throw(PyObject_GetAttr(self.ptr(), S.tick_prefix));
    // 000001.XSHE gives tick_000001.XSHE; bars lie under the bare identifier, so the prefix keeps
    // the two lists apart.
    nb::object key = steal_or_throw(PyNumber_Add(prefix.ptr(), order_book_id.ptr()));
    return read_list(self, key, count);
}

void init_state(nb::module_& m) {
    S.connection_pool = intern("connection_pool");
    S.get_connection = intern("get_connection");
    S.send_command = intern("send_command");
    S.parse_response = intern("parse_response");
    S.disconnect = intern("disconnect");
    S.release = intern("release");
    S.redis_attr = intern("_redis");
    S.lindex = intern("lindex");
    S.lrange = intern("lrange");
    S.get = intern("get");
    S.hget = intern("hget");
    S.tick_prefix = intern("tick_prefix");
    S.snapshot_prefix = intern("snapshot_prefix");
    S.settlement = intern("settlement");
    S.minus_one = PyLong_FromLong(-1);
    const char* pairs[4][2] = {{"asks", "ask"}, {"bids", "bid"}, {"ask_vols", "ask_vol"}, {"bid_vols", "bid_vol"}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) S.book_keys[i][j] = intern(pairs[i][j]);
    // Read from module attributes, so json, redis and np must be set before init_state runs.
    // release() keeps the reference for good.
    S.json_loads = nb::object(m.attr("json").attr("loads")).release().ptr();
    S.redis_error = nb::object(m.attr("redis").attr("exceptions").attr("RedisError")).release().ptr();
    S.nan = nb::object(m.attr("np").attr("nan")).release().ptr();
}

}  // namespace

NB_MODULE(quote_cache, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("json") = nb::module_::import_("simplejson");
    nb::module_ redis = nb::module_::import_("redis");
    nb::module_::import_("redis.client");
    // Ensures that redis.exceptions is loaded when init_state reads RedisError from it.
    nb::module_::import_("redis.exceptions");
    m.attr("redis") = redis;
    init_state(m);

    // Inherits the library's commands and replaces execute_command; it must be in place before a
    // QuoteCache is built, as the constructor calls its from_url.
    S.redis_cls = morvane::PyClass(m, "Redis", nb::make_tuple(redis.attr("client").attr("Redis")),
                     "Redis client that resends a failed command once on a fresh connection.")
        .method("execute_command", &Redis_execute_command)
        .finish().release().ptr();

    nb::object cache = morvane::PyClass(m, "QuoteCache", nb::tuple(),
                                        "Read access to the live quotes that the feeder keeps in Redis.")
        .attr("snapshot_prefix", "snapshot:")
        .attr("tick_prefix", "tick_")
        .init(&QuoteCache_init, "redis_url"_a.none())
        .method("get_current_bar", &QuoteCache_get_current_bar, "order_book_id"_a.none())
        .method("get_settle_price", &QuoteCache_get_settle_price, "order_book_id"_a.none())
        .method("history", &QuoteCache_history, "order_book_id"_a.none(), "bar_count"_a.none())
        .method("get_snapshot", &QuoteCache_get_snapshot, "order_book_id"_a.none())
        .method("history_ticks", &QuoteCache_history_ticks, "order_book_id"_a.none(), "count"_a.none())
        .finish();
    S.quote_cache_cls = cache.release().ptr();
}
