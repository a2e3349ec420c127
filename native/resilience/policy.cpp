/*
 * Keeps the settings of one with_resilience call in a Policy, exposed to Python as a
 * ResilienceDecorator, and turns them into tenacity objects when they are needed. A call of a
 * wrapped function goes through policy_of and ensure_strategies before its first attempt;
 * new_retrying makes a loop only after a retryable failure. The strategies are stored in the
 * Policy, so all functions under one decorator share them, while each loop is new.
 */
#include "resilience/policy.hpp"

#include "core/dicts.hpp"
#include "resilience/names.hpp"
#include "resilience/resilient_function.hpp"

namespace qb::resilience {

namespace {

// The settings are stored as given, without a check or conversion, so a value that tenacity
// refuses shows up at the first call, not here.
nb::object with_resilience(nb::object breaker, nb::object max_attempts, nb::object base_wait, nb::object max_wait,
                           nb::object connector_id, nb::object action) {
  const Names& n = names();
  nb::dict attrs = new_dict();
  dict_set(attrs, n.connector_id_label, connector_id);
  dict_set(attrs, n.connector_action_label, action);
  // The labels were filled above because this moves connector_id away. The three empty braces are
  // retry, stop and wait, not yet built.
  Policy policy{std::move(breaker), std::move(max_attempts), std::move(base_wait), std::move(max_wait),
                std::move(connector_id), std::move(attrs), {}, {}, {}};
  return nb::cast(std::move(policy));
}

nb::object keyword_call(nb::handle callable, nb::handle keywords) {
  // PyObject_Call wants a tuple for the positional arguments even when there are none.
  PyObject* result = PyObject_Call(callable.ptr(), nb::tuple().ptr(), keywords.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace

Policy& policy_of(nb::handle decorator) {
  if (!nb::isinstance<Policy>(decorator)) {
    PyErr_Format(PyExc_TypeError, "expected a ResilienceDecorator, not %.200s", Py_TYPE(decorator.ptr())->tp_name);
    throw nb::python_error();
  }
  Policy& policy = *nb::inst_ptr<Policy>(decorator);
  // with_resilience stores some object as the breaker, None included, and clear_references empties
  // it; an empty handle thus marks a cleared policy. The reference returned is good only while the
  // decorator lives.
  if (!policy.breaker.is_valid()) {
    PyErr_SetString(PyExc_ReferenceError, "the resilience decorator has been cleared by the garbage collector");
    throw nb::python_error();
  }
  return policy;
}

// `wait` doubles as the mark that all three strategies exist, so they are stored together, after
// the last call into Python. If building one throws, nothing is stored and the next call tries
// again.
void ensure_strategies(Policy& policy) {
  if (policy.wait.is_valid()) return;
  const Names& n = names();
  nb::dict wait = new_dict();
  dict_set(wait, n.multiplier, policy.base_wait);
  dict_set(wait, n.max, policy.max_wait);
  // Any Exception counts as retryable for tenacity, because resilient_call has already ended the
  // call for failures the mapper does not class as retryable.
  nb::object retry = n.retry_if_exception_type.get()(nb::handle(PyExc_Exception));
  nb::object stop = n.stop_after_attempt.get()(policy.max_attempts);
  nb::object built = keyword_call(n.wait_exponential.get(), wait);
  // Building ran Python code: another call may have stored its own meanwhile.
  if (policy.wait.is_valid()) return;
  policy.retry = std::move(retry);
  policy.stop = std::move(stop);
  policy.wait = std::move(built);
}

nb::object new_retrying(nb::handle decorator) {
  const Names& n = names();
  Policy& policy = policy_of(decorator);
  ensure_strategies(policy);
  nb::dict settings = new_dict();
  dict_set(settings, n.retry, policy.retry);
  dict_set(settings, n.stop, policy.stop);
  dict_set(settings, n.wait, policy.wait);
  // With the attempts used up, tenacity then raises the last attempt's own exception instead of
  // wrapping it in a RetryError.
  dict_set(settings, n.reraise, nb::bool_(true));
  return keyword_call(n.async_retrying.get(), settings);
}

void bind_policy(nb::module_& module) {
  nb::class_<Policy>(module, "ResilienceDecorator", nb::type_slots(gc_slots<Policy>()),
                     "Wraps connector coroutine functions so that each call runs through the circuit breaker "
                     "inside a retry loop.")
      .def("__call__", &decorate, nb::arg("fn"),
           nb::sig("def __call__(self, fn: collections.abc.Callable[_P, collections.abc.Awaitable[_R]], /) "
                   "-> collections.abc.Callable[_P, collections.abc.Coroutine[typing.Any, typing.Any, _R]]"),
           "The resilient wrapper of `fn`, carrying its name, documentation and signature.");

  // With the defaults, three attempts leave room for two waits, 0.5 and then 1 second; the limit
  // of 5 would first bite at the fifth wait, where 0.5 * 16 gives 8.
  module.def("with_resilience", &with_resilience, nb::arg("breaker").none(), nb::arg("max_attempts").none() = 3,
             nb::arg("base_wait").none() = 0.5, nb::arg("max_wait").none() = 5.0,
             nb::arg("connector_id").none() = "", nb::arg("action").none() = "",
             nb::sig("def with_resilience(breaker: pybreaker.CircuitBreaker | collections.abc.Callable[[], _Breaker] | "
                     "_Breaker, max_attempts: int = 3, base_wait: float = 0.5, "
                     "max_wait: float = 5.0, connector_id: str = '', action: str = '') -> ResilienceDecorator"),
             "A decorator for connector coroutine functions: each call runs through `breaker` (a pybreaker "
             "CircuitBreaker, a factory of breakers or a breaker-like object) inside a retry loop with exponential "
             "waits; only failures the error mapper classifies as retryable are retried.");
}

}  // namespace qb::resilience
