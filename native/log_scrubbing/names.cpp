/*
 * Hands every caller the same Names, constructed on the first call.
 */
#include "log_scrubbing/names.hpp"

namespace qb::log_scrubbing {

Names& names() {
  static Names instance;
  return instance;
}

}  // namespace qb::log_scrubbing
