#include "requester_identity/jwt_verification.hpp"

#include <atomic>
#include <optional>

#include "core/dicts.hpp"
#include "core/environment.hpp"
#include "core/errors.hpp"
#include "core/fallible.hpp"
#include "core/python.hpp"
#include "requester_identity/names.hpp"

namespace qb::requester_identity {

namespace {

// Set by the first warning; the test and the store are not one step, so
// threads making the very first call together may each write it.
std::atomic<bool> warned{false};

// A module global read at call time, as `JWT_AUDIENCE_ENV` is for a caller.
nb::object module_constant(const Immortal& name) {
  nb::object value = dict_get(names().module_dict.get(), name);
  if (!value.is_valid()) {
    PyErr_Format(PyExc_AttributeError, "module 'quorbin_runtime.requester_identity' has no attribute %R", name.ptr());
    throw nb::python_error();
  }
  return value;
}

// The trimmed value of the variable, or nothing when it is unset or blank.
std::optional<nb::str> trimmed_env(nb::handle variable) {
  std::optional<nb::str> value = env_get(variable);
  if (!value || is_blank(*value)) return std::nullopt;
  return strip(*value);
}

}  // namespace

nb::object load_jwt_audience_issuer_from_env() {
  std::optional<nb::str> audience = trimmed_env(module_constant(names().audience_env_constant));
  std::optional<nb::str> issuer = trimmed_env(module_constant(names().issuer_env_constant));
  if (!audience || !issuer) return nb::none();
  return nb::make_tuple(*audience, *issuer);
}

void warn_jwt_audience_issuer_not_configured() {
  if (warned.load(std::memory_order_relaxed)) return;
  warned.store(true, std::memory_order_relaxed);
  static const Immortal message =
      interned("JWT secret is configured but %s and %s are not set; JWT verification will fail");
  logger().log(Level::warning, message.get(),
               nb::make_tuple(module_constant(names().audience_env_constant),
                              module_constant(names().issuer_env_constant)));
}

void reset_jwt_audience_issuer_warning() { warned.store(false, std::memory_order_relaxed); }

nb::object try_decode_binding_jwt(nb::handle token, nb::handle secret) {
  nb::object expected = load_jwt_audience_issuer_from_env();
  if (expected.is_none()) {
    warn_jwt_audience_issuer_not_configured();
    return fail_with(names().not_configured_error.get(),
                     format("%S and %S must be set when JWT authentication is enabled",
                            module_constant(names().audience_env_constant).ptr(),
                            module_constant(names().issuer_env_constant).ptr()));
  }
  // Fresh containers per call: PyJWT is handed nothing it could share.
  nb::list algorithms = new_list();
  algorithms.append(names().hs256.get());
  nb::list required = new_list();
  required.append(names().exp.get());
  required.append(names().iat.get());
  nb::dict options = new_dict();
  options[names().require.get()] = required;

  nb::object decode = names().jwt_module.get().attr(names().decode.get());
  PyObject* arguments[] = {nullptr,
                           token.ptr(),
                           secret.ptr(),
                           algorithms.ptr(),
                           PyTuple_GET_ITEM(expected.ptr(), 0),
                           PyTuple_GET_ITEM(expected.ptr(), 1),
                           options.ptr()};
  PyObject* claims = PyObject_Vectorcall(decode.ptr(), arguments + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         names().decode_keywords.ptr());
  return nb::steal(claims);
}

nb::object decode_binding_jwt(nb::str token, nb::str secret) { return try_decode_binding_jwt(token, secret); }

}  // namespace qb::requester_identity
