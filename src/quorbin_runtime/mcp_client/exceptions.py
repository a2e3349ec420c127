"""The MCP client's OAuth exception family."""

from __future__ import annotations

__all__ = [
    "McpAudienceMismatch",
    "McpOAuthConfigurationError",
    "McpOAuthError",
    "McpOAuthFlowAborted",
    "McpOAuthSecurityError",
    "McpTokenRefreshError",
]


class McpOAuthError(Exception):
    """Base of every OAuth failure of the MCP client; carries one message."""


class McpOAuthConfigurationError(McpOAuthError):
    """The client cannot authorize as configured (missing callback, registration or metadata)."""


class McpTokenRefreshError(McpOAuthError):
    """A refresh-token exchange failed; the caller may authorize anew."""


class McpAudienceMismatch(McpOAuthError):
    """An access token was issued for another resource than this MCP server."""


class McpOAuthSecurityError(McpOAuthError):
    """A redirect or an answer failed a security check (path, state, issuer)."""


class McpOAuthFlowAborted(McpOAuthError):
    """The authorization did not complete: refused, timed out or without a code."""
