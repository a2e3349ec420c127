"""Secret stores of the runtime.

``OverlaySecretProvider`` is the process-wide store of tenant secrets that the
tenant ledger keeps in step with its mirror; ``tenant_scoped_secret_key``
names one logical secret of one tenant's connector configuration in it. The
cloud-backed providers live in submodules of this package and are imported
only by the applications that use them.
"""

from __future__ import annotations

import re
import threading
from collections.abc import Mapping
from typing import ClassVar
from urllib.parse import quote, unquote

from quorbin_runtime.secrets.base import SecretNotFoundError, SecretProvider, SecretProviderError

__all__ = [
    "OverlaySecretProvider",
    "SecretNotFoundError",
    "SecretProvider",
    "SecretProviderError",
    "tenant_scoped_secret_key",
]

_SCOPE = "tenant"
_SEPARATOR = "/"


# Characters that percent-encoding leaves as they are.
_UNRESERVED = re.compile(r"[A-Za-z0-9_.~-]*")


def _part(text: str) -> str:
    # Every separator and escape character inside a part is percent-encoded,
    # so distinct (tenant, connector, config, key) tuples never share a key.
    if _UNRESERVED.fullmatch(text):
        return text
    return quote(text, safe="")


def _config_prefix(tenant_id: str, connector_id: str, config_name: str) -> str:
    return _SEPARATOR.join((_SCOPE, _part(tenant_id), _part(connector_id), _part(config_name), ""))


def tenant_scoped_secret_key(tenant_id: str, connector_id: str, logical_key: str, *, config_name: str) -> str:
    """The overlay store's key for ``logical_key`` of one named configuration."""
    return _config_prefix(tenant_id, connector_id, config_name) + _part(logical_key)


class OverlaySecretProvider(SecretProvider):
    """One flat, thread-safe map from scoped key to secret value for all tenants."""

    _instance: ClassVar[OverlaySecretProvider | None] = None
    _instance_lock: ClassVar[threading.Lock] = threading.Lock()

    def __init__(self) -> None:
        self._values: dict[str, str] = {}
        self._lock = threading.Lock()

    @classmethod
    def instance(cls) -> OverlaySecretProvider:
        """The process-wide store, created on first use; the same object on every call."""
        found = OverlaySecretProvider._instance
        if found is None:
            with OverlaySecretProvider._instance_lock:
                if OverlaySecretProvider._instance is None:
                    OverlaySecretProvider._instance = OverlaySecretProvider()
                found = OverlaySecretProvider._instance
        return found

    def get_secret(self, key: str) -> str | None:
        with self._lock:
            try:
                return self._values[key]
            except KeyError:
                pass
        raise SecretNotFoundError(key)

    def set_many(self, values: Mapping[str, str]) -> None:
        """Store every entry of ``values``; other entries stay."""
        batch = dict(values)
        with self._lock:
            self._values.update(batch)

    def export(self) -> dict[str, str]:
        """A new map of every scoped key to its value."""
        with self._lock:
            return dict(self._values)

    def replace_all(self, values: Mapping[str, str]) -> None:
        """Make the store's whole content exactly ``values``."""
        replacement = dict(values)
        with self._lock:
            self._values = replacement

    def logical_keys_for(self, tenant_id: str, connector_id: str, *, config_name: str) -> list[str]:
        """The logical keys stored for one named configuration, in store order."""
        prefix = _config_prefix(tenant_id, connector_id, config_name)
        with self._lock:
            keys = list(self._values)
        return [unquote(key[len(prefix):]) for key in keys if key.startswith(prefix)]
