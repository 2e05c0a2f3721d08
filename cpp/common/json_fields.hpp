// Picks a few fields out of the text of a flat JSON object without building
// Python objects. The scanner vouches only for plain ASCII objects whose values
// are numbers, simple strings and the literals true, false and null; for
// anything else it answers false and the caller decodes the text the ordinary
// way, so a record is never read differently from the JSON decoder.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace morvane {

struct JsonValue {
    const char* text = nullptr;
    size_t size = 0;
    char kind = 0;  // 0 absent, 'i' integer literal, 'f' other number, 's' string, 'l' true/false/null

    bool is_number() const { return kind == 'i' || kind == 'f'; }

    bool to_int64(int64_t& out) const {
        if (kind != 'i') return false;
        auto r = std::from_chars(text, text + size, out);
        return r.ec == std::errc() && r.ptr == text + size;
    }

    // Correctly rounded, like the decoder's float conversion; false on overflow.
    // An integer literal becomes an int first, so "-0" is plain zero.
    bool to_double(double& out) const {
        if (!is_number()) return false;
        auto r = std::from_chars(text, text + size, out);
        if (r.ec != std::errc() || r.ptr != text + size) return false;
        if (kind == 'i' && out == 0) out = 0.0;
        return true;
    }
};

namespace json_detail {

inline const char* skip_ws(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string without \u escapes or characters outside printable ASCII; on
// success p points past the closing quote and `escaped` tells whether the
// body holds escapes.
inline bool scan_string(const char*& p, const char* end, bool& escaped) {
    escaped = false;
    ++p;  // opening quote
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c < 0x20 || c >= 0x80) return false;
        if (c == '\\') {
            if (++p >= end) return false;
            char e = *p;
            if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't'))
                return false;
            escaped = true;
        }
        ++p;
    }
    return false;
}

// The interpreter refuses longer integer texts when its digit limit is set
// to the lowest value it allows; the decoder then fails the whole record.
constexpr std::ptrdiff_t SAFE_INT_DIGITS = 640;

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool scan_number(const char*& p, const char* end, char& kind) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q >= end || !is_digit(*q)) return false;
    const char* digits = q;
    if (*q == '0') {
        ++q;
    } else {
        while (q < end && is_digit(*q)) ++q;
    }
    kind = 'i';
    const bool long_int = q - digits > SAFE_INT_DIGITS;
    if (q < end && *q == '.') {
        ++q;
        if (q >= end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
        kind = 'f';
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q >= end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
        kind = 'f';
    }
    if (kind == 'i' && long_int) return false;
    p = q;
    return true;
}

inline bool scan_literal(const char*& p, const char* end) {
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        if (static_cast<size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0) {
            p += word.size();
            return true;
        }
    }
    return false;
}

}  // namespace json_detail

// Scans the object in [text, text + size) and fills out[k] with the value of
// keys[k] (the last one when a key repeats). False when the text is not an
// object of the plain kind described above.
inline bool scan_flat_object(const char* text, size_t size, const std::string_view* keys, size_t nkeys,
                             JsonValue* out) {
    using namespace json_detail;
    for (size_t k = 0; k < nkeys; ++k) out[k] = JsonValue();
    const char* p = text;
    const char* end = text + size;
    p = skip_ws(p, end);
    if (p >= end || *p != '{') return false;
    p = skip_ws(p + 1, end);
    if (p < end && *p == '}') return skip_ws(p + 1, end) == end;
    while (true) {
        if (p >= end || *p != '"') return false;
        const char* key_start = p + 1;
        bool escaped;
        if (!scan_string(p, end, escaped) || escaped) return false;
        std::string_view key(key_start, static_cast<size_t>(p - 1 - key_start));
        p = skip_ws(p, end);
        if (p >= end || *p != ':') return false;
        p = skip_ws(p + 1, end);
        if (p >= end) return false;
        JsonValue v;
        v.text = p;
        if (*p == '"') {
            if (!scan_string(p, end, escaped)) return false;
            v.kind = 's';
        } else if (*p == '-' || is_digit(*p)) {
            if (!scan_number(p, end, v.kind)) return false;
        } else if (scan_literal(p, end)) {
            v.kind = 'l';
        } else {
            return false;  // nested values, NaN, Infinity and malformed text
        }
        v.size = static_cast<size_t>(p - v.text);
        for (size_t k = 0; k < nkeys; ++k)
            if (keys[k] == key) out[k] = v;
        p = skip_ws(p, end);
        if (p >= end) return false;
        if (*p == ',') {
            p = skip_ws(p + 1, end);
            continue;
        }
        if (*p != '}') return false;
        return skip_ws(p + 1, end) == end;
    }
}

}  // namespace morvane
