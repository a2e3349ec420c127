// quorbin_runtime.resilience: connector coroutines run through a circuit
// breaker inside a retry loop.
#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "core/module_setup.hpp"
#include "resilience/breaker_call.hpp"
#include "resilience/names.hpp"
#include "resilience/policy.hpp"

namespace nb = nanobind;
using namespace qb::resilience;

NB_MODULE(resilience, m) {
  qb::prepare_module();
  m.doc() = "Retries with exponential waits and circuit breaking for asynchronous connector calls.";

  // with_resilience reads names() when Python calls it, so the table is filled before it is bound.
  // An import that fails in here makes the import of this module fail too.
  init_names(m);

  bind_policy(m);
  // Without `.none()` the binding's own argument check could turn None away before the function
  // sees it.
  m.def("_resolve_breaker", &resolve_breaker, nb::arg("breaker").none(),
        nb::sig("def _resolve_breaker(breaker: object) -> object"),
        "The breaker of one attempt: a CircuitBreaker itself, else a factory's product, else `breaker`.");
  qb::def_coroutine(m, "_run_through_breaker", &run_through_breaker,
                    "async def _run_through_breaker(breaker: object, fn: object, args: tuple[object, ...], "
                    "kwargs: dict[str, object], trace_id: str) -> object: ...",
                    nb::arg("breaker").none(), nb::arg("fn").none(), nb::arg("args").none(),
                    nb::arg("kwargs").none(), nb::arg("trace_id").none(),
                    "Run one attempt of `fn` through the breaker and return its result.");

  // A star import therefore brings in with_resilience alone, leaving out ResilienceDecorator, the
  // underscored helpers and the objects that init_names publishes on the module.
  nb::list exported = qb::new_list();
  exported.append("with_resilience");
  m.attr("__all__") = exported;
}
