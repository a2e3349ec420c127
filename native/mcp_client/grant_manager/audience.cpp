/*
 * Compares an access token's audience claim with the manager's server URL, and turns the status
 * code of an MCP server's answer into the word that tells the client what to do next. The audience
 * check refuses only what it can read: a token not shaped like a JWT, one that PyJWT cannot decode
 * and one without an audience all pass. Both operations work from the manager's config; the check
 * reads it, while the response handler may put a copy with other scopes in its place.
 */
#include "mcp_client/grant_manager/audience.hpp"

#include "core/python.hpp"
#include "mcp_client/grant_manager/calls.hpp"
#include "mcp_client/grant_manager/manager.hpp"
#include "mcp_client/grant_manager/names.hpp"

namespace qb::grant_manager {

namespace {

// Exactly two "." characters: the shape of a signed JWT.
bool has_jwt_shape(nb::handle token) {
  // An exact str is counted through the C API; anything else, a str subclass included, answers
  // through its own count method.
  if (PyUnicode_CheckExact(token.ptr())) {
    const Py_ssize_t dots = PyUnicode_Count(token.ptr(), names().dot.ptr(), 0, PY_SSIZE_T_MAX);
    if (dots < 0) throw nb::python_error();
    return dots == 2;
  }
  nb::object dots = call(attr(token, names().count), {names().dot.get()});
  return compare(dots, names().int_2.get(), Py_EQ);
}

bool contains(nb::handle sequence, nb::handle value) {
  const int found = PySequence_Contains(sequence.ptr(), value.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// The claims of the token, or a null object for a token that PyJWT cannot
// read (anything of its PyJWTError family).
nb::object unverified_claims(nb::handle token) {
  const Names& n = names();
  nb::object jwt = n.jwt.object();
  nb::dict options = new_dict();
  // Both checks are off, so decoding needs no key and the audience comparison is left to the
  // caller.
  options[n.verify_signature.get()] = false;
  options[n.verify_aud.get()] = false;
  nb::list algorithms = new_list();
  for (const Immortal* name : {&n.rs256, &n.rs384, &n.es256, &n.hs256}) algorithms.append(name->get());
  try {
    return call(attr(jwt, n.decode), {token}, {{n.options, options}, {n.algorithms, algorithms}});
  } catch (nb::python_error& error) {
    // Only PyJWT's own error family means "unreadable"; any other exception goes on to the caller.
    if (!error.matches(attr(jwt, n.pyjwt_error))) throw;
    return nb::object();
  }
}

}  // namespace

void validate_access_token_audience(nb::handle self, nb::handle access_token) {
  const Names& n = names();
  const GrantManager& state = state_of(self);
  if (!has_jwt_shape(access_token)) return;
  nb::object claims = unverified_claims(access_token);
  if (!claims.is_valid()) return;
  nb::object audience = call(attr(claims, n.get), {n.aud.get()});
  if (audience.is_none()) return;
  nb::object expected = attr(value_of(state.config), n.canonical_server_url);
  nb::object audiences = audience;
  // The claim may be one string or a list of them. A single string is wrapped because `in` on a
  // str looks for substrings: "host/mcp" would otherwise be taken to contain "host".
  if (!PyList_Check(audience.ptr())) {
    nb::list single = new_list();
    single.append(audience);
    audiences = single;
  }
  if (contains(audiences, expected)) return;
  // The second try drops trailing slashes from the expected URL alone: "host/" accepts the
  // audience "host", but "host" does not accept "host/".
  nb::object trimmed = call(attr(expected, n.rstrip), {n.slash.get()});
  if (contains(audiences, trimmed)) return;
  raise_fresh(late(n.audience_mismatch),
              format("Token audience %R does not match MCP server %R", audiences.ptr(), expected.ptr()));
}

void call_validate_access_token_audience(nb::handle self, nb::handle access_token) {
  if (is_plain(self)) return validate_access_token_audience(self, access_token);
  call(attr(self, names().validate_access_token_audience), {access_token});
}

Coroutine handle_mcp_response(nb::object self, nb::object status_code, nb::object www_authenticate) {
  const Names& n = names();
  GrantManager& state = state_of(self);
  if (compare(status_code, n.int_403.get(), Py_EQ)) co_return n.forbidden.object();
  // Whatever is neither 403 nor 401 counts as "ok", a 500 included; the header is parsed for a 401
  // only.
  if (compare(status_code, n.int_401.get(), Py_NE)) co_return n.ok.object();
  nb::object challenge = call(late(n.parse_www_authenticate), {www_authenticate});
  if (truthy(challenge) && truthy(attr(challenge, n.is_insufficient_scope))) {
    nb::object scope = attr(challenge, n.scope);
    if (truthy(scope)) {
      nb::object config = value_of(state.config);
      nb::dict inner_update = new_dict();
      inner_update[n.scopes.get()] = scope;
      // The copies are made from the inside out, auth first and then the config around it, so code
      // that still holds the old config sees no change.
      nb::object auth = call(attr(attr(config, n.auth), n.model_copy), {}, {{n.update, inner_update}});
      nb::dict outer_update = new_dict();
      outer_update[n.auth.get()] = auth;
      nb::object widened = call(attr(config, n.model_copy), {}, {{n.update, outer_update}});
      state_of(self).config = widened;
    }
    // Reached even when the challenge names no scope; the config then stays as it was.
    co_return n.reauthorize.object();
  }
  co_return n.retry.object();
}

}  // namespace qb::grant_manager
