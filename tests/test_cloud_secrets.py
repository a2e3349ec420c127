"""The cloud secret providers, each against a real client and a peer that speaks its service:
moto for Secrets Manager, a loopback Vault server for hvac, a loopback gRPC server for Secret Manager."""

from __future__ import annotations

import json
import re
import socket
import subprocess
import sys
import textwrap
from concurrent import futures
from urllib.parse import urlsplit

import boto3
import botocore.exceptions
import grpc
import hvac
import pytest
import requests
from google.api_core import exceptions as google_exceptions
from google.auth.credentials import AnonymousCredentials
from google.auth.exceptions import DefaultCredentialsError
from google.cloud import secretmanager
from google.cloud.secretmanager_v1.services.secret_manager_service.transports import (
    SecretManagerServiceGrpcTransport,
)
from google.cloud.secretmanager_v1.types import AccessSecretVersionRequest, AccessSecretVersionResponse
from loopback import JsonHandler
from moto import mock_aws

from quorbin_runtime.secrets import SecretProvider
from quorbin_runtime.secrets.amzn import AmznSecretsManagerProvider
from quorbin_runtime.secrets.base import SecretNotFoundError, SecretProviderError
from quorbin_runtime.secrets.goog import GoogSecretManagerProvider
from quorbin_runtime.secrets.vault import HashiCorpVaultProvider

BUNDLE = {"api_key": "k-123", "nothing": None, "port": 8443, "empty": "", "flag": True, "nested": {"a": 1}}


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def assert_bundle_lookups(provider):
    assert provider.get_secret("api_key") == "k-123"
    assert provider.get_secret("nothing") is None
    assert provider.get_secret("empty") == ""
    for key, found in (("port", "int"), ("flag", "bool"), ("nested", "dict")):
        with pytest.raises(TypeError) as raised:
            provider.get_secret(key)
        assert "str" in str(raised.value) and found in str(raised.value)
        assert not isinstance(raised.value, SecretNotFoundError)
    with pytest.raises(SecretNotFoundError) as missing:
        provider.get_secret("absent")
    assert missing.value.args == ("absent",)
    assert missing.value.__cause__ is None
    assert isinstance(missing.value.__context__, KeyError)


# --- Amazon Web Services Secrets Manager, through boto3 against moto -----------------------


@pytest.fixture
def aws(monkeypatch, tmp_path):
    for name, value in {
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_SESSION_TOKEN": "testing",
        "AWS_CONFIG_FILE": str(tmp_path / "aws-config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "aws-credentials"),
        "AWS_EC2_METADATA_DISABLED": "true",
    }.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("AWS_DEFAULT_REGION", raising=False)
    monkeypatch.delenv("AWS_ENDPOINT_URL", raising=False)
    monkeypatch.delenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", raising=False)


@pytest.fixture
def secretsmanager(aws):
    with mock_aws():
        yield boto3.client("secretsmanager", region_name="us-east-1")


def test_amzn_provider_is_a_secret_provider():
    assert issubclass(AmznSecretsManagerProvider, SecretProvider)
    assert not AmznSecretsManagerProvider.__abstractmethods__


def test_amzn_reads_the_bundle_once_and_answers_from_memory(secretsmanager):
    secretsmanager.create_secret(Name="connectors/prod", SecretString=json.dumps(BUNDLE))
    provider = AmznSecretsManagerProvider("connectors/prod")
    secretsmanager.put_secret_value(SecretId="connectors/prod", SecretString=json.dumps({"api_key": "rotated"}))
    assert_bundle_lookups(provider)


def test_amzn_reads_the_named_region(secretsmanager):
    boto3.client("secretsmanager", region_name="eu-west-1").create_secret(
        Name="regional", SecretString='{"where": "eu"}')
    assert AmznSecretsManagerProvider(secret_name="regional", region="eu-west-1").get_secret("where") == "eu"
    with pytest.raises(SecretNotFoundError):
        AmznSecretsManagerProvider("regional")  # the default region is us-east-1


def test_amzn_missing_secret_is_not_found_with_the_client_error_as_cause(secretsmanager):
    with pytest.raises(SecretNotFoundError) as raised:
        AmznSecretsManagerProvider("no/such/secret")
    assert raised.value.args == ("no/such/secret",)
    assert isinstance(raised.value.__cause__, botocore.exceptions.ClientError)
    assert raised.value.__cause__.response["Error"]["Code"] == "ResourceNotFoundException"


def test_amzn_other_service_errors_name_the_code_and_the_secret(secretsmanager):
    secretsmanager.create_secret(Name="retired", SecretString="{}")
    secretsmanager.delete_secret(SecretId="retired", RecoveryWindowInDays=7)
    with pytest.raises(SecretProviderError) as raised:
        AmznSecretsManagerProvider("retired")
    assert str(raised.value) == "AMZN Secrets Manager error (InvalidRequestException): retired"
    assert isinstance(raised.value.__cause__, botocore.exceptions.ClientError)


def test_amzn_connection_failure_is_a_provider_error(aws, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", f"http://127.0.0.1:{closed_port()}")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    with pytest.raises(SecretProviderError) as raised:
        AmznSecretsManagerProvider("connectors/prod")
    assert str(raised.value) == "AMZN connection error for secret 'connectors/prod'"
    assert isinstance(raised.value.__cause__, botocore.exceptions.EndpointConnectionError)


def test_amzn_binary_secret_fails_with_the_key_error_unmapped(secretsmanager):
    secretsmanager.create_secret(Name="binary", SecretBinary=b"\x00\x01")
    with pytest.raises(KeyError) as raised:
        AmznSecretsManagerProvider("binary")
    assert raised.value.args == ("SecretString",)
    assert raised.value.__cause__ is None


def test_amzn_text_that_is_not_json_fails_in_the_decoder(secretsmanager):
    secretsmanager.create_secret(Name="plain", SecretString="not json")
    with pytest.raises(json.JSONDecodeError) as raised:
        AmznSecretsManagerProvider("plain")
    assert raised.value.__cause__ is None


@pytest.mark.parametrize("document", ["[1, 2]", '"text"', "7", "null"])
def test_amzn_bundle_that_is_no_object_fails_only_at_lookup(secretsmanager, document):
    secretsmanager.create_secret(Name="odd", SecretString=document)
    provider = AmznSecretsManagerProvider("odd")
    with pytest.raises(TypeError) as raised:
        provider.get_secret("api_key")
    assert not isinstance(raised.value, SecretNotFoundError)


def test_lookup_key_whose_hash_replaces_the_bundle(secretsmanager):
    secretsmanager.create_secret(Name="bundle", SecretString='{"a": "1"}')
    provider = AmznSecretsManagerProvider("bundle")

    class Rebinding(str):
        def __hash__(self):
            provider._data = {}
            return str.__hash__(self)

        def __eq__(self, other):
            return str.__eq__(self, other)

    assert provider.get_secret(Rebinding("a")) == "1"
    with pytest.raises(SecretNotFoundError):
        provider.get_secret("a")


# --- HashiCorp Vault, through hvac against a loopback Vault server ----------------------------


class VaultHandler(JsonHandler):
    """Answers the two endpoints hvac uses here: the token lookup and KV version 2 reads."""

    def do_GET(self):
        vault = self.server
        path = urlsplit(self.path).path
        presented = self.headers.get("X-Vault-Token")
        vault.requests.append((path, presented))
        if presented != vault.token:
            return self.answer_json(403, {"errors": ["permission denied"]})
        if path == "/v1/auth/token/lookup-self":
            return self.answer_json(200, {"data": {"id": presented, "policies": ["root"]}})
        _, version, mount, data, secret_path = path.split("/", 4)
        key = (mount, secret_path)
        if version != "v1" or data != "data":
            return self.answer_json(404, {"errors": []})
        if key in vault.failing:
            return self.answer_json(500, {"errors": ["storage backend unavailable"]})
        if key not in vault.secrets:
            return self.answer_json(404, {"errors": []})
        return self.answer_json(200, {"data": {"data": vault.secrets[key],
                                          "metadata": {"version": 3, "deletion_time": ""}}})


@pytest.fixture
def vault(monkeypatch, tmp_path, loopback_http):
    # hvac falls back to VAULT_TOKEN and ~/.vault-token when no token is given.
    monkeypatch.delenv("VAULT_TOKEN", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    server = loopback_http(VaultHandler)
    server.token = "root-token"
    server.secrets = {}
    server.failing = set()
    server.requests = []
    return server


def data_reads(vault):
    return [path for path, _ in vault.requests if "/data/" in path]


def test_vault_reads_the_key_value_data_of_the_secret(vault):
    vault.secrets[("secret", "connectors/prod")] = BUNDLE
    provider = HashiCorpVaultProvider("connectors/prod", url=vault.url, token="root-token")
    assert issubclass(HashiCorpVaultProvider, SecretProvider)
    assert_bundle_lookups(provider)
    assert vault.requests == [("/v1/auth/token/lookup-self", "root-token"),
                              ("/v1/secret/data/connectors/prod", "root-token")]


def test_vault_reads_under_the_given_mount_point(vault):
    vault.secrets[("kv", "app")] = {"where": "kv"}
    provider = HashiCorpVaultProvider(secret_path="app", url=vault.url, token="root-token", mount_point="kv")
    assert provider.get_secret("where") == "kv"


@pytest.mark.parametrize("token", ["wrong-token", None])
def test_vault_unauthenticated_client_fails_before_any_read(vault, token):
    vault.secrets[("secret", "app")] = {"a": "1"}
    with pytest.raises(SecretProviderError) as raised:
        HashiCorpVaultProvider("app", url=vault.url, token=token)
    assert str(raised.value) == "Vault client is not authenticated"
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert data_reads(vault) == []


def test_vault_missing_path_is_not_found_without_a_cause(vault):
    with pytest.raises(SecretNotFoundError) as raised:
        HashiCorpVaultProvider("no/such/path", url=vault.url, token="root-token")
    assert raised.value.args == ("no/such/path",)
    assert raised.value.__cause__ is None
    assert isinstance(raised.value.__context__, hvac.exceptions.InvalidPath)


def test_vault_server_error_is_a_provider_error_with_the_vault_error_as_cause(vault):
    vault.failing.add(("secret", "app"))
    with pytest.raises(SecretProviderError) as raised:
        HashiCorpVaultProvider("app", url=vault.url, token="root-token")
    cause = raised.value.__cause__
    assert isinstance(cause, hvac.exceptions.InternalServerError)
    assert isinstance(cause, hvac.exceptions.VaultError)
    assert str(raised.value) == f"Vault error for path 'app': {cause}"
    assert "storage backend unavailable" in str(raised.value)


def test_vault_network_errors_pass_out_unmapped(vault):
    with pytest.raises(requests.exceptions.ConnectionError):
        HashiCorpVaultProvider("app", url=f"http://127.0.0.1:{closed_port()}", token="root-token")


# --- Google Cloud Secret Manager, through the real client against a loopback gRPC server ------


class SecretManagerServer:
    """Answers AccessSecretVersion over gRPC on loopback, from a table of resource names."""

    SERVICE = "google.cloud.secretmanager.v1.SecretManagerService"

    def __init__(self):
        self.versions: dict[str, bytes] = {}
        self.denied: set[str] = set()
        self.names: list[str] = []
        handler = grpc.method_handlers_generic_handler(self.SERVICE, {
            "AccessSecretVersion": grpc.unary_unary_rpc_method_handler(
                self.access,
                request_deserializer=AccessSecretVersionRequest.deserialize,
                response_serializer=AccessSecretVersionResponse.serialize,
            ),
        })
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[handler])
        self.address = "127.0.0.1:%d" % self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def access(self, request, context):
        self.names.append(request.name)
        if request.name in self.denied:
            context.abort(grpc.StatusCode.PERMISSION_DENIED, "caller may not access this secret")
        if request.name not in self.versions:
            context.abort(grpc.StatusCode.NOT_FOUND, f"Secret Version [{request.name}] not found.")
        return AccessSecretVersionResponse(name=request.name, payload={"data": self.versions[request.name]})

    def close(self):
        self.server.stop(None)


@pytest.fixture
def secret_manager(monkeypatch):
    """The provider builds SecretManagerServiceClient() without arguments; here that builds the real
    client with anonymous credentials, an endpoint option naming the loopback server and a channel
    without TLS."""
    server = SecretManagerServer()
    channels: list[grpc.Channel] = []
    real_client = secretmanager.SecretManagerServiceClient

    def insecure_channel(host, **_):
        channels.append(grpc.insecure_channel(host))
        return channels[-1]

    def transport(**options):
        return SecretManagerServiceGrpcTransport(**options, channel=insecure_channel)

    def loopback_client():
        return real_client(credentials=AnonymousCredentials(), client_options={"api_endpoint": server.address},
                           transport=transport)

    monkeypatch.setattr(secretmanager, "SecretManagerServiceClient", loopback_client)
    yield server
    for channel in channels:
        channel.close()
    server.close()


LATEST = "projects/demo-project/secrets/connectors/versions/latest"


def test_goog_reads_the_latest_version_by_default(secret_manager):
    secret_manager.versions[LATEST] = json.dumps(BUNDLE).encode()
    provider = GoogSecretManagerProvider("demo-project", "connectors")
    assert issubclass(GoogSecretManagerProvider, SecretProvider)
    assert_bundle_lookups(provider)
    assert secret_manager.names == [LATEST]


def test_goog_reads_the_named_version(secret_manager):
    name = "projects/demo-project/secrets/connectors/versions/7"
    secret_manager.versions[name] = "{\"where\": \"v7 \u00e9\"}".encode()
    provider = GoogSecretManagerProvider(project_id="demo-project", secret_id="connectors", version="7")
    assert provider.get_secret("where") == "v7 \u00e9"
    assert secret_manager.names == [name]


@pytest.mark.parametrize("version", [None, "3"])
def test_goog_missing_version_is_not_found_naming_project_and_secret(secret_manager, version):
    arguments = ("demo-project", "connectors") if version is None else ("demo-project", "connectors", version)
    with pytest.raises(SecretNotFoundError) as raised:
        GoogSecretManagerProvider(*arguments)
    assert raised.value.args == ("demo-project/connectors",)
    assert raised.value.__cause__ is None
    assert isinstance(raised.value.__context__, google_exceptions.NotFound)


def test_goog_other_api_errors_are_provider_errors(secret_manager):
    secret_manager.versions[LATEST] = b"{}"
    secret_manager.denied.add(LATEST)
    with pytest.raises(SecretProviderError) as raised:
        GoogSecretManagerProvider("demo-project", "connectors")
    cause = raised.value.__cause__
    assert isinstance(cause, google_exceptions.PermissionDenied)
    assert str(raised.value) == f"GOOG Secret Manager error for demo-project/connectors: {cause}"
    assert "caller may not access this secret" in str(raised.value)


@pytest.mark.parametrize(("payload", "error"), [(b"\xff\xfe{}", UnicodeDecodeError),
                                                (b"not json", json.JSONDecodeError)])
def test_goog_payload_errors_pass_out_unmapped(secret_manager, payload, error):
    secret_manager.versions[LATEST] = payload
    with pytest.raises(error) as raised:
        GoogSecretManagerProvider("demo-project", "connectors")
    assert raised.value.__cause__ is None


def test_goog_client_that_finds_no_credentials_fails_unmapped(monkeypatch, tmp_path):
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(tmp_path / "missing.json"))
    with pytest.raises(DefaultCredentialsError):
        GoogSecretManagerProvider("demo-project", "connectors")


def test_goog_list_bundle_fails_only_at_lookup(secret_manager):
    secret_manager.versions[LATEST] = b"[1, 2]"
    provider = GoogSecretManagerProvider("demo-project", "connectors")
    with pytest.raises(TypeError, match="list indices must be integers"):
        provider.get_secret("api_key")


# --- missing client libraries ------------------------------------------------------------------

HINTS = {
    "amzn": "boto3 is required for AmznSecretsManagerProvider. Install it with: pip install 'quorbin-runtime[amzn]'",
    "vault": "hvac is required for HashiCorpVaultProvider. Install it with: pip install 'quorbin-runtime[vault]'",
    "goog": "google-cloud-secret-manager is required for GoogSecretManagerProvider. Install with: pip install "
            "'quorbin-runtime[goog]'",
}


@pytest.fixture
def every_store(secretsmanager, vault, secret_manager):
    secretsmanager.create_secret(Name="bundle", SecretString='{"from": "amzn"}')
    vault.secrets[("secret", "bundle")] = {"from": "vault"}
    secret_manager.versions["projects/p/secrets/bundle/versions/latest"] = b'{"from": "goog"}'
    return {
        "amzn": lambda: AmznSecretsManagerProvider("bundle"),
        "vault": lambda: HashiCorpVaultProvider("bundle", url=vault.url, token="root-token"),
        "goog": lambda: GoogSecretManagerProvider("p", "bundle"),
    }


@pytest.fixture
def stores_holding_a_secret(secretsmanager, vault, secret_manager):
    bundle = {"api_key": "k-s3cr3t", "db_password": "p-s3cr3t", "nothing": None}
    secretsmanager.create_secret(Name="connectors/prod", SecretString=json.dumps(bundle))
    boto3.client("secretsmanager", region_name="eu-west-1").create_secret(Name="listed", SecretString="[1, 2]")
    vault.token = "t-s3cr3t"
    vault.secrets[("kv", "connectors/prod")] = bundle
    secret_manager.versions["projects/demo/secrets/connectors/versions/7"] = json.dumps(bundle).encode()
    # A Vault address may carry user information; it is a credential too.
    credentialed_url = vault.url.replace("http://", "http://ops:u-s3cr3t@")
    return {
        "amzn": lambda: AmznSecretsManagerProvider("connectors/prod"),
        "amzn-list": lambda: AmznSecretsManagerProvider("listed", region="eu-west-1"),
        "vault": lambda: HashiCorpVaultProvider("connectors/prod", url=credentialed_url, token="t-s3cr3t",
                                                mount_point="kv"),
        "goog": lambda: GoogSecretManagerProvider("demo", "connectors", version="7"),
    }


@pytest.mark.parametrize(("provider", "shape"), [
    ("amzn", r"AmznSecretsManagerProvider\(secret_name='connectors/prod', region='us-east-1', keys=3\)"),
    ("amzn-list", r"AmznSecretsManagerProvider\(secret_name='listed', region='eu-west-1', bundle=list\)"),
    ("vault", r"HashiCorpVaultProvider\(secret_path='connectors/prod', url='http://127\.0\.0\.1:\d+', "
              r"mount_point='kv', keys=3\)"),
    ("goog", r"GoogSecretManagerProvider\(project_id='demo', secret_id='connectors', version='7', keys=3\)"),
])
def test_a_provider_shows_where_its_bundle_came_from_and_its_size_never_a_value(stores_holding_a_secret, provider,
                                                                                shape):
    built = stores_holding_a_secret[provider]()
    for shown in (repr(built), str(built)):
        assert re.fullmatch(shape, shown), shown
        assert "s3cr3t" not in shown


@pytest.mark.parametrize(("provider", "hidden"), [
    ("amzn", "boto3"), ("amzn", "botocore.exceptions"),
    ("vault", "hvac"),
    ("goog", "google.cloud"), ("goog", "google.api_core.exceptions"),
])
def test_missing_library_is_an_install_hint_and_the_other_providers_still_work(every_store, monkeypatch, vault,
                                                                               secret_manager, provider, hidden):
    monkeypatch.setitem(sys.modules, hidden, None)
    before = (len(vault.requests), len(secret_manager.names))
    with pytest.raises(ImportError) as raised:
        every_store[provider]()
    assert str(raised.value) == HINTS[provider]
    assert isinstance(raised.value.__cause__, ImportError)
    assert (len(vault.requests), len(secret_manager.names)) == before  # nothing reached the network
    for other, build in every_store.items():
        if other != provider:
            assert build().get_secret("from") == other


def test_every_module_loads_without_the_optional_libraries():
    # A fresh interpreter in which the cloud libraries and google-auth cannot be imported.
    script = textwrap.dedent("""
        import asyncio, importlib, pkgutil, sys

        BLOCKED = ("boto3", "botocore", "hvac", "google.cloud.secretmanager", "google.api_core",
                   "google.oauth2", "google.auth")

        class Hide:
            def find_spec(self, name, path=None, target=None):
                if any(name == b or name.startswith(b + ".") for b in BLOCKED):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, Hide())
        import quorbin_runtime
        import quorbin_runtime.secrets
        for found in pkgutil.walk_packages(quorbin_runtime.__path__, "quorbin_runtime."):
            importlib.import_module(found.name)
        loaded = sorted(name for name in sys.modules if any(name == b or name.startswith(b + ".") for b in BLOCKED))
        assert not loaded, loaded

        from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider
        from quorbin_runtime.secrets.amzn import AmznSecretsManagerProvider
        from quorbin_runtime.secrets.goog import GoogSecretManagerProvider
        from quorbin_runtime.secrets.vault import HashiCorpVaultProvider

        for build in (lambda: AmznSecretsManagerProvider("s"), lambda: HashiCorpVaultProvider("s"),
                      lambda: GoogSecretManagerProvider("p", "s")):
            try:
                build()
            except ImportError as error:
                print(error)
        store = quorbin_runtime.secrets.OverlaySecretProvider()
        try:
            asyncio.run(RobotAccountAuthProvider(secret_provider=store, sa_json_secret="k").get_client_credentials())
        except ImportError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        HINTS["amzn"], HINTS["vault"], HINTS["goog"],
        "RobotAccountAuthProvider requires 'google-auth'. Install it with: pip install google-auth",
    ]
