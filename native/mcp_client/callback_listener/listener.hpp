// LoopbackCallbackListener: a one-shot HTTP endpoint on a loopback port that
// receives the browser redirect of an authorization-code authorization.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "core/gc.hpp"

namespace qb::callback_listener {
namespace nb = nanobind;

struct Listener {
  nb::str host;       // the bind host exactly as given
  nb::str path;       // the expected callback path
  nb::object server;  // the stream server; unset before start and after close
  nb::object binding;
  nb::object future;  // settled at most once, by the first connection that decides
  nb::object reading = nb::steal(PySet_New(nullptr));  // handler tasks still reading their request
  // Each start opens a new generation; a connection belongs to the start
  // whose server accepted it, so a handler of an earlier server never closes
  // a later one or settles its future.
  std::uint64_t generation = 0;
  bool cut_off = false;  // close has begun: connections not served yet are dropped
  Py_ssize_t serving = 0;  // handlers that hold a connection slot (see ConnectionSlot)

  Listener(nb::str host_, nb::str path_);

  bool serves(std::uint64_t connection_generation) const {
    return connection_generation == generation && !cut_off;
  }

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, host, path, server, binding, future, reading);
  }
  void clear_references() { reset_fields(server, binding, future, reading); }
};

// The listener behind `self`; TypeError for anything else.
Listener& listener_of(nb::handle self);

void bind_listener(nb::module_& module);

// close(), also run by a second start before it binds again.
Coroutine close_listener(nb::object self);

}  // namespace qb::callback_listener
