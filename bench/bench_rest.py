"""execute_rest's own overhead beside a plain-Python executor of the same rules.

The HTTP client is replaced by one that answers at once and the egress check
by a no-op, so what is measured is what the executor adds around the request:
splitting and encoding the input model, the auth merge, the body, the log
check, the client's life cycle and the mapping of the answer.
"""

from __future__ import annotations

import asyncio
import logging
import os
import time
from typing import Any
from urllib.parse import quote

import httpx
from pydantic import BaseModel, Field

from quorbin_runtime import rest
from quorbin_runtime.auth.base import AuthProvider

from bench_egress_safety import py_sanitize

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

    async def request(self, **kwargs):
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
            path = path.replace("{" + wire + "}", py_encode(value, style=style, explode=explode, location="path"))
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
        trust_env = os.environ.get("QB_REST_TRUST_ENV", "").strip().lower() in ("1", "true", "yes")
        async with InstantClient(timeout=timeout, trust_env=trust_env, follow_redirects=False) as client:
            response = await client.request(method=method.upper(), url=url, headers=headers,
                                            params=tuple(pairs) or None, timeout=timeout, **kwargs)
        if response.status_code >= 400:
            response.raise_for_status()
        answer_headers = dict(response.headers.items())
        content_type = response.headers.get("content-type", "").lower()
        value = response.json() if "json" in content_type and response.content else (response.text or None)
        return rest.RestResponseOutput(status_code=response.status_code, headers=answer_headers, body=value)


def measure(make_call, count: int) -> float:
    async def run() -> float:
        start = time.perf_counter()
        for _ in range(count):
            await make_call()
        return time.perf_counter() - start

    return min(asyncio.run(run()) for _ in range(3))


def main() -> None:
    rest.httpx = InstantHttpx
    rest.assert_safe_destination = no_egress_check
    connector = PyConnector(auth_provider=Provider())
    params = Input(account_id="acme/1", fields=["name", "owner"], payload={"note": "x"})
    count = 5000

    def ours():
        return connector.execute_rest("POST", "/accounts/{accountId}", params, output_model=rest.RestResponseOutput,
                                      trace_id="t")

    def peer():
        return connector.py_execute_rest("POST", "/accounts/{accountId}", params,
                                         output_model=rest.RestResponseOutput, trace_id="t")

    assert asyncio.run(ours()) == asyncio.run(peer())
    # Interleaved rounds, best of each, so that warm-up and frequency drift
    # weigh on both sides alike.
    mine = theirs = float("inf")
    for _ in range(3):
        mine, theirs = min(mine, measure(ours, count)), min(theirs, measure(peer, count))
    print(f"{'execute_rest overhead':<28} ours {mine / count * 1e6:8.2f} us   plain Python {theirs / count * 1e6:8.2f} us"
          f"   ratio {theirs / mine:5.2f}x")


if __name__ == "__main__":
    main()
