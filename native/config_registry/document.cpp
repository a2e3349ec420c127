#include "config_registry/document.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "config_registry/names.hpp"
#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/python.hpp"

namespace qb::config_registry {

namespace {

[[noreturn]] void refuse(const char* message) { raise(names().registry_error.get(), message); }

[[noreturn]] void refuse_too_deep() {
  raise(names().registry_error.get(),
        format("config document nests deeper than %d levels", kMaxDocumentDepth));
}

// Looks a text key up in a document; invalid when absent. The caller's keys
// may run code during the lookup, so the value is owned.
nb::object lookup(nb::handle dict, const Immortal& key) { return dict_get(dict, key); }

bool is_container(PyObject* value) {
  return PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value) || PyAnySet_Check(value);
}

// Walks every container that a deep copy would descend into, refusing a
// document deeper than the limit or one that holds itself. `path` holds the
// containers from the root down to the current one; `heights` remembers how
// many levels each finished container spans, so a branch that the document
// shares many times over (YAML anchors) is walked once. Returns the levels
// that `value` spans (0 for a scalar). Every container met is held until the
// walk ends: its address is a key of `heights`, and a set subclass's
// __iter__ or a finaliser run by an allocation may change the document.
class Nesting {
 public:
  int check(nb::handle value) {
    if (!is_container(value.ptr())) return 0;
    if (std::find(path_.begin(), path_.end(), value.ptr()) != path_.end()) {
      refuse("config document must not contain itself");
    }
    if (static_cast<int>(path_.size()) >= kMaxDocumentDepth) refuse_too_deep();
    int height = 0;
    if (auto known = heights_.find(value.ptr()); known != heights_.end()) {
      height = known->second.height;
    } else {
      nb::object held = nb::borrow(value);
      path_.push_back(held.ptr());
      height = children(held) + 1;
      path_.pop_back();
      heights_.emplace(held.ptr(), Known{held, height});
    }
    if (static_cast<int>(path_.size()) + height > kMaxDocumentDepth) refuse_too_deep();
    return height;
  }

 private:
  struct Known {
    nb::object held;
    int height;
  };

  int children(nb::handle value) {
    int below = 0;
    auto visit = [&](nb::handle child) { below = std::max(below, check(child)); };
    if (PyDict_Check(value.ptr())) {
      Py_ssize_t position = 0;
      PyObject* key;
      PyObject* item;
      while (PyDict_Next(value.ptr(), &position, &key, &item)) {
        nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
        visit(held_key);
        visit(held_item);
      }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
      nb::object items = nb::steal(PySequence_Fast(value.ptr(), ""));
      if (!items) throw nb::python_error();
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        visit(nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i)));
      }
    } else {
      for (nb::handle item : nb::borrow<nb::iterable>(value)) visit(nb::borrow(item));
    }
    return below;
  }

  std::vector<PyObject*> path_;
  std::unordered_map<PyObject*, Known> heights_;
};

bool is_secret_key(PyObject* key) {
  if (!PyUnicode_Check(key)) return false;
  for (const char* marker : kSecretFieldMarkers) {
    if (ends_with_ignoring_case(key, marker)) return true;
  }
  return false;
}

// One redaction's walk. A container met again (a branch that the document
// shares, as YAML anchors give) in the same masking state gets the copy made
// the first time, so the work and the result grow with the input's size in
// memory; the copies are still new objects that share nothing with the input.
class Redaction {
 public:
  nb::object value(PyObject* value, bool masked, int depth) {
    if (!PyDict_Check(value) && !PyList_Check(value)) return nb::borrow(value);
    if (depth > kMaxDocumentDepth) refuse_too_deep();
    // A container referenced only by its parent and by the walk's own hold
    // on it cannot be met again, so the common unshared one skips the table.
    // The top level is met again only through a cycle, which the depth
    // limit ends.
    if (depth == 1 || Py_REFCNT(value) <= 2) return copy_of(value, masked, depth);
    auto& done = masked ? masked_ : plain_;
    if (auto found = done.find(value); found != done.end()) return found->second.copy;
    nb::object copy = copy_of(value, masked, depth);
    // The source is held with its copy, so its address is not reused while
    // the walk goes on.
    done.emplace(value, Done{nb::borrow(value), copy});
    return copy;
  }

 private:
  struct Done {
    nb::object source;
    nb::object copy;
  };

  nb::object copy_of(PyObject* value, bool masked, int depth) {
    return PyDict_Check(value) ? dict(value, masked, depth) : list(value, masked, depth);
  }

  // A scalar keeps its value unless it stands below a secret key.
  nb::object entry(PyObject* item, bool masked, int depth) {
    if (PyDict_Check(item) || PyList_Check(item)) return value(item, masked, depth + 1);
    if (masked) return names().mask.object();
    return nb::borrow(item);
  }

  nb::object dict(PyObject* source, bool masked, int depth) {
    nb::dict result = new_dict();
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(source, &position, &key, &item)) {
      // Held: hashing a key into the result may run the caller's code, which
      // may take the entry out of the input.
      nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
      nb::object redacted = entry(held_item.ptr(), masked || is_secret_key(key), depth);
      if (PyDict_SetItem(result.ptr(), held_key.ptr(), redacted.ptr()) < 0) throw nb::python_error();
    }
    return result;
  }

  nb::object list(PyObject* source, bool masked, int depth) {
    nb::list result = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(source, i));
      result.append(entry(item.ptr(), masked, depth));
    }
    return result;
  }

  std::unordered_map<PyObject*, Done> plain_;
  std::unordered_map<PyObject*, Done> masked_;
};

}  // namespace

ValidDocument check_doc(nb::handle doc) {
  const Names& n = names();
  if (!PyDict_Check(doc.ptr())) refuse("config document must be a JSON object");
  ValidDocument valid;

  valid.name = lookup(doc, n.name);
  if (!valid.name.is_valid() || !PyUnicode_Check(valid.name.ptr()) || is_blank(valid.name)) {
    refuse("config document requires a non-empty string 'name'");
  }

  nb::object is_default = lookup(doc, n.default_);
  if (is_default.is_valid() && !PyBool_Check(is_default.ptr())) refuse("config 'default' must be a boolean");
  valid.is_default = is_default.is(Py_True);

  struct Block {
    const Immortal& key;
    const char* message;
  };
  const Block blocks[] = {
      {n.config, "config 'config' block must be a JSON object"},
      {n.auth, "config 'auth' block must be a JSON object"},
      {n.auth_schemes, "config 'auth_schemes' block must be a JSON object"},
  };
  for (const Block& block : blocks) {
    nb::object value = lookup(doc, block.key);
    if (value.is_valid() && !PyDict_Check(value.ptr())) refuse(block.message);
  }

  if (nb::object schemes = lookup(doc, n.auth_schemes); schemes.is_valid() && PyDict_Check(schemes.ptr())) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* scheme;
    while (PyDict_Next(schemes.ptr(), &position, &key, &scheme)) {
      nb::object held_key = nb::borrow(key);
      if (!PyUnicode_Check(key) || is_blank(key)) refuse("config 'auth_schemes' keys must be non-empty strings");
      if (!PyDict_Check(scheme)) {
        raise(n.registry_error.get(), format("config 'auth_schemes[%R]' must be a JSON object", held_key.ptr()));
      }
    }
  }

  Nesting().check(doc);
  return valid;
}

nb::object validate_doc(nb::handle doc) {
  check_doc(doc);
  return nb::borrow(doc);
}

nb::object redact(nb::handle value) { return Redaction().value(value.ptr(), false, 1); }

nb::list exposure_list(nb::handle doc) {
  // Held: the truth test may run the caller's code, which may change the document.
  nb::object value = lookup(doc, names().exposed_via);
  if (!value.is_valid() || !truthy(value)) return new_list();
  PyObject* items = PySequence_List(value.ptr());
  if (!items) throw nb::python_error();
  return nb::steal<nb::list>(items);
}

nb::object deep_copy(nb::handle value) { return names().deepcopy.get()(value); }

}  // namespace qb::config_registry
