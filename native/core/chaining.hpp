// Raising one exception while another is being handled, with the links the
// interpreter would give it.
//
// A C++ catch block is not a Python `except` block: nothing marks the caught
// error as "being handled", so a new exception gets no __context__ from it.
// These helpers set the links explicitly and raise the new exception as is
// (PyErr_SetRaisedException), so an exception that the caller was handling
// further out does not overwrite them.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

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

// A coroutine body's `try: ... finally: await cleanup`, in three steps: the
// failure caught in the block, taken as its exception object so that it can
// wait in a Traced across the cleanup's co_awaits (invalid when there is
// none); an error of the cleanup itself linked to it as a finally block
// links it; and the failure raised again once the cleanup is done.
//
//   Traced<> pending = take_failure(failure);
//   try {
//     co_await cleanup();
//   } catch (nb::python_error& error) {
//     link_cleanup_error(error, pending);
//     throw;
//   }
//   if (pending) co_return raise_failure(pending);
nb::object take_failure(std::optional<nb::python_error>& failure);
void link_cleanup_error(nb::python_error& error, nb::handle pending);
Raised raise_failure(nb::object& pending);

}  // namespace qb
