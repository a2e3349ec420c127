"""A small embedding application: it drives the runtime the way a connector
platform's start-up and bindings would, and prints what it sees."""

from __future__ import annotations

import json
import logging
import os
import sys
import tempfile

import httpx

from quorbin_runtime import log_scrubbing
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


def tenant_ledger_demo() -> None:
    print("== tenant ledger")
    from quorbin_runtime import tenant_ledger
    from quorbin_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

    # A connector package declares its secret shape while it loads.
    tenant_ledger.declare_secret_shape(
        "acme_crm",
        required=["ACME_API_KEY"],
        formats={"ACME_API_KEY": "opaque_secret"},
        shared_env=[("ACME_CRM_BASE_URL", "acme_base_url")],
    )
    os.environ.setdefault("ACME_CRM_BASE_URL", "https://crm.acme.example")

    with tempfile.TemporaryDirectory() as directory:
        os.environ["QB_TENANTS_PATH"] = os.path.join(directory, "tenants.yaml")
        try:
            registry = ConnectorConfigRegistry()
            registry.create("acme", "acme_crm", {"name": "prod", "config": {"region": "eu"}})
            stored = tenant_ledger.upsert_tenant_secrets(
                "acme", "acme_crm", {"ACME_API_KEY": "demo-key-not-real"}, config_name="prod")
            print(f"stored secret keys of acme/acme_crm/prod: {stored}")
            tenant_ledger.save_tenants(registry)
            mode = os.stat(tenant_ledger.tenants_path()).st_mode & 0o777
            print(f"saved {tenant_ledger.tenants_path().name} (mode {mode:o})")

            fresh = ConnectorConfigRegistry()
            tenant_ledger.load_tenants(fresh)
            print(f"a fresh registry loaded tenants {fresh.list_tenants()}, "
                  f"default config {fresh.resolve('acme', 'acme_crm', None).name!r}")
            key = tenant_scoped_secret_key("acme", "acme_crm", "ACME_API_KEY", config_name="prod")
            found = OverlaySecretProvider.instance().get_secret(key) is not None
            print(f"overlay store answers ACME_API_KEY for acme/prod: {found}")
            print(f"keys restored: {tenant_ledger.list_secret_logical_keys('acme', 'acme_crm', 'prod')}")
        finally:
            del os.environ["QB_TENANTS_PATH"]


class ExtrasFormatter(logging.Formatter):
    """Prints each record's message followed by the fields a logging call added."""

    STANDARD = log_scrubbing._LOG_RECORD_STANDARD_KEYS | {"asctime"}

    def format(self, record: logging.LogRecord) -> str:
        extras = {k: v for k, v in vars(record).items() if k not in self.STANDARD}
        return f"  {record.levelname:<7} {record.getMessage()}  {extras}"


def log_scrubbing_demo() -> None:
    print("== log scrubbing")
    root = logging.getLogger()
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(ExtrasFormatter())
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    log_scrubbing.install_sanitizing_log_filter()
    log_scrubbing.install_sanitizing_log_filter()  # idempotent
    print(f"  root filters: {[type(f).__name__ for f in root.filters]}")

    tool = "fhir_epic.search_patients"
    token = log_scrubbing.set_log_connector_id(log_scrubbing.connector_id_from_tool_name(tool))
    try:
        logging.info("tool call %s", tool, extra={
            "trace_id": "trace-42",
            "email": "ann@example.com",
            "access_token": "eyJhbGciOi...",
            "meta": {"patient": {"id": "p-1"}, "count": 3, "entries": [{"resource_id": "r-9", "status": "ok"}]},
        })
        logging.info("lookup by ssn=%(ssn)s returned %(count)s rows", {"ssn": "123-45-6789", "count": 1})
        logging.info("note: %s", "x" * 101)
        logging.info("fhir read", extra=log_scrubbing.fhir_log_extra("trace-42", mode="read"))

        request = httpx.Request("GET", "https://fhir.example.com/Patient?name=Ann")
        response = httpx.Response(404, request=request, text='{"resourceType": "OperationOutcome", "name": "Ann"}')
        error = httpx.HTTPStatusError("not found", request=request, response=response)
        log_scrubbing.log_http_status_error(root, "Search failed", error, trace_id="trace-42")
    finally:
        log_scrubbing.reset_log_connector_id(token)
    logging.getLogger("runtime.rest").info("named loggers skip the root filters", extra={"email": "kept@example.com"})
    root.removeHandler(handler)


def main() -> None:
    registry_demo()
    tenant_ledger_demo()
    log_scrubbing_demo()


if __name__ == "__main__":
    main()
