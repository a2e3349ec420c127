"""Shared runtime of the connector platform.

The native modules (``quorbin_runtime.config_registry`` and its siblings) are
imported on demand; importing the package itself loads none of them.
"""

from quorbin_runtime.base_connector import BaseConnector, SdkActionMeta

__all__ = ["BaseConnector", "SdkActionMeta"]
__version__ = "0.1.0"
