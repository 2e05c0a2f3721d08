// A small module that exercises the Python-class builder; used by the tests.
#include "common/py_class.hpp"

#include <stdexcept>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void Probe_init(nb::handle self, nb::object value) {
    nb::int_ zero(0);
    // Only ints, with bool and other subclasses, are tested; -1.5 or a string is stored unchecked.
    // Comparing as Python objects keeps an int of any size from overflowing.
    if (PyLong_Check(value.ptr()) && PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT) == 1)
        throw std::invalid_argument("negative value");
    self.attr("value") = value;
    // Probe_square reads this counter before adding to it, so it has to exist from construction
    // on.
    self.attr("calls") = 0;
}

nb::object Probe_describe(nb::handle self) {
    return nb::str("probe({})").attr("format")(self.attr("value"));
}

nb::object Probe_square(nb::handle self, nb::object x) {
    // Counted before the checks, so a run that returns None or throws on a negative still adds
    // one.
    self.attr("calls") = self.attr("calls") + nb::int_(1);
    if (x.is_none()) return nb::none();
    // The cast serves the sign test alone and limits x to the 64-bit range; the product is a
    // Python int, so 2**62 still squares exactly.
    if (nb::cast<long long>(x) < 0) throw nb::value_error("negative");
    return x * x;
}

nb::object Probe_scaled(nb::handle self, nb::object x, long factor) {
    if (factor == 0) throw std::invalid_argument("factor 0");
    return x * nb::int_(factor);
}

nb::object Probe_doubled(nb::handle self) { return self.attr("value") * nb::int_(2); }

// Floor division rounds down, so an odd value does not read back: setting 7 stores 3 and doubled
// gives 6, setting -7 stores -4 and gives -8.
void Probe_set_doubled(nb::handle self, nb::object v) { self.attr("value") = v.floor_div(nb::int_(2)); }

nb::object Probe_twice(nb::object x) { return x * nb::int_(2); }

nb::object Probe_kind_of(nb::handle cls) { return cls.attr("kind"); }

// Left to nanobind: it takes any arguments.
size_t Probe_count(nb::handle self, nb::args args, nb::kwargs kwargs) { return args.size() + kwargs.size(); }

}  // namespace

NB_MODULE(_classkit_probe, m) {
    m.def("build", [](nb::handle module, nb::tuple bases) {
        return morvane::PyClass(module, "Probe", bases, "A probe class.")
            .init(&Probe_init, "value"_a)
            .method("describe", &Probe_describe)
            .method("scaled", &Probe_scaled, "x"_a, "factor"_a = 2)
            .memoized("square", nb::int_(16), &Probe_square, "x"_a.none())
            .property("doubled", &Probe_doubled, &Probe_set_doubled)
            .static_method("twice", &Probe_twice, "x"_a)
            .class_method("kind_of", &Probe_kind_of)
            .method("count", &Probe_count)
            .attr("kind", "probe")
            .finish();
    }, "module"_a, "bases"_a);
    // The inline read itself, for instances of any class it takes.
    m.def("own_attribute", [](nb::handle obj, nb::str name) -> nb::object {
        PyObject* value = nullptr;
        // Stays unknown when the inline read is compiled out or the class does not fit.
        morvane::Own own = morvane::Own::unknown;
#ifdef MORVANE_INLINE_VALUES
        morvane::inline_values::layout_known();  // the probe sets the shape classes are checked against
        if (morvane::inline_values::class_fits(Py_TYPE(obj.ptr())))
            own = morvane::inline_values::read(obj.ptr(), name.ptr(), value);
#endif
        // `value` is set by the read and used in this case alone; borrow takes a new reference for
        // the tuple.
        if (own == morvane::Own::present) return nb::make_tuple("present", nb::borrow(value));
        // A present attribute may itself hold None, so callers must tell the cases apart by the
        // word.
        return nb::make_tuple(own == morvane::Own::absent ? "absent" : "unknown", nb::none());
    }, "obj"_a, "name"_a);
    m.def("inline_layout_known", [] {
#ifdef MORVANE_INLINE_VALUES
        return morvane::inline_values::layout_known();
#else
        return false;
#endif
    });
}
