"""Outbound authentication: the provider interface and the providers built on it."""

from quorbin_runtime.auth.base import AuthProvider

__all__ = ["AuthProvider"]
