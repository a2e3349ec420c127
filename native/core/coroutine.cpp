// The Python side of qb::Coroutine: a coroutine type whose send/throw/close
// drive the C++ frame, and the coroutine-function wrapper.
//
// This file works with the C API directly: the object layout, the send
// protocol (PySendResult) and exception state are the point here.
#include "core/coroutine.hpp"

#include <cstddef>
#include <exception>
#include <new>

#include "core/function_type.hpp"
#include "core/python.hpp"

namespace qb {

namespace {

enum class State : unsigned char { created, suspended, running, finished };

struct CoroutineObject {
  PyObject_HEAD
  Coroutine::Handle frame;
  State state;
  PyObject* weakrefs;
};

CoroutineObject* as_coroutine(PyObject* object) { return reinterpret_cast<CoroutineObject*>(object); }

// --- recycling ---------------------------------------------------------------
//
// A call of a body allocates a C++ frame and a coroutine object, and frees
// both when it completes. The last few of each are kept for the next call,
// under the GIL that every use of them holds (without one, nothing is kept).

// A sanitizer build recycles nothing either, so that a use after free of a
// frame or an object is still caught.
#if defined(Py_GIL_DISABLED) || defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

// Frames, by size in steps of kFrameStep bytes: all frames of one body have
// one size, so a body called again gets the frame its last call left.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameSizes = 64;  // frames up to 4 KiB are kept
constexpr int kFramesKept = 16;          // of each size

struct SpareFrame {
  SpareFrame* next;
};

struct FramePool {
  SpareFrame* spare[kFrameSizes] = {};
  int count[kFrameSizes] = {};
};
FramePool frame_pool;

// Coroutine objects, untracked, each keeping the reference to its type.
constexpr int kObjectsKept = 64;
CoroutineObject* spare_objects[kObjectsKept];
int spare_object_count = 0;

// Destroys the frame (running the body's destructors) and drops the slots.
// The exception being raised, if any, survives whatever the destructors do.
void release_frame(CoroutineObject* self) {
  Coroutine::Handle frame = std::exchange(self->frame, {});
  if (!frame) return;
  Coroutine::promise_type& promise = frame.promise();
  PyObject* slots[] = {
      std::exchange(promise.awaiting, nullptr), std::exchange(promise.delivered, nullptr),
      std::exchange(promise.raised, nullptr),   std::exchange(promise.result, nullptr),
      std::exchange(promise.error, nullptr),    std::exchange(promise.yielded, nullptr),
  };
  PyObject* pending = PyErr_GetRaisedException();
  frame.destroy();
  for (PyObject* slot : slots) Py_XDECREF(slot);
  if (pending) PyErr_SetRaisedException(pending);
}

// `raise RuntimeError("coroutine raised StopIteration") from error`, as the
// interpreter does for a coroutine body that lets StopIteration escape.
PyObject* replace_stop_iteration(PyObject* error) {
  PyObject* replacement = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
  if (!replacement) {
    Py_DECREF(error);
    return PyErr_GetRaisedException();
  }
  PyException_SetCause(replacement, Py_NewRef(error));
  PyException_SetContext(replacement, error);
  return replacement;
}

// The body has completed: hand out its result or raise its exception.
PySendResult finish(CoroutineObject* self, PyObject** out) {
  Coroutine::promise_type& promise = self->frame.promise();
  PyObject* result = std::exchange(promise.result, nullptr);
  PyObject* error = std::exchange(promise.error, nullptr);
  self->state = State::finished;
  release_frame(self);
  if (error) {
    Py_XDECREF(result);
    if (PyErr_GivenExceptionMatches(error, PyExc_StopIteration)) error = replace_stop_iteration(error);
    PyErr_SetRaisedException(error);
    *out = nullptr;
    return PYGEN_ERROR;
  }
  *out = result ? result : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// Runs the body until the iterator it awaits yields (PYGEN_NEXT, *out is the
// value for the event loop) or until the body completes. `value` is sent into
// the awaited iterator first; with `resume_first` the body is resumed at once
// (first start, or an outcome already stored in the promise).
PySendResult drive(CoroutineObject* self, PyObject* value, bool resume_first, PyObject** out) {
  Coroutine::promise_type& promise = self->frame.promise();
  if (!resume_first) {
    PyObject* yielded = nullptr;
    const PySendResult status = PyIter_Send(promise.awaiting, value, &yielded);
    if (status == PYGEN_NEXT) {
      *out = yielded;
      return PYGEN_NEXT;
    }
    Py_CLEAR(promise.awaiting);
    if (status == PYGEN_RETURN) {
      promise.delivered = yielded;
    } else {
      promise.raised = PyErr_GetRaisedException();
    }
  }
  // The Traced locals the body makes from here join its promise.
  detail::TracedLink* outer = std::exchange(detail::running_body, &promise.traced);
  self->frame.resume();
  detail::running_body = outer;
  if (self->frame.done()) return finish(self, out);
  // Suspended at a co_await whose iterator yielded (PythonAwait::await_ready):
  // that value goes up to the event loop.
  *out = std::exchange(promise.yielded, nullptr);
  if (*out) return PYGEN_NEXT;
  PyErr_SetString(PyExc_SystemError, "native coroutine suspended without an awaitable");
  self->state = State::finished;
  release_frame(self);
  return PYGEN_ERROR;
}

// Runs one step with the object marked as running and kept alive. A step
// counts against the interpreter's recursion limit, as a Python frame does:
// native coroutines awaiting one another nest on the C stack.
template <typename Step>
PySendResult run_step(CoroutineObject* self, Step&& step) {
  if (Py_EnterRecursiveCall(" in a native coroutine")) return PYGEN_ERROR;
  Py_INCREF(self);
  self->state = State::running;
  const PySendResult status = step();
  if (self->state == State::running) self->state = status == PYGEN_NEXT ? State::suspended : State::finished;
  Py_DECREF(self);
  Py_LeaveRecursiveCall();
  return status;
}

bool refuse_if_running(CoroutineObject* self) {
  if (self->state != State::running) return false;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return true;
}

// Raises StopIteration carrying `value` (stolen). The instance is built
// explicitly so that a tuple result is not unpacked into arguments, and
// directly: StopIteration(value) through the type's call costs several times
// the allocation, and this is how every native coroutine that an `await`
// drives hands back its result.
void raise_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
  PyObject* args = PyTuple_New(1);
  if (!args) {
    Py_DECREF(value);
    return;
  }
  PyObject* stop = type->tp_alloc(type, 0);
  if (!stop) {
    Py_DECREF(args);
    Py_DECREF(value);
    return;
  }
  // As StopIteration(value) leaves it: args == (value,), .value is value.
  PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
  reinterpret_cast<PyStopIterationObject*>(stop)->args = args;
  reinterpret_cast<PyStopIterationObject*>(stop)->value = value;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
}

PyObject* step_result(PySendResult status, PyObject* value) {
  if (status == PYGEN_NEXT) return value;
  if (status == PYGEN_RETURN) raise_stop_iteration(value);
  return nullptr;
}

// The value carried by the StopIteration being raised (new reference), or
// nullptr when another exception (or none) is being raised.
PyObject* take_stop_iteration_value() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
  PyObject* stop = PyErr_GetRaisedException();
  PyObject* value = reinterpret_cast<PyStopIterationObject*>(stop)->value;
  value = Py_NewRef(value ? value : Py_None);
  Py_DECREF(stop);
  return value;
}

// The exception instance that throw(type[, value[, traceback]]) denotes.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t count) {
  PyObject* type = args[0];
  PyObject* value = count > 1 ? args[1] : Py_None;
  PyObject* traceback = count > 2 ? args[2] : Py_None;
  if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exception = nullptr;
  if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value);
    exception = PyErr_GetRaisedException();
  } else if (PyExceptionInstance_Check(type)) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exception = Py_NewRef(type);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (exception && traceback != Py_None) PyException_SetTraceback(exception, traceback);
  return exception;
}

// Looks up an optional attribute: 1 found, 0 absent, -1 error.
int optional_attr(PyObject* object, const char* name, PyObject** found) {
  *found = PyObject_GetAttrString(object, name);
  if (*found) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// throw() into the awaited iterator; the outcome lands in the promise or, when
// the iterator yields again, in *out.
PySendResult forward_throw(CoroutineObject* self, PyObject* const* args, Py_ssize_t count, PyObject** out) {
  Coroutine::promise_type& promise = self->frame.promise();
  PyObject* thrower = nullptr;
  const int found = optional_attr(promise.awaiting, "throw", &thrower);
  if (found < 0) {
    promise.raised = PyErr_GetRaisedException();
  } else if (found == 0) {
    // An iterator without throw(): the exception is raised at the co_await.
    PyObject* exception = exception_from_throw_args(args, count);
    promise.raised = exception ? exception : PyErr_GetRaisedException();
  } else {
    PyObject* yielded = nullptr;
    if (count > 1 && (PyGen_Check(promise.awaiting) || PyCoro_CheckExact(promise.awaiting))) {
      // The interpreter hands a generator the exception itself, so the
      // deprecated form warns once (here), not again in the generator.
      PyObject* exception = exception_from_throw_args(args, count);
      if (exception) {
        yielded = PyObject_CallOneArg(thrower, exception);
        Py_DECREF(exception);
      }
    } else {
      yielded = PyObject_Vectorcall(thrower, args, static_cast<size_t>(count), nullptr);
    }
    Py_DECREF(thrower);
    if (yielded) {
      *out = yielded;
      return PYGEN_NEXT;
    }
    PyObject* returned = take_stop_iteration_value();
    if (returned) {
      promise.delivered = returned;
    } else {
      promise.raised = PyErr_GetRaisedException();
    }
  }
  Py_CLEAR(promise.awaiting);
  return drive(self, Py_None, true, out);
}

// --- coroutine type slots and methods ---------------------------------------

PySendResult coroutine_am_send(PyObject* object, PyObject* value, PyObject** out) {
  CoroutineObject* self = as_coroutine(object);
  *out = nullptr;
  if (refuse_if_running(self)) return PYGEN_ERROR;
  if (self->state == State::finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  const bool starting = self->state == State::created;
  if (starting && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return PYGEN_ERROR;
  }
  return run_step(self, [&] { return drive(self, value, starting, out); });
}

PyObject* coroutine_send(PyObject* object, PyObject* value) {
  PyObject* out = nullptr;
  const PySendResult status = coroutine_am_send(object, value, &out);
  return step_result(status, out);
}

PyObject* coroutine_iternext(PyObject* object) {
  PyObject* out = nullptr;
  const PySendResult status = coroutine_am_send(object, Py_None, &out);
  if (status == PYGEN_RETURN && out == Py_None) {
    // A NULL return without an exception is StopIteration() to the caller.
    Py_DECREF(out);
    return nullptr;
  }
  return step_result(status, out);
}

PyObject* coroutine_throw(PyObject* object, PyObject* const* args, Py_ssize_t count) {
  CoroutineObject* self = as_coroutine(object);
  if (count < 1 || count > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected between 1 and 3 arguments, got %zd", count);
    return nullptr;
  }
  if (count > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, "
                                "use the single-arg signature instead.",
                                1) < 0) {
    return nullptr;
  }
  if (refuse_if_running(self)) return nullptr;

  if (self->state == State::suspended && self->frame.promise().awaiting) {
    PyObject* out = nullptr;
    const PySendResult status = run_step(self, [&] { return forward_throw(self, args, count, &out); });
    return step_result(status, out);
  }

  PyObject* exception = exception_from_throw_args(args, count);
  if (!exception) return nullptr;
  if (self->state != State::suspended) {
    // Not started or already finished: the body never sees the exception.
    self->state = State::finished;
    release_frame(self);
    PyErr_SetRaisedException(exception);
    return nullptr;
  }
  PyObject* out = nullptr;
  const PySendResult status = run_step(self, [&] {
    self->frame.promise().raised = std::exchange(exception, nullptr);
    return drive(self, Py_None, true, &out);
  });
  Py_XDECREF(exception);  // not thrown: the step was refused
  return step_result(status, out);
}

PyObject* coroutine_close(PyObject* object, PyObject*) {
  CoroutineObject* self = as_coroutine(object);
  if (refuse_if_running(self)) return nullptr;
  PyObject* awaiting = nullptr;
  if (self->state == State::suspended) awaiting = std::exchange(self->frame.promise().awaiting, nullptr);
  bool failed = false;
  if (awaiting) {
    Py_INCREF(self);
    self->state = State::running;
    PyObject* closer = nullptr;
    const int found = optional_attr(awaiting, "close", &closer);
    if (found > 0) {
      PyObject* result = PyObject_CallNoArgs(closer);
      Py_DECREF(closer);
      failed = result == nullptr;
      Py_XDECREF(result);
    } else {
      failed = found < 0;
    }
    Py_DECREF(awaiting);
    Py_DECREF(self);
  }
  self->state = State::finished;
  release_frame(self);
  if (failed) return nullptr;
  Py_RETURN_NONE;
}

PyObject* coroutine_await(PyObject* object) { return Py_NewRef(object); }

int coroutine_traverse(PyObject* object, visitproc visit, void* arg) {
  CoroutineObject* self = as_coroutine(object);
  Py_VISIT(Py_TYPE(object));
  if (self->frame) {
    const Coroutine::promise_type& promise = self->frame.promise();
    Py_VISIT(promise.awaiting);
    Py_VISIT(promise.delivered);
    Py_VISIT(promise.yielded);
    Py_VISIT(promise.raised);
    Py_VISIT(promise.result);
    Py_VISIT(promise.error);
    for (int i = 0; i < promise.argument_count; ++i) Py_VISIT(promise.arguments[i]->ptr());
    if (int failed = promise.traced.visit(visit, arg)) return failed;
  }
  return 0;
}

int coroutine_clear(PyObject* object) {
  CoroutineObject* self = as_coroutine(object);
  if (self->state == State::running) return 0;
  self->state = State::finished;
  release_frame(self);
  return 0;
}

void coroutine_dealloc(PyObject* object) {
  CoroutineObject* self = as_coroutine(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  // A frame may hold the only reference to another coroutine, and so on: the
  // trashcan defers deep chains instead of recursing through them.
  Py_TRASHCAN_BEGIN(object, coroutine_dealloc)
  if (self->weakrefs) PyObject_ClearWeakRefs(object);
  release_frame(self);
  if (kRecycle && spare_object_count < kObjectsKept) {
    spare_objects[spare_object_count++] = self;
  } else {
    type->tp_free(object);
    Py_DECREF(type);
  }
  Py_TRASHCAN_END
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(value) -> the next value the coroutine yields, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(exception) -> raise the exception inside the coroutine, at the awaitable it waits on."},
    {"close", coroutine_close, METH_NOARGS, "close() -> close the awaited object and discard the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* make_coroutine_type() {
  PyType_Slot slots[] = {
      {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
      {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
      {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
      {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
      {Py_tp_methods, coroutine_methods},
      {Py_tp_members, coroutine_members},
      {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "quorbin_runtime.coroutine",
      static_cast<int>(sizeof(CoroutineObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  // Under allocation failure this can return NULL with no error set.
  if (!type) raise_pending();
  nb::object owned = nb::steal(type);
  // asyncio.iscoroutine, create_task and gather accept what the ABC admits.
  import_attr("collections.abc", "Coroutine").attr("register")(owned);
  return reinterpret_cast<PyTypeObject*>(owned.release().ptr());
}

// Built on first use under the GIL, without a C++ static guard: building the
// type runs Python code (the ABC registration), which may hand the GIL to
// another thread that wants the type too. Should two threads both build it,
// the later one is kept; the earlier is never released, so its instances stay valid.
PyTypeObject* coroutine_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = make_coroutine_type();
  return type;
}

// --- coroutine-function wrapper ---------------------------------------------

struct CoroutineFunctionObject {
  PyObject_HEAD
  PyObject* function;
  vectorcallfunc call_function;  // function's own vectorcall, or nullptr
  PyObject* stub;
  PyObject* signature;  // inspect.Signature built from the stub on first use
  PyObject* dict;
  vectorcallfunc vectorcall;
};

CoroutineFunctionObject* as_function(PyObject* object) { return reinterpret_cast<CoroutineFunctionObject*>(object); }

PyObject* function_vectorcall(PyObject* object, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  CoroutineFunctionObject* self = as_function(object);
  // Straight into the wrapped function's vectorcall, as PyObject_Vectorcall
  // would reach it, minus its checks. Cleared means called after tp_clear.
  if (self->call_function) return self->call_function(self->function, args, nargsf, kwnames);
  if (!self->function) {
    PyErr_SetString(PyExc_SystemError, "coroutine function called after it was cleared");
    return nullptr;
  }
  return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

PyObject* function_stub(PyObject* object, void*) {
  PyObject* stub = as_function(object)->stub;
  if (!stub) {
    PyErr_SetString(PyExc_AttributeError, "__nb_signature__");
    return nullptr;
  }
  return Py_NewRef(stub);
}

// inspect.signature() of the stub's declaration, compiled as a plain function
// with postponed annotations (they are only kept as text).
nb::object signature_from_stub(nb::handle stub) {
  nb::object text = nb::borrow<nb::str>(stub).attr("replace")("async def ", "def ", 1);
  nb::object flags = import_attr("__future__", "annotations").attr("compiler_flag");
  nb::object code = import_attr("builtins", "compile")(text, "<stub>", "exec", flags, true);
  nb::dict scope = new_dict();
  import_attr("builtins", "exec")(code, scope);
  nb::object function = nb::none();
  for (auto [name, value] : scope) {
    if (PyFunction_Check(value.ptr())) function = nb::borrow(value);
  }
  if (function.is_none()) return function;
  return import_attr("inspect", "signature")(function);
}

PyObject* function_signature(PyObject* object, void*) {
  CoroutineFunctionObject* self = as_function(object);
  if (!self->signature) {
    if (!self->stub) Py_RETURN_NONE;
    try {
      self->signature = signature_from_stub(self->stub).release().ptr();
    } catch (nb::python_error& error) {
      error.restore();
      return nullptr;
    }
  }
  return Py_NewRef(self->signature);
}

int function_traverse(PyObject* object, visitproc visit, void* arg) {
  CoroutineFunctionObject* self = as_function(object);
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->function);
  Py_VISIT(self->signature);
  Py_VISIT(self->dict);
  return 0;
}

int function_clear(PyObject* object) {
  CoroutineFunctionObject* self = as_function(object);
  self->call_function = nullptr;
  Py_CLEAR(self->function);
  Py_CLEAR(self->signature);
  Py_CLEAR(self->dict);
  return 0;
}

void function_dealloc(PyObject* object) {
  CoroutineFunctionObject* self = as_function(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  function_clear(object);
  Py_CLEAR(self->stub);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* coroutine_function_repr(PyObject* object) { return function_repr(object, "coroutine function"); }

// Bound as a method on classes, so instance.method is a method object whose
// __func__ carries the coroutine-function marker.
PyTypeObject* make_function_type() {
  const FunctionTypeSpec spec = {
      "quorbin_runtime.coroutine_function",
      "A function implemented in C++ that returns coroutine objects.",
      static_cast<int>(sizeof(CoroutineFunctionObject)),
      offsetof(CoroutineFunctionObject, dict),
      offsetof(CoroutineFunctionObject, vectorcall),
      0,
      function_traverse,
      function_clear,
      function_dealloc,
      coroutine_function_repr,
  };
  return new_function_type(
      spec, {{"__wrapped__", Py_T_OBJECT_EX, offsetof(CoroutineFunctionObject, function), Py_READONLY, nullptr}},
      {
          // nanobind's stub generator writes this declaration verbatim.
          {"__nb_signature__", function_stub, nullptr, nullptr, nullptr},
          {"__signature__", function_signature, nullptr, nullptr, nullptr},
      });
}

// As coroutine_type(): no C++ static guard around code that may release the GIL.
PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = make_function_type();
  return type;
}

// coroutine.cr_await (new reference), through the attribute's getter itself:
// the lookup by name costs more than the answer.
PyObject* coroutine_awaiting(PyObject* coroutine) {
  static getter get = nullptr;
  static void* closure = nullptr;
  if (!get) {
    PyObject* name = PyUnicode_InternFromString("cr_await");
    if (!name) return nullptr;
    PyObject* descriptor = _PyType_Lookup(&PyCoro_Type, name);
    Py_DECREF(name);
    if (!descriptor || Py_TYPE(descriptor) != &PyGetSetDescr_Type) return PyObject_GetAttrString(coroutine, "cr_await");
    PyGetSetDef* definition = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
    closure = definition->closure;
    get = definition->get;
  }
  return get(coroutine, closure);
}

// The iterator that `await awaitable` drives, with the interpreter's checks.
nb::object await_iterator(nb::object awaitable) {
  PyObject* object = awaitable.ptr();
  if (PyCoro_CheckExact(object)) {
    // A coroutine suspended in an await of its own belongs to another awaiter.
    nb::object inner = nb::steal(coroutine_awaiting(object));
    if (!inner) throw nb::python_error();
    if (!inner.is_none()) {
      PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
      throw nb::python_error();
    }
    return awaitable;
  }
  if (PyGen_CheckExact(object)) {
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(object));
    const bool iterable_coroutine = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    if (iterable_coroutine) return awaitable;
  }
  PyAsyncMethods* methods = Py_TYPE(object)->tp_as_async;
  if (!methods || !methods->am_await) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(object)->tp_name);
    throw nb::python_error();
  }
  PyObject* iterator = methods->am_await(object);
  if (!iterator) throw nb::python_error();
  nb::object owned = nb::steal(iterator);
  if (PyCoro_CheckExact(iterator)) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw nb::python_error();
  }
  if (!PyIter_Check(iterator)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator)->tp_name);
    throw nb::python_error();
  }
  return owned;
}

PyObject* builtin_exception_type(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    case nb::exception_type::next_overload: return PyExc_TypeError;
    case nb::exception_type::runtime_error: break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

// --- qb::Coroutine -----------------------------------------------------------

// The first send happens here, so that an awaitable that finishes at once
// (a done future, a coroutine that does not suspend) never suspends the body.
bool Coroutine::PythonAwait::await_ready() noexcept {
  PyObject* yielded = nullptr;
  const PySendResult status = PyIter_Send(iterator.ptr(), Py_None, &yielded);
  if (status == PYGEN_NEXT) {
    promise.yielded = yielded;
    return false;
  }
  if (status == PYGEN_RETURN) {
    promise.delivered = yielded;
  } else {
    promise.raised = PyErr_GetRaisedException();
  }
  iterator.reset();
  return true;
}

void Coroutine::PythonAwait::await_suspend(std::coroutine_handle<>) noexcept {
  promise.awaiting = iterator.release().ptr();
}

nb::object Coroutine::PythonAwait::await_resume() {
  if (PyObject* raised = std::exchange(promise.raised, nullptr)) {
    PyErr_SetRaisedException(raised);
    throw nb::python_error();
  }
  PyObject* delivered = std::exchange(promise.delivered, nullptr);
  return delivered ? nb::steal(delivered) : nb::none();
}

Coroutine::PythonAwait Coroutine::promise_type::await_transform(nb::handle awaitable) {
  return PythonAwait{*this, await_iterator(nb::borrow(awaitable))};
}

Coroutine::PythonAwait Coroutine::promise_type::await_transform(nb::object&& awaitable) {
  return PythonAwait{*this, await_iterator(std::move(awaitable))};
}

Coroutine::PythonAwait Coroutine::promise_type::await_transform(Coroutine&& body) {
  return PythonAwait{*this, std::move(body).into_python()};
}

void Coroutine::promise_type::unhandled_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error& failure) {
    failure.restore();
  } catch (nb::builtin_exception& failure) {
    PyErr_SetString(builtin_exception_type(failure.type()), failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a coroutine");
  }
  Py_XDECREF(error);
  error = PyErr_GetRaisedException();
}

Coroutine& Coroutine::operator=(Coroutine&& other) noexcept {
  if (this != &other) {
    if (frame_) frame_.destroy();
    frame_ = std::exchange(other.frame_, {});
  }
  return *this;
}

Coroutine::~Coroutine() {
  if (frame_) frame_.destroy();
}

nb::object Coroutine::into_python() && {
  PyTypeObject* type = coroutine_type();
  CoroutineObject* self;
  if (kRecycle && spare_object_count > 0 && Py_TYPE(spare_objects[spare_object_count - 1]) == type) {
    self = spare_objects[--spare_object_count];
    _Py_NewReference(reinterpret_cast<PyObject*>(self));
    self->frame = std::exchange(frame_, {});
    self->state = State::created;
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
  } else {
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) throw nb::python_error();
    self = as_coroutine(object);
    self->frame = std::exchange(frame_, {});
    self->state = State::created;
    self->weakrefs = nullptr;
  }
  return nb::steal(reinterpret_cast<PyObject*>(self));
}

void* Coroutine::promise_type::operator new(std::size_t size) {
  const std::size_t step = (size + kFrameStep - 1) / kFrameStep;
  if (!kRecycle || step >= kFrameSizes) return ::operator new(size);
  if (SpareFrame* frame = frame_pool.spare[step]) {
    frame_pool.spare[step] = frame->next;
    --frame_pool.count[step];
    return frame;
  }
  return ::operator new(step * kFrameStep);
}

void Coroutine::promise_type::operator delete(void* frame, std::size_t size) noexcept {
  const std::size_t step = (size + kFrameStep - 1) / kFrameStep;
  if (kRecycle && step < kFrameSizes && frame_pool.count[step] < kFramesKept) {
    frame_pool.spare[step] = new (frame) SpareFrame{frame_pool.spare[step]};
    ++frame_pool.count[step];
    return;
  }
  ::operator delete(frame);
}

nb::object coroutine_function(nb::object function, const char* stub) {
  PyTypeObject* type = function_type();
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) throw nb::python_error();
  nb::object result = nb::steal(object);
  CoroutineFunctionObject* self = as_function(object);
  self->vectorcall = function_vectorcall;
  if (stub) {
    self->stub = PyUnicode_FromString(stub);
    if (!self->stub) throw nb::python_error();
  }
  for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__"}) {
    if (nb::hasattr(function, name)) nb::setattr(result, name, function.attr(name));
  }
  self->call_function = PyVectorcall_Function(function.ptr());
  self->function = function.release().ptr();
  import_attr("inspect", "markcoroutinefunction")(result);
  return result;
}

}  // namespace qb
