#include "tenant_ledger/plain_data.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/python.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

[[noreturn]] void refuse(nb::str message) { raise(state().yaml_representer_error.get(), message); }

// The scalars the writer represents and the reader gives back as the same
// value, as exact objects; an invalid object for anything else.
nb::object plain_scalar(PyObject* value) {
  if (value == Py_None || PyBool_Check(value)) return nb::borrow(value);
  if (PyUnicode_Check(value)) return plain_text(value);
  // An int subclass is copied as it is stored; its __index__ is not called.
  if (PyLong_Check(value)) return checked(PyNumber_Index(value));
  if (PyFloat_Check(value)) {
    return PyFloat_CheckExact(value) ? nb::borrow(value) : checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value)));
  }
  if (PyBytes_Check(value)) {
    if (PyBytes_CheckExact(value)) return nb::borrow(value);
    return checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
  }
  const State& s = state();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  if (type == s.date_type.ptr() || type == s.datetime_type.ptr()) return nb::borrow(value);
  return nb::object();
}

// One save's copy. A container met again (a branch that the data shares, as
// YAML anchors give) gets the copy made the first time, so the copy shares
// where the source does: the writer then writes an anchor and aliases, and a
// save costs what the loaded file did instead of its spelt-out size. Only a
// finished container is remembered, so a container met inside itself goes
// on down until the nesting bound refuses it, as any self-containing data is.
class PlainCopy {
 public:
  nb::object value(PyObject* value, int depth) { return copy(value, depth).object; }

 private:
  struct Copied {
    nb::object object;
    int height;  // levels of containers it spans: 0 for a scalar
  };

  struct Done {
    nb::object source;  // held, so its address is not reused while the copy goes on
    nb::object copy;
    int height;
  };

  Copied copy(PyObject* value, int depth) {
    if (nb::object scalar = plain_scalar(value); scalar.is_valid()) return {scalar, 0};
    if (depth >= kMaxPlainDepth) refuse_too_deep();
    if (auto found = done_.find(value); found != done_.end()) {
      // The nesting bound holds at every place: the same branch may sit
      // deeper here than where it was copied.
      if (depth + found->second.height > kMaxPlainDepth) refuse_too_deep();
      return {found->second.copy, found->second.height};
    }
    nb::object source = nb::borrow(value);
    Copied copied = container(value, depth);
    done_.emplace(value, Done{std::move(source), copied.object, copied.height});
    return copied;
  }

  Copied container(PyObject* value, int depth) {
    int below = 0;
    auto child = [&](PyObject* item) {
      Copied copied = copy(item, depth + 1);
      below = std::max(below, copied.height);
      return std::move(copied.object);
    };
    // Each container is read through the built-in type's own storage, taken
    // in one step: a subclass's items(), __iter__ or __getitem__ never runs.
    if (PyDict_Check(value)) {
      nb::object items = checked(PyDict_Items(value));
      nb::dict result = new_dict();
      for (nb::handle item : items) {
        nb::object key = plain_key(PyTuple_GET_ITEM(item.ptr(), 0), "key");
        nb::object copied = child(PyTuple_GET_ITEM(item.ptr(), 1));
        add_key(result.ptr(), key, copied);
      }
      return {std::move(result), below + 1};
    }
    if (PyList_Check(value) || PyTuple_Check(value)) {
      nb::object items = checked(PyList_Check(value) ? PyList_GetSlice(value, 0, PY_SSIZE_T_MAX)
                                                     : PyTuple_GetSlice(value, 0, PY_SSIZE_T_MAX));
      nb::list result = new_list();
      for (nb::handle item : items) result.append(child(item.ptr()));
      return {std::move(result), below + 1};
    }
    if (PySet_Check(value)) {
      nb::object members = checked(PySet_New(value));
      nb::object listed = checked(PySequence_List(members.ptr()));
      nb::object result = checked(PySet_New(nullptr));
      for (nb::handle member : listed) add_key(result.ptr(), plain_key(member.ptr(), "set member"), nb::object());
      return {std::move(result), 1};
    }
    refuse(format("the tenants file cannot hold a value of type %s", Py_TYPE(value)->tp_name));
  }

  [[noreturn]] static void refuse_too_deep() {
    refuse(format("data for the tenants file nests deeper than %d levels", kMaxPlainDepth));
  }

  // A mapping key (or set member) must be a scalar: a list read back as a
  // key would make the whole file unreadable.
  static nb::object plain_key(PyObject* key, const char* what) {
    nb::object scalar = plain_scalar(key);
    if (!scalar.is_valid()) refuse(format("the tenants file cannot hold a %s of type %s", what, Py_TYPE(key)->tp_name));
    return scalar;
  }

  // Keys are exact scalars here, so hashing and comparing them runs no
  // caller code; two that were different objects but read as one value
  // would lose an entry, and are refused.
  static void add_key(PyObject* container, nb::handle key, nb::handle value) {
    const int found = PyDict_Check(container) ? PyDict_Contains(container, key.ptr())
                                              : PySet_Contains(container, key.ptr());
    if (found < 0) throw nb::python_error();
    if (found == 1) refuse(format("two keys of the tenants file's data read as %R", key.ptr()));
    const int failed = PyDict_Check(container) ? PyDict_SetItem(container, key.ptr(), value.ptr())
                                               : PySet_Add(container, key.ptr());
    if (failed < 0) throw nb::python_error();
  }

  std::unordered_map<PyObject*, Done> done_;
};

}  // namespace

nb::str plain_text(nb::handle text) {
  if (PyUnicode_CheckExact(text.ptr())) return nb::borrow<nb::str>(text);
  // For a subclass this copies the characters of the str base.
  return nb::steal<nb::str>(checked(PyUnicode_FromObject(text.ptr())).release());
}

nb::object plain_data(nb::handle value) { return PlainCopy().value(value.ptr(), 0); }

}  // namespace qb::tenant_ledger
