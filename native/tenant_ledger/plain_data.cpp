#include "tenant_ledger/plain_data.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/python.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

// Where a refused value stands: the keys and list positions from the
// payload down.
struct Step {
  PyObject* key;  // a key of the payload's data, held by the copy in progress; null for a list position
  Py_ssize_t index;
};

// No more steps are named than a reader can follow.
constexpr size_t kMaxNamedSteps = 8;

bool is_pair(PyObject* item) { return PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2; }

bool is_pairs(PyObject* items) {
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
  if (size == 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!is_pair(PySequence_Fast_GET_ITEM(items, i))) return false;
  }
  return true;
}

// One save's copy. A container met again inside one document (a branch
// that the data shares, as YAML anchors give) gets the copy made the first
// time, so the copy shares where the source does: the writer then writes an
// anchor and aliases, and a save costs what the loaded file did instead of
// its spelt-out size. Only a finished container is remembered, so a
// container met inside itself goes on down until the nesting bound refuses
// it, as any self-containing data is.
class PlainCopy {
 public:
  nb::object value(PyObject* value) { return copy(value, 0).object; }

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

  // The scalars the writer represents and the reader gives back as the
  // same value, as exact objects; an invalid object for anything else.
  nb::object scalar(PyObject* value) {
    if (value == Py_None || PyBool_Check(value)) return nb::borrow(value);
    if (PyUnicode_Check(value)) {
      if (has_lone_surrogate(value)) refuse(format("the tenants file cannot hold text with a lone surrogate"));
      return plain_text(value);
    }
    // An int subclass is copied as it is stored; its __index__ is not called.
    if (PyLong_Check(value)) return integer(value);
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

  static nb::object integer(PyObject* value) {
    nb::object exact = checked(PyNumber_Index(value));
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
    if (overflow == 0) {
      if (PyErr_Occurred()) throw nb::python_error();
      return exact;
    }
    nb::object bits = exact.attr("bit_length")();
    const unsigned long long count = PyLong_AsUnsignedLongLong(bits.ptr());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    if (count <= kMaxDecimalIntegerBits) return exact;
    return nb::borrow(state().hex_int_type.get())(exact);
  }

  Copied copy(PyObject* value, int depth) {
    if (nb::object plain = scalar(value); plain.is_valid()) return {plain, 0};
    if (depth >= kMaxPlainDepth) refuse_too_deep();
    // Each document is copied on its own: its sharing stays inside its block.
    if (depth == kDocumentDepth) done_.clear();
    const bool shared = depth > kDocumentDepth;
    if (shared) {
      if (auto found = done_.find(value); found != done_.end()) {
        // The nesting bound holds at every place: the same branch may sit
        // deeper here than where it was copied.
        if (depth + found->second.height > kMaxPlainDepth) refuse_too_deep();
        return {found->second.copy, found->second.height};
      }
    }
    nb::object source = nb::borrow(value);
    Copied copied = container(value, depth);
    if (shared) done_.emplace(value, Done{std::move(source), copied.object, copied.height});
    return copied;
  }

  Copied container(PyObject* value, int depth) {
    int below = 0;
    auto child = [&](PyObject* item, int levels) {
      Copied copied = copy(item, depth + levels);
      below = std::max(below, copied.height + levels - 1);
      return std::move(copied.object);
    };
    // Each container is read through the built-in type's own storage, taken
    // in one step: a subclass's items(), __iter__ or __getitem__ never runs.
    if (PyDict_Check(value)) {
      nb::object items = checked(PyDict_Items(value));
      nb::dict result = new_dict();
      for (nb::handle item : items) {
        nb::object key = plain_key(PyTuple_GET_ITEM(item.ptr(), 0), "key");
        path_.push_back(Step{key.ptr(), 0});
        nb::object copied = child(PyTuple_GET_ITEM(item.ptr(), 1), 1);
        add_key(result.ptr(), key, copied);
        path_.pop_back();
      }
      return {std::move(result), below + 1};
    }
    if (PyList_Check(value) || PyTuple_Check(value)) {
      nb::object items = checked(PyList_Check(value) ? PyList_GetSlice(value, 0, PY_SSIZE_T_MAX)
                                                     : PyTuple_GetSlice(value, 0, PY_SSIZE_T_MAX));
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
      // A list of (key, value) tuples is what !!pairs and !!omap load; it is
      // written as !!pairs, so it reads back as it was.
      const bool pairs = is_pairs(items.ptr());
      nb::list result = pairs ? nb::borrow<nb::list>(checked(PyObject_CallNoArgs(state().pairs_type.ptr())))
                              : new_list();
      for (Py_ssize_t i = 0; i < size; ++i) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
        path_.push_back(Step{nullptr, i});
        if (pairs) {
          // A pair is written as a mapping of one entry: two levels.
          nb::object key = child(PyTuple_GET_ITEM(item.ptr(), 0), 2);
          nb::object entry = child(PyTuple_GET_ITEM(item.ptr(), 1), 2);
          result.append(checked(PyTuple_Pack(2, key.ptr(), entry.ptr())));
        } else {
          result.append(child(item.ptr(), 1));
        }
        path_.pop_back();
      }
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

  // The refusal names where the value stands, as `tenants['acme']['smtp'][0]`:
  // keys are exact scalars, so their repr runs no caller code.
  [[noreturn]] void refuse(nb::str message) {
    if (path_.empty()) raise(state().yaml_representer_error.get(), message);
    raise(state().yaml_representer_error.get(), format("%U, at %U", message.ptr(), location().ptr()));
  }

  nb::str location() {
    nb::str text = to_str(nb::handle(path_.front().key));
    const size_t named = std::min(path_.size(), kMaxNamedSteps);
    for (size_t i = 1; i < named; ++i) {
      const Step& step = path_[i];
      text = step.key ? format("%U[%R]", text.ptr(), step.key) : format("%U[%zd]", text.ptr(), step.index);
    }
    if (path_.size() > named) text = format("%U...", text.ptr());
    return text;
  }

  [[noreturn]] void refuse_too_deep() {
    refuse(format("data for the tenants file nests deeper than %d levels", kMaxPlainDepth));
  }

  // A mapping key (or set member) must be a scalar: a list read back as a
  // key would make the whole file unreadable.
  nb::object plain_key(PyObject* key, const char* what) {
    nb::object plain = scalar(key);
    if (!plain.is_valid()) refuse(format("the tenants file cannot hold a %s of type %s", what, Py_TYPE(key)->tp_name));
    return plain;
  }

  // Keys are exact scalars here, so hashing and comparing them runs no
  // caller code; two that were different objects but read as one value
  // would lose an entry, and are refused.
  void add_key(PyObject* container, nb::handle key, nb::handle value) {
    const int found = PyDict_Check(container) ? PyDict_Contains(container, key.ptr())
                                              : PySet_Contains(container, key.ptr());
    if (found < 0) throw nb::python_error();
    if (found == 1) refuse(format("two keys of the tenants file's data read as %R", key.ptr()));
    const int failed = PyDict_Check(container) ? PyDict_SetItem(container, key.ptr(), value.ptr())
                                               : PySet_Add(container, key.ptr());
    if (failed < 0) throw nb::python_error();
  }

  std::unordered_map<PyObject*, Done> done_;
  std::vector<Step> path_;
};

// Writes a `_Pairs` list as a !!pairs sequence of one-entry mappings. The
// node is registered before its items are represented, as the writer's own
// representers do, so a shared list becomes an anchor and its aliases.
nb::object represent_pairs(nb::handle dumper, nb::handle data) {
  const State& s = state();
  nb::list items = new_list();
  nb::object node = nb::borrow(s.yaml_sequence_node.get())(s.tag_pairs.get(), items, nb::none(), nb::none(), false);
  nb::object alias_key = dumper.attr("alias_key");
  if (!alias_key.is_none()) dumper.attr("represented_objects")[alias_key] = node;
  nb::object represent = dumper.attr("represent_data");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    nb::object pair = nb::borrow(PyList_GET_ITEM(data.ptr(), i));
    nb::object key = represent(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)));
    nb::object value = represent(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)));
    nb::list entry = new_list();
    entry.append(nb::make_tuple(key, value));
    items.append(nb::borrow(s.yaml_mapping_node.get())(s.tag_map.get(), entry, nb::none(), nb::none(), false));
  }
  return node;
}

nb::object represent_hex_int(nb::handle dumper, nb::handle data) {
  return dumper.attr("represent_scalar")(state().tag_int.get(), checked(PyNumber_ToBase(data.ptr(), 16)));
}

nb::object new_type(const char* name, nb::handle base) {
  nb::dict namespace_ = new_dict();
  namespace_["__slots__"] = checked(PyTuple_New(0));
  namespace_["__module__"] = "quorbin_runtime.tenant_ledger";
  return nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(name, nb::make_tuple(base), namespace_);
}

}  // namespace

nb::str plain_text(nb::handle text) {
  if (PyUnicode_CheckExact(text.ptr())) return nb::borrow<nb::str>(text);
  // For a subclass this copies the characters of the str base.
  return nb::steal<nb::str>(checked(PyUnicode_FromObject(text.ptr())).release());
}

bool has_lone_surrogate(nb::handle text) {
  PyObject* value = text.ptr();
  const int kind = PyUnicode_KIND(value);
  // One byte per character holds no surrogate.
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(value);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

nb::object plain_data(nb::handle payload) { return PlainCopy().value(payload.ptr()); }

nb::object install_plain_types(nb::handle safe_dumper) {
  State& s = state();
  s.tag_pairs = interned("tag:yaml.org,2002:pairs");
  s.tag_map = interned("tag:yaml.org,2002:map");
  s.tag_int = interned("tag:yaml.org,2002:int");
  s.pairs_type = Immortal(new_type("_Pairs", reinterpret_cast<PyObject*>(&PyList_Type)));
  s.hex_int_type = Immortal(new_type("_HexInt", reinterpret_cast<PyObject*>(&PyLong_Type)));
  nb::object dumper = new_type("_TenantsFileDumper", safe_dumper);
  dumper.attr("add_representer")(s.pairs_type.get(), nb::cpp_function(represent_pairs));
  dumper.attr("add_representer")(s.hex_int_type.get(), nb::cpp_function(represent_hex_int));
  return dumper;
}

}  // namespace qb::tenant_ledger
