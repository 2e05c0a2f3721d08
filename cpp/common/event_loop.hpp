// The machinery both live pacers share: a step machine iterated like the
// generator the host expects, which reconnects after a Redis error.
#pragma once

#include "common/clock_words.hpp"
#include "common/py_util.hpp"

#include <nanobind/nanobind.h>

#include <utility>

namespace morvane {

namespace nb = nanobind;

// `Loop` declares `enum class Step` with Start, Connect and Finished, and
// defines start() (run at the first request, leaves the step at Connect),
// step() (runs the current step; returns the event to yield, or an invalid
// object to go on), resume_step() (where to go on after a Redis error: the
// failed step while its handles still hold their subscriptions, else
// Connect, having dropped them), before_pause() (run after the warning) and
// release() (drops the loop's connections and batches). Nothing runs before
// the first request, and once an error has escaped the loop is finished and,
// like an ended generator, holds no connection.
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

    // For the collector: a pacer may keep its own loop, which refers back to it.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(pacer_.ptr());
        Py_VISIT(frequency_.ptr());
        Py_VISIT(module_.ptr());
        Py_VISIT(redis_error_.ptr());
        return 0;
    }

    // Ends the loop as an escaped error does, dropping what it holds.
    void clear() {
        step_ = Step::Finished;
        static_cast<Loop&>(*this).release();
        pacer_ = nb::none();
        frequency_ = nb::none();
        module_ = nb::none();
        redis_error_ = nb::none();
    }

protected:
    void skip_unreadable(const char* kind, nb::handle what, nb::python_error& err) {
        nb::object shown = nb::repr(what);
        if (nb::len(shown) > 200) shown = shown[nb::slice(nb::none(), nb::int_(200), nb::none())] + nb::str("...");
        nb::object text = nb::str("unreadable {} message skipped: {} ({})").attr("format")(kind, shown, err.value());
        pacer_.attr("_logger").attr("warn")(text);
    }

    // A stray publisher must not stop the run: a payload that is not UTF-8 is
    // skipped with a warning on the pacer's logger (false, `text` untouched).
    bool decode_or_skip(const char* kind, nb::handle data, nb::object& text) {
        static nb::handle decode_name = nb::str("decode").release();
        static nb::handle utf8 = nb::str("utf-8").release();
        try {
            PyObject* raw = data.ptr();
            if (PyBytes_CheckExact(raw))
                text = steal_or_throw(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), nullptr));
            else
                text = data.attr(decode_name)(utf8);
            return true;
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_UnicodeDecodeError)) throw;
            skip_unreadable(kind, data, err);
            return false;
        }
    }

    // Judges the clock messages of a batch before the filter does, so that no
    // message can end the run: one whose datetime word the parser cannot read
    // or the host cannot place is skipped with a warning; a RuntimeError marks
    // it invalid, and it goes silently, as the filter would drop it. Texts
    // that are not two words with a known name are left to the filter. The
    // judgements stay in the pass memo for the filter and the handling.
    template <typename Lookup>
    nb::list screen_clock(nb::handle batch, nb::handle names, nb::handle parse, Lookup&& lookup) {
        static nb::handle split = nb::str("split").release();
        nb::list kept;
        for (nb::handle text : batch) {
            nb::object words = text.attr(split)();
            if (nb::len(words) == 2 && contains(names, words[0])) {
                try {
                    memo_.trading_dt(memo_.calendar_dt(words[1], parse), lookup);
                } catch (nb::python_error& err) {
                    if (!err.matches(PyExc_Exception)) throw;
                    if (!err.matches(PyExc_RuntimeError)) skip_unreadable("clock", text, err);
                    continue;
                }
            }
            kept.append(text);
        }
        return kept;
    }

    void sleep_for(nb::handle seconds) { module_.attr("time").attr("sleep")(seconds); }

    nb::object pacer_;
    nb::object frequency_;
    Step step_ = Step::Start;
    PassMemo memo_;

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

    // Warn and pause, then go on. redis-py reconnects and re-subscribes a
    // handle whose connection broke, and what the server accepts for it in
    // the meantime waits on it, so a handle that holds its subscriptions is
    // kept: dropping it would lose those messages.
    void recover(nb::python_error& err) {
        Loop& loop = static_cast<Loop&>(*this);
        pacer_.attr("_logger").attr("warn")(nb::str("redis error: {}").attr("format")(err.value()));
        loop.before_pause();
        sleep_for(nb::int_(3));
        step_ = loop.resume_step();
    }

    nb::object module_;
    nb::object redis_error_;
};

template <typename Loop>
int event_loop_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<Loop>(self)->traverse(visit, arg);
}

template <typename Loop>
int event_loop_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Loop>(self)->clear();
    return 0;
}

// Registers the loop type as a Python iterator the collector sees through.
template <typename Loop>
void bind_event_loop(nb::module_& m, const char* name) {
    static PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(event_loop_traverse<Loop>)},
                                  {Py_tp_clear, reinterpret_cast<void*>(event_loop_clear<Loop>)},
                                  {0, nullptr}};
    nb::class_<Loop>(m, name, nb::type_slots(slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](Loop& loop) { return loop.next(); });
}

}  // namespace morvane
