#include "tenant_ledger/expansion.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qb::tenant_ledger {

namespace {

bool is_container(PyObject* value) { return PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value); }

std::uint64_t text_size(PyObject* value) {
  if (PyUnicode_Check(value)) return 1 + static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value));
  if (PyBytes_Check(value)) return 1 + static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
  return 1;
}

// A set holds hashable values only, texts and numbers as the loader gives
// them, so its members are counted without a walk of their own. Only the
// built-in set types are iterated: their iteration runs no Python code.
std::uint64_t scalar_size(PyObject* value) {
  if (!PyAnySet_CheckExact(value)) return text_size(value);
  std::uint64_t total = 1;
  nb::object members = nb::steal(PyObject_GetIter(value));
  if (!members.is_valid()) throw nb::python_error();
  while (PyObject* member = PyIter_Next(members.ptr())) {
    total += text_size(member);
    Py_DECREF(member);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return total;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  const std::uint64_t sum = a + b;
  return sum > limit ? limit + 1 : sum;
}

// Post-order walk with an explicit stack, so no nesting depth can overflow
// the C++ one. Nothing here runs Python code (the loader's containers are
// plain dicts and lists, read through the C API), and `root` holds every
// container met, so the addresses kept as keys stay theirs.
class Walk {
 public:
  explicit Walk(std::uint64_t limit) : limit_(limit) {}

  std::uint64_t size_of(PyObject* root) {
    if (!is_container(root)) return scalar_size(root);
    enter(root);
    std::uint64_t result = 0;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      PyObject* child = next_child(frame);
      if (!child) {
        const std::uint64_t total = frame.total;
        PyObject* done = frame.container;
        on_path_.erase(done);
        stack_.pop_back();
        sizes_.emplace(done, total);
        if (stack_.empty()) {
          result = total;
        } else {
          stack_.back().total = add(stack_.back().total, total, limit_);
        }
        continue;
      }
      if (!is_container(child) || on_path_.count(child)) {
        frame.total = add(frame.total, is_container(child) ? 1 : scalar_size(child), limit_);
      } else if (auto known = sizes_.find(child); known != sizes_.end()) {
        frame.total = add(frame.total, known->second, limit_);
      } else if (frame.total > limit_) {
        // Past the limit already: no need to look further down.
      } else {
        enter(child);
      }
    }
    return result;
  }

 private:
  struct Frame {
    PyObject* container;
    Py_ssize_t position = 0;  // PyDict_Next's cursor, or the next index
    PyObject* pending_value = nullptr;  // a dict entry's value, after its key
    std::uint64_t total = 1;
  };

  void enter(PyObject* container) {
    on_path_.insert(container);
    stack_.push_back(Frame{container});
  }

  static PyObject* next_child(Frame& frame) {
    if (frame.pending_value) {
      PyObject* value = frame.pending_value;
      frame.pending_value = nullptr;
      return value;
    }
    PyObject* container = frame.container;
    if (PyDict_Check(container)) {
      PyObject* key;
      PyObject* value;
      if (!PyDict_Next(container, &frame.position, &key, &value)) return nullptr;
      frame.pending_value = value;
      return key;
    }
    const Py_ssize_t count = PyList_Check(container) ? PyList_GET_SIZE(container) : PyTuple_GET_SIZE(container);
    if (frame.position >= count) return nullptr;
    const Py_ssize_t index = frame.position++;
    return PyList_Check(container) ? PyList_GET_ITEM(container, index) : PyTuple_GET_ITEM(container, index);
  }

  std::uint64_t limit_;
  std::vector<Frame> stack_;
  std::unordered_set<PyObject*> on_path_;
  std::unordered_map<PyObject*, std::uint64_t> sizes_;
};

}  // namespace

std::uint64_t expanded_size(nb::handle root, std::uint64_t limit) { return Walk(limit).size_of(root.ptr()); }

}  // namespace qb::tenant_ledger
