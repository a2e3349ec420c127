#include "tenant_ledger/expansion.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/python.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

enum class Kind { scalar, sequence, mapping };

// Where a child stands in its parent: it decides what the child adds to the
// parent's count of flattened entries.
enum class Role { item, key, value, merged };

// The composer builds plain yaml.nodes objects, whose attributes are
// instance entries: reading them runs no Python code.
Kind kind_of(PyObject* node) {
  const State& s = state();
  auto is = [node](const Immortal& type) {
    return PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject*>(type.ptr()));
  };
  if (is(s.yaml_mapping_node)) return Kind::mapping;
  if (is(s.yaml_sequence_node)) return Kind::sequence;
  return Kind::scalar;
}

nb::object attribute(nb::handle node, const Immortal& name) {
  PyObject* value = PyObject_GetAttr(node.ptr(), name.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

// Saturates just past `limit`, so no count can wrap.
std::uint64_t add(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  const std::uint64_t sum = a + b;
  return sum > limit || sum < a ? limit + 1 : sum;
}

bool is_merge_key(nb::handle key) {
  nb::object tag = attribute(key, state().key_tag);
  return PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), "tag:yaml.org,2002:merge") == 0;
}

struct Counts {
  std::uint64_t size = 1;
  // For a mapping, the entries it flattens to; for a sequence, those of the
  // mappings it holds, which is what merging it copies.
  std::uint64_t entries = 0;
};

// Post-order walk with an explicit stack, so no nesting depth can overflow
// the C++ one. Every node met is held (on the stack or in `known_`), so the
// addresses kept as keys stay theirs.
class Walk {
 public:
  Walk(std::uint64_t tree_limit, std::uint64_t merged_limit) : tree_limit_(tree_limit), merged_limit_(merged_limit) {}

  Expansion expansion_of(nb::handle root) {
    Counts result;
    if (!visit(nb::borrow(root), Role::item, result)) {
      while (!stack_.empty()) {
        Frame& frame = stack_.back();
        nb::object child;
        Role role = Role::item;
        if (next_child(frame, child, role)) {
          Counts counts;
          if (visit(std::move(child), role, counts)) add_to(stack_.back(), role, counts);
        } else {
          result = finish();
        }
        if (over()) return {std::max(result.size, stack_.empty() ? 0 : stack_.back().counts.size), merged_};
      }
    }
    return {result.size, merged_};
  }

 private:
  struct Frame {
    nb::object node;
    nb::object items;  // the node's value: its children, or its (key, value) pairs
    Kind kind;
    Role role;  // where the node stands in its parent
    Py_ssize_t position = 0;
    nb::object pending_value;  // a pair's value, after its key
    bool pending_merge = false;
    Counts counts;
  };

  // The counts of `node` when they are known now (a scalar, a node met
  // before, a node met inside itself); otherwise a frame for it is pushed
  // and false returned.
  bool visit(nb::object node, Role role, Counts& counts) {
    const Kind kind = kind_of(node.ptr());
    if (kind == Kind::scalar) {
      nb::object value = attribute(node, state().key_value);
      counts.size = 1 + (PyUnicode_Check(value.ptr()) ? static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value.ptr())) : 0);
      return true;
    }
    if (on_path_.count(node.ptr())) return true;
    if (auto found = known_.find(node.ptr()); found != known_.end()) {
      counts = found->second.counts;
      return true;
    }
    nb::object items = attribute(node, state().key_value);
    if (!PyList_Check(items.ptr())) return true;
    on_path_.insert(node.ptr());
    stack_.push_back(Frame{std::move(node), std::move(items), kind, role, 0, nb::object(), false, Counts{}});
    return false;
  }

  bool next_child(Frame& frame, nb::object& child, Role& role) {
    if (frame.pending_value.is_valid()) {
      child = std::move(frame.pending_value);
      frame.pending_value = nb::object();
      role = frame.pending_merge ? Role::merged : Role::value;
      return true;
    }
    while (frame.position < PyList_GET_SIZE(frame.items.ptr())) {
      nb::object item = nb::borrow(PyList_GET_ITEM(frame.items.ptr(), frame.position++));
      if (frame.kind == Kind::sequence) {
        child = std::move(item);
        role = Role::item;
        return true;
      }
      if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        child = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        frame.pending_value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        frame.pending_merge = is_merge_key(child);
        role = Role::key;
        return true;
      }
      // Not a pair as the composer makes them: one value.
      frame.counts.size = add(frame.counts.size, 1, tree_limit_);
    }
    return false;
  }

  void add_to(Frame& parent, Role role, const Counts& counts) {
    parent.counts.size = add(parent.counts.size, counts.size, tree_limit_);
    switch (role) {
      case Role::item:
        if (parent.kind == Kind::sequence) parent.counts.entries = add(parent.counts.entries, counts.entries, merged_limit_);
        break;
      case Role::key:
        break;
      case Role::value:
        parent.counts.entries = add(parent.counts.entries, 1, merged_limit_);
        break;
      case Role::merged:
        parent.counts.entries = add(parent.counts.entries, counts.entries, merged_limit_);
        break;
    }
  }

  Counts finish() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    on_path_.erase(done.node.ptr());
    if (done.kind == Kind::mapping) merged_ = add(merged_, done.counts.entries, merged_limit_);
    known_.emplace(done.node.ptr(), Known{done.node, done.counts});
    if (!stack_.empty()) add_to(stack_.back(), done.role, done.counts);
    return done.counts;
  }

  // A node's tree count is part of its parent's, so the root's passes the
  // limit once any node's does.
  bool over() const {
    return merged_ > merged_limit_ || (!stack_.empty() && stack_.back().counts.size > tree_limit_);
  }

  struct Known {
    nb::object node;
    Counts counts;
  };

  std::uint64_t tree_limit_;
  std::uint64_t merged_limit_;
  std::uint64_t merged_ = 0;
  std::vector<Frame> stack_;
  std::unordered_set<PyObject*> on_path_;
  std::unordered_map<PyObject*, Known> known_;
};

}  // namespace

Expansion expansion_of(nb::handle root, std::uint64_t tree_limit, std::uint64_t merged_limit) {
  return Walk(tree_limit, merged_limit).expansion_of(root);
}

}  // namespace qb::tenant_ledger
