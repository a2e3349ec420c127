#include "egress_safety/dialled_name.hpp"

#include "core/chaining.hpp"
#include "core/python.hpp"
#include "egress_safety/names.hpp"

namespace qb::egress_safety {

namespace {

// idna.encode and idna.IDNAError, imported on the first host that needs
// them: the package costs tens of milliseconds to import, and most
// processes never meet a host that is not ASCII.
struct Idna {
  Immortal encode;
  Immortal error;
};

const Idna& idna() {
  static Idna cached;
  if (!cached.encode) {
    nb::object encode = import_attr("idna", "encode");
    nb::object error = import_attr("idna", "IDNAError");
    // The import may have let another thread fill it in meanwhile.
    if (!cached.encode) {
      cached.error = Immortal(error);
      cached.encode = Immortal(encode);
    }
  }
  return cached;
}

bool has_colon(nb::handle text) {
  const Py_ssize_t found = PyUnicode_FindChar(text.ptr(), ':', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (found == -2) throw nb::python_error();
  return found >= 0;
}

}  // namespace

nb::str dialled_name(nb::str host) {
  if (PyUnicode_IS_ASCII(host.ptr()) || has_colon(host)) return host;
  const Idna& codec = idna();
  nb::object encoded;
  try {
    encoded = codec.encode.get()(host);
  } catch (nb::python_error& error) {
    if (!error.matches(codec.error.get())) throw;
    raise_while_handling(error, names().blocked_error.get(), nb::str(kNotIdnaHost), Chain::context);
  }
  if (!PyBytes_Check(encoded.ptr())) {
    PyErr_Format(PyExc_TypeError, "idna.encode returned %.200s, not bytes", Py_TYPE(encoded.ptr())->tp_name);
    throw nb::python_error();
  }
  PyObject* text = PyUnicode_DecodeASCII(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), nullptr);
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

}  // namespace qb::egress_safety
