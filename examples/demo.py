"""A small embedding application: it drives the runtime the way a connector
platform's start-up and bindings would, and prints what it sees."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
import tempfile
import time

import httpx
import jwt
from pydantic import BaseModel, Field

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


def requester_identity_demo() -> None:
    print("== requester identity")
    from quorbin_runtime.requester_identity import verify_bearer_token_and_identity

    os.environ["QB_DEMO_API_KEY_SCOPES"] = "tools:read, tools:call"
    os.environ["QB_JWT_AUDIENCE"] = "quorbin-demo"
    os.environ["QB_JWT_ISSUER"] = "https://issuer.demo"
    api_key = "demo-shared-api-key"
    jwt_secret = "demo-hs256-secret-of-a-length-that-suits-sha256"
    now = int(time.time())
    token = jwt.encode(
        {"sub": "alice", "tenant_id": "acme", "scope": "tools:read", "aud": "quorbin-demo",
         "iss": "https://issuer.demo", "iat": now, "exp": now + 60},
        jwt.Key.load(jwt_secret, "HS256"),
    )
    for label, bearer in [("API key", api_key), ("JWT", token), ("a stranger", "guess.the.key")]:
        accepted, identity = verify_bearer_token_and_identity(
            bearer, api_key=api_key, jwt_secret=jwt_secret,
            api_key_scopes_env="QB_DEMO_API_KEY_SCOPES", api_key_auth_type="api_key",
        )
        if accepted:
            print(f"  {label}: {identity.principal} (tenant {identity.tenant_id}, scopes {list(identity.scopes)}, "
                  f"{identity.auth_type})")
        else:
            print(f"  {label}: refused")


def pace_limit_demo() -> None:
    print("== pace limits")
    # The global bucket is sized from the environment once, when the module
    # loads: a small burst and no refill make the refusal easy to see.
    os.environ["QB_PACE_LIMIT_BURST"] = "3"
    os.environ["QB_PACE_LIMIT_REFILL_RATE"] = "0"
    from quorbin_runtime import pace_limit

    async def burst() -> None:
        for call in range(1, 6):
            try:
                await pace_limit.global_pace_limiter.acquire()
                print(f"  call {call}: admitted")
            except pace_limit.PaceLimitExceeded as refusal:
                print(f"  call {call}: refused: {refusal}")

    asyncio.run(burst())

    # The per-identity limiter, keyed by the verified principal.
    os.environ["QB_PACE_LIMIT_PER_IDENTITY_ENABLED"] = "true"
    os.environ["QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS"] = "2"
    limiter = pace_limit.get_per_identity_pace_limiter()
    key = pace_limit.identity_pace_limit_key("alice", fallback="10.0.0.7")
    answers = [limiter.consume(key) for _ in range(3)]
    print(f"  alice as {key}: {[(a.allowed, a.retry_after_seconds) for a in answers]}")
    print(f"  a caller without identity: {pace_limit.identity_pace_limit_key('unknown', fallback='10.0.0.7')}")


def tenant_focus_demo(registry: ConnectorConfigRegistry) -> None:
    print("== tenant focus")
    from quorbin_runtime.tenant_focus import TenantFocusOverlay

    def config_coverage(tenant_id: str, config_name: str) -> tuple[list[str], list[str]]:
        connectors = [record["connector_id"] for record in registry.list(tenant_id, None)]
        have = sorted({c for c in connectors if any(
            view["name"] == config_name for view in registry.list(tenant_id, c))})
        return have, sorted(set(connectors) - set(have))

    def stdio_pin() -> str:
        tenant = os.environ.get("QB_TENANT_ID", "").strip()
        if not tenant:
            raise ValueError("QB_TENANT_ID is not set")
        return tenant

    os.environ["QB_MCP_ALLOWED_TENANTS"] = "acme, globex"
    overlay = TenantFocusOverlay(
        store_has_tenant=lambda tenant: tenant in registry.list_tenants(), config_coverage=config_coverage
    )
    try:
        overlay.effective_tenant_id(resolve_from_request=stdio_pin)
    except ValueError as error:
        print(f"  before any selection: {error}")
    overlay.select_tenant("acme")
    have, missing = overlay.select_config("acme", "prod")
    print(f"  selected acme/prod (configured for {have}, missing for {missing})")
    tenant = overlay.effective_tenant_id(resolve_from_request=stdio_pin)
    config = overlay.effective_config_name()
    print(f"  a tool call settles on tenant {tenant!r}, configuration {config!r}")
    print(f"  an X-Tenant-ID header outranks the session: "
          f"{overlay.effective_tenant_id(request_tenant_id='globex', resolve_from_request=stdio_pin)!r}")
    try:
        overlay.effective_tenant_id(request_tenant_id="initech", resolve_from_request=stdio_pin)
    except ValueError as error:
        print(f"  a header outside the allowlist: {error}")
    del os.environ["QB_MCP_ALLOWED_TENANTS"]


def ingress_demo() -> None:
    print("== tool-call arguments")
    from quorbin_runtime import BaseConnector, SdkActionMeta
    from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments

    def accept_to_as_recipient(arguments: dict) -> None:
        if "to" in arguments:
            arguments["recipient"] = arguments.pop("to")

    class MailConnector(BaseConnector):
        _action_metas = {"send_email": SdkActionMeta(name="send_email", mcp_normalize=accept_to_as_recipient)}

    received = {"action": " send_email ", "to": "ops@example.com", "subject": "hello"}
    arguments = normalize_mcp_tool_arguments(MailConnector(), "send_email", received)
    enforce_authoritative_action(arguments, "send_email")
    print(f"  send_email receives {arguments} (the call sent {received})")
    try:
        enforce_authoritative_action({"action": "delete_mailbox"}, "send_email")
    except ValueError as error:
        print(f"  {error}")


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


def callback_listener_demo() -> None:
    from quorbin_runtime.mcp_client.callback_listener import LoopbackCallbackListener
    from quorbin_runtime.mcp_client.exceptions import McpOAuthSecurityError

    print("== loopback redirect listener")

    async def authorize() -> None:
        listener = LoopbackCallbackListener()
        binding = await listener.start()
        print(f"  redirect_uri for the authorization request: {binding.redirect_uri}")
        try:
            # Stands in for the browser that the authorization server redirects.
            async with httpx.AsyncClient(trust_env=False) as browser:
                page = await browser.get(binding.redirect_uri, params={"code": "demo-code", "state": "demo-state"})
            callback = await listener.wait_for_callback(timeout=5)
            print(f"  the browser saw {page.status_code}: {page.text[:44]}...")
            print(f"  the flow receives code={callback.code!r}, state={callback.state!r} (it checks state itself)")
        finally:
            await listener.close()

        stray = LoopbackCallbackListener(path="/oauth/done")
        binding = await stray.start()
        try:
            async with httpx.AsyncClient(trust_env=False) as browser:
                page = await browser.get(binding.redirect_uri.replace("/oauth/done", "/elsewhere"))
            await stray.wait_for_callback(timeout=5)
        except McpOAuthSecurityError as refusal:
            print(f"  a redirect to another path gets {page.status_code}: {refusal}")
        finally:
            await stray.close()

    asyncio.run(authorize())


def grant_manager_demo() -> None:
    from urllib.parse import parse_qsl

    from quorbin_runtime.mcp_client.config import McpClientConfig
    from quorbin_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult
    from quorbin_runtime.mcp_client.grant_manager import GrantManager
    from quorbin_runtime.mcp_client.storage import ClientRegistration
    from quorbin_runtime.mcp_client.token_storage import stored_from_oauth_response

    print("== MCP client tokens")
    server = "https://mcp.example/mcp"
    issuer = "https://auth.example"

    async def token_endpoint(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        """Stands in for the authorization server's token endpoint."""
        head = await reader.readuntil(b"\r\n\r\n")
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        form = dict(parse_qsl((await reader.readexactly(length)).decode()))
        print(f"  token endpoint: grant_type={form['grant_type']}, resource={form['resource']}, "
              f"client_id={form['client_id']}")
        access_token = jwt.encode({"aud": server, "sub": "alice"},
                                  jwt.Key.load("demo-signing-key-not-real-0123456789", "HS256"))
        body = json.dumps({"access_token": access_token, "refresh_token": "rotated-refresh",
                           "token_type": "Bearer", "expires_in": 3600}).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        await writer.drain()
        writer.close()

    async def keep_tokens() -> None:
        endpoint = await asyncio.start_server(token_endpoint, "127.0.0.1", 0)
        port = endpoint.sockets[0].getsockname()[1]
        discovery = DiscoveryResult(issuer=issuer, authorization_server=AuthorizationServerMetadata(
            issuer=issuer, authorization_endpoint=f"{issuer}/authorize",
            token_endpoint=f"http://127.0.0.1:{port}/token"))
        manager = GrantManager(McpClientConfig(canonical_server_url=server), user_id="alice",
                               discovery=discovery, registration=ClientRegistration("demo-client"))
        manager.save_tokens(stored_from_oauth_response(
            user_id="alice", mcp_server_url=server, issuer=issuer, access_token="expiring-access",
            token_type="Bearer", expires_in=30, refresh_token="first-refresh", scope="tools:read"))
        try:
            async with httpx.AsyncClient(trust_env=False) as client:
                token = await manager.get_bearer_token(http_client=client)
        finally:
            endpoint.close()
            await endpoint.wait_closed()
        kept = manager.load_stored()
        print(f"  a token due within the refresh lead was refreshed: {token[:12]}... "
              f"(refresh token now {kept.refresh_token!r}, scope kept {kept.scope!r})")
        print(f"  the next request's token comes from memory: {await manager.get_bearer_token() == token}")
        action = await manager.handle_mcp_response(
            401, 'Bearer error="insufficient_scope", scope="tools:read tools:write"')
        print(f"  a 401 that asks for more scope: {action!r}, scopes now {manager._config.auth.scopes}")

    asyncio.run(keep_tokens())


def resilience_demo() -> None:
    import pybreaker

    from quorbin_runtime.resilience import with_resilience

    print("== resilience")
    logger = logging.getLogger("runtime.resilience")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(ExtrasFormatter())
    logger.addHandler(handler)
    logger.propagate = False
    breaker = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=30, name="billing")
    attempts = 0

    @with_resilience(breaker, base_wait=0.05, connector_id="billing", action="get_invoice")
    async def get_invoice(invoice_id: str, *, trace_id: str) -> dict[str, str]:
        """A connector action whose upstream resets the first two connections."""
        nonlocal attempts
        attempts += 1
        if attempts < 3:
            raise ConnectionError(f"reset by https://svc:hunter2@billing.example.com/v1/invoices/{invoice_id}?key=k")
        return {"invoice_id": invoice_id, "status": "paid"}

    try:
        answer = asyncio.run(get_invoice("inv-42", trace_id="trace-7"))
        print(f"  {get_invoice.__name__} answered {answer} after {attempts} attempts; breaker {breaker.current_state}")
    finally:
        logger.removeHandler(handler)
        logger.propagate = True


def secrets_and_auth_demo() -> None:
    import boto3
    from moto import mock_aws

    from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider
    from quorbin_runtime.auth.urlkey_query import UrlkeyQueryAuthProvider
    from quorbin_runtime.secrets.amzn import AmznSecretsManagerProvider
    from quorbin_runtime.secrets.base import SecretNotFoundError

    print("== cloud secrets and auth providers")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        os.environ.setdefault(name, "demo-not-real")
    # moto stands in for AWS Secrets Manager.
    with mock_aws():
        boto3.client("secretsmanager", region_name="eu-west-1").create_secret(
            Name="acme/connectors", SecretString=json.dumps({
                "WEATHER_API_KEY": "demo-key-not-real",
                "ROBOT_KEY": '{"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----\\nMIIE',
            }))
        store = AmznSecretsManagerProvider("acme/connectors", region="eu-west-1")

    async def use_providers() -> None:
        weather = UrlkeyQueryAuthProvider(secret_provider=store, secret_key="WEATHER_API_KEY", name="appid")
        params = await weather.get_query_params()
        print(f"  the weather connector's calls carry the query parameter {list(params)} "
              f"({len(params['appid'])} characters, read once from the bundle)")
        robot = RobotAccountAuthProvider(secret_provider=store, sa_json_secret="ROBOT_KEY")
        try:
            await robot.get_client_credentials()
        except ValueError as refusal:
            print(f"  a truncated key document: {refusal}")

    asyncio.run(use_providers())
    try:
        store.get_secret("MISSING")
    except SecretNotFoundError as missing:
        print(f"  an absent key: SecretNotFoundError{missing.args}")


def main() -> None:
    registry = registry_demo()
    tenant_ledger_demo()
    requester_identity_demo()
    pace_limit_demo()
    tenant_focus_demo(registry)
    ingress_demo()
    log_scrubbing_demo()
    rest_demo()
    secrets_and_auth_demo()
    callback_listener_demo()
    grant_manager_demo()
    resilience_demo()


if __name__ == "__main__":
    main()
