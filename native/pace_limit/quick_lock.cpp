#include "pace_limit/quick_lock.hpp"

#include "core/dicts.hpp"
#include "core/python.hpp"

namespace qb::pace_limit {

namespace {

struct StockLock {
  Immortal type;        // asyncio.Lock
  Immortal deque_type;  // collections.deque, the type of _waiters once anyone waited
  Immortal aenter;
  Immortal aexit;
  Immortal acquire;
  Immortal release;
  Immortal wake_up_first;
  Immortal locked_name;
  Immortal waiters_name;
  Immortal acquire_name;
  Immortal release_name;
  Immortal wake_up_first_name;
  // The class's version tag when it was last found stock: CPython changes it
  // whenever the class or a base has an attribute set or deleted.
  unsigned int version = 0;
};

StockLock* stock = nullptr;

bool is_original(nb::handle cls, const char* name, const Immortal& original) {
  nb::object found = nb::steal(PyObject_GetAttrString(cls.ptr(), name));
  if (!found.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return found.is(original.get());
}

bool has_class_attr(nb::handle cls, const Immortal& name) {
  nb::object found = nb::steal(PyObject_GetAttr(cls.ptr(), name.ptr()));
  if (found.is_valid()) return true;
  // Anything but a plain miss means the class is not the stock one.
  const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
  PyErr_Clear();
  return !missing;
}

bool class_is_stock(StockLock& s) {
  auto* type = reinterpret_cast<PyTypeObject*>(s.type.ptr());
  if (s.version != 0 && type->tp_version_tag == s.version) return true;
  nb::handle cls = s.type.get();
  const bool stock_class = is_original(cls, "__aenter__", s.aenter) && is_original(cls, "__aexit__", s.aexit) &&
                           is_original(cls, "acquire", s.acquire) && is_original(cls, "release", s.release) &&
                           is_original(cls, "_wake_up_first", s.wake_up_first) &&
                           type->tp_getattro == PyObject_GenericGetAttr &&
                           type->tp_setattro == PyObject_GenericSetAttr && !has_class_attr(cls, s.locked_name) &&
                           !has_class_attr(cls, s.waiters_name);
  // The lookups above give the class a valid tag again.
  s.version = stock_class ? type->tp_version_tag : 0;
  return s.version != 0;
}

// The instance dict of `lock` when it is a stock asyncio.Lock whose _locked
// is `locked` and that has no waiters (_waiters None or an empty deque) and
// no acquire, release or _wake_up_first of its own (release() calls the
// last through the instance); else null.
nb::object plain_lock_dict(nb::handle lock, PyObject* locked) {
  StockLock& s = *stock;
  if (Py_TYPE(lock.ptr()) != reinterpret_cast<PyTypeObject*>(s.type.ptr()) || !class_is_stock(s)) return {};
  nb::object dict = nb::steal(PyObject_GenericGetDict(lock.ptr(), nullptr));
  if (!dict.is_valid()) throw nb::python_error();
  nb::object current = dict_get(dict, s.locked_name);
  if (!current.is(locked)) return {};
  nb::object waiters = dict_get(dict, s.waiters_name);
  if (!waiters.is_valid()) return {};
  if (!waiters.is_none()) {
    if (Py_TYPE(waiters.ptr()) != reinterpret_cast<PyTypeObject*>(s.deque_type.ptr())) return {};
    const Py_ssize_t count = PyObject_Size(waiters.ptr());
    if (count < 0) throw nb::python_error();
    if (count != 0) return {};
  }
  // Two entries are the two just read; with more, look for methods of its own.
  if (PyDict_GET_SIZE(dict.ptr()) != 2 &&
      (dict_get(dict, s.acquire_name).is_valid() || dict_get(dict, s.release_name).is_valid() ||
       dict_get(dict, s.wake_up_first_name).is_valid())) {
    return {};
  }
  return dict;
}

}  // namespace

void init_quick_lock() {
  auto* s = new StockLock();
  nb::object lock_class = import_attr("asyncio", "Lock");
  s->aenter = Immortal(lock_class.attr("__aenter__"));
  s->aexit = Immortal(lock_class.attr("__aexit__"));
  s->acquire = Immortal(lock_class.attr("acquire"));
  s->release = Immortal(lock_class.attr("release"));
  s->wake_up_first = Immortal(lock_class.attr("_wake_up_first"));
  s->type = Immortal(std::move(lock_class));
  s->deque_type = Immortal(import_attr("collections", "deque"));
  s->locked_name = interned("_locked");
  s->waiters_name = interned("_waiters");
  s->acquire_name = interned("acquire");
  s->release_name = interned("release");
  s->wake_up_first_name = interned("_wake_up_first");
  stock = s;
}

nb::object free_lock_dict(nb::handle lock) { return plain_lock_dict(lock, Py_False); }

void take_quickly(nb::handle dict) {
  dict_set(dict, stock->locked_name, Py_True);
}

void leave_quickly(nb::handle lock, std::optional<nb::python_error>& failure) {
  try {
    nb::object dict = plain_lock_dict(lock, Py_True);
    if (dict.is_valid()) {
      dict_set(dict, stock->locked_name, Py_False);
      return;
    }
    // The section ran Python code that changed the lock: release() decides.
    nb::object released = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), stock->release_name.ptr()));
    if (!released.is_valid()) throw nb::python_error();
  } catch (nb::python_error& error) {
    if (failure) {
      nb::object context = nb::borrow(failure->value());
      PyException_SetContext(error.value().ptr(), context.release().ptr());
    }
    failure.emplace(std::move(error));
  }
}

}  // namespace qb::pace_limit
