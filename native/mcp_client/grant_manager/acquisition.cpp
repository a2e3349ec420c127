#include "mcp_client/grant_manager/acquisition.hpp"

#include <optional>

#include "core/exception_context.hpp"
#include "core/python.hpp"
#include "mcp_client/grant_manager/audience.hpp"
#include "mcp_client/grant_manager/calls.hpp"
#include "mcp_client/grant_manager/exchange.hpp"
#include "mcp_client/grant_manager/lock_hold.hpp"
#include "mcp_client/grant_manager/manager.hpp"
#include "mcp_client/grant_manager/names.hpp"

namespace qb::grant_manager {

namespace {

// The access token of `record`, once it has passed the audience check.
nb::object checked_token(nb::handle self, nb::handle record) {
  nb::object token = attr(record, names().access_token);
  call_validate_access_token_audience(self, token);
  return token;
}

// The configuration's refresh lead, read once for each call.
nb::object refresh_lead(nb::handle self) {
  const Names& n = names();
  nb::object config = value_of(state_of(self).config);
  return attr(attr(attr(config, n.auth), n.token), n.refresh_lead_seconds);
}

// A stored record that can be handed out as it is: present, not forced
// aside, and not due within `lead` seconds.
bool usable(nb::handle stored, bool force, nb::handle lead) {
  const Names& n = names();
  if (stored.is_none() || force) return false;
  nb::object is_expired = attr(stored, n.is_expired);
  PyObject* arguments[] = {nullptr, lead.ptr()};
  nb::object expired = nb::steal(PyObject_Vectorcall(is_expired.ptr(), arguments + 1,
                                                     0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.lead_seconds_keyword.ptr()));
  if (!expired) throw nb::python_error();
  return !truthy(expired);
}

nb::object call_run_reauthorize(nb::handle self) {
  if (is_plain(self)) return run_reauthorize(nb::borrow(self)).into_python();
  return call(attr(self, names().run_reauthorize), {});
}

// What runs with the lock held: the re-test that lets a waiting caller take
// the token its predecessor obtained, the refresh, and a new authorization
// when there is nothing to refresh or the refresh failed.
Coroutine obtain_token(nb::object self, nb::object discovery, nb::object lead, nb::object force_refresh,
                       nb::object http_client) {
  const Names& n = names();
  const bool force = force_refresh.is(Py_True);
  nb::object refreshing;
  {
    nb::object stored = call_load_stored(self);
    if (usable(stored, force, lead)) co_return checked_token(self, stored);
    if (!stored.is_none() && !force && truthy(attr(stored, n.refresh_token))) {
      refreshing = call_refresh_tokens_locked(self, stored, http_client);
    }
  }
  if (refreshing.is_valid()) {
    std::optional<nb::python_error> refresh_failure;
    try {
      nb::object refreshed = co_await std::move(refreshing);
      co_return checked_token(self, refreshed);
    } catch (nb::python_error& error) {
      if (!error.matches(late(n.token_refresh_error))) throw;
      refresh_failure.emplace(std::move(error));
    }
    // As inside `except McpTokenRefreshError:`, where a failure of the
    // discard has the refresh's failure as its context.
    HandlingException handling(refresh_failure->value());
    call_discard_tokens(self);
  }
  nb::object token_set = co_await call_run_reauthorize(self);
  nb::object persisted = call_persist_oauth_token_set(self, token_set, attr(discovery, n.issuer));
  co_return checked_token(self, persisted);
}

}  // namespace

Coroutine get_bearer_token(nb::object self, nb::object force_refresh, nb::object http_client) {
  (void)state_of(self);
  const bool force = truthy(force_refresh);
  // A plain manager that knows its server needs no discovery coroutine.
  nb::object discovery = is_plain(self) ? value_of(state_of(self).discovery) : nb::none();
  if (discovery.is_none()) discovery = co_await call_ensure_discovery(self);
  nb::object lead = refresh_lead(self);
  {
    nb::object stored = call_load_stored(self);
    if (usable(stored, force, lead)) co_return checked_token(self, stored);
  }
  nb::object lock = value_of(state_of(self).refresh_lock);
  nb::object locked = obtain_token(std::move(self), std::move(discovery), std::move(lead), nb::bool_(force),
                                   std::move(http_client))
                          .into_python();
  co_return co_await under_lock(std::move(lock), std::move(locked));
}

Coroutine run_reauthorize(nb::object self) {
  const Names& n = names();
  nb::object pending;
  {
    const GrantManager& state = state_of(self);
    nb::object callback = value_of(state.reauthorize);
    if (!callback.is_none()) {
      pending = call(callback, {});
    } else {
      nb::object config = value_of(state.config);
      if (truthy(attr(attr(config, n.auth), n.production))) {
        raise_fresh(late(n.configuration_error), n.production_message.get());
      }
      pending = call(attr(value_of(state.flow), n.run_loopback_authorization), {}, {{n.open_browser, nb::handle(Py_True)}});
    }
  }
  co_return co_await std::move(pending);
}

}  // namespace qb::grant_manager
