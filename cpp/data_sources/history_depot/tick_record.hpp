// The 28-field tick record both tick loaders answer with, and the column
// conversions that fill it.
#pragma once

#include "depot.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace depot {

inline constexpr int DISH_COUNT = 5;

// The 28 tick fields in record order: (name, type code, divisor). Prices in
// tick files are stored times 10000.
inline nb::list tick_fields() {
    nb::list fields;
    auto add = [&](const std::string& name, const char* type, int divisor) {
        fields.append(nb::make_tuple(nb::str(name.c_str()), nb::str(type), nb::int_(divisor)));
    };
    add("date", "<u4", 1);
    add("time", "<u4", 1);
    add("last", "<f8", 10000);
    add("high", "<f8", 10000);
    add("low", "<f8", 10000);
    add("volume", "<f8", 1);
    add("open_interest", "<f8", 1);
    add("total_turnover", "<f8", 1);
    for (int i = 1; i <= DISH_COUNT; ++i) {
        add("a" + std::to_string(i), "<f8", 10000);
        add("b" + std::to_string(i), "<f8", 10000);
    }
    for (int i = 1; i <= DISH_COUNT; ++i) {
        add("a" + std::to_string(i) + "_v", "<f8", 1);
        add("b" + std::to_string(i) + "_v", "<f8", 1);
    }
    return fields;
}

inline nb::list tick_dtypes(const nb::list& fields) {
    nb::list out;
    for (nb::handle f : fields) out.append(nb::make_tuple(f[0], f[1]));
    return out;
}

inline nb::list tick_names(const nb::list& fields) {
    nb::list out;
    for (nb::handle f : fields) out.append(f[0]);
    return out;
}

// Element types the record helpers read and write; others (half or extended
// floats, among them) go through numpy's own conversion.
inline bool loadable(const morvane::Column& c) {
    if (c.kind == 'f') return c.size == 4 || c.size == 8;
    return c.kind == 'i' || c.kind == 'u' || c.kind == 'b';
}

// A float into an integer field, truncated toward zero as numpy's cast does;
// NaN and values beyond int64 give 0 rather than undefined behaviour.
inline int64_t truncate_to_int(double v) {
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;
    return static_cast<int64_t>(v);
}

inline void put_int(const morvane::Column& c, npy_intp i, int64_t v) {
    switch (c.size) {
        case 8: {
            uint64_t u = static_cast<uint64_t>(v);
            return morvane::detail::store<uint64_t>(c, i, u);
        }
        case 4: return morvane::detail::store<uint32_t>(c, i, static_cast<uint32_t>(v));
        case 2: return morvane::detail::store<uint16_t>(c, i, static_cast<uint16_t>(v));
        case 1: return morvane::detail::store<uint8_t>(c, i, static_cast<uint8_t>(v));
    }
    throw std::runtime_error("unsupported column type");
}

inline bool integer_column(const morvane::Column& c) { return c.kind == 'i' || c.kind == 'u'; }

// A float truncated into a narrow integer field; a value beyond the field's
// range is no code, so it becomes 0 rather than wrapping into a plausible one.
inline int64_t truncate_into(const morvane::Column& c, double v) {
    if (c.size >= 8) return truncate_to_int(v);
    double t = std::trunc(v);
    double span = std::ldexp(1.0, 8 * c.size);
    double low = c.kind == 'u' ? 0.0 : -span / 2;
    if (!(t >= low && t < low + span)) return 0;
    return static_cast<int64_t>(t);
}

// The loop of convert_column for one native source type: the type switch
// is taken once per column rather than once per element.
template <typename T>
void convert_typed(const morvane::Column& src, const morvane::Column& dest, npy_intp n, double divisor) {
    const bool to_double = dest.kind == 'f' && dest.size == 8 && !dest.swapped;
    for (npy_intp i = 0; i < n; ++i) {
        double v = static_cast<double>(src.raw<T>(i)) / divisor;
        if (to_double) std::memcpy(dest.base + i * dest.stride, &v, sizeof v);
        else if (integer_column(dest)) put_int(dest, i, truncate_into(dest, v));
        else dest.put_double(i, v);
    }
}

// Native numeric columns take the typed loop; false for any other.
inline bool convert_native(const morvane::Column& src, const morvane::Column& dest, npy_intp n, double divisor) {
    if (src.swapped) return false;
    return morvane::visit_numeric(src, [&](auto type) { convert_typed<decltype(type)>(src, dest, n, divisor); });
}

// dest[i] = src[i] / divisor for the first n rows, converted to dest's type.
inline void convert_column(const morvane::Column& src, const morvane::Column& dest, npy_intp n, double divisor) {
    if (convert_native(src, dest, n, divisor)) return;
    bool to_int = integer_column(dest);
    for (npy_intp i = 0; i < n; ++i) {
        double v = src.as_double(i) / divisor;
        if (to_int) put_int(dest, i, truncate_into(dest, v));
        else dest.put_double(i, v);
    }
}

// An integer code into a narrow integer field: kept exact when it fits, 0
// when it does not, as for floats.
inline int64_t code_into(const morvane::Column& dest, const morvane::Column& src, npy_intp i) {
    if (dest.size >= 8) return src.as_int64(i);
    const uint64_t span = uint64_t{1} << (8 * dest.size);
    const uint64_t high = dest.kind == 'u' ? span : span / 2;
    if (src.kind == 'u') {
        uint64_t v = src.as_uint64(i);
        return v < high ? static_cast<int64_t>(v) : 0;
    }
    int64_t v = src.as_int64(i);
    int64_t low = dest.kind == 'u' ? 0 : -static_cast<int64_t>(span / 2);
    return v >= low && v < static_cast<int64_t>(high) ? v : 0;
}

// dest[i] = src[i] converted to dest's type, integers kept exact.
inline void copy_column(const morvane::Column& src, const morvane::Column& dest, npy_intp n) {
    if (integer_column(dest) && src.kind != 'f') {
        for (npy_intp i = 0; i < n; ++i) put_int(dest, i, code_into(dest, src, i));
        return;
    }
    convert_column(src, dest, n, 1.0);
}

// Float values of a type the helpers do not read (half or extended) into an
// integer field: through float64, so that the range rule holds for them too
// and numpy's cast neither wraps them nor warns. False when `values` is not
// a float column of n rows or `dest` is no integer field.
inline bool put_float_codes(nb::handle values, const morvane::Column& dest, npy_intp n) {
    if (!integer_column(dest) || !PyArray_Check(values.ptr())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(values.ptr());
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || PyArray_DESCR(a)->kind != 'f') return false;
    Py_INCREF(S.dt_f8);
    nb::object doubles = morvane::steal_or_throw(
        PyArray_CastToType(a, reinterpret_cast<PyArray_Descr*>(S.dt_f8), 0));
    convert_column(morvane::ArrayView(doubles).column(), dest, n, 1.0);
    return true;
}

inline bool is_plain_structured(nb::handle arr) {
    if (!PyArray_Check(arr.ptr())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
    return PyArray_NDIM(a) == 1 && PyDataType_HASFIELDS(PyArray_DESCR(a));
}

}  // namespace depot
