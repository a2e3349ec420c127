// The wrapper type works with the C API directly: its vectorcall is the hot
// path of every decorated call and hands its arguments to the coroutine
// without building a tuple and a dict.
#include "resilience/resilient_function.hpp"

#include <cstddef>

#include "core/function_type.hpp"
#include "core/python.hpp"
#include "resilience/call_arguments.hpp"
#include "resilience/policy.hpp"
#include "resilience/retry_loop.hpp"

namespace qb::resilience {

namespace {

struct ResilientFunction {
  PyObject_HEAD
  PyObject* decorator;  // the ResilienceDecorator holding the policy
  PyObject* fn;
  PyObject* dict;
  PyObject* weakrefs;
  vectorcallfunc vectorcall;
};

ResilientFunction* as_function(PyObject* object) { return reinterpret_cast<ResilientFunction*>(object); }

PyObject* function_vectorcall(PyObject* object, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  ResilientFunction* self = as_function(object);
  if (!self->decorator || !self->fn) {
    PyErr_SetString(PyExc_ReferenceError, "the resilient function has been cleared by the garbage collector");
    return nullptr;
  }
  try {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    nb::object values = capture_values(args, positional, kwnames);
    nb::object names = kwnames ? nb::borrow(kwnames) : nb::none();
    Coroutine body =
        resilient_call(nb::borrow(self->decorator), nb::borrow(self->fn), std::move(values), std::move(names), positional);
    return std::move(body).into_python().release().ptr();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "could not start a resilient call");
  }
  return nullptr;
}

int function_traverse(PyObject* object, visitproc visit, void* arg) {
  ResilientFunction* self = as_function(object);
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->decorator);
  Py_VISIT(self->fn);
  Py_VISIT(self->dict);
  return 0;
}

int function_clear(PyObject* object) {
  ResilientFunction* self = as_function(object);
  Py_CLEAR(self->decorator);
  Py_CLEAR(self->fn);
  Py_CLEAR(self->dict);
  return 0;
}

void function_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  // A wrapper may hold the only reference to another wrapper, and so on: the
  // trashcan defers deep chains instead of recursing through them.
  Py_TRASHCAN_BEGIN(object, function_dealloc)
  if (as_function(object)->weakrefs) PyObject_ClearWeakRefs(object);
  function_clear(object);
  type->tp_free(object);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject* resilient_function_repr(PyObject* object) { return function_repr(object, "resilient function"); }

PyTypeObject* make_function_type() {
  const FunctionTypeSpec spec = {
      "quorbin_runtime.resilience.ResilientFunction",
      "A connector coroutine function run through a circuit breaker and retries.",
      static_cast<int>(sizeof(ResilientFunction)),
      offsetof(ResilientFunction, dict),
      offsetof(ResilientFunction, vectorcall),
      offsetof(ResilientFunction, weakrefs),
      function_traverse,
      function_clear,
      function_dealloc,
      resilient_function_repr,
  };
  return new_function_type(spec);
}

// Built on first use under the GIL, without a C++ static guard (building a
// type may run the collector, which may hand the GIL to another thread).
PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = make_function_type();
  return type;
}

}  // namespace

nb::object decorate(nb::handle decorator, nb::object fn) {
  policy_of(decorator);
  PyTypeObject* type = function_type();
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) throw nb::python_error();
  nb::object wrapper = nb::steal(object);
  ResilientFunction* self = as_function(object);
  self->vectorcall = function_vectorcall;
  self->decorator = Py_NewRef(decorator.ptr());
  self->fn = Py_NewRef(fn.ptr());
  import_attr("functools", "update_wrapper")(wrapper, fn);
  import_attr("inspect", "markcoroutinefunction")(wrapper);
  return wrapper;
}

}  // namespace qb::resilience
