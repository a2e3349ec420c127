// Comparison of secrets whose timing must not tell how much of them matched.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// True when the two byte strings are equal. The time taken depends only on
// their lengths, never on where they first differ.
bool constant_time_equal(std::string_view left, std::string_view right);

// True when two texts are equal, compared over their UTF-8 encodings in
// constant time. Lone surrogates are encoded as themselves ("surrogatepass"),
// which keeps the encoding one-to-one, so any text can be compared.
bool constant_time_text_equal(nb::handle left, nb::handle right);

}  // namespace qb
