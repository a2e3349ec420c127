"""The inbound request context on its hot paths, against plain-Python peers.

Each peer implements the same rules the way a Python module would (PyJWT
called directly for the JWT path), and both are measured in the same run:
bearer-token verification, effective_tenant_id, argument normalisation, and
the whole inbound path of an API-key tool call.
"""

from __future__ import annotations

import contextlib
import functools
import hmac
import json
import os
import re
import time
from dataclasses import dataclass
from functools import partial
from typing import Any

import jwt
from _harness import Bench, faster, never_slower, run_file
from bench_config_registry import DOC, PyRegistry, record_answer

from quorbin_runtime import BaseConnector, SdkActionMeta
from quorbin_runtime.config_registry import DEFAULT_TENANT, ConnectorConfigRegistry
from quorbin_runtime.identity import resolve_config_name
from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments
from quorbin_runtime.requester_identity import verify_bearer_token_and_identity
from quorbin_runtime.tenant_focus import MISSING_TENANT_SELECT_MESSAGE, TenantFocusOverlay

TITLE = "request context (identity, tenant focus, ingress)"

# --- plain-Python peers ------------------------------------------------------------------------------


@dataclass(frozen=True)
class PyIdentity:
    principal: str
    tenant_id: str | None
    scopes: tuple[str, ...]
    claims: dict[str, Any]
    auth_type: str


def py_parse_scopes(env_var: str) -> list[str]:
    raw = os.environ.get(env_var)
    if raw is None or not raw.strip():
        return []
    raw = raw.strip()
    if raw.startswith("["):
        parsed = json.loads(raw)
        if not isinstance(parsed, list):
            raise ValueError(f"{env_var} JSON must be an array of strings")
        return [s for s in (str(e).strip() for e in parsed) if s]
    return [p for p in re.split(r"[\s,]+", raw) if p]


def py_build_identity(claims, auth_type: str) -> PyIdentity:
    claims = dict(claims)
    sub, client_id = claims.get("sub"), claims.get("client_id")
    principal = str(sub) if sub else str(client_id) if client_id else "unknown"
    tenant = claims.get("tenant_id")
    raw = claims.get("scopes")
    if raw is None:
        raw = claims.get("scope")
    if isinstance(raw, str):
        scopes = tuple(p for p in raw.split(" ") if p)
    elif isinstance(raw, (list, tuple, set, frozenset)):
        scopes = tuple(s for s in (str(e) for e in raw) if s.strip())
    else:
        scopes = ()
    return PyIdentity(principal=principal, tenant_id=None if tenant is None else str(tenant), scopes=scopes,
                      claims=claims, auth_type=auth_type)


@functools.lru_cache(maxsize=16)
def py_hs256_key(secret):
    return jwt.Key.load(secret, "HS256")


def py_verify(token, *, api_key, jwt_secret, api_key_scopes_env, api_key_auth_type):
    if api_key and hmac.compare_digest(token.encode(), api_key.encode()):
        scopes = py_parse_scopes(api_key_scopes_env)
        return True, py_build_identity({"sub": "api-key-user", "tenant_id": None, "scopes": scopes},
                                       api_key_auth_type)
    if jwt_secret and token.count(".") == 2:
        audience = os.environ.get("QB_JWT_AUDIENCE", "").strip()
        issuer = os.environ.get("QB_JWT_ISSUER", "").strip()
        if not audience or not issuer:
            return False, None
        try:
            claims = jwt.decode(token, py_hs256_key(jwt_secret), algorithms=["HS256"], audience=audience, issuer=issuer,
                                options={"require": ["exp", "iat"]})
        except jwt.PyJWTError:
            return False, None
        return True, py_build_identity(claims, "jwt")
    return False, None


def py_allowed_tenants():
    raw = os.environ.get("QB_MCP_ALLOWED_TENANTS", "").strip()
    if not raw:
        return None
    return {p.strip() for p in raw.split(",") if p.strip()}


def py_pin_locked():
    return os.environ.get("QB_MCP_TENANT_PIN_LOCKED", "false").strip().lower() in {"1", "true", "yes", "on"}


class PyOverlay:
    def __init__(self, *, store_has_tenant, config_coverage, pin_locked=py_pin_locked,
                 allowed_tenants=py_allowed_tenants):
        self._store_has_tenant = store_has_tenant
        self._config_coverage = config_coverage
        self._pin_locked = pin_locked
        self._allowed_tenants = allowed_tenants
        self._selected_tenant_id = None
        self._selected_config_name = None

    def set_selected_tenant(self, tenant_id):
        self._selected_tenant_id = tenant_id

    def assert_switch_allowed(self):
        if self._pin_locked():
            raise ValueError("locked")

    def assert_tenant_allowed(self, tenant_id):
        if not self._store_has_tenant(tenant_id):
            raise ValueError(f"Unknown tenant {tenant_id!r}. Call qb_list_tenants, then qb_select_tenant.")
        allowed = self._allowed_tenants()
        if allowed is not None and tenant_id not in allowed:
            raise ValueError(f"Tenant {tenant_id!r} is not allowed on this MCP server.")

    def effective_tenant_id(self, *, tenant_arg=None, request_tenant_id=None, resolve_from_request):
        if tenant_arg:
            self.assert_switch_allowed()
            self.assert_tenant_allowed(tenant_arg)
            return tenant_arg
        if request_tenant_id:
            allowed = self._allowed_tenants()
            if allowed is not None and request_tenant_id not in allowed:
                raise ValueError(f"Tenant {request_tenant_id!r} is not allowed on this MCP server.")
            return request_tenant_id
        if self._selected_tenant_id:
            return self._selected_tenant_id
        try:
            return resolve_from_request()
        except ValueError:
            if self._store_has_tenant(DEFAULT_TENANT):
                try:
                    self.assert_tenant_allowed(DEFAULT_TENANT)
                    return DEFAULT_TENANT
                except ValueError:
                    pass
            raise ValueError(MISSING_TENANT_SELECT_MESSAGE)

    def effective_config_name(self, *, config_arg=None):
        return resolve_config_name(config_arg if config_arg else self._selected_config_name)


def py_normalize(connector, action, arguments):
    copy = dict(arguments)
    if isinstance(connector, BaseConnector):
        meta = type(connector).sdk_action_metas().get(action)
        if meta is not None and meta.mcp_normalize is not None:
            meta.mcp_normalize(copy)
    return copy


def py_enforce(payload, authoritative_action):
    if "action" not in payload:
        return
    raw = payload["action"]
    if raw is None or (isinstance(raw, str) and not raw.strip()):
        return
    compared = raw.strip() if isinstance(raw, str) else str(raw)
    if compared != authoritative_action:
        raise ValueError(f"Payload 'action' {raw!r} does not match the invoked route or tool action "
                         f"{authoritative_action!r}.")


# --- rows ------------------------------------------------------------------------------------------


def verdict(answer):
    """What a verification answered, comparable across ours and the peer."""
    ok, identity = answer
    if identity is None:
        return ok, None
    return ok, identity.principal, identity.tenant_id, tuple(identity.scopes), identity.auth_type


def same_verdicts(ours, peer):
    return lambda: (verdict(ours()), verdict(peer()))


def rows(bench: Bench) -> None:
    os.environ["QB_BENCH_SCOPES"] = "tools:read, tools:call"
    os.environ["QB_JWT_AUDIENCE"] = "bench"
    os.environ["QB_JWT_ISSUER"] = "https://issuer.bench"
    os.environ.pop("QB_MCP_ALLOWED_TENANTS", None)
    os.environ.pop("QB_MCP_TENANT_PIN_LOCKED", None)
    api_key = "bench-shared-api-key-0123456789abcdef"
    secret = "bench-hs256-secret-long-enough-for-sha256!"
    now = int(time.time())
    token = jwt.encode({"sub": "alice", "tenant_id": "acme", "scope": "a b", "aud": "bench",
                        "iss": "https://issuer.bench", "iat": now, "exp": now + 3600},
                       jwt.Key.load(secret, "HS256"))
    common = dict(api_key=api_key, jwt_secret=secret, api_key_scopes_env="QB_BENCH_SCOPES",
                  api_key_auth_type="api_key")

    for label, presented in (("API key accepted", api_key), ("wrong key, not a JWT", "not-the-key"),
                             ("HS256 JWT accepted", token), ("JWT with a bad signature", token[:-2] + "xx")):
        ours = partial(verify_bearer_token_and_identity, presented, **common)
        peer = partial(py_verify, presented, **common)
        bench.compare(f"verify: {label}", ours=ours, peer=peer, target=never_slower(),
                      check=same_verdicts(ours, peer))

    key = jwt.Key.load(secret, "HS256")

    def decode_alone():
        return jwt.decode(token, key, algorithms=["HS256"], audience="bench", issuer="https://issuer.bench",
                          options={"require": ["exp", "iat"]})

    bench.compare("PyJWT decode alone (reference)", ours=decode_alone, peer=None)

    # Both sides call jwt.decode through the module at each call: with a
    # decode that answers at once, what is left is each side's own cost.
    claims = decode_alone()

    @contextlib.contextmanager
    def instant_decode():
        real = jwt.decode
        jwt.decode = lambda *args, **kwargs: claims
        try:
            yield
        finally:
            jwt.decode = real

    ours_jwt = partial(verify_bearer_token_and_identity, token, **common)
    peer_jwt = partial(py_verify, token, **common)
    bench.compare("verify JWT: cost above PyJWT's decode (decode answering at once)", ours=ours_jwt,
                  peer=peer_jwt, target=faster(3), check=same_verdicts(ours_jwt, peer_jwt), around=instant_decode)

    tenants = {"acme", "globex", DEFAULT_TENANT}

    def coverage(tenant_id, config_name):
        return ["salesforce"], []

    def no_pin():
        raise ValueError("QB_TENANT_ID is not set")

    def stdio_pin():
        return "acme"

    ours_focus = TenantFocusOverlay(store_has_tenant=tenants.__contains__, config_coverage=coverage)
    peer_focus = PyOverlay(store_has_tenant=tenants.__contains__, config_coverage=coverage)
    selected_ours = TenantFocusOverlay(store_has_tenant=tenants.__contains__, config_coverage=coverage)
    selected_peer = PyOverlay(store_has_tenant=tenants.__contains__, config_coverage=coverage)
    selected_ours.set_selected_tenant("acme")
    selected_peer.set_selected_tenant("acme")
    for label, mine, theirs, keywords in (
            ("request tenant", ours_focus, peer_focus, dict(request_tenant_id="globex", resolve_from_request=no_pin)),
            ("tool argument (checked)", ours_focus, peer_focus, dict(tenant_arg="acme", resolve_from_request=no_pin)),
            ("stdio resolver", ours_focus, peer_focus, dict(resolve_from_request=stdio_pin)),
            ("default-tenant fallback", ours_focus, peer_focus, dict(resolve_from_request=no_pin)),
            ("session selection", selected_ours, selected_peer, dict(resolve_from_request=no_pin))):
        bench.compare(f"effective_tenant_id: {label}", ours=partial(mine.effective_tenant_id, **keywords),
                      peer=partial(theirs.effective_tenant_id, **keywords), target=never_slower())

    def rename(arguments):
        if "to" in arguments:
            arguments["recipient"] = arguments.pop("to")

    class MailConnector(BaseConnector):
        _action_metas = {"send_email": SdkActionMeta(name="send_email", mcp_normalize=rename),
                         "list_folders": SdkActionMeta(name="list_folders")}

    connector = MailConnector()
    arguments = {"action": "send_email", "to": "ops@example.com", "subject": "hello", "body": "text",
                 "cc": ["a@example.com"], "priority": 3}
    null_action = dict(arguments, action=None)

    def ours_call(action, payload):
        normalized = normalize_mcp_tool_arguments(connector, action, payload)
        enforce_authoritative_action(normalized, action)
        return normalized

    def peer_call(action, payload):
        normalized = py_normalize(connector, action, payload)
        py_enforce(normalized, action)
        return normalized

    bench.compare("normalise + enforce: with a normaliser", ours=partial(ours_call, "send_email", arguments),
                  peer=partial(peer_call, "send_email", arguments), target=never_slower())
    bench.compare("normalise + enforce: no normaliser, null action",
                  ours=partial(ours_call, "list_folders", null_action),
                  peer=partial(peer_call, "list_folders", null_action), target=never_slower())
    bench.compare("normalise: not a connector", ours=partial(normalize_mcp_tool_arguments, None, "send_email", arguments),
                  peer=partial(py_normalize, None, "send_email", arguments), target=never_slower())

    # The whole inbound path of one API-key tool call: who calls, which
    # tenant, whether it has a configuration and which, then the arguments.
    ours_registry, peer_registry = ConnectorConfigRegistry(), PyRegistry()
    for registry in (ours_registry, peer_registry):
        for tenant in ("acme", "globex"):
            registry.create(tenant, "mail", dict(DOC))

    def inbound(verify, focus, registry, call):
        def run():
            ok, identity = verify(api_key, **common)
            tenant = focus.effective_tenant_id(request_tenant_id=identity.tenant_id, resolve_from_request=stdio_pin)
            if not registry.has_config(tenant, "mail"):
                raise LookupError(tenant)
            record = registry.resolve(tenant, "mail", None)
            return tenant, record_answer(record), call("send_email", arguments)
        return run

    bench.compare("API-key tool call, inbound path",
                  ours=inbound(verify_bearer_token_and_identity, ours_focus, ours_registry, ours_call),
                  peer=inbound(py_verify, peer_focus, peer_registry, peer_call), target=faster(3))


if __name__ == "__main__":
    run_file(rows)
