"""The connector base that every connector class derives from."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, ClassVar

if TYPE_CHECKING:
    from quorbin_runtime.auth.base import AuthProvider
    from quorbin_runtime.secrets.base import SecretProvider

__all__ = ["BaseConnector", "SdkActionMeta"]


@dataclass(frozen=True)
class SdkActionMeta:
    """What a connector declares about one of its actions.

    ``mcp_normalize``, when set, rewrites a tool call's argument map in place
    before the action's input model validates it.
    """

    name: str
    description: str = ""
    mcp_normalize: Callable[[dict[str, Any]], object] | None = None


class BaseConnector:
    """Holds what a connector is built with: its secret provider, policy hook,
    auth providers, configuration and the tenant configuration it serves."""

    _action_metas: ClassVar[Mapping[str, SdkActionMeta]] = {}

    def __init__(
        self,
        *,
        secret_provider: SecretProvider | None = None,
        policy_hook: Any = None,
        auth_provider: AuthProvider | None = None,
        auth_providers: Mapping[str, AuthProvider] | None = None,
        config: Mapping[str, Any] | None = None,
        tenant_id: str | None = None,
        config_name: str | None = None,
    ) -> None:
        self.secret_provider = secret_provider
        self.policy_hook = policy_hook
        self.auth_provider = auth_provider
        self.auth_providers = dict(auth_providers or {})
        self.config = dict(config or {})
        self.tenant_id = tenant_id
        self.config_name = config_name

    @classmethod
    def sdk_action_metas(cls) -> Mapping[str, SdkActionMeta]:
        """The class's actions by name; ``.get`` answers None for an unknown one."""
        return cls._action_metas

    def resolve_auth_provider(self, auth_scheme: str | None) -> AuthProvider:
        """The provider registered for ``auth_scheme``, else the connector's default one."""
        if auth_scheme is not None and auth_scheme in self.auth_providers:
            return self.auth_providers[auth_scheme]
        if self.auth_provider is not None:
            return self.auth_provider
        if auth_scheme is None:
            raise LookupError(f"{type(self).__name__} has no auth provider")
        raise LookupError(f"{type(self).__name__} has no auth provider for scheme {auth_scheme!r}")
