/*
 * Records which connectors have a declared secret shape and checks submitted secrets against it.
 * Three tables keyed by connector id hold required keys, format kinds and shared host variables,
 * and a set holds the declared ids; all four live in State and are filled from constant rows at
 * import. A declaration replaces a connector's entries in the three tables under the ledger lock.
 * The gate reads the set and, for an undeclared id, the policy; the required-key check passes
 * through the gate before it reads its table. The mirror scan compares stored connector ids with
 * the same set.
 */
#include "tenant_ledger/shapes.hpp"

#include "core/environment.hpp"
#include "core/errors.hpp"
#include "core/python.hpp"
#include "tenant_ledger/ledger_lock.hpp"
#include "tenant_ledger/maps.hpp"
#include "tenant_ledger/mirror.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

// One row is one pair, so a host variable can stand for several logical keys of a connector.
struct SharedEnvRow {
  const char* connector_id;
  const char* env_key;
  const char* logical_key;
};

// Row order becomes the order of a connector's pairs. Logical keys are case-sensitive:
// CERNER_TOKEN_URL is listed twice for fhir_cerner, giving two separate keys that differ only in
// case.
constexpr SharedEnvRow kSharedEnvRows[] = {
    {"fhir_epic", "EPIC_FHIR_BASE_URL", "epic_fhir_base_url"},
    {"fhir_epic", "EPIC_TOKEN_URL", "EPIC_TOKEN_URL"},
    {"fhir_cerner", "CERNER_FHIR_BASE_URL", "cerner_fhir_base_url"},
    {"fhir_cerner", "CERNER_TOKEN_URL", "CERNER_TOKEN_URL"},
    {"fhir_cerner", "CERNER_TOKEN_URL", "cerner_token_url"},
    {"salesforce", "SALESFORCE_TOKEN_URL", "SALESFORCE_TOKEN_URL"},
    {"salesforce", "SALESFORCE_INSTANCE_URL", "salesforce_instance_url"},
};

// Each row declares a format for its key; the required flag decides whether the key is also put in
// the required table.
struct SecretRow {
  const char* connector_id;
  const char* logical_key;
  bool required;
  const char* format_kind;
};

// smtp has only optional rows, so it gets formats but no required entry, and
// validate_required_secrets has nothing to ask of it.
constexpr SecretRow kSecretRows[] = {
    {"google_drive", "GOOGLE_DRIVE_SA_JSON", true, "google_sa_json"},
    {"fhir_epic", "EPIC_CLIENT_ID", true, "opaque_secret"},
    {"fhir_epic", "EPIC_PRIVATE_KEY", true, "pem_private_key"},
    {"fhir_epic", "EPIC_KID", true, "jwt_kid"},
    {"fhir_cerner", "CERNER_CLIENT_ID", true, "opaque_secret"},
    {"fhir_cerner", "CERNER_PRIVATE_KEY", true, "pem_private_key"},
    {"fhir_cerner", "CERNER_KID", true, "jwt_kid"},
    {"fhir_cerner", "CERNER_SCOPES", false, "scopes_space_separated"},
    {"slack", "SLACK_BOT_TOKEN", true, "slack_bot_token"},
    {"stripe", "stripe_api_key", true, "stripe_secret_key"},
    {"salesforce", "SALESFORCE_CLIENT_ID", true, "opaque_secret"},
    {"salesforce", "SALESFORCE_CLIENT_SECRET", true, "opaque_secret"},
    {"salesforce", "SALESFORCE_REFRESH_TOKEN", true, "opaque_secret"},
    {"smtp", "SMTP_USERNAME", false, "opaque_secret"},
    {"smtp", "SMTP_PASSWORD", false, "opaque_secret"},
};

// Ids that are declared without an entry in any table: the gate lets them through quietly and no
// key is required of them.
constexpr const char* kNoTenantSecrets[] = {"http_generic"};

// Gets or creates the connector's list. The result is the object stored in the table, so what the
// caller appends lands there without a second store.
nb::object list_entry(nb::handle table, const char* connector_id) {
  nb::str key(connector_id);
  nb::object entry = dict_get(table, key);
  if (!entry.is_valid()) {
    entry = new_list();
    dict_set(table, key, entry);
  }
  return entry;
}

nb::object dict_entry(nb::handle table, const char* connector_id) {
  nb::str key(connector_id);
  nb::object entry = dict_get(table, key);
  if (!entry.is_valid()) {
    entry = new_dict();
    dict_set(table, key, entry);
  }
  return entry;
}

// Adding an id that is already present changes nothing, so one found in several tables needs no
// check.
void add_declared(nb::handle id) {
  if (PySet_Add(state().declared_secret_shapes.ptr(), id.ptr()) < 0) throw nb::python_error();
}

nb::str join(const char* separator, nb::handle texts) {
  PyObject* joined = PyUnicode_Join(nb::str(separator).ptr(), texts.ptr());
  if (!joined) throw nb::python_error();
  return nb::steal<nb::str>(joined);
}

// The handles own nothing. Temporary strings in the caller's braces live until the call ends, and
// the list takes its own references meanwhile.
nb::str concat(std::initializer_list<nb::handle> parts) {
  nb::list pieces = new_list();
  for (nb::handle part : parts) pieces.append(part);
  return join("", pieces);
}

// A comparison can fail with -1, which would read as true if it were used directly as a condition.
bool same_text(nb::handle text, const Immortal& expected) {
  const int equal = PyObject_RichCompareBool(text.ptr(), expected.ptr(), Py_EQ);
  if (equal < 0) throw nb::python_error();
  return equal == 1;
}

// A table entry as declarations compare it: absent and empty are the same.
bool same_entry(nb::handle previous, nb::handle incoming) {
  if (!previous.is_valid() || !incoming.is_valid()) return previous.is_valid() == incoming.is_valid();
  // Lists compare in order, so the same required keys in another order count as a change; format
  // maps compare without regard to order.
  const int equal = PyObject_RichCompareBool(previous.ptr(), incoming.ptr(), Py_EQ);
  if (equal < 0) throw nb::python_error();
  return equal == 1;
}

// An invalid incoming object means the new declaration has no such entry. The old one is removed,
// or its keys would outlive the declaration that asked for them.
void replace_entry(nb::handle table, nb::handle id, nb::handle incoming) {
  if (incoming.is_valid()) {
    dict_set(table, id, incoming);
  } else {
    dict_pop(table, id);
  }
}

// Used for both failures: an item that cannot be iterated gives a TypeError with this text, one of
// the wrong length a ValueError.
constexpr const char* kSharedEnvPairError = "shared_env entries must be (host variable, logical key) pairs";

nb::list shared_env_pairs(nb::handle shared_env) {
  nb::list pairs = new_list();
  for (nb::handle item : shared_env) {
    // A tuple of the pair's items, taken in one step: turning an item into
    // text may run code that changes a pair given as a list.
    nb::object fast = nb::steal(PySequence_Fast(item.ptr(), kSharedEnvPairError));
    if (!fast.is_valid()) throw nb::python_error();
    nb::object fixed = nb::steal(PySequence_Tuple(fast.ptr()));
    if (!fixed.is_valid()) throw nb::python_error();
    // The size is checked first because PyTuple_GET_ITEM does no bounds check.
    if (PyTuple_GET_SIZE(fixed.ptr()) != 2) throw nb::value_error(kSharedEnvPairError);
    nb::str env_key = to_str(PyTuple_GET_ITEM(fixed.ptr(), 0));
    nb::str logical_key = to_str(PyTuple_GET_ITEM(fixed.ptr(), 1));
    pairs.append(nb::make_tuple(env_key, logical_key));
  }
  return pairs;
}

}  // namespace

void install_builtin_shapes(nb::module_& module) {
  State& s = state();
  nb::dict shared_env = new_dict(), required = new_dict(), formats = new_dict();
  for (const SharedEnvRow& row : kSharedEnvRows) {
    nb::object pairs = list_entry(shared_env, row.connector_id);
    nb::borrow<nb::list>(pairs).append(nb::make_tuple(nb::str(row.env_key), nb::str(row.logical_key)));
  }
  for (const SecretRow& row : kSecretRows) {
    // For fhir_cerner the rows leave three required keys and four formats, since CERNER_SCOPES is
    // optional.
    if (row.required) nb::borrow<nb::list>(list_entry(required, row.connector_id)).append(nb::str(row.logical_key));
    dict_set(dict_entry(formats, row.connector_id), nb::str(row.logical_key), nb::str(row.format_kind));
  }
  nb::set no_tenant_secrets = new_set();
  for (const char* id : kNoTenantSecrets) no_tenant_secrets.add(nb::str(id));

  s.shared_env_by_connector = Immortal(shared_env);
  s.required_secrets_by_connector = Immortal(required);
  s.secret_format_by_connector = Immortal(formats);
  s.declared_secret_shapes = Immortal(new_set());
  // An id counts as declared if any one table has it; smtp, for instance, comes in through the
  // formats alone.
  for (nb::handle table : {nb::handle(shared_env), nb::handle(required), nb::handle(formats)}) {
    for (nb::handle id : table) add_declared(id);
  }
  for (nb::handle id : no_tenant_secrets) add_declared(id);

  module.attr("SECRET_SHAPE_POLICY_ENV") = kSecretShapePolicyEnv;
  module.attr("SECRET_SHAPE_POLICY_WARN") = s.policy_warn.object();
  module.attr("SECRET_SHAPE_POLICY_ENFORCE") = s.policy_enforce.object();
  // The module exports the same dicts that State holds. Declarations change them in place, so
  // Python code holding one of these names sees later declarations.
  module.attr("SHARED_ENV_BY_CONNECTOR") = shared_env;
  module.attr("REQUIRED_SECRETS_BY_CONNECTOR") = required;
  module.attr("SECRET_FORMAT_BY_CONNECTOR") = formats;
  module.attr("_NO_TENANT_SECRETS") = nb::frozenset(no_tenant_secrets);
  module.attr("_DECLARED_SECRET_SHAPES") = s.declared_secret_shapes.object();
}

// Keeps a value from spreading over several log lines: "a\r\nb" becomes "ab".
nb::str log_safe(nb::handle value) {
  nb::str text = to_str(value);
  for (const char* line_break : {"\r", "\n"}) {
    if (PyUnicode_FindChar(text.ptr(), static_cast<Py_UCS4>(line_break[0]), 0, PY_SSIZE_T_MAX, 1) == -1) continue;
    PyObject* replaced = PyUnicode_Replace(text.ptr(), nb::str(line_break).ptr(), state().empty.ptr(), -1);
    if (!replaced) throw nb::python_error();
    text = nb::steal<nb::str>(replaced);
  }
  return text;
}

// The variable is read at each call, so a change applies to the next gate check. Unset, blank and
// " WARN " give warn, "Enforce" gives enforce, and a misspelling such as "enforced" gives enforce
// with a logged warning.
nb::str secret_shape_policy() {
  const State& s = state();
  std::optional<nb::str> raw = env_get(kSecretShapePolicyEnv);
  nb::str value = raw ? lower(strip(*raw)) : nb::borrow<nb::str>(s.empty.get());
  nb::str warn = nb::borrow<nb::str>(s.policy_warn.get());
  nb::str enforce = nb::borrow<nb::str>(s.policy_enforce.get());
  if (PyUnicode_GET_LENGTH(value.ptr()) == 0 || same_text(value, s.policy_warn)) return warn;
  if (same_text(value, s.policy_enforce)) return enforce;
  // A mistyped value tightens the gate instead of disabling it.
  logger().log(Level::warning, nb::str("Invalid %s=%r; falling back to %r"),
               nb::make_tuple(kSecretShapePolicyEnv, log_safe(value), enforce));
  return enforce;
}

// Arguments are converted and checked before the lock is taken. Converting may run caller code,
// and a bad argument then leaves the tables as they were. The id is trimmed, so " slack " declares
// "slack".
void declare_secret_shape(nb::handle connector_id, nb::handle required, nb::handle formats, nb::handle shared_env) {
  const State& s = state();
  nb::str id = strip(to_str(connector_id));
  if (PyUnicode_GET_LENGTH(id.ptr()) == 0) throw nb::value_error("connector_id is required to declare a secret shape");

  nb::dict format_map = new_dict();
  if (!formats.is_none()) {
    for (nb::handle item : mapping_items(formats, "formats")) {
      auto [key, kind] = pair_of(item);
      dict_set(format_map, to_str(key), to_str(kind));
    }
  }
  // Unknown kinds are collected, not refused at the first, so one error names them all.
  nb::set unknown = new_set();
  for (nb::handle item : mapping_items(format_map, "formats")) {
    nb::handle kind = pair_of(item).second;
    if (!dict_get(s.format_validators.get(), kind).is_valid()) unknown.add(kind);
  }
  if (nb::len(unknown) > 0) {
    nb::list unknown_kinds = sorted_list(unknown);
    nb::list known_kinds = sorted_list(dict_keys(s.format_validators.get()));
    nb::str message = concat({nb::str("unknown secret format kind(s) for "), id, nb::str(": "),
                              join(", ", unknown_kinds), nb::str(". Known kinds: "), join(", ", known_kinds)});
    raise(PyExc_ValueError, message);
  }

  nb::list required_keys = new_list();
  for (nb::handle key : required) required_keys.append(to_str(key));
  nb::list env_pairs = shared_env_pairs(shared_env);

  // Turns an empty collection into an invalid object, which same_entry reads as absent and
  // replace_entry as an order to remove.
  auto present = [](nb::object entry) { return nb::len(entry) > 0 ? entry : nb::object(); };
  nb::object incoming_required = present(required_keys);
  nb::object incoming_formats = present(format_map);
  nb::object incoming_shared_env = present(env_pairs);

  LedgerLock guard;
  nb::handle required_table = s.required_secrets_by_connector.get();
  nb::handle format_table = s.secret_format_by_connector.get();
  nb::handle shared_env_table = s.shared_env_by_connector.get();

  const int declared = PySet_Contains(s.declared_secret_shapes.ptr(), id.ptr());
  if (declared < 0) throw nb::python_error();
  // Repeating a declaration unchanged is quiet. Declaring slack again with its required key but no
  // formats logs the warning, and its format entry is then removed.
  if (declared == 1 && !(same_entry(dict_get(required_table, id), incoming_required) &&
                         same_entry(dict_get(format_table, id), incoming_formats) &&
                         same_entry(dict_get(shared_env_table, id), incoming_shared_env))) {
    nb::dict extra = new_dict();
    extra[s.key_connector_id.get()] = log_safe(id);
    logger().log(Level::warning, nb::str("Replacing an existing secret-shape declaration"), nb::tuple(), extra);
  }
  replace_entry(required_table, id, incoming_required);
  replace_entry(format_table, id, incoming_formats);
  replace_entry(shared_env_table, id, incoming_shared_env);
  // The id goes in last: the gate reads this set without the lock, and by then a new connector's
  // entries are in place.
  add_declared(id);
}

// The id is looked up exactly as given, without trimming. A declared one returns before the policy
// is read, so the environment matters only for undeclared ids.
void require_declared_secret_shape(nb::str connector_id) {
  const State& s = state();
  const int declared = PySet_Contains(s.declared_secret_shapes.ptr(), connector_id.ptr());
  if (declared < 0) throw nb::python_error();
  if (declared == 1) return;

  nb::str policy = secret_shape_policy();
  const Py_ssize_t declared_count = PySet_GET_SIZE(s.declared_secret_shapes.ptr());
  nb::dict extra = new_dict();
  extra[s.key_connector_id.get()] = log_safe(connector_id);
  extra[s.key_secret_shape_policy.get()] = policy;
  logger().log(Level::warning,
               nb::str("Tenant secrets submitted for a connector with no declared secret shape; "
                       "declare_secret_shape() is required before these secrets can be validated "
                       "(policy=%s, declared_count=%d)"),
               nb::make_tuple(policy, declared_count), extra);
  // The warning above is logged under both policies, so a refusal leaves a log record too.
  if (same_text(policy, s.policy_enforce)) {
    raise(s.shape_not_declared_error.get(),
          format("connector %U is unknown or not configured to accept tenant secrets", quoted(connector_id).ptr()));
  }
}

// Under the warn policy an undeclared connector gets past the gate, has no table entry and so
// passes with only the warning.
void validate_required_secrets(nb::str connector_id, nb::handle logical_secrets) {
  require_declared_secret_shape(connector_id);
  nb::object entry = dict_get(state().required_secrets_by_connector.get(), connector_id);
  if (!entry.is_valid()) return;
  // A copy, because reading the values below may run Python code that changes the table's list
  // during the loop.
  nb::list required_keys = nb::steal<nb::list>(PySequence_List(entry.ptr()));
  if (!required_keys.is_valid()) throw nb::python_error();

  const bool plain_dict = PyDict_Check(logical_secrets.ptr());
  nb::list missing = new_list();
  for (nb::handle key : required_keys) {
    nb::object value;
    if (plain_dict) {
      value = dict_get(logical_secrets, key);
    } else {
      PyObject* found = PyObject_GetItem(logical_secrets.ptr(), key.ptr());
      if (found) {
        value = nb::steal(found);
      } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        // A KeyError just means the key is missing. It has to be cleared, since later Python calls
        // must not start with an error pending; other errors go to the caller.
        PyErr_Clear();
      } else {
        throw nb::python_error();
      }
    }
    // None and text of only spaces count as missing, while the number 0 reads as "0" and counts as
    // supplied.
    if (!value.is_valid() || value.is_none() || is_blank(to_str(value))) missing.append(key);
  }
  if (nb::len(missing) > 0) {
    // Names keys but no values, in the table's order: salesforce given only SALESFORCE_CLIENT_ID
    // reports "SALESFORCE_CLIENT_SECRET, SALESFORCE_REFRESH_TOKEN".
    raise(PyExc_ValueError, concat({nb::str("missing required secrets for "), connector_id, nb::str(": "),
                                    join(", ", missing)}));
  }
}

// The caller holds the ledger lock. Collecting into a set lists a connector once even when several
// tenants have it.
nb::list undeclared_in_mirror() {
  nb::handle declared = state().declared_secret_shapes.get();
  nb::set undeclared = new_set();
  for (nb::handle item : mapping_items(current_mirror(), "_nested_secrets_mirror")) {
    nb::handle connectors = pair_of(item).second;
    // A tenant entry that is not a dict has no connector ids to read, so it is skipped and the
    // scan goes on.
    if (!PyDict_Check(connectors.ptr())) continue;
    for (nb::handle connector_id : dict_keys(connectors)) {
      const int known = PySet_Contains(declared.ptr(), connector_id.ptr());
      if (known < 0) throw nb::python_error();
      if (!known) undeclared.add(connector_id);
    }
  }
  return sorted_list(undeclared);
}

nb::list undeclared_persisted_connectors() {
  // Held until the sorted list is built; the result is a new list, so the caller can read it
  // without the lock.
  LedgerLock guard;
  return undeclared_in_mirror();
}

}  // namespace qb::tenant_ledger
