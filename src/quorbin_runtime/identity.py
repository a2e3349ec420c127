"""Per-request identity helpers of the bindings.

Only the configuration-name rule lives here; a request's tenant reaches the
session overlay as the request resolver that each binding hands in.
"""

from __future__ import annotations

__all__ = ["resolve_config_name"]


def resolve_config_name(config_name: str | None) -> str | None:
    """The configuration name a call works with; None selects the tenant's default.

    A missing or empty name means the default configuration; any other name is
    used exactly as given, so it must match a stored configuration's name.
    """
    if config_name is not None and not isinstance(config_name, str):
        raise TypeError(f"config_name must be a str or None, not {type(config_name).__name__}")
    return config_name or None
