/*
 * Holds the single Names instance shared by the whole module.
 */
#include "config_registry/names.hpp"

namespace qb::config_registry {

Names& names() {
  static Names instance;
  return instance;
}

}  // namespace qb::config_registry
