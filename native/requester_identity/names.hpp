// Module-wide handles of quorbin_runtime.requester_identity, created once when
// the module loads.
#pragma once

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::requester_identity {

struct Names {
  // The module's own dict: the environment-variable name constants are read
  // from it at each call, so an application (or a test) may rebind them.
  Immortal module_dict;
  Immortal audience_env_constant;  // "JWT_AUDIENCE_ENV"
  Immortal issuer_env_constant;    // "JWT_ISSUER_ENV"

  Immortal jwt_module;
  Immortal pyjwt_error;
  Immortal key_load;   // jwt.Key.load, where the installed PyJWT has it
  Immortal kept_keys;  // secret text -> its loaded HS256 key
  Immortal not_configured_error;

  Immortal decode;
  Immortal sub;
  Immortal client_id;
  Immortal tenant_id;
  Immortal scopes;
  Immortal scope;
  Immortal unknown;
  Immortal api_key_user;
  Immortal jwt;
  Immortal space;
  Immortal dot;
  Immortal hs256;
  Immortal exp;
  Immortal iat;
  Immortal require;
  Immortal decode_keywords;  // ("algorithms", "audience", "issuer", "options")

  Immortal json_loads;
  Immortal sequence_abc;
  Immortal set_abc;
};

// Filled by the module initialiser before anything else runs.
Names& names();

const Logger& logger();

}  // namespace qb::requester_identity
