"""quorbin_runtime.mcp_client.grant_manager, against a real token endpoint on loopback."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import fcntl
import gc
import hashlib
import json
import os
import stat
import urllib.request
import socket
import ssl
import subprocess
import sys
import threading
import time
import tracemalloc
import weakref
from collections.abc import Iterator
from dataclasses import asdict, replace
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import httpx
import jwt
import pytest
from loopback import HostilePeer, brotli_bomb, gzip_bomb, zstd_bomb
from signing import loaded_key

from quorbin_runtime.mcp_client import grant_manager as gm
from quorbin_runtime.mcp_client.challenges import BearerChallenge
from quorbin_runtime.mcp_client.config import McpAuthSettings, McpClientConfig, McpTokenSettings
from quorbin_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult
from quorbin_runtime.mcp_client import oauth_flow, token_storage
from quorbin_runtime.mcp_client.exceptions import (
    McpAudienceMismatch,
    McpOAuthConfigurationError,
    McpOAuthFlowAborted,
    McpOAuthSecurityError,
    McpTokenRefreshError,
)
from quorbin_runtime.mcp_client.oauth_flow import AuthorizationCodeFlow, OAuthTokenSet
from quorbin_runtime.mcp_client.storage import ClientRegistration
from quorbin_runtime.mcp_client.token_storage import (
    CorruptTokenFileError,
    FileTokenStore,
    MemoryTokenStore,
    StoredOAuthTokens,
    TokenRecordRefusedError,
    UnsafeTokenFileError,
    stored_from_oauth_response,
    token_partition_key,
)

GrantManager = gm.GrantManager
SERVER = "https://mcp.example/mcp"
ISSUER = "https://auth.example"
SIGNING_KEY = loaded_key("k" * 32)
PRODUCTION_MESSAGE = (
    "Production mode requires a reauthorize callback; complete OAuth at auth.redirect.url via "
    "start_authorization / complete_authorization_with_callback_url, or inject GrantManager(reauthorize=...)."
)


# --- a token endpoint on loopback ------------------------------------------------------------


class TokenEndpoint:
    """A threaded HTTP server that records token requests and plays back answers."""

    def __init__(self) -> None:
        self.requests: list[dict] = []
        self.answers: list[tuple[int, str, bytes]] = []
        self.proceed = threading.Event()
        self.proceed.set()
        self.arrived = threading.Event()
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode()
                endpoint.requests.append({
                    "path": self.path,
                    "headers": dict(self.headers.items()),
                    "form": parse_qsl(body, keep_blank_values=True),
                })
                endpoint.arrived.set()
                endpoint.proceed.wait(10)
                status, content_type, payload = (
                    endpoint.answers.pop(0) if endpoint.answers else endpoint.token_answer("fresh-access")
                )
                answer_with(self, status, content_type, payload)

            def log_message(self, *args: object) -> None:
                pass

        self.server = serve(Handler)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}/token"

    @staticmethod
    def token_answer(access_token: str, **fields: object) -> tuple[int, str, bytes]:
        return 200, "application/json", json.dumps({"access_token": access_token, **fields}).encode()

    def answer(self, status: int, content_type: str, body: object) -> None:
        payload = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.answers.append((status, content_type, payload))

    def close(self) -> None:
        self.proceed.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def endpoint():
    server = TokenEndpoint()
    yield server
    server.close()


def answer_with(handler: BaseHTTPRequestHandler, status: int, content_type: str, payload: bytes) -> None:
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(payload)))
    handler.end_headers()
    handler.wfile.write(payload)


def serve(handler: type[BaseHTTPRequestHandler]) -> ThreadingHTTPServer:
    """A threaded loopback server for `handler`, already serving."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    return server


def closed_port_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/token"


# --- building blocks ---------------------------------------------------------------------------


def make_config(*, production: bool = False, lead: float = 60.0, server: str = SERVER) -> McpClientConfig:
    return McpClientConfig(
        canonical_server_url=server,
        auth=McpAuthSettings(production=production, token=McpTokenSettings(refresh_lead_seconds=lead)),
    )


def make_discovery(token_endpoint: str = "http://127.0.0.1:9/token", issuer: str = ISSUER) -> DiscoveryResult:
    return DiscoveryResult(
        issuer=issuer,
        authorization_server=AuthorizationServerMetadata(
            issuer=issuer, authorization_endpoint=f"{issuer}/authorize", token_endpoint=token_endpoint,
        ),
    )


def record(access_token: str = "old-access", *, refresh_token: str | None = "old-refresh",
           expires_in: int | None = 3600, server: str = SERVER, **fields: object) -> StoredOAuthTokens:
    values: dict = dict(user_id="alice", mcp_server_url=server, issuer=ISSUER, access_token=access_token,
                        token_type="Bearer", expires_in=expires_in, refresh_token=refresh_token, scope="read")
    values.update(fields)
    return stored_from_oauth_response(**values)


def due(access_token: str = "old-access", **fields: object) -> StoredOAuthTokens:
    # Expires within the default lead time of 60 seconds.
    return record(access_token, expires_in=10, **fields)


class SpyStore(MemoryTokenStore):
    def __init__(self) -> None:
        super().__init__()
        self.calls: list[tuple[str, object]] = []

    def get(self, key):
        self.calls.append(("get", key))
        return super().get(key)

    def save(self, tokens):
        self.calls.append(("save", tokens))
        super().save(tokens)

    def delete(self, key):
        self.calls.append(("delete", key))
        super().delete(key)

    def names(self) -> list[str]:
        return [name for name, _ in self.calls]


class Reauthorizer:
    """A re-authorization callback that hands out numbered token sets."""

    def __init__(self, *, audience: str | None = None) -> None:
        self.calls = 0
        self.audience = audience

    async def __call__(self) -> OAuthTokenSet:
        self.calls += 1
        token = f"reauthorized-{self.calls}"
        if self.audience is not None:
            token = jwt.encode({"aud": self.audience, "n": self.calls}, SIGNING_KEY)
        return OAuthTokenSet(access_token=token, expires_in=3600, refresh_token=f"refresh-{self.calls}", scope="s")


def make_manager(store=None, *, endpoint_url: str = "http://127.0.0.1:9/token", config=None, reauthorize=None,
                 registration: ClientRegistration | None = ClientRegistration("client-1"), discovery=True,
                 **kwargs) -> GrantManager:
    return GrantManager(
        config or make_config(), user_id="alice", token_store=store if store is not None else MemoryTokenStore(),
        discovery=make_discovery(endpoint_url) if discovery is True else discovery,
        registration=registration, reauthorize=reauthorize, **kwargs,
    )


def stored_in(store: MemoryTokenStore) -> StoredOAuthTokens | None:
    return store.get(token_partition_key("alice", SERVER, ISSUER))


def run(coroutine):
    return asyncio.run(coroutine)


# --- construction and state --------------------------------------------------------------------


def test_constructor_builds_the_store_and_the_flow_it_is_not_given():
    config = make_config()
    discovery = make_discovery()
    registration = ClientRegistration("client-1")
    manager = GrantManager(config, user_id="alice", discovery=discovery, registration=registration)
    assert manager._config is config and manager._user_id == "alice"
    assert isinstance(manager._store, MemoryTokenStore)
    assert isinstance(manager._flow, AuthorizationCodeFlow)
    assert manager._flow._discovery is discovery and manager._flow._registration is registration
    assert manager._discovery is discovery and manager._registration is registration
    assert manager._reauthorize is None and manager._memory is None
    assert isinstance(manager._refresh_lock, asyncio.Lock) and not manager._refresh_lock.locked()
    assert type(manager).__mro__ == (GrantManager, object)


def test_a_given_flow_receives_nothing_and_a_given_store_is_used_whatever_its_truth():
    class CountingStore(MemoryTokenStore):
        def __len__(self) -> int:
            return 0  # false until something is stored

    class Flow:
        _discovery = None
        _registration = None

    store, flow = CountingStore(), Flow()
    manager = GrantManager(make_config(), user_id="alice", token_store=store, auth_flow=flow,
                           discovery=make_discovery(), registration=ClientRegistration("c"))
    assert manager._store is store and manager._flow is flow
    assert flow._discovery is None and flow._registration is None


@pytest.mark.parametrize("call", [
    lambda: GrantManager(make_config()),
    lambda: GrantManager(make_config(), "alice"),
    lambda: GrantManager(make_config(), user_id="alice", colour="blue"),
    lambda: GrantManager(user_id="alice"),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_partition_key_uses_the_empty_issuer_before_discovery():
    manager = make_manager(discovery=None)
    assert manager.partition_key == token_partition_key("alice", SERVER, "")
    manager._discovery = make_discovery()
    assert manager.partition_key == token_partition_key("alice", SERVER, ISSUER)


def test_before_discovery_the_store_is_not_touched():
    store = SpyStore()
    store.save(record())
    store.calls.clear()
    manager = make_manager(store, discovery=None)
    assert manager.load_stored() is None
    manager.discard_tokens()
    assert store.calls == []
    manager.save_tokens(record("mine"))
    assert manager.load_stored().access_token == "mine"
    manager.discard_tokens()
    assert manager._memory is None and store.names() == ["save"]


def test_load_stored_reads_the_store_until_this_instance_saves():
    store = SpyStore()
    store.save(record("from-store"))
    manager = make_manager(store)
    store.calls.clear()
    assert manager.load_stored().access_token == "from-store"
    assert manager.load_stored().access_token == "from-store"
    assert store.names() == ["get", "get"] and manager._memory is None
    manager.save_tokens(record("saved"))
    assert manager.load_stored().access_token == "saved"
    assert store.names() == ["get", "get", "save"]


def test_discard_after_discovery_forgets_memory_and_store():
    store = SpyStore()
    manager = make_manager(store)
    manager.save_tokens(record())
    manager.discard_tokens()
    assert store.calls[-1] == ("delete", manager.partition_key)
    assert manager._memory is None and stored_in(store) is None


def test_a_failed_store_write_keeps_the_tokens_in_memory():
    class BrokenStore(MemoryTokenStore):
        def save(self, tokens):
            raise OSError("disk full")

    manager = make_manager(BrokenStore())
    with pytest.raises(OSError, match="disk full"):
        manager.save_tokens(record("unsaved"))
    assert manager.load_stored().access_token == "unsaved"


def test_persist_oauth_token_set_passes_the_fields_unchanged():
    store = SpyStore()
    manager = make_manager(store)
    scope = ["a", "b"]
    token_set = OAuthTokenSet(access_token="at", token_type="DPoP", expires_in=None, refresh_token=None, scope=scope)
    saved = manager.persist_oauth_token_set(token_set, issuer="https://other-issuer")
    assert (saved.user_id, saved.mcp_server_url, saved.issuer) == ("alice", SERVER, "https://other-issuer")
    assert (saved.access_token, saved.token_type, saved.expires_in, saved.refresh_token) == ("at", "DPoP", None, None)
    assert saved.scope is scope
    assert manager._memory is saved and store.calls == [("save", saved)]


def test_ensure_discovery_runs_once_and_hands_its_result_to_the_flow(monkeypatch):
    calls = []
    found = make_discovery()

    async def discover(config, *, www_authenticate, cache):
        calls.append((config, www_authenticate, cache))
        if len(calls) == 1:
            raise httpx.ConnectError("metadata unreachable")
        return found

    monkeypatch.setattr(gm, "discover", discover)
    monkeypatch.setattr(gm, "discovery_cache_for_config", lambda config: ("cache-of", config))
    manager = make_manager(discovery=None)

    async def scenario():
        with pytest.raises(httpx.ConnectError):
            await manager.ensure_discovery(www_authenticate="Bearer x")
        assert manager._discovery is None
        assert await manager.ensure_discovery(www_authenticate='Bearer realm="a"') is found
        assert await manager.ensure_discovery(www_authenticate="ignored now") is found

    run(scenario())
    config = manager._config
    assert calls == [(config, "Bearer x", ("cache-of", config)), (config, 'Bearer realm="a"', ("cache-of", config))]
    assert manager._discovery is found and manager._flow._discovery is found


# --- the refresh-token exchange ----------------------------------------------------------------


def test_refresh_sends_the_four_fields_and_rotates_the_refresh_token(endpoint):
    endpoint.answers.append(TokenEndpoint.token_answer("new-access", refresh_token="new-refresh",
                                                       token_type="bearer", expires_in="7200", scope="read write"))
    store = MemoryTokenStore()
    manager = make_manager(store, endpoint_url=endpoint.url)
    refreshed = run(manager.refresh_tokens(record()))
    (request,) = endpoint.requests
    assert request["form"] == [("grant_type", "refresh_token"), ("refresh_token", "old-refresh"),
                               ("resource", SERVER), ("client_id", "client-1")]
    assert "Authorization" not in request["headers"]
    assert request["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    assert (refreshed.access_token, refreshed.refresh_token) == ("new-access", "new-refresh")
    assert (refreshed.token_type, refreshed.expires_in, refreshed.scope) == ("bearer", 7200, "read write")
    assert (refreshed.user_id, refreshed.mcp_server_url, refreshed.issuer) == ("alice", SERVER, ISSUER)
    assert manager._memory is refreshed and stored_in(store) is refreshed
    assert not manager._refresh_lock.locked()


@pytest.mark.parametrize("answer", [
    {"access_token": "new-access"},
    {"access_token": "new-access", "refresh_token": "", "token_type": "", "scope": None},
])
def test_refresh_without_rotation_keeps_the_old_values(endpoint, answer):
    endpoint.answer(200, "application/json", answer)
    old = record(token_type=7, expires_in=3600, scope=["read"])
    refreshed = run(make_manager(endpoint_url=endpoint.url).refresh_tokens(old))
    assert refreshed.refresh_token == "old-refresh"
    assert refreshed.token_type == "7"  # the old type, as text
    assert refreshed.scope is old.scope
    assert refreshed.expires_in is None  # the old lifetime is not carried over


def test_a_confidential_client_authenticates_with_basic_credentials(endpoint):
    registration = ClientRegistration("client 1", client_secret="s3cr:t")
    run(make_manager(endpoint_url=endpoint.url, registration=registration).refresh_tokens(record()))
    (request,) = endpoint.requests
    assert request["headers"]["Authorization"] == "Basic Y2xpZW50KzE6czNjciUzQXQ="
    assert ("client_id", "client 1") in request["form"]


def test_the_exchange_closes_its_own_client_built_on_the_shared_ssl_context(endpoint, monkeypatch):
    built = []

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            built.append(kwargs)
            self.closed = 0
            super().__init__(**kwargs)

        async def aclose(self):
            self.closed += 1
            await super().aclose()

    clients = []
    monkeypatch.setattr(httpx, "AsyncClient", lambda **kw: clients.append(RecordingClient(**kw)) or clients[-1])
    manager = make_manager(endpoint_url=endpoint.url)
    run(manager.refresh_tokens(record()))
    run(manager.refresh_tokens(manager.load_stored()))
    assert [client.closed for client in clients] == [1, 1]
    assert built[0]["timeout"] == 30.0 and isinstance(built[0]["verify"], ssl.SSLContext)
    assert built[1]["verify"] is built[0]["verify"]  # built once, shared
    assert built[0]["verify"].verify_mode == ssl.CERT_REQUIRED and built[0]["verify"].check_hostname


class TrackedClient(httpx.AsyncClient):
    def __init__(self, **kwargs) -> None:
        super().__init__(**kwargs)
        self.closes = 0

    async def aclose(self) -> None:
        self.closes += 1
        await super().aclose()


def test_a_client_passed_in_is_used_and_never_closed(endpoint):
    async def scenario():
        async with TrackedClient(headers={"X-Trace": "t-1"}) as client:
            await make_manager(endpoint_url=endpoint.url).refresh_tokens(record(), http_client=client)
            assert client.closes == 0 and not client.is_closed
            return client

    client = run(scenario())
    assert endpoint.requests[0]["headers"]["X-Trace"] == "t-1"
    assert client.closes == 0 and client.is_closed  # by its own async with


@pytest.mark.parametrize("content_type, discarded", [
    ("application/json; charset=utf-8", True),
    ("application/json", True),
    ("text/plain", False),
    ("Application/JSON", False),
])
def test_invalid_grant_discards_only_when_the_body_is_declared_json(endpoint, content_type, discarded):
    endpoint.answer(400, content_type, {"error": "invalid_grant", "error_description": "revoked s3cret"})
    store = MemoryTokenStore()
    manager = make_manager(store, endpoint_url=endpoint.url)
    manager.save_tokens(record())
    with pytest.raises(McpTokenRefreshError) as caught:
        run(manager.refresh_tokens(record()))
    assert str(caught.value) == "Refresh failed with HTTP 400"
    assert caught.value.__cause__ is None
    assert (manager._memory is None and stored_in(store) is None) is discarded
    assert (manager._memory is not None) is not discarded


@pytest.mark.parametrize("status, content_type, body", [
    (401, "application/json", {"error": "invalid_client"}),
    (500, "text/html", b"<h1>down</h1>"),
    (201, "application/json", {"access_token": "created"}),
    (400, "text/plain", b""),
])
def test_other_failed_answers_keep_the_tokens(endpoint, status, content_type, body):
    endpoint.answer(status, content_type, body)
    manager = make_manager(endpoint_url=endpoint.url)
    manager.save_tokens(record())
    with pytest.raises(McpTokenRefreshError, match=f"^Refresh failed with HTTP {status}$"):
        run(manager.refresh_tokens(record()))
    assert manager._memory.access_token == "old-access"


@pytest.mark.parametrize("status, content_type, body, error", [
    (200, "application/json", b"not json", json.JSONDecodeError),
    (200, "text/plain", b"{broken", json.JSONDecodeError),
    (400, "application/json", b"<html>", json.JSONDecodeError),
    (200, "application/json", b'["access_token"]', AttributeError),
])
def test_bodies_that_are_not_json_objects_pass_their_error_out(endpoint, status, content_type, body, error):
    endpoint.answer(status, content_type, body)
    manager = make_manager(endpoint_url=endpoint.url)
    manager.save_tokens(record())
    with pytest.raises(error):
        run(manager.refresh_tokens(record()))
    assert manager._memory.access_token == "old-access"
    assert not manager._refresh_lock.locked()


@pytest.mark.parametrize("body", [{}, {"access_token": ""}, {"access_token": None}, {"token_type": "Bearer"}])
def test_a_success_without_access_token_is_a_refresh_failure(endpoint, body):
    endpoint.answer(200, "application/json", body)
    manager = make_manager(endpoint_url=endpoint.url)
    manager.save_tokens(record())
    with pytest.raises(McpTokenRefreshError, match="^Refresh response missing access_token$"):
        run(manager.refresh_tokens(record()))
    assert manager._memory.access_token == "old-access"


def refresh_failure(manager: GrantManager, *, own_client: bool) -> McpTokenRefreshError:
    """How a refresh fails, through the exchange's own client or through one
    passed in, which the exchange must leave open."""

    async def scenario():
        client = None if own_client else TrackedClient()
        try:
            with pytest.raises(McpTokenRefreshError) as caught:
                await manager.refresh_tokens(record(), http_client=client)
        finally:
            if client is not None:
                assert client.closes == 0 and not client.is_closed
                await client.aclose()
        return caught.value

    return run(scenario())


@pytest.mark.parametrize("own_client", [True, False])
def test_a_refused_connection_is_a_refresh_failure_caused_by_the_httpx_error(own_client, monkeypatch):
    clients: list[TrackedClient] = []
    if own_client:
        monkeypatch.setattr(httpx, "AsyncClient", lambda **kw: clients.append(TrackedClient(**kw)) or clients[-1])
    error = refresh_failure(make_manager(endpoint_url=closed_port_url()), own_client=own_client)
    assert isinstance(error.__cause__, httpx.ConnectError)
    assert error.__context__ is error.__cause__ and error.__suppress_context__
    assert str(error) == f"Refresh HTTP error: {error.__cause__}"
    assert [client.closes for client in clients] == ([1] if own_client else [])


def test_an_httpx_error_without_a_text_still_closes_the_exchanges_client(monkeypatch):
    class Unprintable(httpx.TransportError):
        def __str__(self):
            raise ValueError("no text")

    def basic_auth_header(registration):
        raise Unprintable("refused")

    clients: list[TrackedClient] = []
    monkeypatch.setattr(httpx, "AsyncClient", lambda **kw: clients.append(TrackedClient(**kw)) or clients[-1])
    monkeypatch.setattr(oauth_flow, "_basic_auth_header", basic_auth_header)
    with pytest.raises(ValueError, match="no text") as caught:
        run(make_manager().refresh_tokens(record()))
    # As `raise McpTokenRefreshError(f"...{error}") from error` would fail.
    assert isinstance(caught.value.__context__, Unprintable)
    assert [client.closes for client in clients] == [1]


def test_a_timeout_is_a_refresh_failure(endpoint):
    endpoint.proceed.clear()

    async def scenario():
        async with httpx.AsyncClient(timeout=0.2) as client:
            with pytest.raises(McpTokenRefreshError, match="^Refresh HTTP error: ") as caught:
                await make_manager(endpoint_url=endpoint.url).refresh_tokens(record(), http_client=client)
        return caught.value

    assert isinstance(run(scenario()).__cause__, httpx.TimeoutException)


TOKEN_ANSWER_LIMIT = 1 << 20


def padded_token_answer(size: int) -> bytes:
    """A token answer of exactly `size` bytes."""
    bare = json.dumps({"access_token": "fresh-access", "pad": ""}).encode()
    return json.dumps({"access_token": "fresh-access", "pad": "x" * (size - len(bare))}).encode()


@pytest.fixture(scope="module")
def hostile_endpoint():
    peer = HostilePeer()
    yield peer
    peer.close()


@pytest.mark.parametrize("status", [200, 400])
def test_a_token_answer_at_its_limit_is_read_and_one_byte_more_is_refused(hostile_endpoint, status):
    # The error answer says invalid_grant: read, it would discard the tokens.
    at, over = (padded_token_answer(size) if status == 200 else json.dumps(
        {"error": "invalid_grant", "pad": "x" * (size - 37)}).encode()
        for size in (TOKEN_ANSWER_LIMIT, TOKEN_ANSWER_LIMIT + 1))
    assert (len(at), len(over)) == (TOKEN_ANSWER_LIMIT, TOKEN_ANSWER_LIMIT + 1)
    hostile_endpoint.answer(f"/at{status}", at, status, Content_Type="application/json")
    hostile_endpoint.answer(f"/over{status}", over, status, Content_Type="application/json")
    store = MemoryTokenStore()
    stored = record()
    manager = make_manager(store, endpoint_url=f"{hostile_endpoint.url}/over{status}")
    manager.save_tokens(stored)
    with pytest.raises(McpTokenRefreshError) as caught:
        run(manager.refresh_tokens(stored))
    assert str(caught.value) == "Refresh response larger than 1048576 bytes"
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert stored_in(store) is stored  # neither replaced nor discarded
    manager = make_manager(store, endpoint_url=f"{hostile_endpoint.url}/at{status}")
    if status == 200:
        assert run(manager.refresh_tokens(stored)).access_token == "fresh-access"
    else:
        with pytest.raises(McpTokenRefreshError, match="^Refresh failed with HTTP 400$"):
            run(manager.refresh_tokens(stored))
        assert stored_in(store) is None


TOKEN_BOMBS = [
    ("gzip", lambda: gzip_bomb(512 << 20)),  # 512 MiB of zeros in a few hundred KiB
    ("br", lambda: brotli_bomb(1 << 30)),  # a GiB of them in some 1.6 KB
    ("zstd", lambda: zstd_bomb(1 << 30)),  # and in some 32 KB
]


@pytest.mark.parametrize("own_client", [True, False])
@pytest.mark.parametrize(("coding", "bomb"), TOKEN_BOMBS, ids=[coding for coding, _ in TOKEN_BOMBS])
def test_a_token_answer_bomb_is_a_refresh_failure_in_bounded_memory(hostile_endpoint, own_client, monkeypatch,
                                                                    coding, bomb):
    # Python's own allocations are traced, the inflated body among them.
    hostile_endpoint.answer("/bomb", bomb(), Content_Type="application/json", Content_Encoding=coding)
    clients: list[TrackedClient] = []
    monkeypatch.setattr(httpx, "AsyncClient", lambda **kw: clients.append(TrackedClient(**kw)) or clients[-1])
    manager = make_manager(endpoint_url=hostile_endpoint.url + "/bomb")
    tracemalloc.start()
    try:
        error = refresh_failure(manager, own_client=own_client)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(error) == "Refresh response larger than 1048576 bytes"
    assert peak < 64 << 20, f"peak of traced memory: {peak >> 20} MiB"
    assert [client.closes for client in clients] == ([1] if own_client else [])


@pytest.mark.parametrize(("coding", "bomb"), TOKEN_BOMBS, ids=[coding for coding, _ in TOKEN_BOMBS])
def test_the_code_exchange_reads_its_answer_within_its_limit_in_bounded_memory(hostile_endpoint, coding, bomb):
    hostile_endpoint.answer("/bomb", bomb(), Content_Type="application/json", Content_Encoding=coding)
    hostile_endpoint.answer("/at", padded_token_answer(TOKEN_ANSWER_LIMIT), Content_Type="application/json")
    hostile_endpoint.answer("/over", padded_token_answer(TOKEN_ANSWER_LIMIT + 1), Content_Type="application/json")

    def exchange(path):
        discovery, registration = make_discovery(hostile_endpoint.url + path), ClientRegistration("client-1")
        flow = AuthorizationCodeFlow(make_config(), discovery=discovery, registration=registration)
        return run(flow._exchange_code(discovery, registration, "the-code", "http://127.0.0.1:9/callback", "v" * 43))

    assert exchange("/at").access_token == "fresh-access"
    for path in ("/over", "/bomb"):
        tracemalloc.start()
        try:
            with pytest.raises(McpOAuthFlowAborted) as caught:
                exchange(path)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert str(caught.value) == "Authorization code exchange answer larger than 1048576 bytes"
        assert caught.value.__cause__ is None and caught.value.__context__ is None
        assert peak < 64 << 20, f"peak of traced memory: {peak >> 20} MiB"


def carries(error: BaseException | None, secret: str) -> bool:
    """Whether `secret` shows in what `error`, or an error it chains, holds: its
    repr, str and args, and a decoder error's document or object."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        shown = [repr(error), str(error), repr(error.args), repr(getattr(error, "doc", None)),
                 repr(getattr(error, "object", None))]
        if any(secret in each for each in shown):
            return True
        error = error.__cause__ or error.__context__
    return False


@pytest.mark.parametrize(("status", "body"), [
    (200, b'{"access_token": "new-access", "refresh_token": "new-refresh\xff"}'),
    (400, b'{"error": "invalid_grant", "refresh_token": "new-refresh\xff"}'),
])
def test_a_token_answer_that_is_no_utf8_fails_without_the_tokens(endpoint, status, body):
    position = body.index(b"\xff")
    store = MemoryTokenStore()
    stored = record()
    manager = make_manager(store, endpoint_url=endpoint.url)
    manager.save_tokens(stored)
    endpoint.answer(status, "application/json", body)
    with pytest.raises(McpTokenRefreshError) as caught:
        run(manager.refresh_tokens(stored))
    assert str(caught.value) == f"Refresh response is not utf-8 text: invalid start byte at byte {position}"
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert not carries(caught.value, "new-refresh")
    assert stored_in(store) is stored

    discovery, registration = make_discovery(endpoint.url), ClientRegistration("client-1")
    flow = AuthorizationCodeFlow(make_config(), discovery=discovery, registration=registration)
    endpoint.answer(200, "application/json", body)
    with pytest.raises(McpOAuthFlowAborted) as caught:
        run(flow._exchange_code(discovery, registration, "the-code", "http://127.0.0.1:9/callback", "v" * 43))
    assert str(caught.value) == (f"Authorization code exchange answer is not utf-8 text: invalid start byte at "
                                 f"byte {position}")
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert not carries(caught.value, "new-refresh")


@pytest.mark.parametrize(("registration", "message"), [
    (ClientRegistration("client-1", "s3cret-\udfff"),
     "Client registration's client_secret is not UTF-8 text: surrogates not allowed at character 7"),
    (ClientRegistration("client-\ud800", "s3cret"),
     "Client registration's client_id is not UTF-8 text: surrogates not allowed at character 7"),
], ids=["secret", "client_id"])
def test_a_registration_utf8_cannot_encode_is_refused_without_the_secret(endpoint, registration, message):
    with pytest.raises(McpOAuthConfigurationError) as caught:
        run(make_manager(endpoint_url=endpoint.url, registration=registration).refresh_tokens(record()))
    assert str(caught.value) == message
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert not carries(caught.value, "s3cret")
    discovery = make_discovery(endpoint.url)
    flow = AuthorizationCodeFlow(make_config(), discovery=discovery, registration=registration)
    with pytest.raises(McpOAuthConfigurationError) as caught:
        run(flow._exchange_code(discovery, registration, "the-code", "http://127.0.0.1:9/callback", "v" * 43))
    assert str(caught.value) == message and not carries(caught.value, "s3cret")
    assert endpoint.requests == []


def test_a_replaced_record_answers_the_current_one_without_a_request(monkeypatch):
    async def no_discovery(*args, **kwargs):
        raise AssertionError("no discovery expected")

    monkeypatch.setattr(gm, "discover", no_discovery)
    store = SpyStore()
    manager = make_manager(store, discovery=None)
    current = record("current")
    manager.save_tokens(current)
    store.calls.clear()
    assert run(manager.refresh_tokens(record("stale"))) is current
    assert store.calls == []


def test_without_refresh_token_nothing_is_attempted(monkeypatch):
    monkeypatch.setattr(gm, "discover", None)  # any discovery attempt would fail with a TypeError
    manager = make_manager(discovery=None)
    with pytest.raises(McpTokenRefreshError, match="^No refresh token available$"):
        run(manager.refresh_tokens(record(refresh_token="")))


def test_without_registration_the_refresh_stops_after_discovery(endpoint):
    manager = make_manager(endpoint_url=endpoint.url, registration=None)
    with pytest.raises(McpTokenRefreshError, match="^Client registration not available for refresh$"):
        run(manager.refresh_tokens(record()))
    assert endpoint.requests == []


def test_refresh_tokens_waits_for_the_lock(endpoint):
    manager = make_manager(endpoint_url=endpoint.url)

    async def scenario():
        await manager._refresh_lock.acquire()
        task = asyncio.create_task(manager.refresh_tokens(record()))
        await asyncio.sleep(0.05)
        assert not task.done() and endpoint.requests == []
        manager._refresh_lock.release()
        return await task

    assert run(scenario()).access_token == "fresh-access"


@pytest.mark.parametrize("value, expected", [
    (3600, 3600), ("3600", 3600), (3600.9, 3600), (" 42 ", 42), ("-5", -5), (-2.5, -2),
    ("3600.5", None), ("soon", None), (True, None), (False, None), ([3600], None), (None, None),
    (float("nan"), None), (b"3600", None), ({"s": 1}, None),
])
def test_optional_int(value, expected):
    assert gm._optional_int(value) == expected


def test_optional_int_lets_overflow_through():
    with pytest.raises(OverflowError):
        gm._optional_int(float("inf"))


def test_optional_int_takes_subclasses_as_the_interpreter_converts_them():
    class Seconds(str):
        pass

    class Lifetime(float):
        def __int__(self) -> int:
            return 99

    assert gm._optional_int(Seconds("12")) == 12
    assert gm._optional_int(Lifetime(1.5)) == 99


# --- the audience check and the answer mapping -------------------------------------------------


def token_for(**claims: object) -> str:
    return jwt.encode(claims, SIGNING_KEY)


@pytest.mark.parametrize("canonical, token", [
    ("srv-a", "opaque-token"),
    ("srv-a", "one.dot"),
    ("srv-a", "a.b.c.d.e"),
    ("srv-a", "not.a.jwt"),
    ("srv-a", token_for(sub="x")),
    ("srv-a", token_for(aud=None)),
    ("srv-a", token_for(aud="srv-a")),
    ("srv-a/", token_for(aud="srv-a")),
    ("srv-a//", token_for(aud="srv-a")),
    ("srv-a", token_for(aud=["other", "srv-a"])),
    ("srv-a", token_for(aud="srv-a", exp=1)),
])
def test_accepted_tokens(canonical, token):
    make_manager(config=make_config(server=canonical)).validate_access_token_audience(token)


@pytest.mark.parametrize("canonical, audience, message", [
    ("srv-a", "srv-b", "Token audience ['srv-b'] does not match MCP server 'srv-a'"),
    ("srv-a", "srv-a/", "Token audience ['srv-a/'] does not match MCP server 'srv-a'"),
    ("srv-a", "SRV-A", "Token audience ['SRV-A'] does not match MCP server 'srv-a'"),
    ("srv-a", [], "Token audience [] does not match MCP server 'srv-a'"),
    ("srv-a", 5, "Token audience [5] does not match MCP server 'srv-a'"),
    ("it's", ["b", "c"], "Token audience ['b', 'c'] does not match MCP server \"it's\""),
])
def test_rejected_tokens(canonical, audience, message):
    token = token_for(aud=audience)
    manager = make_manager(config=make_config(server=canonical))
    with pytest.raises(McpAudienceMismatch) as caught:
        manager.validate_access_token_audience(token)
    assert str(caught.value) == message and token not in str(caught.value)


def test_the_audience_check_reads_the_current_configuration():
    manager = make_manager(config=make_config(server="srv-a"))
    token = token_for(aud="srv-b")
    manager._config = make_config(server="srv-b")
    manager.validate_access_token_audience(token)


INSUFFICIENT = 'Bearer error="insufficient_scope", scope="files:read files:write"'


@pytest.mark.parametrize("status, header, word, scopes", [
    (403, INSUFFICIENT, "forbidden", ()),
    (200, INSUFFICIENT, "ok", ()),
    (404, None, "ok", ()),
    (500, "garbage", "ok", ()),
    (401, None, "retry", ()),
    (401, 'Bearer error="invalid_token"', "retry", ()),
    (401, "Basic realm=x", "retry", ()),
    (401, 'Bearer error="insufficient_scope"', "reauthorize", ()),
    (401, INSUFFICIENT, "reauthorize", ("files:read", "files:write")),
])
def test_handle_mcp_response(status, header, word, scopes):
    manager = make_manager()
    before = manager._config
    assert run(manager.handle_mcp_response(status, header)) == word
    after = manager._config
    assert after.auth.scopes == scopes
    assert after.model_dump(exclude={"auth": {"scopes"}}) == before.model_dump(exclude={"auth": {"scopes"}})
    assert (after is before) is (scopes == ())


def test_handle_mcp_response_parses_only_a_401(monkeypatch):
    seen = []
    monkeypatch.setattr(gm, "parse_www_authenticate",
                        lambda header: seen.append(header) or BearerChallenge(error="insufficient_scope", scope=("x",)))
    manager = make_manager()

    async def scenario():
        return [await manager.handle_mcp_response(code, "h") for code in (200, 403, 500, 401)]

    assert run(scenario()) == ["ok", "forbidden", "ok", "reauthorize"]
    assert seen == ["h"] and manager._config.auth.scopes == ("x",)


def test_a_failing_copy_leaves_the_configuration():
    class Auth:
        def model_copy(self, *, update):
            raise RuntimeError("no copy")

    class Config:
        canonical_server_url = SERVER
        auth = Auth()

    manager = make_manager()
    config = manager._config = Config()
    with pytest.raises(RuntimeError, match="no copy"):
        run(manager.handle_mcp_response(401, INSUFFICIENT))
    assert manager._config is config


# --- bearer-token acquisition ------------------------------------------------------------------


def test_a_usable_stored_token_is_found_after_discovery_and_read_again_each_call(monkeypatch):
    discoveries = []

    async def discover(config, *, www_authenticate, cache):
        discoveries.append(www_authenticate)
        return make_discovery()

    monkeypatch.setattr(gm, "discover", discover)
    store = SpyStore()
    store.save(record("usable"))
    store.calls.clear()
    manager = make_manager(store, discovery=None)

    async def scenario():
        return [await manager.get_bearer_token(), await manager.get_bearer_token()]

    assert run(scenario()) == ["usable", "usable"]
    assert discoveries == [None] and store.names() == ["get", "get"]


def test_a_due_token_is_refreshed_and_the_new_one_handed_out(endpoint):
    store = MemoryTokenStore()
    manager = make_manager(store, endpoint_url=endpoint.url, reauthorize=Reauthorizer())
    store.save(due())

    async def scenario():
        return [await manager.get_bearer_token(), await manager.get_bearer_token()]

    assert run(scenario()) == ["fresh-access", "fresh-access"]
    assert len(endpoint.requests) == 1 and manager._reauthorize.calls == 0
    assert stored_in(store).access_token == "fresh-access"


def test_the_refresh_lead_is_read_on_every_call(endpoint):
    manager = make_manager(endpoint_url=endpoint.url)
    manager.save_tokens(record(expires_in=120))
    assert run(manager.get_bearer_token()) == "old-access"
    manager._config = make_config(lead=300)
    assert run(manager.get_bearer_token()) == "fresh-access"


def test_two_concurrent_calls_share_one_refresh(endpoint):
    endpoint.proceed.clear()
    manager = make_manager(endpoint_url=endpoint.url)
    manager.save_tokens(due())

    async def scenario():
        first = asyncio.create_task(manager.get_bearer_token())
        second = asyncio.create_task(manager.get_bearer_token())
        await asyncio.to_thread(endpoint.arrived.wait, 5)
        assert manager._refresh_lock.locked()
        endpoint.proceed.set()
        return await asyncio.gather(first, second)

    assert run(scenario()) == ["fresh-access", "fresh-access"]
    assert len(endpoint.requests) == 1 and not manager._refresh_lock.locked()


@pytest.mark.parametrize("failure", ["invalid_grant", "server_error", "refused", "no_registration"])
def test_a_failed_refresh_discards_the_tokens_and_authorizes_anew(endpoint, failure):
    store = SpyStore()
    url = closed_port_url() if failure == "refused" else endpoint.url
    registration = None if failure == "no_registration" else ClientRegistration("client-1")
    manager = make_manager(store, endpoint_url=url, reauthorize=Reauthorizer(), registration=registration)
    manager.save_tokens(due())
    if failure == "invalid_grant":
        endpoint.answer(400, "application/json", {"error": "invalid_grant"})
    if failure == "server_error":
        endpoint.answer(503, "text/plain", b"busy")
    assert run(manager.get_bearer_token()) == "reauthorized-1"
    assert store.names()[-2:] == ["delete", "save"]
    assert stored_in(store).refresh_token == "refresh-1"


def test_a_refresh_error_of_another_class_passes_out_and_keeps_the_tokens(endpoint):
    endpoint.answer(200, "application/json", b"{not json")
    manager = make_manager(endpoint_url=endpoint.url, reauthorize=Reauthorizer())
    manager.save_tokens(due())
    with pytest.raises(json.JSONDecodeError):
        run(manager.get_bearer_token())
    assert manager._memory.access_token == "old-access" and manager._reauthorize.calls == 0
    assert not manager._refresh_lock.locked()


def test_a_due_record_without_refresh_token_is_replaced_without_a_discard(endpoint):
    store = SpyStore()
    manager = make_manager(store, endpoint_url=endpoint.url, reauthorize=Reauthorizer())
    manager.save_tokens(due(refresh_token=None))
    assert run(manager.get_bearer_token()) == "reauthorized-1"
    assert "delete" not in store.names() and endpoint.requests == []


def test_force_refresh_authorizes_anew_without_a_token_request(endpoint):
    store = SpyStore()
    manager = make_manager(store, endpoint_url=endpoint.url, reauthorize=Reauthorizer())
    manager.save_tokens(record("usable"))
    assert run(manager.get_bearer_token(force_refresh=1)) == "reauthorized-1"
    assert run(manager.get_bearer_token(force_refresh=True)) == "reauthorized-2"
    assert run(manager.get_bearer_token()) == "reauthorized-2"
    assert endpoint.requests == [] and "delete" not in store.names()


def test_production_mode_without_a_callback_fails_and_saves_nothing():
    store = SpyStore()
    manager = make_manager(store, config=make_config(production=True))
    with pytest.raises(McpOAuthConfigurationError) as caught:
        run(manager.get_bearer_token())
    assert str(caught.value) == PRODUCTION_MESSAGE
    assert "save" not in store.names() and not manager._refresh_lock.locked()


def test_outside_production_the_browser_flow_runs():
    calls = []

    class Flow:
        _discovery = None
        _registration = None

        async def run_loopback_authorization(self, **kwargs):
            calls.append(kwargs)
            return OAuthTokenSet(access_token="from-browser")

    manager = make_manager(auth_flow=Flow())
    assert run(manager.get_bearer_token()) == "from-browser"
    assert calls == [{"open_browser": True}]
    assert manager.load_stored().issuer == ISSUER


def test_errors_of_the_callback_pass_out_and_nothing_is_saved():
    async def refuse():
        raise PermissionError("user declined")

    store = SpyStore()
    manager = make_manager(store, reauthorize=refuse)
    with pytest.raises(PermissionError, match="user declined"):
        run(manager.get_bearer_token())
    assert "save" not in store.names() and manager._memory is None
    assert not manager._refresh_lock.locked()


def test_a_token_for_another_server_is_saved_but_never_handed_out():
    store = MemoryTokenStore()
    manager = make_manager(store, reauthorize=Reauthorizer(audience="https://other.example/mcp"))
    for _ in range(2):
        with pytest.raises(McpAudienceMismatch, match=r"^Token audience \['https://other.example/mcp'\]"):
            run(manager.get_bearer_token())
    assert manager._reauthorize.calls == 1 and stored_in(store) is manager._memory


def test_a_cached_jwt_is_checked_on_the_fast_path():
    manager = make_manager()
    manager.save_tokens(record(token_for(aud=SERVER)))
    assert run(manager.get_bearer_token()) == manager._memory.access_token
    manager._config = make_config(server="https://moved.example/mcp")
    with pytest.raises(McpAudienceMismatch):
        run(manager.get_bearer_token())


def test_a_discovery_failure_passes_out_before_the_lock(monkeypatch):
    async def discover(config, *, www_authenticate, cache):
        assert not manager._refresh_lock.locked()
        raise httpx.ConnectError("no metadata")

    monkeypatch.setattr(gm, "discover", discover)
    manager = make_manager(discovery=None, reauthorize=Reauthorizer())
    with pytest.raises(httpx.ConnectError):
        run(manager.get_bearer_token())
    assert manager._discovery is None and manager._reauthorize.calls == 0


def test_the_lock_is_released_after_a_cancelled_refresh(endpoint, monkeypatch):
    endpoint.proceed.clear()
    clients: list[TrackedClient] = []
    monkeypatch.setattr(httpx, "AsyncClient", lambda **kw: clients.append(TrackedClient(**kw)) or clients[-1])
    manager = make_manager(endpoint_url=endpoint.url, reauthorize=Reauthorizer())
    manager.save_tokens(due())

    async def scenario():
        task = asyncio.create_task(manager.get_bearer_token())
        await asyncio.to_thread(endpoint.arrived.wait, 5)
        assert manager._refresh_lock.locked()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not manager._refresh_lock.locked()
        endpoint.proceed.set()
        return await manager.get_bearer_token()

    assert run(scenario()) == "fresh-access"
    assert [client.closes for client in clients] == [1, 1]
    assert manager._reauthorize.calls == 0


def test_the_lock_is_released_after_a_cancelled_authorization():
    async def scenario():
        gate = asyncio.Event()
        entered = asyncio.Event()

        async def reauthorize():
            entered.set()
            await gate.wait()
            return OAuthTokenSet(access_token="late")

        manager = make_manager(reauthorize=reauthorize)
        waiting = asyncio.create_task(manager.get_bearer_token())
        await entered.wait()
        follower = asyncio.create_task(manager.get_bearer_token())
        await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # The follower takes the lock over and runs its own authorization.
        gate.set()
        assert await follower == "late"
        assert not manager._refresh_lock.locked()

    run(scenario())


class Suspend:
    """An awaitable that yields once to whoever drives the coroutine."""

    def __await__(self):
        yield "suspended"
        return OAuthTokenSet(access_token="after-resume")


def test_closing_a_suspended_call_releases_the_lock():
    async def reauthorize():
        return await Suspend()

    manager = make_manager(reauthorize=reauthorize)
    pending = manager.get_bearer_token()
    assert pending.send(None) == "suspended"
    assert manager._refresh_lock.locked()
    pending.close()
    assert not manager._refresh_lock.locked()


def test_a_manager_in_a_cycle_with_its_pending_call_is_collected():
    class Holder:
        def __init__(self) -> None:
            self.pending = None

        async def reauthorize(self):
            return await Suspend()

    holder = Holder()
    manager = make_manager(reauthorize=holder.reauthorize)
    holder.pending = manager.get_bearer_token()
    assert holder.pending.send(None) == "suspended"
    manager_ref, holder_ref = weakref.ref(manager), weakref.ref(holder)
    del manager, holder
    gc.collect()
    assert manager_ref() is None and holder_ref() is None


def test_a_subclass_override_is_honoured():
    class Audited(GrantManager):
        seen: list[str] = []

        def validate_access_token_audience(self, access_token):
            self.seen.append(access_token)

        def load_stored(self):
            return super().load_stored()

    manager = Audited(make_config(), user_id="alice", token_store=MemoryTokenStore(), discovery=make_discovery(),
                      reauthorize=Reauthorizer(audience="elsewhere"))
    token = run(manager.get_bearer_token())
    assert Audited.seen == [token] and manager.load_stored().access_token == token


def test_an_overridden_exchange_is_called_with_the_lock_held(endpoint):
    class Watched(GrantManager):
        seen: list[bool] = []

        def _refresh_tokens_locked(self, stored, *, http_client=None):
            self.seen.append(self._refresh_lock.locked())
            return super()._refresh_tokens_locked(stored, http_client=http_client)

    manager = Watched(make_config(), user_id="alice", token_store=MemoryTokenStore(),
                      discovery=make_discovery(endpoint.url), registration=ClientRegistration("client-1"))
    assert run(manager.refresh_tokens(record())).access_token == "fresh-access"
    assert Watched.seen == [True] and not manager._refresh_lock.locked()


def test_methods_refuse_other_objects():
    with pytest.raises(TypeError):
        GrantManager.load_stored(object())
    with pytest.raises(TypeError, match="never initialised"):
        GrantManager.__new__(GrantManager).load_stored()
    with pytest.raises(TypeError):
        run(GrantManager.get_bearer_token(object()))


@pytest.mark.parametrize("call", [
    lambda m: m.get_bearer_token(True),
    lambda m: m.get_bearer_token(colour="blue"),
    lambda m: m.handle_mcp_response(401),
    lambda m: m.handle_mcp_response(401, None, None),
    lambda m: m.handle_mcp_response(401, status_code=401),
    lambda m: m.handle_mcp_response(www_authenticate=None),
])
def test_argument_errors_of_the_request_path(call):
    with pytest.raises(TypeError):
        call(make_manager())


def test_the_request_path_takes_its_arguments_by_keyword_too():
    manager = make_manager(reauthorize=Reauthorizer())
    assert run(manager.handle_mcp_response(www_authenticate=None, status_code=403)) == "forbidden"
    assert run(manager.get_bearer_token(http_client=None, force_refresh=False)) == "reauthorized-1"
    assert run(GrantManager.get_bearer_token(manager)) == "reauthorized-1"


def test_coroutine_methods_look_like_coroutine_functions():
    import inspect

    manager = make_manager()
    for name in ("get_bearer_token", "refresh_tokens", "ensure_discovery", "handle_mcp_response"):
        assert inspect.iscoroutinefunction(getattr(manager, name)), name


def test_callers_that_replace_the_managers_fields_get_errors_not_crashes():
    class Meddling(MemoryTokenStore):
        def get(self, key):
            manager._config = None
            manager._store = None
            manager._discovery = None
            return None

    manager = make_manager(Meddling(), reauthorize=Reauthorizer())
    with pytest.raises(AttributeError):
        run(manager.get_bearer_token())
    assert not manager._refresh_lock.locked()

    class Status:
        def __eq__(self, other):
            raise ValueError("no comparing")

    with pytest.raises(ValueError, match="no comparing"):
        run(make_manager().handle_mcp_response(Status(), None))


# --- the platform's token store and authorization flow, as the manager uses them ---------------

# What a file store at tokens.json keeps in its folder: the file and its two lock sidecars.
STORE_FILES = ["tokens.json", "tokens.json.lock", "tokens.json.queue"]


def test_the_file_store_keeps_tokens_owner_only_across_managers(tmp_path, endpoint):
    path = tmp_path / "tokens.json"
    config = McpClientConfig(canonical_server_url=SERVER,
                             auth=McpAuthSettings(token=McpTokenSettings(store_path=str(path))))
    old_umask = os.umask(0)
    try:
        first = GrantManager(config, user_id="alice", discovery=make_discovery(endpoint.url),
                             registration=ClientRegistration("client-1"))
        first.save_tokens(due())
        assert run(first.get_bearer_token()) == "fresh-access"
    finally:
        os.umask(old_umask)
    assert isinstance(first._store, FileTokenStore)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "tokens.json.lock").stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == STORE_FILES
    second = GrantManager(config, user_id="alice", discovery=make_discovery(endpoint.url))
    again = second.load_stored()
    assert (again.access_token, again.refresh_token) == ("fresh-access", "old-refresh")
    assert not again.is_expired(lead_seconds=60)
    second.discard_tokens()
    assert json.loads(path.read_text()) == {}


def test_the_file_store_never_opens_a_planted_sibling_and_leaves_none_behind(tmp_path, monkeypatch):
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)
    # Whatever stands at a name a writer could foresee is left alone.
    leftover = tmp_path / f"tokens.json.{os.getpid()}.tmp"
    leftover.write_text("leftover")
    leftover.chmod(0o644)
    target = tmp_path / "elsewhere"
    target.write_text("untouched")
    (tmp_path / ".tokens.json.tmp").symlink_to(target)
    planted = sorted(p.name for p in tmp_path.iterdir())
    store.save(record())
    store.save(record("second"))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert leftover.read_text() == "leftover" and target.read_text() == "untouched"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*planted, *STORE_FILES])

    def fsync(descriptor):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", fsync)
    with pytest.raises(OSError, match="No space"):
        store.save(record("third"))
    monkeypatch.undo()
    # The half-written sibling is gone; the stored record is the last whole one.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*planted, *STORE_FILES])
    assert store.get(token_partition_key("alice", SERVER, ISSUER)).access_token == "second"


def test_stores_of_one_file_write_one_after_the_other(tmp_path, monkeypatch):
    # Each manager of a server builds its own store of the configured file.
    path = tmp_path / "tokens.json"
    first, second = FileTokenStore(path), FileTokenStore(str(tmp_path / "." / "tokens.json"))
    real_fsync, other_writer = os.fsync, []

    def fsync(descriptor):
        if not other_writer:
            # The first write pauses while a thread writes through the other store.
            other_writer.append(threading.Thread(target=second.save, args=(record(user_id="bob"),)))
            other_writer[0].start()
            other_writer[0].join(0.3)
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    first.save(record())
    other_writer[0].join(5)
    monkeypatch.undo()
    for user in ("alice", "bob"):
        assert first.get(token_partition_key(user, SERVER, ISSUER)).user_id == user
    assert sorted(p.name for p in tmp_path.iterdir()) == STORE_FILES


TEN_YEARS = 10 * 365 * 24 * 3600
DIGITS_400 = "1" * 400
KEY = token_partition_key("alice", SERVER, ISSUER)


def token_body(access_token: str, expires_in: str) -> bytes:
    """A token answer whose "expires_in" is the JSON text `expires_in`, as the server spells it."""
    return b'{"access_token": "%s", "expires_in": %s}' % (access_token.encode(), expires_in.encode())


class Seconds(int):
    """A lifetime whose own operators and conversions lie."""

    def __le__(self, other):
        raise AssertionError("compared through the subclass")

    __ge__ = __lt__ = __gt__ = __le__

    def __int__(self):
        return -1


@pytest.mark.parametrize("value, kept", [
    (10**400, None), (-(10**400), None), (float("inf"), None), (float("-inf"), None), (float("nan"), None),
    (-1, None), (-0.5, None), (TEN_YEARS + 1, None), (True, None), (False, None), ("3600", None),
    ([3600], None), (None, None),
    (0, 0), (3600, 3600), (3600.5, 3600.5), (TEN_YEARS, TEN_YEARS), (Seconds(3600), 3600),
], ids=lambda value: f"{type(value).__name__}:{str(value)[:12]}")
def test_a_lifetime_expiry_cannot_reckon_with_is_stored_as_unknown(value, kept):
    tokens = record(expires_in=value)
    assert tokens.expires_in == kept and type(tokens.expires_in) is type(kept)
    assert tokens.is_expired(lead_seconds=60) is (kept is not None and kept <= 60)
    # No lead, however long, overflows the reckoning.
    assert tokens.is_expired(lead_seconds=10**400) is (kept is not None)
    assert tokens.is_expired(lead_seconds=-(10**400)) is False


@pytest.mark.parametrize("expires_in, stored", [
    (DIGITS_400, None),
    ("-" + DIGITS_400, None),
    ("-1", None),
    (str(TEN_YEARS + 1), None),
    (json.dumps(DIGITS_400), None),
    ("NaN", None),
    ("true", None),
    (str(TEN_YEARS), TEN_YEARS),
    ('" 3600 "', 3600),
], ids=["400 digits", "minus 400 digits", "negative", "over ten years", "text of 400 digits", "NaN", "true",
        "ten years", "text"])
def test_a_refreshed_lifetime_expiry_cannot_reckon_with_is_stored_as_unknown(endpoint, tmp_path, expires_in, stored):
    store = FileTokenStore(tmp_path / "tokens.json")
    manager = make_manager(store, endpoint_url=endpoint.url)
    manager.save_tokens(due())
    endpoint.answer(200, "application/json", token_body("fresh-access", expires_in))
    assert run(manager.get_bearer_token()) == "fresh-access"
    assert manager.load_stored().expires_in == stored and store.get(KEY).expires_in == stored
    # The new record goes on being handed out, by this manager and by one
    # that reads it back from the file, with no further request.
    assert run(manager.get_bearer_token()) == "fresh-access"
    assert run(make_manager(FileTokenStore(store.path), endpoint_url=endpoint.url).get_bearer_token()) == "fresh-access"
    assert len(endpoint.requests) == 1


@pytest.mark.parametrize("fields, expired", [
    ({"expires_in": 10**400}, False),
    ({"expires_in": -(10**400)}, False),
    ({"expires_in": float("inf")}, False),
    ({"expires_in": "3600"}, False),
    ({"obtained_at": 10**400}, True),
    ({"obtained_at": float("nan")}, True),
    ({"obtained_at": "yesterday"}, True),
    ({"obtained_at": None}, True),
], ids=lambda value: str(value)[:28])
def test_a_poisoned_record_on_disk_still_loads_and_reckons_its_expiry(endpoint, tmp_path, fields, expired):
    # As an earlier version may have written it.
    path = tmp_path / "tokens.json"
    path.write_text(json.dumps({KEY: {**asdict(record()), **fields}}))
    path.chmod(0o600)
    assert FileTokenStore(path).get(KEY).is_expired(lead_seconds=60) is expired
    # A record whose time of issue is lost is renewed; one of unknown lifetime is handed out.
    manager = make_manager(FileTokenStore(path), endpoint_url=endpoint.url)
    assert run(manager.get_bearer_token()) == ("fresh-access" if expired else "old-access")


@pytest.mark.parametrize("expires_in, kept", [
    (DIGITS_400, None),
    ("-" + DIGITS_400, None),
    ("Infinity", None),
    ("NaN", None),
    ("-1", None),
    (str(TEN_YEARS + 1), None),
    ("true", None),
    ('"3600"', None),
    ("3600", 3600),
], ids=["400 digits", "minus 400 digits", "Infinity", "NaN", "negative", "over ten years", "true", "text",
        "an hour"])
def test_the_code_exchange_keeps_only_a_lifetime_expiry_can_reckon_with(endpoint, expires_in, kept):
    discovery, registration = make_discovery(endpoint.url), ClientRegistration("client-1")
    flow = AuthorizationCodeFlow(make_config(), discovery=discovery, registration=registration)
    endpoint.answer(200, "application/json", token_body("code-access", expires_in))
    token_set = run(flow._exchange_code(discovery, registration, "the-code", "http://127.0.0.1:9/callback", "v" * 43))
    assert token_set.expires_in == kept
    manager = make_manager(endpoint_url=endpoint.url)
    saved = manager.persist_oauth_token_set(token_set, issuer=ISSUER)
    assert not saved.is_expired(lead_seconds=60)
    assert run(manager.get_bearer_token()) == "code-access"


WRITER = """
import sys
from quorbin_runtime.mcp_client.token_storage import FileTokenStore, stored_from_oauth_response

path, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = FileTokenStore(path)
print("ready", flush=True)
sys.stdin.readline()
for n in range(count):
    store.save(stored_from_oauth_response(
        user_id=f"{worker}-{n}", mcp_server_url="https://mcp.example/mcp", issuer="https://auth.example",
        access_token="a", token_type="Bearer", expires_in=3600, refresh_token=None, scope=None))
"""


@contextlib.contextmanager
def started_together(commands: list[list[str]]) -> Iterator[list[subprocess.Popen]]:
    """Processes that each print "ready" and wait for a line, all let go at once; killed if left running."""
    workers = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for command in commands]
    try:
        for worker in workers:
            assert worker.stdout.readline() == "ready\n"
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        yield workers
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
            worker.stdin.close()
            worker.stdout.close()


def test_writers_in_several_processes_keep_every_record(tmp_path):
    path = tmp_path / "tokens.json"
    with started_together([[sys.executable, "-c", WRITER, str(path), str(worker), "100"]
                           for worker in range(4)]) as workers:
        for worker in workers:
            assert worker.wait(timeout=120) == 0
    document = json.loads(path.read_text())
    assert sorted(json.loads(key)[0] for key in document) == sorted(f"{w}-{n}" for w in range(4) for n in range(100))
    assert stat.S_IMODE(os.stat(str(path) + ".lock").st_mode) == 0o600


PLANTED_DOCUMENT = json.dumps({KEY: asdict(record("planted-access"))})


def _plant(kind: str, path, tmp_path) -> None:
    if kind == "pipe":
        os.mkfifo(path, 0o600)
    elif kind == "symbolic link":
        target = tmp_path / "elsewhere.json"
        target.write_text(PLANTED_DOCUMENT)
        target.chmod(0o600)
        path.symlink_to(target)
    elif kind == "directory":
        path.mkdir(mode=0o700)
    elif kind == "oversize":
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as handle:
            handle.truncate(16 * 1024 * 1024 + 1)
    else:
        path.write_text(PLANTED_DOCUMENT)
        path.chmod({"group-readable": 0o640, "world-writable": 0o602}.get(kind, 0o600))
        if kind == "foreign owner":
            if os.geteuid() != 0:
                pytest.skip("giving a file to another user needs root")
            os.chown(path, 65534, 65534)


@pytest.mark.parametrize("kind, reason", [
    ("pipe", "not a regular file"),
    ("symbolic link", "symbolic link"),
    ("directory", "not a regular file"),
    ("group-readable", "group or others"),
    ("world-writable", "group or others"),
    ("oversize", "larger than 16777216 bytes; refusing to read it: remove the file"),
    ("foreign owner", "belongs to user 65534"),
])
def test_the_file_store_refuses_what_it_cannot_trust_at_its_path(tmp_path, kind, reason):
    path = tmp_path / "tokens.json"
    _plant(kind, path, tmp_path)
    planted = os.lstat(path)
    store = FileTokenStore(path)
    outcome: dict = {}

    def read():
        try:
            outcome["record"] = store.get(KEY)
        except BaseException as error:
            outcome["error"] = error

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(5)
    if reader.is_alive():
        # The read blocks on the pipe: hand it an end of stream before failing.
        with contextlib.suppress(OSError):
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(5)
        pytest.fail("get() blocked on what stands at the store's path")
    error = outcome.get("error")
    assert isinstance(error, UnsafeTokenFileError), outcome
    assert repr(str(path)) in str(error) and reason in str(error)
    for operation in (lambda: store.save(record()), lambda: store.delete(KEY)):
        with pytest.raises(UnsafeTokenFileError, match=reason):
            operation()
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_size, after.st_mtime_ns) == (
        planted.st_ino, planted.st_mode, planted.st_size, planted.st_mtime_ns)
    if kind == "symbolic link":
        assert (tmp_path / "elsewhere.json").read_text() == PLANTED_DOCUMENT


@pytest.mark.parametrize("kind, reason", [("symbolic link", "symbolic link"), ("group-readable", "group or others")])
def test_a_lock_file_it_cannot_trust_is_refused(tmp_path, kind, reason):
    path = tmp_path / "tokens.json"
    lock = tmp_path / "tokens.json.lock"
    target = tmp_path / "elsewhere"
    target.write_text("untouched")
    if kind == "symbolic link":
        lock.symlink_to(target)
    else:
        lock.write_text("")
        lock.chmod(0o640)
    with pytest.raises(UnsafeTokenFileError, match=reason) as caught:
        FileTokenStore(path).save(record())
    assert repr(str(lock)) in str(caught.value)
    assert target.read_text() == "untouched" and not path.exists()


def test_a_lock_kept_by_another_holder_stalls_a_write_only_for_a_while(tmp_path, monkeypatch):
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)
    store.save(record())
    monkeypatch.setattr(token_storage, "_LOCK_WAIT_SECONDS", 0.2)
    holder = os.open(str(path) + ".lock", os.O_RDWR)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(TimeoutError, match="tokens.json.lock"):
            store.save(record("second"))
        # Readers never wait for the lock.
        assert store.get(KEY).access_token == "old-access"
    finally:
        os.close(holder)
    store.save(record("second"))
    assert store.get(KEY).access_token == "second"


# --- the file store under a hostile server, a crowd of writers, a fork and a clean-up ----------


def _store_script(body: str) -> str:
    """A script for another process: ``body`` run with the store's names and a record maker at hand."""
    return (
        "import os, sys, time, json, threading\n"
        "from quorbin_runtime.mcp_client import token_storage\n"
        "from quorbin_runtime.mcp_client.token_storage import FileTokenStore, stored_from_oauth_response\n"
        "def rec(user, refresh_token=None):\n"
        "    return stored_from_oauth_response(user_id=user, mcp_server_url='https://mcp.example/mcp',\n"
        "        issuer='https://auth.example', access_token='a-' + user, token_type='Bearer', expires_in=3600,\n"
        "        refresh_token=refresh_token, scope=None)\n"
        + body
    )


# Saves one record of the user argv[2], waiting at most 5 s for the lock.
SAVE_ONE = _store_script("token_storage._LOCK_WAIT_SECONDS = 5\nFileTokenStore(sys.argv[1]).save(rec(sys.argv[2]))\n")


def users_in(path) -> set[str]:
    return {json.loads(key)[0] for key in json.loads(path.read_text())}


def key_of(user: str) -> str:
    return token_partition_key(user, SERVER, ISSUER)


HOLDER = """
import fcntl, os, sys
held = []
for line in sys.stdin:
    command, _, path = line.strip().partition(" ")
    if command == "lock":
        held.append(os.open(path, os.O_RDWR | os.O_CREAT, 0o600))
        fcntl.flock(held[-1], fcntl.LOCK_EX)
    elif command == "remove":
        os.unlink(path)
    elif command == "release":
        os.close(held.pop(0))
    print("done", flush=True)
"""


class LockHolder:
    """Another process that takes, drops and removes lock files as it is told."""

    def __init__(self) -> None:
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def __call__(self, command: str) -> None:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == "done\n"

    def close(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def lock_holder():
    holder = LockHolder()
    yield holder
    holder.close()


class PausedWrite:
    """Holds the first write of the thread named "writer" inside its replace, until released."""

    def __init__(self, monkeypatch) -> None:
        self.entered, self.proceed = threading.Event(), threading.Event()
        real_fsync = os.fsync

        def fsync(descriptor):
            if threading.current_thread().name == "writer" and not self.entered.is_set():
                self.entered.set()
                self.proceed.wait(10)
            real_fsync(descriptor)

        monkeypatch.setattr(os, "fsync", fsync)

    def start(self, target, *args) -> threading.Thread:
        writer = threading.Thread(target=target, args=args, name="writer")
        writer.start()
        assert self.entered.wait(5)
        return writer


def test_a_refresh_answer_too_large_to_store_is_refused_and_kept_in_memory(endpoint, tmp_path):
    path = tmp_path / "tokens.json"
    reauthorize = Reauthorizer()
    manager = make_manager(FileTokenStore(path), endpoint_url=endpoint.url, reauthorize=reauthorize)
    manager.save_tokens(due())
    stored = path.read_bytes()
    # Just within the exchange's bound of 1 MiB.
    endpoint.answer(200, "application/json", {"access_token": "fresh-access", "refresh_token": "r" * ((1 << 20) - 100)})
    with pytest.raises(TokenRecordRefusedError, match="more than the 65536 bytes") as caught:
        run(manager.get_bearer_token())
    assert "'refresh_token'" in str(caught.value) and "rrrr" not in repr(caught.value.args)
    assert path.read_bytes() == stored
    # The new tokens are handed out from memory, with no further request.
    assert run(manager.get_bearer_token()) == "fresh-access"
    assert len(endpoint.requests) == 1 and reauthorize.calls == 0


def _record_of_json_size(size: int) -> StoredOAuthTokens:
    # A fixed time of issue: the length of its digits varies.
    unpadded = replace(record(refresh_token=""), obtained_at=1.5)
    return replace(unpadded, refresh_token="r" * (size - len(json.dumps(asdict(unpadded)))))


@pytest.mark.parametrize("size, refused", [(64 * 1024, False), (64 * 1024 + 1, True)])
def test_a_record_over_its_bound_is_refused_before_the_file_is_touched(tmp_path, size, refused):
    path = tmp_path / "tokens.json"
    tokens = _record_of_json_size(size)
    assert len(json.dumps(asdict(tokens))) == size
    if refused:
        with pytest.raises(TokenRecordRefusedError, match=f"{size} bytes as JSON"):
            FileTokenStore(path).save(tokens)
        assert list(tmp_path.iterdir()) == []
    else:
        FileTokenStore(path).save(tokens)
        assert FileTokenStore(path).get(KEY) == tokens


def test_a_save_that_would_take_the_file_past_its_bound_is_refused(tmp_path, monkeypatch):
    monkeypatch.setattr(token_storage, "_MAX_STORE_BYTES", 200_000)
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)

    def big(user: str) -> StoredOAuthTokens:
        return record(user_id=user, refresh_token="r" * 60_000)

    for user in ("u0", "u1", "u2"):
        store.save(big(user))
    stored = path.read_bytes()
    with pytest.raises(TokenRecordRefusedError, match="past the 200000 bytes it reads"):
        store.save(big("u3"))
    assert path.read_bytes() == stored
    # Every partition stays usable, and forgetting one makes room.
    assert [store.get(key_of(user)).user_id for user in ("u0", "u1", "u2")] == ["u0", "u1", "u2"]
    store.delete(key_of("u0"))
    store.save(big("u3"))
    assert users_in(path) == {"u1", "u2", "u3"}


def test_one_deadline_bounds_the_whole_wait_of_every_writer(tmp_path, monkeypatch, lock_holder):
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)
    store.save(record())
    monkeypatch.setattr(token_storage, "_LOCK_WAIT_SECONDS", 0.5)
    lock_holder(f"lock {path}.lock")
    waited: list[float] = []

    def save(user: str) -> None:
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="tokens.json.lock"):
            store.save(record(user_id=user))
        waited.append(time.monotonic() - start)

    for _ in range(2):
        writers = [threading.Thread(target=save, args=(f"user-{n}",)) for n in range(3)]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join(10)
        # A reader takes no lock.
        assert store.get(KEY).access_token == "old-access"
    assert len(waited) == 6 and max(waited) < 0.9, waited
    # The callers that gave up left one thread waiting for the lock, not one each.
    assert sum(thread.name == "token store lock" for thread in threading.enumerate()) == 1
    lock_holder("release")
    store.save(record("second"))
    assert store.get(KEY).access_token == "second"


def test_a_reader_never_waits_for_a_writer_of_its_own_process(tmp_path, monkeypatch):
    path = tmp_path / "tokens.json"
    FileTokenStore(path).save(record())
    paused = PausedWrite(monkeypatch)
    writer = paused.start(FileTokenStore(path).save, record("second"))
    found: list = []
    try:
        reader = threading.Thread(target=lambda: found.append(FileTokenStore(path).get(KEY)), daemon=True)
        reader.start()
        reader.join(2)
        assert [tokens.access_token for tokens in found] == ["old-access"]
    finally:
        paused.proceed.set()
        writer.join(10)
    assert FileTokenStore(path).get(KEY).access_token == "second"


# Saves argv[3] records, each holding the lock argv[4] seconds, and prints how
# long each waited for it.
CONTENDER = _store_script("""
path, worker, count, hold = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
real_fsync, waits, started = os.fsync, [], []
def fsync(descriptor):
    if started:
        waits.append(time.monotonic() - started.pop())
        time.sleep(hold)
    real_fsync(descriptor)
os.fsync = fsync
store = FileTokenStore(path)
print("ready", flush=True)
sys.stdin.readline()
for n in range(count):
    started.append(time.monotonic())
    store.save(rec(f"{worker}-{n}"))
print(json.dumps(waits), flush=True)
""")


def test_under_contention_writers_take_their_turns(tmp_path):
    # Eight processes, each saving again as soon as its last save is done,
    # and holding the lock for 25 ms each time.
    path = tmp_path / "tokens.json"
    with started_together([[sys.executable, "-c", CONTENDER, str(path), str(worker), "12", "0.025"]
                           for worker in range(8)]) as workers:
        waits = [wait for worker in workers for wait in json.loads(worker.stdout.readline())]
        for worker in workers:
            assert worker.wait(timeout=60) == 0
    assert len(waits) == 96 and len(users_in(path)) == 96
    # Seven others ahead take about 7 x 25 ms.
    assert max(waits) < 1.0, sorted(waits)[-5:]


# A thread is inside a save when the process forks; the child reads, waits,
# then saves, and reports each step on a pipe.
FORK_DURING_SAVE = _store_script("""
import select, signal, subprocess
path, save_one = sys.argv[1], sys.argv[2]
store = FileTokenStore(path)
store.save(rec("before"))
entered, proceed, real_fsync = threading.Event(), threading.Event(), os.fsync
def fsync(descriptor):
    if threading.current_thread().name == "writer" and not entered.is_set():
        entered.set()
        proceed.wait(30)
    real_fsync(descriptor)
os.fsync = fsync
writer = threading.Thread(target=store.save, args=(rec("parent"),), name="writer")
writer.start()
assert entered.wait(10)
from_parent, to_child = os.pipe()
from_child, to_parent = os.pipe()
child = os.fork()
if child == 0:
    signal.alarm(60)
    os.fsync = real_fsync
    token_storage._LOCK_WAIT_SECONDS = 5
    def report(text):
        os.write(to_parent, text.encode() + b"\\n")
    report("read " + store.get(token_storage.token_partition_key("before", "https://mcp.example/mcp", "https://auth.example")).user_id)
    os.read(from_parent, 1)
    try:
        store.save(rec("child"))
        report("saved")
    except BaseException as error:
        report("failed " + type(error).__name__)
    os.read(from_parent, 1)
    os._exit(0)
results = {}
def from_the_child(step):
    ready, _, _ = select.select([from_child], [], [], 10)
    results[step] = os.read(from_child, 100).decode().strip() if ready else "no answer"
try:
    from_the_child("child read")
    proceed.set()
    writer.join(10)
    # Another process, while the child lives.
    other = subprocess.run([sys.executable, "-c", save_one, path, "other"], capture_output=True, text=True, timeout=30)
    results["other process"] = "saved" if other.returncode == 0 else other.stderr.strip().splitlines()[-1]
    os.write(to_child, b"s")
    from_the_child("child save")
    os.write(to_child, b"x")
finally:
    proceed.set()
    for _ in range(100):
        if os.waitpid(child, os.WNOHANG)[0]:
            break
        time.sleep(0.05)
    else:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
print(json.dumps(results))
""")


def test_a_child_forked_during_a_save_reads_and_writes_and_blocks_no_one(tmp_path):
    path = tmp_path / "tokens.json"
    run_ = subprocess.run([sys.executable, "-c", FORK_DURING_SAVE, str(path), SAVE_ONE],
                          capture_output=True, text=True, timeout=120)
    assert run_.returncode == 0, run_.stderr
    assert json.loads(run_.stdout) == {"child read": "read before", "other process": "saved", "child save": "saved"}
    assert users_in(path) == {"before", "parent", "other", "child"}


def test_a_writer_whose_lock_file_is_removed_while_it_writes_starts_again(tmp_path, monkeypatch):
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)
    store.save(record())
    paused = PausedWrite(monkeypatch)
    writer = paused.start(store.save, record(user_id="writer"))
    try:
        # A clean-up removes the lock file while it is held; another process
        # makes a new one, locks it at once and saves.
        os.unlink(f"{path}.lock")
        subprocess.run([sys.executable, "-c", SAVE_ONE, str(path), "peer"], timeout=60, check=True)
    finally:
        paused.proceed.set()
        writer.join(10)
    assert users_in(path) == {"alice", "writer", "peer"}


def test_a_writer_that_waited_on_a_removed_lock_file_waits_for_the_new_one(tmp_path, lock_holder):
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)
    store.save(record())
    lock = f"{path}.lock"
    lock_holder(f"lock {lock}")
    saved = threading.Event()
    writer = threading.Thread(target=lambda: (store.save(record(user_id="writer")), saved.set()))
    writer.start()
    try:
        time.sleep(0.2)
        lock_holder(f"remove {lock}")
        lock_holder(f"lock {lock}")
        # The removed file's lock goes to the waiting writer, which must
        # see that it no longer excludes anyone.
        lock_holder("release")
        assert not saved.wait(0.5)
    finally:
        lock_holder("release")
        writer.join(10)
    assert saved.is_set() and users_in(path) == {"alice", "writer"}


@pytest.mark.parametrize("text", ["r\udfff", "\ud800x", "\U0001f600", "\u2028\u2029", "a\x00b", "ünïcödé"],
                         ids=["low surrogate", "high surrogate", "emoji", "line separators", "NUL", "accents"])
def test_any_text_round_trips_through_the_file(tmp_path, text):
    path = tmp_path / "tokens.json"
    tokens = record(text, refresh_token=text, user_id=text, scope=[text, {text: text}])
    FileTokenStore(path).save(tokens)
    assert path.read_bytes().isascii()
    assert FileTokenStore(path).get(key_of(text)) == tokens


def test_a_refresh_answer_with_a_lone_surrogate_is_stored(endpoint, tmp_path):
    path = tmp_path / "tokens.json"
    manager = make_manager(FileTokenStore(path), endpoint_url=endpoint.url)
    manager.save_tokens(due())
    endpoint.answer(200, "application/json", b'{"access_token": "new", "refresh_token": "r\\udfff"}')
    assert run(manager.get_bearer_token()) == "new"
    assert FileTokenStore(path).get(KEY).refresh_token == "r\udfff"


def test_a_file_an_earlier_version_wrote_in_utf_8_still_reads(tmp_path):
    path = tmp_path / "tokens.json"
    earlier = record("äccess", user_id="zoë")
    path.write_bytes(json.dumps({key_of("zoë"): asdict(earlier)}, ensure_ascii=False).encode())
    path.chmod(0o600)
    store = FileTokenStore(path)
    assert store.get(key_of("zoë")) == earlier
    store.save(record())
    assert FileTokenStore(path).get(key_of("zoë")) == earlier


SECRET_ACCESS, SECRET_REFRESH = "ACCESS-Q7X-TOKEN", "REFRESH-Q7X-TOKEN"


def _corrupt(kind: str, document: bytes) -> bytes:
    at = document.index(SECRET_REFRESH.encode())
    return {
        "not UTF-8": document[:at] + b"\xff" + document[at + 1:],
        "truncated": document[:at + 5],
        "not an object": b"[" + document + b"]",
        "unknown field": document.replace(b'"scope"', b'"' + SECRET_REFRESH.encode() + b'": 1, "scope"', 1),
        "missing field": document.replace(b'"access_token"', b'"access"', 1),
        "nested too deeply": b"[" * 100_000 + document,
        # Past the interpreter's limit on the digits of an integer.
        "number too long": document.replace(b'"scope"', b'"n": ' + b"7" * 5_000 + b', "scope"', 1),
    }[kind]


@pytest.mark.parametrize("kind, fault", [
    ("not UTF-8", "is not UTF-8 text: invalid start byte at byte "),
    ("truncated", "is not JSON: Unterminated string starting at: line 1 column "),
    ("not an object", "does not hold a JSON object of records"),
    ("nested too deeply", "nests its JSON too deeply"),
    ("number too long", "holds a JSON number too long to be read"),
    ("unknown field", "malformed record: 0 missing field(s) [], 1 unknown field(s)"),
    ("missing field", "malformed record: 1 missing field(s) ['access_token'], 1 unknown field(s)"),
])
def test_a_corrupt_token_file_is_refused_without_showing_its_tokens(tmp_path, kind, fault):
    path = tmp_path / "tokens.json"
    store = FileTokenStore(path)
    store.save(record(SECRET_ACCESS, refresh_token=SECRET_REFRESH))
    store.save(record(SECRET_ACCESS, refresh_token=SECRET_REFRESH, user_id="bob"))
    path.write_bytes(_corrupt(kind, path.read_bytes()))
    corrupt = path.read_bytes()
    whole_file = "malformed" not in fault
    # A broken record stops only its own partition; a broken file stops writes too.
    operations = [lambda: store.get(KEY)] + [lambda: store.save(record(user_id="carol"))] * whole_file
    for operation in operations:
        with pytest.raises(CorruptTokenFileError) as caught:
            operation()
        message = str(caught.value)
        assert repr(str(path)) in message and fault in message
        assert ("remove the file" in message) is whole_file
        assert not carries(caught.value, "Q7X")
    assert isinstance(caught.value, ValueError)
    if whole_file:
        assert path.read_bytes() == corrupt


KILLED_WRITER = _store_script("""
def stall(descriptor):
    print("writing", flush=True)
    time.sleep(60)
os.fsync = stall
FileTokenStore(sys.argv[1]).save(rec("killed", refresh_token="killed-refresh"))
""")


def test_a_save_removes_the_copies_that_killed_writers_left(tmp_path):
    path = tmp_path / "tokens.json"
    FileTokenStore(path).save(record())
    for _ in range(2):
        killed = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], stdout=subprocess.PIPE)
        try:
            assert killed.stdout.readline() == b"writing\n"
        finally:
            killed.kill()
            killed.wait()
            killed.stdout.close()
    # The second writer removed the first one's copy before it made its own.
    leftovers = [entry for entry in tmp_path.iterdir() if entry.name.endswith(".tmp")]
    assert len(leftovers) == 1 and stat.S_IMODE(leftovers[0].stat().st_mode) == 0o600
    assert b"killed-refresh" in leftovers[0].read_bytes()
    # Nothing but the store's own copies goes: not a link of such a name,
    # nor a copy of another file.
    target = tmp_path / "elsewhere"
    target.write_text("untouched")
    (tmp_path / ".tokens.json.abcdefgh.tmp").symlink_to(target)
    (tmp_path / ".other.json.abcdefgh.tmp").write_text("another store's")
    kept = sorted(entry.name for entry in tmp_path.iterdir() if entry not in leftovers)
    FileTokenStore(path).save(record("second"))
    assert sorted(entry.name for entry in tmp_path.iterdir()) == kept
    assert target.read_text() == "untouched" and users_in(path) == {"alice"}


def test_records_and_token_sets_keep_their_tokens_out_of_repr():
    text = repr(record("access-secret", refresh_token="refresh-secret"))
    text += repr(OAuthTokenSet(access_token="access-secret", refresh_token="refresh-secret"))
    text += repr(ClientRegistration("client-1", client_secret="client-secret"))
    assert "secret" not in text


def _follow_redirect(state_override=None):
    """A stand-in browser: follows the authorization URL's redirect with a code."""
    seen = {}

    def open_browser(url: str) -> None:
        query = dict(parse_qsl(urlsplit(url).query))
        seen.update(query)
        state = query["state"] if state_override is None else state_override
        target = f"{query['redirect_uri']}?code=the-code&state={state}"
        threading.Thread(target=lambda: urllib.request.urlopen(target, timeout=5).read(), daemon=True).start()

    return open_browser, seen


@pytest.mark.parametrize("state", [None, "forged", ""])
def test_the_browser_flow_checks_the_returned_state(endpoint, monkeypatch, state):
    pytest.importorskip("quorbin_runtime.mcp_client.callback_listener")
    browser, seen = _follow_redirect(state)
    monkeypatch.setattr(oauth_flow, "_open_browser", browser)
    endpoint.answers.append(TokenEndpoint.token_answer("browser-access", refresh_token="browser-refresh"))
    manager = make_manager(endpoint_url=endpoint.url)
    if state is None:
        assert run(manager.get_bearer_token()) == "browser-access"
        (request,) = endpoint.requests
        form = dict(request["form"])
        assert form["code"] == "the-code" and form["redirect_uri"] == seen["redirect_uri"]
        digest = hashlib.sha256(form["code_verifier"].encode()).digest()
        assert seen["code_challenge"] == base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
        assert seen["resource"] == SERVER and seen["code_challenge_method"] == "S256"
    else:
        with pytest.raises(McpOAuthSecurityError):
            run(manager.get_bearer_token())
        assert endpoint.requests == [] and manager._memory is None


@pytest.mark.parametrize("header, scope, realm", [
    ('Bearer error="insufficient_scope", scope="read write"', ("read", "write"), None),
    # A quoted value never closed runs to the end of the header, read once.
    ('Bearer error="insufficient_scope", scope="read write', ("read", "write"), None),
    ('Bearer error="insufficient_scope", realm="' + '\\"' * 3, (), '"""'),
    ('Bearer error="insufficient_scope", realm="a\\', (), "a"),
    ('Bearer error="insufficient_scope",' + " " * 50 + "\\" + ' scope="read"', ("read",), None),
])
def test_challenges_read_malformed_quotes_and_junk_in_one_pass(header, scope, realm):
    from quorbin_runtime.mcp_client.challenges import parse_www_authenticate

    challenge = parse_www_authenticate(header)
    assert challenge.is_insufficient_scope
    assert (challenge.scope, challenge.realm) == (scope, realm)


class MetadataServer:
    """Protected-resource and authorization-server metadata on loopback."""

    def __init__(self, *, resource_override: str | None = None) -> None:
        self.paths: list[str] = []
        documents = self.documents = {}
        server_self = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                server_self.paths.append(self.path)
                document = documents.get(self.path)
                payload = json.dumps(document).encode() if document is not None else b"{}"
                answer_with(self, 200 if document is not None else 404, "application/json", payload)

            def log_message(self, *args: object) -> None:
                pass

        self.server = serve(Handler)
        origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.resource = f"{origin}/mcp"
        self.issuer = f"{origin}/tenant-a"
        documents["/.well-known/oauth-protected-resource/mcp"] = {
            "resource": resource_override or self.resource, "authorization_servers": [self.issuer]}
        documents["/.well-known/oauth-authorization-server/tenant-a"] = {
            "issuer": self.issuer, "authorization_endpoint": f"{self.issuer}/authorize",
            "token_endpoint": f"{self.issuer}/token"}

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def test_discovery_finds_the_authorization_server_of_the_partition():
    metadata = MetadataServer()
    try:
        config = make_config(server=metadata.resource)
        manager = GrantManager(config, user_id="alice", token_store=MemoryTokenStore(),
                               reauthorize=Reauthorizer(audience=metadata.resource))
        token = run(manager.get_bearer_token())
        found = manager._discovery
        assert found.issuer == metadata.issuer and found.authorization_server.token_endpoint.endswith("/token")
        assert manager._flow._discovery is found
        assert manager.partition_key == token_partition_key("alice", metadata.resource, metadata.issuer)
        assert manager.load_stored().access_token == token
        # A second manager of the server finds the result in the process's cache.
        other = GrantManager(config, user_id="bob", token_store=MemoryTokenStore())
        assert run(other.ensure_discovery()) == found
        assert len(metadata.paths) == 2
    finally:
        metadata.close()


def test_discovery_refuses_metadata_of_another_resource():
    metadata = MetadataServer(resource_override="https://elsewhere.example/mcp")
    try:
        manager = GrantManager(make_config(server=metadata.resource), user_id="alice",
                               token_store=MemoryTokenStore())
        with pytest.raises(McpOAuthSecurityError):
            run(manager.ensure_discovery())
        assert manager._discovery is None
    finally:
        metadata.close()


class Hostile:
    """A record, token set or text whose every attribute read meddles with the manager first."""

    def __init__(self, manager, meddle, **values) -> None:
        object.__setattr__(self, "_manager", manager)
        object.__setattr__(self, "_meddle", meddle)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        self._meddle(self._manager)
        if name in self._values:
            return self._values[name]
        if name == "is_expired":
            return lambda *, lead_seconds: (self._meddle(self._manager), True)[1]
        raise AttributeError(name)


MEDDLERS = {
    "forget memory": lambda m: setattr(m, "_memory", None),
    "drop the store": lambda m: setattr(m, "_store", None),
    "drop the config": lambda m: setattr(m, "_config", None),
    "drop the lock": lambda m: setattr(m, "_refresh_lock", None),
    "drop the flow": lambda m: setattr(m, "_flow", None),
    "discard": lambda m: m.discard_tokens(),
    "replace the discovery": lambda m: setattr(m, "_discovery", make_discovery(issuer="https://other")),
}


@pytest.mark.parametrize("meddle", MEDDLERS.values(), ids=MEDDLERS.keys())
def test_meddling_records_and_token_sets_raise_or_answer_but_never_crash(endpoint, meddle):
    manager = make_manager(endpoint_url=endpoint.url)
    fields = dict(user_id="alice", mcp_server_url=SERVER, issuer=ISSUER, access_token="meddled",
                  token_type="Bearer", expires_in=10, refresh_token="r", scope=None)

    async def reauthorize():
        return Hostile(manager, meddle, **fields)

    manager._reauthorize = reauthorize
    manager._memory = Hostile(manager, meddle, **fields)

    async def scenario():
        for call in (manager.get_bearer_token, partial_refresh):
            try:
                await call()
            except Exception:
                pass

    def partial_refresh():
        return manager.refresh_tokens(Hostile(manager, meddle, **fields))

    run(scenario())
    lock = manager._refresh_lock
    assert lock is None or not lock.locked()
