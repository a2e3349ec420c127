// Native types whose instances behave like Python functions: called through
// vectorcall, bound to an instance when looked up on one (a method object, so
// inspect sees through it), with an instance __dict__ for what functools.wraps
// and inspect.markcoroutinefunction write, and shown by qualified name.
//
// This file works with the C API directly: a type's layout and slots are the
// point here.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

struct FunctionTypeSpec {
  const char* name;  // dotted, as PyType_Spec wants it
  const char* doc;
  int basicsize;
  Py_ssize_t dict_offset;
  Py_ssize_t vectorcall_offset;
  Py_ssize_t weaklist_offset;  // 0: instances take no weak references
  traverseproc traverse;
  inquiry clear;
  destructor dealloc;
  reprfunc repr;
};

// The type, with `members` and `getset` beside the shared ones. Created once
// per process; the tables it is given are kept for its whole life.
PyTypeObject* new_function_type(const FunctionTypeSpec& spec, std::initializer_list<PyMemberDef> members = {},
                                std::initializer_list<PyGetSetDef> getset = {});

// "<kind qualname>", or "<kind at address>" when the object has no qualified
// name: the body of a FunctionTypeSpec's repr.
PyObject* function_repr(PyObject* object, const char* kind);

}  // namespace qb
