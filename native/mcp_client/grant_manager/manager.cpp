/*
 * Keeps a manager's tokens and discovery result, and builds the keys under which the token store
 * files its records. Tokens are looked for in memory first and in the store second; the store's
 * key needs the issuer, so without discovery the store is neither read nor cleared. The call_
 * functions run the C++ body directly for an exact GrantManager and go through the Python
 * attribute for a subclass, so that overrides take effect. set_manager_type has to run first:
 * until then state_of refuses every object and is_plain answers false.
 */
#include "mcp_client/grant_manager/manager.hpp"

#include <new>

#include "core/python.hpp"
#include "mcp_client/grant_manager/calls.hpp"
#include "mcp_client/grant_manager/names.hpp"

namespace qb::grant_manager {

namespace {

// Borrowed: whoever registers the type must keep it alive.
PyTypeObject* manager_type = nullptr;

// The partition key of the manager's user and server under `issuer`.
nb::object key_for(const GrantManager& state, nb::handle issuer) {
  const Names& n = names();
  nb::object user_id = value_of(state.user_id);
  nb::object server_url = attr(value_of(state.config), n.canonical_server_url);
  return call(late(n.token_partition_key), {user_id, server_url, issuer});
}

}  // namespace

GrantManager& state_of(nb::handle self) {
  // The type has to be checked before inst_ptr, which reads the object's memory as a GrantManager
  // without checking.
  if (!manager_type || !PyObject_TypeCheck(self.ptr(), manager_type)) {
    PyErr_Format(PyExc_TypeError, "a GrantManager is required, not '%.200s'", Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
  }
  // Catches an object made by __new__ whose __init__ did not run or failed.
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "the GrantManager was never initialised");
    throw nb::python_error();
  }
  return *nb::inst_ptr<GrantManager>(self);
}

// An exact match: a subclass is not plain even if it overrides nothing.
bool is_plain(nb::handle self) { return Py_TYPE(self.ptr()) == manager_type; }

void construct(GrantManager* self, nb::object config, nb::object user_id, nb::object token_store,
               nb::object discovery, nb::object registration, nb::object auth_flow, nb::object reauthorize) {
  const Names& n = names();
  // A given store or flow is used whatever its truth value: a store that
  // counts its records is empty, and false, before its first save.
  nb::object store = token_store.is_none() ? call(late(n.make_token_store), {config}) : token_store;
  nb::object flow = auth_flow;
  if (flow.is_none()) {
    flow = call(late(n.authorization_code_flow), {config},
                {{n.discovery, discovery}, {n.registration, registration}});
  }
  // Each manager has its own lock, which serialises its refreshes.
  nb::object lock = call(attr(n.asyncio.get(), n.lock), {});
  // Everything that calls into Python comes before this, so an error there leaves no half-built
  // state behind. The values are positional and must follow the field order of GrantManager.
  new (self) GrantManager{std::move(config), std::move(user_id), std::move(store),  std::move(discovery),
                          std::move(registration), std::move(flow), std::move(reauthorize), std::move(lock),
                          nb::none()};
}

nb::object token_record(nb::handle user_id, nb::handle server_url, nb::handle issuer, nb::handle access_token,
                        nb::handle token_type, nb::handle expires_in, nb::handle refresh_token, nb::handle scope) {
  const Names& n = names();
  // Passed by keyword, so the eight values do not depend on the factory's parameter order.
  return call(late(n.stored_from_oauth_response), {},
              {{n.user_id, user_id},
               {n.mcp_server_url, server_url},
               {n.issuer, issuer},
               {n.access_token, access_token},
               {n.token_type, token_type},
               {n.expires_in, expires_in},
               {n.refresh_token, refresh_token},
               {n.scope, scope}});
}

nb::object partition_key(nb::handle self) {
  const GrantManager& state = state_of(self);
  nb::object discovery = value_of(state.discovery);
  // Unlike load_stored and discard_tokens, this still makes a key without discovery, with the
  // empty name as issuer.
  nb::object issuer = truthy(discovery) ? attr(discovery, names().issuer) : names().empty.object();
  return key_for(state, issuer);
}

// Discovers once and keeps the result; a later call returns it at once and ignores its
// www_authenticate.
Coroutine ensure_discovery(nb::object self, nb::object www_authenticate) {
  const Names& n = names();
  // Only the awaitable leaves the block below, so config, cache and the other temporaries are
  // released before the body suspends.
  nb::object pending;
  {
    const GrantManager& state = state_of(self);
    nb::object known = value_of(state.discovery);
    if (!known.is_none()) co_return known;
    nb::object config = value_of(state.config);
    nb::object cache = call(late(n.discovery_cache_for_config), {config});
    pending = call(late(n.discover), {config}, {{n.www_authenticate, www_authenticate}, {n.cache, cache}});
  }
  nb::object found = co_await std::move(pending);
  GrantManager& state = state_of(self);
  state.discovery = found;
  // The flow holds its own reference to the discovery and must be given the same result.
  nb::setattr(value_of(state.flow), n.flow_discovery.ptr(), found);
  co_return value_of(state.discovery);
}

nb::object load_stored(nb::handle self) {
  const GrantManager& state = state_of(self);
  nb::object memory = value_of(state.memory);
  // Memory wins over the store, so a record saved by this manager is seen without a store lookup.
  if (!memory.is_none()) return memory;
  nb::object discovery = value_of(state.discovery);
  if (!truthy(discovery)) return nb::none();
  nb::object key = key_for(state, attr(discovery, names().issuer));
  // The store's answer is returned but not kept in memory, so the next call asks the store again.
  return call(attr(value_of(state.store), names().get), {key});
}

void save_tokens(nb::handle self, nb::handle tokens) {
  GrantManager& state = state_of(self);
  // Memory is set first: if the store's save raises, the error reaches the caller but this manager
  // still has the new tokens.
  state.memory = nb::borrow(tokens);
  call(attr(value_of(state.store), names().save), {tokens});
}

void discard_tokens(nb::handle self) {
  GrantManager& state = state_of(self);
  // Memory is cleared first, so the tokens are gone from it even if there is no discovery or the
  // store's delete raises.
  state.memory = nb::none();
  nb::object discovery = value_of(state.discovery);
  if (!truthy(discovery)) return;
  nb::object key = key_for(state, attr(discovery, names().issuer));
  call(attr(value_of(state.store), names().delete_), {key});
}

// The issuer comes from the caller, not from the manager's discovery. The token set's values go
// into the record unconverted, unlike those of a refresh answer, and the record is saved through
// call_save_tokens so that a subclass's override sees it.
nb::object persist_oauth_token_set(nb::handle self, nb::handle token_set, nb::handle issuer) {
  const Names& n = names();
  const GrantManager& state = state_of(self);
  nb::object user_id = value_of(state.user_id);
  nb::object server_url = attr(value_of(state.config), n.canonical_server_url);
  nb::object access_token = attr(token_set, n.access_token);
  nb::object token_type = attr(token_set, n.token_type);
  nb::object expires_in = attr(token_set, n.expires_in);
  nb::object refresh_token = attr(token_set, n.refresh_token);
  nb::object scope = attr(token_set, n.scope);
  nb::object record =
      token_record(user_id, server_url, issuer, access_token, token_type, expires_in, refresh_token, scope);
  call_save_tokens(self, record);
  return record;
}

nb::object call_load_stored(nb::handle self) {
  if (is_plain(self)) return load_stored(self);
  return call(attr(self, names().load_stored), {});
}

void call_save_tokens(nb::handle self, nb::handle tokens) {
  if (is_plain(self)) return save_tokens(self, tokens);
  call(attr(self, names().save_tokens), {tokens});
}

void call_discard_tokens(nb::handle self) {
  if (is_plain(self)) return discard_tokens(self);
  call(attr(self, names().discard_tokens), {});
}

nb::object call_persist_oauth_token_set(nb::handle self, nb::handle token_set, nb::handle issuer) {
  if (is_plain(self)) return persist_oauth_token_set(self, token_set, issuer);
  // An override must accept issuer as a keyword.
  return call(attr(self, names().persist_oauth_token_set), {token_set}, {{names().issuer, issuer}});
}

nb::object call_ensure_discovery(nb::handle self) {
  // Either way the caller gets something to await. The plain path passes None for
  // www_authenticate; an override is called without arguments, so its own default applies.
  if (is_plain(self)) return ensure_discovery(nb::borrow(self), nb::none()).into_python();
  return call(attr(self, names().ensure_discovery), {});
}

// Takes no reference and does not check that the handle is a type.
void set_manager_type(nb::handle type) { manager_type = reinterpret_cast<PyTypeObject*>(type.ptr()); }

}  // namespace qb::grant_manager
