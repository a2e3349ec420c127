"""quorbin_runtime.rest: parameter and body encoding, and execute_rest against a loopback server."""

from __future__ import annotations

import asyncio
import base64
import datetime
import decimal
import gc
import inspect
import json
import logging
import os
import random
import ssl
import subprocess
import sys
import threading
import time
import tracemalloc
import types
import uuid
import weakref
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import urlsplit

import brotli
import httpx
import pytest
import zstandard
from pydantic import BaseModel, Field, ValidationError

from quorbin_runtime import egress_safety, rest
from loopback import HostilePeer, brotli_bomb, gzip_bomb, run_fresh, zstd_bomb
from quorbin_runtime.auth.base import AuthProvider
from quorbin_runtime.base_connector import BaseConnector
from quorbin_runtime.errors import ErrorMapper, ResponseTooLargeError
from quorbin_runtime.models import ErrorCategory
from quorbin_runtime.rest import (
    RestConnector,
    RestResponseOutput,
    SsrfBlockedError,
    encode_param_value,
    split_params_by_location,
)


def meta(**extra: Any) -> Any:
    return Field(None, json_schema_extra=extra)


# --- a real HTTP server on loopback ------------------------------------------------


class Recorded:
    def __init__(self, method: str, target: str, headers: list[tuple[str, str]], body: bytes):
        self.method = method
        self.target = target
        self.path = urlsplit(target).path
        self.query = urlsplit(target).query
        self.headers = headers
        self.body = body

    def header(self, name: str) -> str | None:
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        return [value for key, value in self.headers if key.lower() == name.lower()]


class LoopbackServer:
    """Records every request and answers from a table of routes (path -> answer)."""

    def __init__(self, tls: ssl.SSLContext | None = None):
        self.requests: list[Recorded] = []
        self.routes: dict[str, tuple[int, bytes, dict[str, str]]] = {}
        self.release = threading.Event()
        self.arrived = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append(Recorded(self.command, self.path, list(self.headers.items()), body))
                path = urlsplit(self.path).path
                if path == "/slow":
                    server.arrived.set()
                    server.release.wait(10)
                status, content, headers = server.routes.get(
                    path, (200, b'{"ok": true}', {"Content-Type": "application/json"}))
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(content)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

        class Server(ThreadingHTTPServer):
            request_queue_size = 256

            def handle_error(self, request, client_address):
                # A client that refused an answer over its limit hangs up unread.
                if not isinstance(sys.exc_info()[1], ConnectionResetError):
                    super().handle_error(request, client_address)

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls is not None:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"http{'' if tls is None else 's'}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def answer(self, path: str, status: int = 200, body: bytes | str = b"", content_type: str | None = None,
               **headers: str) -> None:
        content = body.encode() if isinstance(body, str) else body
        if content_type is not None:
            headers["Content-Type"] = content_type
        self.routes[path] = (status, content, {k.replace("_", "-"): v for k, v in headers.items()})

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    instance = LoopbackServer()
    yield instance
    instance.close()


class EgressRecorder:
    """Replaces rest.assert_safe_destination so that the loopback server is reachable."""

    def __init__(self):
        self.urls: list[str] = []

    async def __call__(self, url):
        self.urls.append(url)


@pytest.fixture
def egress(monkeypatch):
    recorder = EgressRecorder()
    monkeypatch.setattr(rest, "assert_safe_destination", recorder)
    return recorder


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in ("QB_TIMEOUT", "QB_REST_ALLOWED_HOSTS", "QB_REST_TRUST_ENV", "QB_REST_MAX_RESPONSE_BYTES"):
        monkeypatch.delenv(name, raising=False)


class StaticProvider(AuthProvider):
    def __init__(self, headers=None, query=None):
        self.headers = {} if headers is None else headers
        self.query = query
        self.calls: list[str] = []

    async def get_headers(self):
        self.calls.append("get_headers")
        return self.headers

    async def get_query_params(self):
        self.calls.append("get_query_params")
        return self.query


class Connector(RestConnector):
    connector_id = "demo_api"

    def __init__(self, *, provider: AuthProvider | None = None, **kwargs):
        super().__init__(auth_provider=provider or StaticProvider(), **kwargs)
        self.resolved_schemes: list[object] = []

    def resolve_auth_provider(self, auth_scheme):
        self.resolved_schemes.append(auth_scheme)
        return super().resolve_auth_provider(auth_scheme)


def call(connector, method, template, params, **kwargs):
    kwargs.setdefault("output_model", RestResponseOutput)
    kwargs.setdefault("trace_id", "trace-1")
    return asyncio.run(connector.execute_rest(method, template, params, **kwargs))


class NoParams(BaseModel):
    pass


# --- parameter encoding --------------------------------------------------------------


LIST = ["a", "b/c"]
MAPPING = {"x": 1, "y": 2}


@pytest.mark.parametrize(
    ("value", "style", "explode", "location", "expected"),
    [
        (LIST, None, None, "path", "a%2Cb%2Fc"),
        (MAPPING, None, None, "path", "x%2C1%2Cy%2C2"),
        (True, None, None, "path", "True"),
        (LIST, "simple", True, "path", "a%2Cb%2Fc"),
        (MAPPING, "", True, "path", "x%3D1%2Cy%3D2"),
        (("t", 1), None, False, "path", "t%2C1"),
        ("caf\u00e9 & co/?", None, None, "path", "caf%C3%A9%20%26%20co%2F%3F"),
        ("A-z_0.9~", None, None, "path", "A-z_0.9~"),
        ([], None, None, "path", ""),
        (LIST, None, None, "header", "a,b/c"),
        (MAPPING, None, True, "header", "{'x': 1, 'y': 2}"),
        (True, "simple", None, "header", "True"),
        ([], None, None, "header", ""),
        (LIST, None, None, "query", ["a", "b/c"]),
        (MAPPING, "form", None, "query", [("x", "1"), ("y", "2")]),
        (True, None, None, "query", "True"),
        (LIST, None, False, "query", "a,b/c"),
        (MAPPING, None, False, "query", "x,1,y,2"),
        ([None, 1.5, False], None, None, "query", ["None", "1.5", "False"]),
        (datetime.datetime(2024, 5, 1, 12, 30), None, None, "query", "2024-05-01 12:30:00"),
        (LIST, None, 0, "cookie", "a,b/c"),
        ([], None, True, "query", []),
    ],
)
def test_encode_param_value(value, style, explode, location, expected):
    assert encode_param_value(value, style=style, explode=explode, location=location) == expected


@pytest.mark.parametrize(
    ("style", "location", "message"),
    [
        ("label", "path", "unsupported path style: label"),
        ("Simple", "path", "unsupported path style: Simple"),
        ("deepObject", "query", "unsupported query style: deepObject"),
        ("form", "header", "unsupported header style: form"),
        ("simple", "query", "unsupported query style: simple"),
    ],
)
def test_unsupported_styles(style, location, message):
    with pytest.raises(ValueError) as caught:
        encode_param_value("v", style=style, explode=None, location=location)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_encode_param_value_keywords_are_required():
    with pytest.raises(TypeError):
        encode_param_value("v", "simple", None, "path")
    with pytest.raises(TypeError):
        encode_param_value("v", style=None, explode=None)


class Nested(BaseModel):
    name: str
    size: int = 1


class Mixed(BaseModel):
    item_id: int = Field(json_schema_extra={"qb_in": "path", "qb_wire_name": "id"})
    action: str = Field("delete", json_schema_extra={"qb_in": "path"})
    tags: list[str] | None = meta(qb_in="query", qb_explode=False, qb_style="form")
    unset: str | None = meta(qb_in="query")
    aliased: str | None = Field(None, alias="X-Alias", json_schema_extra={"qb_in": "header", "qb_wire_name": ""})
    cookie: str | None = meta(qb_in="cookie")
    shouted: str | None = meta(qb_in="Query")
    plain: str | None = None
    computed: str | None = Field(None, json_schema_extra=lambda schema: None)
    first: str | None = meta(qb_in="query", qb_wire_name="dup")
    second: str | None = meta(qb_in="query", qb_wire_name="dup")
    payload: Nested | None = meta(qb_in="body", qb_media_type="")
    upload: bytes | None = meta(qb_in="body", qb_media_type="application/octet-stream")


def test_split_params_by_location_reads_the_field_metadata():
    model = Mixed(item_id=7, tags=["a"], **{"X-Alias": "h"}, cookie="c", shouted="s", plain="p", computed="x",
                  first="1", second="2", payload=Nested(name="n"))
    path, query, header, body, media_type = split_params_by_location(model)
    assert path == {"id": (7, None, None)}
    assert list(query.items()) == [("tags", (["a"], "form", False)), ("dup", ("2", None, None))]
    assert header == {"aliased": ("h", None, None)}
    assert body is model.payload
    assert media_type == "application/json"

    with_upload = Mixed(item_id=1, payload=Nested(name="n"), upload=b"raw")
    assert split_params_by_location(with_upload)[3:] == (b"raw", "application/octet-stream")


def test_split_params_without_metadata():
    class Bare(BaseModel):
        a: int = 1
        b: str = "x"

    assert split_params_by_location(Bare()) == ({}, {}, {}, None, None)
    assert rest._field_extra(Bare(), "a") == {}
    assert rest._field_extra(Bare(), "missing") == {}
    extra = rest._field_extra(Mixed(item_id=1), "item_id")
    assert extra is Mixed.model_fields["item_id"].json_schema_extra


@pytest.mark.parametrize(
    ("template", "params", "expected"),
    [
        ("/items/{id}/{id}", {"id": (7, None, None)}, "/items/7/7"),
        ("/items/{id}", {}, "/items/{id}"),
        ("/items/{id}", {"id": ("a/b", None, None), "gone": (1, None, None)}, "/items/a%2Fb"),
        ("/p/{k}", {"k": ({"a": "{k}"}, None, True)}, "/p/a%3D%7Bk%7D"),
        ("/p/{k}", {"k": ([], None, None)}, "/p/"),
        # Dot segments written wholly in the template are its own.
        ("/a/../{x}/./y/..", {"x": (1, None, None)}, "/a/../1/./y/.."),
        # Filled segments that end up other than "." or "..".
        ("/files/{a}.{b}", {"a": ("", None, None), "b": ("txt", None, None)}, "/files/.txt"),
        ("/files/{a}.{b}", {"a": ("x", None, None), "b": ("", None, None)}, "/files/x."),
        ("/x/{a}{b}", {"a": ("", None, None), "b": ([], None, None)}, "/x/"),
        ("/x/{a}.../{a}", {"a": ("", None, None)}, "/x/.../"),
        ("/x/{a}.%2E", {"a": ("", None, None)}, "/x/.%2E"),
        ("/x/{a{b}}/y", {"b": ("", None, None), "a": ("", None, None)}, "/x//y"),
        # After the path, "." and ".." are not segments.
        ("/search?next=/{a}./#/{b}..", {"a": ("", None, None), "b": ("", None, None)}, "/search?next=/./#/.."),
    ],
)
def test_apply_path_template(template, params, expected):
    assert rest._apply_path_template(template, params) == expected


DOT_SEGMENT = ": a dot segment would change the request's path"


def reference_fill(template, params):
    """(filled path, the refusal's text or None, whether the path part has a
    dot segment), by the rules written out: every code point and every empty
    value filled in remembers its parameter."""
    cells = [(c, None) for c in template]  # (code point or None for an empty value, parameter or None)
    values = []
    for wire, (value, style, explode) in params.items():
        encoded = rest.encode_param_value(value, style=style, explode=explode, location="path")
        values.append((wire, encoded))
        placeholder = "{" + wire + "}"
        filled, i = [], 0
        while i < len(cells):
            window = [k for k in range(i, len(cells)) if cells[k][0] is not None][: len(placeholder)]
            if cells[i][0] is not None and "".join(cells[k][0] for k in window) == placeholder:
                filled.extend([(c, wire) for c in encoded] or [(None, wire)])
                i = window[-1] + 1
            else:
                filled.append(cells[i])
                i += 1
        cells = filled
    path = "".join(c for c, _ in cells if c is not None)
    segments, names, text = [], [], ""
    for c, wire in cells:
        if c in ("?", "#"):
            break
        if c == "/":
            segments.append((text, names))
            names, text = [], ""
            continue
        text += c or ""
        if wire is not None and wire not in names:
            names.append(wire)
    segments.append((text, names))
    dotted = [(text, names) for text, names in segments if text in (".", "..")]
    for text, names in dotted:
        if names:
            listed = ", ".join(repr(name) for name in names)
            return path, f"path parameter{'s' if len(names) > 1 else ''} {listed} may not be {text!r}", True
    for wire, encoded in values:
        if encoded in (".", ".."):
            return path, f"path parameter {wire!r} may not be {encoded!r}", bool(dotted)
    return path, None, bool(dotted)


class LoudName(str):
    def __repr__(self):
        if self == "b":
            raise LookupError("no repr for b")
        return "<" + str.__repr__(self) + ">"


def test_the_refusal_reprs_caller_names_and_passes_their_errors():
    a, b = LoudName("a"), LoudName("b")
    empty = ("", None, None)
    with pytest.raises(ValueError, match="^path parameter <'a'> may not be '.'"):
        rest._apply_path_template("/x/{a}.", {a: empty})
    with pytest.raises(LookupError, match="no repr for b"):
        rest._apply_path_template("/x/{a}.{b}", {a: empty, b: empty})


def test_random_templates_are_filled_and_refused_as_the_rules_say():
    import random

    rng = random.Random(5)
    pieces = ["/", "/", ".", "..", "{a}", "{b}", "{c}", "{a}.{b}", "{b}{c}", "x", "?", "#", "{", "}", "{a{b}}", "%2E",
              "\u00e9"]
    values = ["", "", "", ".", "..", "x", "a", "...", [], ["."], ["", ""], {"": ""}]
    for _ in range(8_000):
        template = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 9)))
        names = rng.sample(["a", "b", "c", "aa", "ax"], rng.randint(0, 5))
        params = {name: (rng.choice(values), None, None) for name in names}
        path, refused, dotted = reference_fill(template, params)
        try:
            assert rest._apply_path_template(template, params) == path, (template, params)
            assert refused is None, (template, params)
        except ValueError as error:
            assert str(error) == f"{refused}{DOT_SEGMENT}", (template, params)
            continue
        if not dotted:
            # Where the path has no dot segment of its own, the client sends
            # every segment: the rules and the client agree where the path
            # part ends and its segments split.
            sent = httpx.URL("http://127.0.0.1" + ("" if path.startswith("/") else "/") + path).raw_path
            split = path.split("#")[0].split("?")[0]
            assert sent.split(b"?")[0].count(b"/") == split.count("/") + (not path.startswith("/")), (template, params)


class Invoice(BaseModel):
    tenant: str = meta(qb_in="path")
    invoice_id: Any = meta(qb_in="path", qb_wire_name="id")


INVOICE_PDF = "/tenants/{tenant}/invoices/{id}/pdf"


@pytest.mark.parametrize("value", [".", "..", [".."], ["."]])
def test_dot_segment_path_values_are_refused_before_anything_is_sent(server, egress, value):
    # Left as they are, the client would resolve them: /tenants/acme/pdf.
    with pytest.raises(ValueError) as caught:
        call(Connector(base_url=server.url), "GET", INVOICE_PDF, Invoice(tenant="acme", invoice_id=value))
    assert str(caught.value).startswith("path parameter 'id' may not be ")
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert egress.urls == [] and server.requests == []
    with pytest.raises(ValueError, match="path parameter 'tenant' may not be '..'"):
        rest._apply_path_template("/t/{tenant}", {"tenant": ("..", None, None)})


class Pair(BaseModel):
    a: Any = meta(qb_in="path")
    b: Any = meta(qb_in="path")


@pytest.mark.parametrize(
    ("template", "a", "b", "refused"),
    [
        ("/files/{a}.{b}", "", "", "path parameters 'a', 'b' may not be '.'"),
        ("/api/{a}.{b}/items", "", "", "path parameters 'a', 'b' may not be '.'"),
        ("/x/{a}{b}/y", ".", ".", "path parameters 'a', 'b' may not be '..'"),
        ("/x/{a}{b}/y", [], "..", "path parameters 'a', 'b' may not be '..'"),
        ("{b}.{a}/items", "", [], "path parameters 'b', 'a' may not be '.'"),
        ("/x/{a}.{b}.?page=2", "", "", "path parameters 'a', 'b' may not be '..'"),
        ("/x/{a}../{b}", "", "z", "path parameter 'a' may not be '..'"),
        ("/x/{b}/{a}.{a}#top", "", "z", "path parameter 'a' may not be '.'"),
        ("/x/.{a}/{b}", "", "z", "path parameter 'a' may not be '.'"),
        ("/x/{a}/{b}.txt", ".", "..", "path parameter 'a' may not be '.'"),
        ("/x/{a}.txt/{b}.txt", "..", "z", "path parameter 'a' may not be '..'"),
    ],
)
def test_segments_that_filled_values_turn_into_dot_segments_are_refused(server, egress, template, a, b, refused):
    # The client would resolve them: /files/{a}.{b} with two empty values
    # would reach /files, /api/{a}.{b}/items reach /api/items.
    with pytest.raises(ValueError) as caught:
        call(Connector(base_url=server.url), "GET", template, Pair(a=a, b=b))
    assert str(caught.value) == refused + ": a dot segment would change the request's path"
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert egress.urls == [] and server.requests == []


@pytest.mark.parametrize(
    ("value", "path"),
    [
        ("...", "/tenants/acme/invoices/.../pdf"),
        ("a..b", "/tenants/acme/invoices/a..b/pdf"),
        (".hidden", "/tenants/acme/invoices/.hidden/pdf"),
        ("../x", "/tenants/acme/invoices/..%2Fx/pdf"),
        (["..", ".."], "/tenants/acme/invoices/..%2C../pdf"),
        ("", "/tenants/acme/invoices//pdf"),
    ],
)
def test_other_dotted_path_values_travel_quoted(server, egress, value, path):
    call(Connector(base_url=server.url), "GET", INVOICE_PDF, Invoice(tenant="acme", invoice_id=value))
    assert [request.path for request in server.requests] == [path]


@pytest.mark.parametrize(
    ("params", "expected"),
    [
        ({"tags": (["a", "b"], None, None)}, [("tags", "a"), ("tags", "b")]),
        ({"tags": (["a", "b"], None, False)}, [("tags", "a,b")]),
        ({"tags": ([], None, None)}, []),
        ({"tags": ([], None, False)}, [("tags", "")]),
        ({"filter": ({"x": 1}, None, None), "n": (5, None, None)}, [("x", "1"), ("n", "5")]),
    ],
)
def test_build_query_pairs(params, expected):
    assert rest._build_query_pairs(params) == expected


def test_build_headers():
    headers = rest._build_headers({"X-List": (["a", 1], None, None), "X-Flag": (False, "", None)})
    assert headers == {"X-List": "a,1", "X-Flag": "False"}
    with pytest.raises(ValueError, match="unsupported header style: form"):
        rest._build_headers({"X-A": ("v", "form", None)})


# --- body encoding ------------------------------------------------------------------------


class Aliased(BaseModel):
    user_name: str = Field(alias="userName")
    nickname: str | None = None


class Stamped(BaseModel):
    at: datetime.datetime
    day: datetime.date
    key: uuid.UUID
    amount: decimal.Decimal


class Form(BaseModel):
    flag: bool = True
    count: int = 5
    inner: dict = Field(default_factory=lambda: {"a": 1})


class OneText(BaseModel):
    text: str
    other: str | None = None


class TwoFields(BaseModel):
    a: str = "x"
    b: int = 2


B64_50 = base64.b64encode(bytes(range(50))).decode()  # 68 characters, padded
B64_48 = base64.b64encode(bytes(range(48))).decode()  # 64 characters, unpadded
PADDED_60 = base64.b64encode(bytes(range(44))).decode()  # 60 characters, padded


@pytest.mark.parametrize(
    ("body", "media_type", "expected"),
    [
        (None, None, {}),
        (None, "multipart/form-data", {}),
        (None, "application/x-www-form-urlencoded", {}),
        ({"a": 1}, None, {"json": {"a": 1}}),
        ({"a": 1}, "", {"json": {"a": 1}}),
        ([1, 2], "Application/JSON", {"json": [1, 2]}),
        ({"a": 1}, "application/vnd.api+json", {"json": {"a": 1}}),
        (Aliased(userName="u"), "application/json", {"json": {"userName": "u"}}),
        (Aliased(userName="u"), "application/json; charset=utf-8", {"json": {"userName": "u"}}),
        ("text", "application/json", {"json": "text"}),
        (Form(), "application/x-www-form-urlencoded", {"data": {"flag": "True", "count": "5", "inner": "{'a': 1}"}}),
        ({1: None}, "application/x-www-form-urlencoded", {"data": {"1": "None"}}),
        ({"f": B64_50}, "multipart/form-data", {"files": [("f", ("f", bytes(range(50))))]}),
        ({"f": b"raw", "g": bytearray(b"ba"), "n": 5, "t": "x"}, "multipart/mixed",
         {"data": {"n": "5", "t": "x"}, "files": [("f", ("f", b"raw")), ("g", ("g", b"ba"))]}),
        ({"f": b"only"}, "multipart/form-data", {"files": [("f", ("f", b"only"))]}),
        (NoParams(), "multipart/form-data", {}),
        (b"\x00\x01", "application/octet-stream", {"content": b"\x00\x01"}),
        (bytearray(b"ba"), "text/plain", {"content": b"ba"}),
        ("hello", "text/plain", {"content": b"hello"}),
        ("aGk=", "text/plain", {"content": b"aGk="}),
        ("test", "text/plain", {"content": b"test"}),
        ("gr\u00fc\u00dfe", "text/plain", {"content": "gr\u00fc\u00dfe".encode()}),
        (B64_50, "text/plain", {"content": bytes(range(50))}),
        (OneText(text=B64_50), "application/octet-stream", {"content": bytes(range(50))}),
        (OneText(text="hello"), "text/plain", {"content": b"hello"}),
        (TwoFields(), "text/plain", {"content": b"{'a': 'x', 'b': 2}"}),
        (5, "text/plain", {"content": b"5"}),
    ],
)
def test_encode_request_body(body, media_type, expected):
    assert rest._encode_request_body(body, media_type) == expected
    assert rest._encode_request_body(body=body, media_type=media_type) == expected


def test_multipart_text_fields_only_stay_multipart():
    encoded = rest._encode_request_body({"t": "x", "n": 5, "short": PADDED_60, "unpadded": B64_48},
                                        "multipart/form-data")
    assert encoded == {"files": [("t", (None, "x")), ("n", (None, "5")), ("short", (None, PADDED_60)),
                                 ("unpadded", (None, B64_48))]}
    request = httpx.Request("POST", "http://example.test/", **encoded)
    assert request.headers["Content-Type"].startswith("multipart/form-data; boundary=")
    assert b'name="t"\r\n\r\nx\r\n' in request.read()
    assert b"filename" not in request.read()


def test_json_bodies_are_dumped_in_json_mode():
    body = Stamped(at=datetime.datetime(2024, 5, 1, 12, 30), day=datetime.date(2024, 5, 1),
                   key=uuid.UUID(int=1), amount=decimal.Decimal("1.50"))
    encoded = rest._encode_request_body(body, "application/json")
    assert encoded == {"json": {"at": "2024-05-01T12:30:00", "day": "2024-05-01",
                                "key": "00000000-0000-0000-0000-000000000001", "amount": "1.50"}}
    json.dumps(encoded["json"])


@pytest.mark.parametrize(
    ("body", "media_type", "message"),
    [
        ([1, 2], "application/x-www-form-urlencoded", "form-urlencoded body must be an object"),
        ("text", "application/x-www-form-urlencoded", "form-urlencoded body must be an object"),
        ([1], "multipart/form-data", "multipart body must be an object"),
        (7, "multipart/related", "multipart body must be an object"),
    ],
)
def test_body_shape_errors(body, media_type, message):
    with pytest.raises(ValueError) as caught:
        rest._encode_request_body(body, media_type)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_body_to_jsonable():
    model = Aliased(userName="u")
    assert rest._body_to_jsonable(model) == {"userName": "u"}
    nested = [model]
    assert rest._body_to_jsonable(nested) is nested
    assert rest._body_to_jsonable(None) is None


class OnlyKey:
    """A key that only its mapping holds, so emptying the mapping frees it."""

    def __str__(self) -> str:
        return "key"

    __format__ = lambda self, spec: "key"  # noqa: E731


class Emptying:
    """A value whose text empties the mapping that holds it."""

    def __init__(self, mapping: dict[object, object]):
        self.mapping = mapping

    def __str__(self) -> str:
        self.mapping.clear()
        return "value"

    __format__ = lambda self, spec: str(self)  # noqa: E731


def emptying_mapping() -> dict[object, object]:
    mapping: dict[object, object] = {}
    mapping[OnlyKey()] = Emptying(mapping)
    return mapping


@pytest.mark.parametrize(
    "encode",
    [
        lambda value: rest._encode_request_body(value, "application/x-www-form-urlencoded"),
        lambda value: rest._encode_request_body(value, "multipart/form-data"),
        lambda value: encode_param_value(value, style=None, explode=True, location="query"),
        lambda value: encode_param_value(value, style=None, explode=False, location="query"),
        lambda value: encode_param_value(value, style=None, explode=True, location="path"),
        lambda value: encode_param_value(value, style=None, explode=False, location="path"),
    ],
)
def test_a_mapping_changed_while_its_entries_are_encoded(encode):
    # As `for key, value in mapping.items()` does: the entry being encoded stays
    # alive, and the change of size is reported.
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        encode(emptying_mapping())


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (B64_50, True),
        (base64.b64encode(bytes(49)).decode(), True),
        (B64_48, False),
        (PADDED_60, False),
        ("A" * 62 + "==", True),
        ("A" * 59 + "=", False),
        ("A" * 61 + "===", False),
        ("A" * 60 + "=A==", False),
        ("-" * 64 + "A===", False),
        ("_" + "A" * 66 + "=", False),
        ("A" * 33 + "\n" + "A" * 33 + "=", False),
        ("\u00c4" * 67 + "=", False),
        ("=" * 68, False),
        ("abcdefgh", False),
    ],
)
def test_looks_base64(value, expected):
    assert rest._looks_base64(value) is expected


# --- the connector ----------------------------------------------------------------------------


def test_module_surface():
    assert rest.__all__ == ["RestResponseOutput", "RestConnector", "SsrfBlockedError", "encode_param_value",
                            "split_params_by_location"]
    assert rest.SsrfBlockedError is egress_safety.SsrfBlockedError
    assert rest.logger is logging.getLogger("runtime.rest")
    assert issubclass(RestConnector, BaseConnector)
    assert RestConnector._qb_abstract_base is True
    assert RestConnector.default_base_url == ""
    assert RestConnector.output_model is RestResponseOutput
    assert issubclass(RestResponseOutput, BaseModel)
    assert list(RestResponseOutput.model_fields) == ["status_code", "headers", "body"]
    first, second = RestResponseOutput(status_code=200), RestResponseOutput(status_code=201)
    first.headers["a"] = "b"
    assert second.headers == {} and second.body is None
    assert inspect.iscoroutinefunction(RestConnector.execute_rest)
    assert inspect.iscoroutinefunction(Connector().execute_rest)
    parameters = inspect.signature(Connector().execute_rest).parameters
    assert list(parameters) == ["method", "path_template", "params", "output_model", "trace_id", "auth",
                                "auth_scheme"]
    assert parameters["trace_id"].kind is inspect.Parameter.KEYWORD_ONLY
    assert parameters["auth"].default is True and parameters["auth_scheme"].default is None


def test_constructor_passes_keywords_to_the_base():
    provider = StaticProvider()
    connector = RestConnector(secret_provider="secrets", policy_hook="hook", auth_provider=provider,
                              auth_providers={"oauth": provider}, config={"k": "v"}, base_url=" https://x ",
                              tenant_id="acme", config_name="prod")
    assert (connector.secret_provider, connector.policy_hook, connector.auth_provider) == ("secrets", "hook", provider)
    assert connector.auth_providers == {"oauth": provider} and connector.config == {"k": "v"}
    assert (connector.tenant_id, connector.config_name) == ("acme", "prod")
    assert connector._base_url_override == " https://x "
    assert RestConnector()._base_url_override is None
    with pytest.raises(TypeError):
        RestConnector("positional")


class Refusing:
    """A descriptor whose every read raises something else than AttributeError."""

    def __get__(self, instance, owner=None):
        raise LookupError("refused read")


class RefusingBody(BaseModel):
    payload: Any = meta(qb_in="body")

    def __getattribute__(self, name):
        if name == "payload":
            raise LookupError("refused read")
        return super().__getattribute__(name)


class RefusingDefault(RestConnector):
    default_base_url = Refusing()


class RefusingConnectorId(Connector):
    connector_id = Refusing()


@pytest.mark.parametrize(
    "read",
    [
        lambda: split_params_by_location(RefusingBody(payload=1)),
        lambda: RefusingDefault().resolve_base_url(),
        lambda: call(RefusingConnectorId(base_url="https://api.example.com"), "GET", "/", NoParams()),
    ],
)
def test_optional_attributes_fall_back_only_when_missing(egress, caplog, read):
    # getattr(obj, name, default) gives the default for AttributeError alone.
    caplog.set_level(logging.INFO, logger="runtime.rest")
    with pytest.raises(LookupError, match="refused read"):
        read()


@pytest.mark.parametrize(
    ("base_url", "default", "expected"),
    [
        ("https://api.example.com///", "https://default.example", "https://api.example.com"),
        (" https://api.example.com/ ", "", " https://api.example.com/ "),
        ("   ", "https://default.example/v1/", "https://default.example/v1"),
        (None, "https://default.example", "https://default.example"),
        ("", "https://default.example", "https://default.example"),
    ],
)
def test_resolve_base_url(base_url, default, expected):
    class Generated(RestConnector):
        default_base_url = default

    assert Generated(base_url=base_url).resolve_base_url() == expected


def test_resolve_base_url_without_any_base():
    class Unconfigured(RestConnector):
        default_base_url = None

    with pytest.raises(RuntimeError) as caught:
        Unconfigured(base_url="  ").resolve_base_url()
    assert str(caught.value) == (
        "Unconfigured: no base_url configured (set connectors.yaml base_url or default_base_url)")


# --- execute_rest against the loopback server -------------------------------------------------


class Order(BaseModel):
    order_id: str = Field(json_schema_extra={"qb_in": "path", "qb_wire_name": "orderId"})
    fields: list[str] | None = meta(qb_in="query")
    status: list[str] | None = meta(qb_in="query", qb_explode=False)
    filter: dict | None = meta(qb_in="query")
    api_key: str | None = meta(qb_in="query", qb_wire_name="api_key")
    request_id: str | None = meta(qb_in="header", qb_wire_name="X-Request-Id")
    authorization: str | None = meta(qb_in="header", qb_wire_name="Authorization")
    lower_authorization: str | None = meta(qb_in="header", qb_wire_name="authorization")
    content_type: str | None = meta(qb_in="header", qb_wire_name="Content-Type")
    payload: Any = meta(qb_in="body")
    action: str = "get_order"


class Body(BaseModel):
    payload: Any = meta(qb_in="body")


def body_model(media_type: str | None, value: Any) -> BaseModel:
    class WithBody(BaseModel):
        payload: Any = Field(None, json_schema_extra={"qb_in": "body", "qb_media_type": media_type})

    return WithBody(payload=value)


def test_request_is_built_from_the_input_model(server, egress):
    connector = Connector(base_url=server.url + "/api/")
    params = Order(order_id="a/b 1", fields=["x", "y"], status=["open", "held"], filter={"since": 5},
                   request_id="r-1", payload={"note": "caf\u00e9"})
    result = call(connector, "post", "orders/{orderId}", params)
    request, = server.requests
    assert request.method == "POST"
    assert request.path == "/api/orders/a%2Fb%201"
    assert request.query == "fields=x&fields=y&status=open%2Cheld&since=5"
    assert request.header("X-Request-Id") == "r-1"
    assert request.header("Content-Type") == "application/json"
    assert json.loads(request.body) == {"note": "caf\u00e9"}
    assert egress.urls == [server.url + "/api/orders/a%2Fb%201"]
    assert result.status_code == 200 and result.body == {"ok": True}


@pytest.mark.parametrize(
    ("template", "path"),
    [("items", "/items"), ("", "/"), ("/a/{missing}", "/a/{missing}")],
)
def test_path_gets_a_leading_slash(server, egress, template, path):
    call(Connector(base_url=server.url), "GET", template, NoParams())
    assert egress.urls == [server.url + path]


@pytest.mark.parametrize(
    ("media_type", "value", "content_type", "body"),
    [
        (None, {"a": 1}, "application/json", b'{"a":1}'),
        ("application/vnd.api+json", {"a": 1}, "application/json", b'{"a":1}'),
        ("application/json; charset=utf-8", {"a": 1}, "application/json", b'{"a":1}'),
        ("application/x-www-form-urlencoded", {"a": True, "b": "x y"}, "application/x-www-form-urlencoded",
         b"a=True&b=x+y"),
        ("text/plain", "hello", "text/plain", b"hello"),
        ("text/csv; charset=utf-8", "a,b", "text/csv; charset=utf-8", b"a,b"),
        ("application/octet-stream", b"\x00\xff", "application/octet-stream", b"\x00\xff"),
    ],
)
def test_body_media_types_and_content_type(server, egress, media_type, value, content_type, body):
    call(Connector(base_url=server.url), "PUT", "/upload", body_model(media_type, value))
    request, = server.requests
    assert request.header_values("Content-Type") == [content_type]
    if content_type == "application/json":
        assert json.loads(request.body) == json.loads(body)
    else:
        assert request.body == body


@pytest.mark.parametrize("media_type", ["multipart/form-data", "Multipart/Form-Data"])
def test_multipart_bodies_get_the_clients_boundary(server, egress, media_type):
    call(Connector(base_url=server.url), "POST", "/upload", body_model(media_type, {"file": b"\x01\x02", "n": 5}))
    request, = server.requests
    content_type, = request.header_values("Content-Type")
    assert content_type.startswith("multipart/form-data; boundary=")
    boundary = content_type.split("boundary=")[1].encode()
    assert boundary in request.body
    assert b'name="file"; filename="file"' in request.body and b"\x01\x02" in request.body
    assert b'name="n"\r\n\r\n5' in request.body


def test_text_only_multipart_is_sent_as_multipart(server, egress):
    call(Connector(base_url=server.url), "POST", "/upload", body_model("multipart/form-data", {"t": "x"}))
    request, = server.requests
    assert request.header("Content-Type").startswith("multipart/form-data; boundary=")
    assert b'Content-Disposition: form-data; name="t"\r\n\r\nx\r\n' in request.body


def test_content_type_header_parameter_wins_and_no_body_sets_none(server, egress):
    connector = Connector(base_url=server.url)
    call(connector, "POST", "/a", Order(order_id="1", content_type="text/x-custom", payload={"a": 1}))
    call(connector, "POST", "/b", Order(order_id="1"))
    with_header, without_body = server.requests
    assert with_header.header_values("Content-Type") == ["text/x-custom"]
    assert without_body.header("Content-Type") is None and without_body.body == b""


def test_provider_headers_and_query_parameters(server, egress):
    provider = StaticProvider(headers={"Authorization": "Bearer provider", "X-Extra": "1"},
                              query={"api_key": "provider-key", "fields": "z"})
    connector = Connector(provider=provider, base_url=server.url)
    params = Order(order_id="1", fields=["x", "y"], api_key="param-key", filter={"since": 5},
                   authorization="Bearer param", lower_authorization="lower")
    call(connector, "GET", "/orders/{orderId}", params, auth_scheme="oauth")
    request, = server.requests
    assert request.query == "since=5&api_key=provider-key&fields=z"
    assert sorted(request.header_values("Authorization")) == ["Bearer provider", "lower"]
    assert request.header("X-Extra") == "1"
    assert provider.calls == ["get_headers", "get_query_params"]
    assert connector.resolved_schemes == ["oauth"]


@pytest.mark.parametrize("query", [None, {}, ""])
def test_empty_provider_query_adds_nothing(server, egress, query):
    connector = Connector(provider=StaticProvider(query=query), base_url=server.url)
    call(connector, "GET", "/q", Order(order_id="1", fields=["x"]))
    assert server.requests[0].query == "fields=x"


def test_without_auth_no_provider_is_resolved(server, egress):
    provider = StaticProvider(headers={"Authorization": "Bearer provider"}, query={"k": "v"})
    connector = Connector(provider=provider, base_url=server.url)
    call(connector, "GET", "/plain", NoParams(), auth=0)
    assert connector.resolved_schemes == [] and provider.calls == []
    assert server.requests[0].header("Authorization") is None and server.requests[0].query == ""


def test_provider_errors_pass_unchanged_and_nothing_is_sent(server, egress, caplog):
    failure = PermissionError("no token")

    class Failing(AuthProvider):
        async def get_headers(self):
            raise failure

    connector = Connector(provider=Failing(), base_url=server.url)
    with caplog.at_level(logging.INFO, logger="runtime.rest"), pytest.raises(PermissionError) as caught:
        call(connector, "GET", "/x", NoParams())
    assert caught.value is failure
    assert server.requests == [] and egress.urls == [] and caplog.records == []


def test_encoding_errors_come_before_any_log_or_request(server, egress, caplog):
    class BadStyle(BaseModel):
        q: str = Field("v", json_schema_extra={"qb_in": "query", "qb_style": "deepObject"})

    with caplog.at_level(logging.INFO, logger="runtime.rest"), pytest.raises(ValueError, match="deepObject"):
        call(Connector(base_url=server.url), "GET", "/x", BadStyle())
    with caplog.at_level(logging.INFO, logger="runtime.rest"), pytest.raises(ValueError, match="must be an object"):
        call(Connector(base_url=server.url), "POST", "/x", body_model("multipart/form-data", [1]))
    assert server.requests == [] and egress.urls == [] and caplog.records == []


def test_log_record(server, egress, caplog):
    connector = Connector(base_url=f"http://user:secret@127.0.0.1:{server.url.rsplit(':', 1)[1]}")
    with caplog.at_level(logging.INFO, logger="runtime.rest"):
        call(connector, "patch", "/items", Order(order_id="1", api_key="k"), trace_id="trace-42")
    record, = caplog.records
    assert record.name == "runtime.rest" and record.levelno == logging.INFO
    assert record.msg == "Executing REST call" and record.args == ()
    assert (record.trace_id, record.connector_id, record.method) == ("trace-42", "demo_api", "patch")
    assert record.url == f"http://127.0.0.1:{server.url.rsplit(':', 1)[1]}/items"
    assert "secret" not in record.getMessage() + record.url


def test_log_record_without_connector_id(server, egress, caplog):
    with caplog.at_level(logging.INFO, logger="runtime.rest"):
        call(RestConnector(base_url=server.url), "GET", "/x", NoParams(), auth=False)
    assert caplog.records[0].connector_id is None


@pytest.mark.parametrize("base", ["http://127.0.0.1:{port}", "http://169.254.169.254", "http://localhost:{port}",
                                  "http://[::1]:{port}"])
def test_blocked_destination_is_refused_before_any_request(server, caplog, base):
    port = server.url.rsplit(":", 1)[1]
    connector = Connector(base_url=base.format(port=port))
    with caplog.at_level(logging.INFO, logger="runtime.rest"), pytest.raises(SsrfBlockedError):
        call(connector, "GET", "/latest/meta-data", NoParams())
    assert server.requests == []
    assert [record.msg for record in caplog.records] == ["Executing REST call"]


@pytest.mark.parametrize("timeout", ["", "soon"])
def test_bad_timeout_fails_after_the_egress_check(server, egress, monkeypatch, timeout):
    monkeypatch.setenv("QB_TIMEOUT", timeout)
    with pytest.raises(ValueError, match="could not convert string to float"):
        call(Connector(base_url=server.url), "GET", "/x", NoParams())
    assert len(egress.urls) == 1 and server.requests == []


def test_client_settings(server, egress, monkeypatch):
    seen = {}

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            seen["client"] = kwargs
            super().__init__(**kwargs)

        def build_request(self, **kwargs):
            seen["request"] = kwargs
            return super().build_request(**kwargs)

        async def send(self, request, **kwargs):
            seen["send"] = kwargs
            return await super().send(request, **kwargs)

        async def __aexit__(self, *exc_info):
            seen["closed"] = True
            return await super().__aexit__(*exc_info)

    class FakeHttpx:
        AsyncClient = RecordingClient

    monkeypatch.setattr(rest, "httpx", FakeHttpx)
    monkeypatch.setenv("QB_TIMEOUT", "2.5")
    monkeypatch.setenv("QB_REST_TRUST_ENV", " yes ")
    call(Connector(base_url=server.url), "get", "/x", Order(order_id="1", fields=["a"]))
    context = seen["client"].pop("verify")
    assert seen["client"] == {"timeout": 2.5, "trust_env": True, "follow_redirects": False}
    assert isinstance(context, ssl.SSLContext)
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
    assert seen["request"]["method"] == "GET" and seen["request"]["timeout"] == 2.5
    assert seen["request"]["params"] == (("fields", "a"),) and seen["closed"] is True
    assert seen["send"] == {"stream": True}  # the body is read by the executor, within its limit
    monkeypatch.delenv("QB_TIMEOUT")
    call(Connector(base_url=server.url), "get", "/x", NoParams())
    assert seen["request"]["params"] is None and seen["client"]["timeout"] == 30.0


@pytest.fixture(scope="module")
def loopback_authority(tmp_path_factory):
    """A certificate authority of our own (its PEM file) and a server context
    whose certificate it signed for 127.0.0.1."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def certificate(subject, key, issuer, issuer_key, *, authority):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                                  critical=False)
                   .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=authority, crl_sign=authority,
                                                content_commitment=False, key_encipherment=False,
                                                data_encipherment=False, key_agreement=False,
                                                encipher_only=False, decipher_only=False), critical=True))
        if not authority:
            builder = (builder
                       .add_extension(x509.SubjectAlternativeName(
                           [x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]), critical=False)
                       .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
        return builder.sign(issuer_key, hashes.SHA256())

    folder = tmp_path_factory.mktemp("authority")
    ca_key, server_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "loopback test authority")])
    ca = certificate(ca_name, ca_key, ca_name, ca_key, authority=True)
    leaf = certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), server_key,
                       ca_name, ca_key, authority=False)
    ca_file, chain_file, key_file = folder / "ca.pem", folder / "server.pem", folder / "server.key"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    chain_file.write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(server_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(chain_file, key_file)
    return ca_file, server_context


def test_https_calls_verify_the_server_certificate(loopback_authority, egress, monkeypatch):
    ca_file, server_context = loopback_authority
    server = LoopbackServer(tls=server_context)
    try:
        connector = Connector(base_url=server.url)
        with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
            call(connector, "GET", "/x", NoParams())
        # The environment's CA settings count only when it is trusted.
        monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
        with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
            call(connector, "GET", "/x", NoParams())
        monkeypatch.setenv("QB_REST_TRUST_ENV", "true")
        assert call(connector, "GET", "/x", NoParams()).body == {"ok": True}
        monkeypatch.delenv("SSL_CERT_FILE")
        with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
            call(connector, "GET", "/x", NoParams())
    finally:
        server.close()
    assert [r.path for r in server.requests] == ["/x"]


def test_clients_share_one_ssl_context_per_shape(server, egress, monkeypatch, tmp_path):
    import certifi

    handed: list[ssl.SSLContext] = []

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            handed.append(kwargs["verify"])
            super().__init__(**kwargs)

    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": RecordingClient}))
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)

    def context():
        call(Connector(base_url=server.url), "GET", "/x", NoParams())
        return handed[-1]

    default = context()
    assert context() is default
    built_by_httpx = httpx.create_ssl_context()
    for attribute in ("verify_mode", "check_hostname", "options", "minimum_version", "verify_flags"):
        assert getattr(default, attribute) == getattr(built_by_httpx, attribute), attribute
    # The store's order is its own; the bundle is the same.
    assert sorted(map(repr, default.get_ca_certs())) == sorted(map(repr, built_by_httpx.get_ca_certs()))

    monkeypatch.setenv("SSL_CERT_FILE", certifi.where())
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    assert context() is default
    monkeypatch.setenv("QB_REST_TRUST_ENV", "yes")
    from_file = context()
    assert from_file is not default and context() is from_file
    monkeypatch.setenv("SSL_CERT_FILE", "")
    from_directory = context()
    assert from_directory is not default and from_directory is not from_file
    monkeypatch.delenv("SSL_CERT_DIR")
    assert context() is default
    monkeypatch.setenv("SSL_CERT_FILE", certifi.where())
    assert context() is from_file


def test_module_names_are_looked_up_at_each_call(server, egress, monkeypatch, caplog):
    calls = []

    def wrap(name):
        original = getattr(rest, name)

        def wrapper(*args):
            calls.append(name)
            return original(*args)

        monkeypatch.setattr(rest, name, wrapper)

    for name in ("split_params_by_location", "_apply_path_template", "_build_query_pairs", "_build_headers",
                 "_encode_request_body", "sanitize_url_for_log", "rest_trust_env"):
        wrap(name)
    with caplog.at_level(logging.INFO, logger="runtime.rest"):
        call(Connector(base_url=server.url), "GET", "/x", NoParams())
    assert calls == ["split_params_by_location", "_apply_path_template", "_build_query_pairs", "_build_headers",
                     "_encode_request_body", "sanitize_url_for_log", "rest_trust_env"]


# --- answers -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("status", "content", "content_type", "expected"),
    [
        (200, b'{"a": [1, 2]}', "application/json", {"a": [1, 2]}),
        (201, b'[1, "x"]', "application/problem+JSON; charset=utf-8", [1, "x"]),
        (200, b"{not json", "application/json", "{not json"),
        (200, b"<html>hi</html>", "text/html", "<html>hi</html>"),
        (200, b'{"a": 1}', None, '{"a": 1}'),
        (200, b"", "application/json", None),
        (204, b"", None, None),
        (302, b"", None, None),
    ],
)
def test_envelope_answers(server, egress, status, content, content_type, expected):
    server.answer("/r", status, content, content_type, Location="/elsewhere", X_Trace="t1")
    result = call(Connector(base_url=server.url), "GET", "/r", NoParams())
    assert type(result) is RestResponseOutput
    assert result.status_code == status and result.body == expected
    assert result.headers["x-trace"] == "t1" and result.headers["location"] == "/elsewhere"
    assert len(server.requests) == 1  # a redirect is never followed


def test_derived_envelope_gives_plain_envelope(server, egress):
    class Derived(RestResponseOutput):
        extra: int = 0

    result = call(Connector(base_url=server.url), "GET", "/r", NoParams(), output_model=Derived)
    assert type(result) is RestResponseOutput


@pytest.mark.parametrize("status", [400, 404, 503])
def test_error_statuses_raise_the_clients_status_error(server, egress, status):
    server.answer("/e", status, b'{"error": "x"}', "application/json")

    class Typed(BaseModel):
        a: int = 0

    for model in (RestResponseOutput, Typed):
        with pytest.raises(httpx.HTTPStatusError) as caught:
            call(Connector(base_url=server.url), "GET", "/e", NoParams(), output_model=model)
        assert caught.value.response.status_code == status


class Item(BaseModel):
    id: int
    name: str = "unnamed"


def test_typed_answers(server, egress):
    server.answer("/item", 200, b'{"id": 3, "name": "x"}', "text/plain")
    server.answer("/empty", 204)
    server.answer("/html", 200, b"<html></html>", "application/json")
    server.answer("/invalid", 200, b'{"name": "x"}', "application/json")
    connector = Connector(base_url=server.url)
    assert call(connector, "GET", "/item", NoParams(), output_model=Item) == Item(id=3, name="x")

    class Optional_(BaseModel):
        id: int = 0

    assert call(connector, "GET", "/empty", NoParams(), output_model=Optional_) == Optional_()
    with pytest.raises(ValueError) as caught:
        call(connector, "GET", "/html", NoParams(), output_model=Item)
    assert str(caught.value) == "Expected JSON response for Item, got non-JSON body"
    assert isinstance(caught.value.__cause__, json.JSONDecodeError)
    assert caught.value.__suppress_context__ is True
    with pytest.raises(ValidationError):
        call(connector, "GET", "/invalid", NoParams(), output_model=Item)
    with pytest.raises(ValidationError):
        call(connector, "GET", "/empty", NoParams(), output_model=Item)


def test_missing_keywords_are_type_errors(server, egress):
    connector = Connector(base_url=server.url)
    with pytest.raises(TypeError):
        asyncio.run(connector.execute_rest("GET", "/", NoParams(), trace_id="t"))
    with pytest.raises(TypeError):
        asyncio.run(connector.execute_rest("GET", "/", NoParams(), output_model=RestResponseOutput))
    assert server.requests == []


def test_connection_errors_pass_unchanged(egress):
    connector = Connector(base_url="http://127.0.0.1:9")
    with pytest.raises(httpx.ConnectError):
        call(connector, "GET", "/", NoParams())


# --- answers within their limit --------------------------------------------------------------


def deflated(data: bytes, wbits: int) -> bytes:
    squeeze = zlib.compressobj(6, zlib.DEFLATED, wbits)
    return squeeze.compress(data) + squeeze.flush()


def gzipped(data: bytes) -> bytes:
    return deflated(data, 31)


def zstd_frames(*frames: bytes) -> bytes:
    """One zstd frame for each of `frames`, one after the other."""
    return b"".join(zstandard.ZstdCompressor().compress(frame) for frame in frames)


def zstd_frame_of_size(size: int) -> bytes:
    """A zstd frame of exactly `size` coded bytes (of data that does not compress)."""
    noise = random.Random(size).randbytes
    low, high = 1, size
    while low <= high:
        middle = (low + high) // 2
        frame = zstd_frames(noise(middle))
        if len(frame) == size:
            return frame
        low, high = (middle + 1, high) if len(frame) < size else (low, middle - 1)
    raise AssertionError(f"no frame of {size} bytes")


TEXT = "caf\u00e9 " * 40
ENCODED = TEXT.encode()
# Inflated a piece at a time, through several pieces of each stage.
LARGE = "".join(f"{n:08d} " for n in range(120_000)).encode()
# A first frame that ends exactly where a 4 KiB slice would.
EDGE_FRAME = zstd_frame_of_size(4096)


@pytest.mark.parametrize(
    ("coding", "body"),
    [
        (None, ENCODED),
        ("identity", ENCODED),
        ("gzip", gzipped(ENCODED)),
        ("GZip ", gzipped(ENCODED)),
        ("deflate", deflated(ENCODED, 15)),
        ("deflate", deflated(ENCODED, -15)),  # raw deflate, as some servers send it
        ("gzip, deflate", deflated(gzipped(ENCODED), 15)),
        ("deflate, identity, gzip", gzipped(deflated(ENCODED, -15))),
        ("compress", ENCODED),  # unknown to the client: passed through
        ("gzip", gzipped(ENCODED) + b"trailing bytes"),  # ignored after the end of the stream
        ("gzip", gzipped(ENCODED)[:-20]),  # cut short: what arrived
        ("gzip", gzipped(b"")),
        ("gzip", b"not gzip at all"),
        ("deflate", b"\xff\xff\xff not deflate either"),
        ("gzip, gzip", gzipped(b"x" * 100)),  # one layer short
        ("gzip", gzipped(LARGE)),
        ("deflate, gzip", gzipped(deflated(LARGE, 15))),
        ("br", brotli.compress(ENCODED)),
        (" BR", brotli.compress(ENCODED)),
        ("br", brotli.compress(LARGE)),
        ("br", brotli.compress(ENCODED) + b"trailing bytes"),
        ("br", b"not brotli at all"),
        ("br", b""),
        ("zstd", zstd_frames(ENCODED)),
        ("zstd", zstd_frames(LARGE)),
        ("zstd", zstd_frames(ENCODED, b"", LARGE, ENCODED)),  # several frames: one body
        ("zstd", EDGE_FRAME + zstd_frames(ENCODED)),
        ("zstd", zstd_frames(LARGE)[:-20]),  # cut short: incomplete
        ("zstd", EDGE_FRAME[:-1]),
        ("zstd", zstd_frames(ENCODED) + b"trailing bytes"),
        ("zstd", b"not zstd at all"),
        ("zstd", b""),
        ("zstd", b"\x50\x2a\x4d\x18\x03\x00\x00\x00abc" + zstd_frames(ENCODED)),  # a skippable frame first
        ("gzip, br", brotli.compress(gzipped(LARGE))),
    ],
)
def test_encoded_answers_read_as_the_client_reads_them(server, egress, coding, body):
    headers = {} if coding is None else {"Content_Encoding": coding}
    server.answer("/r", 200, body, "text/plain; charset=utf-8", **headers)

    async def by_hand():
        async with httpx.AsyncClient() as client:
            return await client.get(server.url + "/r")

    try:
        expected: Any = asyncio.run(by_hand()).text or None
    except httpx.DecodingError as error:
        expected = error
    if isinstance(expected, Exception):
        with pytest.raises(httpx.DecodingError) as caught:
            call(Connector(base_url=server.url), "GET", "/r", NoParams())
        assert str(caught.value) == str(expected)
        assert type(caught.value.__cause__) is type(expected.__cause__)
        assert caught.value.request.url == server.url + "/r"
    else:
        assert call(Connector(base_url=server.url), "GET", "/r", NoParams()).body == expected


class RepeatingDecoder:
    """A coding the client knows only through its decoder table, as it knows br
    and zstd when their packages are installed: each byte stands for 64."""

    def decode(self, data: bytes) -> bytes:
        return bytes(byte for byte in data for _ in range(64))

    def flush(self) -> bytes:
        return b"!"


def test_codings_known_only_to_the_clients_table_are_refused_unbounded(server, egress, monkeypatch):
    # Its decoder puts out whatever its input inflates to, in one call: no
    # such decoder is fed, though httpx would decode with it.
    monkeypatch.setitem(httpx._decoders.SUPPORTED_DECODERS, "x-repeat", RepeatingDecoder)
    server.answer("/r", 200, b"ab", "text/plain", Content_Encoding="x-repeat")
    server.answer("/empty", 200, b"", "text/plain", Content_Encoding="x-repeat")

    async def by_hand():
        async with httpx.AsyncClient() as client:
            return (await client.get(server.url + "/r")).text

    assert asyncio.run(by_hand()) == "a" * 64 + "b" * 64 + "!"
    connector = Connector(base_url=server.url)
    with pytest.raises(httpx.DecodingError, match="^Content-Encoding 'x-repeat' is not decoded: its installed "
                                                  "decoder has no bound on its output") as caught:
        call(connector, "GET", "/r", NoParams())
    assert caught.value.request.url == server.url + "/r"
    # With nothing to decode there is nothing to refuse.
    assert call(connector, "GET", "/empty", NoParams()).body is None


LIMIT_MESSAGE = "Response body larger than 16 bytes, the limit set by QB_REST_MAX_RESPONSE_BYTES"


@pytest.mark.parametrize("limit", ["16", " 16\n", "+16", "1_6"])
@pytest.mark.parametrize(
    ("coding", "encode"),
    [(None, bytes), ("gzip", gzipped), ("deflate", lambda data: deflated(data, 15)),
     ("gzip, gzip", lambda data: gzipped(gzipped(data)))],
)
def test_a_body_at_the_limit_is_mapped_and_one_byte_more_is_refused(server, egress, monkeypatch, limit, coding,
                                                                    encode):
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", limit)
    headers = {} if coding is None else {"Content_Encoding": coding}
    server.answer("/at", 200, encode(b"x" * 16), "text/plain", **headers)
    server.answer("/over", 200, encode(b"x" * 17), "text/plain", **headers)
    connector = Connector(base_url=server.url)
    assert call(connector, "GET", "/at", NoParams()).body == "x" * 16
    with pytest.raises(ResponseTooLargeError) as caught:
        call(connector, "GET", "/over", NoParams())
    assert str(caught.value) == LIMIT_MESSAGE
    assert caught.value.__cause__ is None and caught.value.__context__ is None


NOISE = random.Random(900).randbytes(900_000)  # 900 kB that no coding shrinks


@pytest.mark.parametrize(
    ("coding", "encode"),
    [
        ("gzip, gzip, gzip, gzip", lambda data: gzipped(gzipped(gzipped(gzipped(data))))),
        ("deflate, br, gzip", lambda data: gzipped(brotli.compress(deflated(data, 15)))),
        # The client itself fails on zstd in a stack of codings ("cannot use a
        # decompressobj multiple times"): decoded here as each coding is.
        ("br, deflate, zstd", lambda data: zstd_frames(deflated(brotli.compress(data), 15))),
        ("zstd, gzip", lambda data: gzipped(zstd_frames(data[:5000], data[5000:]))),
    ],
)
def test_stacked_codings_are_bounded_stage_by_stage(server, egress, monkeypatch, coding, encode):
    # Each stage puts out about the body's size; only the body counts against the limit.
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", str(1 << 20))
    server.answer("/r", 200, encode(NOISE), "text/plain; charset=utf-8", Content_Encoding=coding)
    assert call(Connector(base_url=server.url), "GET", "/r", NoParams()).body == NOISE.decode("utf-8", "replace")
    # Twice that passes the limit, in whichever stage gets there first.
    server.answer("/over", 200, encode(NOISE * 2), "text/plain", Content_Encoding=coding)
    with pytest.raises(ResponseTooLargeError, match=r"larger than 1[01]\d{5} bytes"):
        call(Connector(base_url=server.url), "GET", "/over", NoParams())


def test_more_stacked_codings_than_servers_use_are_refused(server, egress):
    # Thousands in one header would each hold a decoder and its window, and
    # the bounds before the body would grow with each.
    def stacked(data, layers):
        for _ in range(layers):
            data = gzipped(data)
        return data

    server.answer("/eight", 200, stacked(ENCODED, 8), "text/plain", Content_Encoding=", ".join(["gzip"] * 8))
    server.answer("/nine", 200, stacked(ENCODED, 9), "text/plain", Content_Encoding=", ".join(["gzip"] * 9))
    server.answer("/many", 200, stacked(ENCODED, 1), "text/plain",
                  Content_Encoding="gzip, identity, compress, " + ",".join(["deflate"] * 3000))
    server.answer("/empty", 200, b"", "text/plain", Content_Encoding=",".join(["gzip"] * 9))
    connector = Connector(base_url=server.url)
    assert call(connector, "GET", "/eight", NoParams()).body == TEXT
    for path, count in [("/nine", 9), ("/many", 3001)]:
        with pytest.raises(httpx.DecodingError) as caught:
            call(connector, "GET", path, NoParams())
        assert str(caught.value) == f"Content-Encoding stacks {count} codings; at most 8 are decoded"
        assert caught.value.request.url == server.url + path
    assert call(connector, "GET", "/empty", NoParams()).body is None


@pytest.mark.parametrize("charset", ["zlib", "zlib_codec", "bz2", "base64", "hex", "rot13", "quopri", "uu",
                                     "idna", "undefined"])
def test_a_charset_that_names_no_text_encoding_reads_as_an_unknown_one(server, egress, charset):
    # The codec registry holds bytes-to-bytes and text-to-text codecs beside
    # the text encodings; a body is never decoded through one. idna and
    # "undefined" are text encodings that never decode with errors replaced.
    body = zlib.compress(ENCODED) if charset.startswith("zlib") else ENCODED + b"\xff"
    server.answer("/r", 200, body, f"text/plain; charset={charset}")
    server.answer("/unknown", 200, body, "text/plain; charset=x-no-such-charset")

    async def by_hand():
        async with httpx.AsyncClient() as client:
            return (await client.get(server.url + "/unknown")).text

    expected = asyncio.run(by_hand())
    assert expected == body.decode("utf-8", "replace")
    assert call(Connector(base_url=server.url), "GET", "/r", NoParams()).body == expected


def test_status_errors_carry_a_readable_body_within_the_limit(server, egress, monkeypatch):
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", "16")
    server.answer("/missing", 404, gzipped(b'{"error": "no"}'), "application/json", Content_Encoding="gzip")
    server.answer("/failing", 503, b"x" * 17, "text/plain")
    server.answer("/moved", 302, b"see /elsewhere", "text/plain", Location="/elsewhere")
    connector = Connector(base_url=server.url)
    with pytest.raises(httpx.HTTPStatusError) as caught:
        call(connector, "GET", "/missing", NoParams())
    assert caught.value.response.status_code == 404 and caught.value.response.json() == {"error": "no"}
    with pytest.raises(ResponseTooLargeError, match="larger than 16 bytes"):
        call(connector, "GET", "/failing", NoParams())
    moved = call(connector, "GET", "/moved", NoParams())
    assert (moved.status_code, moved.body) == (302, "see /elsewhere")
    assert [request.path for request in server.requests] == ["/missing", "/failing", "/moved"]


MALFORMED_SETTINGS = [
    *(("QB_REST_MAX_RESPONSE_BYTES", value, "a positive whole number of bytes")
      for value in ["", " ", "abc", "0", "-1", "1.5", "1e6", "0x10", "16 bytes", "\u0661\u0666x"]),
    # NaN and infinity read as numbers, but no deadline is set from either.
    *(("QB_TIMEOUT", value, "a finite number of seconds")
      for value in ["nan", "NaN", "-nan", "inf", " Infinity ", "-inf", "1e999"]),
]


@pytest.mark.parametrize(("variable", "value", "expected"), MALFORMED_SETTINGS)
def test_a_malformed_setting_fails_by_its_name_after_the_egress_check_and_before_any_request(
        server, egress, monkeypatch, variable, value, expected):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError) as caught:
        call(Connector(base_url=server.url), "GET", "/x", NoParams())
    assert str(caught.value) == f"{variable} must be {expected}, got {value!r}"
    assert type(caught.value) is ValueError
    assert len(egress.urls) == 1 and server.requests == []


def test_a_limit_beyond_any_size_reads_everything(server, egress, monkeypatch):
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", "9" * 40)
    server.answer("/r", 200, b"x" * 100_000, "text/plain")
    assert call(Connector(base_url=server.url), "GET", "/r", NoParams()).body == "x" * 100_000


def test_an_answer_over_the_limit_is_not_retried():
    mapped = ErrorMapper.resolve(ResponseTooLargeError(LIMIT_MESSAGE), connector_id="demo_api")
    assert (mapped.code, mapped.category) == ("response_too_large", ErrorCategory.NON_RETRYABLE)
    assert issubclass(ResponseTooLargeError, ValueError)


# The call runs in a fresh interpreter, so that its peak memory is its own:
# the first call warms up imports and the client's machinery, the second
# meets the hostile answer. Prints the outcome, then the growth in MiB.
MEASURED_CALL = """
import asyncio, resource, sys
from pydantic import BaseModel
from quorbin_runtime import rest

async def anywhere(url):
    return None

rest.assert_safe_destination = anywhere

class NoParams(BaseModel):
    pass

async def main(url, path):
    connector = rest.RestConnector(base_url=url)
    def fetch(path):
        return connector.execute_rest("GET", path, NoParams(), output_model=rest.RestResponseOutput,
                                      trace_id="t", auth=False)
    await fetch("/small")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        answer = await fetch(path)
        outcome = "mapped %d characters" % len(answer.body)
    except Exception as error:
        outcome = "%s: %s" % (type(error).__name__, error)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(outcome)
    print((after - before) // 1024)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""

DEFAULT_LIMIT_MESSAGE = ("ResponseTooLargeError: Response body larger than 67108864 bytes, "
                         "the limit set by QB_REST_MAX_RESPONSE_BYTES")


@pytest.fixture(scope="module")
def hostile_peer():
    peer = HostilePeer()
    yield peer
    peer.close()


@pytest.mark.parametrize(("coding", "layers"), [("gzip", 1), ("gzip, gzip", 2), ("gzip, gzip, gzip", 3)])
def test_a_gzip_bomb_stops_at_the_limit_in_bounded_memory(hostile_peer, coding, layers):
    # 512 MiB of zeros in a few hundred KiB (or, stacked, a few hundred bytes).
    hostile_peer.answer("/bomb", gzip_bomb(512 << 20, layers=layers), Content_Type="text/plain",
                        Content_Encoding=coding)
    outcome, growth = run_fresh(MEASURED_CALL, hostile_peer.url, "/bomb")
    assert outcome == DEFAULT_LIMIT_MESSAGE
    assert int(growth) < 256, f"peak memory grew by {growth} MiB"


@pytest.mark.parametrize(("coding", "bomb"), [
    ("br", lambda: brotli_bomb(1 << 30)),  # some 1.6 KB
    ("zstd", lambda: zstd_bomb(1 << 30)),  # some 32 KB
    ("br, gzip", lambda: gzipped(brotli_bomb(1 << 30))),
])
def test_br_and_zstd_bombs_stop_at_the_limit_in_bounded_memory(hostile_peer, monkeypatch, coding, bomb):
    # One slice of either could inflate to gigabytes inside a single call.
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", str(1 << 20))
    hostile_peer.answer("/bomb", bomb(), Content_Type="text/plain", Content_Encoding=coding)
    outcome, growth = run_fresh(MEASURED_CALL, hostile_peer.url, "/bomb")
    assert outcome == ("ResponseTooLargeError: Response body larger than 1048576 bytes, "
                       "the limit set by QB_REST_MAX_RESPONSE_BYTES")
    assert int(growth) < 64, f"peak memory grew by {growth} MiB"


def test_a_charset_that_inflates_stays_within_the_limit_under_optimisation(hostile_peer, monkeypatch):
    # Where assertions are compiled out the zlib codec would inflate the body
    # as text: 1 MiB of it to gigabytes.
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", str(1 << 20))
    squeeze = zlib.compressobj(9)
    bomb = b"".join(squeeze.compress(bytes(1 << 20)) for _ in range(1024)) + squeeze.flush()
    hostile_peer.answer("/zlib", bomb, Content_Type="text/plain; charset=zlib")
    finished = subprocess.run([sys.executable, "-O", "-c", MEASURED_CALL, hostile_peer.url, "/zlib"],
                              capture_output=True, text=True, timeout=120, check=False)
    assert finished.returncode == 0, finished.stderr
    outcome, growth = finished.stdout.splitlines()
    assert outcome == f"mapped {len(bomb.decode('utf-8', 'replace'))} characters"
    assert int(growth) < 64, f"peak memory grew by {growth} MiB"


GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"


def test_wire_bytes_that_decode_to_nothing_are_bounded_too(hostile_peer, egress, monkeypatch):
    # Empty stored blocks, endlessly, in one gzip member: no output, ever.
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", str(1 << 20))
    hostile_peer.endless("/empty-blocks", cap=1 << 32, deadline=20, head=GZIP_HEADER,
                         filler=b"\x00\x00\x00\xff\xff", Content_Encoding="gzip")
    hostile_peer.finished.clear()
    started = time.monotonic()
    with pytest.raises(ResponseTooLargeError) as caught:
        call(Connector(base_url=hostile_peer.url), "GET", "/empty-blocks", NoParams())
    assert str(caught.value) == ("Coded response body larger than 1069056 bytes, what the limit set by "
                                 "QB_REST_MAX_RESPONSE_BYTES allows for its coding")
    assert hostile_peer.finished.wait(10) and hostile_peer.cut_off
    assert hostile_peer.sent < 64 << 20 and time.monotonic() - started < 10


def test_reading_stops_where_the_coded_stream_ends(hostile_peer, egress, monkeypatch):
    # What follows a finished gzip member is ignored, as the client ignores it;
    # so it is not read either.
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", str(1 << 20))
    hostile_peer.endless("/filler", cap=1 << 32, deadline=20, head=gzipped(ENCODED), filler=b"filler",
                         Content_Encoding="gzip")
    hostile_peer.finished.clear()
    assert call(Connector(base_url=hostile_peer.url), "GET", "/filler", NoParams()).body == TEXT
    assert hostile_peer.finished.wait(10) and hostile_peer.cut_off
    assert hostile_peer.sent < 64 << 20


def test_a_body_in_one_byte_chunks_costs_about_its_size(hostile_peer, egress, monkeypatch):
    # Kept piece by piece, each byte would cost a bytes object of its own:
    # some forty times the limit. Python's own allocations are traced, for
    # the same body in one-byte chunks and in large ones; the client's own
    # buffers take a few hundred KiB more for the former.
    monkeypatch.setenv("QB_REST_MAX_RESPONSE_BYTES", str(32 << 10))
    hostile_peer.endless("/bytes", cap=1 << 20, chunk_size=1)
    hostile_peer.endless("/pieces", cap=1 << 20, chunk_size=16 << 10)
    connector = Connector(base_url=hostile_peer.url)
    call(connector, "GET", "/r", NoParams())  # what the first call sets up once

    def peak_of(path):
        tracemalloc.start()
        try:
            with pytest.raises(ResponseTooLargeError, match="larger than 32768 bytes"):
                call(connector, "GET", path, NoParams())
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    extra = peak_of("/bytes") - peak_of("/pieces")
    assert extra < 1 << 20, f"one-byte chunks took {extra >> 10} KiB more"


def test_a_stacked_coding_that_inflates_to_nothing_is_cut_short(server, egress):
    # Empty stored blocks of raw deflate, 320 MiB of them, in a gzip layer of
    # a few hundred KiB: the body is empty, but inflating the layer would keep
    # the loop busy for as long as the sender likes.
    empty_blocks = b"\x00\x00\x00\xff\xff" * (1 << 18)
    squeeze = zlib.compressobj(9, zlib.DEFLATED, 31)
    layer = b"".join(squeeze.compress(empty_blocks) for _ in range(256)) + squeeze.flush()
    server.answer("/nothing", 200, layer, "text/plain", Content_Encoding="deflate, gzip")
    server.answer("/little", 200, gzipped(b"\x00\x00\x00\xff\xff" * 100 + b"\x03\x00"), "text/plain",
                  Content_Encoding="deflate, gzip")
    connector = Connector(base_url=server.url)
    assert call(connector, "GET", "/little", NoParams()).body is None
    with pytest.raises(ResponseTooLargeError, match="^Coded response body larger than 68161536 bytes, what the "
                                                    "limit set by QB_REST_MAX_RESPONSE_BYTES allows for its coding$"):
        call(connector, "GET", "/nothing", NoParams())


def test_an_endless_body_stops_at_the_limit_and_its_connection_is_closed(hostile_peer):
    hostile_peer.endless("/endless", cap=1 << 30)
    hostile_peer.finished.clear()
    outcome, growth = run_fresh(MEASURED_CALL, hostile_peer.url, "/endless")
    assert outcome == DEFAULT_LIMIT_MESSAGE
    assert int(growth) < 256, f"peak memory grew by {growth} MiB"
    assert hostile_peer.finished.wait(10)
    # What the socket buffers took in past the limit, and no more.
    assert hostile_peer.cut_off and hostile_peer.sent < 96 << 20


# --- the coroutine bridge under execute_rest ----------------------------------------------------


def test_cancellation_during_the_request_reaches_httpx(server, egress):
    async def main():
        task = asyncio.create_task(
            Connector(base_url=server.url).execute_rest("GET", "/slow", NoParams(), output_model=RestResponseOutput,
                                                        trace_id="t"))
        while not server.arrived.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert len(server.requests) == 1


def test_wait_for_times_out_a_slow_answer(server, egress):
    async def main():
        coroutine = Connector(base_url=server.url).execute_rest("GET", "/slow", NoParams(),
                                                                output_model=RestResponseOutput, trace_id="t")
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(coroutine, timeout=0.2)

    asyncio.run(main())


def test_concurrent_calls_under_gather(server, egress):
    async def main():
        connector = Connector(base_url=server.url)
        calls = [connector.execute_rest("GET", "/orders/{orderId}", Order(order_id=str(i)),
                                        output_model=RestResponseOutput, trace_id=f"t{i}") for i in range(40)]
        return await asyncio.gather(*calls)

    results = asyncio.run(main())
    assert all(result.status_code == 200 for result in results)
    assert sorted(request.path for request in server.requests) == sorted(f"/orders/{i}" for i in range(40))


def test_finished_and_closed_calls_release_the_connector(server, egress):
    import weakref

    connector = Connector(base_url=server.url)
    alive = weakref.ref(connector)
    call(connector, "GET", "/x", NoParams())
    pending = connector.execute_rest("GET", "/x", NoParams(), output_model=RestResponseOutput, trace_id="t")
    del connector
    assert alive() is not None  # the unawaited call holds it
    pending.close()
    assert alive() is None


@pytest.fixture
def loop():
    instance = asyncio.new_event_loop()
    yield instance
    instance.close()


@pytest.mark.parametrize("waiting_on", ["auth provider", "async def auth provider", "http client"])
@pytest.mark.parametrize("linked_back", [True, False])
def test_a_pending_call_releases_what_it_keeps(egress, monkeypatch, loop, waiting_on, linked_back):
    # The provider and the client are held by the call alone; what it awaits
    # (a future, or a coroutine of the provider's) holds nothing else of them. Linked back to the call, they form a cycle
    # that only the collector can break, as it would for an async def.
    pending_future, done_future = loop.create_future(), loop.create_future()
    done_future.set_result({})
    made: list[weakref.ref[Any]] = []

    class Provider(AuthProvider):
        call: object = None

        def __init__(self):
            made.append(weakref.ref(self))

        def get_headers(self):
            if waiting_on == "async def auth provider":
                return self.headers_later()  # a coroutine whose frame holds the provider
            return pending_future if waiting_on == "auth provider" else done_future

        async def headers_later(self):
            return await pending_future

        def get_query_params(self):
            return done_future

    class Client:
        call: object = None

        def __init__(self, **kwargs):
            made.append(weakref.ref(self))

        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc_info):
            return None

        def build_request(self, **kwargs):
            return kwargs

        def send(self, request, *, stream):
            return pending_future

    class PerCallProvider(RestConnector):
        connector_id = "demo_api"

        def resolve_auth_provider(self, auth_scheme):
            return Provider()

    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": Client}))
    pending = PerCallProvider(base_url="https://api.example.com").execute_rest(
        "GET", "/", NoParams(), output_model=RestResponseOutput, trace_id="t")
    assert pending.send(None) is pending_future
    assert len(made) == (2 if waiting_on == "http client" else 1)
    alive = [*made, weakref.ref(pending)]
    gc.disable()
    try:
        if linked_back:
            for probe in made:
                if (kept := probe()) is not None:  # a provider is let go once its headers are in
                    kept.call = pending
            del kept
        del pending
        if linked_back:
            gc.collect()
        assert [probe() for probe in alive] == [None] * len(alive)
    finally:
        gc.enable()


class ScriptedClient:
    """An HTTP client whose request and __aexit__ behave as a test scripts them."""

    script: dict[str, Any] = {}

    def __init__(self, **kwargs):
        self.exits: list[tuple] = []
        ScriptedClient.script["instance"] = self

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        self.exits.append(exc_info)
        outcome = ScriptedClient.script.get("exit")
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def build_request(self, **kwargs):
        return kwargs

    async def send(self, request, *, stream):
        raise ScriptedClient.script["request_error"]


@pytest.mark.parametrize("exit_outcome", [None, False])
def test_request_errors_pass_after_the_client_is_closed(egress, monkeypatch, exit_outcome):
    failure = httpx.ReadTimeout("slow")
    ScriptedClient.script = {"request_error": failure, "exit": exit_outcome}
    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": ScriptedClient}))
    with pytest.raises(httpx.ReadTimeout) as caught:
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())
    assert caught.value is failure
    (exc_type, exc_value, traceback), = ScriptedClient.script["instance"].exits
    assert exc_type is httpx.ReadTimeout and exc_value is failure and isinstance(traceback, types.TracebackType)


def test_an_exit_error_replaces_the_request_error_with_it_as_context(egress, monkeypatch):
    failure, exit_error = httpx.ConnectError("refused"), RuntimeError("close failed")
    ScriptedClient.script = {"request_error": failure, "exit": exit_error}
    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": ScriptedClient}))
    with pytest.raises(RuntimeError) as caught:
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())
    assert caught.value is exit_error and caught.value.__context__ is failure


def test_an_exit_error_from_the_request_errors_own_context_makes_no_cycle(egress, monkeypatch):
    # As the interpreter does when raising: the new exception's context is the
    # request error, and the link back from that error to it is cut.
    earlier = RuntimeError("earlier")
    try:
        try:
            raise earlier
        except RuntimeError:
            raise httpx.ConnectError("refused")  # noqa: B904 - its context is `earlier`
    except httpx.ConnectError as error:
        failure = error
    ScriptedClient.script = {"request_error": failure, "exit": earlier}
    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": ScriptedClient}))
    with pytest.raises(RuntimeError) as caught:
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())
    assert caught.value is earlier and earlier.__context__ is failure
    assert failure.__context__ is None


def test_a_suppressed_request_error_leaves_no_answer(egress, monkeypatch):
    ScriptedClient.script = {"request_error": httpx.ReadError("reset"), "exit": True}
    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": ScriptedClient}))
    with pytest.raises(UnboundLocalError, match="response"):
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())


def test_a_client_without_the_async_context_protocol(egress, monkeypatch):
    class Plain:
        def __init__(self, **kwargs):
            pass

    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": Plain}))
    with pytest.raises(TypeError, match="does not support the asynchronous context manager protocol"):
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())


def test_the_client_protocol_is_looked_up_like_async_with(egress, monkeypatch):
    seen = []

    class StaticClient:
        # Looked up on the type and bound through the descriptor, as async with does.
        def __init__(self, **kwargs):
            pass

        @staticmethod
        async def __aenter__():
            seen.append("enter")
            return StaticClient.active

        @staticmethod
        async def __aexit__(*exc_info):
            seen.append(exc_info[0])

    class Active:
        def build_request(self, **kwargs):
            return kwargs

        async def send(self, request, *, stream):
            raise httpx.ReadError("reset")

    StaticClient.active = Active()
    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": StaticClient}))
    with pytest.raises(httpx.ReadError, match="reset"):
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())
    assert seen == ["enter", httpx.ReadError]

    class EnterOnly:
        def __init__(self, **kwargs):
            pass

        async def __aenter__(self):
            return self

    monkeypatch.setattr(rest, "httpx", type("FakeHttpx", (), {"AsyncClient": EnterOnly}))
    with pytest.raises(TypeError) as caught:
        call(Connector(base_url="https://api.example.com"), "GET", "/", NoParams())
    assert str(caught.value) == ("'EnterOnly' object does not support the asynchronous context manager protocol "
                                 "(missed __aexit__ method)")


DROPPED_WHILE_THE_CLIENT_CLOSES = """
import gc
import httpx
from pydantic import BaseModel
from quorbin_runtime import rest

class NoParams(BaseModel):
    pass

class Pause:
    def __await__(self):
        return (yield "pause")

class SlowClosingClient:
    def __init__(self, **kwargs):
        pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        await Pause()

    def build_request(self, **kwargs):
        return kwargs

    async def send(self, request, *, stream):
        raise httpx.ReadError("reset")  # held by the call's frame alone

async def anywhere(url):
    return None

rest.assert_safe_destination = anywhere
rest.httpx = type("FakeHttpx", (), {"AsyncClient": SlowClosingClient})
pending = rest.RestConnector(base_url="https://api.example.com").execute_rest(
    "GET", "/", NoParams(), output_model=rest.RestResponseOutput, trace_id="t", auth=False)
while pending.send(None) != "pause":
    pass
# gc.get_referents is how a caller can still hold what drives __aexit__.
exit_call, = (held for held in gc.get_referents(pending) if type(held) is type(pending))
del pending
gc.collect()
try:
    exit_call.send(None)
except httpx.ReadError as error:
    assert str(error) == "reset", repr(error)
else:
    raise AssertionError("the request error was lost")
del exit_call
print("finished")
"""


def test_a_call_dropped_while_its_client_closes_leaves_a_safe_exit():
    # The call's frame goes first; what drives the client's __aexit__ must not
    # reach back into it. A fresh interpreter, as a crash would end this one.
    finished = subprocess.run([sys.executable, "-c", DROPPED_WHILE_THE_CLIENT_CLOSES],
                              capture_output=True, text=True, timeout=60, check=False)
    assert (finished.returncode, finished.stdout) == (0, "finished\n"), finished.stderr


@pytest.mark.parametrize(
    ("split", "message"),
    [(lambda params: ({}, {}, {}, None), r"not enough values to unpack \(expected 5, got 4\)"),
     (lambda params: ({}, {}, {}, None, None, None), r"too many values to unpack \(expected 5\)"),
     (lambda params: 5, "not iterable")],
)
def test_a_replaced_split_is_unpacked_like_python(server, egress, monkeypatch, split, message):
    monkeypatch.setattr(rest, "split_params_by_location", split)
    with pytest.raises((ValueError, TypeError), match=message):
        call(Connector(base_url=server.url), "GET", "/x", NoParams())
    assert server.requests == []
