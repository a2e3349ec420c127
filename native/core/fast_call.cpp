/*
 * Puts a native entry in front of a bound function. add_fast_path replaces the attribute with a
 * wrapper object that owns the original function, and a call of the wrapper offers its arguments
 * to the entry first. When the entry answers kDeclined, the same arguments go on to the original.
 * Documentation, repr and attributes the wrapper lacks are taken from that function as well, so
 * the wrapper presents itself as the function behind it. match_keywords and set_builtin_error
 * serve the entries themselves.
 */
#include "core/fast_call.hpp"

#include <cstddef>

#include "core/python.hpp"

namespace qb {

namespace {

struct FastFunctionObject {
  PyObject_HEAD
  PyObject* function;  // the nanobind function
  // Called straight from C code, so no C++ exception may leave it; fast_guarded turns them into
  // Python errors.
  FastEntry entry;
  bool is_method;
  // The interpreter reads this pointer at the offset published in fast_members, so an instance
  // must have it set before anyone can call it.
  vectorcallfunc vectorcall;
};

FastFunctionObject* as_fast(PyObject* object) { return reinterpret_cast<FastFunctionObject*>(object); }

PyObject* fast_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FastFunctionObject* self = as_fast(callable);
  PyObject* result = self->entry(args, PyVectorcall_NARGS(nargsf), kwnames);
  // kDeclined is the address 1, not an object, so it must be caught before the result reaches the
  // interpreter. The fallback gets nargsf with its offset flag intact, which tells the callee
  // whether it may borrow the slot before args; the entry saw only the plain count.
  if (result != kDeclined) return result;
  return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

PyObject* fast_descr_get(PyObject* object, PyObject* instance, PyObject*) {
  // A module function, or a method looked up on its class, comes back as the wrapper itself, with
  // a new reference.
  if (!as_fast(object)->is_method || !instance || instance == Py_None) return Py_NewRef(object);
  return PyMethod_New(object, instance);
}

// Everything else about the function (its name, documentation, module) is
// the nanobind function's.
PyObject* fast_getattro(PyObject* object, PyObject* name) {
  // The function's module, not the one the wrapper type names.
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
    return PyObject_GetAttr(as_fast(object)->function, name);
  }
  PyObject* found = PyObject_GenericGetAttr(object, name);
  // Only a missing attribute falls through to the function; any other error stays pending for the
  // caller.
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(as_fast(object)->function, name);
}

// Needs a getter of its own: the generic lookup would find the type's __doc__ and never fall
// through to the function.
PyObject* fast_doc(PyObject* object, void*) { return PyObject_GetAttrString(as_fast(object)->function, "__doc__"); }

int fast_traverse(PyObject* object, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, so the collector has to be told of it.
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(as_fast(object)->function);
  return 0;
}

int fast_clear(PyObject* object) {
  Py_CLEAR(as_fast(object)->function);
  return 0;
}

void fast_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  // Untracked first, so that a collection started by dropping the function cannot visit a
  // half-dismantled object. The type is released last because tp_free is still read from it.
  PyObject_GC_UnTrack(object);
  fast_clear(object);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* fast_repr(PyObject* object) { return PyObject_Repr(as_fast(object)->function); }

// PyType_FromSpec takes the position of the vectorcall pointer from __vectorcalloffset__.
// __wrapped__ lets inspect follow the wrapper to the nanobind function.
PyMemberDef fast_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FastFunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__wrapped__", Py_T_OBJECT_EX, offsetof(FastFunctionObject, function), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fast_getset[] = {
    {"__doc__", fast_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_fast_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(fast_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(fast_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fast_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(fast_descr_get)},
      {Py_tp_getattro, reinterpret_cast<void*>(fast_getattro)},
      {Py_tp_repr, reinterpret_cast<void*>(fast_repr)},
      {Py_tp_members, fast_members},
      {Py_tp_getset, fast_getset},
      {0, nullptr},
  };
  // METHOD_DESCRIPTOR lets the interpreter call obj.method(x) with obj as args[0] and no method
  // object, so the entry sees two positional arguments. Instantiation from Python is barred
  // because only add_fast_path fills in the entry and the vectorcall pointer.
  PyType_Spec spec = {
      "quorbin_runtime.fast_function", sizeof(FastFunctionObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
          Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots};
  PyObject* type = PyType_FromSpec(&spec);
  // Under allocation failure this can return NULL with no error set.
  if (!type) raise_pending();
  return reinterpret_cast<PyTypeObject*>(type);
}

// Built on first use under the GIL, without a C++ static guard; two threads
// may both build, the first one wins (the other type is simply kept).
PyTypeObject* fast_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    PyTypeObject* built = make_fast_type();
    if (!type) type = built;
  }
  return type;
}

}  // namespace

void set_builtin_error(const nb::builtin_exception& error) {
  PyObject* type = PyExc_RuntimeError;
  switch (error.type()) {
    case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
    case nb::exception_type::index_error: type = PyExc_IndexError; break;
    case nb::exception_type::key_error: type = PyExc_KeyError; break;
    case nb::exception_type::value_error: type = PyExc_ValueError; break;
    case nb::exception_type::type_error: type = PyExc_TypeError; break;
    case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
    case nb::exception_type::import_error: type = PyExc_ImportError; break;
    case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
    // Kinds without a case of their own keep the RuntimeError set above.
    default: break;
  }
  PyErr_SetString(type, error.what());
}

void add_fast_path(nb::handle scope, const char* name, FastEntry entry) {
  // A class's own entry, not a binding of it.
  nb::object function = PyType_Check(scope.ptr()) ? nb::object(scope.attr("__dict__")[name]) : scope.attr(name);
  nb::str kind = nb::borrow<nb::str>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(function.ptr()))).attr("__name__"));
  PyTypeObject* type = fast_type();
  auto* self = PyObject_GC_New(FastFunctionObject, type);
  if (!self) throw nb::python_error();
  // The wrapper takes over the reference held here; fast_clear gives it up.
  self->function = function.release().ptr();
  self->entry = entry;
  self->is_method = kind.equal(nb::str("nb_method"));
  self->vectorcall = fast_vectorcall;
  // PyObject_GC_New leaves the fields uninitialised, so tracking waits until the function pointer
  // that fast_traverse reads is in place.
  PyObject_GC_Track(self);
  nb::setattr(scope, name, nb::steal(reinterpret_cast<PyObject*>(self)));
}

// `values` must be at least as long as `names`, since a slot found in one indexes the other. After
// a false answer `values` may be partly filled and should not be used.
bool match_keywords(PyObject* const* args, size_t nargs, PyObject* kwnames, std::span<PyObject* const> names,
                    std::span<PyObject*> values) {
  for (PyObject*& value : values) value = nullptr;
  if (!kwnames) return true;
  const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    std::size_t slot = 0;
    while (slot < names.size() && names[slot] != keyword) ++slot;
    // Either no name matched, or an earlier keyword already filled this slot.
    if (slot == names.size() || values[slot]) return false;
    // Keyword values follow the positional ones: with nargs 2, the first keyword's value is
    // args[2].
    values[slot] = args[nargs + static_cast<std::size_t>(i)];
  }
  return true;
}

}  // namespace qb
