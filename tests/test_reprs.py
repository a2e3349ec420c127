"""What the runtime's objects show in repr() and str(): their settings and sizes, never a secret.

The cloud secret providers and a robot account with built credentials are shown beside their
peers' fixtures, in test_cloud_secrets.py and test_auth_providers.py.
"""

from __future__ import annotations

import asyncio
import re
import threading

import pytest

from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider
from quorbin_runtime.auth.urlkey_query import UrlkeyQueryAuthProvider
from quorbin_runtime.config_registry import ConfigRecord, ConnectorConfigRegistry, redact
from quorbin_runtime.mcp_client.callback_listener import AuthorizationCallback, LoopbackRedirectBinding
from quorbin_runtime.pace_limit import InMemoryPaceLimiter, TokenBucket
from quorbin_runtime.rest import RestConnector
from quorbin_runtime.secrets import OverlaySecretProvider
from quorbin_runtime.tenant_focus import TenantFocusOverlay

SECRET = "s3cr3t-hunter2"
MASK = "\u2022" * 8


def overlay_store(**values: str) -> OverlaySecretProvider:
    store = OverlaySecretProvider()
    store.set_many(values)
    return store


class InvoiceConnector(RestConnector):
    connector_id = "billing"
    default_base_url = f"https://svc:{SECRET}@api.example.test:8443/v2/?api_key={SECRET}#{SECRET}"


def record_with_secrets() -> ConfigRecord:
    raw = {"name": "prod", "password": SECRET, "config": {"client_secret_value": SECRET, "region": "eu"},
           "auth": {"token_value": SECRET}}
    return ConfigRecord("acme", "stripe", "prod", True, raw, ["mcp"])


def registry_with_secrets() -> ConnectorConfigRegistry:
    registry = ConnectorConfigRegistry()
    registry.create("acme", "stripe", {"name": "prod", "password": SECRET})
    registry.create("acme", "stripe", {"name": "test", "config": {"api_key_value": SECRET}})
    registry.create("globex", "slack", {"name": "main"})
    return registry


def urlkey_with_cached_key() -> UrlkeyQueryAuthProvider:
    provider = UrlkeyQueryAuthProvider(secret_provider=overlay_store(billing_key=SECRET), secret_key="billing_key",
                                       name="api_key")
    assert asyncio.run(provider.get_query_params()) == {"api_key": SECRET}
    return provider


def robot_account() -> RobotAccountAuthProvider:
    return RobotAccountAuthProvider(secret_provider=overlay_store(sa=f'{{"private_key": "{SECRET}"}}'),
                                    sa_json_secret="sa", scopes=["https://www.googleapis.com/auth/drive.readonly"])


def connector_with_secrets() -> InvoiceConnector:
    return InvoiceConnector(auth_provider=urlkey_with_cached_key(), tenant_id="acme", config_name="prod",
                            config={"password": SECRET})


def callback_with_code() -> AuthorizationCallback:
    return AuthorizationCallback(code=SECRET, state="state-1", error=None, error_description=None)


# Objects that hold a secret (or can reach one), and what their repr says instead.
HOLDERS = [
    pytest.param(record_with_secrets,
                 r"ConfigRecord\(tenant_id='acme', connector_id='stripe', name='prod', default=True, "
                 rf"raw=\{{'name': 'prod', 'password': '{MASK}', 'config': \{{'client_secret_value': '{MASK}', "
                 rf"'region': 'eu'\}}, 'auth': \{{'token_value': '{MASK}'\}}\}}, exposed_via=\['mcp'\]\)",
                 id="config-record"),
    pytest.param(registry_with_secrets, r"ConnectorConfigRegistry\(tenants=2, configs=3\)", id="registry"),
    pytest.param(urlkey_with_cached_key,
                 r"UrlkeyQueryAuthProvider\(name='api_key', secret_key='billing_key', "
                 r"secret_provider=OverlaySecretProvider, cached=True\)",
                 id="urlkey-query"),
    pytest.param(robot_account,
                 r"RobotAccountAuthProvider\(sa_json_secret='sa', "
                 r"scopes=\['https://www.googleapis.com/auth/drive.readonly'\], "
                 r"secret_provider=OverlaySecretProvider, cached=False\)",
                 id="robot-account"),
    pytest.param(connector_with_secrets,
                 r"InvoiceConnector\(connector_id='billing', base_url='https://api.example.test:8443/v2/', "
                 r"auth_provider=UrlkeyQueryAuthProvider, tenant_id='acme', config_name='prod'\)",
                 id="rest-connector"),
    pytest.param(callback_with_code,
                 r"AuthorizationCallback\(code=<hidden>, state='state-1', error=None, error_description=None\)",
                 id="authorization-callback"),
    pytest.param(lambda: overlay_store(key=SECRET), r"<quorbin_runtime\.secrets\.OverlaySecretProvider object at .*>",
                 id="overlay-secret-store"),
]


@pytest.mark.parametrize(("build", "shape"), HOLDERS)
def test_a_holder_of_secrets_shows_what_it_holds_and_never_the_secret(build, shape):
    holder = build()
    for shown in (repr(holder), str(holder)):
        assert SECRET not in shown
        assert re.fullmatch(shape, shown), shown


def test_a_record_shows_its_document_as_redact_does_and_keeps_it_whole():
    record = record_with_secrets()
    assert f"raw={redact(record.raw)!r}, " in repr(record)
    assert record.raw["password"] == SECRET and record.raw["auth"] == {"token_value": SECRET}


@pytest.mark.parametrize(("callback", "shown"), [
    (AuthorizationCallback(None, "s", "access_denied", "the user said no"),
     "AuthorizationCallback(code=None, state='s', error='access_denied', error_description='the user said no')"),
    (AuthorizationCallback("", None, None, None),
     "AuthorizationCallback(code=<hidden>, state=None, error=None, error_description=None)"),
    (LoopbackRedirectBinding("http://127.0.0.1:5/cb", "127.0.0.1", 5, "/cb"),
     "LoopbackRedirectBinding(redirect_uri='http://127.0.0.1:5/cb', host='127.0.0.1', port=5, path='/cb')"),
])
def test_listener_records_show_every_field_but_the_code(callback, shown):
    assert repr(callback) == shown


# --- The stateful objects: sizes and settings -------------------------------------------------


def used_bucket() -> TokenBucket:
    bucket = TokenBucket(100, 0.5)
    asyncio.run(bucket.acquire(3))
    return bucket


def limiter_with_two_keys() -> InMemoryPaceLimiter:
    limiter = InMemoryPaceLimiter(max_requests=5, window_seconds=60, max_tracked_keys=50, key_ttl_seconds=120)
    for key in ("principal:0123456789abcdef", "addr:127.0.0.1", "addr:127.0.0.1"):
        limiter.consume(key)
    return limiter


def overlay_with_selection() -> TenantFocusOverlay:
    overlay = TenantFocusOverlay(store_has_tenant=lambda tenant: True, config_coverage=lambda tenant, name: ([], []))
    overlay.set_selected_tenant("acme")
    overlay.set_env_pin("pinned")
    return overlay


class BareConnector(RestConnector):
    pass


STATEFUL = [
    pytest.param(used_bucket, r"TokenBucket\(capacity=100\.0, refill_rate=0\.5, tokens=97\.\d+\)", id="token-bucket"),
    pytest.param(lambda: TokenBucket(float("inf"), float("inf")),
                 r"TokenBucket\(capacity=inf, refill_rate=inf, tokens=inf\)", id="unbounded-bucket"),
    pytest.param(limiter_with_two_keys,
                 r"InMemoryPaceLimiter\(max_requests=5, window_seconds=60\.0, max_tracked_keys=50, "
                 r"key_ttl_seconds=120\.0, tracked_keys=2\)",
                 id="limiter"),
    pytest.param(ConnectorConfigRegistry, r"ConnectorConfigRegistry\(tenants=0, configs=0\)", id="empty-registry"),
    pytest.param(overlay_with_selection,
                 r"TenantFocusOverlay\(selected_tenant_id='acme', selected_config_name=None, env_pin='pinned'\)",
                 id="overlay"),
    pytest.param(BareConnector,
                 r"BareConnector\(connector_id=None, base_url=None, auth_provider=None, tenant_id=None, "
                 r"config_name=None\)",
                 id="connector-without-base-url"),
    pytest.param(lambda: BareConnector(base_url="http://127.0.0.1:8080/api///"),
                 r"BareConnector\(connector_id=None, base_url='http://127.0.0.1:8080/api', auth_provider=None, "
                 r"tenant_id=None, config_name=None\)",
                 id="connector-with-override"),
]


@pytest.mark.parametrize(("build", "shape"), STATEFUL)
def test_a_stateful_object_shows_its_sizes_and_settings(build, shape):
    shown = repr(build())
    assert re.fullmatch(shape, shown), shown


def test_the_repr_reads_the_level_without_refilling_the_bucket():
    bucket = TokenBucket(10, 1000)
    bucket.tokens = 2.5
    assert repr(bucket) == "TokenBucket(capacity=10.0, refill_rate=1000.0, tokens=2.5)"
    assert bucket.tokens == 2.5


@pytest.mark.parametrize("cls", [TokenBucket, ConnectorConfigRegistry, TenantFocusOverlay])
def test_a_subclass_is_shown_by_its_own_name(cls):
    subclass = type("Custom" + cls.__name__, (cls,), {})
    arguments = {
        TokenBucket: lambda: subclass(1, 1),
        ConnectorConfigRegistry: lambda: subclass(),
        TenantFocusOverlay: lambda: subclass(store_has_tenant=bool, config_coverage=bool),
    }
    assert repr(arguments[cls]()).startswith(f"Custom{cls.__name__}(")


# --- Hostile callers ---------------------------------------------------------------------------


class Reentrant(str):
    """A text whose repr runs the caller's code first."""

    action = staticmethod(lambda: None)

    def __repr__(self):
        type(self).action()
        return str.__repr__(self)


def reentrant(text: str, action) -> Reentrant:
    return type("Reentrant", (Reentrant,), {"action": staticmethod(action)})(text)


def test_a_record_whose_field_changes_the_record_during_its_repr():
    record = record_with_secrets()

    def rewrite():
        record.raw = {"password": "another " + SECRET}
        record.exposed_via = ["changed"]
        record.tenant_id = "other"

    record.tenant_id = reentrant("acme", rewrite)
    shown = repr(record)
    assert SECRET not in shown and shown.startswith("ConfigRecord(tenant_id='acme'")
    assert repr(record).startswith("ConfigRecord(tenant_id='other'")


def test_objects_that_reach_themselves_during_their_repr_show_a_marker():
    record = record_with_secrets()
    record.raw = {"name": "prod", "self": record, "password": SECRET}
    assert repr(record).count("ConfigRecord(...)") == 1 and SECRET not in repr(record)

    overlay = overlay_with_selection()
    overlay.set_selected_tenant(reentrant("acme", lambda: seen.append(repr(overlay))))
    seen: list[str] = []
    assert repr(overlay).startswith("TenantFocusOverlay(selected_tenant_id='acme'")
    assert seen == ["TenantFocusOverlay(...)"]

    provider = UrlkeyQueryAuthProvider(secret_provider=overlay_store(), secret_key="k", name="api_key")
    provider._secret_key = reentrant("k", lambda: seen.append(repr(provider)))
    assert repr(provider).startswith("UrlkeyQueryAuthProvider(name='api_key', secret_key='k'")
    assert seen[-1] == "UrlkeyQueryAuthProvider(...)"

    class SelfNaming(RestConnector):
        @property
        def connector_id(self):
            seen.append(repr(self))
            return "self-naming"

    assert repr(SelfNaming()).startswith("SelfNaming(connector_id='self-naming'")
    assert seen[-1] == "SelfNaming(...)"


def deep_document(levels):
    document = {"password": SECRET}
    for _ in range(levels):
        document = {"config": document}
    return document


def self_containing_document():
    document = {"password": SECRET}
    document["self"] = document
    return document


@pytest.mark.parametrize("raw", [deep_document(250), self_containing_document()], ids=["deep", "cycle"])
def test_a_record_whose_document_redaction_refuses_names_the_refusal(raw):
    record = record_with_secrets()
    record.raw = raw
    shown = repr(record)
    assert SECRET not in shown
    assert "raw=<config document nests deeper than 200 levels>, exposed_via=['mcp'])" in shown


def test_a_connector_repr_passes_errors_other_than_a_missing_base_url():
    class Broken(RestConnector):
        def resolve_base_url(self):
            raise KeyError("broken")

    with pytest.raises(KeyError):
        repr(Broken())
    half_built = RestConnector.__new__(RestConnector)
    assert repr(half_built).startswith("RestConnector(connector_id=None, base_url=None, auth_provider=None")


def test_the_registry_repr_waits_for_a_writer_of_another_thread_as_readers_do():
    registry = ConnectorConfigRegistry()
    inside, release = threading.Event(), threading.Event()
    shown_inside: list[str] = []

    class Factory:
        def invalidate_configs(self, tenant_id, connector_id, names):
            shown_inside.append(repr(registry))  # the writer's own thread holds the lock already
            if tenant_id == "slow":
                inside.set()
                assert release.wait(10)

    registry.attach_factory(Factory())
    registry.create("acme", "stripe", {"name": "prod"})
    writer = threading.Thread(target=registry.create, args=("slow", "stripe", {"name": "prod"}))
    writer.start()
    assert inside.wait(10)
    shown: list[str] = []
    reader = threading.Thread(target=lambda: shown.append(repr(registry)))
    reader.start()
    reader.join(0.2)
    assert reader.is_alive() and shown == []  # waiting, with the interpreter free for the writer
    release.set()
    writer.join(10)
    reader.join(10)
    assert shown == ["ConnectorConfigRegistry(tenants=2, configs=2)"]
    assert shown_inside == ["ConnectorConfigRegistry(tenants=1, configs=1)",
                            "ConnectorConfigRegistry(tenants=2, configs=2)"]


def test_the_limiter_repr_runs_beside_consuming_threads():
    limiter = InMemoryPaceLimiter(max_requests=1000, window_seconds=60, max_tracked_keys=64)
    stop = threading.Event()

    def consume(offset):
        index = 0
        while not stop.is_set() and index < 20000:
            limiter.consume(f"addr:{offset}-{index % 200}")
            index += 1

    workers = [threading.Thread(target=consume, args=(n,)) for n in range(3)]
    for worker in workers:
        worker.start()
    try:
        for _ in range(200):
            tracked = int(re.fullmatch(r".*tracked_keys=(\d+)\)", repr(limiter)).group(1))
            assert 0 <= tracked <= 64
    finally:
        stop.set()
        for worker in workers:
            worker.join(10)
