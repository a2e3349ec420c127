/*
 * Turns an input model into the parts of a request in two stages. split_params_by_location sorts
 * the dumped fields into path, query and header maps of wire name to (value, style, explode), and
 * sets the body apart with its media type. apply_path_template, build_query_pairs and
 * build_headers then each walk one map through for_each_parameter and serialise its values with
 * encode_param_value. Only path values are percent-encoded here; query and header texts leave
 * unquoted. The filled path is checked for dot segments before it is returned.
 */
#include "rest/parameters.hpp"

#include <string>
#include <vector>

#include "core/attributes.hpp"
#include "core/dict_items.hpp"
#include "core/dicts.hpp"
#include "core/python.hpp"
#include "rest/dot_segments.hpp"
#include "rest/names.hpp"

namespace qb::rest {

namespace {

bool is_text(nb::handle value, const Immortal& expected) {
  return PyUnicode_Check(value.ptr()) && nb::borrow<nb::str>(value).equal(expected.get());
}

// None or "" count as absent.
bool absent(nb::handle value) {
  return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// dict.get(key): None when absent.
nb::object get_or_none(nb::handle dict, const Immortal& key) {
  nb::object value = dict_get(dict, key);
  return value.is_valid() ? value : nb::none();
}

void store(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// format(value, ""), as an f-string field renders it.
nb::str formatted(nb::handle value) {
  PyObject* text = PyObject_Format(value.ptr(), nullptr);
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

nb::str join(nb::handle separator, nb::handle texts) {
  PyObject* joined = PyUnicode_Join(separator.ptr(), texts.ptr());
  if (!joined) throw nb::python_error();
  return nb::steal<nb::str>(joined);
}

// A str is iterable too, but it must stay one text instead of being joined character by character.
bool is_sequence(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

nb::list item_texts(nb::handle sequence) {
  nb::list texts = new_list();
  for (nb::handle item : sequence) texts.append(to_str(item));
  return texts;
}

// Key and value of each entry as separate elements (explode false), or each
// entry as key=value (explode true), joined with ",".
nb::str joined_mapping(nb::handle mapping, bool key_equals_value) {
  nb::list parts = new_list();
  for_each_item(mapping, [&](nb::object key, nb::object value) {
    nb::str key_text = formatted(key);
    nb::str value_text = formatted(value);
    // With {"a": 1, "b": 2}, true gives "a=1,b=2" and false gives "a,1,b,2".
    if (key_equals_value) {
      parts.append(format("%U=%U", key_text.ptr(), value_text.ptr()));
    } else {
      parts.append(key_text);
      parts.append(value_text);
    }
  });
  return join(nb::str(","), parts);
}

// The style to use: `style` or the location's default; anything else than
// `supported` is refused.
void check_style(nb::handle style, const Immortal& supported, const char* location) {
  if (absent(style) || is_text(style, supported)) return;
  nb::object message = format("unsupported %s style: %S", location, style.ptr());
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw nb::python_error();
}

// None means the flag was not given, so the location's default applies; an explicit false is kept.
bool explode_flag(nb::handle explode, bool fallback) { return explode.is_none() ? fallback : truthy(explode); }

// A map entry's (value, style, explode).
struct Triple {
  nb::object value, style, explode;
};

Triple unpack(nb::handle entry) {
  nb::object items = nb::steal(PySequence_Fast(entry.ptr(), "cannot unpack non-iterable object"));
  if (!items) throw nb::python_error();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
  if (size != 3) {
    PyErr_Format(PyExc_ValueError, size < 3 ? "not enough values to unpack (expected 3, got %zd)"
                                            : "too many values to unpack (expected 3)", size);
    throw nb::python_error();
  }
  // The array belongs to `items`, which dies on return, so each element gets its own reference
  // here.
  PyObject** raw = PySequence_Fast_ITEMS(items.ptr());
  return {nb::borrow(raw[0]), nb::borrow(raw[1]), nb::borrow(raw[2])};
}

// Visits the entries in map order. The name is borrowed from `pair` and lasts only for the call,
// so a body that keeps it must take its own reference.
template <typename Body>
void for_each_parameter(nb::handle parameters, Body&& body) {
  nb::object entries = parameters.attr(names().items.get())();
  for (nb::handle entry : entries) {
    nb::object pair = nb::steal(PySequence_Tuple(entry.ptr()));
    if (!pair) throw nb::python_error();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) throw nb::value_error("a parameter map entry must be (name, triple)");
    body(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)), unpack(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
}

// Dots pass unchanged, which is why apply_path_template has to check for dot segments after
// quoting.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

}  // namespace

nb::str quote_all(nb::handle text) {
  PyObject* s = text.ptr();
  // Text beyond ASCII must become UTF-8 bytes first, which Python's quote does. An ASCII str holds
  // one byte per character, so the loop below can read it directly.
  if (!PyUnicode_Check(s) || !PyUnicode_IS_ASCII(s)) {
    return nb::borrow<nb::str>(names().quote.get()(text, nb::arg("safe") = ""));
  }
  const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(s));
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string quoted;
  quoted.reserve(static_cast<size_t>(length) * 3);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    if (unreserved(c)) {
      quoted.push_back(static_cast<char>(c));
    } else {
      quoted.push_back('%');
      // High four bits first: "/" is 0x2F, so it gives "2", then "F", and is written as "%2F".
      quoted.push_back(hex[c >> 4]);
      quoted.push_back(hex[c & 0xF]);
    }
  }
  return nb::str(quoted.data(), quoted.size());
}

// Reads the fields from the model's class. A callable json_schema_extra is not called and counts
// as no metadata. A dict is returned as it is, not copied, so callers must not change it.
nb::object field_extra(nb::handle model, nb::handle name) {
  const Names& n = names();
  nb::object fields = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr()))).attr(n.model_fields.get());
  nb::object entry = fields.attr(n.get.get())(name);
  if (entry.is_none()) return new_dict();
  nb::object extra = entry.attr(n.json_schema_extra.get());
  if (PyCallable_Check(extra.ptr()) || !PyDict_Check(extra.ptr())) return new_dict();
  return extra;
}

nb::tuple split_params_by_location(nb::handle params) {
  const Names& n = names();
  nb::dict path = new_dict(), query = new_dict(), header = new_dict();
  nb::object body = nb::none();
  nb::object media_type = nb::none();

  // The keys must be the Python field names, since field_extra looks them up in model_fields; an
  // alias would find no metadata and the field would be dropped. Fields that are None are left out
  // of the request.
  nb::object dumped = params.attr(n.model_dump.get())(nb::arg("by_alias") = false, nb::arg("exclude_none") = true);
  for_each_item(dumped, [&](nb::object name, nb::object value) {
    if (is_text(name, n.action)) return;
    nb::object extra = field_extra(params, name);
    nb::object location = get_or_none(extra, n.qb_in);
    nb::object wire = get_or_none(extra, n.qb_wire_name);
    if (absent(wire)) wire = nb::borrow(name);
    nb::tuple triple = nb::make_tuple(value, get_or_none(extra, n.qb_style), get_or_none(extra, n.qb_explode));
    if (is_text(location, n.path)) {
      // Two fields with the same wire name in one location share one entry, and the later value
      // wins.
      store(path, wire, triple);
    } else if (is_text(location, n.query)) {
      store(query, wire, triple);
    } else if (is_text(location, n.header)) {
      store(header, wire, triple);
    } else if (is_text(location, n.body)) {
      // Takes the attribute from the model itself, so a nested model stays a model instead of its
      // dumped dict. A field whose location matches none of these branches is not sent.
      body = getattr_or(params, name, value);
      media_type = get_or_none(extra, n.qb_media_type);
      if (absent(media_type)) media_type = n.application_json.object();
    }
  });
  return nb::make_tuple(path, query, header, body, media_type);
}

nb::object encode_param_value(nb::handle value, nb::handle style, nb::handle explode, nb::handle location) {
  const Names& n = names();
  if (is_text(location, n.path)) {
    check_style(style, n.simple, "path");
    const bool exploded = explode_flag(explode, false);
    nb::str text;
    if (is_sequence(value)) {
      text = join(nb::str(","), item_texts(value));
    } else if (PyDict_Check(value.ptr())) {
      text = joined_mapping(value, exploded);
    } else {
      text = to_str(value);
    }
    // Quoting comes last, so a "/" inside a value becomes "%2F" and cannot start a new path
    // segment.
    return quote_all(text);
  }
  if (is_text(location, n.header)) {
    check_style(style, n.simple, "header");
    if (is_sequence(value)) return join(nb::str(","), item_texts(value));
    return to_str(value);
  }
  // Every location other than path and header is handled as query.
  check_style(style, n.form, "query");
  const bool exploded = explode_flag(explode, true);
  // [1, 2] gives the list "1", "2" when exploded, else the text "1,2". An empty list gives no pair
  // when exploded, but one pair with an empty value otherwise.
  if (is_sequence(value)) {
    if (exploded) return item_texts(value);
    return join(nb::str(","), item_texts(value));
  }
  if (PyDict_Check(value.ptr())) {
    if (!exploded) return joined_mapping(value, false);
    // Each key becomes a query name of its own and the wire name is not sent: {"a": 1} under
    // "filter" gives a=1, where explode false gives filter=a,1.
    nb::list pairs = new_list();
    for_each_item(value, [&](nb::object key, nb::object item) {
      nb::str key_text = to_str(key);
      pairs.append(nb::make_tuple(key_text, to_str(item)));
    });
    return pairs;
  }
  return to_str(value);
}

nb::object apply_path_template(nb::handle path_template, nb::handle path_params) {
  const Names& n = names();
  nb::object path = nb::borrow(path_template);
  std::vector<FilledParameter> filled;
  for_each_parameter(path_params, [&](nb::handle wire, const Triple& triple) {
    nb::object encoded = encode_param_value(triple.value, triple.style, triple.explode, n.path.get());
    nb::object placeholder = nb::steal(PyUnicode_Concat(nb::str("{").ptr(), wire.ptr()));
    if (!placeholder) throw nb::python_error();
    placeholder = nb::steal(PyUnicode_Concat(placeholder.ptr(), nb::str("}").ptr()));
    if (!placeholder) throw nb::python_error();
    // Replaces every occurrence; a placeholder the template lacks changes nothing. Quoting turns
    // "{" into "%7B", so a filled value cannot bring in a placeholder for a later parameter.
    PyObject* replaced = PyUnicode_Replace(path.ptr(), placeholder.ptr(), encoded.ptr(), -1);
    if (!replaced) throw nb::python_error();
    path = nb::steal(replaced);
    // The records must keep the order of the replacements, because the dot segment check replays
    // them on the template.
    filled.push_back(FilledParameter{nb::borrow(wire), std::move(placeholder), std::move(encoded)});
  });
  // A segment is judged as a whole first, so that its refusal names every
  // parameter filled into it.
  refuse_filled_dot_segments(path_template, filled, path);
  // Also catches a dot value inside a longer segment: ".." in /files/{id}.pdf gives /files/...pdf,
  // which passes the segment check but is refused here.
  for (const FilledParameter& parameter : filled) refuse_dot_value(parameter.wire, parameter.encoded);
  return path;
}

nb::list build_query_pairs(nb::handle query_params) {
  const Names& n = names();
  nb::list pairs = new_list();
  for_each_parameter(query_params, [&](nb::handle wire, const Triple& triple) {
    nb::object encoded = encode_param_value(triple.value, triple.style, triple.explode, n.query.get());
    // The result's type decides: a text makes one pair, a list one pair per element. Tuples in the
    // list carry their own name, while plain texts repeat the wire name, so ids=[1, 2] gives
    // ("ids", "1") and ("ids", "2").
    if (!PyList_Check(encoded.ptr())) {
      pairs.append(nb::make_tuple(wire, to_str(encoded)));
      return;
    }
    for (nb::handle element : encoded) {
      if (PyTuple_Check(element.ptr())) {
        pairs.append(nb::make_tuple(to_str(element[0]), to_str(element[1])));
      } else {
        pairs.append(nb::make_tuple(wire, to_str(element)));
      }
    }
  });
  return pairs;
}

nb::dict build_headers(nb::handle header_params) {
  const Names& n = names();
  nb::dict headers = new_dict();
  for_each_parameter(header_params, [&](nb::handle wire, const Triple& triple) {
    // Names are stored exactly as spelled, so two that differ only in case stay separate entries.
    store(headers, wire, to_str(encode_param_value(triple.value, triple.style, triple.explode, n.header.get())));
  });
  return headers;
}

}  // namespace qb::rest
