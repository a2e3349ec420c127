/*
 * Gives out one shared name table and one logger, each built on first use.
 */
#include "requester_identity/names.hpp"

namespace qb::requester_identity {

Names& names() {
  static Names instance;
  return instance;
}

const Logger& logger() {
  static const Logger instance("runtime.requester_identity");
  return instance;
}

}  // namespace qb::requester_identity
