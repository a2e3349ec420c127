/*
 * Decides which keys hide their value by two tests: an exact match of the lower-cased key, then a
 * substring search once separators are removed. Compact ASCII strs are tested on their raw bytes
 * with tables built at compile time, while other strs use Python sets and strs that
 * init_key_tables must have built first. Both routes have to give the same answer, so a change to
 * one rule belongs in both. Standard record attributes are looked up separately, in a small hash
 * table of interned names.
 */
#include "log_scrubbing/keys.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "core/python.hpp"

namespace qb::log_scrubbing {

namespace {

template <std::size_t A, std::size_t B>
constexpr std::array<std::string_view, A + B> join(const std::array<std::string_view, A>& first,
                                                   const std::array<std::string_view, B>& second) {
  // The order matters: entry i here is bit i of the first-character index and entry i of the
  // Python strs in Tables.
  std::array<std::string_view, A + B> joined{};
  for (std::size_t i = 0; i < A; ++i) joined[i] = first[i];
  for (std::size_t i = 0; i < B; ++i) joined[A + i] = second[i];
  return joined;
}

// Every substring that makes a normalised key sensitive.
constexpr auto kSubstrings = join(kSensitiveSubstrings, kCredentialSubstrings);
// Each substring owns one bit of a 16-bit mask. There are 9 + 4 = 13 now; a seventeenth would need
// a wider type.
static_assert(kSubstrings.size() <= 16);

// For each ASCII character, the substrings that begin with it: one pass over
// the key tries only the substrings that can start at each position.
constexpr auto kSubstringsByFirstChar = [] {
  std::array<std::uint16_t, 128> index{};
  for (std::size_t i = 0; i < kSubstrings.size(); ++i) {
    // "ssn" is entry 1 and "secret" entry 2, so the mask for 's' is 2 + 4 = 6. Each substring must
    // be non-empty ASCII, as its first character is the index.
    index[static_cast<unsigned char>(kSubstrings[i][0])] |= static_cast<std::uint16_t>(1u << i);
  }
  return index;
}();

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool removed_by_normalisation(char c) { return c == '_' || c == '-' || c == ' '; }

// Only raw is folded, so the second text must already be lower case or it can never match.
bool equals_lowered(std::string_view raw, std::string_view lowered) {
  if (raw.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (ascii_lower(raw[i]) != lowered[i]) return false;
  }
  return true;
}

// `text` holds `substring` at `start`, whose first character is known to match.
bool matches_after_first(std::string_view text, std::size_t start, std::string_view substring) {
  // start lies inside the text, so the subtraction cannot wrap around.
  if (text.size() - start < substring.size()) return false;
  for (std::size_t i = 1; i < substring.size(); ++i) {
    if (text[start + i] != substring[i]) return false;
  }
  return true;
}

bool contains_substring(std::string_view normalised) {
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    // The index has 128 entries, so the text must be pure ASCII.
    unsigned candidates = kSubstringsByFirstChar[static_cast<unsigned char>(normalised[i])];
    while (candidates) {
      const auto which = static_cast<std::size_t>(std::countr_zero(candidates));
      // Clears the lowest set bit, the one just read. For 's' the mask 6 yields entry 1, then
      // becomes 4 and yields entry 2, then becomes 0.
      candidates &= candidates - 1;
      if (matches_after_first(normalised, i, kSubstrings[which])) return true;
    }
  }
  return false;
}

// The normalised form of an ASCII key, written into a stack buffer; only a
// key longer than the buffer costs a heap allocation.
class AsciiNormalised {
 public:
  explicit AsciiNormalised(std::string_view raw) {
    char* out = buffer_;
    // Normalising drops characters or keeps their count, so the raw length is enough room for the
    // result.
    if (raw.size() > sizeof buffer_) {
      heap_.resize(raw.size());
      out = heap_.data();
    }
    std::size_t size = 0;
    for (char c : raw) {
      if (!removed_by_normalisation(c)) out[size++] = ascii_lower(c);
    }
    // The view points into this object's own storage, so a copy of the object would still refer to
    // the original's buffer.
    view_ = std::string_view(out, size);
  }
  std::string_view view() const { return view_; }

 private:
  char buffer_[128];
  std::string heap_;
  std::string_view view_;
};

bool is_sensitive_ascii(std::string_view raw) {
  // The exact keys are tried on the raw text because they contain underscores that normalising
  // removes. "Query_Params" matches here; "X-Api-Key" fails here, becomes "xapikey" and matches on
  // "apikey".
  for (std::string_view key : kAlwaysRedactKeys) {
    if (equals_lowered(raw, key)) return true;
  }
  return contains_substring(AsciiNormalised(raw).view());
}

// Valid only for an ASCII str, which stores one byte per character. The view borrows those bytes,
// so the str must stay alive while it is used.
std::string_view ascii_view(PyObject* text) {
  return {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
}

// A str caches its hash; only a str never hashed before computes it.
Py_hash_t str_hash(PyObject* text) {
  // CPython stores -1 until the hash has been computed, and no real hash has that value.
  const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(text)->hash;
  return cached != -1 ? cached : PyObject_Hash(text);
}

// The standard record attributes in an open-addressing table keyed by the
// str's cached hash. Record attributes are set from code, so their names are
// the interned strs held here and almost every probe ends on the pointer test.
class StandardKeyTable {
 public:
  // Keeps the pointer without taking a reference, so the caller must keep the key alive.
  // Duplicates are not looked for and would take a second slot.
  void add(nb::handle key) {
    const Py_hash_t hash = PyObject_Hash(key.ptr());
    // The mask replaces a remainder because the size is a power of two; a negative hash simply
    // wraps when cast to unsigned.
    std::size_t slot = static_cast<std::size_t>(hash) & kMask;
    while (slots_[slot].key) slot = (slot + 1) & kMask;
    slots_[slot] = {key.ptr(), hash};
  }

  // `key` is an exact str.
  bool contains(PyObject* key) const {
    const Py_hash_t hash = str_hash(key);
    // The loop has no bound of its own: it ends because the table always has empty slots, and
    // nothing is ever removed that could break a probe chain.
    for (std::size_t slot = static_cast<std::size_t>(hash) & kMask;; slot = (slot + 1) & kMask) {
      const Slot& entry = slots_[slot];
      if (!entry.key) return false;
      if (entry.key == key) return true;
      // Reached by a str built at run time with the same text as an interned one. Comparing hashes
      // first avoids nearly all text comparisons.
      if (entry.hash == hash && PyUnicode_Compare(entry.key, key) == 0) return true;
    }
  }

 private:
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kMask = kSize - 1;
  // Keeps the table at most half full: 22 names need 44, and 64 are there. Longer name lists need
  // a larger power of two.
  static_assert(kLogRecordStandardKeys.size() * 2 <= kSize);
  struct Slot {
    PyObject* key = nullptr;
    Py_hash_t hash = 0;
  };
  std::array<Slot, kSize> slots_{};
};

struct Tables {
  Immortal sensitive_substrings;
  Immortal credential_substrings;
  Immortal always_redact_keys;
  Immortal standard_keys;
  // The same substrings as kSubstrings, as Python strs for the route through the interpreter.
  std::array<Immortal, kSubstrings.size()> substrings;
  Immortal underscore, hyphen, space, nothing;
  StandardKeyTable standard_table;
};

Tables& tables() {
  static Tables instance;
  return instance;
}

template <std::size_t N>
Immortal frozen_set(const std::array<std::string_view, N>& items) {
  nb::list members = new_list();
  for (std::string_view item : items) members.append(nb::str(item.data(), item.size()));
  PyObject* set = PyFrozenSet_New(members.ptr());
  if (!set) throw nb::python_error();
  return Immortal(nb::steal(set));
}

nb::str replaced(nb::handle text, const Immortal& old) {
  // The count of -1 replaces every occurrence.
  PyObject* result = PyUnicode_Replace(text.ptr(), old.ptr(), tables().nothing.ptr(), -1);
  if (!result) throw nb::python_error();
  return nb::steal<nb::str>(result);
}

nb::str normalise_lowered(nb::handle lowered) {
  const Tables& t = tables();
  return replaced(replaced(replaced(lowered, t.underscore), t.hyphen), t.space);
}

// Through the interpreter: str.lower, the set of exact keys, then a search of
// the normalised text.
bool is_sensitive_text(nb::handle key) {
  // Repeats the order of the ASCII route: exact keys on the lower-cased text, with its separators
  // still in place, then the substrings on the normalised text.
  const Tables& t = tables();
  nb::str lowered = lower(key);
  const int exact = PySet_Contains(t.always_redact_keys.ptr(), lowered.ptr());
  if (exact < 0) throw nb::python_error();
  if (exact) return true;
  nb::str normalised = normalise_lowered(lowered);
  for (const Immortal& substring : t.substrings) {
    const int found = PyUnicode_Contains(normalised.ptr(), substring.ptr());
    if (found < 0) throw nb::python_error();
    if (found) return true;
  }
  return false;
}

}  // namespace

// Must finish before any non-ASCII key is judged or any record attribute is looked up, as those
// read the tables filled here.
void init_key_tables() {
  Tables& t = tables();
  t.sensitive_substrings = frozen_set(kSensitiveSubstrings);
  t.credential_substrings = frozen_set(kCredentialSubstrings);
  t.always_redact_keys = frozen_set(kAlwaysRedactKeys);
  for (std::size_t i = 0; i < kSubstrings.size(); ++i) {
    t.substrings[i] = Immortal(nb::str(kSubstrings[i].data(), kSubstrings[i].size()));
  }
  nb::list standard = new_list();
  for (std::string_view key : kLogRecordStandardKeys) {
    // A string_view promises no terminating null, which c_str() on this copy provides.
    const std::string name(key);
    // The same interned object goes into the hash table and the frozenset, so both hold the same
    // names.
    Immortal interned_key = interned(name.c_str());
    t.standard_table.add(interned_key.get());
    standard.append(interned_key.get());
  }
  PyObject* standard_set = PyFrozenSet_New(standard.ptr());
  if (!standard_set) throw nb::python_error();
  t.standard_keys = Immortal(nb::steal(standard_set));
  t.underscore = Immortal(nb::str("_"));
  t.hyphen = Immortal(nb::str("-"));
  t.space = Immortal(nb::str(" "));
  t.nothing = Immortal(nb::str(""));
}

nb::handle sensitive_substrings_set() { return tables().sensitive_substrings.get(); }
nb::handle credential_substrings_set() { return tables().credential_substrings.get(); }
nb::handle always_redact_keys_set() { return tables().always_redact_keys.get(); }
nb::handle log_record_standard_keys_set() { return tables().standard_keys.get(); }

nb::str normalize_key(nb::handle key) {
  // In CPython an instance of a str subclass is not compact, so it takes the route through the
  // interpreter even when its text is ASCII.
  if (PyUnicode_IS_COMPACT_ASCII(key.ptr())) {
    AsciiNormalised normalised(ascii_view(key.ptr()));
    const std::string_view view = normalised.view();
    // A maximum character of 127 requests ASCII storage, one byte per character, which the byte
    // copy below relies on. A key made only of separators gives an empty str.
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(view.size()), 127);
    if (!text) throw nb::python_error();
    std::copy(view.begin(), view.end(), static_cast<char*>(PyUnicode_DATA(text)));
    return nb::steal<nb::str>(text);
  }
  return normalise_lowered(lower(key));
}

bool is_sensitive_key(nb::handle key) {
  if (PyUnicode_IS_COMPACT_ASCII(key.ptr())) return is_sensitive_ascii(ascii_view(key.ptr()));
  return is_sensitive_text(key);
}

bool is_standard_record_key(nb::handle key) {
  // The table compares raw text and cached hashes, which is right only for an exact str. A
  // subclass may define its own hash or equality, so it goes through the set, where an unhashable
  // key raises.
  if (PyUnicode_CheckExact(key.ptr())) return tables().standard_table.contains(key.ptr());
  const int found = PySet_Contains(tables().standard_keys.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

}  // namespace qb::log_scrubbing
