/*
 * Keeps the one Names instance, built on first use.
 */
#include "tenant_focus/names.hpp"

namespace qb::tenant_focus {

Names& names() {
  static Names instance;
  return instance;
}

}  // namespace qb::tenant_focus
