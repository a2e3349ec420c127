// Raising one exception while another is being handled, with the links the
// interpreter would give it.
//
// A C++ catch block is not a Python `except` block: nothing marks the caught
// error as "being handled", so a new exception gets no __context__ from it.
// These helpers set the links explicitly and raise the new exception as is
// (PyErr_SetRaisedException), so an exception that the caller was handling
// further out does not overwrite them.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

enum class Chain {
  context,  // raise type(message)            inside `except handled:`
  cause,    // raise type(message) from handled
  hidden,   // raise type(message) from None   (the handled error stays as the hidden context)
};

// raised.__context__ = handled, as the interpreter links an exception raised
// while another is handled, cutting a link of handled's own context chain
// that leads back to `raised`, so no cycle forms.
void set_context(nb::handle raised, nb::handle handled);

[[noreturn]] void raise_while_handling(nb::python_error& handled, nb::handle type, nb::handle message, Chain chain);

}  // namespace qb
