"""The OAuth client registration of the MCP client."""

from __future__ import annotations

from dataclasses import dataclass, field

__all__ = ["ClientRegistration"]


@dataclass(frozen=True)
class ClientRegistration:
    """The client as the authorization server knows it.

    A confidential client has a secret, which authenticates its token
    requests; it never appears in the record's repr.
    """

    client_id: str
    client_secret: str | None = field(default=None, repr=False)
