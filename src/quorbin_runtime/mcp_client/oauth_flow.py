"""The interactive authorization-code flow of the MCP client.

A browser authorization (RFC 6749 section 4.1) with PKCE (RFC 7636) and the
resource indicator (RFC 8707), whose redirect a loopback listener receives.
The redirect's ``state`` must equal the one sent, compared in constant time,
before its code is exchanged.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import secrets
import webbrowser
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import quote_plus, urlencode

import httpx

from quorbin_runtime.mcp_client.config import McpClientConfig
from quorbin_runtime.mcp_client.discovery import DiscoveryResult
from quorbin_runtime.mcp_client.exceptions import (
    McpOAuthConfigurationError,
    McpOAuthFlowAborted,
    McpOAuthSecurityError,
)
from quorbin_runtime.mcp_client.storage import ClientRegistration
from quorbin_runtime.mcp_client.token_storage import token_lifetime_seconds

__all__ = ["AuthorizationCodeFlow", "OAuthTokenSet"]


@dataclass(frozen=True)
class OAuthTokenSet:
    """The tokens of one authorization; the token values never appear in its repr."""

    access_token: str = field(repr=False)
    token_type: str = "Bearer"
    expires_in: int | None = None
    refresh_token: str | None = field(default=None, repr=False)
    scope: Any = None


# The most a token answer's body may hold, as for the refresh exchange: a
# token endpoint answers a few hundred bytes.
_MAX_TOKEN_ANSWER_BYTES = 1 << 20


def _form_encoded(value: str, name: str) -> str:
    """`value` as quote_plus encodes it. Text UTF-8 cannot encode (a lone
    surrogate) is refused by where and why: the encoder's own error would
    carry the whole value, a secret among them."""
    try:
        return quote_plus(value)
    except UnicodeEncodeError as error:
        fault = f"{error.reason} at character {error.start}"
    raise McpOAuthConfigurationError(f"Client registration's {name} is not UTF-8 text: {fault}")


def _basic_auth_header(registration: ClientRegistration) -> str | None:
    """HTTP Basic client authentication (RFC 6749 section 2.3.1); none for a public client."""
    if not registration.client_secret:
        return None
    client_id = _form_encoded(registration.client_id, "client_id")
    credentials = f"{client_id}:{_form_encoded(registration.client_secret, 'client_secret')}"
    return "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")


def _answer_json(response: httpx.Response) -> Any:
    """The token answer's JSON document. A body that is no text in the
    encoding its first bytes announce is refused by where and why: the
    decoder's own error would carry the whole body, the tokens with it."""
    try:
        return response.json()
    except UnicodeDecodeError as error:
        fault = f"{error.encoding} text: {error.reason} at byte {error.start}"
    raise McpOAuthFlowAborted(f"Authorization code exchange answer is not {fault}")


def _open_browser(url: str) -> None:
    webbrowser.open(url, new=1)


def _code_challenge(verifier: str) -> str:
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _same_text(received: str | None, expected: str) -> bool:
    if received is None:
        return False
    return hmac.compare_digest(received.encode("utf-8", "surrogatepass"), expected.encode("utf-8"))


class AuthorizationCodeFlow:
    """One MCP server's interactive authorization."""

    def __init__(
        self,
        config: McpClientConfig,
        *,
        discovery: DiscoveryResult | None = None,
        registration: ClientRegistration | None = None,
    ) -> None:
        self._config = config
        self._discovery = discovery
        self._registration = registration

    async def run_loopback_authorization(self, *, open_browser: bool = True) -> OAuthTokenSet:
        """Authorize in the user's browser and exchange the redirected code for tokens."""
        discovery, registration = self._discovery, self._registration
        if discovery is None:
            raise McpOAuthConfigurationError("Authorization needs the discovered authorization server")
        if registration is None:
            raise McpOAuthConfigurationError("Authorization needs a client registration")
        # The listener is a module of its own, loaded only when a browser
        # authorization actually runs. A type checker finds it (and its stub)
        # in an installed package, not in the source tree.
        from quorbin_runtime.mcp_client.callback_listener import LoopbackCallbackListener  # type: ignore[import-not-found, unused-ignore]

        redirect = self._config.auth.redirect
        listener = LoopbackCallbackListener(host=redirect.host, path=redirect.path)
        verifier = secrets.token_urlsafe(64)
        state = secrets.token_urlsafe(32)
        try:
            binding = await listener.start()
            query = {
                "response_type": "code",
                "client_id": registration.client_id,
                "redirect_uri": binding.redirect_uri,
                "code_challenge": _code_challenge(verifier),
                "code_challenge_method": "S256",
                "state": state,
                "resource": self._config.canonical_server_url,
            }
            if self._config.auth.scopes:
                query["scope"] = " ".join(self._config.auth.scopes)
            endpoint = discovery.authorization_server.authorization_endpoint
            url = endpoint + ("&" if "?" in endpoint else "?") + urlencode(query)
            if open_browser:
                _open_browser(url)
            callback = await listener.wait_for_callback()
        finally:
            await listener.close()

        if not _same_text(callback.state, state):
            raise McpOAuthSecurityError("Authorization redirect carries a state that was not sent")
        if not callback.code:
            raise McpOAuthFlowAborted("Authorization redirect carries no code")
        return await self._exchange_code(discovery, registration, callback.code, binding.redirect_uri, verifier)

    async def _exchange_code(
        self,
        discovery: DiscoveryResult,
        registration: ClientRegistration,
        code: str,
        redirect_uri: str,
        verifier: str,
    ) -> OAuthTokenSet:
        form = {
            "grant_type": "authorization_code",
            "code": code,
            "redirect_uri": redirect_uri,
            "client_id": registration.client_id,
            "code_verifier": verifier,
            "resource": self._config.canonical_server_url,
        }
        headers = {}
        if authorization := _basic_auth_header(registration):
            headers["Authorization"] = authorization
        # Loaded with the exchange: the native module imports this one.
        from quorbin_runtime.mcp_client.grant_manager import _read_body_within  # type: ignore[import-not-found, unused-ignore]

        # Sent as client.post sends it, but with the body left unread, so
        # that it is read within its bound.
        async with httpx.AsyncClient(timeout=30.0) as client:
            request = client.build_request("POST", discovery.authorization_server.token_endpoint, data=form,
                                           headers=headers)
            response = await client.send(request, stream=True)
            passed = await _read_body_within(response, _MAX_TOKEN_ANSWER_BYTES)
        if passed:
            coded = "" if passed == _MAX_TOKEN_ANSWER_BYTES else "coded "
            raise McpOAuthFlowAborted(f"Authorization code exchange {coded}answer larger than {passed} bytes")
        if response.status_code != 200:
            raise McpOAuthFlowAborted(f"Authorization code exchange failed with HTTP {response.status_code}")
        payload = _answer_json(response)
        if not isinstance(payload, dict) or not payload.get("access_token"):
            raise McpOAuthFlowAborted("Authorization code exchange returned no access_token")
        # An integer lifetime, and only one that expiry can reckon with.
        expires_in = payload.get("expires_in")
        lifetime = token_lifetime_seconds(expires_in) if isinstance(expires_in, int) else None
        return OAuthTokenSet(
            access_token=str(payload["access_token"]),
            token_type=str(payload.get("token_type") or "Bearer"),
            expires_in=None if lifetime is None else int(lifetime),
            refresh_token=payload.get("refresh_token") or None,
            scope=payload.get("scope"),
        )
