#include "requester_identity/bearer.hpp"

#include "core/constant_time.hpp"
#include "core/fallible.hpp"
#include "core/python.hpp"
#include "requester_identity/claims.hpp"
#include "requester_identity/jwt_verification.hpp"
#include "requester_identity/names.hpp"

namespace qb::requester_identity {

namespace {

bool given(const std::optional<nb::str>& text) { return text && PyUnicode_GET_LENGTH(text->ptr()) > 0; }

// Two dots anywhere; the segments themselves are PyJWT's to judge. A text
// holding a lone surrogate has no UTF-8 form, so it cannot be a JWT (PyJWT
// would fail to encode it with a UnicodeEncodeError instead of refusing it).
bool has_jwt_shape(nb::handle token) {
  const Py_ssize_t dots = PyUnicode_Count(token.ptr(), names().dot.ptr(), 0, PY_SSIZE_T_MAX);
  if (dots < 0) throw nb::python_error();
  if (dots != 2) return false;
  if (PyUnicode_IS_ASCII(token.ptr()) || PyUnicode_AsUTF8AndSize(token.ptr(), nullptr)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  return false;
}

// Immutable, so one instance serves every refusal.
nb::object refused() {
  static const Immortal answer(nb::make_tuple(false, nb::none()));
  return answer.object();
}

nb::tuple accepted(nb::object identity) { return nb::make_tuple(true, std::move(identity)); }

nb::object api_key_identity(nb::str scopes_env, nb::str auth_type) {
  nb::list scopes = parse_api_key_scopes_from_env(std::move(scopes_env));
  nb::dict claims = new_dict();
  claims[names().sub.get()] = names().api_key_user.get();
  claims[names().tenant_id.get()] = nb::none();
  claims[names().scopes.get()] = scopes;
  return build_requester_identity(claims, std::move(auth_type));
}

}  // namespace

bool api_key_matches(nb::str token, nb::str api_key) { return constant_time_text_equal(token, api_key); }

nb::object verify_bearer_token_and_identity(nb::str token, std::optional<nb::str> api_key,
                                           std::optional<nb::str> jwt_secret, nb::str api_key_scopes_env,
                                           nb::str api_key_auth_type) {
  if (given(api_key) && constant_time_text_equal(token, *api_key)) {
    return accepted(api_key_identity(std::move(api_key_scopes_env), std::move(api_key_auth_type)));
  }
  if (!given(jwt_secret) || !has_jwt_shape(token)) return refused();

  nb::object claims = try_decode_binding_jwt(token, *jwt_secret);
  if (!claims.is_valid()) {
    // Only PyJWT's errors are a refusal; anything else goes to the caller.
    if (!PyErr_ExceptionMatches(names().pyjwt_error.ptr())) return failed();
    PyErr_Clear();
    return refused();
  }
  return accepted(build_requester_identity(claims, nb::borrow<nb::str>(names().jwt.get())));
}

}  // namespace qb::requester_identity
