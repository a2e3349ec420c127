/*
 * Builds heap types for function-like objects from a FunctionTypeSpec. new_function_type joins the
 * shared members and getters with the caller's, adds the slots for calling and binding, and hands
 * the whole to PyType_FromSpec; function_repr is a helper for the repr slot.
 */
#include "core/function_type.hpp"

#include <vector>

#include "core/python.hpp"

namespace qb {

namespace {

// Bound like a Python function: instance.function is a method object whose
// __func__ is the function itself.
PyObject* bind_as_method(PyObject* function, PyObject* instance, PyObject*) {
  // Looked up on the class there is no instance to bind, so the function itself is returned.
  if (!instance || instance == Py_None) return Py_NewRef(function);
  return PyMethod_New(function, instance);
}

// A table the interpreter keeps a pointer to: it lives as long as the process.
template <typename Entry>
Entry* kept_table(std::vector<Entry> entries) {
  // The interpreter finds the end of a table by its zeroed entry.
  entries.push_back(Entry{});
  return (new std::vector<Entry>(std::move(entries)))->data();
}

}  // namespace

PyTypeObject* new_function_type(const FunctionTypeSpec& spec, std::initializer_list<PyMemberDef> members,
                                std::initializer_list<PyGetSetDef> getset) {
  // PyType_FromSpec recognises these names and sets the type's offsets from them, so they must
  // match the instance's real layout.
  std::vector<PyMemberDef> member_table = {
      {"__dictoffset__", Py_T_PYSSIZET, spec.dict_offset, Py_READONLY, nullptr},
      {"__vectorcalloffset__", Py_T_PYSSIZET, spec.vectorcall_offset, Py_READONLY, nullptr},
  };
  // An offset of 0 means no such field, so the member is left out altogether.
  if (spec.weaklist_offset) {
    member_table.push_back({"__weaklistoffset__", Py_T_PYSSIZET, spec.weaklist_offset, Py_READONLY, nullptr});
  }
  member_table.insert(member_table.end(), members);
  std::vector<PyGetSetDef> getset_table = {
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
  };
  getset_table.insert(getset_table.end(), getset);

  // This array and the spec below live on the stack, which is enough because they are only read
  // while the type is being made.
  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(bind_as_method)},
      {Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(spec.clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(spec.repr)},
      {Py_tp_members, kept_table(std::move(member_table))},
      {Py_tp_getset, kept_table(std::move(getset_table))},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {0, nullptr},
  };
  PyType_Spec type_spec = {
      spec.name,
      spec.basicsize,
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
          Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  PyObject* type = PyType_FromSpec(&type_spec);
  // Under allocation failure this can return NULL with no error set.
  if (!type) raise_pending();
  return reinterpret_cast<PyTypeObject*>(type);
}

// Returns a new reference, or null with an error set. A kind of "tool" and a qualified name of
// "A.run" give "<tool A.run>".
PyObject* function_repr(PyObject* object, const char* kind) {
  PyObject* name = PyObject_GetAttrString(object, "__qualname__");
  if (!name) {
    // The failed lookup must be cleared, or a successful repr would return with an error pending.
    PyErr_Clear();
    return PyUnicode_FromFormat("<%s at %p>", kind, object);
  }
  PyObject* text = PyUnicode_FromFormat("<%s %S>", kind, name);
  Py_DECREF(name);
  return text;
}

}  // namespace qb
