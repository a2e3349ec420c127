"""Discovery of the authorization server that protects an MCP server.

The server's protected-resource metadata (RFC 9728) names its authorization
server, whose own metadata (RFC 8414) gives the endpoints. Each document must
name what it was fetched for, and every endpoint must use HTTPS (plain HTTP
is admitted for loopback hosts only).
"""

from __future__ import annotations

import ipaddress
import threading
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit, urlunsplit

import httpx

from quorbin_runtime.mcp_client.challenges import parse_www_authenticate
from quorbin_runtime.mcp_client.config import McpClientConfig
from quorbin_runtime.mcp_client.exceptions import McpOAuthConfigurationError, McpOAuthSecurityError

__all__ = [
    "AuthorizationServerMetadata",
    "DiscoveryCache",
    "DiscoveryResult",
    "discover",
    "discovery_cache_for_config",
]


@dataclass(frozen=True)
class AuthorizationServerMetadata:
    issuer: str
    authorization_endpoint: str
    token_endpoint: str


@dataclass(frozen=True)
class DiscoveryResult:
    issuer: str
    authorization_server: AuthorizationServerMetadata


class DiscoveryCache:
    """Discovery results by (canonical server URL, resource-metadata URL)."""

    def __init__(self) -> None:
        self._results: dict[tuple[str, str], DiscoveryResult] = {}
        self._lock = threading.Lock()

    def get(self, key: tuple[str, str]) -> DiscoveryResult | None:
        with self._lock:
            return self._results.get(key)

    def put(self, key: tuple[str, str], result: DiscoveryResult) -> None:
        with self._lock:
            self._results[key] = result


_SHARED_CACHE = DiscoveryCache()


def discovery_cache_for_config(config: McpClientConfig) -> DiscoveryCache:
    """The cache that discovery for ``config`` uses: one per process."""
    return _SHARED_CACHE


def _is_loopback(host: str | None) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host or "").is_loopback
    except ValueError:
        return False


def _checked_url(url: Any, what: str) -> str:
    if not isinstance(url, str) or not url:
        raise McpOAuthConfigurationError(f"Discovery found no {what}")
    parts = urlsplit(url)
    if not parts.netloc or not (parts.scheme == "https" or (parts.scheme == "http" and _is_loopback(parts.hostname))):
        raise McpOAuthSecurityError(f"Discovery refused the {what} {url!r}: HTTPS is required")
    return url


def _well_known(url: str, suffix: str) -> str:
    # RFC 8414 / RFC 9728: the well-known segment goes between host and path.
    parts = urlsplit(url)
    path = parts.path.rstrip("/")
    return urlunsplit((parts.scheme, parts.netloc, f"/.well-known/{suffix}{path}", "", ""))


async def _fetch_json(client: httpx.AsyncClient, url: str, what: str) -> dict[str, Any]:
    response = await client.get(url, headers={"Accept": "application/json"})
    if response.status_code != 200:
        raise McpOAuthConfigurationError(f"Discovery of the {what} failed with HTTP {response.status_code}")
    document = response.json()
    if not isinstance(document, dict):
        raise McpOAuthConfigurationError(f"Discovery of the {what} returned no JSON object")
    return document


async def discover(
    config: McpClientConfig,
    *,
    www_authenticate: str | None = None,
    cache: DiscoveryCache | None = None,
) -> DiscoveryResult:
    """The authorization server of ``config``'s MCP server and its endpoints."""
    resource = config.canonical_server_url
    challenge = parse_www_authenticate(www_authenticate)
    metadata_url = challenge.resource_metadata if challenge and challenge.resource_metadata else None
    metadata_url = _checked_url(metadata_url or _well_known(resource, "oauth-protected-resource"),
                                "resource metadata URL")
    key = (resource, metadata_url)
    if cache is not None and (found := cache.get(key)) is not None:
        return found

    async with httpx.AsyncClient(timeout=30.0, follow_redirects=False) as client:
        protected = await _fetch_json(client, metadata_url, "protected resource metadata")
        if protected.get("resource") != resource:
            raise McpOAuthSecurityError("Protected resource metadata names another resource")
        servers = protected.get("authorization_servers")
        if not isinstance(servers, list) or not servers:
            raise McpOAuthConfigurationError("Protected resource metadata names no authorization server")
        issuer = _checked_url(servers[0], "authorization server")
        server = await _fetch_json(client, _well_known(issuer, "oauth-authorization-server"),
                                   "authorization server metadata")
    if server.get("issuer") != issuer:
        raise McpOAuthSecurityError("Authorization server metadata names another issuer")
    result = DiscoveryResult(
        issuer=issuer,
        authorization_server=AuthorizationServerMetadata(
            issuer=issuer,
            authorization_endpoint=_checked_url(server.get("authorization_endpoint"), "authorization endpoint"),
            token_endpoint=_checked_url(server.get("token_endpoint"), "token endpoint"),
        ),
    )
    if cache is not None:
        cache.put(key, result)
    return result
