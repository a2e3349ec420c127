"""The grant manager's common path beside a plain-Python manager of the same rules.

What the MCP client pays before each request while its token is usable: the
discovery already held, the lead time read from the configuration, the token
in memory, its expiry test and the audience check. The JWT rows are bound by
PyJWT's own decoding, which both sides call.

The coroutine rows carry a fixed cost that no body wins back: CPython 3.12
runs a Python coroutine awaited by another in place, while an extension's
coroutine object is allocated, driven through tp_iternext and hands its
result back in a StopIteration, some tenths of a microsecond per await. The
synchronous rows show the work itself.
"""

from __future__ import annotations

from functools import partial

import jwt
from _harness import Bench, never_slower, run_file, within

from quorbin_runtime.mcp_client.challenges import parse_www_authenticate
from quorbin_runtime.mcp_client.config import McpClientConfig
from quorbin_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult
from quorbin_runtime.mcp_client.exceptions import McpAudienceMismatch
from quorbin_runtime.mcp_client.grant_manager import GrantManager
from quorbin_runtime.mcp_client.token_storage import MemoryTokenStore, stored_from_oauth_response

TITLE = "grant manager"
SERVER = "https://mcp.example/mcp"
ISSUER = "https://auth.example"


class PyGrantManager:
    """The common path and the answer mapping, as plain Python."""

    def __init__(self, config, *, discovery) -> None:
        self._config = config
        self._discovery = discovery
        self._memory = None

    async def ensure_discovery(self, *, www_authenticate=None):
        if self._discovery is not None:
            return self._discovery
        raise NotImplementedError

    def load_stored(self):
        return self._memory

    def validate_access_token_audience(self, access_token: str) -> None:
        if access_token.count(".") != 2:
            return
        try:
            claims = jwt.decode(access_token, options={"verify_signature": False, "verify_aud": False},
                                algorithms=["RS256", "RS384", "ES256", "HS256"])
        except jwt.PyJWTError:
            return
        audience = claims.get("aud")
        if audience is None:
            return
        expected = self._config.canonical_server_url
        audiences = audience if isinstance(audience, list) else [audience]
        if expected in audiences or expected.rstrip("/") in audiences:
            return
        raise McpAudienceMismatch(f"Token audience {audiences!r} does not match MCP server {expected!r}")

    async def get_bearer_token(self, *, force_refresh: bool = False, http_client=None) -> str:
        await self.ensure_discovery()
        lead = self._config.auth.token.refresh_lead_seconds
        stored = self.load_stored()
        if stored is not None and not force_refresh and not stored.is_expired(lead_seconds=lead):
            self.validate_access_token_audience(stored.access_token)
            return stored.access_token
        raise NotImplementedError("only the common path is measured")

    async def handle_mcp_response(self, status_code: int, www_authenticate: str | None) -> str:
        if status_code == 403:
            return "forbidden"
        if status_code != 401:
            return "ok"
        challenge = parse_www_authenticate(www_authenticate)
        if challenge and challenge.is_insufficient_scope:
            return "reauthorize"
        return "retry"


def managers(access_token: str) -> tuple[GrantManager, PyGrantManager]:
    config = McpClientConfig(canonical_server_url=SERVER)
    discovery = DiscoveryResult(issuer=ISSUER, authorization_server=AuthorizationServerMetadata(
        issuer=ISSUER, authorization_endpoint=f"{ISSUER}/authorize", token_endpoint=f"{ISSUER}/token"))
    tokens = stored_from_oauth_response(user_id="alice", mcp_server_url=SERVER, issuer=ISSUER,
                                        access_token=access_token, token_type="Bearer", expires_in=3600,
                                        refresh_token="refresh", scope=None)
    ours = GrantManager(config, user_id="alice", token_store=MemoryTokenStore(), discovery=discovery)
    ours.save_tokens(tokens)
    peer = PyGrantManager(config, discovery=discovery)
    peer._memory = tokens
    return ours, peer


def rows(bench: Bench) -> None:
    signed = jwt.encode({"aud": [SERVER, "other"], "sub": "alice"},
                        jwt.Key.load("bench-signing-key-0123456789abcdef", "HS256"))
    for label, token, awaited, checked in (("opaque token", "opaque-access-token", within(1.5), never_slower()),
                                           ("JWT", signed, within(1.1), within(1.1))):
        ours, peer = managers(token)
        bench.compare_async(f"get_bearer_token, {label} in memory", ours=ours.get_bearer_token,
                            peer=peer.get_bearer_token, target=awaited)
        bench.compare(f"validate_access_token_audience, {label}",
                      ours=partial(ours.validate_access_token_audience, token),
                      peer=partial(peer.validate_access_token_audience, token), target=checked)
    ours, peer = managers("opaque")
    for status, header, target in ((200, None, within(2.5)), (401, 'Bearer error="invalid_token"', within(1.2))):
        bench.compare_async(f"handle_mcp_response, {status}", ours=partial(ours.handle_mcp_response, status, header),
                            peer=partial(peer.handle_mcp_response, status, header), target=target)


if __name__ == "__main__":
    run_file(rows)
