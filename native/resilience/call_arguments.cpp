/*
 * Stores a call's arguments in one flat tuple, positional values first and keyword values after
 * them, and replays them through vectorcall. capture_values builds that tuple from a vectorcall
 * and arguments_from from an args/kwargs pair. call_with and call_method_with then put extra
 * leading arguments in front without building a new tuple, both through with_buffer. Throughout,
 * the positional count marks where keyword values begin, and names and values must stay in step.
 */
#include "resilience/call_arguments.hpp"

#include <vector>

#include "resilience/names.hpp"

namespace qb::resilience {

namespace {

// A vectorcall buffer of [receiver,] *leading, *values; its first slot stays
// free for PY_VECTORCALL_ARGUMENTS_OFFSET.
template <typename Invoke>
nb::object with_buffer(nb::handle receiver, std::initializer_list<nb::handle> leading, const CallArguments& call,
                       Invoke&& invoke) {
  const Py_ssize_t total = PyTuple_GET_SIZE(call.values.ptr());
  const size_t front = (receiver ? 1 : 0) + leading.size();
  // One spare slot, then the front, then the values. A receiver, one leading argument and nine
  // values need 1 + 2 + 9 = 12 and fit inline; a tenth value makes 13 and moves to the heap.
  const size_t needed = 1 + front + static_cast<size_t>(total);
  constexpr size_t kInline = 12;
  PyObject* inline_buffer[kInline];
  std::vector<PyObject*> heap_buffer;
  PyObject** buffer = inline_buffer;
  if (needed > kInline) {
    heap_buffer.resize(needed);
    buffer = heap_buffer.data();
  }
  size_t slot = 1;
  if (receiver) buffer[slot++] = receiver.ptr();
  for (nb::handle value : leading) buffer[slot++] = value.ptr();
  // The buffer holds borrowed pointers; call.values and the caller's handles keep the objects
  // alive during the call.
  for (Py_ssize_t i = 0; i < total; ++i) buffer[slot++] = PyTuple_GET_ITEM(call.values.ptr(), i);
  // Keyword values are in the buffer but not in this count. With a receiver, one leading argument
  // and three values of which two are positional, it is 4, and kwnames names the fifth.
  const size_t positional = front + static_cast<size_t>(call.positional);
  PyObject* result = invoke(buffer + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, call.kwnames());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace

// For f(1, 2, x=3) positional is 2, kwnames is ("x",) and the result is (1, 2, 3). Each value
// gains a reference, so the tuple outlives the caller's array.
nb::object capture_values(PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) {
  const Py_ssize_t total = positional + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject* values = PyTuple_New(total);
  if (!values) throw nb::python_error();
  for (Py_ssize_t i = 0; i < total; ++i) PyTuple_SET_ITEM(values, i, Py_NewRef(args[i]));
  return nb::steal(values);
}

// Only a keyword argument counts: a trace id passed by position is not recognised, and the
// unknown-trace value is returned.
nb::object trace_id_of(const CallArguments& call) {
  const Names& n = names();
  PyObject* kwnames = call.kwnames();
  if (kwnames) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, i);
      // Keyword names are str; a subclass is compared by its text, never
      // through its own __eq__.
      if (name == n.trace_id.ptr() || PyUnicode_Compare(name, n.trace_id.ptr()) == 0) {
        return nb::borrow(PyTuple_GET_ITEM(call.values.ptr(), call.positional + i));
      }
    }
  }
  return n.unknown_trace.object();
}

nb::object call_with(nb::handle callable, std::initializer_list<nb::handle> leading, const CallArguments& call) {
  return with_buffer(nb::handle(), leading, call, [&](PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(callable.ptr(), args, nargsf, kwnames);
  });
}

nb::object call_method_with(nb::handle target, nb::handle method, std::initializer_list<nb::handle> leading,
                            const CallArguments& call) {
  // PyObject_VectorcallMethod expects the object as the first argument and counts it as
  // positional, so the target goes in as the receiver.
  return with_buffer(target, leading, call, [&](PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_VectorcallMethod(method.ptr(), args, nargsf, kwnames);
  });
}

std::pair<nb::object, nb::object> arguments_from(nb::handle args, nb::handle kwargs, Py_ssize_t& positional) {
  nb::object leading = nb::steal(PySequence_Tuple(args.ptr()));
  if (!leading) throw nb::python_error();
  nb::object keywords = nb::steal(PyDict_New());
  // Merging into a new dict accepts any mapping and leaves the loop below a private copy to walk.
  if (!keywords || PyDict_Merge(keywords.ptr(), kwargs.ptr(), 1) < 0) throw nb::python_error();
  positional = PyTuple_GET_SIZE(leading.ptr());
  const Py_ssize_t count = PyDict_GET_SIZE(keywords.ptr());
  // If a key is rejected midway, these tuples are freed with empty slots, which tuple deallocation
  // allows.
  nb::object values = nb::steal(PyTuple_New(positional + count));
  nb::object names = nb::steal(PyTuple_New(count));
  if (!values || !names) throw nb::python_error();
  for (Py_ssize_t i = 0; i < positional; ++i) {
    PyTuple_SET_ITEM(values.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(leading.ptr(), i)));
  }
  Py_ssize_t position = 0, index = 0;
  PyObject *key, *value;
  while (PyDict_Next(keywords.ptr(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      throw nb::python_error();
    }
    PyTuple_SET_ITEM(names.ptr(), index, Py_NewRef(key));
    PyTuple_SET_ITEM(values.ptr(), positional + index, Py_NewRef(value));
    ++index;
  }
  // Without keywords the names are None, not an empty tuple.
  return {values, count ? names : nb::none()};
}

}  // namespace qb::resilience
