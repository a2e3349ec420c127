// One accepted connection of the listener: read the request line and the
// header block under a deadline, answer, decide the listener's future.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::callback_listener {
namespace nb = nanobind;

// The stream server's connection handler (`_handle`), bound to a listener.
// The connection belongs to the listener's current start.
Coroutine handle_connection(nb::object self, nb::object reader, nb::object writer);

void init_answers(nb::module_& module);

}  // namespace qb::callback_listener
