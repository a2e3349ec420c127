// `async with` inside a qb::Coroutine body.
//
// A body cannot co_await inside a catch handler, so the statement is spelled
// out: enter, run the block catching its Python error, then always exit.
//
//   qb::AsyncWith with(manager);
//   nb::object value = co_await with.enter();
//   std::optional<nb::python_error> failure;
//   try {
//     ... co_await ... ;
//   } catch (nb::python_error& error) {
//     failure.emplace(std::move(error));
//   }
//   co_await with.exit(failure);   // rethrows `failure` unless __aexit__ suppressed it
//
// As in the interpreter, __aenter__ and __aexit__ are looked up on the type
// before __aenter__ is called, __aexit__ receives (type, value, traceback) of
// the failure or three Nones, a true result suppresses the failure, and an
// error raised by __aexit__ itself has the failure as its context.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb {
namespace nb = nanobind;

class AsyncWith {
 public:
  explicit AsyncWith(nb::handle manager);

  // The awaitable of __aenter__().
  nb::object enter();

  // Awaits __aexit__ for the block's outcome; rethrows `failure` unless the
  // manager suppressed it. Returns whether it was suppressed. The awaitable
  // takes `failure` over (leaving it empty) and holds no reference into this
  // object or the caller's frame, so either may be gone before it finishes.
  Coroutine exit(std::optional<nb::python_error>& failure);

 private:
  // Kept across the block's co_awaits: traced when made in a body.
  Traced<> enter_;
  Traced<> exit_;
};

}  // namespace qb
