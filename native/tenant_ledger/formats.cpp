/*
 * Checks secret values against the format declared for their key and reports all misfits of one
 * write in a single ValueError. The install step compiles the patterns, keeps their bound match
 * methods in the shared state and builds the table from format kind to validator, so it must run
 * before a pattern validator or the combined check is used. The combined check finds each key's
 * kind, takes the validator from that table and calls it as a Python object, collecting the
 * ValueErrors raised.
 */
#include "tenant_ledger/formats.hpp"

#include "core/errors.hpp"
#include "core/python.hpp"
#include "tenant_ledger/maps.hpp"
#include "tenant_ledger/shapes.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

constexpr const char* kGoogleKeyFileType = "service_account";

// RFC 7468 private-key encapsulation: a begin line, at least one character
// of any kind, an end line; either line may carry any of the four labels.
constexpr const char* kPemPrivatePattern =
    "-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----[\\s\\S]+?-----END (?:RSA |EC |OPENSSH )?PRIVATE KEY-----";
// The repeat bound carries the length rule: 128 characters match, 129 do not.
constexpr const char* kJwtKidPattern = "\\A[A-Za-z0-9._-]{1,128}\\Z";
constexpr const char* kSlackBotPattern = "\\Axoxb-[A-Za-z0-9-]+\\Z";
constexpr const char* kStripeSecretPattern = "\\Ask_(?:test|live)_[A-Za-z0-9]+\\Z";

// Whether the pattern must cover the whole text depends on the bound method passed in: search
// accepts a match anywhere, fullmatch does not. Only None means no match; a null result is a
// Python error and is rethrown.
bool matches(const Immortal& method, nb::handle text) {
  PyObject* match = PyObject_CallOneArg(method.ptr(), text.ptr());
  if (!match) throw nb::python_error();
  const bool found = match != Py_None;
  Py_DECREF(match);
  return found;
}

// PyUnicode_Find returns -1 when the needle is absent and -2 on an error, so the two must be told
// apart before the sign is tested.
bool holds(nb::handle text, const char* needle) {
  const Py_ssize_t found = PyUnicode_Find(text.ptr(), nb::str(needle).ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (found == -2) throw nb::python_error();
  return found >= 0;
}

bool holds_char(nb::handle text, Py_UCS4 character) {
  const Py_ssize_t found = PyUnicode_FindChar(text.ptr(), character, 0, PY_SSIZE_T_MAX, 1);
  if (found == -2) throw nb::python_error();
  return found >= 0;
}

[[noreturn]] void refuse(const char* message) { raise(PyExc_ValueError, nb::str(message)); }

}  // namespace

void install_format_validators(nb::module_& module) {
  State& s = state();
  nb::object compile = import_attr("re", "compile");
  auto pattern = [&](const char* name, const char* source, const char* method, Immortal& slot) {
    nb::object compiled = compile(source);
    module.attr(name) = compiled;
    // The slot holds the bound method, which itself keeps the compiled pattern alive.
    slot = Immortal(compiled.attr(method));
  };
  pattern("_PEM_PRIVATE_RE", kPemPrivatePattern, "search", s.pem_private_re_search);
  pattern("_JWT_KID_RE", kJwtKidPattern, "fullmatch", s.jwt_kid_re_fullmatch);
  pattern("_SLACK_BOT_RE", kSlackBotPattern, "fullmatch", s.slack_bot_re_fullmatch);
  pattern("_STRIPE_SECRET_RE", kStripeSecretPattern, "fullmatch", s.stripe_secret_re_fullmatch);

  // Looking up a validator that is not yet bound on the module raises here, which is why the
  // definitions must come first.
  nb::dict validators = new_dict();
  for (const FormatKind& entry : kFormatKinds) validators[entry.kind] = module.attr(entry.validator);
  // The slot and the module attribute share one dict: changing an entry from Python affects later
  // checks, while rebinding the attribute does not.
  s.format_validators = Immortal(validators);
  module.attr("_FORMAT_VALIDATORS") = validators;
}

// Turns each two-character backslash-n into a real line break, as in a key pasted from one line of
// JSON, then strips the ends. Line breaks already present stay as they are.
nb::str normalize_pem(nb::str value) {
  PyObject* replaced = PyUnicode_Replace(value.ptr(), nb::str("\\n").ptr(), nb::str("\n").ptr(), -1);
  if (!replaced) throw nb::python_error();
  return strip(nb::steal(replaced));
}

void validate_pem_private_key(nb::str value) {
  nb::str text = normalize_pem(value);
  if (matches(state().pem_private_re_search, text)) return;
  // The text has already failed by this point; these tests only choose a more helpful message.
  if (holds(text, "-----BEGIN PUBLIC KEY-----") || holds(text, "-----BEGIN RSA PUBLIC KEY-----")) {
    refuse("expected a PEM private key, not a public key");
  }
  if (holds(text, "BEGIN CERTIFICATE")) refuse("expected a PEM private key, not a certificate");
  refuse("expected PEM private key (BEGIN/END PRIVATE KEY block)");
}

void validate_jwt_kid(nb::str value) {
  if (!matches(state().jwt_kid_re_fullmatch, strip(value))) {
    refuse("expected kid as 1\u2013128 chars of A\u2013Z, a\u2013z, 0\u20139, '.', '_', or '-'");
  }
}

void validate_google_sa_json(nb::str value) {
  const State& s = state();
  nb::object document;
  try {
    document = nb::borrow(s.json_loads.get())(value);
  } catch (nb::python_error& error) {
    // A JSON syntax error reads as its short description; a document nested
    // beyond the interpreter's recursion limit, or a number too long to
    // convert, is refused the same way instead of escaping as another error.
    if (error.matches(s.json_decode_error.get())) {
      raise_from(error, PyExc_ValueError,
                 format("expected JSON robot account: %U", to_str(error.value().attr(s.key_msg.get())).ptr()));
    }
    if (error.matches(PyExc_RecursionError)) {
      raise_from(error, PyExc_ValueError, nb::str("expected JSON robot account: document nested too deeply"));
    }
    // JSONDecodeError derives from ValueError, so it has to be tested before this branch, which
    // would put the line and column into the message.
    if (error.matches(PyExc_ValueError)) {
      raise_from(error, PyExc_ValueError, format("expected JSON robot account: %U", to_str(error.value()).ptr()));
    }
    throw;
  }
  if (!PyDict_Check(document.ptr())) refuse("expected a JSON object for robot account");
  nb::object type = dict_get(document, s.key_type.get());
  // A missing type, a null or a number is refused before the comparison, which needs a str.
  if (!type.is_valid() || !PyUnicode_CheckExact(type.ptr()) ||
      PyUnicode_CompareWithASCIIString(type.ptr(), kGoogleKeyFileType) != 0) {
    raise(PyExc_ValueError, format("expected JSON with \"type\": \"%s\"", kGoogleKeyFileType));
  }
}

void validate_slack_bot_token(nb::str value) {
  if (!matches(state().slack_bot_re_fullmatch, strip(value))) refuse("expected Slack bot token starting with xoxb-");
}

void validate_stripe_secret_key(nb::str value) {
  if (!matches(state().stripe_secret_re_fullmatch, strip(value))) {
    refuse("expected Stripe secret key (sk_test_\u2026 or sk_live_\u2026)");
  }
}

void validate_opaque_secret(nb::str value) {
  nb::str text = strip(value);
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) refuse("expected a non-empty value");
  // Stripping comes first, so a trailing line break is accepted and only an inner one, as in
  // "a\nb", is refused.
  if (holds_char(text, '\n') || holds_char(text, '\r')) refuse("must be a single-line value");
}

// One character that is not white space is enough; the scopes themselves are not examined.
void validate_scopes_space_separated(nb::str value) {
  // str.split() finds no token exactly when every character is white space.
  if (is_blank(value)) refuse("expected one or more scopes separated by spaces");
}

void validate_secret_formats(nb::str connector_id, nb::handle logical_secrets) {
  const State& s = state();
  require_declared_secret_shape(connector_id);
  nb::object formats = dict_get(s.secret_format_by_connector.get(), connector_id);
  // A connector with no declared formats accepts whatever it is given, and logical_secrets is not
  // even read.
  if (!formats.is_valid() || !PyDict_Check(formats.ptr()) || PyDict_GET_SIZE(formats.ptr()) == 0) return;

  nb::list failures = new_list();
  for (nb::handle item : mapping_items(logical_secrets, "logical_secrets")) {
    auto [key, value] = pair_of(item);
    nb::str key_text = to_str(key);
    nb::object kind = dict_get(formats, key_text);
    if (!kind.is_valid() || !truthy(kind)) continue;
    nb::str text = strip(to_str(value));
    // Blank values are skipped, not reported, so the empty-value refusal of validate_opaque_secret
    // is not reached from here.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
    nb::object validator = dict_get(s.format_validators.get(), kind);
    // A declared kind that the table lacks leaves its value unchecked.
    if (!validator.is_valid()) continue;
    try {
      validator(text);
    } catch (nb::python_error& error) {
      // Only a ValueError counts as a format failure; another exception ends the check at once and
      // drops the failures gathered so far.
      if (!error.matches(PyExc_ValueError)) throw;
      failures.append(format("%U: %U", key_text.ptr(), to_str(error.value()).ptr()));
    }
  }
  // Two failures read as "key1: message; key2: message", in the order the mapping gave its items.
  if (nb::len(failures) > 0) {
    PyObject* message = PyUnicode_Join(nb::str("; ").ptr(), failures.ptr());
    if (!message) throw nb::python_error();
    raise(PyExc_ValueError, nb::steal(message));
  }
}

}  // namespace qb::tenant_ledger
