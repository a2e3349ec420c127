#include "tenant_ledger/expansion.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/python.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

enum class Kind : std::uint8_t { scalar, sequence, mapping };

// The composer builds plain yaml.nodes objects, whose attributes are
// instance entries: reading them runs no Python code, and the node graph
// holds no caller object.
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

std::uint64_t times(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  if (a == 0 || b == 0) return 0;
  return b > limit / a ? limit + 1 : a * b;
}

bool has_tag(nb::handle node, const char* tag) {
  nb::object value = attribute(node, state().key_tag);
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), tag) == 0;
}

bool is_merge_key(nb::handle key) { return has_tag(key, "tag:yaml.org,2002:merge"); }

// The characters of a scalar's text.
std::uint64_t text_length(nb::handle scalar) {
  nb::object value = attribute(scalar, state().key_value);
  return PyUnicode_Check(value.ptr()) ? static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value.ptr())) : 0;
}

// A key that the constructor reads as the text `name`.
bool is_text_key(nb::handle key, const char* name) {
  if (kind_of(key.ptr()) != Kind::scalar || !has_tag(key, "tag:yaml.org,2002:str")) return false;
  nb::object value = attribute(key, state().key_value);
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), name) == 0;
}

// The item at `index` of a mapping node's value, when it is a (key, value)
// pair as the composer makes them.
bool pair_at(nb::handle items, Py_ssize_t index, nb::object& key, nb::object& value) {
  nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), index));
  if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) return false;
  key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
  value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
  return true;
}

// What the first walk learns of each container, independent of where the
// load meets it.
struct Info {
  nb::object node;  // held, so the address kept as its key stays its own
  nb::object items;  // its children, or its (key, value) pairs: an empty list for anything else
  Kind kind;
  bool finished = false;
  // Values and characters of its text form, every alias spelt out.
  std::uint64_t spelt = 1;
  // For a mapping, the entries it flattens to; for a sequence, those of the
  // mappings it holds, which is what merging it copies.
  std::uint64_t entries = 0;
  // The references that the object built from it holds.
  std::uint64_t references = 0;
};

nb::object items_of(nb::handle node) {
  nb::object items = attribute(node, state().key_value);
  return PyList_Check(items.ptr()) ? items : checked(PyList_New(0));
}

// The first walk: every container once, in post-order with an explicit
// stack. It finds a node met inside itself, sums the merged entries and
// learns each container's spelt-out size.
class Graph {
 public:
  Graph(std::uint64_t cost_limit, std::uint64_t merged_limit) : cost_limit_(cost_limit), merged_limit_(merged_limit) {}

  // False when the walk stopped: a recursive node, or too many merged entries.
  bool walk(nb::handle root) {
    Counted ignored;
    if (!visit(nb::borrow(root), Role::item, ignored)) {
      while (!stack_.empty()) {
        Frame& frame = stack_.back();
        nb::object child;
        Role role = Role::item;
        if (next_child(frame, child, role)) {
          Counted counted;
          if (visit(std::move(child), role, counted)) add_to(stack_.back(), role, counted);
        } else {
          finish();
        }
        if (stopped()) return false;
      }
    }
    return !stopped();
  }

  const Info& info(PyObject* node) const { return infos_.at(node); }
  std::uint64_t merged() const { return merged_; }
  const nb::object& recursive() const { return recursive_; }

 private:
  // Where a child stands in its parent: it decides what the child adds to
  // the parent's count of flattened entries.
  enum class Role { item, key, value, merged };

  struct Counted {
    std::uint64_t spelt = 1;
    std::uint64_t entries = 0;
  };

  struct Frame {
    Info* info;  // elements of an unordered_map keep their address
    Role role;   // where the node stands in its parent
    Py_ssize_t position = 0;
    nb::object pending_value;  // a pair's value, after its key
    bool pending_merge = false;
  };

  bool stopped() const { return recursive_.is_valid() || merged_ > merged_limit_; }

  // The counts of `node` when they are known now (a scalar, a container met
  // before); otherwise a frame for it is pushed and false returned.
  bool visit(nb::object node, Role role, Counted& counted) {
    const Kind kind = kind_of(node.ptr());
    if (kind == Kind::scalar) {
      counted.spelt = add(1, text_length(node), cost_limit_);
      return true;
    }
    if (auto found = infos_.find(node.ptr()); found != infos_.end()) {
      if (!found->second.finished) {
        recursive_ = std::move(node);
        return true;
      }
      counted = {found->second.spelt, found->second.entries};
      return true;
    }
    nb::object items = items_of(node);
    PyObject* address = node.ptr();
    auto placed = infos_.emplace(address, Info{std::move(node), std::move(items), kind}).first;
    stack_.push_back(Frame{&placed->second, role});
    return false;
  }

  bool next_child(Frame& frame, nb::object& child, Role& role) {
    if (frame.pending_value.is_valid()) {
      child = std::move(frame.pending_value);
      frame.pending_value = nb::object();
      role = frame.pending_merge ? Role::merged : Role::value;
      return true;
    }
    Info& info = *frame.info;
    while (frame.position < PyList_GET_SIZE(info.items.ptr())) {
      const Py_ssize_t index = frame.position++;
      if (info.kind == Kind::sequence) {
        child = nb::borrow(PyList_GET_ITEM(info.items.ptr(), index));
        role = Role::item;
        return true;
      }
      nb::object key, value;
      if (pair_at(info.items, index, key, value)) {
        frame.pending_merge = is_merge_key(key);
        frame.pending_value = std::move(value);
        child = std::move(key);
        role = Role::key;
        return true;
      }
      // Not a pair as the composer makes them: one value.
      info.spelt = add(info.spelt, 1, cost_limit_);
    }
    return false;
  }

  void add_to(Frame& parent, Role role, const Counted& counted) {
    Info& info = *parent.info;
    info.spelt = add(info.spelt, counted.spelt, cost_limit_);
    switch (role) {
      case Role::item:
        info.references = add(info.references, 1, cost_limit_);
        info.entries = add(info.entries, counted.entries, merged_limit_);
        break;
      case Role::key:
        break;
      case Role::value:
        info.entries = add(info.entries, 1, merged_limit_);
        break;
      case Role::merged:
        info.entries = add(info.entries, counted.entries, merged_limit_);
        break;
    }
  }

  void finish() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    Info& info = *done.info;
    info.finished = true;
    if (info.kind == Kind::mapping) {
      merged_ = add(merged_, info.entries, merged_limit_);
      // Each flattened entry holds a key and a value.
      info.references = add(info.entries, info.entries, cost_limit_);
    }
    if (!stack_.empty()) add_to(stack_.back(), done.role, {info.spelt, info.entries});
  }

  std::uint64_t cost_limit_;
  std::uint64_t merged_limit_;
  std::uint64_t merged_ = 0;
  nb::object recursive_;
  std::vector<Frame> stack_;
  std::unordered_map<PyObject*, Info> infos_;
};

// Where a node stands in the tenants file, which decides how the load copies
// it: the levels of the two sections are walked as trees, a document is
// copied on its own, a secret's value is turned into text.
enum class Place : std::uint8_t {
  root,
  tenants,             // tenant id -> connectors
  tenant_connectors,   // connector id -> documents
  documents,           // a list of configuration documents
  secrets,             // tenant id -> connectors
  secret_connectors,   // connector id -> configurations
  secret_configs,      // configuration name -> secrets
  secret_entries,      // logical key -> value
  document,            // copied by the registry, sharing kept inside it
  secret_value,        // turned into text
};

Kind expected_kind(Place place) { return place == Place::documents ? Kind::sequence : Kind::mapping; }

// The levels whose keys (tenant id, connector id, configuration name) the
// overlay store's key of every secret below them spells out again.
bool names_secret_scope(Place place) {
  return place == Place::secrets || place == Place::secret_connectors || place == Place::secret_configs;
}

// The place of a pair's value in a level's mapping, or of an item in the
// list of documents.
Place place_below(Place place, nb::handle key) {
  switch (place) {
    case Place::root:
      if (is_text_key(key, "tenants")) return Place::tenants;
      if (is_text_key(key, "secrets")) return Place::secrets;
      return Place::document;
    case Place::tenants: return Place::tenant_connectors;
    case Place::tenant_connectors: return Place::documents;
    case Place::secrets: return Place::secret_connectors;
    case Place::secret_connectors: return Place::secret_configs;
    case Place::secret_configs: return Place::secret_entries;
    case Place::secret_entries: return Place::secret_value;
    default: return Place::document;
  }
}

// The second walk: what the load copies, from the first walk's knowledge of
// an acyclic graph. A level's count is kept per node and place, and a
// document's per node, so a shared branch is measured once however often the
// load copies it.
class Cost {
 public:
  Cost(const Graph& graph, std::uint64_t limit) : graph_(graph), limit_(limit) {}

  std::uint64_t of(nb::handle root) {
    return is_level(root, Place::root) ? level(graph_.info(root.ptr()), Place::root) : at(root, Place::root);
  }

 private:
  struct Frame {
    const Info* info;
    Place place;
    bool merged_list;  // a merge key's list, whose mappings merge into `place`
    // The characters of the scope key it stands under, which each secret
    // below it spells out in its store key; none for a merged mapping, whose
    // entries join the mapping that merges it.
    std::uint64_t scope_chars = 0;
    Py_ssize_t position = 0;
    std::uint64_t count = 1;
    std::uint64_t secrets = 0;
  };

  // A level's measure, kept per node and place.
  struct Level {
    std::uint64_t count;
    std::uint64_t secrets;
  };

  // Adds a finished level to the frame it stands in: its own count, the
  // characters that its secrets' store keys take from its scope key, and its
  // secrets, which the levels above name in turn.
  void join(Frame& parent, const Level& child, std::uint64_t scope_chars) {
    parent.count = add(parent.count, add(child.count, times(child.secrets, scope_chars, limit_), limit_), limit_);
    parent.secrets = add(parent.secrets, child.secrets, limit_);
  }

  // What a node that is no level costs where it stands.
  std::uint64_t at(nb::handle node, Place place) {
    if (kind_of(node.ptr()) == Kind::scalar) return 1;
    const Info& info = graph_.info(node.ptr());
    return place == Place::secret_value ? info.spelt : document(info);
  }

  // A level walked as a tree, with an explicit stack: merge keys may chain
  // mappings at one level without end. Each secret costs the characters of
  // its store key as well, which spell out every scope key above it.
  std::uint64_t level(const Info& root, Place place) {
    std::vector<Frame> stack{Frame{&root, place, false}};
    while (true) {
      Frame& frame = stack.back();
      const Info& info = *frame.info;
      if (frame.position == PyList_GET_SIZE(info.items.ptr())) {
        const Frame done = frame;
        stack.pop_back();
        if (!done.merged_list) levels_.emplace(key(info, done.place), Level{done.count, done.secrets});
        if (stack.empty()) return done.count;
        join(stack.back(), Level{done.count, done.secrets}, done.scope_chars);
        continue;
      }
      const Py_ssize_t index = frame.position++;
      const Place here = frame.place;
      if (info.kind == Kind::sequence) {
        nb::object item = nb::borrow(PyList_GET_ITEM(info.items.ptr(), index));
        if (!frame.merged_list) {
          descend(stack, item, Place::document, false);
        } else if (kind_of(item.ptr()) == Kind::mapping) {
          // A merged mapping's entries join the mapping that merges it.
          descend(stack, item, here, false);
        } else {
          frame.count = add(frame.count, 1, limit_);
        }
      } else if (nb::object pair_key, value; pair_at(info.items, index, pair_key, value)) {
        // Keys are turned into text or hashed, never walked further.
        const bool scalar_key = kind_of(pair_key.ptr()) == Kind::scalar;
        const std::uint64_t key_chars = scalar_key ? text_length(pair_key) : graph_.info(pair_key.ptr()).spelt;
        frame.count = add(frame.count, scalar_key ? 1 : key_chars, limit_);
        if (is_merge_key(pair_key)) {
          const Kind merged = kind_of(value.ptr());
          if (merged == Kind::scalar) {
            frame.count = add(frame.count, 1, limit_);
          } else {
            descend(stack, value, here, merged == Kind::sequence);
          }
        } else if (here == Place::secret_entries) {
          frame.secrets = add(frame.secrets, 1, limit_);
          frame.count = add(frame.count, key_chars, limit_);
          descend(stack, value, Place::secret_value, false);
        } else {
          descend(stack, value, place_below(here, pair_key), false, names_secret_scope(here) ? key_chars : 0);
        }
      } else {
        frame.count = add(frame.count, 1, limit_);
      }
      if (stack.back().count > limit_) return limit_ + 1;
    }
  }

  // Adds what `child` costs at `place` to the frame on top, or pushes a
  // frame that walks it as a level (or as a merge key's list of mappings).
  void descend(std::vector<Frame>& stack, nb::handle child, Place place, bool merged_list,
               std::uint64_t scope_chars = 0) {
    Frame& top = stack.back();
    if (!merged_list) {
      if (!is_level(child, place)) {
        top.count = add(top.count, at(child, place), limit_);
        return;
      }
      if (auto found = levels_.find(key(graph_.info(child.ptr()), place)); found != levels_.end()) {
        join(top, found->second, scope_chars);
        return;
      }
    }
    stack.push_back(Frame{&graph_.info(child.ptr()), place, merged_list, scope_chars});
  }

  // A node that the load walks as one of the sections' levels: anything
  // else at a level's place is skipped by the load, and costs what building
  // it did.
  bool is_level(nb::handle node, Place place) const {
    return place != Place::document && place != Place::secret_value && kind_of(node.ptr()) != Kind::scalar &&
           graph_.info(node.ptr()).kind == expected_kind(place);
  }

  // Each container of the document once, at the references its copy holds,
  // and the text forms that the load makes of its name.
  std::uint64_t document(const Info& root) {
    if (auto found = documents_.find(root.node.ptr()); found != documents_.end()) return found->second;
    seen_.clear();
    std::vector<const Info*> pending{&root};
    seen_.insert(root.node.ptr());
    std::uint64_t count = 0;
    while (!pending.empty()) {
      const Info& info = *pending.back();
      pending.pop_back();
      count = add(count, add(1, info.references, limit_), limit_);
      if (count > limit_) return limit_ + 1;
      const Py_ssize_t size = PyList_GET_SIZE(info.items.ptr());
      auto reach = [&](PyObject* child) {
        if (kind_of(child) != Kind::scalar && seen_.insert(child).second) pending.push_back(&graph_.info(child));
      };
      for (Py_ssize_t index = 0; index < size; ++index) {
        if (info.kind == Kind::sequence) {
          reach(PyList_GET_ITEM(info.items.ptr(), index));
        } else if (nb::object key, value; pair_at(info.items, index, key, value)) {
          reach(key.ptr());
          reach(value.ptr());
        }
      }
    }
    count = add(count, names(root), limit_);
    documents_.emplace(root.node.ptr(), count);
    return count;
  }

  // The load takes the text form of a document's "name", and the registry a
  // list of its "exposed_via": spelt out, whatever the file shares. Both may
  // come from the mappings that the document merges.
  std::uint64_t names(const Info& root) {
    if (root.kind != Kind::mapping) return 0;
    seen_.clear();
    std::vector<const Info*> pending{&root};
    seen_.insert(root.node.ptr());
    std::uint64_t count = 0;
    auto merge = [&](PyObject* mapping) {
      if (kind_of(mapping) == Kind::mapping && seen_.insert(mapping).second) pending.push_back(&graph_.info(mapping));
    };
    while (!pending.empty()) {
      const Info& info = *pending.back();
      pending.pop_back();
      const Py_ssize_t size = PyList_GET_SIZE(info.items.ptr());
      for (Py_ssize_t index = 0; index < size; ++index) {
        nb::object pair_key, value;
        if (!pair_at(info.items, index, pair_key, value)) continue;
        const Kind kind = kind_of(value.ptr());
        if (is_merge_key(pair_key)) {
          if (kind == Kind::sequence) {
            const Info& list = graph_.info(value.ptr());
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.items.ptr()); ++i) merge(PyList_GET_ITEM(list.items.ptr(), i));
          } else {
            merge(value.ptr());
          }
        } else if (kind != Kind::scalar && is_text_key(pair_key, "name")) {
          count = add(count, graph_.info(value.ptr()).spelt, limit_);
        } else if (kind == Kind::scalar && is_text_key(pair_key, "exposed_via")) {
          count = add(count, text_length(value), limit_);
        }
      }
    }
    return count;
  }

  static std::pair<PyObject*, Place> key(const Info& info, Place place) { return {info.node.ptr(), place}; }

  struct KeyHash {
    size_t operator()(const std::pair<PyObject*, Place>& key) const {
      return std::hash<PyObject*>()(key.first) * 31 + static_cast<size_t>(key.second);
    }
  };

  const Graph& graph_;
  std::uint64_t limit_;
  std::unordered_map<std::pair<PyObject*, Place>, Level, KeyHash> levels_;
  std::unordered_map<PyObject*, std::uint64_t> documents_;
  std::unordered_set<PyObject*> seen_;
};

}  // namespace

Expansion expansion_of(nb::handle root, std::uint64_t cost_limit, std::uint64_t merged_limit) {
  Graph graph(cost_limit, merged_limit);
  Expansion expansion;
  const bool walked = graph.walk(root);
  expansion.recursive = graph.recursive();
  expansion.merged = graph.merged();
  if (walked) expansion.cost = Cost(graph, cost_limit).of(root);
  return expansion;
}

}  // namespace qb::tenant_ledger
