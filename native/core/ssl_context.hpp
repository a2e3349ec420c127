// The SSL context of outbound HTTP clients, built once and shared.
//
// An httpx client given no SSL context builds its own: a new SSLContext
// with the whole CA bundle loaded, tens of milliseconds on every client. A
// client per call is the rule for outbound calls, so each one is handed this
// shared context instead: built by httpx's own create_ssl_context (certificate
// and host name verification on), and kept per what shapes it, which is
// whether the client trusts the environment and, when it does, the
// SSL_CERT_FILE and SSL_CERT_DIR settings, read at each call.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// The context an httpx client with this `trust_env` would build for itself.
nb::object shared_ssl_context(bool trust_env);

}  // namespace qb
