"""A small embedding application: it drives the runtime the way a connector
platform's start-up and bindings would, and prints what it sees."""

from __future__ import annotations

import asyncio
import json

from pydantic import BaseModel, Field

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


class GetInvoice(BaseModel):
    """A generated action's input: where each field travels is in its metadata."""

    invoice_id: str = Field(json_schema_extra={"qb_in": "path", "qb_wire_name": "invoiceId"})
    expand: list[str] = Field(default_factory=list, json_schema_extra={"qb_in": "query"})
    request_id: str = Field("req-1", json_schema_extra={"qb_in": "header", "qb_wire_name": "X-Request-Id"})


def rest_demo() -> None:
    from quorbin_runtime.egress_safety import sanitize_url_for_log
    from quorbin_runtime.rest import RestConnector, SsrfBlockedError, split_params_by_location

    print("== outbound REST calls")
    params = GetInvoice(invoice_id="inv/42", expand=["lines", "customer"])
    path, query, headers, body, media_type = split_params_by_location(params)
    print(f"parameters: path={path} query={query} headers={headers} body={body!r}")
    print("log-safe URL:", sanitize_url_for_log("https://user:pw@Billing.Example.com:8443/v1/invoices?api_key=k#top"))

    class BillingConnector(RestConnector):
        default_base_url = "https://billing.example.com/v1/"
        connector_id = "billing"

    async def refused_destinations() -> None:
        connections = 0

        def count_connection(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            nonlocal connections
            connections += 1
            writer.close()

        listener = await asyncio.start_server(count_connection, "127.0.0.1", 0)
        port = listener.sockets[0].getsockname()[1]
        try:
            for base_url in (f"http://127.0.0.1:{port}", "http://169.254.169.254/computeMetadata"):
                connector = BillingConnector(base_url=base_url)
                try:
                    await connector.execute_rest("GET", "/invoices/{invoiceId}", params,
                                                 output_model=BillingConnector.output_model, trace_id="demo-trace",
                                                 auth=False)
                except SsrfBlockedError as refusal:
                    print(f"  execute_rest refused {base_url}: {refusal}")
        finally:
            listener.close()
            await listener.wait_closed()
        print(f"  connections the loopback listener saw: {connections}")

    asyncio.run(refused_destinations())


def main() -> None:
    registry_demo()
    rest_demo()


if __name__ == "__main__":
    main()
