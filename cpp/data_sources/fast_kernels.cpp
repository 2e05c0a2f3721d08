// Array loops that clock-window bar folding needs and whole-array numpy
// operations do not express.
#include "common/int_arrays.hpp"

#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object to_minutes(nb::handle dt_array) {
    morvane::Int64Span dt = morvane::int64_span(dt_array, 'u', "to_minutes", "dt_array");
    nb::object result = morvane::new_int64_array(dt.size);
    morvane::minute_offsets(dt, morvane::int64_data(result));
    return result;
}

// Collapses runs of equal adjacent values; on sorted input, the distinct values.
nb::object unique_sorted(nb::handle array) {
    morvane::Int64Span a = morvane::int64_span(array, 'i', "unique_sorted", "array");
    std::vector<int64_t> kept;
    if (a.size > 0) {
        kept.reserve(static_cast<size_t>(a.size));
        int64_t prev = a.at<int64_t>(0);
        for (npy_intp i = 1; i < a.size; ++i) {
            int64_t v = a.at<int64_t>(i);
            if (v != prev) kept.push_back(prev);
            prev = v;
        }
        kept.push_back(prev);
    }
    nb::object result = morvane::new_int64_array(static_cast<npy_intp>(kept.size()));
    if (!kept.empty()) std::memcpy(morvane::int64_data(result), kept.data(), kept.size() * sizeof(int64_t));
    return result;
}

}  // namespace

NB_MODULE(fast_kernels, m) {
    morvane::import_numpy();
    m.attr("np") = nb::module_::import_("numpy");
    m.def("to_minutes", &to_minutes, "dt_array"_a.none(),
          "Minute offsets of YYYYMMDDHHMMSS datetimes from the first one's clock minute.");
    m.def("unique_sorted", &unique_sorted, "array"_a.none(),
          "The distinct values of a sorted int64 array, ascending.");
}
