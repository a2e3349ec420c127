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

// How many secrets keep their loaded key. An embedder verifies with one
// secret, or a few across its tenants; past this the map starts afresh.
constexpr Py_ssize_t kept_keys_limit = 16;

// PyJWT's HS256 key object for the secret: its UTF-8 bytes as the HMAC key,
// the algorithm bound to HS256, loaded once and then kept by the secret's
// text. PyJWT deprecates decoding with a raw key, and a decode with a loaded
// key skips preparing it again. A PyJWT without jwt.Key gets the text.
nb::object hs256_key(nb::handle secret) {
  Names& n = names();
  // An empty secret is no key at all to PyJWT, which refuses it after it has
  // read the token; it is passed on as it is, so that stays the same.
  if (PyUnicode_GET_LENGTH(secret.ptr()) == 0) return nb::borrow(secret);
  // An exact str: the map compares texts, never a subclass's __eq__ or __hash__.
  nb::object text = nb::steal(PyUnicode_FromObject(secret.ptr()));
  if (!text.is_valid()) return failed();
  if (nb::object kept = dict_get(n.kept_keys.get(), text); kept.is_valid()) return kept;
  if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) == nullptr) {
    // The codec's error carries the whole secret; only its position is told.
    Py_ssize_t position = 0;
    PyObject* error = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(error, PyExc_UnicodeEncodeError) &&
        PyUnicodeEncodeError_GetStart(error, &position) == 0) {
      Py_DECREF(error);
      PyErr_Format(PyExc_ValueError, "JWT secret cannot be encoded as UTF-8 (a lone surrogate at position %zd)",
                   position);
    } else {
      PyErr_SetRaisedException(error);
    }
    return failed();
  }
  if (!n.key_load) return text;
  nb::object key = call_or_fail(n.key_load.get(), text, n.hs256.get());
  if (!key.is_valid()) return failed();
  if (PyDict_GET_SIZE(n.kept_keys.ptr()) >= kept_keys_limit) PyDict_Clear(n.kept_keys.ptr());
  if (PyDict_SetItem(n.kept_keys.ptr(), text.ptr(), key.ptr()) < 0) return failed();
  return key;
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

  nb::object key = hs256_key(secret);
  if (!key.is_valid()) return failed();
  nb::object decode = names().jwt_module.get().attr(names().decode.get());
  PyObject* arguments[] = {nullptr,
                           token.ptr(),
                           key.ptr(),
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
