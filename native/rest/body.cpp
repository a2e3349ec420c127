/*
 * Turns a request body and its media type into the keyword arguments an HTTP client call takes:
 * `json`, `data`, `files` or `content`. encode_request_body reduces the media type to its essence
 * and picks the JSON, form, multipart or raw encoder from it. Models are dumped to plain data
 * first. In multipart and raw bodies, strings that look like padded base64 are sent as the bytes
 * they decode to.
 */
#include "rest/body.hpp"

#include <optional>

#include "core/dict_items.hpp"
#include "core/python.hpp"
#include "rest/names.hpp"

namespace qb::rest {

namespace {

bool is_model(nb::handle value) {
  const int result = PyObject_IsInstance(value.ptr(), names().base_model.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// JSON mode turns values such as datetimes into JSON types; the other mode keeps Python objects,
// so bytes stay bytes for the multipart encoder. Either way fields go out under their aliases and
// those that are None are dropped.
nb::object dump(nb::handle model, bool json_mode) {
  const Names& n = names();
  if (json_mode) {
    return model.attr(n.model_dump.get())(nb::arg("mode") = "json", nb::arg("by_alias") = true,
                                          nb::arg("exclude_none") = true);
  }
  return model.attr(n.model_dump.get())(nb::arg("by_alias") = true, nb::arg("exclude_none") = true);
}

bool starts_with(nb::handle text, const char* prefix) {
  // The last argument chooses the end to compare: -1 for the start of the text, +1 for its tail.
  const Py_ssize_t match = PyUnicode_Tailmatch(text.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (match < 0) throw nb::python_error();
  return match == 1;
}

bool ends_with(nb::handle text, const char* suffix) {
  const Py_ssize_t match = PyUnicode_Tailmatch(text.ptr(), nb::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, +1);
  if (match < 0) throw nb::python_error();
  return match == 1;
}

bool is_bytes_like(nb::handle value) { return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()); }

// A bytes object comes back as itself. A bytearray is copied, so changing it later does not alter
// the request.
nb::bytes as_bytes(nb::handle value) {
  if (PyBytes_Check(value.ptr())) return nb::borrow<nb::bytes>(value);
  PyObject* copy = PyBytes_FromObject(value.ptr());
  if (!copy) throw nb::python_error();
  return nb::steal<nb::bytes>(copy);
}

// Text with a lone surrogate has no UTF-8 form, and the encoding error goes to the caller.
nb::bytes utf8(nb::handle text) {
  PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
  if (!encoded) throw nb::python_error();
  return nb::steal<nb::bytes>(encoded);
}

// base64.b64decode(text, validate=False), or nothing when it fails.
std::optional<nb::object> try_b64decode(nb::handle text) {
  try {
    return names().b64decode.get()(text, nb::arg("validate") = false);
  } catch (nb::python_error& error) {
    // KeyboardInterrupt and other non-Exceptions pass through; only ordinary decoding errors mean
    // "not base64".
    if (!error.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// Raw text content: decoded when it looks like base64, else its UTF-8 bytes.
nb::bytes text_content(nb::handle text) {
  if (looks_base64(text)) {
    if (std::optional<nb::object> decoded = try_b64decode(text)) return nb::borrow<nb::bytes>(*decoded);
  }
  return utf8(text);
}

nb::dict single(const Immortal& key, nb::handle value) {
  nb::dict result = new_dict();
  result[key.get()] = value;
  return result;
}

// Keys and values go through str(): True becomes "True" and a nested list its Python text. None in
// a plain dict becomes "None", whereas a model's None fields are gone before this. The keys 1 and
// "1" end up as one field.
nb::dict form_body(nb::handle body) {
  nb::object jsonable = body_to_jsonable(body);
  if (!PyDict_Check(jsonable.ptr())) throw nb::value_error("form-urlencoded body must be an object");
  nb::dict fields = new_dict();
  for_each_item(jsonable, [&](nb::object key, nb::object value) {
    nb::str key_text = to_str(key);
    fields[key_text] = to_str(value);
  });
  return single(names().data, fields);
}

nb::dict multipart_body(nb::handle body) {
  const Names& n = names();
  nb::object jsonable = body_to_jsonable(body);
  if (!PyDict_Check(jsonable.ptr())) throw nb::value_error("multipart body must be an object");
  nb::dict fields = new_dict();
  nb::list files = new_list();
  for_each_item(jsonable, [&](nb::object key, nb::object value) {
    if (PyUnicode_Check(value.ptr()) && looks_base64(value)) {
      if (std::optional<nb::object> decoded = try_b64decode(value)) {
        // The field name serves as the file name too, for lack of another. A string that fails to
        // decode falls through and is sent as a plain field.
        files.append(nb::make_tuple(key, nb::make_tuple(key, *decoded)));
        return;
      }
    }
    if (is_bytes_like(value)) {
      files.append(nb::make_tuple(key, nb::make_tuple(key, as_bytes(value))));
    } else {
      fields[key] = PyUnicode_Check(value.ptr()) ? value : nb::object(to_str(value));
    }
  });
  nb::dict result = new_dict();
  if (files.size() == 0 && fields.size() > 0) {
    // The HTTP client sends a form without files URL-encoded; text-only parts
    // (no file name, no content type) keep the body multipart/form-data.
    for (auto [key, value] : fields) files.append(nb::make_tuple(key, nb::make_tuple(nb::none(), value)));
    result[n.files.get()] = files;
    return result;
  }
  // An empty object sets neither key, so the result is an empty dict.
  if (fields.size() > 0) result[n.data.get()] = fields;
  if (files.size() > 0) result[n.files.get()] = files;
  return result;
}

nb::dict raw_body(nb::handle body) {
  const Names& n = names();
  if (is_bytes_like(body)) return single(n.content, as_bytes(body));
  if (PyUnicode_Check(body.ptr())) return single(n.content, text_content(body));
  if (is_model(body)) {
    nb::object dumped = dump(body, false);
    // The count is taken after None fields were dropped, so a model with two fields, one of them
    // None, still qualifies. {"text": "hello"} is sent as hello, without the key.
    if (PyDict_Check(dumped.ptr()) && PyDict_GET_SIZE(dumped.ptr()) == 1) {
      Py_ssize_t position = 0;
      PyObject* key;
      PyObject* entry;
      PyDict_Next(dumped.ptr(), &position, &key, &entry);
      // PyDict_Next lends its references, so the value gets one of its own.
      nb::object value = nb::borrow(entry);
      if (PyUnicode_Check(value.ptr())) return single(n.content, text_content(value));
    }
    // This is Python's text of the dict, such as {'a': 1}, not JSON.
    return single(n.content, utf8(to_str(dumped)));
  }
  return single(n.content, utf8(to_str(body)));
}

}  // namespace

// "Text/HTML ; charset=utf-8" gives "text/html": the strip removes the blank that may stand before
// the semicolon.
nb::str media_type_essence(nb::handle media_type) {
  nb::str folded = lower(media_type);
  const Py_ssize_t semicolon = PyUnicode_FindChar(folded.ptr(), ';', 0, PY_SSIZE_T_MAX, 1);
  // -2 reports an error, while -1 only means there is no semicolon.
  if (semicolon == -2) throw nb::python_error();
  if (semicolon >= 0) {
    folded = nb::steal<nb::str>(PyUnicode_Substring(folded.ptr(), 0, semicolon));
    if (!folded) throw nb::python_error();
  }
  return strip(folded);
}

// A guess from the shape alone; `value` must be a str, as the macros do not check. 46 bytes encode
// to 64 characters ending in "==" and pass. 48 bytes also encode to 64 characters but without
// padding, so they are taken for ordinary text.
bool looks_base64(nb::handle value) {
  PyObject* s = value.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  if (length < 64 || length % 4 != 0) return false;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  bool padded = false;
  // A look at the last three characters spares unpadded text the full scan; the length test above
  // keeps the index in range.
  for (Py_ssize_t i = length - 3; i < length; ++i) padded |= PyUnicode_READ(kind, data, i) == '=';
  if (!padded) return false;
  // re.fullmatch("[A-Za-z0-9+/]+={0,2}", value)
  Py_ssize_t i = 0;
  for (; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (!alphabet) break;
  }
  if (i == 0) return false;
  // `i` stands at the first character outside the alphabet, and from there at most two "=" may
  // follow. A tail of "=c" gets past the padding test but is refused by the loop below.
  const Py_ssize_t padding = length - i;
  if (padding > 2) return false;
  for (; i < length; ++i) {
    if (PyUnicode_READ(kind, data, i) != '=') return false;
  }
  return true;
}

nb::object body_to_jsonable(nb::handle body) {
  if (is_model(body)) return dump(body, false);
  return nb::borrow(body);
}

nb::dict encode_request_body(nb::handle body, nb::handle media_type) {
  const Names& n = names();
  // No body gives no arguments, whatever the media type says.
  if (body.is_none()) return new_dict();
  nb::handle effective = media_type;
  // A missing or empty media type counts as JSON.
  if (media_type.is_none() || !truthy(media_type)) effective = n.application_json.get();
  nb::str essence = media_type_essence(effective);
  // The suffix test also takes in types such as application/problem+json. Anything that is not a
  // model is handed over as it is, for the client to serialize.
  if (essence.equal(n.application_json.get()) || ends_with(essence, "+json")) {
    return single(n.json, is_model(body) ? dump(body, true) : nb::borrow(body));
  }
  if (essence.equal(nb::str("application/x-www-form-urlencoded"))) return form_body(body);
  if (starts_with(essence, "multipart/")) return multipart_body(body);
  return raw_body(body);
}

}  // namespace qb::rest
