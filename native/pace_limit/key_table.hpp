// The keys one per-identity limiter tracks, each with the times of its
// admitted calls.
//
// The keys are kept in two orders at once, each a doubly linked list through
// the entries: recency of use (least recently used first, for the cap on
// tracked keys) and the time each key was last seen (longest idle first, for
// the idle time-out). Every call moves its key to the back of both, so the
// two orders agree, except when callers on several threads read the clock
// before waiting for the mutex and so arrive slightly out of time order:
// that is why the second order is kept sorted by itself. Both evictions stop
// at the first key they keep, which makes each call amortised O(1) however
// many keys are tracked, and they drop exactly the keys that a walk over
// every key would pick.
//
// Keys are exact str objects, compared by their text, and held as strong
// references: releasing one runs no Python code. Nothing here calls into the
// interpreter, so the limiter's mutex can be held across all of it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qb::pace_limit {

// The admitted call times of one key, oldest first: a ring that grows with
// the calls it holds.
class CallTimes {
 public:
  std::size_t size() const { return size_; }
  double front() const { return data_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void push_back(double time);  // may throw std::bad_alloc
  void clear();

 private:
  std::unique_ptr<double[]> data_;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class KeyTable {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable();  // with the GIL held: releases the keys

  std::size_t size() const { return count_; }

  // The entry of `key` (an exact str whose hash is `hash`), or kNone.
  Index find(PyObject* key, Py_hash_t hash) const;
  // Adds `key` (taking a new reference), last seen at `now`, as the most
  // recently used key. May throw std::bad_alloc, leaving the table as it was.
  Index insert(PyObject* key, Py_hash_t hash, double now);
  // Marks `entry` as seen at `now` and most recently used.
  void touch(Index entry, double now);
  CallTimes& times(Index entry) { return entries_[entry].times; }

  // Drops every key last seen at or before `cutoff`.
  void drop_idle(double cutoff);
  // Drops least recently used keys until at most `limit` remain.
  void drop_least_recent(std::size_t limit);

 private:
  struct Link {
    Index before = kNone;  // towards the front of the order
    Index after = kNone;   // towards the back
  };
  struct Order {
    Index front = kNone;
    Index back = kNone;
  };
  struct Entry {
    PyObject* key = nullptr;  // owned; null while the entry is free
    double last_seen = 0.0;
    std::uint32_t hash = 0;   // low bits of the key's hash, also its home slot
    Link by_use;              // recency order; a free entry's by_use.after links the free list
    Link by_time;             // last-seen order
    CallTimes times;
  };
  struct Slot {
    Index entry = kNone;
    std::uint32_t hash = 0;
  };

  static void unlink(std::vector<Entry>& entries, Order& order, Link Entry::*link, Index index);
  static void append(std::vector<Entry>& entries, Order& order, Link Entry::*link, Index index);
  void insert_by_time(Index index);
  void remove(Index index);
  void grow_slots();
  std::size_t slot_of(Index index) const;

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // open addressing with linear probing; size zero or a power of two
  std::size_t count_ = 0;
  Index free_ = kNone;
  Order by_use_;
  Order by_time_;
};

}  // namespace qb::pace_limit
