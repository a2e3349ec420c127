"""Leak check: hot paths called a million times keep resident memory flat,
and coroutines dropped in the middle of an await release everything.

usage: leaks.py [--calls N] [--only NAME ...]

Each hot path is warmed up, then called N times (a million by default); the
resident set may not grow by more than a few bytes per call, and the number
of objects the collector tracks may not grow at all beyond noise. Each
native coroutine is started until it waits on a future of ours, then
dropped unfinished, many times over: the future, and whatever the body was
given, must die with it. Run against the normal build (make leaks): the
sanitizer build's allocator makes resident memory meaningless.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import logging
import os
import resource
import sys
import time
import weakref
from collections.abc import Awaitable, Callable

PAGE = resource.getpagesize()
# Allowed growth over the whole run: far below one small object per call.
RSS_SLACK = 4 << 20
OBJECT_SLACK = 2000


def resident() -> int:
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * PAGE


def tracked() -> int:
    gc.collect()
    return len(gc.get_objects())


HOT_PATHS: dict[str, Callable[[], Callable[[], object]]] = {}
ASYNC_HOT_PATHS: dict[str, Callable[[], Callable[[], Awaitable[object]]]] = {}
DROPPED: dict[str, Callable[[asyncio.Future[object]], object]] = {}


def hot(function):  # type: ignore[no-untyped-def]
    HOT_PATHS[function.__name__] = function
    return function


def hot_async(function):  # type: ignore[no-untyped-def]
    ASYNC_HOT_PATHS[function.__name__] = function
    return function


def dropped(function):  # type: ignore[no-untyped-def]
    DROPPED[function.__name__] = function
    return function


@hot
def log_filters() -> Callable[[], object]:
    from quorbin_runtime.log_scrubbing import ConnectorIdLogFilter, SanitizingLogFilter

    sanitizing, connector = SanitizingLogFilter(), ConnectorIdLogFilter()
    record = logging.LogRecord("n", logging.INFO, __file__, 1, "m %s", ({"password": "p", "k": [1]},), None)
    record.extra_data = {"token": "t", "nested": {"api_key": "k"}}

    def call() -> object:
        record.args = ({"password": "p", "k": [1]},)
        return sanitizing.filter(record) and connector.filter(record)

    return call


@hot
def bearer_api_key() -> Callable[[], object]:
    from quorbin_runtime.requester_identity import verify_bearer_token_and_identity

    os.environ["QB_LEAK_SCOPES"] = "read, write"
    return lambda: verify_bearer_token_and_identity(
        "the-key", api_key="the-key", jwt_secret=None, api_key_scopes_env="QB_LEAK_SCOPES", api_key_auth_type="k")


@hot
def bearer_jwt() -> Callable[[], object]:
    import jwt

    from quorbin_runtime.requester_identity import verify_bearer_token_and_identity

    os.environ["QB_JWT_AUDIENCE"], os.environ["QB_JWT_ISSUER"] = "aud", "iss"
    secret = "s" * 32
    token = jwt.encode({"sub": "u", "aud": "aud", "iss": "iss", "iat": int(time.time()),
                        "exp": int(time.time()) + 86400, "scopes": ["a"], "tenant_id": "t"},
                       jwt.Key.load(secret, "HS256"))
    return lambda: verify_bearer_token_and_identity(
        token, api_key="other", jwt_secret=secret, api_key_scopes_env="QB_LEAK_SCOPES", api_key_auth_type="k")


@hot
def effective_tenant_id() -> Callable[[], object]:
    from quorbin_runtime.tenant_focus import TenantFocusOverlay

    overlay = TenantFocusOverlay(store_has_tenant=lambda tenant: True, config_coverage=lambda tenant, name: ([], []),
                                 pin_locked=lambda: False, allowed_tenants=lambda: None)
    resolve = lambda: "r"  # noqa: E731
    return lambda: overlay.effective_tenant_id(tenant_arg="t", request_tenant_id="u", resolve_from_request=resolve)


@hot
def registry_reads() -> Callable[[], object]:
    from quorbin_runtime.config_registry import ConnectorConfigRegistry

    registry = ConnectorConfigRegistry()
    registry.create("t", "c", {"name": "a", "config": {"password": "p", "url": "u"}})
    registry.create("t", "c", {"name": "b"})
    return lambda: (registry.resolve("t", "c", None), registry.resolve("t", "c", "b"), registry.has_config("t", "c"),
                    registry.get("t", "c", "a"))


@hot
def argument_normalisation() -> Callable[[], object]:
    from quorbin_runtime.base_connector import BaseConnector, SdkActionMeta
    from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments

    def normalise(arguments: dict[str, object]) -> None:
        arguments["limit"] = int(arguments.get("limit", 10))

    class Connector(BaseConnector):
        _action_metas = {"list": SdkActionMeta(name="list", mcp_normalize=normalise)}

    connector = Connector.__new__(Connector)
    arguments = {"limit": "5", "action": "list"}
    return lambda: (normalize_mcp_tool_arguments(connector, "list", arguments),
                    enforce_authoritative_action(arguments, "list"))


@hot
def per_identity_consume() -> Callable[[], object]:
    from quorbin_runtime.pace_limit import InMemoryPaceLimiter

    limiter = InMemoryPaceLimiter(max_requests=10**9, window_seconds=60, max_tracked_keys=64)
    keys = [f"identity-{i}" for i in range(100)]
    counter = iter(range(10**12))
    return lambda: limiter.consume(keys[next(counter) % 100])


@hot_async
def global_pace_acquire() -> Callable[[], Awaitable[object]]:
    from quorbin_runtime.pace_limit import TokenBucket

    bucket = TokenBucket(1e12, 1e12)
    return bucket.acquire


def checks_of(url: str) -> Callable[[], Awaitable[object]]:
    """Egress checks of `url` on the running loop, whose resolver answers at once."""
    from quorbin_runtime.egress_safety import assert_safe_destination

    loop = asyncio.get_running_loop()
    answer = [(2, 1, 6, "", ("93.184.216.34", 443))]

    async def getaddrinfo(*args: object, **kwargs: object) -> object:
        return answer

    loop.getaddrinfo = getaddrinfo  # type: ignore[method-assign]
    return lambda: assert_safe_destination(url)


@hot_async
def egress_check() -> Callable[[], Awaitable[object]]:
    return checks_of("https://api.example.com/v1")


@hot_async
def egress_check_of_an_idna_host() -> Callable[[], Awaitable[object]]:
    return checks_of("https://b\u00fccher.example/v1")


@hot_async
def resilience_call() -> Callable[[], Awaitable[object]]:
    import pybreaker

    from quorbin_runtime.resilience import with_resilience

    @with_resilience(pybreaker.CircuitBreaker(), max_attempts=2, connector_id="c", action="a")
    async def call() -> int:
        return 1

    return call


# --- coroutines dropped mid-await --------------------------------------------


class Held:
    """What a coroutine body is given; must die with the dropped coroutine."""


@dropped
def egress_waiting_for_resolution(pending: asyncio.Future[object]) -> object:
    from quorbin_runtime.egress_safety import assert_safe_destination

    loop = asyncio.get_running_loop()
    # Handed out once: the loop keeps no reference to it afterwards.
    given = [pending]
    loop.getaddrinfo = lambda *args, **kwargs: given.pop()  # type: ignore[method-assign,assignment,return-value]
    return assert_safe_destination("https://api.example.com/")


@dropped
def resilience_waiting_for_the_call(pending: asyncio.Future[object]) -> object:
    import pybreaker

    from quorbin_runtime.resilience import with_resilience

    held = Held()

    @with_resilience(pybreaker.CircuitBreaker(), max_attempts=2)
    async def call(argument: Held) -> object:
        return await pending

    coroutine = call(held)
    pending.held = weakref.ref(held)  # type: ignore[attr-defined]
    return coroutine


def check(name: str, before_rss: int, after_rss: int, before_objects: int, after_objects: int, calls: int) -> bool:
    grown = after_rss - before_rss
    objects = after_objects - before_objects
    ok = grown <= RSS_SLACK and objects <= OBJECT_SLACK
    print(f"leaks {name}: {calls} calls, resident {grown / 1024:+.0f} KiB, tracked objects {objects:+d}: "
          f"{'flat' if ok else 'GROWS'}", flush=True)
    return ok


def run_sync(name: str, calls: int) -> bool:
    call = HOT_PATHS[name]()
    for _ in range(min(calls, 20000)):
        call()
    before_objects, before_rss = tracked(), resident()
    for _ in range(calls):
        call()
    return check(name, before_rss, resident(), before_objects, tracked(), calls)


async def run_async(name: str, calls: int) -> bool:
    call = ASYNC_HOT_PATHS[name]()
    for _ in range(min(calls, 20000)):
        await call()
    before_objects, before_rss = tracked(), resident()
    for _ in range(calls):
        await call()
    return check(name, before_rss, resident(), before_objects, tracked(), calls)


async def run_dropped(name: str, rounds: int) -> bool:
    loop = asyncio.get_running_loop()
    original = loop.getaddrinfo
    references: list[weakref.ref[object]] = []
    freed_by_refcount = 0

    def one_round() -> None:
        nonlocal freed_by_refcount
        pending: asyncio.Future[object] = loop.create_future()
        coroutine = DROPPED[name](pending)
        waited = coroutine.send(None)
        assert waited is pending, waited
        watched = [weakref.ref(pending)]
        if hasattr(pending, "held"):
            watched.append(pending.held)
        del coroutine, waited, pending
        if all(reference() is None for reference in watched):
            freed_by_refcount += 1
        else:
            references.extend(watched)

    try:
        for _ in range(min(rounds, 2000)):
            one_round()
        before_objects, before_rss = tracked(), resident()
        for _ in range(rounds):
            one_round()
        flat = check(f"{name} (dropped mid-await)", before_rss, resident(), before_objects, tracked(), rounds)
    finally:
        loop.getaddrinfo = original  # type: ignore[method-assign]
    # A collection may be needed for cycles through a frame; after it nothing may stay.
    gc.collect()
    survivors = sum(reference() is not None for reference in references)
    print(f"leaks {name}: {freed_by_refcount} of {rounds + min(rounds, 2000)} dropped coroutines freed by "
          f"reference counting alone, {survivors} kept what they awaited or were given", flush=True)
    return flat and not survivors


async def main_async(options: argparse.Namespace) -> bool:
    ok = True
    for name in ASYNC_HOT_PATHS:
        if not options.only or name in options.only:
            ok &= await run_async(name, options.calls)
    for name in DROPPED:
        if not options.only or name in options.only:
            ok &= await run_dropped(name, max(1, options.calls // 10))
    return ok


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--only", nargs="*", default=None)
    options = parser.parse_args()
    logging.disable(logging.CRITICAL)
    ok = True
    for name in HOT_PATHS:
        if not options.only or name in options.only:
            ok &= run_sync(name, options.calls)
    ok &= asyncio.run(main_async(options))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
