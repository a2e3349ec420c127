// quorbin_runtime.auth.robot_account: Google credentials from a robot
// account key, for connectors that use Google's client libraries.
#include <nanobind/nanobind.h>

#include "auth/robot_account/provider.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"

namespace nb = nanobind;

NB_MODULE(robot_account, m) {
  qb::prepare_module();
  m.doc() =
      "RobotAccountAuthProvider: a google-auth credentials object built from a robot account key held in a secret. "
      "google-auth is imported on first use.";

  // The module carries these as plain attributes, so Python code can reach them by name. A failing
  // import raises out of the init function and the module does not load.
  m.attr("json") = nb::module_::import_("json");
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("SecretProvider") = qb::import_attr("quorbin_runtime.secrets", "SecretProvider");
  m.attr("AuthProvider") = qb::import_attr("quorbin_runtime.auth.base", "AuthProvider");
  // The Logger in provider.cpp is built with this same name, so change both together.
  m.attr("logger") = m.attr("logging").attr("getLogger")("runtime.auth.robot_account");

  qb::robot_account::bind_provider(m);

  // A star import takes the class alone and leaves out the helper names set above.
  nb::list exported = qb::new_list();
  exported.append("RobotAccountAuthProvider");
  m.attr("__all__") = exported;
}
