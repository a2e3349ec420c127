/*
 * Maps str keys to entries that carry call times, and threads every live entry onto two linked
 * orders, one by use and one by last-seen time. An array of slots with linear probing leads from a
 * hash to an entry's index. Links and slots hold indices, not pointers, so they survive growth of
 * the entry vector, and a removed entry goes onto a free list for insert to reuse. The table owns
 * a reference to each key, so changing or destroying it needs the GIL.
 */
#include "pace_limit/key_table.hpp"

#include <cstring>
#include <new>

namespace qb::pace_limit {

namespace {

// Exact str objects are in their canonical form: equal texts have the same
// kind and the same code units.
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  const int kind = PyUnicode_KIND(a);
  if (length != PyUnicode_GET_LENGTH(b) || kind != static_cast<int>(PyUnicode_KIND(b))) return false;
  // The kind is the number of bytes per code unit: 5 characters of kind 2 compare 10 bytes.
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length) * kind) == 0;
}

}  // namespace

// A ring whose capacity is a power of two, so the mask wraps an index. With capacity 4, head 3 and
// size 2, the new time goes to (3 + 2) & 3 = 1.
void CallTimes::push_back(double time) {
  if (size_ == capacity_) {
    const std::size_t grown = capacity_ == 0 ? 2 : capacity_ * 2;
    auto data = std::make_unique<double[]>(grown);
    // Unrolls the ring oldest first, so the head can restart at 0. The first growth has nothing to
    // copy.
    for (std::size_t i = 0; i < size_; ++i) data[i] = data_[(head_ + i) & (capacity_ - 1)];
    data_ = std::move(data);
    capacity_ = grown;
    head_ = 0;
  }
  data_[(head_ + size_) & (capacity_ - 1)] = time;
  ++size_;
}

void CallTimes::clear() {
  data_.reset();
  capacity_ = head_ = size_ = 0;
}

KeyTable::~KeyTable() {
  for (Entry& entry : entries_) Py_XDECREF(entry.key);
}

KeyTable::Index KeyTable::find(PyObject* key, Py_hash_t hash) const {
  if (slots_.empty()) return kNone;
  const auto wanted = static_cast<std::uint32_t>(hash);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = wanted & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // An empty slot ends the probe run. At least half of the slots stay empty, so the search for
    // an absent key ends.
    if (slot.entry == kNone) return kNone;
    if (slot.hash == wanted && same_text(entries_[slot.entry].key, key)) return slot.entry;
  }
}

// The key must not be in the table yet, as no duplicate is looked for, and `hash` must be the one
// later given to find.
KeyTable::Index KeyTable::insert(PyObject* key, Py_hash_t hash, double now) {
  // Everything that can fail comes first.
  if ((count_ + 1) * 2 > slots_.size()) grow_slots();
  Index index = free_;
  if (index != kNone) {
    free_ = entries_[index].by_use.after;
  } else {
    // kNone marks "no entry", so no real index may reach it.
    if (entries_.size() >= kNone) throw std::bad_alloc();
    entries_.emplace_back();
    index = static_cast<Index>(entries_.size() - 1);
  }
  Entry& entry = entries_[index];
  entry.key = Py_NewRef(key);
  entry.hash = static_cast<std::uint32_t>(hash);
  entry.last_seen = now;
  entry.by_use = {};
  entry.by_time = {};

  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entry.hash & mask;
  while (slots_[i].entry != kNone) i = (i + 1) & mask;
  slots_[i] = Slot{index, entry.hash};

  append(entries_, by_use_, &Entry::by_use, index);
  insert_by_time(index);
  ++count_;
  return index;
}

void KeyTable::touch(Index index, double now) {
  // Set before the re-insertion below, which sorts by this value.
  entries_[index].last_seen = now;
  if (by_use_.back != index) {
    unlink(entries_, by_use_, &Entry::by_use, index);
    append(entries_, by_use_, &Entry::by_use, index);
  }
  unlink(entries_, by_time_, &Entry::by_time, index);
  insert_by_time(index);
}

// The order is sorted by last_seen, so the loop can stop at the first newer key. With cutoff 10.0,
// a key seen at 10.0 goes and one seen at 10.5 stays.
void KeyTable::drop_idle(double cutoff) {
  while (by_time_.front != kNone && entries_[by_time_.front].last_seen <= cutoff) remove(by_time_.front);
}

void KeyTable::drop_least_recent(std::size_t limit) {
  while (count_ > limit) remove(by_use_.front);
}

void KeyTable::unlink(std::vector<Entry>& entries, Order& order, Link Entry::*link, Index index) {
  Link& self = entries[index].*link;
  if (self.before != kNone) (entries[self.before].*link).after = self.after;
  else order.front = self.after;
  if (self.after != kNone) (entries[self.after].*link).before = self.before;
  else order.back = self.before;
  self = {};
}

void KeyTable::append(std::vector<Entry>& entries, Order& order, Link Entry::*link, Index index) {
  Link& self = entries[index].*link;
  self.before = order.back;
  self.after = kNone;
  if (order.back != kNone) (entries[order.back].*link).after = index;
  else order.front = index;
  order.back = index;
}

// Into the last-seen order behind every key seen at the same time or
// earlier: from the back, where a key that has just been seen belongs.
void KeyTable::insert_by_time(Index index) {
  const double seen = entries_[index].last_seen;
  Index previous = by_time_.back;
  while (previous != kNone && entries_[previous].last_seen > seen) previous = entries_[previous].by_time.before;
  Link& self = entries_[index].by_time;
  self.before = previous;
  self.after = previous == kNone ? by_time_.front : entries_[previous].by_time.after;
  if (self.after != kNone) entries_[self.after].by_time.before = index;
  else by_time_.back = index;
  if (previous != kNone) entries_[previous].by_time.after = index;
  else by_time_.front = index;
}

std::size_t KeyTable::slot_of(Index index) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entries_[index].hash & mask;
  while (slots_[i].entry != index) i = (i + 1) & mask;
  return i;
}

void KeyTable::remove(Index index) {
  unlink(entries_, by_use_, &Entry::by_use, index);
  unlink(entries_, by_time_, &Entry::by_time, index);

  // Backward-shift deletion: later members of the probe run move up into
  // the hole unless that would put them before their home slot.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(index);
  for (std::size_t next = (hole + 1) & mask; slots_[next].entry != kNone; next = (next + 1) & mask) {
    const std::size_t home = slots_[next].hash & mask;
    // True when home lies in the circular range after the hole up to next. With 16 slots, hole 14
    // and next 1, a home of 15 stays, while a home of 14 moves, since an empty slot 14 would end
    // its search too early.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!stays) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};

  Entry& entry = entries_[index];
  PyObject* key = entry.key;
  entry.key = nullptr;
  entry.times.clear();
  // The entry is now in neither order, so its by_use link is free to chain the free list.
  entry.by_use.after = free_;
  free_ = index;
  --count_;
  Py_DECREF(key);
}

void KeyTable::grow_slots() {
  // Insert calls this when (count_ + 1) * 2 exceeds the size: 16 slots take 8 keys, and the ninth
  // (18 > 16) doubles them to 32. The old slots stay untouched until the new array is complete.
  const std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<Slot> grown(size);
  const std::size_t mask = size - 1;
  for (const Slot& slot : slots_) {
    if (slot.entry == kNone) continue;
    std::size_t i = slot.hash & mask;
    while (grown[i].entry != kNone) i = (i + 1) & mask;
    grown[i] = slot;
  }
  slots_ = std::move(grown);
}

}  // namespace qb::pace_limit
