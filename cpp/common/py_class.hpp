// Builds real Python classes whose methods are C++ functions.
//
// A nanobind class cannot have a Python base, and most of our public classes
// extend a host class written in Python (abstract interfaces with an abc
// metaclass, TickObject, redis.client.Redis). So the class is created as an
// ordinary Python class with its bases' metaclass, and the C++ functions are
// placed in its namespace before creation, so that abc sees the concrete
// methods when it computes __abstractmethods__.
//
// Functions given as plain function pointers with only argument annotations
// become fast callables (common/fast_call.hpp); anything else (lambdas,
// *args or **kwargs, other nanobind options) is bound by nanobind and called
// through a callable of the same kind, for the same traits.
#pragma once

#include "common/fast_call.hpp"
#include "common/instance_attrs.hpp"
#include "common/py_util.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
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
    // nanobind binding constructor). None is refused for an annotated
    // argument unless it is declared with "name"_a.none().
    template <typename Func, typename... Extra>
    PyClass& method(const char* name, Func&& f, const Extra&... extra) {
        ns_[name] = function(name, true, std::forward<Func>(f), extra...);
        return *this;
    }

    // The class itself is called without argument tuples and its instances
    // skip the initialiser slot's lookup; see fast::fast_construct.
    template <typename Func, typename... Extra>
    PyClass& init(Func&& f, const Extra&... extra) {
        return method("__init__", std::forward<Func>(f), extra...);
    }

    // Method memoised by the host's lru_cache(maxsize); maxsize None is unbounded.
    template <typename Func, typename... Extra>
    PyClass& memoized(const char* name, nb::handle maxsize, Func&& f, const Extra&... extra) {
        nb::object fn = function(name, true, std::forward<Func>(f), extra...);
        ns_[name] = host_lru_cache()(maxsize)(fn);
        return *this;
    }

    template <typename Func, typename... Extra>
    PyClass& static_method(const char* name, Func&& f, const Extra&... extra) {
        ns_[name] = builtin("staticmethod")(function(name, false, std::forward<Func>(f), extra...));
        return *this;
    }

    // The first C++ parameter receives the class.
    template <typename Func, typename... Extra>
    PyClass& class_method(const char* name, Func&& f, const Extra&... extra) {
        ns_[name] = builtin("classmethod")(function(name, true, std::forward<Func>(f), extra...));
        return *this;
    }

    template <typename Getter>
    PyClass& property(const char* name, Getter&& get) {
        nb::object fget = function(name, true, get);
        ns_[name] = make_property(std::forward<Getter>(get), fget, nb::none());
        return *this;
    }

    template <typename Getter, typename Setter>
    PyClass& property(const char* name, Getter&& get, Setter&& set) {
        nb::object fget = function(name, true, get);
        nb::object fset = function(name, true, std::forward<Setter>(set));
        ns_[name] = make_property(std::forward<Getter>(get), fget, fset);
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
        nb::handle init = PyDict_GetItemString(ns_.ptr(), "__init__");
        if (init.is_valid() && fast::signature_of(init.ptr())) {
            auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
            tp->tp_init = fast::fast_init;
            tp->tp_vectorcall = fast::fast_construct;
        }
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    template <typename F>
    static constexpr bool is_function_pointer =
        std::is_pointer_v<std::decay_t<F>> && std::is_function_v<std::remove_pointer_t<std::decay_t<F>>>;

    // Fixed parameter lists only: *args and **kwargs stay with nanobind.
    template <typename T>
    static constexpr bool is_variadic =
        std::is_same_v<std::decay_t<T>, nb::args> || std::is_same_v<std::decay_t<T>, nb::kwargs>;
    template <typename F>
    struct fixed_params : std::false_type {};
    template <typename R, typename... Args>
    struct fixed_params<R (*)(Args...)> : std::bool_constant<!(is_variadic<Args> || ...)> {};

    // Either way a function with a Python function's traits: ours binds its
    // arguments itself, one that nanobind binds is called through it.
    template <typename Func, typename... Extra>
    nb::object function(const char* name, bool is_method, Func&& f, const Extra&... extra) {
        nb::handle module = PyDict_GetItemString(ns_.ptr(), "__module__");
        const std::string qualname = name_ + "." + name;
        if constexpr (is_function_pointer<Func> && fast::all_annotations<Extra...> &&
                      fixed_params<std::decay_t<Func>>::value) {
            return fast::make_callable(fast::make_signature(name, qualname, is_method, f, extra...), module);
        } else {
            nb::object fn = is_method ? nb::cpp_function(f, nb::is_method(), nb::name(name), extra...)
                                      : nb::cpp_function(f, nb::name(name), extra...);
            return fast::make_forwarder(fast::forward_signature<Func>(name, qualname, is_method, fn, extra...), module);
        }
    }

    template <typename Getter>
    static nb::object make_property(Getter&& get, nb::handle fget, nb::handle fset) {
        if constexpr (is_function_pointer<Getter>)
            return fast::make_property(get, fget, fset);
        else
            return builtin("property")(fget, fset);
    }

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

// One of our classes, for its own methods calling each other: its exact
// instances may call the C++ functions directly. A subclass may override them,
// and so may whatever is assigned to the class or its bases after it was made
// (any assignment changes the type's version tag) or to the instance itself,
// so those go through attribute lookup. Held for the life of the process.
class OwnClass {
public:
    void set(nb::object cls) {
        cls_ = cls.release().ptr();
        auto* tp = reinterpret_cast<PyTypeObject*>(cls_);
        version_ = PyUnstable_Type_AssignVersionTag(tp) ? tp->tp_version_tag : 0;
        inline_ = reads_inline(cls_);
    }
    PyObject* ptr() const { return cls_; }

    // For what an instance cannot hide: data descriptors, the initialiser.
    [[gnu::always_inline]] bool is_exactly(nb::handle self) const {
        PyTypeObject* tp = Py_TYPE(self.ptr());
        return reinterpret_cast<PyObject*>(tp) == cls_ && version_ != 0 && tp->tp_version_tag == version_;
    }

    // For methods, which an instance attribute of the same name hides.
    template <typename... Names>
    [[gnu::always_inline]] bool runs_own(nb::handle self, Names... names) const {
        return is_exactly(self) && !instance_holds(self.ptr(), {names...}, inline_);
    }

    // self.<name>, for a name the class and its bases never define: while
    // the class is unchanged, an exact instance's own value is the attribute.
    [[gnu::always_inline]] nb::object attr(nb::handle self, PyObject* name) const {
        PyObject* value;
        if (is_exactly(self) && read_own(self.ptr(), name, value, inline_) == Own::present) return nb::borrow(value);
        return getattr(self, name);
    }

private:
    PyObject* cls_ = nullptr;
    unsigned int version_ = 0;
    bool inline_ = false;
};

// Calls super(cls, self).<name>(args...), the C++ spelling of super().name().
template <typename... Args>
nb::object call_super(nb::handle cls, nb::handle self, const char* name, Args&&... args) {
    nb::object sup = nb::module_::import_("builtins").attr("super")(cls, self);
    return sup.attr(name)(std::forward<Args>(args)...);
}

}  // namespace morvane
