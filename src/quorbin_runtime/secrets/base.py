"""The secret-lookup interface that every secret store implements."""

from __future__ import annotations

import abc

__all__ = ["SecretNotFoundError", "SecretProvider", "SecretProviderError"]


class SecretProviderError(Exception):
    """The secret store itself cannot be read (authentication, network, configuration)."""


class SecretNotFoundError(LookupError):
    """One secret is absent; the single argument is the missing key, path or id."""


class SecretProvider(abc.ABC):
    """Answers synchronous secret lookups by key.

    Implementations need not call this constructor: the base holds no state.
    """

    @abc.abstractmethod
    def get_secret(self, key: str) -> str | None:
        """The value stored under ``key``; raises SecretNotFoundError when it is absent."""
