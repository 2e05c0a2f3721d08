// Messages through the host's loggers, built with str.format.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace morvane {

namespace nb = nanobind;

// str.format(text, args...)
template <typename... Args>
nb::str format(const char* text, Args&&... args) {
    return nb::borrow<nb::str>(nb::str(text).attr("format")(std::forward<Args>(args)...));
}

// The host's gettext: the English text is the key.
inline nb::object gettext(const char* text) {
    return nb::module_::import_("travik.utils.i18n").attr("gettext")(text);
}

inline nb::object host_logger(const char* name) {
    return nb::module_::import_("travik.utils.logger").attr(name);
}

// e.g. log("system_log", "debug", "redis msg {}", msg)
template <typename... Args>
void log(const char* logger, const char* level, const char* text, Args&&... args) {
    host_logger(logger).attr(level)(format(text, std::forward<Args>(args)...));
}

}  // namespace morvane
