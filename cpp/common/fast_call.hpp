// Callables and descriptors for the small per-call paths of our classes.
//
// `Callable` is a C++ function behind the vectorcall protocol: its type is a
// method descriptor (Py_TPFLAGS_METHOD_DESCRIPTOR), so the interpreter calls
// obj.name(...) without making a bound method, and arguments are bound with
// the rules and error texts of a Python function of the same parameter list.
// It has what else a caller sees of a Python function (settable names and
// doc, a module, a namespace, weak references, a signature, copies and
// pickles), and wraps functions that nanobind binds the same way.
// `Property` is a subclass of `property` (isinstance still holds) whose get
// calls the C++ getter directly.
#pragma once

#include <nanobind/nanobind.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <structmember.h>
#include <tuple>
#include <utility>
#include <vector>

namespace morvane::fast {

namespace nb = nanobind;

using AnyFn = void (*)();
struct Signature;
using Invoker = PyObject* (*)(const Signature&, PyObject* const*) noexcept;

// How a parameter is bound, as inspect names it.
enum class Kind : char { PositionalOrKeyword, PositionalOnly, VarPositional, VarKeyword };

// A parameter list bound like a Python function's: every parameter by
// position or keyword, the trailing ones with defaults. Kept for the process.
// A function left to nanobind has no invoker: its signature only describes
// it, and `data` is the nanobind function that binds and runs it.
struct Signature {
    std::string name, qualname, doc;
    Py_ssize_t n = 0;                 // parameters, self included
    bool method = false;              // parameter 0 is self (or cls)
    bool strict_none = false;         // some parameter refuses None
    std::vector<PyObject*> names;     // interned
    std::vector<PyObject*> defaults;  // owned, or null when required
    std::vector<char> none_ok;
    std::vector<Kind> kinds;
    AnyFn fn = nullptr;
    Invoker invoke = nullptr;
    PyObject* data = nullptr;  // for invokers that need more than fn
};

// ---------------------------------------------------------------- errors

// C++ exceptions other than python_error go through nanobind's translators
// (by rethrowing them inside a nanobind function), so they surface exactly as
// they would from a nanobind binding.
inline thread_local std::exception_ptr pending_exception;

inline void set_error_from_current_exception() noexcept {
    static PyObject* rethrow = nb::cpp_function([] {
        std::exception_ptr e = std::exchange(pending_exception, nullptr);
        std::rethrow_exception(e);
    }).release().ptr();
    pending_exception = std::current_exception();
    PyObject* r = PyObject_CallNoArgs(rethrow);
    Py_XDECREF(r);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a C++ exception could not be translated");
}

// The errors read as a Python function's: "<qualname>() <text>", names as
// the interpreter shows them (a keyword as its str, whatever it holds).
inline PyObject* type_error(PyObject* qualname, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyObject* text = PyUnicode_FromFormatV(format, va);
    va_end(va);
    if (text) {
        PyErr_Format(PyExc_TypeError, "%U() %U", qualname, text);
        Py_DECREF(text);
    }
    return nullptr;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': as the interpreter lists them.
inline PyObject* missing(PyObject* qualname, const std::vector<PyObject*>& names) {
    const size_t k = names.size();
    nb::object list = nb::steal(PyUnicode_FromString(""));
    for (size_t i = 0; i < k && list.is_valid(); ++i) {
        const char* sep = i == 0 ? "" : k == 2 ? " and " : (i + 1 == k ? ", and " : ", ");
        list = nb::steal(PyUnicode_FromFormat("%U%s%R", list.ptr(), sep, names[i]));
    }
    if (!list.is_valid()) return nullptr;
    return type_error(qualname, "missing %zd required positional argument%s: %U", static_cast<Py_ssize_t>(k),
                      k == 1 ? "" : "s", list.ptr());
}

inline PyObject* too_many(const Signature& s, PyObject* qualname, Py_ssize_t given) {
    Py_ssize_t required = 0;
    while (required < s.n && !s.defaults[required]) ++required;
    nb::object takes = nb::steal(required == s.n ? PyUnicode_FromFormat("%zd", s.n)
                                                 : PyUnicode_FromFormat("from %zd to %zd", required, s.n));
    if (!takes.is_valid()) return nullptr;
    return type_error(qualname, "takes %U positional argument%s but %zd %s given", takes.ptr(),
                      s.n == 1 && required == s.n ? "" : "s", given, given == 1 ? "was" : "were");
}

// The near-miss hint the interpreter adds, or none.
inline PyObject* unexpected_keyword(const Signature& s, PyObject* qualname, PyObject* key) {
    nb::object hint;
    try {
        nb::list names;
        for (Py_ssize_t i = 0; i < s.n; ++i) names.append(nb::handle(s.names[i]));
        hint = nb::module_::import_("_suggestions").attr("_generate_suggestions")(names, nb::handle(key));
    } catch (nb::python_error&) {
        hint = nb::none();
    }
    if (!hint.is_none())
        return type_error(qualname, "got an unexpected keyword argument '%S'. Did you mean '%S'?", key, hint.ptr());
    return type_error(qualname, "got an unexpected keyword argument '%S'", key);
}

// ---------------------------------------------------------------- binding

// Fills slots[0..n) from a vectorcall in the interpreter's order (keywords
// before the count of positionals); false with the error set.
inline bool bind(const Signature& s, PyObject* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** slots) {
    for (Py_ssize_t i = 0; i < s.n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) return type_error(qualname, "keywords must be strings"), false;
        Py_ssize_t i = 0;
        while (i < s.n && s.names[i] != key) ++i;
        // As the interpreter does: the keyword's own == decides.
        for (Py_ssize_t k = 0; i == s.n && k < s.n; ++k) {
            int same = PyObject_RichCompareBool(key, s.names[k], Py_EQ);
            if (same < 0) return false;
            if (same) i = k;
        }
        if (i == s.n) return unexpected_keyword(s, qualname, key), false;
        if (slots[i]) return type_error(qualname, "got multiple values for argument '%S'", key), false;
        slots[i] = args[nargs + j];
    }
    if (nargs > s.n) return too_many(s, qualname, nargs), false;
    std::vector<PyObject*> absent;
    for (Py_ssize_t i = 0; i < s.n; ++i) {
        if (slots[i]) continue;
        if (s.defaults[i])
            slots[i] = s.defaults[i];
        else
            absent.push_back(s.names[i]);
    }
    if (!absent.empty()) return missing(qualname, absent), false;
    return true;
}

inline bool nones_allowed(const Signature& s, PyObject* qualname, PyObject* const* slots) {
    for (Py_ssize_t i = 0; i < s.n; ++i)
        if (slots[i] == Py_None && !s.none_ok[i])
            return type_error(qualname, "argument %R may not be None", s.names[i]), false;
    return true;
}

// Trailing defaults of a positional call, without the keyword matching.
inline bool fill_defaults(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject** slots) {
    for (Py_ssize_t i = 0; i < s.n; ++i) {
        slots[i] = i < nargs ? args[i] : s.defaults[i];
        if (!slots[i]) return false;
    }
    return true;
}

inline PyObject* bind_and_invoke(const Signature& s, PyObject* qualname, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == s.n) {
        if (s.strict_none && !nones_allowed(s, qualname, args)) return nullptr;
        return s.invoke(s, args);
    }
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (s.n > 8) {
        large.resize(static_cast<size_t>(s.n));
        slots = large.data();
    }
    const bool positional = !kwnames && nargs < s.n && fill_defaults(s, args, nargs, slots);
    if (!positional && !bind(s, qualname, args, nargs, kwnames, slots)) return nullptr;
    if (s.strict_none && !nones_allowed(s, qualname, slots)) return nullptr;
    return s.invoke(s, slots);
}

// Recursion through C++ alone (a getter reading itself, a method set as its
// own hook) would run off the thread's stack long before the interpreter's
// limits, so a call of ours nested in others of ours counts as a Python frame
// does, against the recursion limit, and enters the interpreter's C guard.
// The first few levels of a thread are free: reading the thread state costs
// a call from Python code more than the rest of the guard, and a few frames
// of C++ fit any stack.
inline constexpr int free_levels = 8;

// Those counts bound levels, not bytes: a level of ours takes more stack than
// the interpreter's budget assumes, and a raised recursion limit lifts them.
// So every call also checks the stack pointer against the thread's own stack:
// the margin covers what runs until the next guarded call and the raise.
inline constexpr uintptr_t stack_margin = uintptr_t{256} << 10;

// Per thread, together so that a call finds both at one address: the nesting
// of our calls, and the lowest address a call may start at (the maximum
// until the thread's bounds are read, 0 when they cannot be).
struct ThreadGuard {
    int nesting = 0;
    uintptr_t stack_floor = UINTPTR_MAX;
};
inline thread_local ThreadGuard guard [[gnu::tls_model("initial-exec")]];
// Below the stack's own low end is another stack (a fiber's) that the check
// cannot judge.
inline thread_local uintptr_t stack_low = 0;

inline void read_stack_bounds() {
    guard.stack_floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low;
    size_t size;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        stack_low = reinterpret_cast<uintptr_t>(low);
        guard.stack_floor = stack_low + std::min<uintptr_t>(stack_margin, size / 4);
    }
    pthread_attr_destroy(&attr);
}

[[gnu::cold, gnu::noinline]] inline bool stack_exhausted_slow(uintptr_t sp) {
    if (guard.stack_floor == UINTPTR_MAX) read_stack_bounds();
    if (sp >= guard.stack_floor || sp < stack_low) return false;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return true;
}

// True, with RecursionError set, when this call would start within the margin.
inline bool stack_exhausted(ThreadGuard& g) {
    char here;
    const auto sp = reinterpret_cast<uintptr_t>(&here);
    if (sp >= g.stack_floor) [[likely]] return false;
    return stack_exhausted_slow(sp);
}

// The thread state whose counters were taken (null on a free level), or
// false with the error set.
inline bool enter_frame(PyThreadState*& ts) {
    ts = nullptr;
    ThreadGuard& g = guard;
    if (stack_exhausted(g)) [[unlikely]] return false;
    if (++g.nesting <= free_levels) [[likely]] return true;
    ts = PyThreadState_GetUnchecked();
    if (ts->py_recursion_remaining > 0 && ts->c_recursion_remaining > 0) {
        --ts->py_recursion_remaining;
        --ts->c_recursion_remaining;
        return true;
    }
    // Near a limit the interpreter's own checks decide.
    const bool python_limit = ts->py_recursion_remaining <= 0 && !ts->recursion_headroom;
    if (python_limit) PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    if (python_limit || Py_EnterRecursiveCall(" while calling a Python object")) {
        --g.nesting;
        return false;
    }
    --ts->py_recursion_remaining;
    return true;
}

inline void leave_frame(PyThreadState* ts) {
    --guard.nesting;
    if (!ts) return;
    ++ts->c_recursion_remaining;
    ++ts->py_recursion_remaining;
}

// `qualname` names the function in binding errors.
inline PyObject* call(const Signature& s, PyObject* qualname, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyThreadState* ts;
    if (!enter_frame(ts)) return nullptr;
    PyObject* r = bind_and_invoke(s, qualname, args, nargsf, kwnames);
    leave_frame(ts);
    return r;
}

// ---------------------------------------------------------------- C++ functions

template <typename R, typename... Args, size_t... Is>
PyObject* invoke_with(R (*f)(Args...), PyObject* const* argv, std::index_sequence<Is...>) noexcept {
    nb::detail::cleanup_list cleanup(sizeof...(Args) ? argv[0] : nullptr, NB_CTX);
    PyObject* result = nullptr;
    try {
        std::tuple<nb::detail::make_caster<Args>...> in;
        bool ok = ((std::get<Is>(in).from_python(argv[Is], nb::detail::cast_flags::convert, &cleanup) &&
                    std::get<Is>(in).template can_cast<Args>()) && ...);
        if (!ok) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "incompatible function arguments");
        } else if constexpr (std::is_void_v<R>) {
            f(std::get<Is>(in).operator nb::detail::cast_t<Args>()...);
            result = Py_NewRef(Py_None);
        } else {
            result = nb::detail::make_caster<R>::from_cpp(f(std::get<Is>(in).operator nb::detail::cast_t<Args>()...),
                                                         nb::rv_policy::move, &cleanup)
                         .ptr();
            if (!result && !PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "unable to convert a function result to a Python object");
        }
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
    if (cleanup.used()) cleanup.release();
    return result;
}

template <typename R, typename... Args>
PyObject* invoke_fn(const Signature& s, PyObject* const* argv) noexcept {
    return invoke_with(reinterpret_cast<R (*)(Args...)>(s.fn), argv, std::index_sequence_for<Args...>{});
}

// Parameter names, defaults and None rules from nanobind's annotations
// ("x"_a, "x"_a.none(), "x"_a = default); nb::sig gives the documented
// signature. Parameters without an annotation are positional "argN".
struct Annotations {
    std::vector<std::string> names;
    std::vector<nb::object> defaults;
    std::vector<char> none_ok;
    std::string sig;

    template <uint32_t F, bool L>
    void add(const nb::arg_t<F, L>& a) {
        names.emplace_back(a.name_ ? a.name_ : "");
        defaults.emplace_back();
        none_ok.push_back((F & nb::detail::cast_flags::accepts_none) != 0);
    }
    template <uint32_t F, bool L>
    void add(const nb::arg_v_t<F, L>& a) {
        names.emplace_back(a.name_ ? a.name_ : "");
        defaults.push_back(a.value);
        none_ok.push_back((F & nb::detail::cast_flags::accepts_none) != 0);
    }
    void add(const nb::sig& s) { sig = s.value; }
};

template <typename T>
struct is_annotation : std::false_type {};
template <uint32_t F, bool L>
struct is_annotation<nb::arg_t<F, L>> : std::true_type {};
template <uint32_t F, bool L>
struct is_annotation<nb::arg_v_t<F, L>> : std::true_type {};
template <>
struct is_annotation<nb::sig> : std::true_type {};

template <typename... Extra>
constexpr bool all_annotations = (is_annotation<Extra>::value && ...);

inline PyObject* owned_intern(const std::string& s) {
    PyObject* o = PyUnicode_InternFromString(s.c_str());
    if (!o) throw nb::python_error();
    return o;
}

// `repr` of a default as Python source, or "..." when it has none to show.
inline std::string default_text(nb::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
        PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_AsUTF8(nb::repr(value).ptr());
    return "...";
}

// The documented signature: nb::sig's text, else the parameter list.
inline void describe(Signature& s, const std::string& sig) {
    std::string params;
    for (Py_ssize_t i = 0; i < s.n; ++i) {
        const Kind kind = s.kinds[i];
        std::string p = kind == Kind::VarPositional ? "*" : kind == Kind::VarKeyword ? "**" : "";
        p += PyUnicode_AsUTF8(s.names[i]);
        if (s.defaults[i]) p += "=" + default_text(s.defaults[i]);
        params += (i ? ", " : "") + p;
        if (kind == Kind::PositionalOnly && (i + 1 == s.n || s.kinds[i + 1] != Kind::PositionalOnly)) params += ", /";
    }
    s.doc = sig.empty() ? s.name + "(" + params + ")" : (sig.rfind("def ", 0) == 0 ? sig.substr(4) : sig);
}

template <typename T>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<std::decay_t<T>, nb::args>) return Kind::VarPositional;
    else if constexpr (std::is_same_v<std::decay_t<T>, nb::kwargs>) return Kind::VarKeyword;
    else return Kind::PositionalOrKeyword;
}

// Parameters of `Args` named by the annotations; `method`: the first is self
// (or cls), not annotated. The self of a function nanobind binds is
// positional only.
template <typename... Args>
void add_parameters(Signature& s, const Annotations& a, bool method, bool nanobind) {
    constexpr Kind kinds[] = {kind_of<Args>()..., Kind::PositionalOrKeyword};
    const size_t skip = method ? 1 : 0;
    for (size_t i = 0; i < sizeof...(Args); ++i) {
        const bool self = method && i == 0;
        const size_t k = i - skip;
        const bool named = !self && k < a.names.size() && a.names[k].size();
        const Kind kind = self && nanobind ? Kind::PositionalOnly : kinds[i];
        std::string pname = self                          ? "self"
                            : named                       ? a.names[k]
                            : kind == Kind::VarPositional ? "args"
                            : kind == Kind::VarKeyword    ? "kwargs"
                                                          : "arg" + std::to_string(k);
        s.names.push_back(owned_intern(pname));
        s.defaults.push_back(!self && k < a.defaults.size() && a.defaults[k].is_valid()
                                 ? a.defaults[k].inc_ref().ptr()
                                 : nullptr);
        s.kinds.push_back(kind);
        const bool none_ok = self || !named || a.none_ok[k];
        s.none_ok.push_back(none_ok);
        if (!none_ok) s.strict_none = true;
    }
    s.n = static_cast<Py_ssize_t>(sizeof...(Args));
}

// A Signature for `f`; `method`: parameter 0 is self (or cls) and is not
// annotated.
template <typename R, typename... Args, typename... Extra>
Signature* make_signature(const std::string& name, const std::string& qualname, bool method, R (*f)(Args...),
                          const Extra&... extra) {
    Annotations a;
    (a.add(extra), ...);
    auto* s = new Signature();
    s->name = name;
    s->qualname = qualname;
    s->method = method;
    add_parameters<Args...>(*s, a, method, false);
    s->fn = reinterpret_cast<AnyFn>(f);
    s->invoke = &invoke_fn<R, Args...>;
    describe(*s, a.sig);
    return s;
}

// A Signature of named parameters, the first `required` without default and
// the others defaulting to None, answered by `invoke` (which may read `data`).
inline Signature* make_signature(const std::string& name, const std::vector<std::string>& params, size_t required,
                                 Invoker invoke, PyObject* data) {
    auto* s = new Signature();
    s->name = s->qualname = name;
    s->n = static_cast<Py_ssize_t>(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        s->names.push_back(owned_intern(params[i]));
        s->defaults.push_back(i < required ? nullptr : Py_NewRef(Py_None));
        s->none_ok.push_back(true);
        s->kinds.push_back(Kind::PositionalOrKeyword);
    }
    s->invoke = invoke;
    s->data = data;
    describe(*s, "");
    return s;
}

// The description of a function nanobind binds and runs (`fn`): parameters
// from a function pointer's type, else any arguments at all.
template <typename Func, typename... Extra>
Signature* forward_signature(const std::string& name, const std::string& qualname, bool method, nb::object fn,
                             const Extra&... extra) {
    auto* s = new Signature();
    s->name = name;
    s->qualname = qualname;
    s->method = method;
    Annotations a;
    if constexpr ((is_annotation<Extra>::value && ...)) (a.add(extra), ...);
    using F = std::decay_t<Func>;
    if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
        [&]<typename R, typename... Args>(R (*)(Args...)) {
            add_parameters<Args...>(*s, a, method, true);
        }(F{});
    } else if (method) {
        add_parameters<nb::handle, nb::args, nb::kwargs>(*s, a, true, true);
    } else {
        add_parameters<nb::args, nb::kwargs>(*s, a, false, true);
    }
    s->data = fn.release().ptr();
    describe(*s, a.sig);
    return s;
}

// inspect's Signature of `s`, with the defaults themselves.
inline PyObject* inspect_signature(const Signature& s) {
    try {
        nb::object inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        const char* kinds[] = {"POSITIONAL_OR_KEYWORD", "POSITIONAL_ONLY", "VAR_POSITIONAL", "VAR_KEYWORD"};
        nb::list params;
        for (Py_ssize_t i = 0; i < s.n; ++i) {
            nb::object kind = parameter.attr(kinds[static_cast<int>(s.kinds[i])]);
            nb::handle name(s.names[i]);
            if (s.defaults[i])
                params.append(parameter(name, kind, nb::arg("default") = nb::handle(s.defaults[i])));
            else
                params.append(parameter(name, kind));
        }
        return inspect.attr("Signature")(params).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

// ---------------------------------------------------------------- Callable

// What a Python function carries besides its code: a name, a qualified name,
// a doc and a module that may be set, a namespace, weak references.
struct CallableObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Signature* sig;
    PyObject* dict;
    PyObject* weaklist;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
};

inline CallableObject* as_callable(PyObject* self) { return reinterpret_cast<CallableObject*>(self); }

inline PyObject* callable_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    CallableObject* c = as_callable(self);
    return call(*c->sig, c->qualname, args, nargsf, kwnames);
}

// A function nanobind binds: it is called as it is, within our frame.
inline PyObject* forward_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyThreadState* ts;
    if (!enter_frame(ts)) return nullptr;
    PyObject* r = PyObject_Vectorcall(as_callable(self)->sig->data, args, nargsf, kwnames);
    leave_frame(ts);
    return r;
}

// As a Python function: bound on an instance, itself on the class.
inline PyObject* callable_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* callable_name(PyObject* self, void*) { return Py_NewRef(as_callable(self)->name); }
inline PyObject* callable_qualname(PyObject* self, void*) { return Py_NewRef(as_callable(self)->qualname); }

// __name__ and __qualname__ take strings only, as a function's do.
inline int set_str(PyObject*& field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(field, Py_NewRef(value));
    return 0;
}
inline int callable_set_name(PyObject* self, PyObject* value, void*) {
    return set_str(as_callable(self)->name, value, "__name__");
}
inline int callable_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(as_callable(self)->qualname, value, "__qualname__");
}

inline PyObject* callable_doc(PyObject* self, void*) { return Py_NewRef(as_callable(self)->doc); }
inline int callable_set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_callable(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// One set on the function wins; else it is made from the parameters, with
// the defaults themselves (their text may not read back).
inline PyObject* signature_name() {
    static PyObject* name = PyUnicode_InternFromString("__signature__");
    return name;
}
inline PyObject* callable_signature(PyObject* self, void*) {
    CallableObject* c = as_callable(self);
    if (c->dict) {
        PyObject* set = nullptr;
        if (PyDict_GetItemRef(c->dict, signature_name(), &set) != 0) return set;
    }
    return inspect_signature(*c->sig);
}
inline int callable_set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    int r = value ? PyDict_SetItem(dict, signature_name(), value) : PyDict_DelItem(dict, signature_name());
    Py_DECREF(dict);
    return r;
}

inline PyObject* callable_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_callable(self)->qualname, self);
}

// Copies are the function itself and pickles refer to it by name, as for a
// Python function.
inline PyObject* callable_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_callable(self)->qualname); }
inline PyObject* callable_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

inline int callable_traverse(PyObject* self, visitproc visit, void* arg) {
    CallableObject* c = as_callable(self);
    Py_VISIT(c->dict);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->doc);
    Py_VISIT(c->module);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int callable_clear(PyObject* self) {
    CallableObject* c = as_callable(self);
    Py_CLEAR(c->dict);
    Py_CLEAR(c->doc);
    Py_CLEAR(c->module);
    return 0;
}

inline void callable_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    CallableObject* c = as_callable(self);
    PyObject_GC_UnTrack(self);
    if (c->weaklist) PyObject_ClearWeakRefs(self);
    callable_clear(self);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyTypeObject* callable_type() {
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CallableObject, vectorcall), Py_READONLY, nullptr},
            {"__dictoffset__", Py_T_PYSSIZET, offsetof(CallableObject, dict), Py_READONLY, nullptr},
            {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CallableObject, weaklist), Py_READONLY, nullptr},
            {"__module__", Py_T_OBJECT_EX, offsetof(CallableObject, module), 0, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__name__", callable_name, callable_set_name, nullptr, nullptr},
            {"__qualname__", callable_qualname, callable_set_qualname, nullptr, nullptr},
            {"__doc__", callable_doc, callable_set_doc, nullptr, nullptr},
            {"__signature__", callable_signature, callable_set_signature, nullptr, nullptr},
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMethodDef methods[] = {
            {"__reduce__", callable_reduce, METH_NOARGS, nullptr},
            {"__copy__", callable_copy, METH_NOARGS, nullptr},
            {"__deepcopy__", callable_copy, METH_O, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(callable_get)},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {Py_tp_repr, reinterpret_cast<void*>(callable_repr)},
            {Py_tp_traverse, reinterpret_cast<void*>(callable_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(callable_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(callable_dealloc)},
            {0, nullptr}};
        static PyType_Spec spec = {"travik_mod_morvane_data.compiled_function", sizeof(CallableObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                       Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_IMMUTABLETYPE,
                                   slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

inline PyObject* str_or_none(const std::string& s) {
    return s.empty() ? Py_NewRef(Py_None) : PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// `module`: the name its __module__ gives (None when invalid).
inline nb::object make_callable(Signature* sig, nb::handle module = nb::handle(),
                                vectorcallfunc vectorcall = callable_vectorcall) {
    nb::object name = nb::steal(str_or_none(sig->name));
    nb::object qualname = nb::steal(str_or_none(sig->qualname));
    nb::object doc = nb::steal(str_or_none(sig->doc));
    if (!name.is_valid() || !qualname.is_valid() || !doc.is_valid()) throw nb::python_error();
    auto* o = PyObject_GC_New(CallableObject, callable_type());
    if (!o) throw nb::python_error();
    o->vectorcall = vectorcall;
    o->sig = sig;
    o->dict = nullptr;
    o->weaklist = nullptr;
    o->name = name.release().ptr();
    o->qualname = qualname.release().ptr();
    o->doc = doc.release().ptr();
    o->module = Py_NewRef(module.is_valid() ? module.ptr() : Py_None);
    PyObject_GC_Track(o);
    return nb::steal(reinterpret_cast<PyObject*>(o));
}

// A function nanobind binds, with the traits of ours.
inline nb::object make_forwarder(Signature* sig, nb::handle module) {
    return make_callable(sig, module, forward_vectorcall);
}

// The signature of one of our functions that we bind ourselves, else null.
inline Signature* signature_of(PyObject* callable) {
    if (Py_TYPE(callable) != callable_type()) return nullptr;
    Signature* sig = as_callable(callable)->sig;
    return sig->invoke ? sig : nullptr;
}

// ---------------------------------------------------------------- initialiser

inline PyObject* init_name() {
    static PyObject* name = PyUnicode_InternFromString("__init__");
    return name;
}

// Runs the class's __init__ on stack[0] with stack[1..] as a vectorcall's
// arguments; 0, or -1 with the error set.
inline int run_init(PyObject* init, PyObject** stack, Py_ssize_t nargs, PyObject* kwnames) {
    Signature* sig = signature_of(init);
    Py_INCREF(init);
    PyObject* r = sig ? call(*sig, as_callable(init)->qualname, stack, static_cast<size_t>(1 + nargs), kwnames)
                      : PyObject_Vectorcall(init, stack, static_cast<size_t>(1 + nargs), kwnames);
    Py_DECREF(init);
    if (!r) return -1;
    const bool none = r == Py_None;
    Py_DECREF(r);
    if (none) return 0;
    PyErr_SetString(PyExc_TypeError, "__init__() should return None");
    return -1;
}

// A stack with room for self in front of up to `n` arguments.
struct InitStack {
    PyObject* small[9];
    std::vector<PyObject*> large;
    PyObject** data = small;
    explicit InitStack(Py_ssize_t n) {
        if (n + 1 > 9) {
            large.resize(static_cast<size_t>(n + 1));
            data = large.data();
        }
    }
};

// tp_init of our own classes: the __init__ entry called without looking the
// slot up by name and binding the argument tuple twice. Subclasses keep the
// interpreter's own slot, which finds whatever __init__ they have.
inline int fast_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* init = _PyType_Lookup(Py_TYPE(self), init_name());
    if (!init) {
        PyErr_SetString(PyExc_TypeError, "no __init__");
        return -1;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    InitStack stack(nargs + nkw);
    stack.data[0] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.data[1 + i] = PyTuple_GET_ITEM(args, i);
    PyObject* kwnames = nullptr;
    if (nkw) {
        kwnames = PyTuple_New(nkw);
        if (!kwnames) return -1;
        Py_ssize_t pos = 0, j = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames, j, Py_NewRef(key));
            stack.data[1 + nargs + j] = value;
            ++j;
        }
    }
    int r = run_init(init, stack.data, nargs, kwnames);
    Py_XDECREF(kwnames);
    return r;
}

// The class's own call through its metaclass's tp_call, with the
// vectorcall's arguments as a tuple and a dict.
inline PyObject* type_call(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject* kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = PyDict_New();
        for (Py_ssize_t j = 0; kwargs && j < PyTuple_GET_SIZE(kwnames); ++j)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) Py_CLEAR(kwargs);
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject* r = Py_TYPE(type)->tp_call(type, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return r;
}

// tp_vectorcall of our own classes: object.__new__ (with its abstract-class
// check) and then the C++ __init__, with no argument tuple. A class whose
// __new__ or __init__ was replaced since takes the usual road.
inline PyObject* fast_construct(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (tp->tp_init != fast_init || tp->tp_new != PyBaseObject_Type.tp_new)
        return type_call(type, args, nargs, kwnames);
    PyObject* init = _PyType_Lookup(tp, init_name());
    if (!init) return type_call(type, args, nargs, kwnames);
    static PyObject* no_args = PyTuple_New(0);
    PyObject* self = tp->tp_new(tp, no_args, nullptr);
    if (!self) return nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    InitStack stack(nargs + nkw);
    stack.data[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) stack.data[1 + i] = args[i];
    if (run_init(init, stack.data, nargs, kwnames) < 0) Py_CLEAR(self);
    return self;
}

// ---------------------------------------------------------------- Property

using Getter = PyObject* (*)(AnyFn, PyObject*) noexcept;

struct PropertyData {
    AnyFn fn;
    Getter get;
    PyObject* doc;  // property.__init__ stores a subclass's doc here
};

template <typename R, typename Self>
PyObject* get_with(AnyFn fn, PyObject* self) noexcept {
    PyObject* argv[] = {self};
    return invoke_with(reinterpret_cast<R (*)(Self)>(fn), argv, std::index_sequence<0>{});
}

inline PyTypeObject* property_type();

// Our fields follow property's own, at an offset fixed when the type is made.
inline Py_ssize_t property_data_offset = 0;

inline PropertyData* property_data(PyObject* self) {
    return reinterpret_cast<PropertyData*>(reinterpret_cast<char*>(self) + property_data_offset);
}

// A copy made by getter(), setter() or deleter(), or one made by calling the
// type, has no C++ getter: it reads through fget as any property does.
inline PyObject* property_get(PyObject* self, PyObject* obj, PyObject* type) {
    PropertyData* d = property_data(self);
    if (!d->get) return PyProperty_Type.tp_descr_get(self, obj, type);
    if (!obj || obj == Py_None) return Py_NewRef(self);
    PyThreadState* ts;
    if (!enter_frame(ts)) return nullptr;
    PyObject* r = d->get(d->fn, obj);
    leave_frame(ts);
    return r;
}

inline int property_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(property_data(self)->doc);
    Py_VISIT(Py_TYPE(self));
    return PyProperty_Type.tp_traverse(self, visit, arg);
}

// property's own clear is not inherited by a type that defines traverse.
inline int property_clear(PyObject* self) {
    Py_CLEAR(property_data(self)->doc);
    return PyProperty_Type.tp_clear(self);
}

// Untracked before anything is released, since a release may run a
// collection; tracked again for property's own dealloc, which untracks first.
inline void property_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(property_data(self)->doc);
    PyObject_GC_Track(self);
    PyProperty_Type.tp_dealloc(self);
    Py_DECREF(tp);
}

inline PyTypeObject* property_type() {
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__doc__", Py_T_OBJECT_EX, offsetof(PropertyData, doc), Py_RELATIVE_OFFSET, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, reinterpret_cast<void*>(property_get)},
            {Py_tp_members, members},
            {Py_tp_traverse, reinterpret_cast<void*>(property_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(property_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(property_dealloc)},
            {0, nullptr}};
        static PyType_Spec spec = {"travik_mod_morvane_data.compiled_property", -static_cast<int>(sizeof(PropertyData)),
                                   0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
        PyObject* t = PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(&PyProperty_Type));
        if (!t) throw nb::python_error();
        // GetTypeData only adds the offset to the pointer it is given
        property_data_offset = static_cast<char*>(PyObject_GetTypeData(t, reinterpret_cast<PyTypeObject*>(t))) -
                               reinterpret_cast<char*>(t);
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

// property(fget, fset) whose get runs `get` directly; fget and fset stay the
// usual callables for introspection and for the set path.
template <typename R, typename Self>
nb::object make_property(R (*get)(Self), nb::handle fget, nb::handle fset) {
    PyObject* argv[] = {fget.ptr(), fset.ptr()};
    PyObject* p = PyObject_Vectorcall(reinterpret_cast<PyObject*>(property_type()), argv, 2, nullptr);
    if (!p) throw nb::python_error();
    PropertyData* d = property_data(p);
    d->fn = reinterpret_cast<AnyFn>(get);
    d->get = &get_with<R, Self>;
    return nb::steal(p);
}

}  // namespace morvane::fast
