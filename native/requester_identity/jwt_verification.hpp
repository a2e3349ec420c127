// HS256 verification of bearer JWTs through PyJWT, with the audience and
// issuer taken from the environment at each call.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::requester_identity {
namespace nb = nanobind;

// (audience, issuer), both trimmed, or None when either is unset or blank.
nb::object load_jwt_audience_issuer_from_env();

void warn_jwt_audience_issuer_not_configured();
void reset_jwt_audience_issuer_warning();

nb::object decode_binding_jwt(nb::str token, nb::str secret);

// decode_binding_jwt failing by value: the claims, or a null object with the
// error (PyJWT's, or JwtVerificationNotConfigured) pending.
nb::object try_decode_binding_jwt(nb::handle token, nb::handle secret);

}  // namespace qb::requester_identity
