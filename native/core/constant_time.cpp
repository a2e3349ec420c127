#include "core/constant_time.hpp"

#include <cstddef>
#include <optional>

namespace qb {

bool constant_time_equal(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(left[i]) ^
                                                          static_cast<unsigned char>(right[i])));
  }
  return difference == 0;
}

namespace {

// The UTF-8 bytes of a text. ASCII text is its own encoding; other text uses
// the interpreter's cached UTF-8 form, or, for text holding lone surrogates,
// an encoded copy kept alive in `holder`.
std::string_view utf8_view(nb::handle text, std::optional<nb::object>& holder) {
  PyObject* s = text.ptr();
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) return {data, static_cast<std::size_t>(size)};
  PyErr_Clear();
  PyObject* encoded = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
  if (!encoded) throw nb::python_error();
  holder = nb::steal(encoded);
  return {PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))};
}

}  // namespace

bool constant_time_text_equal(nb::handle left, nb::handle right) {
  std::optional<nb::object> left_holder;
  std::optional<nb::object> right_holder;
  const std::string_view left_bytes = utf8_view(left, left_holder);
  const std::string_view right_bytes = utf8_view(right, right_holder);
  return constant_time_equal(left_bytes, right_bytes);
}

}  // namespace qb
