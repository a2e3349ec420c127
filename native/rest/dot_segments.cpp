#include "rest/dot_segments.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/python.hpp"

namespace qb::rest {

namespace {

constexpr const char* kDotSegment = "a dot segment would change the request's path";

bool is_dot_segment(Py_ssize_t length, bool only_dots) { return (length == 1 || length == 2) && only_dots; }

// Whether any segment of the path part of `path` is "." or "..": the common
// answer is no, and then nothing more is done.
bool has_dot_segment(nb::handle path) {
  PyObject* s = path.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  Py_ssize_t segment_length = 0;
  bool only_dots = true;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '?' || c == '#') break;
    if (c == '/') {
      if (is_dot_segment(segment_length, only_dots)) return true;
      segment_length = 0;
      only_dots = true;
    } else {
      ++segment_length;
      only_dots = only_dots && c == '.';
    }
  }
  return is_dot_segment(segment_length, only_dots);
}

// Where each code point of a filled path came from. A filled value leaves a
// cell for each of its code points, and an empty value one cell that holds
// no code point, so that the segment it was filled into still knows of it.
struct Cell {
  int origin;     // index into the substitutions, or -1 for template text
  bool holds_char;
};

constexpr int kTemplate = -1;

Py_ssize_t find(nb::handle text, nb::handle part, Py_ssize_t start) {
  const Py_ssize_t found = PyUnicode_Find(text.ptr(), part.ptr(), start, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (found == -2) raise_pending();
  return found;
}

// Replays the substitutions on the template, as the fill made them (every
// occurrence, left to right, without overlap: str.replace), keeping the
// origin of every code point.
std::vector<Cell> origins_of(nb::handle path_template, const std::vector<FilledParameter>& filled) {
  std::vector<Cell> cells(static_cast<size_t>(PyUnicode_GET_LENGTH(path_template.ptr())), Cell{kTemplate, true});
  nb::object text = nb::borrow(path_template);
  for (size_t index = 0; index < filled.size(); ++index) {
    const FilledParameter& parameter = filled[index];
    const int origin = static_cast<int>(index);
    const Py_ssize_t placeholder_length = PyUnicode_GET_LENGTH(parameter.placeholder.ptr());
    const size_t encoded_length = static_cast<size_t>(PyUnicode_GET_LENGTH(parameter.encoded.ptr()));
    Py_ssize_t found = find(text, parameter.placeholder, 0);
    if (found < 0) continue;  // this substitution changed nothing
    std::vector<Cell> next;
    next.reserve(cells.size());
    Py_ssize_t position = 0;  // of the next code point in `text`
    for (size_t c = 0; c < cells.size();) {
      if (found >= 0 && position == found && cells[c].holds_char) {
        // The placeholder's code points go, and with them any empty value
        // that had been filled in between them.
        for (Py_ssize_t left = placeholder_length; left > 0; ++c) {
          if (cells[c].holds_char) {
            --left;
            ++position;
          }
        }
        if (encoded_length == 0) {
          next.push_back(Cell{origin, false});
        } else {
          next.insert(next.end(), encoded_length, Cell{origin, true});
        }
        found = find(text, parameter.placeholder, position);
      } else {
        if (cells[c].holds_char) ++position;
        next.push_back(cells[c]);
        ++c;
      }
    }
    cells.swap(next);
    text = checked(PyUnicode_Replace(text.ptr(), parameter.placeholder.ptr(), parameter.encoded.ptr(), -1));
  }
  return cells;
}

[[noreturn]] void refuse_one(nb::handle wire, nb::handle segment) {
  raise(PyExc_ValueError, format("path parameter %R may not be %R: %s", wire.ptr(), segment.ptr(), kDotSegment));
}

[[noreturn]] void refuse(const std::vector<FilledParameter>& filled, const std::vector<int>& origins,
                         const char* segment) {
  if (origins.size() == 1) refuse_one(filled[static_cast<size_t>(origins[0])].wire, nb::str(segment));
  nb::list names = new_list();
  for (int origin : origins) names.append(quoted(filled[static_cast<size_t>(origin)].wire));
  nb::object joined = checked(PyUnicode_Join(nb::str(", ").ptr(), names.ptr()));
  raise(PyExc_ValueError,
        format("path parameters %U may not be %R: %s", joined.ptr(), nb::str(segment).ptr(), kDotSegment));
}

}  // namespace

void refuse_filled_dot_segments(nb::handle path_template, const std::vector<FilledParameter>& filled,
                                nb::handle path) {
  if (filled.empty() || !has_dot_segment(path)) return;
  const std::vector<Cell> cells = origins_of(path_template, filled);

  PyObject* s = path.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t position = 0;
  Py_ssize_t segment_length = 0;
  bool only_dots = true;
  std::vector<int> origins;  // of the segment's filled values, in the order they stand
  auto close_segment = [&] {
    if (is_dot_segment(segment_length, only_dots) && !origins.empty()) {
      refuse(filled, origins, segment_length == 1 ? "." : "..");
    }
    segment_length = 0;
    only_dots = true;
    origins.clear();
  };
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  for (const Cell& cell : cells) {
    if (cell.holds_char) {
      if (position == length) break;  // only if `path` is not the replay's text
      const Py_UCS4 c = PyUnicode_READ(kind, data, position++);
      if (c == '?' || c == '#') break;
      if (c == '/') {
        close_segment();
        continue;
      }
      ++segment_length;
      only_dots = only_dots && c == '.';
    }
    if (cell.origin != kTemplate && std::find(origins.begin(), origins.end(), cell.origin) == origins.end()) {
      origins.push_back(cell.origin);
    }
  }
  close_segment();
}

void refuse_dot_value(nb::handle wire, nb::handle encoded) {
  PyObject* text = encoded.ptr();
  if (!PyUnicode_Check(text)) return;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length < 1 || length > 2) return;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (PyUnicode_READ_CHAR(text, i) != '.') return;
  }
  refuse_one(wire, encoded);
}

}  // namespace qb::rest
