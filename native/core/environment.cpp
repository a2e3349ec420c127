#include "core/environment.hpp"

#include "core/dicts.hpp"
#include "core/python.hpp"

namespace qb {

namespace {

struct StockEnviron {
  Immortal os_dict;
  Immortal environ_name;
  Immortal get_name;
  Immortal data_name;
  Immortal encodekey_name;
  Immortal decodevalue_name;
  Immortal environ_type;  // os._Environ
  Immortal mapping_get;   // collections.abc.Mapping.get
  Immortal getitem;       // os._Environ.__getitem__ as the os module defines it
  // The class's version tag when it was last found stock: CPython changes it
  // whenever the class or any base (Mapping included) has an attribute set or
  // deleted, so an unchanged tag means an unchanged class.
  unsigned int version = 0;
  Immortal reads;  // dict: name -> the last read of it (see CachedRead)
};

// The function itself when it is the one the standard library defines under
// that name, else nothing: the first read may come while an application or a
// test has replaced it, and a replacement must never pass for the original.
// Its globals must be those of the defining module: functools.wraps gives a
// wrapper the original's module and qualified name, never its globals.
Immortal standard_function(nb::object function, nb::handle defining_module, const char* qualname) {
  if (!PyFunction_Check(function.ptr())) return Immortal();
  PyObject* name = reinterpret_cast<PyFunctionObject*>(function.ptr())->func_qualname;
  if (PyFunction_GET_GLOBALS(function.ptr()) != PyModule_GetDict(defining_module.ptr()) || name == nullptr ||
      !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, qualname) != 0)
    return Immortal();
  return Immortal(std::move(function));
}

StockEnviron build_stock() {
  StockEnviron found;
  nb::module_ os = nb::module_::import_("os");
  found.os_dict = Immortal(nb::borrow(PyModule_GetDict(os.ptr())));
  found.environ_name = interned("environ");
  found.get_name = interned("get");
  found.data_name = interned("_data");
  found.encodekey_name = interned("encodekey");
  found.decodevalue_name = interned("decodevalue");
  nb::object environ_type = os.attr("_Environ");
  found.getitem = standard_function(environ_type.attr("__dict__")["__getitem__"], os, "_Environ.__getitem__");
  found.environ_type = Immortal(std::move(environ_type));
  // collections.abc re-exports Mapping from _collections_abc, where get is defined.
  found.mapping_get = standard_function(nb::module_::import_("collections.abc").attr("Mapping").attr("get"),
                                        nb::module_::import_("_collections_abc"), "Mapping.get");
  return found;
}

// Built on first use under the GIL, without a C++ static guard: the imports
// may release the GIL, and a second thread must then not block on a C++
// lock while holding it. Two threads may both build; the first one wins.
StockEnviron& stock() {
  static StockEnviron* instance = nullptr;
  if (!instance) {
    auto* built = new StockEnviron(build_stock());
    if (!instance) instance = built;
    else delete built;  // its Immortal references are simply never released
  }
  return *instance;
}

// Whether _Environ still reads through encodekey/_data/decodevalue with
// Mapping's own get. Checked again only when the class's version tag moved.
bool environ_class_is_stock(StockEnviron& s) {
  auto* type = reinterpret_cast<PyTypeObject*>(s.environ_type.ptr());
  if (s.version != 0 && type->tp_version_tag == s.version) return true;
  if (!s.getitem || !s.mapping_get) return false;
  nb::handle cls = s.environ_type.get();
  const bool stock_methods = cls.attr("get").is(s.mapping_get.get()) && cls.attr("__getitem__").is(s.getitem.get());
  const bool plain_fields =
      !nb::hasattr(cls, "_data") && !nb::hasattr(cls, "encodekey") && !nb::hasattr(cls, "decodevalue");
  // The lookups above give the class a valid tag again.
  s.version = stock_methods && plain_fields ? type->tp_version_tag : 0;
  return s.version != 0;
}

// The value as text; a replaced os.environ may hold anything, and callers
// read the answer as a str.
std::optional<nb::str> answer(PyObject* value) {
  if (!value) throw nb::python_error();
  nb::object owned = nb::steal(value);
  if (value == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "environment value must be str, not %.200s", Py_TYPE(value)->tp_name);
    throw nb::python_error();
  }
  return nb::borrow<nb::str>(owned);
}

// A KeyError from encodekey or decodevalue ends in Mapping.get's except
// clause too: the variable reads as unset.
std::optional<nb::str> missing_if_key_error() {
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
  PyErr_Clear();
  return std::nullopt;
}

// The last read of each variable: os.environ's encode and decode are Python
// calls (most of a read's cost), and their answers only change when the
// stored bytes do. An entry is (encodekey, decodevalue, key, raw, value):
// it holds the raw bytes object it was decoded from, so an identical object
// in _data is the unchanged value; os.environ stores a new one on each set.
struct CachedRead {
  nb::object key;    // encodekey(name), when the entry was made with this encodekey
  nb::object raw;    // the bytes the value was decoded from, with this decodevalue
  nb::object value;
};

// Distinct names read: far fewer in practice; past this the cache starts over.
constexpr Py_ssize_t kMaxCachedNames = 256;

PyObject* read_cache(StockEnviron& s) {
  if (!s.reads) s.reads = Immortal(new_dict());
  return s.reads.ptr();
}

CachedRead cached_read(StockEnviron& s, nb::handle name, nb::handle encode, nb::handle decode) {
  // Only exact str names: a subclass's __hash__ or __eq__ would run here.
  if (!PyUnicode_CheckExact(name.ptr())) return {};
  nb::object held = dict_get(read_cache(s), name);
  if (!held.is_valid()) return {};
  PyObject* entry = held.ptr();
  if (PyTuple_GET_ITEM(entry, 0) != encode.ptr()) return {};
  CachedRead found{nb::borrow(PyTuple_GET_ITEM(entry, 2)), {}, {}};
  if (PyTuple_GET_ITEM(entry, 1) == decode.ptr()) {
    found.raw = nb::borrow(PyTuple_GET_ITEM(entry, 3));
    found.value = nb::borrow(PyTuple_GET_ITEM(entry, 4));
  }
  return found;
}

void remember_read(StockEnviron& s, nb::handle name, nb::handle encode, nb::handle decode, nb::handle key,
                   nb::handle raw, nb::handle value) {
  if (!PyUnicode_CheckExact(name.ptr())) return;
  PyObject* cache = read_cache(s);
  if (PyDict_GET_SIZE(cache) >= kMaxCachedNames) PyDict_Clear(cache);
  nb::object entry = nb::make_tuple(encode, decode, key, raw, value);
  if (PyDict_SetItem(cache, name.ptr(), entry.ptr()) < 0) throw nb::python_error();
}

}  // namespace

std::optional<nb::str> env_get(nb::handle name) {
  StockEnviron& s = stock();
  nb::object env = dict_get(s.os_dict.get(), s.environ_name);
  if (!env.is_valid()) {
    PyErr_SetString(PyExc_AttributeError, "module 'os' has no attribute 'environ'");
    throw nb::python_error();
  }
  nb::object fields;
  if (Py_TYPE(env.ptr()) == reinterpret_cast<PyTypeObject*>(s.environ_type.ptr()) && environ_class_is_stock(s)) {
    fields = nb::steal(PyObject_GenericGetDict(env.ptr(), nullptr));
    if (!fields.is_valid()) throw nb::python_error();
  }
  // Strong references: the callables below may run any code.
  nb::object data_map, encode, decode;
  if (fields.is_valid()) {
    data_map = dict_get(fields, s.data_name);
    if (data_map.is_valid()) encode = dict_get(fields, s.encodekey_name);
    if (encode.is_valid()) decode = dict_get(fields, s.decodevalue_name);
  }
  const bool stock_path = decode.is_valid() && PyDict_CheckExact(data_map.ptr()) && !dict_contains(fields, s.get_name);
  if (!stock_path) return answer(PyObject_CallMethodOneArg(env.ptr(), s.get_name.ptr(), name.ptr()));

  CachedRead cached = cached_read(s, name, encode, decode);
  nb::object key = cached.key;
  if (!key.is_valid()) {
    key = nb::steal(PyObject_CallOneArg(encode.ptr(), name.ptr()));
    if (!key.is_valid()) return missing_if_key_error();
  }
  nb::object raw_value = dict_get(data_map, key);
  if (!raw_value.is_valid()) return std::nullopt;
  if (cached.raw.is_valid() && cached.raw.is(raw_value)) return nb::borrow<nb::str>(cached.value);
  PyObject* value = PyObject_CallOneArg(decode.ptr(), raw_value.ptr());
  if (!value) return missing_if_key_error();
  std::optional<nb::str> text = answer(value);
  if (text) remember_read(s, name, encode, decode, key, raw_value, *text);
  return text;
}

std::optional<nb::str> env_get(const char* name) { return env_get(nb::str(name)); }

bool flag_is_true(nb::handle text, std::initializer_list<const char*> true_values) {
  nb::str folded = lower(strip(text));
  for (const char* candidate : true_values) {
    if (PyUnicode_CompareWithASCIIString(folded.ptr(), candidate) == 0) return true;
  }
  return false;
}

bool env_flag(const char* name, std::initializer_list<const char*> true_values) {
  std::optional<nb::str> value = env_get(name);
  return value && flag_is_true(*value, true_values);
}

}  // namespace qb
