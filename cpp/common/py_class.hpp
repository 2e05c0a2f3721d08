// Builds real Python classes whose methods are C++ functions.
//
// A nanobind class cannot have a Python base, and most of our public classes
// extend a host class written in Python (abstract interfaces with an abc
// metaclass, TickObject, redis.client.Redis). So the class is created as an
// ordinary Python class with its bases' metaclass, and the C++ functions are
// placed in its namespace before creation, so that abc sees the concrete
// methods when it computes __abstractmethods__.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace morvane {

namespace nb = nanobind;

class PyClass {
public:
    PyClass(nb::handle module, const char* name, nb::tuple bases = nb::tuple(),
            const char* doc = nullptr)
        : module_(nb::borrow(module)), name_(name), bases_(std::move(bases)) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = name;
        if (doc) ns_["__doc__"] = doc;
    }

    // Instance method; the first C++ parameter receives self (take it as
    // nb::handle so that __init__ stays an ordinary initialiser, never a
    // nanobind binding constructor). nanobind refuses None for an argument
    // unless it is declared with "name"_a.none().
    template <typename Func, typename... Extra>
    PyClass& method(const char* name, Func&& f, const Extra&... extra) {
        ns_[name] = nb::cpp_function(std::forward<Func>(f), nb::is_method(), nb::name(name), extra...);
        return *this;
    }

    template <typename Func, typename... Extra>
    PyClass& init(Func&& f, const Extra&... extra) {
        return method("__init__", std::forward<Func>(f), extra...);
    }

    // Method memoised by the host's lru_cache(maxsize); maxsize None is unbounded.
    template <typename Func, typename... Extra>
    PyClass& memoized(const char* name, nb::handle maxsize, Func&& f, const Extra&... extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::is_method(), nb::name(name), extra...);
        ns_[name] = host_lru_cache()(maxsize)(fn);
        return *this;
    }

    template <typename Func, typename... Extra>
    PyClass& static_method(const char* name, Func&& f, const Extra&... extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        ns_[name] = builtin("staticmethod")(fn);
        return *this;
    }

    // The first C++ parameter receives the class.
    template <typename Func, typename... Extra>
    PyClass& class_method(const char* name, Func&& f, const Extra&... extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        ns_[name] = builtin("classmethod")(fn);
        return *this;
    }

    template <typename Getter>
    PyClass& property(const char* name, Getter&& get) {
        nb::object fget = nb::cpp_function(std::forward<Getter>(get), nb::is_method(), nb::name(name));
        ns_[name] = builtin("property")(fget);
        return *this;
    }

    template <typename Getter, typename Setter>
    PyClass& property(const char* name, Getter&& get, Setter&& set) {
        nb::object fget = nb::cpp_function(std::forward<Getter>(get), nb::is_method(), nb::name(name));
        nb::object fset = nb::cpp_function(std::forward<Setter>(set), nb::is_method(), nb::name(name));
        ns_[name] = builtin("property")(fget, fset);
        return *this;
    }

    template <typename T>
    PyClass& attr(const char* name, T&& value) {
        ns_[name] = nb::cast(std::forward<T>(value));
        return *this;
    }

    // Wraps an already placed entry, e.g. decorator(fn) for a host decorator.
    PyClass& decorate(const char* name, nb::handle decorator) {
        ns_[name] = decorator(ns_[name]);
        return *this;
    }

    // Creates the class, sets it on the module and returns it.
    nb::object finish() {
        nb::object types = nb::module_::import_("types");
        nb::dict ns = ns_;
        nb::object fill = nb::cpp_function([ns](nb::dict target) { target.update(ns); });
        nb::object cls = types.attr("new_class")(name_.c_str(), bases_, nb::none(), fill);
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    static nb::object builtin(const char* name) {
        return nb::module_::import_("builtins").attr(name);
    }
    static nb::object host_lru_cache() {
        return nb::module_::import_("travik.utils.functools").attr("lru_cache");
    }

    nb::object module_;
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

// Imports `module` and returns its attribute `name`.
inline nb::object import_attr(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

// Calls super(cls, self).<name>(args...), the C++ spelling of super().name().
template <typename... Args>
nb::object call_super(nb::handle cls, nb::handle self, const char* name, Args&&... args) {
    nb::object sup = nb::module_::import_("builtins").attr("super")(cls, self);
    return sup.attr(name)(std::forward<Args>(args)...);
}

}  // namespace morvane
