// quorbin_runtime.requester_identity: who is calling, from the shared API key
// or an HS256 JWT.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "core/attributes.hpp"
#include "core/errors.hpp"
#include "core/fast_call.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "requester_identity/bearer.hpp"
#include "requester_identity/claims.hpp"
#include "requester_identity/identity_record.hpp"
#include "requester_identity/jwt_verification.hpp"
#include "requester_identity/names.hpp"

namespace nb = nanobind;
using namespace qb::requester_identity;

namespace {

// Interned handles kept for the life of the module, so fast_verify can match a call's keywords
// without making new strings for each request.
struct VerifyKeywords {
  qb::Immortal api_key, jwt_secret, api_key_scopes_env, api_key_auth_type;
};

// The function-local static is built on first use. The module initialiser calls this once before
// registering the fast path, so a request finds the names already made.
VerifyKeywords& verify_keywords() {
  static VerifyKeywords keywords{qb::interned("api_key"), qb::interned("jwt_secret"),
                                 qb::interned("api_key_scopes_env"), qb::interned("api_key_auth_type")};
  return keywords;
}

// verify_bearer_token_and_identity(token, *, api_key, jwt_secret,
// api_key_scopes_env, api_key_auth_type): once per inbound request.
PyObject* fast_verify(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const VerifyKeywords& k = verify_keywords();
  // The order here fixes the meaning of `values`: 0 is api_key, 1 jwt_secret, 2 api_key_scopes_env
  // and 3 api_key_auth_type. The type checks and the final call index by these positions, so a
  // reordering has to change all of them together.
  PyObject* const names[] = {k.api_key.ptr(), k.jwt_secret.ptr(), k.api_key_scopes_env.ptr(),
                             k.api_key_auth_type.ptr()};
  PyObject* values[4];
  if (nargs != 1 || !qb::match_keywords(args, nargs, kwnames, names, values)) return qb::kDeclined;
  auto text = [](PyObject* value) { return value && PyUnicode_Check(value); };
  // None passes only for api_key and jwt_secret, as in the signature bound below; a null pointer
  // fails both checks.
  auto optional_text = [](PyObject* value) { return value && (value == Py_None || PyUnicode_Check(value)); };
  // These checks have to come before the borrows below: nb::borrow<nb::str> wraps a pointer
  // without looking at its type, so an int passed as the token would otherwise be treated as a
  // str.
  if (!text(args[0]) || !optional_text(values[0]) || !optional_text(values[1]) || !text(values[2]) ||
      !text(values[3])) {
    return qb::kDeclined;
  }
  // Turns None into an empty optional and a str into a held one; it relies on the checks above
  // having ruled out null and other types.
  auto optional = [](PyObject* value) {
    return value == Py_None ? std::optional<nb::str>() : std::optional<nb::str>(nb::borrow<nb::str>(value));
  };
  return qb::fast_guarded([&] {
    // release() hands the result's reference to the caller; without it the temporary would drop
    // that reference on destruction and leave a pointer nobody owns.
    return verify_bearer_token_and_identity(nb::borrow<nb::str>(args[0]), optional(values[0]), optional(values[1]),
                                            nb::borrow<nb::str>(values[2]), nb::borrow<nb::str>(values[3]))
        .release()
        .ptr();
  });
}

// Fills the shared Names that the other functions read without checking. A failed import or
// attribute lookup throws, and the module then fails to load. not_configured_error is set later,
// by the initialiser.
void fill_names(nb::module_& m) {
  Names& n = names();
  // PyModule_GetDict gives a borrowed reference, so a reference of its own is taken. This is the
  // live dict, not a copy, which is how module_constant sees a rebound constant.
  n.module_dict = qb::Immortal(nb::borrow(PyModule_GetDict(m.ptr())));
  n.audience_env_constant = qb::interned("JWT_AUDIENCE_ENV");
  n.issuer_env_constant = qb::interned("JWT_ISSUER_ENV");

  nb::module_ jwt = nb::module_::import_("jwt");
  n.jwt_module = qb::Immortal(jwt);
  n.pyjwt_error = qb::Immortal(jwt.attr("PyJWTError"));
  // Without jwt.Key, key_load stays unset and hs256_key returns the secret's text instead of a
  // loaded key.
  if (nb::object key_class = qb::optional_attr(jwt, qb::interned("Key").get()); key_class.is_valid())
    n.key_load = qb::Immortal(key_class.attr("load"));
  // Starts empty and is filled by hs256_key, which clears it when it already holds 16 entries: a
  // 17th distinct secret leaves only its own key behind.
  n.kept_keys = qb::Immortal(qb::new_dict());
  n.decode = qb::interned("decode");

  n.sub = qb::interned("sub");
  n.client_id = qb::interned("client_id");
  n.tenant_id = qb::interned("tenant_id");
  // scopes_of turns to "scope" only when "scopes" is missing or None; an empty list under "scopes"
  // counts as an answer and gives no scopes.
  n.scopes = qb::interned("scopes");
  n.scope = qb::interned("scope");
  n.unknown = qb::interned("unknown");
  n.api_key_user = qb::interned("api-key-user");
  n.jwt = qb::interned("jwt");
  n.space = qb::interned(" ");
  n.dot = qb::interned(".");
  n.hs256 = qb::interned("HS256");
  // Both names go into PyJWT's "require" option, so a token lacking either claim is refused.
  n.exp = qb::interned("exp");
  n.iat = qb::interned("iat");
  n.require = qb::interned("require");
  // The order must match the last four entries of the argument array in try_decode_binding_jwt,
  // since vectorcall pairs keyword names with values by position. Swapping audience and issuer
  // here would check each claim against the other's expected value.
  n.decode_keywords = qb::Immortal(nb::make_tuple(qb::interned("algorithms").object(), qb::interned("audience").object(),
                                                  qb::interned("issuer").object(), qb::interned("options").object()));

  n.json_loads = qb::Immortal(qb::import_attr("json", "loads"));
  // Created now, while loading holds the import lock: first use from two
  // threads would otherwise race on a C++ static guard with the GIL held.
  logger();
  // Used by is_collection_of_values after its checks of concrete types, so that a deque, for
  // example, also counts as a collection of scopes.
  n.sequence_abc = qb::Immortal(qb::import_attr("collections.abc", "Sequence"));
  n.set_abc = qb::Immortal(qb::import_attr("collections.abc", "Set"));
}

}  // namespace

NB_MODULE(requester_identity, m) {
  qb::prepare_module();
  m.doc() = "Who is calling: the shared API key or an HS256 JWT, turned into a RequesterIdentity.";
  fill_names(m);
  Names& n = names();

  // The value is the name of an environment variable, not the audience itself: module_constant
  // looks up JWT_AUDIENCE_ENV, gets "QB_JWT_AUDIENCE", and trimmed_env then reads that variable.
  m.attr("JWT_AUDIENCE_ENV") = "QB_JWT_AUDIENCE";
  m.attr("JWT_ISSUER_ENV") = "QB_JWT_ISSUER";

  // Deriving from PyJWT's InvalidTokenError means that code catching PyJWT's errors also catches a
  // missing configuration.
  n.not_configured_error = qb::Immortal(qb::new_exception(
      m, "JwtVerificationNotConfigured", qb::import_attr("jwt", "InvalidTokenError").ptr(),
      "A JWT secret is in use but the expected audience and issuer are not set."));

  bind_requester_identity(m);

  m.def("build_requester_identity", &build_requester_identity, nb::arg("claims"), nb::arg("auth_type"),
        nb::sig("def build_requester_identity(claims: collections.abc.Mapping[str, typing.Any], auth_type: str) "
                "-> RequesterIdentity"),
        "The identity that a map of claims describes.");
  // The first character after trimming picks the format: `a, b` gives "a" and "b", while `["a b"]`
  // is parsed as JSON and keeps "a b" as one scope.
  m.def("parse_api_key_scopes_from_env", &parse_api_key_scopes_from_env, nb::arg("env_var"),
        nb::sig("def parse_api_key_scopes_from_env(env_var: str) -> list[str]"),
        "The shared API key's scopes from the named variable: a JSON array, or texts separated by white "
        "space or commas.");
  m.def("api_key_matches", &api_key_matches, nb::arg("token"), nb::arg("api_key"),
        "Whether the token equals the API key, compared in constant time.");
  m.def("load_jwt_audience_issuer_from_env", &load_jwt_audience_issuer_from_env,
        nb::sig("def load_jwt_audience_issuer_from_env() -> tuple[str, str] | None"),
        "The expected (audience, issuer), or None when either is unset or blank.");
  m.def("warn_jwt_audience_issuer_not_configured", &warn_jwt_audience_issuer_not_configured,
        "Warns, once per process, that JWT verification will fail for want of audience and issuer.");
  m.def("_reset_jwt_audience_issuer_warning", &reset_jwt_audience_issuer_warning,
        "Forgets that the configuration warning was written (for tests).");
  m.def("decode_binding_jwt", &decode_binding_jwt, nb::arg("token"), nb::arg("secret"),
        nb::sig("def decode_binding_jwt(token: str, secret: str) -> dict[str, typing.Any]"),
        "The claims of an HS256 JWT verified with the shared secret and the configured audience and issuer.");
  m.def("verify_bearer_token_and_identity", &verify_bearer_token_and_identity, nb::arg("token"), nb::kw_only(),
        nb::arg("api_key").none(), nb::arg("jwt_secret").none(), nb::arg("api_key_scopes_env"),
        nb::arg("api_key_auth_type"),
        nb::sig("def verify_bearer_token_and_identity(token: str, *, api_key: str | None, jwt_secret: str | None, "
                "api_key_scopes_env: str, api_key_auth_type: str) -> "
                "tuple[typing.Literal[True], RequesterIdentity] | tuple[typing.Literal[False], None]"),
        "(True, identity) for a token that matches the API key or is a valid JWT, else (False, None).");
  verify_keywords();
  qb::add_fast_path(m, "verify_bearer_token_and_identity", &fast_verify);
}
