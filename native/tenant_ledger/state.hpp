// Module-wide state of the tenant ledger: the shape tables, the declared set,
// the ledger mutex, the handles of the modules it calls and the keys it uses,
// all created once when the module loads.
#pragma once

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::tenant_ledger {

struct State {
  // The module's __dict__: the secrets mirror is looked up here at each use,
  // because a load replaces it with a new map.
  Immortal module_dict;

  Immortal shared_env_by_connector;
  Immortal required_secrets_by_connector;
  Immortal secret_format_by_connector;
  Immortal declared_secret_shapes;
  Immortal format_validators;

  Immortal lock;
  Immortal lock_acquire;
  Immortal lock_release;

  Immortal shape_not_declared_error;
  Immortal config_not_found_error;
  Immortal json_decode_error;

  // quorbin_runtime.secrets, whose store and key function are looked up at
  // each use so an application (or a test) may replace them.
  Immortal secrets_module;

  Immortal json_loads;
  Immortal yaml_dump;
  Immortal yaml_loader;
  // The composed node types that hold other nodes.
  Immortal yaml_mapping_node;
  Immortal yaml_sequence_node;
  // The safe dumper, taught `_Pairs` and `_HexInt` (plain_data.hpp).
  Immortal yaml_dumper;
  Immortal pairs_type;
  Immortal hex_int_type;
  Immortal tag_pairs;
  Immortal tag_map;
  Immortal tag_int;
  Immortal yaml_error;
  Immortal yaml_representer_error;
  // The exact date and datetime types, which the YAML writer represents.
  Immortal date_type;
  Immortal datetime_type;
  Immortal string_io;
  Immortal path_type;

  Immortal pem_private_re_search;
  Immortal jwt_kid_re_fullmatch;
  Immortal slack_bot_re_fullmatch;
  Immortal stripe_secret_re_fullmatch;

  Immortal default_tenants_path;
  Immortal legacy_tenants_path;

  Immortal policy_warn;
  Immortal policy_enforce;
  Immortal mirror_name;
  Immortal empty;

  // Interned keys of records, documents and calls.
  Immortal key_connector_id;
  Immortal key_secret_shape_policy;
  Immortal key_path;
  Immortal key_tenants;
  Immortal key_secrets;
  Immortal key_tenant_id;
  Immortal key_config_name;
  Immortal key_name;
  Immortal key_type;
  Immortal key_msg;
  Immortal key_value;
  Immortal key_tag;
};

// Filled by the module initialiser before anything else runs.
State& state();

// The logger "runtime.tenant_ledger"; every record of the ledger goes here.
const Logger& logger();

}  // namespace qb::tenant_ledger
