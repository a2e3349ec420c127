"""The inbound request context on its hot paths, against plain-Python peers.

Each peer implements the same rules the way a Python module would (PyJWT
called directly for the JWT path), and both are measured in the same run:
bearer-token verification, effective_tenant_id and argument normalisation.
"""

from __future__ import annotations

import hmac
import json
import os
import re
import time
import timeit
from dataclasses import dataclass
from typing import Any

import jwt

from quorbin_runtime import BaseConnector, SdkActionMeta
from quorbin_runtime.config_registry import DEFAULT_TENANT
from quorbin_runtime.identity import resolve_config_name
from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments
from quorbin_runtime.requester_identity import verify_bearer_token_and_identity
from quorbin_runtime.tenant_focus import MISSING_TENANT_SELECT_MESSAGE, TenantFocusOverlay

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
            claims = jwt.decode(token, jwt_secret, algorithms=["HS256"], audience=audience, issuer=issuer,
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


# --- measuring --------------------------------------------------------------------------------------


def compare(label: str, ours, peer, number: int, rounds: int = 7) -> None:
    """Best of `rounds` runs each, in microseconds per call; the two sides
    alternate so that a noisy moment hits both alike."""
    ours(), peer()  # both run once before timing (and must not raise)
    our_runs, peer_runs = [], []
    for _ in range(rounds):
        our_runs.append(timeit.timeit(ours, number=number))
        peer_runs.append(timeit.timeit(peer, number=number))
    our_time = min(our_runs) / number * 1e6
    peer_time = min(peer_runs) / number * 1e6
    print(f"{label:<52} {our_time:9.3f} us {peer_time:9.3f} us   x{peer_time / our_time:5.2f}")


def main() -> None:
    os.environ["QB_BENCH_SCOPES"] = "tools:read, tools:call"
    os.environ["QB_JWT_AUDIENCE"] = "bench"
    os.environ["QB_JWT_ISSUER"] = "https://issuer.bench"
    os.environ.pop("QB_MCP_ALLOWED_TENANTS", None)
    os.environ.pop("QB_MCP_TENANT_PIN_LOCKED", None)
    api_key = "bench-shared-api-key-0123456789abcdef"
    secret = "bench-hs256-secret-long-enough-for-sha256!"
    now = int(time.time())
    token = jwt.encode({"sub": "alice", "tenant_id": "acme", "scope": "a b", "aud": "bench",
                        "iss": "https://issuer.bench", "iat": now, "exp": now + 3600}, secret)
    common = dict(api_key=api_key, jwt_secret=secret, api_key_scopes_env="QB_BENCH_SCOPES",
                  api_key_auth_type="api_key")

    print(f"{'operation':<52} {'ours':>12} {'python':>12}   speed-up")
    compare("verify: API key accepted",
            lambda: verify_bearer_token_and_identity(api_key, **common),
            lambda: py_verify(api_key, **common), 50_000)
    compare("verify: wrong key, not a JWT",
            lambda: verify_bearer_token_and_identity("not-the-key", **common),
            lambda: py_verify("not-the-key", **common), 200_000)
    compare("verify: HS256 JWT accepted (PyJWT decode)",
            lambda: verify_bearer_token_and_identity(token, **common),
            lambda: py_verify(token, **common), 5_000)
    compare("verify: JWT with a bad signature",
            lambda: verify_bearer_token_and_identity(token[:-2] + "xx", **common),
            lambda: py_verify(token[:-2] + "xx", **common), 5_000)

    tenants = {"acme", "globex", DEFAULT_TENANT}

    def coverage(tenant_id, config_name):
        return ["salesforce"], []

    def no_pin():
        raise ValueError("QB_TENANT_ID is not set")

    def stdio_pin():
        return "acme"

    ours = TenantFocusOverlay(store_has_tenant=tenants.__contains__, config_coverage=coverage)
    peer = PyOverlay(store_has_tenant=tenants.__contains__, config_coverage=coverage)
    compare("effective_tenant_id: request tenant",
            lambda: ours.effective_tenant_id(request_tenant_id="globex", resolve_from_request=no_pin),
            lambda: peer.effective_tenant_id(request_tenant_id="globex", resolve_from_request=no_pin), 200_000)
    compare("effective_tenant_id: tool argument (checked)",
            lambda: ours.effective_tenant_id(tenant_arg="acme", resolve_from_request=no_pin),
            lambda: peer.effective_tenant_id(tenant_arg="acme", resolve_from_request=no_pin), 100_000)
    compare("effective_tenant_id: stdio resolver",
            lambda: ours.effective_tenant_id(resolve_from_request=stdio_pin),
            lambda: peer.effective_tenant_id(resolve_from_request=stdio_pin), 200_000)
    compare("effective_tenant_id: default-tenant fallback",
            lambda: ours.effective_tenant_id(resolve_from_request=no_pin),
            lambda: peer.effective_tenant_id(resolve_from_request=no_pin), 50_000)
    ours.set_selected_tenant("acme")
    peer.set_selected_tenant("acme")
    compare("effective_tenant_id: session selection",
            lambda: ours.effective_tenant_id(resolve_from_request=no_pin),
            lambda: peer.effective_tenant_id(resolve_from_request=no_pin), 200_000)

    def rename(arguments):
        if "to" in arguments:
            arguments["recipient"] = arguments.pop("to")

    class MailConnector(BaseConnector):
        _action_metas = {"send_email": SdkActionMeta(name="send_email", mcp_normalize=rename),
                         "list_folders": SdkActionMeta(name="list_folders")}

    connector = MailConnector()
    arguments = {"action": "send_email", "to": "ops@example.com", "subject": "hello", "body": "text",
                 "cc": ["a@example.com"], "priority": 3}

    def ours_call(action):
        normalized = normalize_mcp_tool_arguments(connector, action, arguments)
        enforce_authoritative_action(normalized, action)
        return normalized

    def peer_call(action):
        normalized = py_normalize(connector, action, arguments)
        py_enforce(normalized, action)
        return normalized

    compare("normalise + enforce: with a normaliser",
            lambda: ours_call("send_email"), lambda: peer_call("send_email"), 200_000)
    arguments["action"] = None
    compare("normalise + enforce: no normaliser, null action",
            lambda: ours_call("list_folders"), lambda: peer_call("list_folders"), 200_000)
    compare("normalise: not a connector",
            lambda: normalize_mcp_tool_arguments(None, "send_email", arguments),
            lambda: py_normalize(None, "send_email", arguments), 200_000)


if __name__ == "__main__":
    main()
