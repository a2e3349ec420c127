// Logging through the standard library, as a Python caller would log: one
// cached logger per module, %-style arguments left unformatted and context in
// `extra`, so filters and handlers see the same record.
#pragma once

#include <nanobind/nanobind.h>

#include "core/python.hpp"

namespace qb {
namespace nb = nanobind;

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

class Logger {
 public:
  explicit Logger(const char* name);

  bool enabled(Level level) const;

  // logger.log(level, message, *args, extra=extra); skipped when the level is
  // not enabled. `extra` may be None.
  void log(Level level, nb::handle message, nb::tuple args = nb::tuple(), nb::handle extra = nb::none()) const;

  nb::handle get() const { return logger_.get(); }

 private:
  Immortal logger_;
};

}  // namespace qb
