// The machinery both live pacers share: a step machine iterated like the
// generator the host expects, which reconnects after a Redis error.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace morvane {

namespace nb = nanobind;

// `Loop` declares `enum class Step` with Start, Connect and Finished, and
// defines start() (run at the first request, leaves the step at Connect),
// step() (runs the current step; returns the event to yield, or an invalid
// object to go on) and release() (drops the loop's connections and batches).
// Nothing runs before the first request, and once an error has escaped the
// loop is finished and, like an ended generator, holds no connection.
template <typename Loop, typename Step>
class EventLoop {
public:
    // `module` is the pacer's module, whose `time` is looked up at each sleep.
    EventLoop(nb::object pacer, nb::object frequency, nb::handle module, nb::handle redis_error)
        : pacer_(std::move(pacer)),
          frequency_(std::move(frequency)),
          module_(nb::borrow(module)),
          redis_error_(nb::borrow(redis_error)) {}

    nb::object next() {
        if (step_ == Step::Finished) throw nb::stop_iteration();
        try {
            return advance();
        } catch (...) {
            step_ = Step::Finished;
            static_cast<Loop&>(*this).release();
            throw;
        }
    }

protected:
    void skip_unreadable(const char* kind, nb::handle what, nb::python_error& err) {
        nb::object text = nb::str("unreadable {} message skipped: {!r} ({})").attr("format")(kind, what, err.value());
        pacer_.attr("_logger").attr("warn")(text);
    }

    // A stray publisher must not stop the run: a payload that is not UTF-8 is
    // skipped with a warning on the pacer's logger (false, `text` untouched).
    bool decode_or_skip(const char* kind, nb::handle data, nb::object& text) {
        static nb::handle decode_name = nb::str("decode").release();
        static nb::handle utf8 = nb::str("utf-8").release();
        try {
            text = data.attr(decode_name)(utf8);
            return true;
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_UnicodeDecodeError)) throw;
            skip_unreadable(kind, data, err);
            return false;
        }
    }

    // Runs parse() on a clock message's datetime word. A RuntimeError makes the
    // message one the filter drops silently; any other error makes it
    // unreadable: skipped with a warning (false).
    template <typename Parse>
    bool clock_readable(nb::handle text, Parse&& parse) {
        try {
            parse();
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_Exception)) throw;
            if (!err.matches(PyExc_RuntimeError)) {
                skip_unreadable("clock", text, err);
                return false;
            }
        }
        return true;
    }

    void sleep_for(nb::handle seconds) { module_.attr("time").attr("sleep")(seconds); }

    nb::object pacer_;
    nb::object frequency_;
    Step step_ = Step::Start;

private:
    nb::object advance() {
        Loop& loop = static_cast<Loop&>(*this);
        if (step_ == Step::Start) loop.start();
        for (;;) {
            try {
                nb::object event = loop.step();
                if (event.is_valid()) return event;
            } catch (nb::python_error& err) {
                if (!err.matches(redis_error_)) throw;
                recover(err);
            }
        }
    }

    // A Redis error drops the connection: warn, pause, and subscribe anew.
    void recover(nb::python_error& err) {
        pacer_.attr("_logger").attr("warn")(nb::str("redis error: {}").attr("format")(err.value()));
        sleep_for(nb::int_(3));
        step_ = Step::Connect;
    }

    nb::object module_;
    nb::object redis_error_;
};

// Registers the loop type as a Python iterator.
template <typename Loop>
void bind_event_loop(nb::module_& m, const char* name) {
    nb::class_<Loop>(m, name)
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](Loop& loop) { return loop.next(); });
}

}  // namespace morvane
