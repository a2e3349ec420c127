/*
 * Hands out one shared ledger state and one logger, each built on first call.
 */
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

State& state() {
  static State instance;
  return instance;
}

const Logger& logger() {
  static const Logger instance("runtime.tenant_ledger");
  return instance;
}

}  // namespace qb::tenant_ledger
