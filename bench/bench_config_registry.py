"""The registry's hot reads (resolve, has_config, get) against a plain-Python
registry that follows the same rules: RLock, nested dicts, one kept default
per scope, recursive redact."""

from __future__ import annotations

import threading

from _harness import Bench, never_slower, run_file, within

from quorbin_runtime.config_registry import ConnectorConfigRegistry

TITLE = "config registry"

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
        self._defaults: dict = {}

    def create(self, tenant_id, connector_id, doc):
        with self._lock:
            scope = self._data.setdefault(tenant_id, {}).setdefault(connector_id, {})
            first = not scope
            scope[doc["name"]] = {"name": doc["name"], "default": first, "raw": doc, "connector_id": connector_id}
            if first:
                self._defaults[tenant_id, connector_id] = doc["name"]

    def resolve(self, tenant_id, connector_id, name):
        with self._lock:
            scope = self._data.get(tenant_id, {}).get(connector_id)
            if not scope:
                raise LookupError
            if name is None:
                return scope[self._defaults[tenant_id, connector_id]]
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


def filled(registry, configs_in_scope: int = 1):
    for tenant in range(50):
        for connector in ("salesforce", "slack", "stripe"):
            registry.create(f"tenant-{tenant}", connector, dict(DOC))
    for index in range(1, configs_in_scope):
        registry.create("tenant-25", "slack", dict(DOC, name=f"extra-{index}"))
    return registry


def record_answer(record):
    """What a resolve answered, comparable across the two registries."""
    if isinstance(record, dict):
        return record["name"], record["default"]
    return record.name, record.default


def rows(bench: Bench) -> None:
    ours, peer = filled(ConnectorConfigRegistry()), filled(PyRegistry())
    bench.compare("resolve, named", ours=lambda: ours.resolve("tenant-25", "slack", "prod"),
                  peer=lambda: peer.resolve("tenant-25", "slack", "prod"), target=never_slower(),
                  check=lambda: (record_answer(ours.resolve("tenant-25", "slack", "prod")),
                                 record_answer(peer.resolve("tenant-25", "slack", "prod"))))
    bench.compare("resolve, default", ours=lambda: ours.resolve("tenant-25", "slack", None),
                  peer=lambda: peer.resolve("tenant-25", "slack", None), target=never_slower(),
                  check=lambda: (record_answer(ours.resolve("tenant-25", "slack", None)),
                                 record_answer(peer.resolve("tenant-25", "slack", None))))
    bench.compare("has_config", ours=lambda: ours.has_config("tenant-25", "slack"),
                  peer=lambda: peer.has_config("tenant-25", "slack"), target=never_slower())
    bench.compare("get (redacted view)", ours=lambda: ours.get("tenant-25", "slack", "prod"),
                  peer=lambda: peer.get("tenant-25", "slack", "prod"), target=never_slower())

    # The same default read with 2,000 configurations in the scope; the
    # peer column is ours with 2.
    large, small = filled(ConnectorConfigRegistry(), 2000), filled(ConnectorConfigRegistry(), 2)
    bench.compare("resolve, default: 2,000 configs (peer: 2)",
                  ours=lambda: large.resolve("tenant-25", "slack", None),
                  peer=lambda: small.resolve("tenant-25", "slack", None), target=within(1.5),
                  check=lambda: (record_answer(large.resolve("tenant-25", "slack", None)),
                                 record_answer(small.resolve("tenant-25", "slack", None))))



if __name__ == "__main__":
    run_file(rows)
