"""A small embedding application: it drives the runtime the way a connector
platform's start-up and bindings would, and prints what it sees."""

from __future__ import annotations

import json

from quorbin_runtime.config_registry import ConnectorConfigRegistry


class ConnectorFactory:
    """Caches nothing; it only reports which connectors the registry drops."""

    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None:
        print(f"  factory: drop {tenant_id}/{connector_id} {names}")


def show(title: str, value: object) -> None:
    print(f"{title}:\n{json.dumps(value, indent=2, ensure_ascii=False)}")


def registry_demo() -> ConnectorConfigRegistry:
    print("== configuration registry")
    registry = ConnectorConfigRegistry()
    registry.attach_factory(ConnectorFactory())
    registry.create("acme", "salesforce", {
        "name": "prod",
        "config": {"instance_url": "https://acme.example.com"},
        "auth": {"client_id": "acme-app", "client_secret_value": "s3cr3t", "PASSWORD": "hunter2"},
        "exposed_via": ["mcp", "rest"],
    })
    registry.create("acme", "salesforce", {
        "name": "sandbox",
        "auth": {"token_value": ["t-1", "t-2"], "client_secret": "sandbox-client-secret-name"},
    })
    registry.set_default("acme", "salesforce", "sandbox")
    show("redacted views of acme/salesforce", registry.list("acme", "salesforce"))
    record = registry.resolve("acme", "salesforce", None)
    print(f"the factory resolves the default: {record.name!r} (exposed via {record.exposed_via})")
    return registry


def main() -> None:
    registry_demo()


if __name__ == "__main__":
    main()
