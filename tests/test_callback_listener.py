"""quorbin_runtime.mcp_client.callback_listener, driven by real loopback clients."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import copy
import gc
import inspect
import logging
import pickle
import random
import warnings
import weakref

import httpx
import pytest

from quorbin_runtime.mcp_client import callback_listener
from quorbin_runtime.mcp_client.callback_listener import (
    AuthorizationCallback,
    LoopbackCallbackListener,
    LoopbackRedirectBinding,
)
from quorbin_runtime.mcp_client.exceptions import McpOAuthFlowAborted, McpOAuthSecurityError

SUCCESS_PAGE = (
    b"<html><body><h1>Authorization complete</h1>"
    b"<p>You can close this window and return to quorbin.</p></body></html>"
)
ERROR_PAGE = b"<html><body><h1>Authorization failed</h1><p>Return to quorbin and try again.</p></body></html>"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\n\r\n"
NOT_ALLOWED = b"HTTP/1.1 405 Method Not Allowed\r\n\r\n"
TIMED_OUT = "Authorization timed out waiting for redirect"


def page_answer(page: bytes) -> bytes:
    return (
        b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        + b"Content-Length: %d\r\n\r\n" % len(page)
        + page
    )


class LoopRunner:
    """Runs a test body on a fresh loop and keeps what reaches its exception handler."""

    def __init__(self) -> None:
        self.loop_errors: list[dict] = []

    def __call__(self, body):
        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: self.loop_errors.append(context))
            return await body()

        return asyncio.run(main())


@pytest.fixture
def run():
    runner = LoopRunner()
    yield runner
    assert runner.loop_errors == []


async def exchange(port: int, data: bytes, *, end_write: bool = False) -> bytes:
    """Sends `data` as it stands and reads until the listener closes the connection."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        if end_write:
            writer.write_eof()
        await writer.drain()
        return await asyncio.wait_for(reader.read(), 5)
    finally:
        writer.close()
        await writer.wait_closed()


async def stopped_accepting(listener: LoopbackCallbackListener) -> bool:
    """Waits (briefly) for the server to stop accepting, then checks that a connection is refused."""
    for _ in range(200):
        if not listener._server.is_serving():
            break
        await asyncio.sleep(0.005)
    try:
        _, writer = await asyncio.open_connection("127.0.0.1", listener.binding.port)
    except ConnectionRefusedError:
        return True
    writer.close()
    return False


async def started(**options) -> tuple[LoopbackCallbackListener, LoopbackRedirectBinding]:
    listener = LoopbackCallbackListener(**options)
    return listener, await listener.start()


@contextlib.asynccontextmanager
async def listening(**options):
    """A started listener, closed when the block ends."""
    listener, binding = await started(**options)
    try:
        yield listener, binding
    finally:
        await listener.close()


# --- module functions --------------------------------------------------------


@pytest.mark.parametrize(
    "given, expected",
    [
        ("/callback", "/callback"),
        ("", "/callback"),
        ("  \t\n ", "/callback"),
        ("oauth/done", "/oauth/done"),
        ("  /cb  ", "/cb"),
        ("/", "/"),
        ("/cb/", "/cb/"),
        ("/a//b/%41", "/a//b/%41"),
        ("\u3000/x\u3000", "/x"),
    ],
)
def test_normalize_path(given, expected):
    assert callback_listener._normalize_path(given) == expected


def test_normalize_path_takes_text_only():
    with pytest.raises(TypeError):
        callback_listener._normalize_path(None)


@pytest.mark.parametrize(
    "qs, key, expected",
    [
        ({"code": ["a", "b"]}, "code", "a"),
        ({"code": []}, "code", None),
        ({}, "code", None),
        ({"state": ["s"]}, "code", None),
    ],
)
def test_first(qs, key, expected):
    assert callback_listener._first(qs, key) == expected


def test_first_passes_errors_of_the_mapping_through():
    class Broken(dict):
        def get(self, key, default=None):
            raise KeyError("broken store")

    with pytest.raises(KeyError, match="broken store"):
        callback_listener._first(Broken(), "code")


def test_pages_and_names():
    assert callback_listener._HTML_SUCCESS == SUCCESS_PAGE
    assert callback_listener._HTML_ERROR == ERROR_PAGE
    assert callback_listener.logger.name == "runtime.mcp_client.callback_listener"
    assert callback_listener.McpOAuthSecurityError is McpOAuthSecurityError
    assert callback_listener.McpOAuthFlowAborted is McpOAuthFlowAborted
    for name in ("start", "wait_for_callback", "close", "_handle"):
        assert inspect.iscoroutinefunction(getattr(LoopbackCallbackListener, name))
        assert inspect.iscoroutinefunction(getattr(LoopbackCallbackListener(), name))


# --- records -----------------------------------------------------------------


def test_records_are_frozen_values():
    callback = AuthorizationCallback("c", "s", None, None)
    assert (callback.code, callback.state, callback.error, callback.error_description) == ("c", "s", None, None)
    assert callback == AuthorizationCallback(code="c", state="s", error=None, error_description=None)
    assert callback != AuthorizationCallback("c", "other", None, None)
    assert len({callback, AuthorizationCallback("c", "s", None, None)}) == 1
    assert repr(callback) == "AuthorizationCallback(code=<hidden>, state='s', error=None, error_description=None)"
    with pytest.raises(AttributeError):
        callback.code = "x"

    binding = LoopbackRedirectBinding("http://127.0.0.1:80/cb", "127.0.0.1", 80, "/cb")
    assert binding == LoopbackRedirectBinding(redirect_uri="http://127.0.0.1:80/cb", host="127.0.0.1", port=80, path="/cb")
    assert hash(binding) == hash(LoopbackRedirectBinding("http://127.0.0.1:80/cb", "127.0.0.1", 80, "/cb"))
    assert binding != LoopbackRedirectBinding("http://127.0.0.1:80/cb", "127.0.0.1", 81, "/cb")
    assert binding != ("http://127.0.0.1:80/cb", "127.0.0.1", 80, "/cb")
    with pytest.raises(AttributeError):
        binding.port = 1

    for record in (callback, binding):
        assert pickle.loads(pickle.dumps(record)) == record
        assert copy.deepcopy(record) == record
    match binding:
        case LoopbackRedirectBinding(uri, host, port, path):
            assert (uri, host, port, path) == ("http://127.0.0.1:80/cb", "127.0.0.1", 80, "/cb")


@pytest.mark.parametrize(
    "build",
    [
        lambda: AuthorizationCallback("c", "s", None),
        lambda: AuthorizationCallback(1, None, None, None),
        lambda: AuthorizationCallback(b"c", None, None, None),
        lambda: LoopbackRedirectBinding("u", "h", "80", "/"),
        lambda: LoopbackRedirectBinding("u", None, 80, "/"),
    ],
)
def test_records_refuse_wrong_fields(build):
    with pytest.raises(TypeError):
        build()


def test_record_state_is_checked_too():
    callback = AuthorizationCallback.__new__(AuthorizationCallback)
    with pytest.raises(ValueError):
        callback.__setstate__(("c",))
    with pytest.raises(TypeError):
        callback.__setstate__((1, 2, 3, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # nanobind's note on the uninitialised instance
        with pytest.raises(TypeError):
            AuthorizationCallback("c", None, None, None) == callback


def test_record_comparison_with_hostile_fields():
    class Touchy(str):
        def __eq__(self, other):
            raise RuntimeError("no comparing")

        __hash__ = str.__hash__

    class Unhashable(str):
        def __hash__(self):
            raise RuntimeError("no hashing")

    with pytest.raises(RuntimeError, match="no comparing"):
        AuthorizationCallback(Touchy("a"), None, None, None) == AuthorizationCallback("a", None, None, None)
    with pytest.raises(RuntimeError, match="no hashing"):
        hash(AuthorizationCallback(Unhashable("a"), None, None, None))

    victims = []

    class Dropping(str):
        # Drops the last outside references to both records mid-comparison.
        def __eq__(self, other):
            victims.clear()
            gc.collect()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    victims[:] = [AuthorizationCallback(Dropping("a"), "s", None, None), AuthorizationCallback("a", "s", None, None)]
    assert victims[0] == victims[1]


def test_records_in_a_cycle_are_collected():
    class Text(str):
        pass

    code = Text("c")
    callback = AuthorizationCallback(code, None, None, None)
    code.owner = callback
    host = Text("127.0.0.1")
    binding = LoopbackRedirectBinding("http://127.0.0.1:1/", host, 1, "/")
    host.owner = binding
    refs = [weakref.ref(callback), weakref.ref(binding)]
    del code, callback, host, binding
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


# --- life cycle --------------------------------------------------------------


def test_before_start(run):
    listener = LoopbackCallbackListener()
    assert (listener._host, listener._path) == ("127.0.0.1", "/callback")
    assert (listener._server, listener._binding, listener._callback_future) == (None, None, None)
    with pytest.raises(RuntimeError, match=r"^Listener not started; call start\(\) first$"):
        listener.binding

    async def body():
        with pytest.raises(RuntimeError, match="^Listener not started$"):
            await listener.wait_for_callback(1)
        assert await listener.close() is None

    run(body)


def test_constructor_arguments_are_keyword_only_text():
    with pytest.raises(TypeError):
        LoopbackCallbackListener("127.0.0.1")
    with pytest.raises(TypeError):
        LoopbackCallbackListener(host=None)
    with pytest.raises(TypeError):
        LoopbackCallbackListener(path=b"/callback")


def test_start_binds_a_free_loopback_port(run, caplog):
    caplog.set_level(logging.DEBUG, logger="runtime.mcp_client.callback_listener")

    async def body():
        async with listening() as (listener, binding):
            assert binding.port != 0
            assert binding.redirect_uri == f"http://127.0.0.1:{binding.port}/callback"
            assert (binding.host, binding.path) == ("127.0.0.1", "/callback")
            assert listener.binding is binding and listener._binding is binding
            assert listener._server.sockets[0].getsockname() == ("127.0.0.1", binding.port)
            assert not listener._callback_future.done()
        return binding

    binding = run(body)
    [record] = [r for r in caplog.records if r.name == "runtime.mcp_client.callback_listener"]
    assert (record.levelno, record.getMessage()) == (logging.DEBUG, "Loopback callback listener started")
    assert record.redirect_uri == binding.redirect_uri


def test_a_host_name_is_bound_at_its_address_and_kept_as_given(run):
    async def body():
        async with listening(host="localhost", path="oauth/done") as (listener, binding):
            assert binding.redirect_uri == f"http://localhost:{binding.port}/oauth/done"
            assert (binding.host, binding.path) == ("localhost", "/oauth/done")
            assert listener._server.sockets[0].getsockname()[0] == "127.0.0.1"

    run(body)


def test_hostile_text_arguments(run):
    class Hostile(str):
        def __eq__(self, other):
            raise RuntimeError("no comparing")

        def __hash__(self):
            raise RuntimeError("no hashing")

        def __str__(self):
            raise RuntimeError("no str")

        def strip(self, *args):
            raise RuntimeError("no strip")

    async def body():
        async with listening(host=Hostile("127.0.0.1"), path=Hostile(" /cb ")) as (listener, binding):
            assert type(binding.host) is Hostile
            assert binding.redirect_uri == f"http://127.0.0.1:{binding.port}/cb"
            assert type(binding.path) is str and binding.path == "/cb"
            assert await exchange(binding.port, b"GET /cb?code=c HTTP/1.1\r\n\r\n") == page_answer(SUCCESS_PAGE)
            with pytest.raises(RuntimeError, match="no hashing"):
                hash(binding)

    run(body)


def test_start_needs_a_running_loop():
    listener = LoopbackCallbackListener()
    starting = listener.start()
    with pytest.raises(RuntimeError, match="no running event loop"):
        starting.send(None)
    assert (listener._server, listener._binding, listener._callback_future) == (None, None, None)


def test_a_failed_start_closes_its_socket_at_once(run):
    async def body():
        listener = LoopbackCallbackListener(host="192.0.2.1")  # not an address of this machine
        with pytest.raises(OSError):
            await listener.start()
        assert listener._server is None and listener._binding is None
        assert not listener._callback_future.done()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(body)
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []


def test_a_second_start_closes_the_earlier_server_and_its_connections(run):
    async def body():
        listener, first = await started()
        reader, writer = await asyncio.open_connection("127.0.0.1", first.port)
        await asyncio.sleep(0.05)  # accepted and waiting for its request line
        earlier_future = listener._callback_future
        second = await listener.start()
        try:
            assert second.port != first.port and listener.binding is second
            assert listener._callback_future is not earlier_future
            assert await asyncio.wait_for(reader.read(), 5) == b""
            writer.close()
            with pytest.raises(ConnectionRefusedError):
                await asyncio.open_connection("127.0.0.1", first.port)
            await asyncio.sleep(0.05)
            # The earlier server's handler ended without touching the new server.
            assert listener._server.is_serving()
            answer = await exchange(second.port, b"GET /callback?code=two HTTP/1.1\r\n\r\n")
            assert answer == page_answer(SUCCESS_PAGE)
            assert (await listener.wait_for_callback(1)).code == "two"
        finally:
            await listener.close()

    run(body)


def test_close_twice_keeps_the_binding(run):
    async def body():
        listener, binding = await started()
        await listener.close()
        assert listener._server is None
        await listener.close()
        assert listener.binding is binding
        with pytest.raises(ConnectionRefusedError):
            await asyncio.open_connection("127.0.0.1", binding.port)

    run(body)


# --- the redirect ------------------------------------------------------------


def test_httpx_redirect_is_received(run, caplog):
    caplog.set_level(logging.DEBUG, logger="runtime.mcp_client.callback_listener")

    async def body():
        async with listening() as (listener, binding):
            async with httpx.AsyncClient(trust_env=False) as client:
                response = await client.get(binding.redirect_uri, params={"code": "secret-code", "state": "st-1"})
            assert response.status_code == 200
            assert response.content == SUCCESS_PAGE
            assert response.headers["content-type"] == "text/html; charset=utf-8"
            assert response.headers["content-length"] == str(len(SUCCESS_PAGE))
            callback = await listener.wait_for_callback(1)
            assert callback == AuthorizationCallback("secret-code", "st-1", None, None)
            assert await stopped_accepting(listener)

    run(body)
    ours = [record for record in caplog.records if record.name == "runtime.mcp_client.callback_listener"]
    assert ours
    for record in ours:
        assert "secret-code" not in record.getMessage() and "secret-code" not in str(vars(record))


@pytest.mark.parametrize(
    "query, expected",
    [
        ("code=a&code=b&state=s", AuthorizationCallback("a", "s", None, None)),
        ("code=&state=s", AuthorizationCallback(None, "s", None, None)),
        ("code&state=s", AuthorizationCallback(None, "s", None, None)),
        ("code=a+b%20c&state=%E2%9C%93", AuthorizationCallback("a b c", "\u2713", None, None)),
        ("code=%FF&state=%zz", AuthorizationCallback("\ufffd", "%zz", None, None)),
        ("code=a;state=s", AuthorizationCallback("a;state=s", None, None, None)),
        ("", AuthorizationCallback(None, None, None, None)),
    ],
)
def test_query_parameters(run, query, expected):
    async def body():
        async with listening() as (listener, binding):
            target = "/callback?" + query if query else "/callback"
            answer = await exchange(binding.port, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert answer == page_answer(SUCCESS_PAGE)
            assert await listener.wait_for_callback(1) == expected

    run(body)


@pytest.mark.parametrize(
    "request_bytes",
    [
        b"get /callback?code=c HTTP/1.1\r\n\r\n",
        b"GET /callback?code=c HTTP/1.0\n\n",
        b"GET\t/callback?code=c\r\nHost: x\r\n\r\n",
        b"GET /callback?code=c#frag HTTP/1.1\r\n" + b"X-Filler: y\r\n" * 50 + b"\r\n",
        b"GET http://127.0.0.1:1/callback?code=c HTTP/1.1\r\n\r\n",
    ],
    ids=["lower-case get", "bare line feeds", "tab, no version", "many headers", "absolute form"],
)
def test_request_forms_that_are_accepted(run, request_bytes):
    async def body():
        async with listening() as (listener, binding):
            assert await exchange(binding.port, request_bytes) == page_answer(SUCCESS_PAGE)
            assert (await listener.wait_for_callback(1)).code == "c"

    run(body)


def test_a_request_ended_by_the_client_after_its_line_is_complete(run):
    async def body():
        async with listening() as (listener, binding):
            answer = await exchange(binding.port, b"GET /callback?code=c HTTP/1.1\r\n", end_write=True)
            assert answer == page_answer(SUCCESS_PAGE)
            assert (await listener.wait_for_callback(1)).code == "c"

    run(body)


@pytest.mark.parametrize(
    "query, message",
    [
        ("error=access_denied&error_description=User+said+no&state=s", "User said no"),
        ("error=access_denied&state=s", "access_denied"),
        ("error=access_denied&error_description=&code=c", "access_denied"),
    ],
)
def test_a_refused_authorization_fails_the_wait(run, query, message):
    async def body():
        async with listening() as (listener, binding):
            answer = await exchange(binding.port, f"GET /callback?{query} HTTP/1.1\r\n\r\n".encode())
            assert answer == page_answer(ERROR_PAGE)
            with pytest.raises(McpOAuthFlowAborted) as caught:
                await listener.wait_for_callback(1)
            assert str(caught.value) == message

    run(body)


@pytest.mark.parametrize("path", ["/callback/", "/Callback", "/c%61llback", "/other", "/", "\x00/callback", "\x08//h/callback"])
def test_another_path_is_a_security_error(run, path):
    async def body():
        async with listening() as (listener, binding):
            answer = await exchange(binding.port, f"GET {path}?code=c&state=s HTTP/1.1\r\n\r\n".encode())
            assert answer == NOT_FOUND
            with pytest.raises(McpOAuthSecurityError) as caught:
                await listener.wait_for_callback(1)
            assert str(caught.value) == f"Redirect path mismatch: expected '/callback', got {path!r}"
            assert "code=c" not in str(caught.value)
            assert await stopped_accepting(listener)

    run(body)


def test_path_mismatch_message_quotes_both_paths(run):
    async def body():
        async with listening(path="/it's") as (listener, binding):
            assert await exchange(binding.port, b"GET /a\\b\"c\x01 HTTP/1.1\r\n\r\n") == NOT_FOUND
            with pytest.raises(McpOAuthSecurityError) as caught:
                await listener.wait_for_callback(1)
            assert str(caught.value) == "Redirect path mismatch: expected \"/it's\", got '/a\\\\b\"c\\x01'"

    run(body)


def test_another_method_is_refused_and_leaves_the_wait_pending(run):
    async def body():
        async with listening() as (listener, binding):
            answer = await exchange(binding.port, b"POST /callback?code=c HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
            assert answer == NOT_ALLOWED
            with pytest.raises(McpOAuthFlowAborted, match=f"^{TIMED_OUT}$") as caught:
                await listener.wait_for_callback(0.05)
            assert isinstance(caught.value.__cause__, TimeoutError)
            assert not listener._callback_future.done()
            assert await stopped_accepting(listener)

    run(body)


@pytest.mark.parametrize(
    "request_bytes",
    [b"", b"GET\r\n", b"   \r\n", b"GET /callback?code=cut"],
    ids=["nothing", "one field", "blank line", "line cut off by the end of the stream"],
)
def test_connections_without_a_request_get_no_answer_and_end_the_listener(run, request_bytes):
    async def body():
        async with listening() as (listener, binding):
            assert await exchange(binding.port, request_bytes, end_write=True) == b""
            assert await stopped_accepting(listener)
            with pytest.raises(McpOAuthFlowAborted, match=TIMED_OUT):
                await listener.wait_for_callback(0.05)
            assert not listener._callback_future.done()

    run(body)


def test_concurrent_connections_the_first_decision_wins(run):
    async def body():
        async with listening() as (listener, binding):
            idle_reader, idle_writer = await asyncio.open_connection("127.0.0.1", binding.port)
            await asyncio.sleep(0.05)
            answer = await exchange(binding.port, b"GET /callback?code=first HTTP/1.1\r\n\r\n")
            assert answer == page_answer(SUCCESS_PAGE)
            assert (await listener.wait_for_callback(1)).code == "first"
            # The idle connection is still waiting for its request line...
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(idle_reader.read(1), 0.05)
            # ...no new connection is accepted...
            assert await stopped_accepting(listener)
            # ...and the idle one is still answered, without changing the outcome.
            idle_writer.write(b"GET /callback?code=late HTTP/1.1\r\n\r\n")
            assert await asyncio.wait_for(idle_reader.read(), 5) == page_answer(SUCCESS_PAGE)
            idle_writer.close()
            assert (await listener.wait_for_callback(1)).code == "first"

    run(body)


def test_a_callback_before_the_wait_is_returned_at_once(run):
    async def body():
        async with listening() as (listener, binding):
            await exchange(binding.port, b"GET /callback?code=early HTTP/1.1\r\n\r\n")
            assert (await listener.wait_for_callback(0)).code == "early"
            assert (await listener.wait_for_callback(-1)).code == "early"

    run(body)


def test_a_timed_out_or_cancelled_wait_leaves_the_future_pending(run):
    async def body():
        async with listening() as (listener, binding):
            with pytest.raises(McpOAuthFlowAborted, match=TIMED_OUT):
                await listener.wait_for_callback(0)
            cancelled = asyncio.ensure_future(listener.wait_for_callback(5))
            await asyncio.sleep(0.01)
            cancelled.cancel()
            with pytest.raises(asyncio.CancelledError):
                await cancelled
            assert not listener._callback_future.done()

            waits = [asyncio.ensure_future(listener.wait_for_callback(5)) for _ in range(3)]
            await asyncio.sleep(0.01)
            await exchange(binding.port, b"GET /callback?code=later HTTP/1.1\r\n\r\n")
            assert [callback.code for callback in await asyncio.gather(*waits)] == ["later"] * 3

    run(body)


def test_wait_timeout_argument(run):
    async def body():
        async with listening() as (listener, _):
            with pytest.raises(McpOAuthFlowAborted, match=TIMED_OUT):
                await listener.wait_for_callback(timeout=0.01)
            with pytest.raises(ValueError, match="NaN"):
                await listener.wait_for_callback(float("nan"))
            with pytest.raises(TypeError):
                await listener.wait_for_callback("1")

    run(body)


def test_close_after_the_callback_leaves_the_outcome(run):
    async def body():
        listener, binding = await started()
        await exchange(binding.port, b"GET /callback?code=kept HTTP/1.1\r\n\r\n")
        await listener.close()
        assert (await listener.wait_for_callback(0)).code == "kept"

    run(body)


# --- what a client may hold --------------------------------------------------


@pytest.fixture
def short_deadline(monkeypatch):
    monkeypatch.setattr(callback_listener, "_READ_TIMEOUT_SECONDS", 0.2)


@pytest.mark.parametrize(
    "partial",
    [b"", b"GET /callback?code=c", b"GET /callback?code=c HTTP/1.1\r\nHost: x\r\n"],
    ids=["silent", "unfinished line", "unfinished headers"],
)
def test_a_slow_client_is_cut_off_by_the_deadline(run, short_deadline, partial):
    async def body():
        async with listening() as (listener, binding):
            reader, writer = await asyncio.open_connection("127.0.0.1", binding.port)
            writer.write(partial)
            loop = asyncio.get_running_loop()
            began = loop.time()
            assert await asyncio.wait_for(reader.read(), 5) == b""
            assert 0.15 < loop.time() - began < 2
            writer.close()
            assert not listener._callback_future.done()
            assert await stopped_accepting(listener)

    run(body)


def test_a_header_block_beyond_the_cap_gets_no_answer(run, monkeypatch):
    monkeypatch.setattr(callback_listener, "_MAX_HEADER_LINES", 3)

    async def body():
        async with listening() as (listener, binding):
            at_cap = b"GET /callback?code=c HTTP/1.1\r\n" + b"X: y\r\n" * 3 + b"\r\n"
            assert await exchange(binding.port, at_cap) == page_answer(SUCCESS_PAGE)
            assert (await listener.wait_for_callback(1)).code == "c"

        async with listening() as (listener, binding):
            beyond = b"GET /callback?code=c HTTP/1.1\r\n" + b"X: y\r\n" * 4 + b"\r\n"
            assert await exchange(binding.port, beyond) == b""
            assert not listener._callback_future.done()

    run(body)


def test_a_deadline_that_is_not_a_number_fails_the_handler(run, monkeypatch):
    monkeypatch.setattr(callback_listener, "_READ_TIMEOUT_SECONDS", float("nan"))

    async def body():
        async with listening() as (listener, binding):
            assert await exchange(binding.port, b"") == b""
            for _ in range(100):
                if run.loop_errors:
                    break
                await asyncio.sleep(0.01)

    run(body)
    [context] = run.loop_errors
    assert isinstance(context["exception"], ValueError)
    run.loop_errors.clear()


def test_close_ends_lingering_connections(run):
    async def body():
        listener, binding = await started()
        silent = await asyncio.open_connection("127.0.0.1", binding.port)
        partial = await asyncio.open_connection("127.0.0.1", binding.port)
        partial[1].write(b"GET /callback?code=c HTTP/1.1\r\nHost: x\r\n")
        await asyncio.sleep(0.05)
        await asyncio.wait_for(listener.close(), 2)
        assert listener._server is None
        for reader, writer in (silent, partial):
            assert await asyncio.wait_for(reader.read(), 2) == b""
            writer.close()
        # A request cut off by close decides nothing.
        assert not listener._callback_future.done()

    run(body)


def test_close_right_after_connections_arrive(run):
    async def body():
        listener, binding = await started()
        clients = [await asyncio.open_connection("127.0.0.1", binding.port) for _ in range(3)]
        await asyncio.wait_for(listener.close(), 2)
        for reader, writer in clients:
            assert await asyncio.wait_for(reader.read(), 2) == b""
            writer.close()

    run(body)


MAX_CONNECTIONS = 32


async def idle_connections(port: int, count: int) -> list[tuple[asyncio.StreamReader, asyncio.StreamWriter]]:
    """`count` connections that send nothing, opened one after the other so the listener accepts each."""
    clients = []
    for _ in range(count):
        clients.append(await asyncio.open_connection("127.0.0.1", port))
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.05)
    return clients


def test_connections_past_the_bound_are_dropped_without_ending_the_listener(run):
    assert callback_listener._MAX_CONNECTIONS == MAX_CONNECTIONS

    async def body():
        async with listening() as (listener, binding):
            idle = await idle_connections(binding.port, MAX_CONNECTIONS)
            # Each connection past the bound is closed at once, unanswered...
            for _ in range(5):
                reader, writer = await asyncio.open_connection("127.0.0.1", binding.port)
                assert await asyncio.wait_for(reader.read(), 2) == b""
                writer.close()
            # ...deciding nothing and leaving the listener serving.
            assert not listener._callback_future.done()
            assert listener._server.is_serving()
            # The connections it serves are still served.
            reader, writer = idle.pop()
            writer.write(b"GET /callback?code=held&state=s HTTP/1.1\r\n\r\n")
            assert await asyncio.wait_for(reader.read(), 5) == page_answer(SUCCESS_PAGE)
            writer.close()
            assert (await listener.wait_for_callback(1)).code == "held"
            for _, writer in idle:
                writer.close()

    run(body)


def test_the_slots_of_a_closed_server_serve_the_next_start(run):
    async def body():
        async with listening() as (listener, binding):
            idle = await idle_connections(binding.port, MAX_CONNECTIONS)
            reader, writer = await asyncio.open_connection("127.0.0.1", binding.port)
            assert await asyncio.wait_for(reader.read(), 2) == b""
            writer.close()
            # A new start ends the connections of the earlier one, and their
            # slots with them: a fresh callback is served.
            binding = await listener.start()
            async with httpx.AsyncClient() as client:
                answer = await client.get(binding.redirect_uri, params={"code": "next", "state": "s"})
            assert answer.status_code == 200
            assert (await listener.wait_for_callback(1)).code == "next"
            for _, writer in idle:
                writer.close()

    run(body)


@pytest.mark.parametrize(
    "request_bytes",
    [b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", b"GET http://[::1/callback?code=c HTTP/1.1\r\n\r\n"],
    ids=["line over the limit", "target that cannot be split"],
)
def test_an_error_in_the_handler_reaches_the_loop_exception_handler(run, request_bytes):
    async def body():
        async with listening() as (listener, binding):
            answer = await exchange(binding.port, request_bytes)
            assert answer == b""
            for _ in range(100):
                if run.loop_errors:
                    break
                await asyncio.sleep(0.01)
            assert not listener._callback_future.done()

    run(body)
    [context] = run.loop_errors
    assert isinstance(context["exception"], ValueError)
    run.loop_errors.clear()


class RecordingWriter:
    """A stream writer that keeps every write and can fail while closing."""

    def __init__(self, *, write_error=None, close_error=None):
        self.writes: list[bytes] = []
        self.closed = False
        self.write_error = write_error
        self.close_error = close_error

    def write(self, data):
        if self.write_error is not None:
            raise self.write_error
        self.writes.append(data)

    async def drain(self):
        await asyncio.sleep(0)

    def close(self):
        self.closed = True

    async def wait_closed(self):
        await asyncio.sleep(0)
        if self.close_error is not None:
            raise self.close_error


def request_reader(data: bytes) -> asyncio.StreamReader:
    reader = asyncio.StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    return reader


def test_the_answer_goes_out_in_four_writes_and_a_close_failure_is_logged(run, caplog):
    caplog.set_level(logging.DEBUG, logger="runtime.mcp_client.callback_listener")

    async def body():
        async with listening() as (listener, _):
            writer = RecordingWriter(close_error=ConnectionResetError("peer went away"))
            await listener._handle(request_reader(b"GET /callback?code=c HTTP/1.1\r\n\r\n"), writer)
            assert writer.writes == [
                b"HTTP/1.1 200 OK\r\n",
                b"Content-Type: text/html; charset=utf-8\r\n",
                b"Content-Length: %d\r\n\r\n" % len(SUCCESS_PAGE),
                SUCCESS_PAGE,
            ]
            assert writer.closed and not listener._server.is_serving()
            assert (await listener.wait_for_callback(0)).code == "c"

    run(body)
    [failure] = [r for r in caplog.records if r.getMessage().startswith("Callback listener connection close failed")]
    assert failure.levelno == logging.DEBUG
    assert failure.msg == "Callback listener connection close failed: %s"
    assert isinstance(failure.args[0], ConnectionResetError)


def test_an_error_while_answering_leaves_the_handler_after_closing(run):
    async def body():
        async with listening() as (listener, _):
            writer = RecordingWriter(write_error=BrokenPipeError("gone"))
            with pytest.raises(BrokenPipeError):
                await listener._handle(request_reader(b"GET /callback?error=denied HTTP/1.1\r\n\r\n"), writer)
            assert writer.closed and not listener._server.is_serving()
            # The decision came before the first write, and stands.
            with pytest.raises(McpOAuthFlowAborted, match="^denied$"):
                await listener.wait_for_callback(0)

    run(body)


class HostileLine(bytes):
    def decode(self, *args, **kwargs):
        raise AssertionError("the line's own decode is not used")

    def split(self, *args, **kwargs):
        return ("GET", 5)


class HostileLineReader:
    """A reader whose lines are a bytes subclass with methods of their own."""

    def __init__(self, lines):
        self.lines = list(lines)

    async def readline(self):
        return HostileLine(self.lines.pop(0) if self.lines else b"")


def test_a_reader_handing_over_a_bytes_subclass(run):
    async def body():
        async with listening() as (listener, _):
            writer = RecordingWriter()
            await listener._handle(HostileLineReader([b"GET /callback?code=c HTTP/1.1\r\n", b"\r\n"]), writer)
            assert b"".join(writer.writes) == page_answer(SUCCESS_PAGE)
            assert (await listener.wait_for_callback(0)).code == "c"

    run(body)


QUERY_PIECES = [b"code", b"state", b"error", b"error_description", b"=", b"&", b";", b"+", b"%", b"%2", b"%41",
                b"%FF", b"\xff", b"\xc3\xa9", b"#", b"x", b"\x00"]
NOISE = [b" ", b"\t", b"\x0b", b"\xa0", b"\r", b"\n", b"\x00", b"\xff", b"?"]


def arbitrary_request(rng: random.Random) -> bytes:
    """A request line and header block, mostly well formed, sometimes not at all."""
    target = rng.choice([b"/callback", b"/other", b"/callback/", b"http://127.0.0.1:1/callback", b"http://[", b""])
    if rng.random() < 0.8:
        target += b"?" + b"".join(rng.choice(QUERY_PIECES) for _ in range(rng.randrange(12)))
    line = (rng.choice([b"GET", b"get", b"POST", b""]) + rng.choice([b" ", b"\t", b""]) + target
            + rng.choice([b" HTTP/1.1", b""]) + rng.choice([b"\r\n", b"\n", b""]))
    headers = b"".join(rng.choice([b"Host: x\r\n", b"X:\xff\n", b" \r\n"]) for _ in range(rng.randrange(4)))
    request = bytearray(line + headers + rng.choice([b"\r\n", b"\n", b""]))
    for _ in range(rng.choice([0, 0, 1, 3])):
        request.insert(rng.randrange(len(request) + 1), rng.choice(NOISE)[0])
    return bytes(request)


def test_arbitrary_requests_get_one_of_the_answers(run):
    rng = random.Random(20261219)
    seen = collections.Counter()

    async def body():
        for _ in range(300):
            request = arbitrary_request(rng)
            async with listening() as (listener, _):
                writer = RecordingWriter()
                try:
                    await listener._handle(request_reader(request), writer)
                except ValueError:
                    assert writer.writes == []  # a target that cannot be split: no answer
                assert writer.closed
                written = b"".join(writer.writes)
                seen[written[:12]] += 1
                assert written in (b"", NOT_ALLOWED, NOT_FOUND, page_answer(SUCCESS_PAGE), page_answer(ERROR_PAGE))
                future = listener._callback_future
                if written == page_answer(SUCCESS_PAGE):
                    assert isinstance(future.result(), AuthorizationCallback)
                elif written == page_answer(ERROR_PAGE):
                    assert isinstance(future.exception(), McpOAuthFlowAborted)
                elif written == NOT_FOUND:
                    assert isinstance(future.exception(), McpOAuthSecurityError)
                else:
                    assert not future.done()

    run(body)
    # The pieces reach every way out, so the table above is exercised.
    assert set(seen) == {b"", b"HTTP/1.1 405", b"HTTP/1.1 404", b"HTTP/1.1 200"}


# --- garbage collection ------------------------------------------------------


def test_a_listener_in_a_cycle_is_collected(run):
    async def body():
        listener, binding = await started()
        await exchange(binding.port, b"GET /callback?code=c HTTP/1.1\r\n\r\n")
        await listener.close()
        # listener -> future -> done callback -> listener
        listener._callback_future.add_done_callback(lambda future, owner=listener: owner)
        pending = LoopbackCallbackListener()
        await pending.start()
        pending._callback_future.add_done_callback(lambda future, owner=pending: owner)
        await pending.close()
        refs = [weakref.ref(listener), weakref.ref(pending)]
        del listener, pending
        gc.collect()
        return [ref() for ref in refs]

    assert run(body) == [None, None]


def test_a_listener_dropped_while_a_connection_waits_is_collected(run):
    async def body():
        listener, binding = await started()
        reader, writer = await asyncio.open_connection("127.0.0.1", binding.port)
        await asyncio.sleep(0.05)
        await listener.close()
        assert await asyncio.wait_for(reader.read(), 2) == b""
        writer.close()
        await asyncio.sleep(0.05)
        ref = weakref.ref(listener)
        del listener
        gc.collect()
        return ref()

    assert run(body) is None


def test_a_listener_with_a_pending_wait_is_collected_with_its_loop():
    # listener -> future -> the waiting task -> its coroutine -> listener
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"
    listener = LoopbackCallbackListener()
    loop.run_until_complete(listener.start())
    waiting = loop.create_task(listener.wait_for_callback(300))
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.run_until_complete(listener.close())
    loop.close()
    ref = weakref.ref(listener)
    del listener, waiting, loop
    gc.collect()
    assert ref() is None


def test_a_started_listener_lives_while_its_server_serves(run):
    async def body():
        listener, binding = await started()
        ref = weakref.ref(listener)
        del listener
        gc.collect()
        assert ref() is not None
        # The server still answers, and the listener can still be closed.
        assert await exchange(binding.port, b"GET /callback?code=c HTTP/1.1\r\n\r\n") == page_answer(SUCCESS_PAGE)
        await ref().close()

    run(body)


def test_uninitialised_listener_is_refused():
    listener = LoopbackCallbackListener.__new__(LoopbackCallbackListener)
    with pytest.raises(TypeError):
        listener.start().send(None)
    with pytest.raises(TypeError):
        LoopbackCallbackListener.start(object()).send(None)
    with pytest.raises(TypeError):
        LoopbackCallbackListener.close("not a listener").send(None)
