"""Errors of the MCP client's OAuth road."""

from __future__ import annotations

__all__ = ["McpOAuthError", "McpOAuthFlowAborted", "McpOAuthSecurityError"]


class McpOAuthError(Exception):
    """Base of the MCP client's OAuth errors."""


class McpOAuthSecurityError(McpOAuthError):
    """An authorization answer failed a security check (a redirect to an unexpected path, say)."""


class McpOAuthFlowAborted(McpOAuthError):
    """An authorization did not complete: the provider refused it, or it timed out."""
