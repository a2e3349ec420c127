#include "auth/robot_account/credentials.hpp"

#include "core/chaining.hpp"
#include "core/dicts.hpp"
#include "core/exception_context.hpp"
#include "core/optional_import.hpp"
#include "core/python.hpp"

namespace qb::robot_account {

namespace {

struct Names {
  Immortal json_loads, json_decode_error, json_detect_encoding, decode, surrogatepass;
  Immortal get_secret, strip, from_info, from_file, scopes, lineno, colno;
};

Names& names() {
  static Names instance;
  return instance;
}

nb::object account_credentials_class() {
  return guarded_import(
      "RobotAccountAuthProvider requires 'google-auth'. Install it with: pip install google-auth",
      [] { return import_from("google.oauth2.service_account", "Credentials"); });
}

nb::object call_factory(nb::handle credentials_class, const Immortal& factory, nb::handle argument,
                        nb::handle scopes) {
  nb::object method = credentials_class.attr(factory.get());
  nb::dict keywords = new_dict();
  dict_set(keywords, names().scopes, scopes);
  PyObject* result = PyObject_Call(method.ptr(), nb::make_tuple(argument).ptr(), keywords.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// The first character that is neither white space nor a byte-order mark
// is "{": the value is meant as a key document, never as a path. Bytes
// count too, read in the encoding json.loads found for them (it decoded
// them so before it failed), since a path made of them is quoted as well.
bool looks_like_document(nb::handle raw) {
  const Names& n = names();
  nb::object text = nb::borrow(raw);
  if (!PyUnicode_Check(raw.ptr())) {
    text = raw.attr(n.decode.get())(n.json_detect_encoding.object()(raw), n.surrogatepass.get());
    if (!PyUnicode_Check(text.ptr())) return false;
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!Py_UNICODE_ISSPACE(c) && c != 0xFEFF) return c == '{';
  }
  return false;
}

// A ValueError without cause or context: the error that led to it carries
// the key document (or a part of it), so it must not travel along.
[[noreturn]] void refuse_unchained(nb::str message) {
  nb::object refusal = nb::borrow(PyExc_ValueError)(message);
  PyErr_SetRaisedException(refusal.release().ptr());
  throw nb::python_error();
}

// What a ValueError may tell of a google-auth factory's error. Its text,
// unless it is google-auth's refusal of a private key that is not text (a
// list, an object, a number), whose text is the key's repr. The error
// itself follows as the cause, unless it holds key material: that refusal,
// and the decoding errors, which keep the text they worked on
// (JSONDecodeError in `doc`, a Unicode error in `object`).
struct FactoryError {
  nb::object reason;
  bool holds_the_key;
};

FactoryError examine(const nb::python_error& error) {
  if (error.matches(import_from("google.auth.exceptions", "InvalidValue")) &&
      truthy(nb::str(error.value()).attr("endswith")(" could not be converted to bytes"))) {
    return {nb::str("the private_key field is not a string"), true};
  }
  const bool decoding = error.matches(PyExc_UnicodeError) || error.matches(names().json_decode_error.get());
  return {nb::str(error.value()), decoding};
}

[[noreturn]] void report(nb::python_error& error, const FactoryError& examined, nb::str message) {
  if (examined.holds_the_key) refuse_unchained(message);
  raise_while_handling(error, PyExc_ValueError, message, Chain::cause);
}

nb::object from_document(nb::handle credentials_class, nb::handle document, const KeySource& source) {
  try {
    return call_factory(credentials_class, names().from_info, document, source.scopes);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    HandlingException handling(error.value());
    const FactoryError examined = examine(error);
    report(error, examined,
           format("Google robot account JSON (secret '%S') is invalid or missing required fields: %S",
                  source.secret_name.ptr(), examined.reason.ptr()));
  }
}

// A key document that does not parse: the message gives where the decoder
// stopped, and the decoder's error (which keeps the whole text in `doc`) is
// neither cause nor context of the ValueError.
[[noreturn]] void refuse_unparsable_document(const nb::python_error& error, const KeySource& source) {
  const Names& n = names();
  nb::object line = nb::borrow(error.value()).attr(n.lineno.get());
  nb::object column = nb::borrow(error.value()).attr(n.colno.get());
  refuse_unchained(format(
      "Google robot account JSON (secret '%S') is invalid or missing required fields: the document is not valid "
      "JSON (line %S, column %S)",
      source.secret_name.ptr(), line.ptr(), column.ptr()));
}

nb::object from_file(nb::handle credentials_class, nb::handle raw, const KeySource& source) {
  nb::object path = raw.attr(names().strip.get())();
  try {
    return call_factory(credentials_class, names().from_file, path, source.scopes);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    HandlingException handling(error.value());
    if (error.matches(PyExc_FileNotFoundError)) {
      raise_while_handling(error, PyExc_ValueError,
                           format("Google robot account file not found at path %R. The secret '%S' must be either "
                                  "a valid robot account JSON string or a path to an existing key file.",
                                  path.ptr(), source.secret_name.ptr()),
                           Chain::hidden);
    }
    const FactoryError examined = examine(error);
    report(error, examined,
           format("Failed to load Google robot account credentials from file %R: %S. Ensure the file contains a "
                  "valid robot account key in JSON format.",
                  path.ptr(), examined.reason.ptr()));
  }
}

}  // namespace

void init_credentials() {
  Names& n = names();
  n.json_loads = Immortal(import_attr("json", "loads"));
  n.json_decode_error = Immortal(import_attr("json", "JSONDecodeError"));
  n.json_detect_encoding = Immortal(import_attr("json", "detect_encoding"));
  n.decode = interned("decode");
  n.surrogatepass = interned("surrogatepass");
  n.get_secret = interned("get_secret");
  n.strip = interned("strip");
  n.from_info = interned("from_service_account_info");
  n.from_file = interned("from_service_account_file");
  n.scopes = interned("scopes");
  n.lineno = interned("lineno");
  n.colno = interned("colno");
}

nb::object build_credentials(const KeySource& source) {
  const Names& n = names();
  nb::object credentials_class = account_credentials_class();
  nb::object raw = source.secret_provider.attr(n.get_secret.get())(source.secret_name);
  nb::object document;
  bool is_path = false;
  try {
    document = n.json_loads.object()(raw);
  } catch (nb::python_error& error) {
    if (!error.matches(n.json_decode_error.get())) throw;
    if (looks_like_document(raw)) refuse_unparsable_document(error, source);
    is_path = true;
  }
  if (is_path) return from_file(credentials_class, raw, source);
  return from_document(credentials_class, document, source);
}

}  // namespace qb::robot_account
