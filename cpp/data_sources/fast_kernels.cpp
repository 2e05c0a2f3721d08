// Array loops that clock-window bar folding and history joins need and
// whole-array numpy operations do not express.
#include "common/int_arrays.hpp"
#include "common/records.hpp"

#include <utility>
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

// Copies n cells of `size` bytes between strided columns; the common sizes
// are copied as fixed-size words.
template <size_t Size>
void copy_cells(char* to, npy_intp to_stride, const char* from, npy_intp from_stride, npy_intp n) {
    for (npy_intp i = 0; i < n; ++i) std::memcpy(to + i * to_stride, from + i * from_stride, Size);
}

void copy_cells(char* to, npy_intp to_stride, const char* from, npy_intp from_stride, npy_intp n, int size) {
    switch (size) {
        case 8: return copy_cells<8>(to, to_stride, from, from_stride, n);
        case 4: return copy_cells<4>(to, to_stride, from, from_stride, n);
        case 2: return copy_cells<2>(to, to_stride, from, from_stride, n);
        case 1: return copy_cells<1>(to, to_stride, from, from_stride, n);
    }
    for (npy_intp i = 0; i < n; ++i)
        std::memcpy(to + i * to_stride, from + i * from_stride, static_cast<size_t>(size));
}

// Fills the record array `out` with the same-named fields of the record arrays
// in `pieces`, one after another: numpy joins many short pieces a field at a
// time at a cost per piece. False, out untouched, when a field's type differs
// or holds objects; numpy's own join then keeps its rules.
bool join_fields(nb::handle pieces, nb::handle out) {
    if (!PyList_CheckExact(pieces.ptr())) throw nb::type_error("join_fields: pieces must be a list");
    morvane::ArrayView to(out);
    if (!to.structured()) throw nb::type_error("join_fields: out must be a record array");
    nb::tuple names = to.names();
    Py_ssize_t n_pieces = PyList_GET_SIZE(pieces.ptr());
    std::vector<morvane::ArrayView> from;
    from.reserve(static_cast<size_t>(n_pieces));
    npy_intp rows = 0;
    for (Py_ssize_t k = 0; k < n_pieces; ++k) {
        from.emplace_back(nb::handle(PyList_GET_ITEM(pieces.ptr(), k)));
        rows += from.back().size();
    }
    if (rows != to.size()) throw nb::value_error("join_fields: out does not hold the pieces' rows");
    std::vector<std::pair<morvane::Column, std::vector<morvane::Column>>> columns;
    for (nb::handle name : names) {
        morvane::Column target = to.field(name);
        if (PyDataType_REFCHK(target.dtype)) return false;
        std::vector<morvane::Column> sources;
        for (const morvane::ArrayView& piece : from) {
            morvane::Column c;
            if (!piece.find_field(name, c)) return false;
            if (c.dtype != target.dtype && !PyArray_EquivTypes(c.dtype, target.dtype)) return false;
            sources.push_back(c);
        }
        columns.emplace_back(target, std::move(sources));
    }
    for (const auto& [target, sources] : columns) {
        npy_intp row = 0;
        for (size_t k = 0; k < sources.size(); ++k) {
            npy_intp n = from[k].size();
            copy_cells(target.base + row * target.stride, target.stride, sources[k].base, sources[k].stride, n,
                       target.size);
            row += n;
        }
    }
    return true;
}

}  // namespace

NB_MODULE(fast_kernels, m) {
    morvane::import_numpy();
    m.attr("np") = nb::module_::import_("numpy");
    m.def("to_minutes", &to_minutes, "dt_array"_a.none(),
          "Minute offsets of YYYYMMDDHHMMSS datetimes from the first one's clock minute.");
    m.def("unique_sorted", &unique_sorted, "array"_a.none(),
          "The distinct values of a sorted int64 array, ascending.");
    m.def("join_fields", &join_fields, "pieces"_a.none(), "out"_a.none(),
          "Fills the record array out with its fields from each record array of pieces in turn.");
}
