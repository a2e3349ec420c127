"""execute_rest against a real loopback HTTP server, and its own overhead.

Against the server (the egress check stubbed, as in the tests), execute_rest
with its real client life cycle (a new httpx.AsyncClient per call) stands
beside what a user would write by hand: one shared client's request, and a
client made per call. With the HTTP client replaced by one that answers at
once, what is measured is what the executor adds around the request:
splitting and encoding the input model, the auth merge, the body, the log
check, the client's life cycle and the mapping of the answer, beside a
plain-Python executor of the same rules.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import re
from typing import Any
from urllib.parse import quote

import httpx
from pydantic import BaseModel, Field

from quorbin_runtime import rest
from quorbin_runtime.auth.base import AuthProvider

from _harness import Bench, never_slower, run_file, within
from _loopback import loopback_http_server
from bench_egress_safety import py_sanitize

TITLE = "rest"

logger = logging.getLogger("bench.rest")


class Provider(AuthProvider):
    async def get_headers(self):
        return {"Authorization": "Bearer token"}

    async def get_query_params(self):
        return {"api_key": "k"}


class Input(BaseModel):
    account_id: str = Field(json_schema_extra={"qb_in": "path", "qb_wire_name": "accountId"})
    fields: list[str] = Field(default_factory=list, json_schema_extra={"qb_in": "query"})
    limit: int = Field(50, json_schema_extra={"qb_in": "query"})
    request_id: str = Field("r-1", json_schema_extra={"qb_in": "header", "qb_wire_name": "X-Request-Id"})
    payload: dict[str, Any] | None = Field(None, json_schema_extra={"qb_in": "body"})


ANSWER = httpx.Response(200, json={"id": "a-1", "items": [1, 2, 3]},
                        request=httpx.Request("POST", "https://api.example.com/"))


class InstantClient:
    def __init__(self, **kwargs):
        pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        return None

    def build_request(self, **kwargs):
        return kwargs

    async def send(self, request, *, stream=False):
        return ANSWER


class InstantHttpx:
    AsyncClient = InstantClient


async def no_egress_check(url):
    return None


# --- the peer: the same executor in plain Python -------------------------------------


def py_encode(value, *, style, explode, location):
    if location == "path":
        explode = False if explode is None else bool(explode)
        if isinstance(value, (list, tuple)):
            text = ",".join(str(v) for v in value)
        elif isinstance(value, dict):
            text = ",".join(f"{k}={v}" if explode else f"{k},{v}" for k, v in value.items())
        else:
            text = str(value)
        return quote(text, safe="")
    if location == "header":
        return ",".join(str(v) for v in value) if isinstance(value, (list, tuple)) else str(value)
    explode = True if explode is None else bool(explode)
    if isinstance(value, (list, tuple)):
        return [str(v) for v in value] if explode else ",".join(str(v) for v in value)
    if isinstance(value, dict):
        return [(str(k), str(v)) for k, v in value.items()] if explode else ",".join(
            f"{k},{v}" for k, v in value.items())
    return str(value)


def py_split(params):
    path, query, header, body, media = {}, {}, {}, None, None
    for name, value in params.model_dump(by_alias=False, exclude_none=True).items():
        if name == "action":
            continue
        field = type(params).model_fields.get(name)
        extra = field.json_schema_extra if field is not None and isinstance(field.json_schema_extra, dict) else {}
        where = extra.get("qb_in")
        wire = extra.get("qb_wire_name") or name
        triple = (value, extra.get("qb_style"), extra.get("qb_explode"))
        if where == "path":
            path[wire] = triple
        elif where == "query":
            query[wire] = triple
        elif where == "header":
            header[wire] = triple
        elif where == "body":
            body, media = getattr(params, name, value), extra.get("qb_media_type") or "application/json"
    return path, query, header, body, media


class PyConnector(rest.RestConnector):
    default_base_url = "https://api.example.com/v1"

    async def py_execute_rest(self, method, path_template, params, *, output_model, trace_id, auth=True,
                              auth_scheme=None):
        base = self.resolve_base_url()
        path_p, query_p, header_p, body, media = py_split(params)
        path = path_template
        for wire, (value, style, explode) in path_p.items():
            encoded = py_encode(value, style=style, explode=explode, location="path")
            if encoded in (".", ".."):
                raise ValueError(f"path parameter {wire!r} may not be {encoded!r}")
            path = path.replace("{" + wire + "}", encoded)
        # Segments that became "." or "..": the templates measured have
        # none, so what is measured is the scan for them.
        if path_p and "." in path:
            segments = re.split(r"[?#]", path, maxsplit=1)[0].split("/")
            if "." in segments or ".." in segments:
                raise ValueError("a dot segment would change the request's path")
        if not path.startswith("/"):
            path = "/" + path
        url = base + path
        pairs = []
        for wire, (value, style, explode) in query_p.items():
            encoded = py_encode(value, style=style, explode=explode, location="query")
            if isinstance(encoded, list):
                pairs.extend((str(e[0]), str(e[1])) if isinstance(e, tuple) else (wire, str(e)) for e in encoded)
            else:
                pairs.append((wire, str(encoded)))
        headers = {w: py_encode(v, style=s, explode=e, location="header") for w, (v, s, e) in header_p.items()}
        if auth:
            provider = self.resolve_auth_provider(auth_scheme)
            headers.update(await provider.get_headers())
            extra = await provider.get_query_params()
            if extra:
                pairs = [p for p in pairs if p[0] not in extra] + list(extra.items())
        kwargs = {} if body is None else {"json": body.model_dump(mode="json", by_alias=True, exclude_none=True)
                                          if isinstance(body, BaseModel) else body}
        if body is not None and media and "Content-Type" not in headers:
            headers["Content-Type"] = "application/json"
        if logger.isEnabledFor(logging.INFO):
            logger.info("Executing REST call", extra={"trace_id": trace_id, "url": py_sanitize(url)})
        await no_egress_check(url)
        timeout = float(os.environ.get("QB_TIMEOUT", "30.0"))
        limit = int(os.environ.get("QB_REST_MAX_RESPONSE_BYTES", "67108864"))
        trust_env = os.environ.get("QB_REST_TRUST_ENV", "").strip().lower() in ("1", "true", "yes")
        async with InstantClient(timeout=timeout, trust_env=trust_env, follow_redirects=False) as client:
            request = client.build_request(method=method.upper(), url=url, headers=headers,
                                           params=tuple(pairs) or None, timeout=timeout, **kwargs)
            response = await client.send(request, stream=True)
            try:
                size = 0
                async for chunk in response.aiter_bytes():
                    size += len(chunk)
                    if size > limit:
                        raise ValueError(f"Response body larger than {limit} bytes")
            finally:
                await response.aclose()
        if response.status_code >= 400:
            response.raise_for_status()
        answer_headers = dict(response.headers.items())
        content_type = response.headers.get("content-type", "").lower()
        value = response.json() if "json" in content_type and response.content else (response.text or None)
        return rest.RestResponseOutput(status_code=response.status_code, headers=answer_headers, body=value)


ANSWER_BODY = b'{"id": "a-1", "items": [1, 2, 3]}'
SHARED_CONTEXT = httpx.create_ssl_context()
CONCURRENT = 100


def answer_of(output):
    return output.status_code, output.body


def rows(bench: Bench) -> None:
    rest.assert_safe_destination = no_egress_check
    params = Input(account_id="acme/1", fields=["name", "owner"], payload={"note": "x"})
    loop_state: dict[str, Any] = {}

    @contextlib.asynccontextmanager
    async def loopback():
        async with loopback_http_server(ANSWER_BODY) as base_url:
            async with httpx.AsyncClient(timeout=30.0, follow_redirects=False) as shared:
                loop_state.update(connector=PyConnector(auth_provider=Provider(), base_url=base_url),
                                  shared=shared, url=base_url + "/v1/accounts/acme%2F1")
                yield

    def ours():
        return loop_state["connector"].execute_rest("POST", "/v1/accounts/{accountId}", params,
                                                    output_model=rest.RestResponseOutput, trace_id="t")

    def by_hand_request(client):
        return client.request("POST", loop_state["url"], params=(("fields", "name"), ("fields", "owner"),
                                                                  ("limit", "50"), ("api_key", "k")),
                              headers={"X-Request-Id": "r-1", "Authorization": "Bearer token"},
                              json={"note": "x"})

    async def shared_client():
        response = await by_hand_request(loop_state["shared"])
        return rest.RestResponseOutput(status_code=response.status_code, headers=dict(response.headers.items()),
                                       body=response.json())

    async def client_per_call():
        async with httpx.AsyncClient(timeout=30.0, follow_redirects=False) as client:
            response = await by_hand_request(client)
        return rest.RestResponseOutput(status_code=response.status_code, headers=dict(response.headers.items()),
                                       body=response.json())

    async def client_per_call_shared_context():
        # What execute_rest does about the client: one per call, handed the
        # context that httpx would build, built once.
        async with httpx.AsyncClient(timeout=30.0, follow_redirects=False, verify=SHARED_CONTEXT) as client:
            response = await by_hand_request(client)
        return rest.RestResponseOutput(status_code=response.status_code, headers=dict(response.headers.items()),
                                       body=response.json())

    async def same_answer(peer):
        return answer_of(await ours()), answer_of(await peer())

    bench.compare_async("execute_rest, loopback (peer: one shared client)", ours=ours, peer=shared_client,
                        target=within(1.3), around=loopback, check=lambda: same_answer(shared_client))
    bench.compare_async("execute_rest, loopback (peer: a client per call)", ours=ours, peer=client_per_call,
                        target=never_slower(), around=loopback, check=lambda: same_answer(client_per_call))

    bench.compare_async("execute_rest, loopback (peer: a client per call, one SSL context)", ours=ours,
                        peer=client_per_call_shared_context, target=within(1.3), around=loopback,
                        check=lambda: same_answer(client_per_call_shared_context))

    # A binding serves many calls at once: there one shared client's pool
    # hands out its connections in turn, where each of ours has its own.
    async def at_once(call):
        return [answer_of(output) for output in await asyncio.gather(*(call() for _ in range(CONCURRENT)))]

    async def concurrent_same_answer():
        return await at_once(ours), await at_once(shared_client)

    bench.compare_async(f"execute_rest, loopback, {CONCURRENT} calls at once (peer: one shared client)",
                        ours=lambda: at_once(ours), peer=lambda: at_once(shared_client), target=within(1.3),
                        around=loopback, check=concurrent_same_answer)

    instant = PyConnector(auth_provider=Provider())

    @contextlib.asynccontextmanager
    async def instant_client():
        saved = rest.httpx
        rest.httpx = InstantHttpx
        try:
            yield
        finally:
            rest.httpx = saved

    def ours_overhead():
        return instant.execute_rest("POST", "/accounts/{accountId}", params, output_model=rest.RestResponseOutput,
                                    trace_id="t")

    def peer_overhead():
        return instant.py_execute_rest("POST", "/accounts/{accountId}", params,
                                       output_model=rest.RestResponseOutput, trace_id="t")

    bench.compare_async("execute_rest overhead (instant client)", ours=ours_overhead, peer=peer_overhead,
                        target=never_slower(), around=instant_client)


if __name__ == "__main__":
    run_file(rows)
