// Callables and descriptors for the small per-call paths of our classes.
//
// `Callable` is a C++ function behind the vectorcall protocol: its type is a
// method descriptor (Py_TPFLAGS_METHOD_DESCRIPTOR), so the interpreter calls
// obj.name(...) without making a bound method, and arguments are bound with
// the rules and error texts of a Python function of the same parameter list.
// `Property` is a subclass of `property` (isinstance still holds) whose get
// calls the C++ getter directly.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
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

// A parameter list bound like a Python function's: every parameter by
// position or keyword, the trailing ones with defaults. Kept for the process.
struct Signature {
    std::string name, qualname, doc, text_signature;
    Py_ssize_t n = 0;                 // parameters, self included
    bool method = false;              // parameter 0 is self (or cls)
    bool strict_none = false;         // some parameter refuses None
    std::vector<PyObject*> names;     // interned
    std::vector<PyObject*> defaults;  // owned, or null when required
    std::vector<char> none_ok;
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

// 'name'; a name with no UTF-8 form (lone surrogates) shows as its ascii().
inline std::string quoted(PyObject* name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name, &size)) return "'" + std::string(text, size) + "'";
    PyErr_Clear();
    PyObject* shown = PyObject_ASCII(name);
    const char* text = shown ? PyUnicode_AsUTF8(shown) : nullptr;
    std::string result = text ? text : "?";
    Py_XDECREF(shown);
    PyErr_Clear();
    return result;
}

inline PyObject* type_error(const Signature& s, const std::string& text) {
    PyErr_SetString(PyExc_TypeError, (s.qualname + "() " + text).c_str());
    return nullptr;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': as the interpreter lists them.
inline std::string missing_text(const std::vector<std::string>& names) {
    const size_t k = names.size();
    std::string list;
    for (size_t i = 0; i < k; ++i) {
        if (i > 0) list += k == 2 ? " and " : (i + 1 == k ? ", and " : ", ");
        list += names[i];
    }
    return "missing " + std::to_string(k) + " required positional argument" + (k == 1 ? "" : "s") + ": " + list;
}

inline PyObject* too_many(const Signature& s, Py_ssize_t given) {
    Py_ssize_t required = 0;
    while (required < s.n && !s.defaults[required]) ++required;
    std::string takes = required == s.n ? std::to_string(s.n)
                                        : "from " + std::to_string(required) + " to " + std::to_string(s.n);
    return type_error(s, "takes " + takes + " positional argument" + (s.n == 1 && required == s.n ? "" : "s") +
                             " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// ---------------------------------------------------------------- binding

// Fills slots[0..n) from a vectorcall; false with the error set.
inline bool bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    if (nargs > s.n) return too_many(s, nargs), false;
    for (Py_ssize_t i = 0; i < s.n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) return type_error(s, "keywords must be strings"), false;
        Py_ssize_t i = s.method ? 1 : 0;
        while (i < s.n && s.names[i] != key) ++i;
        if (i == s.n) {
            i = s.method ? 1 : 0;
            while (i < s.n && PyUnicode_Compare(s.names[i], key) != 0) ++i;
        }
        if (i == s.n) return type_error(s, "got an unexpected keyword argument " + quoted(key)), false;
        if (slots[i]) return type_error(s, "got multiple values for argument " + quoted(key)), false;
        slots[i] = args[nargs + j];
    }
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < s.n; ++i) {
        if (slots[i]) continue;
        if (s.defaults[i])
            slots[i] = s.defaults[i];
        else
            missing.push_back(quoted(s.names[i]));
    }
    if (!missing.empty()) return type_error(s, missing_text(missing)), false;
    return true;
}

inline bool nones_allowed(const Signature& s, PyObject* const* slots) {
    for (Py_ssize_t i = 0; i < s.n; ++i)
        if (slots[i] == Py_None && !s.none_ok[i])
            return type_error(s, "argument " + quoted(s.names[i]) + " may not be None"), false;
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

inline PyObject* bind_and_invoke(const Signature& s, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == s.n) {
        if (s.strict_none && !nones_allowed(s, args)) return nullptr;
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
    if (!positional && !bind(s, args, nargs, kwnames, slots)) return nullptr;
    if (s.strict_none && !nones_allowed(s, slots)) return nullptr;
    return s.invoke(s, slots);
}

// A call of ours counts as a Python frame does, against the recursion limit,
// and enters the interpreter's C guard: recursion through C++ alone (a getter
// reading itself, a method set as its own hook) would otherwise run off the
// thread's stack long before either limit.
inline bool enter_frame() {
    PyThreadState* ts = PyThreadState_GetUnchecked();
    if (ts->py_recursion_remaining-- <= 0 && !ts->recursion_headroom) {
        ++ts->py_recursion_remaining;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        ++ts->py_recursion_remaining;
        return false;
    }
    return true;
}

inline void leave_frame() {
    Py_LeaveRecursiveCall();
    ++PyThreadState_GetUnchecked()->py_recursion_remaining;
}

inline PyObject* call(const Signature& s, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!enter_frame()) return nullptr;
    PyObject* r = bind_and_invoke(s, args, nargsf, kwnames);
    leave_frame();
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

// `repr` of a default as Python source, or empty when it has none that
// inspect could read back.
inline std::string default_text(nb::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
        PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_AsUTF8(nb::repr(value).ptr());
    return {};
}

inline void describe(Signature& s, const std::string& sig) {
    std::string params, text;
    bool readable = true;
    for (Py_ssize_t i = 0; i < s.n; ++i) {
        std::string p = PyUnicode_AsUTF8(s.names[i]);
        std::string tp = i == 0 && s.method ? "$" + p : p;
        if (s.defaults[i]) {
            std::string d = default_text(s.defaults[i]);
            if (d.empty()) readable = false;
            p += "=" + (d.empty() ? std::string("...") : d);
            tp += "=" + d;
        }
        params += (i ? ", " : "") + p;
        text += (i ? ", " : "") + tp;
    }
    if (readable) s.text_signature = "(" + text + ")";
    s.doc = sig.empty() ? s.name + "(" + params + ")" : (sig.rfind("def ", 0) == 0 ? sig.substr(4) : sig);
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
    s->n = static_cast<Py_ssize_t>(sizeof...(Args));
    const size_t skip = method ? 1 : 0;
    for (size_t i = 0; i < sizeof...(Args); ++i) {
        const bool self = method && i == 0;
        const size_t k = i - skip;
        const bool named = !self && k < a.names.size() && a.names[k].size();
        std::string pname = self ? "self" : named ? a.names[k] : "arg" + std::to_string(k);
        s->names.push_back(owned_intern(pname));
        s->defaults.push_back(!self && k < a.defaults.size() && a.defaults[k].is_valid()
                                  ? a.defaults[k].inc_ref().ptr()
                                  : nullptr);
        const bool none_ok = self || !named || a.none_ok[k];
        s->none_ok.push_back(none_ok);
        if (!none_ok) s->strict_none = true;
    }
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
    }
    s->invoke = invoke;
    s->data = data;
    describe(*s, "");
    return s;
}

// ---------------------------------------------------------------- Callable

struct CallableObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Signature* sig;
    PyObject* dict;
};

inline PyObject* callable_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return call(*reinterpret_cast<CallableObject*>(self)->sig, args, nargsf, kwnames);
}

// As a Python function: bound on an instance, itself on the class.
inline PyObject* callable_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* str_or_none(const std::string& s) {
    return s.empty() ? Py_NewRef(Py_None) : PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

inline PyObject* callable_name(PyObject* self, void*) { return str_or_none(reinterpret_cast<CallableObject*>(self)->sig->name); }
inline PyObject* callable_qualname(PyObject* self, void*) {
    return str_or_none(reinterpret_cast<CallableObject*>(self)->sig->qualname);
}
inline PyObject* callable_doc(PyObject* self, void*) { return str_or_none(reinterpret_cast<CallableObject*>(self)->sig->doc); }
inline PyObject* callable_text_signature(PyObject* self, void*) {
    return str_or_none(reinterpret_cast<CallableObject*>(self)->sig->text_signature);
}

inline PyObject* callable_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %s>", reinterpret_cast<CallableObject*>(self)->sig->qualname.c_str());
}

inline int callable_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<CallableObject*>(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int callable_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CallableObject*>(self)->dict);
    return 0;
}

inline void callable_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    callable_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyTypeObject* callable_type() {
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CallableObject, vectorcall), Py_READONLY, nullptr},
            {"__dictoffset__", Py_T_PYSSIZET, offsetof(CallableObject, dict), Py_READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__name__", callable_name, nullptr, nullptr, nullptr},
            {"__qualname__", callable_qualname, nullptr, nullptr, nullptr},
            {"__doc__", callable_doc, nullptr, nullptr, nullptr},
            {"__text_signature__", callable_text_signature, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(callable_get)},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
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

inline nb::object make_callable(Signature* sig) {
    auto* o = PyObject_GC_New(CallableObject, callable_type());
    if (!o) throw nb::python_error();
    o->vectorcall = callable_vectorcall;
    o->sig = sig;
    o->dict = nullptr;
    PyObject_GC_Track(o);
    return nb::steal(reinterpret_cast<PyObject*>(o));
}

inline Signature* signature_of(PyObject* callable) {
    if (Py_TYPE(callable) != callable_type()) return nullptr;
    return reinterpret_cast<CallableObject*>(callable)->sig;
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
    PyObject* r = sig ? call(*sig, stack, static_cast<size_t>(1 + nargs), kwnames)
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
    if (!enter_frame()) return nullptr;
    PyObject* r = d->get(d->fn, obj);
    leave_frame();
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

inline void property_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(property_data(self)->doc);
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
