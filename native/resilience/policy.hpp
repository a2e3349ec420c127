// What one with_resilience call fixes: the breaker, the retry settings and the
// metric labels, shared by every function its decorator wraps.
#pragma once

#include <nanobind/nanobind.h>

#include "core/gc.hpp"

namespace qb::resilience {
namespace nb = nanobind;

struct Policy {
  nb::object breaker;
  nb::object max_attempts, base_wait, max_wait;
  nb::object connector_id;
  nb::object metric_attrs;  // {"connector.id": ..., "connector.action": ...}, only read
  // tenacity's retry, stop and wait strategies, built at the first call and
  // kept: they hold no state of their own.
  nb::object retry, stop, wait;

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, breaker, max_attempts, base_wait, max_wait, connector_id, metric_attrs, retry, stop,
                        wait);
  }
  void clear_references() {
    reset_fields(breaker, max_attempts, base_wait, max_wait, connector_id, metric_attrs, retry, stop, wait);
  }
};

// The Policy behind a decorator object; raises when the collector has
// already cleared it.
Policy& policy_of(nb::handle decorator);

// Builds the policy's strategies unless they are there already. A call does
// this before its first attempt, as a retry loop of its own would be built
// then: settings that tenacity refuses (a longest wait that is no number)
// fail every call before `fn` runs, whether or not it would have failed.
void ensure_strategies(Policy& policy);

// A fresh tenacity AsyncRetrying with the policy's settings.
nb::object new_retrying(nb::handle decorator);

// Registers ResilienceDecorator and with_resilience on the module.
void bind_policy(nb::module_& module);

}  // namespace qb::resilience
