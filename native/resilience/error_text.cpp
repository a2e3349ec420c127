/*
 * Cuts the URLs in a text down to what a log record may show. One forward scan finds each "://",
 * walks back for a scheme and ahead to the URL's end, and copies to a buffer only the stretches
 * that stay. Text reads the string's characters in place, and the buffer becomes a new string only
 * when a URL lost something.
 */
#include "resilience/error_text.hpp"

#include <vector>

#include "core/python.hpp"

namespace qb::resilience {

namespace {

bool is_ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(Py_UCS4 c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool ends_url(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) || c == '\'' || c == '"'; }

// A view that holds no reference: the string must outlive it, and must be a str, since the access
// macros do not check.
class Text {
 public:
  explicit Text(PyObject* text)
      : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), length_(PyUnicode_GET_LENGTH(text)) {}
  Py_UCS4 operator[](Py_ssize_t index) const { return PyUnicode_READ(kind_, data_, index); }
  Py_ssize_t size() const { return length_; }

  // The first "://" at or after `from`, or -1.
  Py_ssize_t find_separator(Py_ssize_t from) const {
    for (Py_ssize_t i = from; i + 2 < length_; ++i) {
      if ((*this)[i] == ':' && (*this)[i + 1] == '/' && (*this)[i + 2] == '/') return i;
    }
    return -1;
  }

  void copy(Py_ssize_t begin, Py_ssize_t end, std::vector<Py_UCS4>& out) const {
    for (Py_ssize_t i = begin; i < end; ++i) out.push_back((*this)[i]);
  }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t length_;
};

}  // namespace

nb::str reduce_urls(nb::handle text) {
  const Text s(text.ptr());
  std::vector<Py_UCS4> out;
  Py_ssize_t copied = 0;  // s[:copied] is in `out` already
  Py_ssize_t search = 0;  // where the next URL may start
  bool changed = false;
  for (Py_ssize_t separator; (separator = s.find_separator(search)) >= 0;) {
    Py_ssize_t scheme = separator;
    while (scheme > search && is_scheme_char(s[scheme - 1])) --scheme;
    while (scheme < separator && !is_ascii_letter(s[scheme])) ++scheme;
    if (scheme == separator) {
      search = separator + 1;
      continue;
    }
    const Py_ssize_t body = separator + 3;
    Py_ssize_t end = body;
    while (end < s.size() && !ends_url(s[end])) ++end;
    Py_ssize_t authority_end = body;
    while (authority_end < end && s[authority_end] != '/' && s[authority_end] != '?' && s[authority_end] != '#') {
      ++authority_end;
    }
    // The last "@" wins: in "u@v@h" the host starts at "h".
    Py_ssize_t host = body;
    for (Py_ssize_t i = body; i < authority_end; ++i) {
      if (s[i] == '@') host = i + 1;
    }
    Py_ssize_t cut = authority_end;
    while (cut < end && s[cut] != '?' && s[cut] != '#') ++cut;
    if (host != body || cut != end) {
      s.copy(copied, body, out);
      s.copy(host, cut, out);
      copied = end;
      changed = true;
    }
    search = end;
  }
  if (!changed) return nb::borrow<nb::str>(text);
  s.copy(copied, s.size(), out);
  PyObject* reduced = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
  if (!reduced) throw nb::python_error();
  return nb::steal<nb::str>(reduced);
}

nb::str error_text_for_log(nb::handle error) { return reduce_urls(to_str(error)); }

}  // namespace qb::resilience
