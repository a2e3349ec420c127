#include "pace_limit/token_bucket.hpp"

#include <optional>

#include "core/async_with.hpp"
#include "core/python.hpp"
#include "core/repr.hpp"
#include "pace_limit/clock.hpp"
#include "pace_limit/names.hpp"
#include "pace_limit/numbers.hpp"
#include "pace_limit/quick_lock.hpp"

namespace qb::pace_limit {

namespace {

// Integers up to 2**53 in magnitude convert to a double exactly, so the
// comparison and the take below match the interpreter's float-int arithmetic.
constexpr long long kExactIntegerLimit = 1LL << 53;

void count_rejection() {
  static PyObject* add = nullptr;
  if (!add && !(add = PyUnicode_InternFromString("add"))) throw nb::python_error();
  Names& n = names();
  nb::object done = nb::steal(PyObject_CallMethodOneArg(n.rejections_counter.ptr(), add, n.one.ptr()));
  if (!done.is_valid()) throw nb::python_error();
}

// A whole number of tokens that converts to a double exactly, so the C++
// comparison and take match the interpreter's float-int arithmetic.
bool exact_count(nb::handle amount, double& count) {
  if (!PyLong_CheckExact(amount.ptr())) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(amount.ptr(), &overflow);
  if (overflow || value < -kExactIntegerLimit || value > kExactIntegerLimit) return false;
  count = static_cast<double>(value);
  return true;
}

void refill(TokenBucket& bucket, double now) {
  const double elapsed = now - bucket.last_refill;
  const double sum = bucket.tokens + elapsed * bucket.refill_rate;
  // Not std::min: a sum that is not a number must give the capacity.
  bucket.tokens = sum < bucket.capacity ? sum : bucket.capacity;
  bucket.last_refill = now;
}

// Takes `amount` from the level when it holds that much: the interpreter's
// `tokens >= amount` and `tokens - amount`.
bool take(TokenBucket& bucket, nb::handle amount) {
  double count = 0.0;
  if (exact_count(amount, count)) {
    if (!(bucket.tokens >= count)) return false;
    bucket.tokens -= count;
    return true;
  }
  nb::object level = nb::steal(PyFloat_FromDouble(bucket.tokens));
  if (!level.is_valid()) throw nb::python_error();
  const int enough = PyObject_RichCompareBool(level.ptr(), amount.ptr(), Py_GE);
  if (enough < 0) throw nb::python_error();
  if (!enough) return false;
  nb::object rest = nb::steal(PyNumber_Subtract(level.ptr(), amount.ptr()));
  if (!rest.is_valid()) throw nb::python_error();
  bucket.tokens = float_value(rest);
  return true;
}

// The whole section under the bucket's lock: refill for the time elapsed,
// then take `amount` or count a refusal. A refused call keeps its refill.
bool refill_and_take(TokenBucket& bucket, nb::handle amount) {
  refill(bucket, monotonic_seconds());
  if (take(bucket, amount)) return true;
  count_rejection();
  return false;
}

void raise_limit_exceeded() {
  Names& n = names();
  PyErr_SetObject(n.limit_exceeded.ptr(), n.limit_message.ptr());
}

// `async with bucket._lock:` around the section, for a lock that is held,
// awaited or not a stock asyncio.Lock.
Coroutine acquire_awaiting_lock(nb::object self, nb::object amount) {
  TokenBucket& bucket = nb::cast<TokenBucket&>(self);
  AsyncWith with(bucket.current_lock());
  co_await with.enter();
  std::optional<nb::python_error> failure;
  try {
    if (!refill_and_take(bucket, amount)) {
      raise_limit_exceeded();
      throw nb::python_error();
    }
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  co_await with.exit(failure);
  co_return nb::none();
}

}  // namespace

// The lock is free (the usual case, since no section ever suspends): a call
// with the real clock and a plain token count is decided without any Python
// code, so the lock need not even be marked; only the refusal's counter runs
// code that could look at it, and that runs with the lock taken. A refusal is
// raised inside the section, as `async with` would see it, so an error of a
// release that the section's code made necessary has it as its context.
Coroutine acquire(nb::object self, nb::object amount) {
  {
    // Dropped before the co_await below: none of these is kept across it.
    TokenBucket& bucket = *nb::inst_ptr<TokenBucket>(self);
    nb::object lock = bucket.current_lock();
    nb::object lock_dict = free_lock_dict(lock);
    if (lock_dict.is_valid()) {
      std::optional<nb::python_error> failure;
      double count = 0.0;
      if (real_clock_in_use() && exact_count(amount, count)) {
        refill(bucket, monotonic_seconds());
        if (bucket.tokens >= count) {
          bucket.tokens -= count;
          co_return nb::none();
        }
        take_quickly(lock_dict);
        try {
          count_rejection();
          raise_limit_exceeded();
          failure.emplace();  // takes the refusal just raised, without a C++ throw
        } catch (nb::python_error& error) {
          failure.emplace(std::move(error));
        }
      } else {
        take_quickly(lock_dict);
        try {
          if (!refill_and_take(bucket, amount)) {
            raise_limit_exceeded();
            failure.emplace();
          }
        } catch (nb::python_error& error) {
          failure.emplace(std::move(error));
        }
      }
      leave_quickly(lock, failure);
      if (!failure) co_return nb::none();
      failure->restore();
      co_return raised;
    }
  }
  co_await acquire_awaiting_lock(self, amount);
  co_return nb::none();
}

namespace {

PyObject* bucket_type = nullptr;  // TokenBucket; lives as long as the module

// acquire(self, amount=1), parsed as the interpreter parses a Python
// method's arguments.
PyObject* acquire_entry(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  PyObject* amount = count > 1 ? args[1] : nullptr;
  const Py_ssize_t keyword_count = keywords ? PyTuple_GET_SIZE(keywords) : 0;
  if (count > 2) {
    return PyErr_Format(PyExc_TypeError,
                        "TokenBucket.acquire() takes from 1 to 2 positional arguments but %zd were given", count);
  }
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(keywords, i);
    if (PyUnicode_CompareWithASCIIString(name, "amount") != 0) {
      return PyErr_Format(PyExc_TypeError, "TokenBucket.acquire() got an unexpected keyword argument '%U'",
                          name);
    }
    if (amount) return PyErr_Format(PyExc_TypeError, "TokenBucket.acquire() got multiple values for argument 'amount'");
    amount = args[count + i];
  }
  if (count < 1) {
    return PyErr_Format(PyExc_TypeError, "TokenBucket.acquire() missing 1 required positional argument: 'self'");
  }
  PyObject* self = args[0];
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(bucket_type)) || !nb::inst_ready(self)) {
    return PyErr_Format(PyExc_TypeError, "TokenBucket.acquire() needs a TokenBucket, not %.200s",
                        Py_TYPE(self)->tp_name);
  }
  try {
    return acquire(nb::borrow(self), amount ? nb::borrow(amount) : names().one.object()).into_python().release().ptr();
  } catch (nb::python_error& error) {
    error.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

nb::object float_object(double value) {
  PyObject* number = PyFloat_FromDouble(value);
  if (!number) throw nb::python_error();
  return nb::steal(number);
}

// The level as last stored: a repr neither refills the bucket nor takes the
// lock, so it is the same whether or not a call is deciding meanwhile.
nb::str bucket_repr(const TokenBucket& bucket) {
  nb::object capacity = float_object(bucket.capacity), rate = float_object(bucket.refill_rate),
             tokens = float_object(bucket.tokens);
  return format("%U(capacity=%R, refill_rate=%R, tokens=%R)", class_name(instance_of(bucket)).ptr(), capacity.ptr(),
                rate.ptr(), tokens.ptr());
}

}  // namespace

void bind_token_bucket(nb::module_& module) {
  nb::class_<TokenBucket> cls(module, "TokenBucket", nb::type_slots(gc_slots<TokenBucket>()),
                              nb::is_weak_referenceable(),
                              "A token bucket: calls take tokens, elapsed time puts them back up to the capacity.");
  cls.def(
      "__init__",
      [](TokenBucket* self, nb::handle capacity, nb::handle refill_rate) {
        const double full = float_value(capacity);
        const double rate = float_value(refill_rate);
        const double now = monotonic_seconds();
        nb::object lock = names().asyncio_lock.get()();
        new (self) TokenBucket{full, rate, full, now, std::move(lock)};
      },
      nb::arg("capacity"), nb::arg("refill_rate"),
      nb::sig("def __init__(self, capacity: float, refill_rate: float) -> None"),
      "A full bucket of `capacity` tokens that refills `refill_rate` tokens per second.");
  cls.def_rw("capacity", &TokenBucket::capacity, "The most tokens the bucket holds.");
  cls.def_rw("refill_rate", &TokenBucket::refill_rate, "Tokens added per second of elapsed time.");
  cls.def_rw("tokens", &TokenBucket::tokens, "The current level, fractional.");
  cls.def_rw("last_refill", &TokenBucket::last_refill, "The monotonic clock's reading at the last refill.");
  cls.def("__repr__", &bucket_repr, nb::sig("def __repr__(self, /) -> str"));
  cls.def_prop_rw(
      "_lock", [](const TokenBucket& bucket) { return bucket.current_lock(); },
      [](TokenBucket& bucket, nb::object lock) { bucket.lock = std::move(lock); }, nb::arg("lock").none(),
      nb::sig("def _lock(self) -> asyncio.Lock"), "The coroutine lock that serialises acquire.");
  // Bound by hand rather than through nanobind: for a call this small, the
  // general dispatch of an optional argument costs more than the call's work.
  static PyMethodDef acquire_def = {
      "acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(acquire_entry)),
      METH_FASTCALL | METH_KEYWORDS,
      "Take `amount` tokens, or raise PaceLimitExceeded at once when the bucket holds fewer."};
  bucket_type = cls.ptr();
  nb::object function = nb::steal(PyCFunction_NewEx(&acquire_def, nullptr, module.attr("__name__").ptr()));
  if (!function.is_valid()) throw nb::python_error();
  nb::object method = coroutine_function(std::move(function), "async def acquire(self, amount: int = 1) -> None: ...");
  method.attr("__qualname__") = "TokenBucket.acquire";
  nb::setattr(cls, "acquire", method);
}

}  // namespace qb::pace_limit
