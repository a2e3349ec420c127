#include "log_scrubbing/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/python.hpp"
#include "log_scrubbing/keys.hpp"
#include "log_scrubbing/names.hpp"

namespace qb::log_scrubbing {

namespace {

constexpr std::string_view kMarkerWord = "phi_marker";

nb::object redacted() { return names().redacted.object(); }

bool is_walked(PyObject* value) { return PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value); }

// A dict key is judged under its text, str(key). The text of an int is
// digits and a sign, which never name anything sensitive, so ints skip the
// conversion.
bool is_sensitive_entry_key(PyObject* key) {
  if (PyUnicode_CheckExact(key)) return is_sensitive_key(key);
  if (PyLong_CheckExact(key)) return false;
  return is_sensitive_key(to_str(key));
}

void append(PyObject* list, nb::handle value) {
  if (PyList_Append(list, value.ptr()) < 0) throw nb::python_error();
}

// The containers already rebuilt in one walk, each with its copy. A value
// holds a handful at most, as a rule: those are kept inline and searched in
// turn, and only a larger one costs a hash map. Each source is held along
// with its copy, so its address cannot pass to another container while the
// walk lasts.
class RebuiltContainers {
 public:
  // The copy made of `source` earlier in the walk, or null.
  PyObject* find(PyObject* source) const {
    const std::size_t kept = std::min(size_, kInline);
    for (std::size_t i = 0; i < kept; ++i) {
      if (inline_[i].source.ptr() == source) return inline_[i].copy.ptr();
    }
    if (size_ <= kInline) return nullptr;
    const auto found = overflow_.find(source);
    return found != overflow_.end() ? found->second.copy.ptr() : nullptr;
  }

  void add(PyObject* source, nb::object copy) {
    Entry entry{nb::borrow(source), std::move(copy)};
    if (size_ < kInline) {
      inline_[size_] = std::move(entry);
    } else {
      overflow_.emplace(source, std::move(entry));
    }
    ++size_;
  }

 private:
  struct Entry {
    nb::object source;
    nb::object copy;
  };
  static constexpr std::size_t kInline = 16;
  std::array<Entry, kInline> inline_;
  std::unordered_map<PyObject*, Entry> overflow_;
  std::size_t size_ = 0;
};

// One walk over a value under a key that is not sensitive. `path_` holds the
// containers from the outermost down to the one being rebuilt.
class Walker {
 public:
  nb::object value(PyObject* value) {
    if (!is_walked(value)) return nb::borrow(value);
    if (depth_ == kMaxDepth || on_path(value)) return redacted();
    // A container met again in the same walk gives the copy made the first
    // time, as copy.deepcopy shares it: a value that holds one container in
    // many places (each level of a list holding the level below twice, say)
    // would otherwise cost a walk of every path through it.
    if (PyObject* copy = rebuilt_.find(value)) return nb::borrow(copy);
    nb::object copy = rebuild(value);
    rebuilt_.add(value, copy);
    return copy;
  }

 private:
  nb::object rebuild(PyObject* value) {
    path_[static_cast<std::size_t>(depth_++)] = value;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    if (PyDict_CheckExact(value)) return dict(value);
    if (PyList_CheckExact(value)) return list(value);
    if (PyTuple_CheckExact(value)) return tuple(value);
    if (PyDict_Check(value)) return dict_subclass(value);
    return sequence_subclass(value, PyTuple_Check(value));
  }

  bool on_path(PyObject* container) const {
    const auto end = path_.begin() + depth_;
    return std::find(path_.begin(), end, container) != end;
  }

  nb::object entry(PyObject* key, PyObject* value) {
    return is_sensitive_entry_key(key) ? redacted() : this->value(value);
  }

  // Keys and values are held while they are judged: str(key) and the new
  // dict's hashing may run a caller's code, and that code may change the dict.
  nb::object dict(PyObject* source) {
    nb::object result = checked(PyDict_New());
    const Py_ssize_t size = PyDict_GET_SIZE(source);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(source, &position, &key, &item)) {
      nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
      dict_set(result.ptr(), held_key.ptr(), entry(held_key.ptr(), held_item.ptr()));
      if (PyDict_GET_SIZE(source) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return result;
  }

  // A subclass is walked in the order its own items() gives (an OrderedDict
  // moved around keeps its order).
  nb::object dict_subclass(PyObject* source) {
    nb::object result = checked(PyDict_New());
    nb::object items = checked(PyObject_CallMethodNoArgs(source, names().items.ptr()));
    nb::object iterator = checked(PyObject_GetIter(items.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
      nb::object pair = nb::steal(next);
      if (!PyTuple_CheckExact(pair.ptr())) pair = checked(PySequence_Tuple(pair.ptr()));
      if (PyTuple_GET_SIZE(pair.ptr()) != 2) raise(PyExc_ValueError, "items() must give (key, value) pairs");
      PyObject* key = PyTuple_GET_ITEM(pair.ptr(), 0);
      dict_set(result.ptr(), key, entry(key, PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return result;
  }

  // The length is read at every step, as a list iterator does.
  nb::object list(PyObject* source) {
    nb::object result = checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(source, i));
      append(result.ptr(), value(item.ptr()));
    }
    return result;
  }

  // The caller's code runs while the slots are filled (str(key), hashing),
  // and could reach an unfilled slot through gc.get_objects(): the tuple is
  // kept out of the collector's sight until it is whole.
  nb::object tuple(PyObject* source) {
    const Py_ssize_t size = PyTuple_GET_SIZE(source);
    nb::object result = checked(PyTuple_New(size));
    if (size == 0) return result;
    PyObject_GC_UnTrack(result.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyTuple_SET_ITEM(result.ptr(), i, value(PyTuple_GET_ITEM(source, i)).release().ptr());
    }
    PyObject_GC_Track(result.ptr());
    return result;
  }

  // Subclasses are iterated as Python iterates them; the result is a plain
  // list or tuple.
  nb::object sequence_subclass(PyObject* source, bool as_tuple) {
    nb::object result = checked(PyList_New(0));
    nb::object iterator = checked(PyObject_GetIter(source));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
      nb::object item = nb::steal(next);
      append(result.ptr(), value(item.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return as_tuple ? checked(PyList_AsTuple(result.ptr())) : result;
  }

  std::array<PyObject*, kMaxDepth> path_;
  int depth_ = 0;
  RebuiltContainers rebuilt_;
};

bool contains_marker_ascii(std::string_view text) {
  if (text.size() < kMarkerWord.size()) return false;
  for (std::size_t start = 0; start + kMarkerWord.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < kMarkerWord.size()) {
      char c = text[start + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != kMarkerWord[i]) break;
      ++i;
    }
    if (i == kMarkerWord.size()) return true;
  }
  return false;
}

bool contains_marker(PyObject* text) {
  if (PyUnicode_IS_COMPACT_ASCII(text)) {
    return contains_marker_ascii(
        {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))});
  }
  nb::str lowered = lower(text);
  const int found = PyUnicode_Contains(lowered.ptr(), names().phi_marker.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// The positional arguments: a new tuple in which each text passes the
// string-argument rule and every other member stays as it is.
nb::object sanitize_positional_args(nb::handle args) {
  nb::object members = PyTuple_CheckExact(args.ptr()) ? nb::borrow(args) : checked(PySequence_Tuple(args.ptr()));
  const Py_ssize_t size = PyTuple_GET_SIZE(members.ptr());
  nb::object result = checked(PyTuple_New(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* member = PyTuple_GET_ITEM(members.ptr(), i);
    nb::object clean = PyUnicode_Check(member) ? redact_sensitive_string_arg(member) : nb::borrow(member);
    PyTuple_SET_ITEM(result.ptr(), i, clean.release().ptr());
  }
  return result;
}

// Names of the record's own attributes, taken before any of them is
// rewritten, each held. A record carries a handful besides the standard
// ones, so they live on the stack.
class AttributeNames {
 public:
  AttributeNames() = default;
  AttributeNames(const AttributeNames&) = delete;
  AttributeNames& operator=(const AttributeNames&) = delete;
  ~AttributeNames() {
    for (std::size_t i = 0; i < std::min(size_, kInline); ++i) Py_DECREF(inline_[i]);
  }

  void add(PyObject* name) {
    if (size_ < kInline) {
      inline_[size_] = Py_NewRef(name);
    } else {
      overflow_.push_back(nb::borrow(name));
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  PyObject* operator[](std::size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline].ptr(); }

 private:
  static constexpr std::size_t kInline = 16;
  PyObject* inline_[kInline];  // the first size_ are set
  std::vector<nb::object> overflow_;
  std::size_t size_ = 0;
};

}  // namespace

nb::object sanitize_value(nb::handle key, nb::handle value) {
  if (is_sensitive_key(key)) return redacted();
  return Walker().value(value.ptr());
}

nb::dict sanitize_mapping(nb::handle mapping) {
  if (!PyDict_Check(mapping.ptr())) {
    raise(PyExc_TypeError, format("sanitize_mapping() expects a dict, not %s", Py_TYPE(mapping.ptr())->tp_name));
  }
  return nb::steal<nb::dict>(Walker().value(mapping.ptr()).release());
}

nb::object redact_sensitive_string_arg(nb::handle text) {
  if (PyUnicode_GET_LENGTH(text.ptr()) > kMaxArgumentLength || contains_marker(text.ptr())) return redacted();
  return nb::borrow(text);
}

void sanitize_log_record(nb::handle record) {
  const Names& n = names();
  // Built at the first container: most records carry none.
  std::optional<Walker> walker;
  auto walk = [&](PyObject* value) -> nb::object {
    if (!is_walked(value)) return nb::borrow(value);
    if (!walker) walker.emplace();
    return walker->value(value);
  };

  nb::object args = record.attr(n.args.get());
  if (truthy(args)) {
    if (PyDict_Check(args.ptr())) {
      record.attr(n.args.get()) = walk(args.ptr());
    } else if (PyTuple_Check(args.ptr())) {
      record.attr(n.args.get()) = sanitize_positional_args(args);
    }
  }

  nb::object attributes = record.attr(n.dict.get());
  if (!PyDict_Check(attributes.ptr())) raise(PyExc_TypeError, "a log record's __dict__ must be a dict");
  AttributeNames own;
  Py_ssize_t position = 0;
  PyObject* name;
  PyObject* value;
  while (PyDict_Next(attributes.ptr(), &position, &name, &value)) {
    // An exact str is judged without running any code; another key is held,
    // since its __hash__ or __eq__ may change the dict under it.
    if (PyUnicode_CheckExact(name)) {
      if (!is_standard_record_key(name)) own.add(name);
      continue;
    }
    nb::object held = nb::borrow(name);
    if (!is_standard_record_key(held)) own.add(held.ptr());
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    PyObject* attribute = own[i];
    nb::object current = dict_get(attributes, attribute);
    if (!current.is_valid()) continue;
    nb::object clean = is_sensitive_entry_key(attribute) ? redacted() : walk(current.ptr());
    if (!clean.is(current)) dict_set(attributes.ptr(), attribute, clean);
  }
}

}  // namespace qb::log_scrubbing
