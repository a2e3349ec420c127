"""Hostile callers against every module that takes caller objects.

usage: adversarial.py [--seconds S] [--seed N] [--only NAME ...]

Each scenario builds the object under test, a list of actions that call back
into it, and a step that runs one of its operations with hostile arguments
(see hostile.py): ids that are str subclasses, colliding keys, values whose
__str__ or __iter__ strike, callbacks that call back in, and a second thread
doing the same. Errors raised to the caller are fine; a crash of the
interpreter, a SystemError (a C-API misuse) or a broken invariant is a
finding. Run it against the sanitizer build (make fuzz) to see memory errors
that would not crash.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import ipaddress
import logging
import os
import random
import sys
import tempfile
import threading
import time
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import Hostile  # noqa: E402

Step = Callable[[], object]
VERBOSE = False
SCENARIOS: dict[str, Callable[[random.Random], Step]] = {}


def scenario(function: Callable[[random.Random], Step]) -> Callable[[random.Random], Step]:
    SCENARIOS[function.__name__] = function
    return function


def choose(rng: random.Random, table: list[Step]) -> Step:
    return table[rng.randrange(len(table))]


# --- config_registry ------------------------------------------------------------


def registry_consistent(registry) -> None:  # type: ignore[no-untyped-def]
    snapshot = registry.export_all()
    for tenant, connectors in snapshot.items():
        for connector, docs in connectors.items():
            assert sum(1 for doc in docs if doc.get("default") is True) <= 1, (tenant, connector, docs)
            if docs:
                registry.resolve(tenant, connector, None)


@scenario
def config_registry(rng: random.Random) -> Step:
    from quorbin_runtime.config_registry import ConnectorConfigRegistry, redact

    registry = ConnectorConfigRegistry()
    names = ["a", "b", "c"]

    def plain_doc() -> dict[str, object]:
        return {"name": rng.choice(names), "config": {"x_value": "s", "n": [1, {"password": "p"}]}}

    actions = [
        lambda: registry.init({}),
        lambda: registry.init({"t": {"c": [{"name": "z"}, {"name": "a", "default": True}]}}),
        lambda: registry.create("t", "c", plain_doc()),
        lambda: registry.delete("t", "c", rng.choice(names), new_default=rng.choice(names)),
        lambda: registry.set_default("t", "c", rng.choice(names)),
        lambda: registry.update("t", "c", "a", {"name": "a", "k": 1}),
        lambda: registry.list("t"),
        lambda: registry.export_all(),
    ]
    h = Hostile(rng, actions)

    class Factory:
        def invalidate_configs(self, tenant_id, connector_id, changed):  # type: ignore[no-untyped-def]
            h.strike()

    registry.attach_factory(Factory())
    for name in names:
        registry.create("t", "c", {"name": name})

    def T(value: str) -> str:
        return h.text(value)

    def doc() -> dict[object, object]:
        document = h.mapping(1, keys=[])
        document["name"] = T(rng.choice(names + ["d"]))
        if rng.random() < 0.3:
            document["default"] = rng.random() < 0.5
        if rng.random() < 0.3:
            document["exposed_via"] = h.value(2)
        if rng.random() < 0.3:
            document["config"] = h.mapping(2, keys=["token_value", "url"])
        if rng.random() < 0.2:
            document["auth_schemes"] = {T("oauth"): h.mapping(2)}
        return document

    steps = [
        lambda: registry.create(T("t"), T("c"), doc()),
        lambda: registry.update(T("t"), T("c"), T(rng.choice(names)), doc()),
        lambda: registry.set_default(T("t"), T("c"), T(rng.choice(names))),
        lambda: registry.delete(T("t"), T("c"), T(rng.choice(names)), new_default=T(rng.choice(names))),
        lambda: registry.resolve(T("t"), T("c"), T(rng.choice(names)) if rng.random() < 0.5 else None),
        lambda: registry.get(T("t"), T("c"), T(rng.choice(names))),
        lambda: registry.list(T("t"), T("c") if rng.random() < 0.5 else None),
        lambda: registry.has_config(T("t"), T("c")),
        lambda: registry.list_tenants(),
        lambda: registry.export_all(),
        lambda: registry.init({T("t"): {T("c"): [doc(), doc()]}}),
        lambda: redact(h.value()),
        lambda: registry.resolve("t", "c", None) == registry.resolve("t", "c", None),
        lambda: repr(registry.resolve("t", "c", None)),
    ]

    def step() -> object:
        try:
            return choose(rng, steps)()
        finally:
            if rng.random() < 0.1:
                registry_consistent(registry)

    return step


# --- tenant_ledger --------------------------------------------------------------


@scenario
def tenant_ledger(rng: random.Random) -> Step:
    from quorbin_runtime import tenant_ledger as ledger
    from quorbin_runtime.config_registry import ConnectorConfigRegistry

    folder = tempfile.mkdtemp(prefix="qb-fuzz-ledger-")
    os.environ["QB_TENANTS_PATH"] = os.path.join(folder, "tenants.yaml")
    registry = ConnectorConfigRegistry()
    registry.create("t", "smtp", {"name": "mail"})
    connector = "fuzz_connector"
    try:
        ledger.declare_secret_shape(connector, required=["K"], formats={"K": "opaque_secret"})
    except Exception:
        pass
    actions = [
        lambda: ledger.upsert_tenant_secrets("t", connector, {"K": "v"}, config_name="mail"),
        lambda: ledger.clear_config_secrets("t", connector, "mail"),
        lambda: ledger.clear_tenant_connector_secrets("t", connector),
        lambda: ledger.existing_logical_secrets("t", connector, "mail"),
        lambda: ledger.save_tenants(registry),
        lambda: ledger.load_tenants(registry),
        lambda: ledger.undeclared_persisted_connectors(),
    ]
    h = Hostile(rng, actions)

    def T(value: str) -> str:
        return h.text(value)

    def secrets() -> dict[object, object]:
        result = h.mapping(1, keys=["K"])
        if rng.random() < 0.5:
            result[T("K")] = h.value(2)
        return result

    steps = [
        lambda: ledger.upsert_tenant_secrets(T("t"), T(connector), secrets(), config_name=T("mail")),
        lambda: ledger.upsert_tenant_secrets(T("t"), T("smtp"), secrets(), config_name=T(" mail ")),
        lambda: ledger.existing_logical_secrets(T("t"), T(connector), T("mail")),
        lambda: ledger.list_secret_logical_keys(T("t"), T(connector), T("mail")),
        lambda: ledger.clear_config_secrets(T("t"), T(connector), T("mail")),
        lambda: ledger.clear_tenant_connector_secrets(T("t"), T(connector)),
        lambda: ledger.validate_required_secrets(T(connector), secrets()),
        lambda: ledger.validate_secret_formats(T(connector), secrets()),
        lambda: ledger.require_declared_secret_shape(T(connector)),
        lambda: ledger.declare_secret_shape(
            T(connector), required=h.iterable([T("K")]), formats={T("K"): T("opaque_secret")},
            shared_env=h.iterable([(T("ENV_K"), T("K"))])),
        lambda: ledger.save_tenants(registry),
        lambda: ledger.load_tenants(registry),
        lambda: ledger.undeclared_persisted_connectors(),
    ]
    return lambda: choose(rng, steps)()


# --- log_scrubbing --------------------------------------------------------------


@scenario
def log_scrubbing(rng: random.Random) -> Step:
    from quorbin_runtime import log_scrubbing as scrub

    record = logging.LogRecord("fuzz", logging.INFO, __file__, 1, "msg %s", ("a",), None)
    holder: dict[str, logging.LogRecord] = {"record": record}
    actions = [
        lambda: holder["record"].__dict__.clear(),
        lambda: holder["record"].__dict__.update({"password": "p", "extra_k": {"token": "t"}}),
        lambda: setattr(holder["record"], "args", {"password": "x"}),
        lambda: scrub.set_log_connector_id(rng.choice([None, "c1", "mcp_x"])),
        lambda: scrub.sanitize_log_record(holder["record"]),
    ]
    h = Hostile(rng, actions)
    filters = [scrub.SanitizingLogFilter(), scrub.ConnectorIdLogFilter()]

    def fresh_record() -> logging.LogRecord:
        args: object = rng.choice([(h.value(),), (h.mapping(1, keys=["password"]),), ()])
        rec = logging.LogRecord("fuzz", logging.INFO, __file__, 1, "m %s", args, None)  # type: ignore[arg-type]
        for _ in range(rng.randrange(4)):
            try:
                rec.__dict__[h.text(rng.choice(["token", "extra_data", "api_key", "msg", "x"]))] = h.value()
            except Exception:
                pass
        holder["record"] = rec
        return rec

    steps = [
        lambda: scrub.sanitize_mapping(h.mapping(0, keys=["password", "nested"])),
        lambda: scrub.sanitize_value(h.text("token"), h.value()),
        lambda: scrub.is_sensitive_key(h.text(rng.choice(["Password", "x", "\u0130token"]))),
        lambda: scrub.sanitize_log_record(fresh_record()),
        lambda: choose(rng, [f.filter for f in filters])(fresh_record()),  # type: ignore[misc]
        lambda: scrub.connector_id_from_tool_name(h.text(rng.choice(["mcp_a_b", "x", ""]))),
        lambda: scrub.fhir_log_extra(h.text("trace"), mode=h.text("m"), connector_id=h.text("c")),
    ]
    return lambda: choose(rng, steps)()


# --- tenant_focus ---------------------------------------------------------------


@scenario
def tenant_focus(rng: random.Random) -> Step:
    from quorbin_runtime.tenant_focus import TenantFocusOverlay

    box: dict[str, TenantFocusOverlay] = {}
    actions = [
        lambda: box["overlay"].set_selected_tenant(rng.choice([None, "t", "u"])),
        lambda: box["overlay"].set_selected_config(rng.choice([None, "a"])),
        lambda: box["overlay"].set_env_pin(rng.choice([None, "t"])),
        lambda: box["overlay"].select_tenant("t"),
        lambda: box["overlay"].clear_config_if_missing("t"),
    ]
    h = Hostile(rng, actions)

    def T(value: str) -> str:
        return h.text(value)

    overlay = TenantFocusOverlay(
        store_has_tenant=h.callback(lambda: rng.random() < 0.8),
        config_coverage=h.callback(lambda: (h.iterable([T("c")]), h.iterable([T("d")]))),
        pin_locked=h.callback(lambda: rng.random() < 0.3),
        allowed_tenants=h.callback(lambda: rng.choice([None, {T("t"), T("u")}, set()])),
    )
    box["overlay"] = overlay
    steps = [
        lambda: overlay.select_tenant(T("t")),
        lambda: overlay.select_config(T("t"), T("a")),
        lambda: overlay.assert_tenant_allowed(T("t")),
        lambda: overlay.filter_allowed_tenants([T("t"), T("u"), T("v")]),
        lambda: overlay.effective_tenant_id(tenant_arg=T("t") if rng.random() < 0.5 else None,
                                            request_tenant_id=T("u") if rng.random() < 0.5 else None,
                                            resolve_from_request=h.callback(lambda: T("r"))),
        lambda: overlay.pinned_tenant_id_or_none(resolve_from_request=h.callback(lambda: T("r"))),
        lambda: overlay.effective_config_name(config_arg=T("a") if rng.random() < 0.5 else None),
        lambda: overlay.clear_config_if_missing(T("t")),
        lambda: overlay.set_selected_tenant(T("t")),
    ]
    return lambda: choose(rng, steps)()


# --- ingress --------------------------------------------------------------------


@scenario
def ingress(rng: random.Random) -> Step:
    from quorbin_runtime.base_connector import BaseConnector, SdkActionMeta
    from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments

    payload: dict[object, object] = {}
    actions = [lambda: payload.clear(), lambda: payload.update({"action": "other"})]
    h = Hostile(rng, actions)

    def normalise(arguments: dict[object, object]) -> None:
        h.strike()
        arguments[h.text("extra")] = h.value()

    class Connector(BaseConnector):
        @classmethod
        def sdk_action_metas(cls):  # type: ignore[no-untyped-def]
            h.strike()
            metas = {h.text("act"): SdkActionMeta(name="act", mcp_normalize=normalise)}
            return metas if rng.random() < 0.7 else type("Metas", (dict,), {})(metas)

    def filled() -> dict[object, object]:
        payload.clear()
        payload.update(h.mapping(0, keys=["action"]))
        return payload

    connector = Connector.__new__(Connector)
    steps = [
        lambda: normalize_mcp_tool_arguments(connector, h.text("act"), filled()),
        lambda: enforce_authoritative_action(filled(), h.text("act")),
    ]
    return lambda: choose(rng, steps)()


# --- requester_identity ---------------------------------------------------------


@scenario
def requester_identity(rng: random.Random) -> Step:
    from quorbin_runtime import requester_identity as ident

    claims: dict[object, object] = {}
    actions = [lambda: claims.clear(), lambda: claims.update({"sub": "x", "scopes": ["a"]})]
    h = Hostile(rng, actions)

    def hostile_claims() -> dict[object, object]:
        claims.clear()
        claims.update(h.mapping(0, keys=["sub", "tenant_id", "scope"]))
        if rng.random() < 0.5:
            claims["scopes"] = h.value(1)
        return claims

    steps = [
        lambda: ident.build_requester_identity(hostile_claims(), h.text("jwt")),
        lambda: hash(ident.build_requester_identity(hostile_claims(), "jwt")),
        lambda: ident.build_requester_identity(hostile_claims(), "jwt") == ident.build_requester_identity(
            hostile_claims(), "jwt"),
        lambda: repr(ident.build_requester_identity(hostile_claims(), "jwt")),
        lambda: ident.api_key_matches(h.text("k" * rng.randrange(3)), h.text("kk")),
        lambda: ident.verify_bearer_token_and_identity(
            h.text(rng.choice(["", "key", "a.b.c"])), api_key=h.text("key"), jwt_secret=h.text("s" * 32),
            api_key_scopes_env=h.text("QB_FUZZ_SCOPES"), api_key_auth_type=h.text("api_key")),
    ]
    return lambda: choose(rng, steps)()


# --- egress_safety and rest -----------------------------------------------------


@scenario
def egress_safety(rng: random.Random) -> Step:
    from quorbin_runtime import egress_safety as egress

    h = Hostile(rng, [lambda: os.environ.__setitem__("QB_REST_ALLOWED_HOSTS", rng.choice(["", "a.example"]))])

    class Address(ipaddress.IPv6Address):
        @property
        def ipv4_mapped(self):  # type: ignore[no-untyped-def]
            h.strike()
            return rng.choice([None, ipaddress.IPv4Address("10.0.0.1"), ipaddress.IPv4Address("100.64.0.1")])

        @property
        def sixtofour(self):  # type: ignore[no-untyped-def]
            h.strike()
            return rng.choice([None, ipaddress.IPv4Address("127.0.0.1"), ipaddress.IPv4Address("8.8.8.8")])

    steps = [
        lambda: egress.sanitize_url_for_log(h.text(rng.choice(["http://u:p@h:1/p?q#f", "x", "http://[::1]/"]))),
        lambda: egress.is_blocked_ip(Address("::ffff:1.2.3.4")),
        lambda: egress._is_blocked_ip_literal(h.text(rng.choice(["10.0.0.1", "::1", "x", "100.64.0.1"]))),
        lambda: egress.load_rest_allowed_hosts(),
    ]
    return lambda: choose(rng, steps)()


@scenario
def rest_encoding(rng: random.Random) -> Step:
    from quorbin_runtime import rest

    box: dict[str, object] = {"value": []}
    actions = [lambda: box["value"].clear() if hasattr(box["value"], "clear") else None]  # type: ignore[attr-defined]
    h = Hostile(rng, actions)

    def value() -> object:
        kind = rng.randrange(3)
        if kind == 0:
            box["value"] = [h.scalar() for _ in range(rng.randrange(4))]
        elif kind == 1:
            box["value"] = h.mapping(0, keys=["a"])
        else:
            box["value"] = h.scalar()
        return box["value"]

    def encode() -> object:
        return rest.encode_param_value(
            value(), style=rng.choice([None, "form", "simple", "label", "matrix", "deepObject", h.text("form")]),
            explode=rng.choice([None, True, False]), location=rng.choice(["query", "path", "header", h.text("path")]))

    return encode


# --- auth providers and the callback listener's records -------------------------


@scenario
def auth_providers(rng: random.Random) -> Step:
    from quorbin_runtime.auth.urlkey_query import UrlkeyQueryAuthProvider
    from quorbin_runtime.secrets.base import SecretProvider

    h = Hostile(rng, [])

    class Secrets(SecretProvider):
        def get_secret(self, key: str) -> str | None:
            h.strike()
            return rng.choice([None, "", h.text("secret"), h.stringly()])  # type: ignore[return-value]

    box: dict[str, UrlkeyQueryAuthProvider] = {}
    h.actions.append(lambda: asyncio.run(box["provider"].refresh()))
    box["provider"] = UrlkeyQueryAuthProvider(secret_provider=Secrets(), secret_key=h.text("K"), name=h.text("key"))

    from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider

    class Accounts(SecretProvider):
        def get_secret(self, key: str) -> str | None:
            h.strike()
            return rng.choice([None, "", "{}", "[]", '{"type": "service_account"}', h.text('{"client_email": 1}'),
                               '{"type": "service_account", "private_key": "x", "client_email": "a@b"}'])

    robot = RobotAccountAuthProvider(secret_provider=Accounts(), sa_json_secret=h.text("SA"),
                                     scopes=[h.text("scope")] if rng.random() < 0.5 else None)
    h.actions.append(lambda: asyncio.run(robot.get_client_credentials()))

    async def calls() -> None:
        provider = box["provider"]
        for call in (provider.get_headers, provider.get_query_params, provider.refresh, robot.get_client_credentials):
            try:
                await call()
            except Exception:
                pass

    return lambda: asyncio.run(calls())


@scenario
def callback_records(rng: random.Random) -> Step:
    from quorbin_runtime.mcp_client.callback_listener import AuthorizationCallback, LoopbackRedirectBinding

    h = Hostile(rng, [lambda: gc.collect(0)])

    def T() -> str | None:
        return h.text(rng.choice(["c", "", "s"])) if rng.random() < 0.8 else None

    steps = [
        lambda: AuthorizationCallback(T(), T(), T(), T()) == AuthorizationCallback(T(), T(), T(), T()),
        lambda: hash(AuthorizationCallback(T(), T(), T(), T())),
        lambda: repr(AuthorizationCallback(T(), T(), T(), T())),
        lambda: hash(LoopbackRedirectBinding(h.text("http://127.0.0.1:1/cb"), h.text("127.0.0.1"), 1, h.text("/cb"))),
    ]
    return lambda: choose(rng, steps)()


# --- cloud secret providers ---------------------------------------------------


@scenario
def cloud_secrets(rng: random.Random) -> Step:
    import json
    import types

    import boto3
    import google.cloud.secretmanager as secretmanager
    import hvac

    from quorbin_runtime.secrets.amzn import AmznSecretsManagerProvider
    from quorbin_runtime.secrets.goog import GoogSecretManagerProvider
    from quorbin_runtime.secrets.vault import HashiCorpVaultProvider

    box: dict[str, object] = {}
    h = Hostile(rng, [])

    def payload_text() -> str:
        return rng.choice(['{"K": "v", "N": null}', '{"K": 1}', "[1]", "not json", '{"K": {"x": "y"}}', "{}"])

    def bundle() -> object:
        return rng.choice([h.mapping(0, keys=["K"]), {"K": h.text("v")}, [1], None])

    class Amzn:
        def get_secret_value(self, **kwargs: object) -> object:
            h.strike()
            return rng.choice([{"SecretString": payload_text()}, {"SecretString": h.text(payload_text())}, {}])

    class Vault:
        def __init__(self, **kwargs: object) -> None:
            self.secrets = types.SimpleNamespace(kv=types.SimpleNamespace(v2=self))

        def is_authenticated(self) -> object:
            h.strike()
            return h.truthy() if rng.random() < 0.3 else True

        def read_secret_version(self, **kwargs: object) -> object:
            h.strike()
            return {"data": {"data": bundle()}}

    class Goog:
        def access_secret_version(self, **kwargs: object) -> object:
            h.strike()
            data = payload_text().encode()
            return types.SimpleNamespace(payload=types.SimpleNamespace(data=data))

    boto3.client = lambda *args, **kwargs: Amzn()  # type: ignore[assignment]
    hvac.Client = Vault  # type: ignore[misc,assignment]
    secretmanager.SecretManagerServiceClient = Goog  # type: ignore[misc,assignment]

    makers = [
        lambda: AmznSecretsManagerProvider(h.text("name"), h.text("eu-west-1")),
        lambda: HashiCorpVaultProvider(h.text("path"), token=h.text("t"), mount_point=h.text("secret")),
        lambda: GoogSecretManagerProvider(h.text("p"), h.text("s"), h.text("latest")),
    ]

    def make() -> object:
        box["provider"] = rng.choice(makers)()
        return box["provider"]

    h.actions.extend([make, lambda: box["provider"].get_secret("K")])  # type: ignore[attr-defined]
    steps = [make, lambda: box["provider"].get_secret(h.text("K")) if "provider" in box else make(),
             lambda: box["provider"].get_secret(h.key("K")) if "provider" in box else make(),
             lambda: json.dumps(box.get("provider").__dict__, default=str) if "provider" in box else None]
    return lambda: choose(rng, steps)()


# --- resilience -----------------------------------------------------------------


@scenario
def resilience(rng: random.Random) -> Step:
    import httpx

    from quorbin_runtime.resilience import with_resilience

    box: dict[str, object] = {}
    h = Hostile(rng, [])

    class State:
        def __init__(self) -> None:
            self.name = h.text(rng.choice(["closed", "open", "half-open"]))

        def before_call(self, fn, *args, **kwargs):  # type: ignore[no-untyped-def]
            h.strike()
            if rng.random() < 0.1:
                raise RuntimeError("breaker open")

        def _handle_error(self, exc, reraise=True):  # type: ignore[no-untyped-def]
            h.strike()
            if reraise:
                raise exc

        def _handle_success(self):  # type: ignore[no-untyped-def]
            h.strike()
            box["breaker"].state = State()  # type: ignore[attr-defined]

    class Listener:
        def before_call(self, cb, fn, *args, **kwargs):  # type: ignore[no-untyped-def]
            h.strike()

    class Breaker:
        def __init__(self) -> None:
            self.state = State()
            self.listeners = [Listener()] if rng.random() < 0.7 else h.iterable([Listener()])

    errors = [ConnectionError("reset"), httpx.ConnectError("refused"), ValueError("bad"), RuntimeError("x")]

    async def action(*args: object, **kwargs: object) -> object:
        h.strike()
        await asyncio.sleep(0)
        if rng.random() < 0.4:
            raise rng.choice(errors)
        return h.value()

    def decorated() -> object:
        box["breaker"] = Breaker()
        return with_resilience(box["breaker"], max_attempts=rng.randrange(1, 4), base_wait=0.0, max_wait=0.0,
                               connector_id=h.text("crm"), action=h.text("fetch"))(action)

    wrapped = decorated()
    h.actions.extend([lambda: setattr(box["breaker"], "state", State()),
                      lambda: box["breaker"].listeners.clear() if isinstance(box["breaker"].listeners, list) else 0])

    async def calls() -> None:
        tasks = [asyncio.ensure_future(wrapped(h.value(), key=h.text("v"))) for _ in range(rng.randrange(1, 4))]
        if rng.random() < 0.3:
            await asyncio.sleep(0)
            rng.choice(tasks).cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        # Started and dropped half-way.
        coroutine = wrapped()
        try:
            coroutine.send(None)
        except BaseException:
            pass
        del coroutine

    return lambda: asyncio.run(calls())


# --- pace_limit -----------------------------------------------------------------


@scenario
def pace_limit(rng: random.Random) -> Step:
    from quorbin_runtime import pace_limit as pace

    limiter = pace.InMemoryPaceLimiter(max_requests=3, window_seconds=60, max_tracked_keys=4, key_ttl_seconds=1)
    bucket = pace.TokenBucket(5.0, 1000.0)
    h = Hostile(rng, [])
    keys = ["a", "b", "c", "d", "e", "f"]
    h.actions.extend([
        lambda: limiter.consume(rng.choice(keys)),
        lambda: limiter.tracked_key_count(),
        lambda: setattr(bucket, "tokens", rng.choice([0.0, 5.0, -1.0])),
        lambda: setattr(bucket, "capacity", rng.choice([1.0, 5.0])),
    ])

    async def acquiring() -> None:
        tasks = [asyncio.ensure_future(bucket.acquire(rng.choice([1, 2, 5]))) for _ in range(rng.randrange(1, 4))]
        await asyncio.sleep(0)
        if rng.random() < 0.5:
            rng.choice(tasks).cancel()
        # An amount above the capacity waits for ever, as it may.
        await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 0.05)

    steps = [
        lambda: limiter.consume(h.text(rng.choice(keys))),
        lambda: limiter.consume(h.text(rng.choice(keys))) == pace.PaceLimitResult(True),
        lambda: hash(limiter.consume(rng.choice(keys))),
        lambda: pace.identity_pace_limit_key(h.text("p") if rng.random() < 0.7 else None, fallback=h.text("f")),
        lambda: asyncio.run(acquiring()),
    ]

    def step() -> object:
        # The credential fingerprint is a deliberately slow key derivation.
        if rng.random() < 0.01:
            return pace.fingerprint_pace_limit_credential(h.text("token"), salt=b"salt")
        return choose(rng, steps)()

    return step


# --- mcp_client.grant_manager ----------------------------------------------------


@scenario
def grant_manager(rng: random.Random) -> Step:
    from quorbin_runtime.mcp_client import grant_manager as gm
    from quorbin_runtime.mcp_client.config import McpAuthSettings, McpClientConfig, McpTokenSettings
    from quorbin_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult
    from quorbin_runtime.mcp_client.oauth_flow import OAuthTokenSet
    from quorbin_runtime.mcp_client.storage import ClientRegistration
    from quorbin_runtime.mcp_client.token_storage import MemoryTokenStore, stored_from_oauth_response

    server, issuer = "https://mcp.example/mcp", "https://auth.example"
    box: dict[str, object] = {}
    h = Hostile(rng, [])

    def stored() -> object:
        return stored_from_oauth_response(
            user_id="alice", mcp_server_url=server, issuer=issuer, access_token=h.text("access"),
            token_type=h.text("Bearer"), expires_in=rng.choice([None, 10, 3600, -5]),
            refresh_token=rng.choice([None, h.text("refresh")]), scope=h.value(1))

    class Store(MemoryTokenStore):
        def get(self, key):  # type: ignore[no-untyped-def]
            h.strike()
            return super().get(key) if rng.random() < 0.7 else rng.choice([None, stored()])

        def save(self, tokens):  # type: ignore[no-untyped-def]
            h.strike()
            super().save(tokens)

        def delete(self, key):  # type: ignore[no-untyped-def]
            h.strike()
            super().delete(key)

    async def reauthorize() -> object:
        h.strike()
        if rng.random() < 0.2:
            await box["manager"].get_bearer_token()  # type: ignore[attr-defined]
        return OAuthTokenSet(access_token=h.text("new"), expires_in=rng.choice([None, 3600]),
                             refresh_token=rng.choice([None, "r"]), scope=h.value(1))

    config = McpClientConfig(canonical_server_url=server,
                             auth=McpAuthSettings(token=McpTokenSettings(refresh_lead_seconds=60.0)))
    discovery = DiscoveryResult(issuer=issuer, authorization_server=AuthorizationServerMetadata(
        issuer=issuer, authorization_endpoint=f"{issuer}/authorize", token_endpoint="http://127.0.0.1:9/token"))
    manager = gm.GrantManager(config, user_id=h.text("alice"), token_store=Store(), discovery=discovery,
                              registration=ClientRegistration("client-1"), reauthorize=reauthorize)
    box["manager"] = manager
    h.actions.extend([manager.discard_tokens, lambda: manager.save_tokens(stored()), manager.load_stored])

    async def bearer() -> None:
        tasks = [asyncio.ensure_future(manager.get_bearer_token(force_refresh=rng.random() < 0.3))
                 for _ in range(rng.randrange(1, 3))]
        # A callback that awaits the manager's own lock waits for ever, as
        # it would with any asyncio lock: bounded, then cancelled.
        await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 0.2)

    steps = [
        lambda: asyncio.run(bearer()),
        lambda: asyncio.run(manager.handle_mcp_response(rng.choice([200, 401, 403]), rng.choice(
            [None, h.text('Bearer error="invalid_token"'), 'Bearer scope="a b"', "Basic", h.text("")]))),
        lambda: manager.validate_access_token_audience(h.text(rng.choice(["a.b.c", "x", "eyJhbGciOiJub25lIn0.e30."]))),
        lambda: manager.persist_oauth_token_set(
            OAuthTokenSet(access_token=h.text("a"), expires_in=1, refresh_token=None, scope=h.value(1)),
            issuer=h.text(issuer)),
        lambda: manager.save_tokens(stored()),
        manager.load_stored,
        manager.discard_tokens,
        lambda: manager.partition_key,
    ]
    return lambda: choose(rng, steps)()


# --- the runner -----------------------------------------------------------------


def run(name: str, seconds: float, seed: int) -> int:
    rng = random.Random(seed)
    step = SCENARIOS[name](rng)
    # A second thread drives the same objects through the same steps.
    stop = time.monotonic() + seconds
    lock = threading.Lock()
    failures: list[BaseException] = []
    counts = [0]
    errors: dict[str, int] = {}

    def drive() -> None:
        while time.monotonic() < stop and not failures:
            try:
                step()
            except (SystemError, AssertionError) as error:
                failures.append(error)
            except Exception as error:
                with lock:
                    label = f"{type(error).__name__}: {str(error)[:60]}"
                    errors[label] = errors.get(label, 0) + 1
            with lock:
                counts[0] += 1

    other = threading.Thread(target=drive, daemon=True)
    other.start()
    drive()
    other.join()
    if failures:
        raise failures[0]
    if VERBOSE:
        for label, count in sorted(errors.items(), key=lambda item: -item[1])[:8]:
            print(f"    {count:6d} {label}")
    return counts[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0, help="per scenario")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--verbose", action="store_true", help="list the errors raised to the caller")
    options = parser.parse_args()
    global VERBOSE
    VERBOSE = options.verbose
    logging.disable(logging.CRITICAL)
    sys.setrecursionlimit(400)
    for name in options.only or list(SCENARIOS):
        # Said first, so a crash names its scenario and the seed that repeats it.
        print(f"adversarial {name}: seed {options.seed} ...", file=sys.stderr, flush=True)
        started = time.monotonic()
        executions = run(name, options.seconds, options.seed)
        print(f"adversarial {name}: {executions} executions in {time.monotonic() - started:.1f} s, "
              f"seed {options.seed}, no finding", flush=True)


if __name__ == "__main__":
    main()
