// GrantManager: the OAuth token keeper of the MCP client for one token
// partition (a user, the canonical URL of one MCP server, the issuer of its
// authorization server).
//
// Its state is nine plain fields, readable and writable from Python as the
// underscored attributes. Every operation copies a field to a local
// reference before it runs Python code, so a callee that replaces a field
// cannot pull a value out from under it.
//
// One operation calls another through the instance's attribute when the
// instance is of a subclass, so an override is honoured as in Python; an
// instance of GrantManager itself takes the direct C++ path.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "core/gc.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

struct GrantManager {
  nb::object config;
  nb::object user_id;
  nb::object store;
  nb::object discovery;
  nb::object registration;
  nb::object flow;
  nb::object reauthorize;
  nb::object refresh_lock;
  nb::object memory;

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, config, user_id, store, discovery, registration, flow, reauthorize, refresh_lock,
                        memory);
  }
  void clear_references() {
    reset_fields(config, user_id, store, discovery, registration, flow, reauthorize, refresh_lock, memory);
  }
};

// The manager's fields, after checking that `self` is a GrantManager.
GrantManager& state_of(nb::handle self);

// True for an instance of GrantManager itself (no subclass overrides).
bool is_plain(nb::handle self);

void construct(GrantManager* self, nb::object config, nb::object user_id, nb::object token_store,
               nb::object discovery, nb::object registration, nb::object auth_flow, nb::object reauthorize);

// stored_from_oauth_response with its eight keywords, in their order.
nb::object token_record(nb::handle user_id, nb::handle server_url, nb::handle issuer, nb::handle access_token,
                        nb::handle token_type, nb::handle expires_in, nb::handle refresh_token, nb::handle scope);

nb::object partition_key(nb::handle self);
Coroutine ensure_discovery(nb::object self, nb::object www_authenticate);
nb::object load_stored(nb::handle self);
void save_tokens(nb::handle self, nb::handle tokens);
void discard_tokens(nb::handle self);
nb::object persist_oauth_token_set(nb::handle self, nb::handle token_set, nb::handle issuer);

// Calls as `self.<operation>(...)` would: the override of a subclass, or the
// operation above.
nb::object call_load_stored(nb::handle self);
void call_save_tokens(nb::handle self, nb::handle tokens);
void call_discard_tokens(nb::handle self);
nb::object call_persist_oauth_token_set(nb::handle self, nb::handle token_set, nb::handle issuer);
// The awaitable of `self.ensure_discovery()`.
nb::object call_ensure_discovery(nb::handle self);

// Records the bound class, for state_of and is_plain.
void set_manager_type(nb::handle type);

}  // namespace qb::grant_manager
