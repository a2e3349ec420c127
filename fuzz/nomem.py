"""Allocation failure: each module's main operations, failing one allocation at a time.

usage: nomem.py [--workers N] [--max-points M] [--timeout S] [--only NAME ...] [--list]

For every operation below, the allocation numbered P (counted from the
start of the call, across every allocator domain, as _testcapi.set_nomemory
counts them) fails, for P = 0, 1, 2, ... until the call completes without
reaching P. Each point runs in a process of its own, forked from one that
has imported the package and its dependencies but has not run the
operation yet: every point starts from the same state, and what the
operation builds on first use (the coroutine type, cached names) is built
under the failure too. Before the call, the interpreter's free lists
(dicts, lists, tuples, floats, contexts) are drained, so that the failure
reaches a real allocation instead of a recycled object.

What a point may answer:
  - the call's own result, or an exception whose chain (__cause__,
    __context__, the members of an exception group) holds a MemoryError;
    a MemoryError out of the event loop's own machinery counts too;
  - an exception that a dependency raises in place of the MemoryError,
    known by its text or by where it was raised, and printed as known:
    nanobind reports a failed text conversion as RuntimeError ("nanobind::
    str(): conversion error!"), the interpreter a lock it cannot allocate as
    RuntimeError and a failed __fspath__ lookup as TypeError, and code of
    the standard library or a dependency may raise what it likes while
    failing (an exception whose innermost frame is theirs).
Anything else is a finding: another exception (it means the failure
changed what the call answers), an exit by signal, or a point that runs
past --timeout seconds (it then prints where it waits). Each finding
prints the operation, the point and the tail of its stderr; a crash is run
again under gdb (where installed), following a fork of the same kind, for
its native stack.

Known, not ours, and skipped with a note:
  - a crash whose stack holds only interpreter frames, or only interpreter
    frames between the fault and Python code that our module called (the
    dict iterator of CPython 3.12.1 crashes when its result tuple cannot
    be allocated; the compiler and the collector meet broken objects of the
    interpreter's own after some failures). Where gdb does not catch the
    crash again (points that allocate differently from run to run, where
    threads or the network take part), the Python frame innermost at the
    fault decides, and the note says it is unconfirmed;
  - nanobind's own nb_method_descr_get, which does not check its
    allocation, reached by getattr of a bound method (pickle, copy); the
    release build is stripped, so it is told apart only where symbols are
    kept;
  - a Rust extension's panic (PyO3 aborts on a panic during cleanup);
  - a hang after asyncio handed a MemoryError raised in its own callback
    (a task's step) to the loop's exception handler: the task is never
    woken.
A crash with any frame of ours (a module of the package, or qb:: where
symbols are kept) is never skipped.

--max-points bounds the points of one operation: an operation that makes
more allocations than that is sampled at an even stride across all of
them (make nomem-smoke); 0 walks every point (make nomem). Peers are real
and local: a REST server and a token endpoint on 127.0.0.1, run by this
process, outside the failing children; the resolver of the egress check
and the cloud clients are stand-ins. Run against the normal build.
"""

from __future__ import annotations

import argparse
import asyncio
import contextvars
import faulthandler
import gc
import inspect
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections.abc import Callable
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = pathlib.Path(__file__).resolve()
# The line where a point that ended in MemoryError drops the error, and with
# it the traceback of every frame the failure passed through.
DROP_LINE = next(number for number, line in enumerate(HERE.read_text().splitlines(), 1)
                 if line.endswith("# the call's outcome is dropped here"))
# An allocation count far beyond any operation here; the probe after a call
# allocates up to this many objects to find out whether the failure point
# was reached during the call.
PROBE_ALLOCATIONS = 2_000_000
STDERR_TAIL = 6000
STACK_FRAMES = 16
GDB_ATTEMPTS = 3

OPERATIONS: dict[str, Callable[[], Callable[[], object]]] = {}


def operation(function: Callable[[], Callable[[], object]]) -> Callable[[], Callable[[], object]]:
    """Registers a set-up: it runs in the child, on its event loop, before any failure is injected,
    and answers the call to make under failure (which may answer an awaitable)."""
    OPERATIONS[function.__name__] = function
    return function


# --- peers on loopback, run by the parent ------------------------------------------------------


class PeerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if self.path.startswith("/token"):
            document: object = {"access_token": "fresh-access", "token_type": "Bearer", "expires_in": 3600,
                                "refresh_token": "fresh-refresh", "scope": "read"}
        else:
            document = {"ok": True, "items": [{"id": 1, "name": "caf\u00e9"}, {"id": 2}], "path": self.path}
        body = json.dumps(document).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, format: str, *args: object) -> None:
        pass


class Peer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: object, client_address: object) -> None:
        pass  # a child that fails mid-request drops its connection


def start_peer() -> ThreadingHTTPServer:
    server = Peer(("127.0.0.1", 0), PeerHandler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


def peer_url() -> str:
    return os.environ["QB_NOMEM_PEER"]


# --- operations ----------------------------------------------------------------------------


@operation
def registry_writes() -> Callable[[], object]:
    from quorbin_runtime.config_registry import ConnectorConfigRegistry

    registry = ConnectorConfigRegistry()

    def call() -> object:
        registry.init({"acme": {"crm": [{"name": "main", "default": True, "config": {"url": "u", "password": "p"}}]}})
        registry.create("acme", "crm", {"name": "backup", "config": {"api_key": "k", "nested": {"token": "t"}}})
        registry.update("acme", "crm", "backup",
                        {"name": "backup", "config": {"api_key": "k2"}, "exposed_via": ["mcp"]})
        registry.set_default("acme", "crm", "backup")
        registry.create("beta", "mail", {"name": "smtp"})
        registry.delete("acme", "crm", "main")
        return registry.export_all()

    return call


@operation
def registry_reads() -> Callable[[], object]:
    from quorbin_runtime.config_registry import ConnectorConfigRegistry, redact

    registry = ConnectorConfigRegistry()
    registry.create("acme", "crm", {"name": "main", "config": {"password": "p", "url": "u", "list": [{"secret": 1}]}})
    registry.create("acme", "crm", {"name": "other"})

    def call() -> object:
        return (registry.resolve("acme", "crm", None), registry.resolve("acme", "crm", "other"),
                registry.get("acme", "crm", "main"), registry.list("acme"), registry.list("acme", "crm"),
                registry.has_config("acme", "crm"), registry.list_tenants(), registry.export_all(),
                redact({"token": "t", "inner": [{"password": "p"}]}), repr(registry.resolve("acme", "crm", "main")))

    return call


TENANTS_FILE = """\
tenants:
  acme:
    crm:
    - name: main
      default: true
      config: {url: "https://crm.example", password: hunter2, retries: 3}
    - name: backup
      config: {url: "https://backup.example", headers: [a, b]}
  beta:
    mail:
    - name: smtp
secrets:
  acme:
    crm:
      main: {API_KEY: key-1}
"""


FOLDERS: list[pathlib.Path] = []


def tenants_folder() -> pathlib.Path:
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qb-nomem-"))
    FOLDERS.append(folder)
    os.environ["QB_TENANTS_PATH"] = str(folder / "tenants.yaml")
    return folder


@operation
def tenants_load() -> Callable[[], object]:
    from quorbin_runtime import tenant_ledger
    from quorbin_runtime.config_registry import ConnectorConfigRegistry

    folder = tenants_folder()
    (folder / "tenants.yaml").write_text(TENANTS_FILE)
    registry = ConnectorConfigRegistry()

    def call() -> object:
        tenant_ledger.load_tenants(registry)
        return registry.export_all()

    return call


@operation
def tenants_save() -> Callable[[], object]:
    from quorbin_runtime import tenant_ledger
    from quorbin_runtime.config_registry import ConnectorConfigRegistry

    tenants_folder()
    registry = ConnectorConfigRegistry()
    registry.create("acme", "crm", {"name": "main", "config": {"url": "https://crm.example", "password": "p"}})
    registry.create("acme", "crm", {"name": "backup", "config": {"headers": ["a", "b"], "depth": {"x": [1.5, None]}}})
    tenant_ledger.declare_secret_shape("crm", required=["API_KEY"])

    def call() -> object:
        tenant_ledger.upsert_tenant_secrets("acme", "crm", {"API_KEY": "key-1"}, config_name="main")
        tenant_ledger.save_tenants(registry)
        return (tenant_ledger.existing_logical_secrets("acme", "crm", "main"),
                tenant_ledger.list_secret_logical_keys("acme", "crm", "main"), tenant_ledger.tenants_path())

    return call


@operation
def secret_shapes() -> Callable[[], object]:
    from quorbin_runtime import tenant_ledger

    def call() -> object:
        tenant_ledger.declare_secret_shape("ledger_crm", required=["API_KEY", "REGION"],
                                           formats={"API_KEY": "opaque_secret"},
                                           shared_env=[("CRM_REGION", "REGION")])
        tenant_ledger.require_declared_secret_shape("ledger_crm")
        tenant_ledger.validate_required_secrets("ledger_crm", {"API_KEY": "k", "REGION": "eu"})
        tenant_ledger.validate_secret_formats("ledger_crm", {"API_KEY": "k"})
        tenant_ledger.upsert_tenant_secrets("acme", "ledger_crm", {"API_KEY": "k", "REGION": "eu"}, config_name="a")
        tenant_ledger.clear_config_secrets("acme", "ledger_crm", "a")
        tenant_ledger.clear_tenant_connector_secrets("acme", "ledger_crm")
        return tenant_ledger.undeclared_persisted_connectors(), tenant_ledger.secret_shape_policy()

    return call


@operation
def log_filters() -> Callable[[], object]:
    import logging

    import httpx

    from quorbin_runtime import log_scrubbing

    sanitizing, connector = log_scrubbing.SanitizingLogFilter(), log_scrubbing.ConnectorIdLogFilter()
    logger = logging.getLogger("qb.nomem")
    request = httpx.Request("GET", "https://api.example/v1/items?token=t&page=2")
    error = httpx.HTTPStatusError("bad", request=request, response=httpx.Response(503, request=request))

    def call() -> object:
        record = logging.LogRecord("n", logging.INFO, __file__, 1, "m %s %s",
                                   ({"password": "p", "k": [1, {"api_key": "x"}]}, "Bearer abc.def"), None)
        record.extra_data = {"token": "t", "nested": {"api_key": "k"}, "items": ("a", {"secret": "s"})}
        token = log_scrubbing.set_log_connector_id("crm")
        try:
            kept = sanitizing.filter(record) and connector.filter(record)
            log_scrubbing.sanitize_log_record(record)
            log_scrubbing.log_http_status_error(logger, "call failed", error, trace_id="t-1", connector_id="crm")
        finally:
            log_scrubbing.reset_log_connector_id(token)
        return (kept, record.getMessage(), log_scrubbing.sanitize_mapping({"password": "p", "n": {"token": 1}}),
                log_scrubbing.sanitize_value("api_key", "v"), log_scrubbing.is_sensitive_key("Client-Secret"),
                log_scrubbing.connector_id_from_tool_name("crm__list_items"),
                log_scrubbing.fhir_log_extra("t-1", mode="read", connector_id="epic"))

    return call


@operation
def identity_check() -> Callable[[], object]:
    import jwt

    from quorbin_runtime.requester_identity import verify_bearer_token_and_identity

    os.environ["QB_NOMEM_SCOPES"] = "read, write"
    os.environ["QB_JWT_AUDIENCE"], os.environ["QB_JWT_ISSUER"] = "aud", "iss"
    secret = "s" * 32
    token = jwt.encode({"sub": "u", "aud": "aud", "iss": "iss", "iat": int(time.time()),
                        "exp": int(time.time()) + 86400, "scopes": ["a", "b"], "tenant_id": "t"},
                       jwt.Key.load(secret, "HS256"))

    def call() -> object:
        by_key = verify_bearer_token_and_identity("the-key", api_key="the-key", jwt_secret=None,
                                                  api_key_scopes_env="QB_NOMEM_SCOPES", api_key_auth_type="k")
        by_jwt = verify_bearer_token_and_identity(token, api_key="other", jwt_secret=secret,
                                                  api_key_scopes_env="QB_NOMEM_SCOPES", api_key_auth_type="k")
        refused = verify_bearer_token_and_identity("nope", api_key="other", jwt_secret=secret,
                                                   api_key_scopes_env="QB_NOMEM_SCOPES", api_key_auth_type="k")
        return by_key, by_jwt, refused, repr(by_jwt[1])

    return call


@operation
def tenant_focus() -> Callable[[], object]:
    from quorbin_runtime.tenant_focus import TenantFocusOverlay

    os.environ["QB_NOMEM_ALLOWED"] = "acme, beta"

    def call() -> object:
        overlay = TenantFocusOverlay(store_has_tenant=lambda tenant: True,
                                     config_coverage=lambda tenant, name: (["crm"], ["mail"]),
                                     pin_locked=lambda: False, allowed_tenants=lambda: {"acme", "beta"})
        overlay.select_tenant("acme")
        covered = overlay.select_config("acme", "main")
        return (covered, overlay.effective_tenant_id(tenant_arg=None, request_tenant_id="acme",
                                                     resolve_from_request=lambda: "acme"),
                overlay.effective_tenant_id(tenant_arg="beta", resolve_from_request=lambda: "acme"),
                overlay.pinned_tenant_id_or_none(request_tenant_id="acme", resolve_from_request=lambda: "acme"),
                overlay.effective_config_name(config_arg=None), overlay.filter_allowed_tenants(["acme", "zeta"]))

    return call


@operation
def ingress() -> Callable[[], object]:
    from quorbin_runtime.base_connector import BaseConnector, SdkActionMeta
    from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments

    def normalise(arguments: dict[str, object]) -> None:
        arguments["limit"] = int(str(arguments.get("limit", 10)))

    class Connector(BaseConnector):
        _action_metas = {"list": SdkActionMeta(name="list", mcp_normalize=normalise)}

    connector = Connector.__new__(Connector)

    def call() -> object:
        arguments = {"limit": "5", "action": "list", "filters": {"a": [1, 2]}}
        normalised = normalize_mcp_tool_arguments(connector, "list", arguments)
        enforce_authoritative_action(normalised, "list")
        return normalised

    return call


def stand_in_resolver() -> None:
    loop = asyncio.get_running_loop()

    async def getaddrinfo(host: object, *args: object, **kwargs: object) -> object:
        if host == "inside.example.com":
            return [(2, 1, 6, "", ("10.0.0.7", 443))]
        return [(2, 1, 6, "", ("93.184.216.34", 443)), (10, 1, 6, "", ("2606:2800:220:1::1", 443, 0, 0))]

    loop.getaddrinfo = getaddrinfo  # type: ignore[method-assign]


@operation
def egress_check() -> Callable[[], object]:
    from quorbin_runtime import egress_safety

    stand_in_resolver()

    async def call() -> object:
        await egress_safety.assert_safe_destination("https://api.example.com/v1/items?q=1")
        for refused in ("https://inside.example.com/", "http://169.254.169.254/latest", "http://[::ffff:127.0.0.1]/"):
            try:
                await egress_safety.assert_safe_destination(refused)
            except egress_safety.SsrfBlockedError:
                pass
        return (egress_safety.sanitize_url_for_log("https://u:p@api.example.com/x?token=t"),
                egress_safety.load_rest_allowed_hosts(), egress_safety.rest_trust_env())

    return call


@operation
def execute_rest() -> Callable[[], object]:
    from typing import Any

    from pydantic import BaseModel, Field

    from quorbin_runtime import rest
    from quorbin_runtime.auth.base import AuthProvider

    async def no_check(url: str) -> None:
        return None

    # The check itself is the egress_check operation; here the peer is on loopback.
    rest.assert_safe_destination = no_check

    class Provider(AuthProvider):
        async def get_headers(self) -> dict[str, str]:
            return {"Authorization": "Bearer t"}

        async def get_query_params(self) -> dict[str, str]:
            return {"key": "k"}

    class Connector(rest.RestConnector):
        connector_id = "demo_api"

    class Order(BaseModel):
        order_id: str = Field(json_schema_extra={"qb_in": "path", "qb_wire_name": "orderId"})
        fields: list[str] | None = Field(None, json_schema_extra={"qb_in": "query"})
        request_id: str | None = Field(None, json_schema_extra={"qb_in": "header", "qb_wire_name": "X-Request-Id"})
        payload: Any = Field(None, json_schema_extra={"qb_in": "body"})
        action: str = "get_order"

    connector = Connector(auth_provider=Provider(), base_url=peer_url() + "/api")
    params = Order(order_id="a/b 1", fields=["x", "y"], request_id="r-1", payload={"note": "caf\u00e9"})

    async def call() -> object:
        return await connector.execute_rest("post", "orders/{orderId}", params, output_model=rest.RestResponseOutput,
                                            trace_id="t-1")

    return call


@operation
def pace_limits() -> Callable[[], object]:
    from quorbin_runtime import pace_limit

    os.environ["QB_PER_IDENTITY_RATE_LIMIT_ENABLED"] = "true"
    bucket = pace_limit.TokenBucket(100.0, 50.0)

    async def call() -> object:
        limiter = pace_limit.InMemoryPaceLimiter(max_requests=2, window_seconds=60, max_tracked_keys=4)
        answers = [limiter.consume(f"identity-{i % 6}") for i in range(12)]
        await bucket.acquire()
        await bucket.acquire(3)
        return (answers, repr(answers[-1]), limiter.tracked_key_count,
                pace_limit.fingerprint_pace_limit_credential("token", salt=b"salt"),
                pace_limit.identity_pace_limit_key(None, fallback="anonymous"),
                pace_limit.per_identity_pace_limit_config())

    return call


@operation
def resilience() -> Callable[[], object]:
    import logging

    import pybreaker

    from quorbin_runtime.resilience import with_resilience

    logging.getLogger("quorbin_runtime").setLevel(logging.DEBUG)
    failures = [ConnectionError("retry later")]

    @with_resilience(pybreaker.CircuitBreaker(), max_attempts=3, base_wait=0.001, max_wait=0.002,
                     connector_id="crm", action="list")
    async def fetch(page: int, *, trace_id: str = "", size: int = 10) -> dict[str, int]:
        if failures:
            raise failures.pop()
        return {"page": page, "size": size}

    async def call() -> object:
        return await fetch(2, trace_id="t-1", size=5)

    return call


def secret_store(**values: str) -> object:
    from quorbin_runtime.secrets.base import SecretProvider

    class Store(SecretProvider):
        def get_secret(self, key: str) -> str | None:
            return values.get(key)

    return Store()


@operation
def auth_providers() -> Callable[[], object]:
    from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider
    from quorbin_runtime.auth.urlkey_query import UrlkeyQueryAuthProvider

    key_document = json.loads(os.environ["QB_NOMEM_ROBOT_KEY"])
    store = secret_store(api="the-key", sa=json.dumps(key_document))

    async def call() -> object:
        urlkey = UrlkeyQueryAuthProvider(secret_provider=store, secret_key="api", name="key")
        robot = RobotAccountAuthProvider(secret_provider=store, sa_json_secret="sa", scopes=["scope-a"])
        answers = (await urlkey.get_query_params(), await urlkey.get_headers(), await robot.get_headers())
        await urlkey.refresh()
        credentials = await robot.get_client_credentials()
        return answers, credentials.service_account_email

    return call


BUNDLE = json.dumps({"API_KEY": "k", "nested": {"a": 1}, "list": [1, 2]})


@operation
def cloud_secrets() -> Callable[[], object]:
    import boto3
    import hvac
    from google.cloud import secretmanager

    from quorbin_runtime.secrets.amzn import AmznSecretsManagerProvider
    from quorbin_runtime.secrets.goog import GoogSecretManagerProvider
    from quorbin_runtime.secrets.base import SecretNotFoundError
    from quorbin_runtime.secrets.vault import HashiCorpVaultProvider

    class AmznClient:
        def get_secret_value(self, SecretId: str) -> dict[str, str]:  # noqa: N803
            return {"SecretString": BUNDLE}

    class VaultClient:
        def __init__(self, url: str, token: str | None) -> None:
            self.secrets = self

        kv = v2 = property(lambda self: self)

        def is_authenticated(self) -> bool:
            return True

        def read_secret_version(self, path: str, mount_point: str = "secret", **kwargs: object) -> object:
            return {"data": {"data": json.loads(BUNDLE)}}

    class GoogAnswer:
        class payload:  # noqa: N801
            data = BUNDLE.encode()

    class GoogClient:
        def access_secret_version(self, request: object) -> object:
            return GoogAnswer()

    boto3.client = lambda *args, **kwargs: AmznClient()
    hvac.Client = VaultClient
    secretmanager.SecretManagerServiceClient = GoogClient

    def call() -> object:
        providers = (AmznSecretsManagerProvider("bundle"), HashiCorpVaultProvider("app", token="t"),
                     GoogSecretManagerProvider("project", "bundle"))
        answers = []
        for provider in providers:
            answers.append(provider.get_secret("API_KEY"))
            try:
                provider.get_secret("missing")
            except SecretNotFoundError:
                pass
        return answers

    return call


@operation
def grant_manager() -> Callable[[], object]:
    from quorbin_runtime.mcp_client.config import McpAuthSettings, McpClientConfig, McpTokenSettings
    from quorbin_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult
    from quorbin_runtime.mcp_client.grant_manager import GrantManager
    from quorbin_runtime.mcp_client.storage import ClientRegistration
    from quorbin_runtime.mcp_client.token_storage import MemoryTokenStore, stored_from_oauth_response

    server, issuer = "https://mcp.example/mcp", "https://auth.example"
    config = McpClientConfig(canonical_server_url=server,
                             auth=McpAuthSettings(token=McpTokenSettings(refresh_lead_seconds=60.0)))
    discovery = DiscoveryResult(issuer=issuer, authorization_server=AuthorizationServerMetadata(
        issuer=issuer, authorization_endpoint=f"{issuer}/authorize", token_endpoint=peer_url() + "/token"))
    store = MemoryTokenStore()
    manager = GrantManager(config, user_id="alice", token_store=store, discovery=discovery,
                           registration=ClientRegistration("client-1"))
    # Due within the refresh lead: the call refreshes through the token endpoint.
    store.save(stored_from_oauth_response(user_id="alice", mcp_server_url=server, issuer=issuer,
                                          access_token="old-access", token_type="Bearer", expires_in=10,
                                          refresh_token="old-refresh", scope="read"))

    async def call() -> object:
        token = await manager.get_bearer_token()
        return token, manager.partition_key, manager.load_stored()

    return call


@operation
def callback_listener() -> Callable[[], object]:
    from quorbin_runtime.mcp_client.callback_listener import LoopbackCallbackListener
    from quorbin_runtime.mcp_client.exceptions import McpOAuthFlowAborted

    listener = LoopbackCallbackListener()

    # A connection whose handling fails is dropped, as a stray one is, and
    # the flow waits on for the redirect until its own timeout.
    async def call() -> object:
        binding = await listener.start()
        reader, writer = await asyncio.open_connection(binding.host, binding.port)
        try:
            writer.write(b"GET " + binding.path.encode() + b"?code=the-code&state=s%20t HTTP/1.1\r\n"
                         b"Host: localhost\r\n\r\n")
            try:
                callback = await listener.wait_for_callback(timeout=3)
            except McpOAuthFlowAborted:
                return "timed out"
            # A connection whose closing failed stays open; a browser stops waiting.
            try:
                page = await asyncio.wait_for(reader.read(), 5)
            except TimeoutError:
                page = b""
        finally:
            writer.close()
            await listener.close()
        return callback, repr(callback), repr(binding), len(page)

    return call


# --- the child: one point ------------------------------------------------------------------


def drain_free_lists() -> list[object]:
    """Objects that take every recycled dict, list, tuple, float and context, kept alive over the call."""
    kept: list[object] = [dict() for _ in range(200)]
    kept += [[] for _ in range(200)]
    kept += [float(i) + 0.5 for i in range(200)]
    kept += [contextvars.copy_context() for _ in range(300)]
    for size in range(1, 12):
        kept += [tuple(range(size)) for _ in range(2100)]
    return kept


def holds_memory_error(error: BaseException, seen: set[int] | None = None) -> bool:
    seen = set() if seen is None else seen
    if id(error) in seen:
        return False
    seen.add(id(error))
    if isinstance(error, MemoryError):
        return True
    linked = [error.__cause__, error.__context__, *getattr(error, "exceptions", ())]
    return any(isinstance(e, BaseException) and holds_memory_error(e, seen) for e in linked)


def probe_reaches_failure() -> bool:
    """Allocates until the injected failure is met, if it still lies ahead."""
    sink: list[object] = []
    try:
        for _ in range(PROBE_ALLOCATIONS // 2):
            sink.append(object())
    except MemoryError:
        return True
    return False


def run_point(name: str, point: int) -> dict[str, object]:
    import _testcapi

    def loop_error(loop: asyncio.AbstractEventLoop, context: dict[str, object]) -> None:
        # What the loop could not hand to anyone: a callback that raised.
        try:
            text = f"{context.get('message')} {context.get('handle', '')!r}: {context.get('exception')!r}"
        except BaseException:  # noqa: BLE001 - the failure may reach this too
            text = "(no text)"
        sys.stderr.write(f"nomem loop error: {text}\n")

    async def main() -> dict[str, object]:
        asyncio.get_running_loop().set_exception_handler(loop_error)
        call = OPERATIONS[name]()
        kept = drain_free_lists()
        # The collector's own schedule then starts from the same count at every point.
        gc.collect()
        _testcapi.set_nomemory(point, point + 1)
        try:
            answer = call()
            if inspect.isawaitable(answer):
                answer = await answer
        except BaseException as error:  # noqa: BLE001 - every outcome is classified
            _testcapi.remove_mem_hooks()
            if holds_memory_error(error):
                return {"status": "memoryerror"}  # the call's outcome is dropped here
            frames = traceback.extract_tb(error.__traceback__)
            return {"status": "other", "detail": f"{type(error).__module__}.{type(error).__qualname__}: {error}"[:500],
                    "raised_in": frames[-1].filename if frames else ""}
        finished = probe_reaches_failure()
        _testcapi.remove_mem_hooks()
        del answer, kept
        return {"status": "finished" if finished else "survived"}

    # The loop is left as it stands, unclosed: after a MemoryError out of
    # the loop's own machinery, closing it (cancelling what is left, as
    # asyncio.run does) may wait for a wake-up that the failure lost.
    loop = asyncio.new_event_loop()
    try:
        outcome = loop.run_until_complete(main())
    except BaseException as error:  # noqa: BLE001 - classified like the call's own
        if not holds_memory_error(error):
            raise
        outcome = {"status": "memoryerror", "in": "the event loop"}
    finally:
        for folder in FOLDERS:
            shutil.rmtree(folder, ignore_errors=True)
    gc.collect()
    return outcome


def quiet_logging() -> None:
    import logging

    # Records are built and formatted as an application's would be, and written nowhere.
    handler = logging.StreamHandler(open(os.devnull, "w"))  # noqa: SIM115
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)


def import_everything() -> None:
    import importlib

    for module in ("httpx", "pydantic", "jwt", "yaml", "pybreaker", "tenacity", "boto3", "hvac",
                   "google.cloud.secretmanager", "google.oauth2.service_account", "_testcapi",
                   "quorbin_runtime.config_registry", "quorbin_runtime.tenant_ledger", "quorbin_runtime.log_scrubbing",
                   "quorbin_runtime.requester_identity", "quorbin_runtime.tenant_focus", "quorbin_runtime.ingress",
                   "quorbin_runtime.egress_safety", "quorbin_runtime.rest", "quorbin_runtime.pace_limit",
                   "quorbin_runtime.resilience", "quorbin_runtime.auth.urlkey_query",
                   "quorbin_runtime.auth.robot_account", "quorbin_runtime.secrets.amzn",
                   "quorbin_runtime.secrets.vault", "quorbin_runtime.secrets.goog",
                   "quorbin_runtime.mcp_client.grant_manager", "quorbin_runtime.mcp_client.callback_listener"):
        importlib.import_module(module)
    quiet_logging()


def child_main(name: str, point: int) -> None:
    """One point in this process, as gdb runs it."""
    import_everything()
    print(json.dumps(run_point(name, point)), flush=True)


def zygote_main(name: str, timeout: float) -> None:
    """Forks one child per point number read from stdin; answers one JSON line per point."""
    import_everything()
    gc.collect()
    for line in sys.stdin:
        point = int(line)
        read_end, write_end = os.pipe()
        errors = tempfile.TemporaryFile()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.dup2(errors.fileno(), 1)
            os.dup2(errors.fileno(), 2)
            # A point past its time prints where it waits, and ends.
            faulthandler.enable()
            faulthandler.dump_traceback_later(timeout, exit=True)
            try:
                outcome = run_point(name, point)
            except BaseException as error:  # noqa: BLE001 - reported, not raised
                outcome = {"status": "harness", "detail": repr(error)[:500]}
            os.write(write_end, json.dumps(outcome).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            written = pipe.read()
        _, status = os.waitpid(pid, 0)
        errors.seek(0, os.SEEK_END)
        errors.seek(max(0, errors.tell() - STDERR_TAIL))
        tail = errors.read().decode(errors="replace")
        errors.close()
        answer: dict[str, object] = json.loads(written) if written else {"status": "lost"}
        if os.WIFSIGNALED(status):
            answer = {"status": "crash", "signal": signal.Signals(os.WTERMSIG(status)).name}
        elif not written and "Timeout (" in tail:
            answer = {"status": "hang"}
        answer.update(point=point, stderr=tail)
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


# --- the parent: planning points and judging crashes ---------------------------------------------


class Zygote:
    def __init__(self, name: str, timeout: float) -> None:
        self.process = subprocess.Popen([sys.executable, str(HERE), "--zygote", name, "--timeout", str(timeout)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def run(self, point: int) -> dict[str, object]:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(f"{point}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the zygote ended (exit status {self.process.wait()})")
        return json.loads(line)

    def close(self) -> None:
        assert self.process.stdin
        self.process.stdin.close()
        self.process.wait(timeout=60)


def allocation_count(zygote: Zygote, max_points: int) -> int:
    """The first point the call no longer reaches: doubling, then bisection, to within what a
    sample of max_points points can tell apart."""
    high = 256
    while zygote.run(high)["status"] != "finished":
        high *= 2
        if high > PROBE_ALLOCATIONS:
            raise RuntimeError("the operation makes more allocations than the probe can reach")
    low = high // 2 if high > 256 else 0
    precision = high // (4 * max_points) if max_points else 0
    while low + precision < high:
        middle = (low + high) // 2
        if zygote.run(middle)["status"] == "finished":
            high = middle
        else:
            low = middle + 1
    return high


def plan(count: int, max_points: int) -> list[int]:
    # A margin past the count: allocations vary a little from run to run
    # (the loop's polling, threads of the executor).
    end = count + max(16, count // 20)
    if not max_points or end <= max_points:
        return list(range(end))
    stride = -(-end // max_points)
    return list(range(stride // 2, end, stride))


def native_stack(name: str, point: int, timeout: float) -> str | None:
    """The native stack of the crash at `point`, from gdb following a zygote's fork; None when gdb is
    missing or the crash did not recur (a point may allocate differently from run to run, where threads
    or the network take part)."""
    gdb = shutil.which("gdb")
    if not gdb:
        return None
    command = [gdb, "-q", "-batch", "-ex", "set follow-fork-mode child", "-ex", "set detach-on-fork on",
               "-ex", "run", "-ex", "bt", "--args", sys.executable, str(HERE), "--zygote", name,
               "--timeout", str(timeout)]
    for _ in range(GDB_ATTEMPTS):
        try:
            finished = subprocess.run(command, input=f"{point}\n", capture_output=True, text=True, errors="replace",
                                      timeout=300)
        except subprocess.TimeoutExpired:
            continue
        frames = [line for line in finished.stdout.splitlines() if line.startswith("#")]
        if frames:
            return "\n".join(frames)
    return None


def dependency_fault(stack: str) -> str | None:
    """Which dependency a crash belongs to, or None when it is ours.

    The release build's modules are stripped, so their frames show only the
    module's file ("?? () from .../quorbin_runtime/rest...so"): any frame in
    one of them is ours, nanobind's code included, as it is linked into each
    module. Only where symbols are kept can nanobind's own known fault be
    told apart by name."""
    frames = stack.splitlines()
    ours = [i for i, frame in enumerate(frames) if "qb::" in frame or "/quorbin_runtime/" in frame]
    if any("nb_method_descr_get" in frame for frame in frames[:ours[0] if ours else None]):
        return "nanobind's nb_method_descr_get does not check its allocation"
    if not ours:
        return "only interpreter frames on the stack"
    # The interpreter running Python code (bytecode) between the fault and
    # our nearest frame: the crash is in the interpreter's own objects, and
    # our code only called the Python code that met it.
    if any("_PyEval_EvalFrameDefault" in frame for frame in frames[:ours[0]]):
        return "only interpreter frames between the fault and the Python code our module called"
    return None


def dependency_error(detail: str, raised_in: str) -> str | None:
    """Which dependency turned the MemoryError into another exception, or None when it may be ours."""
    if "nanobind::" in detail or "Unable to convert" in detail:
        return "nanobind reports a failed conversion as RuntimeError, without the MemoryError"
    if "can't allocate lock" in detail:
        return "the interpreter reports a lock it could not allocate as RuntimeError"
    if "expected str, bytes or os.PathLike object" in detail:
        return "the interpreter's os.fspath turns a failed __fspath__ lookup into TypeError"
    if raised_in and "quorbin_runtime" not in raised_in and pathlib.Path(raised_in) != HERE:
        return f"raised by the interpreter or a dependency while failing, in {raised_in}"
    return None


def lost_wakeup(stderr: str) -> str | None:
    """A hang that asyncio caused: a MemoryError raised in one of its own callbacks (a task's step, a
    future's wake-up) went to the loop's exception handler, and the task waiting on it is never woken."""
    errors = [line for line in stderr.splitlines() if line.startswith("nomem loop error:")]
    if errors and all("MemoryError" in line and "quorbin_runtime" not in line for line in errors):
        return "asyncio handed a MemoryError in its own callback to the loop's exception handler and lost the wake-up"
    return None


def crashed_in_python_of_others(stderr: str) -> str | None:
    """For a crash gdb could not catch again: the Python frame innermost at the fault, as faulthandler
    printed it. Where that frame is the interpreter's or a dependency's own code (an import, a dataclass
    being built), the fault is below code that is not ours. Unconfirmed: were that code calling back
    into one of our modules, the crash would be ours; deterministic operations (log filters called by
    logging) recur under gdb and are judged by their native stack instead."""
    lines = stderr.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if "(most recent call first)" in line)
    except StopIteration:
        return None
    for line in lines[start + 1:]:
        line = line.strip()
        if line == "Garbage-collecting":
            continue  # the collector met a broken object; whose is told by the code that ran
        if not line.startswith("File "):
            return None
        filename = line.split('"')[1] if '"' in line else ""
        if filename == "<shim>":
            continue
        if pathlib.Path(filename) == HERE and f"line {DROP_LINE} in " in line:
            # Freeing the MemoryError's traceback: the frames it holds are the
            # interpreter's objects (a core of such a crash showed frame_dealloc
            # under tb_dealloc and nothing of ours); native coroutines hold no frame object.
            return "(unconfirmed: did not recur under gdb) the interpreter crashed freeing a MemoryError's traceback"
        if "quorbin_runtime" in filename or pathlib.Path(filename) == HERE:
            return None
        return f"(unconfirmed: did not recur under gdb) the interpreter crashed running {filename}"
    return None


def judge(name: str, answer: dict[str, object], timeout: float) -> tuple[str, str]:
    """('ok', ''), ('known', the dependency's fault) or ('finding', what to print)."""
    status = answer["status"]
    if status in ("finished", "survived", "memoryerror"):
        return "ok", ""
    point = answer["point"]
    text = f"{name} at allocation {point}: {status}"
    if status == "other" or status == "harness":
        text += f": {answer.get('detail')}"
    if status == "other":
        known = dependency_error(str(answer.get("detail")), str(answer.get("raised_in")))
        if known:
            return "known", known
    if status == "hang":
        known = lost_wakeup(str(answer.get("stderr")))
        if known:
            return "known", known
    if status == "crash":
        text += f" ({answer['signal']})"
        if "panicked at" in str(answer.get("stderr")):
            return "known", "a Rust extension panicked, and PyO3 aborts on a panic in cleanup"
        stack = native_stack(name, int(point), timeout)  # type: ignore[arg-type]
        if stack:
            known = dependency_fault(stack)
            if known:
                return "known", known
            text += "\nnative stack:\n" + "\n".join(stack.splitlines()[:STACK_FRAMES])
        else:
            known = crashed_in_python_of_others(str(answer.get("stderr")))
            if known:
                return "known", known
            text += "\n(no native stack: gdb missing, or the crash did not recur under it)"
    tail = str(answer.get("stderr") or "").strip()
    if tail:
        text += "\nstderr tail:\n" + tail
    return "finding", text


def run_operation(name: str, workers: int, max_points: int,
                  timeout: float) -> tuple[int, list[str], dict[str, list[int]]]:
    zygotes = [Zygote(name, timeout) for _ in range(workers)]
    try:
        count = allocation_count(zygotes[0], max_points)
        points: queue.Queue[int] = queue.Queue()
        for point in plan(count, max_points):
            points.put(point)
        answers: list[dict[str, object]] = []
        failures: list[BaseException] = []

        def work(zygote: Zygote) -> None:
            try:
                while True:
                    try:
                        point = points.get_nowait()
                    except queue.Empty:
                        return
                    answers.append(zygote.run(point))
            except BaseException as error:  # noqa: BLE001 - raised in the parent below
                failures.append(error)

        threads = [threading.Thread(target=work, args=(zygote,)) for zygote in zygotes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            raise failures[0]
    finally:
        for zygote in zygotes:
            zygote.close()
    findings: list[str] = []
    known: dict[str, list[int]] = {}
    for answer in sorted(answers, key=lambda a: int(a["point"])):  # type: ignore[arg-type]
        verdict, text = judge(name, answer, timeout)
        if verdict == "finding":
            findings.append(text)
        elif verdict == "known":
            known.setdefault(text, []).append(int(answer["point"]))  # type: ignore[arg-type]
    statuses: dict[str, int] = {}
    for answer in answers:
        statuses[str(answer["status"])] = statuses.get(str(answer["status"]), 0) + 1
    summary = ", ".join(f"{count} {status}" for status, count in sorted(statuses.items()))
    print(f"nomem {name}: {count} allocations, {len(answers)} points ({summary})", flush=True)
    return count, findings, known


def robot_key_document(token_url: str) -> str:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return json.dumps({"type": "service_account", "project_id": "demo", "private_key_id": "key-1",
                       "private_key": pem, "client_email": "robot@demo.iam.gserviceaccount.com",
                       "client_id": "1", "token_uri": token_url})


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=min(6, os.cpu_count() or 1), help="points run at once")
    parser.add_argument("--max-points", type=int, default=0, help="per operation; 0 walks every point")
    parser.add_argument("--timeout", type=float, default=15.0, help="seconds one point may take")
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("NAME", "POINT"), help=argparse.SUPPRESS)
    parser.add_argument("--zygote", metavar="NAME", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.list:
        print("\n".join(OPERATIONS))
        return
    if options.child:
        child_main(options.child[0], int(options.child[1]))
        return
    if options.zygote:
        zygote_main(options.zygote, options.timeout)
        return

    unknown = set(options.only or ()) - set(OPERATIONS)
    if unknown:
        parser.error(f"no such operation: {', '.join(sorted(unknown))}")
    peer = start_peer()
    os.environ["QB_NOMEM_PEER"] = "http://127.0.0.1:%d" % peer.server_address[1]
    os.environ["QB_NOMEM_ROBOT_KEY"] = robot_key_document(os.environ["QB_NOMEM_PEER"] + "/token")
    # The same string hashes in every child, so a point means the same allocation in each.
    os.environ["PYTHONHASHSEED"] = "0"
    started = time.monotonic()
    findings: list[str] = []
    for name in OPERATIONS:
        if options.only and name not in options.only:
            continue
        _, found, known = run_operation(name, max(1, options.workers), options.max_points, options.timeout)
        for reason, points in known.items():
            shown = ", ".join(map(str, points[:8])) + (", ..." if len(points) > 8 else "")
            print(f"nomem {name}: known, not ours, at {len(points)} points ({shown}): {reason}", flush=True)
        for text in found:
            print(f"nomem FOUND: {text}", flush=True)
        findings += found
    peer.shutdown()
    print(f"nomem: {len(findings)} findings in {time.monotonic() - started:.0f} s", flush=True)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
