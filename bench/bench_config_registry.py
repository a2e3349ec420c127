"""The registry's hot reads (resolve, has_config, get) against a plain-Python
registry that follows the same rules: RLock, nested dicts, recursive redact."""

from __future__ import annotations

import threading
import timeit

from quorbin_runtime.config_registry import ConnectorConfigRegistry

MARKERS = ("_value", "_secret_value", "password", "token_value", "private_key_value")
MASK = "\u2022" * 8


def py_redact(value, masked=False):
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            hidden = masked or (isinstance(key, str) and key.lower().endswith(MARKERS))
            if isinstance(item, (dict, list)):
                out[key] = py_redact(item, hidden)
            else:
                out[key] = MASK if hidden else item
        return out
    if isinstance(value, list):
        return [py_redact(item, masked) if isinstance(item, (dict, list)) else (MASK if masked else item)
                for item in value]
    return value


class PyRegistry:
    def __init__(self):
        self._lock = threading.RLock()
        self._data: dict = {}

    def create(self, tenant_id, connector_id, doc):
        with self._lock:
            scope = self._data.setdefault(tenant_id, {}).setdefault(connector_id, {})
            scope[doc["name"]] = {"name": doc["name"], "default": not scope, "raw": doc, "connector_id": connector_id}

    def resolve(self, tenant_id, connector_id, name):
        with self._lock:
            scope = self._data.get(tenant_id, {}).get(connector_id)
            if not scope:
                raise LookupError
            if name is None:
                return next((r for r in scope.values() if r["default"]), next(iter(scope.values())))
            return scope[name]

    def has_config(self, tenant_id, connector_id):
        with self._lock:
            return bool(self._data.get(tenant_id, {}).get(connector_id))

    def get(self, tenant_id, connector_id, name):
        with self._lock:
            record = self._data.get(tenant_id, {}).get(connector_id, {}).get(name)
            if record is None:
                return None
            view = py_redact(record["raw"])
            view["name"], view["default"], view["connector_id"] = record["name"], record["default"], connector_id
            return view


DOC = {
    "name": "prod",
    "config": {"base_url": "https://api.example.com", "timeout": 30, "scopes": ["read", "write"]},
    "auth": {"client_id": "app", "client_secret_value": "s", "password": "p"},
    "exposed_via": ["mcp", "rest"],
}


def measure(registry, label):
    for tenant in range(50):
        for connector in ("salesforce", "slack", "stripe"):
            registry.create(f"tenant-{tenant}", connector, dict(DOC))
    calls = {
        "resolve": lambda: registry.resolve("tenant-25", "slack", None),
        "has_config": lambda: registry.has_config("tenant-25", "slack"),
        "get": lambda: registry.get("tenant-25", "slack", "prod"),
    }
    results = {}
    for name, call in calls.items():
        number = 200_000 if name != "get" else 50_000
        results[name] = min(timeit.repeat(call, number=number, repeat=5)) / number * 1e9
    return results


def main():
    ours = measure(ConnectorConfigRegistry(), "native")
    peer = measure(PyRegistry(), "python")
    print(f"{'operation':<12}{'native ns':>12}{'python ns':>12}{'speed-up':>10}")
    for name in ours:
        print(f"{name:<12}{ours[name]:>12.0f}{peer[name]:>12.0f}{peer[name] / ours[name]:>9.1f}x")


if __name__ == "__main__":
    main()
