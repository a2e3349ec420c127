"""The MCP client's configuration of one protected server."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field

__all__ = ["McpAuthSettings", "McpClientConfig", "McpRedirectSettings", "McpTokenSettings"]


class McpTokenSettings(BaseModel):
    model_config = ConfigDict(frozen=True)

    # A token this close to its expiry counts as expired and is refreshed.
    refresh_lead_seconds: float = Field(default=60.0, ge=0)
    # Where tokens are kept between runs; none keeps them in memory only.
    store_path: str | None = None


class McpRedirectSettings(BaseModel):
    model_config = ConfigDict(frozen=True)

    # The loopback listener of an interactive authorization.
    host: str = "127.0.0.1"
    path: str = "/callback"


class McpAuthSettings(BaseModel):
    model_config = ConfigDict(frozen=True)

    # Production deployments never open a browser: they need a callback.
    production: bool = False
    scopes: tuple[str, ...] = ()
    token: McpTokenSettings = Field(default_factory=McpTokenSettings)
    redirect: McpRedirectSettings = Field(default_factory=McpRedirectSettings)


class McpClientConfig(BaseModel):
    """One MCP server as the client reaches it; copies are made with ``model_copy``."""

    model_config = ConfigDict(frozen=True)

    # The server's canonical URL: the OAuth resource indicator and the
    # audience its tokens must name.
    canonical_server_url: str
    auth: McpAuthSettings = Field(default_factory=McpAuthSettings)
