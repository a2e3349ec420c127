/*
 * Forwards to a standard library logger that is looked up once, when the Logger is constructed,
 * and then kept.
 */
#include "core/logging.hpp"

namespace qb {

Logger::Logger(const char* name)
    : logger_(nb::module_::import_("logging").attr("getLogger")(name)) {}

bool Logger::enabled(Level level) const {
  return truthy(logger_.get().attr("isEnabledFor")(static_cast<int>(level)));
}

void Logger::log(Level level, nb::handle message, nb::tuple args, nb::handle extra) const {
  // Asked first, so a disabled level costs no list or dict.
  if (!enabled(level)) return;
  nb::list positional = new_list();
  positional.append(static_cast<int>(level));
  positional.append(message);
  // Each argument is passed on separately: two of them make log(level, message, a, b).
  for (nb::handle arg : args) positional.append(arg);
  nb::dict keywords = new_dict();
  if (!extra.is_none()) keywords["extra"] = extra;
  PyObject* result = PyObject_Call(logger_.get().attr("log").ptr(), nb::tuple(positional).ptr(), keywords.ptr());
  if (!result) throw nb::python_error();
  Py_DECREF(result);
}

}  // namespace qb
