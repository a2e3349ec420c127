"""The interface of outbound authentication providers."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["AuthProvider"]


class AuthProvider:
    """What a connector's outbound calls ask of their authentication.

    Every coroutine has a neutral default, so a provider overrides only what
    it contributes: headers, query parameters, credentials for client
    libraries, or a refresh of what it caches.
    """

    async def get_headers(self) -> Mapping[str, str]:
        """Headers to add to an outbound request."""
        return {}

    async def get_query_params(self) -> Mapping[str, str]:
        """Query parameters to add to an outbound request."""
        return {}

    async def get_client_credentials(self) -> Any:
        """A credentials object for connectors that call through client libraries, or None."""
        return None

    async def refresh(self) -> None:
        """Drop or renew whatever the provider caches."""
        return None
