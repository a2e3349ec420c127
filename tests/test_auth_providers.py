"""The two auth providers: an API key as a query parameter, and Google credentials from a robot account key."""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import logging
import sys
import traceback
import weakref
from urllib.parse import parse_qs, urlsplit

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from google.auth.transport.requests import Request as GoogleRequest
from google.oauth2 import service_account
from loopback import JsonHandler
from signing import loaded_key
from pydantic import BaseModel

from quorbin_runtime import rest
from quorbin_runtime.auth.base import AuthProvider
from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider
from quorbin_runtime.auth.urlkey_query import UrlkeyQueryAuthProvider
from quorbin_runtime.rest import RestConnector, RestResponseOutput
from quorbin_runtime.secrets import SecretProvider
from quorbin_runtime.secrets.base import SecretNotFoundError, SecretProviderError

DRIVE = "https://www.googleapis.com/auth/drive"


class CountingStore(SecretProvider):
    """A secret store whose values a test sets and whose lookups it counts."""

    def __init__(self, **values: object):
        self.values = dict(values)
        self.lookups: list[object] = []

    def get_secret(self, key):
        self.lookups.append(key)
        value = self.values[key]
        if isinstance(value, BaseException):
            raise value
        return value


def run(awaitable):
    return asyncio.run(awaitable)


def records_of(caplog, logger_name):
    return [record for record in caplog.records if record.name == logger_name]


# --- UrlkeyQueryAuthProvider ------------------------------------------------------------


URLKEY_LOGGER = "runtime.auth.urlkey_query"


def urlkey(store, key="api-key-secret", name="key"):
    return UrlkeyQueryAuthProvider(secret_provider=store, secret_key=key, name=name)


def test_urlkey_is_an_auth_provider_with_coroutine_methods():
    assert issubclass(UrlkeyQueryAuthProvider, AuthProvider)
    for name in ("get_headers", "get_query_params", "refresh", "get_client_credentials"):
        assert inspect.iscoroutinefunction(getattr(UrlkeyQueryAuthProvider, name))
        assert inspect.iscoroutinefunction(getattr(urlkey(CountingStore()), name))
    # get_client_credentials is the interface's own.
    assert UrlkeyQueryAuthProvider.get_client_credentials is AuthProvider.get_client_credentials
    assert run(urlkey(CountingStore()).get_client_credentials()) is None


def test_urlkey_constructor_takes_three_required_keywords_and_reads_nothing():
    store = CountingStore()
    provider = UrlkeyQueryAuthProvider(secret_provider=store, secret_key="", name="")
    assert store.lookups == []
    assert run(provider.get_headers()) == {}
    with pytest.raises(TypeError):
        UrlkeyQueryAuthProvider(store, secret_key="k", name="n")  # type: ignore[misc]
    with pytest.raises(TypeError):
        UrlkeyQueryAuthProvider(secret_provider=store, secret_key="k")  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        UrlkeyQueryAuthProvider(secret_provider=store, secret_key="k", name="n", extra=1)  # type: ignore[call-arg]


def test_urlkey_looks_the_key_up_once_and_answers_fresh_copies(caplog):
    caplog.set_level(logging.DEBUG, logger=URLKEY_LOGGER)
    store = CountingStore(**{"api-key-secret": "s3cr3t-value"})
    provider = urlkey(store, name="api_key")

    async def scenario():
        first = await provider.get_query_params()
        first["api_key"] = "changed"
        first["other"] = "added"
        second = await provider.get_query_params()
        return first, second

    first, second = run(scenario())
    assert second == {"api_key": "s3cr3t-value"}
    assert first is not second
    assert store.lookups == ["api-key-secret"]

    records = records_of(caplog, URLKEY_LOGGER)
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.DEBUG, "UrlkeyQueryAuthProvider: resolving secret")]
    assert records[0].param == "api_key"
    assert "s3cr3t-value" not in repr(vars(records[0]))


def test_urlkey_concurrent_first_calls_look_up_once():
    store = CountingStore(k="v")
    provider = urlkey(store, key="k")

    async def scenario():
        return await asyncio.gather(*(provider.get_query_params() for _ in range(5)))

    assert run(scenario()) == [{"key": "v"}] * 5
    assert store.lookups == ["k"]


def test_urlkey_refresh_forgets_the_key_and_the_next_call_sees_the_rotated_one(caplog):
    caplog.set_level(logging.DEBUG, logger=URLKEY_LOGGER)
    store = CountingStore(k="old")
    provider = urlkey(store, key="k")

    async def scenario():
        assert await provider.refresh() is None  # on an empty provider: nothing visible
        assert await provider.get_headers() == {}
        before = await provider.get_query_params()
        store.values["k"] = "new"
        assert await provider.get_query_params() == before
        assert await provider.refresh() is None
        after = await provider.get_query_params()
        headers = [await provider.get_headers(), await provider.get_headers()]
        return before, after, headers

    before, after, headers = run(scenario())
    assert (before, after) == ({"key": "old"}, {"key": "new"})
    assert headers == [{}, {}] and headers[0] is not headers[1]
    assert store.lookups == ["k", "k"]
    # refresh writes no record of its own.
    assert len(records_of(caplog, URLKEY_LOGGER)) == 2


@pytest.mark.parametrize(
    "failure",
    [SecretNotFoundError("k"), SecretProviderError("store is down"), RuntimeError("anything else")],
    ids=type,
)
def test_urlkey_lookup_errors_pass_out_unchanged_and_are_not_cached(caplog, failure):
    caplog.set_level(logging.DEBUG, logger=URLKEY_LOGGER)
    store = CountingStore(k=failure)
    provider = urlkey(store, key="k")

    async def scenario():
        with pytest.raises(type(failure)) as raised:
            await provider.get_query_params()
        assert raised.value is failure
        store.values["k"] = "recovered"
        return await provider.get_query_params()

    assert run(scenario()) == {"key": "recovered"}
    assert store.lookups == ["k", "k"]
    assert len(records_of(caplog, URLKEY_LOGGER)) == 2


def test_urlkey_stores_the_value_as_returned():
    for value in ("  padded\n", "", None):
        assert run(urlkey(CountingStore(k=value), key="k").get_query_params()) == {"key": value}


def test_urlkey_parameter_name_that_fails_to_hash_leaves_the_cache_empty():
    class Unhashable(str):
        def __hash__(self):
            raise RuntimeError("no hash today")

    store = CountingStore(k="v")
    provider = urlkey(store, key="k", name=Unhashable("key"))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="no hash today"):
            run(provider.get_query_params())
    assert store.lookups == ["k", "k"]


def test_urlkey_provider_in_a_reference_cycle_is_collected():
    store = CountingStore(k="v")
    provider = urlkey(store, key="k")
    store.owner = provider  # provider -> store -> provider
    run(provider.get_query_params())
    alive = weakref.ref(provider)
    del provider, store
    gc.collect()
    assert alive() is None


class _RecordingHandler(JsonHandler):
    def do_GET(self):
        self.server.targets.append(self.path)
        self.answer_json(200, {"ok": True})


@pytest.fixture
def recording_server(loopback_http):
    server = loopback_http(_RecordingHandler)
    server.targets = []
    return server


def test_urlkey_key_reaches_the_server_as_the_named_query_parameter(recording_server, monkeypatch):
    async def allow(url):
        return None

    monkeypatch.setattr(rest, "assert_safe_destination", allow)

    class Search(BaseModel):
        q: str | None = None

    class Connector(RestConnector):
        connector_id = "search_api"

    provider = urlkey(CountingStore(k="s3cr&t=/?"), key="k", name="api-key")
    connector = Connector(auth_provider=provider, base_url=recording_server.url)
    answer = run(connector.execute_rest("GET", "/search", Search(), output_model=RestResponseOutput,
                                        trace_id="t-1"))
    assert answer.status_code == 200
    (target,) = recording_server.targets
    assert urlsplit(target).path == "/search"
    assert parse_qs(urlsplit(target).query) == {"api-key": ["s3cr&t=/?"]}


# --- RobotAccountAuthProvider --------------------------------------------------------------


ROBOT_LOGGER = "runtime.auth.robot_account"


class TokenEndpoint(JsonHandler):
    """A loopback OAuth token endpoint that verifies google-auth's signed JWT grant."""

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = parse_qs(self.rfile.read(length).decode())
        claims = jwt.decode(form["assertion"][0], loaded_key(self.server.public_key, "RS256"), algorithms=["RS256"],
                            options={"verify_aud": False})
        self.server.grants.append({"grant_type": form["grant_type"][0], **claims})
        self.answer_json(200, {"access_token": f"token-{len(self.server.grants)}", "expires_in": 3600,
                               "token_type": "Bearer"})


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture
def token_endpoint(rsa_key, loopback_http):
    server = loopback_http(TokenEndpoint)
    server.public_key = rsa_key.public_key()
    server.grants = []
    return server


@pytest.fixture
def key_document(rsa_key, token_endpoint):
    pem = rsa_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    return {
        "type": "service_account",
        "project_id": "demo-project",
        "private_key_id": "key-1",
        "private_key": pem,
        "client_email": "robot@demo-project.iam.gserviceaccount.com",
        "client_id": "1234567890",
        "token_uri": token_endpoint.url + "/token",
    }


def robot(store, secret="sa", scopes=None):
    if scopes is None:
        return RobotAccountAuthProvider(secret_provider=store, sa_json_secret=secret)
    return RobotAccountAuthProvider(secret_provider=store, sa_json_secret=secret, scopes=scopes)


def test_robot_is_an_auth_provider_that_adds_nothing_to_requests():
    assert issubclass(RobotAccountAuthProvider, AuthProvider)
    for name in ("get_headers", "get_client_credentials", "refresh", "get_query_params"):
        assert inspect.iscoroutinefunction(getattr(RobotAccountAuthProvider, name))
    assert RobotAccountAuthProvider.get_query_params is AuthProvider.get_query_params
    store = CountingStore()
    provider = robot(store)
    assert run(provider.get_headers()) == {}
    assert run(provider.get_query_params()) == {}
    assert store.lookups == []
    with pytest.raises(TypeError):
        RobotAccountAuthProvider(store, sa_json_secret="sa")  # type: ignore[misc]
    with pytest.raises(TypeError):
        RobotAccountAuthProvider(secret_provider=store)  # type: ignore[call-arg]


@pytest.mark.parametrize("layout", ["compact", "padded", "indented"])
def test_robot_key_document_builds_credentials_that_refresh_against_the_token_uri(key_document, token_endpoint,
                                                                                    layout):
    text = {
        "compact": json.dumps(key_document),
        "padded": "\n  " + json.dumps(key_document) + "  \n",
        "indented": json.dumps(key_document, indent=2),
    }[layout]
    credentials = run(robot(CountingStore(sa=text)).get_client_credentials())
    assert isinstance(credentials, service_account.Credentials)
    assert credentials.service_account_email == key_document["client_email"]

    credentials.refresh(GoogleRequest())
    assert credentials.token == "token-1"
    (grant,) = token_endpoint.grants
    assert grant["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer"
    assert grant["iss"] == key_document["client_email"]
    assert grant["scope"] == DRIVE


def test_robot_key_file_path_is_trimmed_and_read_by_google_auth(key_document, token_endpoint, tmp_path,
                                                                 monkeypatch):
    (tmp_path / "robot.json").write_text(json.dumps(key_document))
    monkeypatch.chdir(tmp_path)
    for secret in (f"  {tmp_path / 'robot.json'}\n", "robot.json\n"):
        credentials = run(robot(CountingStore(sa=secret), scopes=["scope-a", "scope-b"]).get_client_credentials())
        credentials.refresh(GoogleRequest())
        assert credentials.token
    assert [grant["scope"] for grant in token_endpoint.grants] == ["scope-a scope-b"] * 2


def test_robot_path_with_a_tilde_is_not_expanded(key_document, tmp_path, monkeypatch):
    (tmp_path / "robot.json").write_text(json.dumps(key_document))
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa="~/robot.json")).get_client_credentials())
    assert str(raised.value).startswith("Google robot account file not found at path '~/robot.json'.")


@pytest.mark.parametrize("scopes", [None, []], ids=["none", "empty"])
def test_robot_without_scopes_requests_drive_access(key_document, scopes):
    provider = RobotAccountAuthProvider(secret_provider=CountingStore(sa=json.dumps(key_document)),
                                        sa_json_secret="sa", scopes=scopes)
    assert run(provider.get_client_credentials()).scopes == [DRIVE]


def test_robot_repr_after_the_build_shows_the_cache_and_no_key_material(key_document, tmp_path):
    (tmp_path / "robot.json").write_text(json.dumps(key_document))
    key_lines = [line for line in key_document["private_key"].splitlines() if "PRIVATE KEY" not in line]
    for secret in (json.dumps(key_document), str(tmp_path / "robot.json")):
        provider = robot(CountingStore(sa=secret), scopes=["scope-a"])
        credentials = run(provider.get_client_credentials())
        shown = repr(provider)
        assert shown == ("RobotAccountAuthProvider(sa_json_secret='sa', scopes=['scope-a'], "
                         "secret_provider=CountingStore, cached=True)")
        assert not any(line in shown for line in key_lines) and str(tmp_path) not in shown
        assert repr(credentials) not in shown
        run(provider.refresh())
        assert repr(provider).endswith("cached=False)")


def test_robot_keeps_the_callers_own_scope_list(key_document):
    scopes = ["scope-a"]
    provider = robot(CountingStore(sa=json.dumps(key_document)), scopes=scopes)
    scopes.append("scope-b")  # the provider holds this very list, not a copy
    assert run(provider.get_client_credentials()).scopes == ["scope-a", "scope-b"]


def test_robot_builds_once_until_refresh(key_document, caplog):
    caplog.set_level(logging.DEBUG, logger=ROBOT_LOGGER)
    store = CountingStore(sa=json.dumps(key_document))
    provider = robot(store, scopes=["scope-a"])

    async def scenario():
        first, again = await asyncio.gather(provider.get_client_credentials(), provider.get_client_credentials())
        assert await provider.get_client_credentials() is first
        assert await provider.refresh() is None
        return first, again, await provider.get_client_credentials()

    first, again, rebuilt = run(scenario())
    assert again is first
    assert rebuilt is not first
    assert store.lookups == ["sa", "sa"]

    records = records_of(caplog, ROBOT_LOGGER)
    assert [r.getMessage() for r in records] == [
        "RobotAccountAuthProvider: credentials built",
        "RobotAccountAuthProvider: credentials cache invalidated",
        "RobotAccountAuthProvider: credentials built",
    ]
    assert all(r.levelno == logging.DEBUG for r in records)
    assert records[0].scopes == ["scope-a"]
    assert "private_key" not in repr([vars(r) for r in records])


def test_robot_refresh_picks_up_a_rotated_key(key_document, rsa_key):
    store = CountingStore(sa=json.dumps(key_document))
    provider = robot(store)

    async def scenario():
        before = await provider.get_client_credentials()
        store.values["sa"] = json.dumps({**key_document, "client_email": "rotated@demo-project.iam.gserviceaccount.com"})
        assert await provider.get_client_credentials() is before
        await provider.refresh()
        return await provider.get_client_credentials()

    assert run(scenario()).service_account_email == "rotated@demo-project.iam.gserviceaccount.com"


def cause_and_context(error):
    return error.__cause__, error.__context__, error.__suppress_context__


@pytest.mark.parametrize("secret", ["", "   ", "\n"], ids=["empty", "blank", "newline"])
def test_robot_empty_secret_is_the_missing_path_empty_text(secret):
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=secret)).get_client_credentials())
    assert str(raised.value) == (
        "Google robot account file not found at path ''. The secret 'sa' must be either a valid robot "
        "account JSON string or a path to an existing key file.")
    cause, context, suppressed = cause_and_context(raised.value)
    assert cause is None and suppressed is True
    assert isinstance(context, FileNotFoundError)


@pytest.mark.parametrize("secret", ["42", "[1, 2]", '"/etc/robot.json"', "null"])
def test_robot_json_that_is_no_key_document_is_refused_by_google_auth(secret):
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=secret)).get_client_credentials())
    message = str(raised.value)
    prefix = "Google robot account JSON (secret 'sa') is invalid or missing required fields: "
    assert message.startswith(prefix)
    assert message == prefix + str(raised.value.__cause__)
    assert raised.value.__context__ is raised.value.__cause__


def test_robot_key_document_missing_fields_names_them(key_document):
    incomplete = {k: v for k, v in key_document.items() if k not in ("client_email", "token_uri")}
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=json.dumps(incomplete))).get_client_credentials())
    assert "client_email" in str(raised.value) and "token_uri" in str(raised.value)
    assert isinstance(raised.value.__cause__, ValueError)
    assert key_document["private_key"][40:80] not in str(raised.value)


@pytest.mark.parametrize("road", ["secret", "file"])
@pytest.mark.parametrize("shape", ["list", "object", "number"])
def test_robot_private_key_that_is_not_text_is_never_quoted(key_document, tmp_path, road, shape):
    # google-auth refuses such a key with an error whose text is the key's
    # repr: neither our message nor its cause or context may carry it.
    pem = key_document["private_key"]
    private_key = {"list": [pem], "object": {"pem": pem}, "number": 918273645}[shape]
    document = json.dumps({**key_document, "private_key": private_key})
    if road == "secret":
        secret = document
        expected = ("Google robot account JSON (secret 'sa') is invalid or missing required fields: the "
                    "private_key field is not a string")
    else:
        path = tmp_path / "robot.json"
        path.write_text(document)
        secret = str(path)
        expected = (f"Failed to load Google robot account credentials from file {secret!r}: the private_key field "
                    "is not a string. Ensure the file contains a valid robot account key in JSON format.")
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=secret)).get_client_credentials())
    error = raised.value
    assert str(error) == expected
    assert error.__cause__ is None and error.__context__ is None
    shown = "".join(traceback.format_exception(error)) + repr(error.args)
    assert pem.splitlines()[3] not in shown and "918273645" not in shown


@pytest.mark.parametrize(("road", "broken"), [
    ("file", "file not json"), ("file", "file not utf-8"),
    ("file", "lone surrogate in the key"), ("secret", "lone surrogate in the key"),
])
def test_robot_decoding_errors_that_hold_the_key_are_not_chained(key_document, tmp_path, road, broken):
    # JSONDecodeError keeps the text it decoded in `doc`, a Unicode error the
    # text or bytes it worked on in `object`: the ValueError keeps their
    # message (a position, no content) but neither cause nor context.
    pem = key_document["private_key"]
    if broken == "lone surrogate in the key":
        content = json.dumps({**key_document, "private_key": pem + "\ud800"}).encode()
    elif broken == "file not json":
        content = json.dumps(key_document).encode()[:-40]
    else:
        content = b"\xff" + json.dumps(key_document).encode()
    if road == "secret":
        secret = content.decode()
        prefix = "Google robot account JSON (secret 'sa') is invalid or missing required fields: "
        suffix = ""
    else:
        path = tmp_path / "robot.json"
        path.write_bytes(content)
        secret = str(path)
        prefix = f"Failed to load Google robot account credentials from file {secret!r}: "
        suffix = ". Ensure the file contains a valid robot account key in JSON format."
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=secret)).get_client_credentials())
    error = raised.value
    message = str(error)
    assert message.startswith(prefix) and message.endswith(suffix)
    reason = message[len(prefix):len(message) - len(suffix)]
    assert reason.startswith({"file not json": "Unterminated string", "file not utf-8": "'utf-8' codec can't decode",
                              "lone surrogate in the key": "'utf-8' codec can't encode"}[broken])
    assert error.__cause__ is None and error.__context__ is None
    shown = "".join(traceback.format_exception(error)) + repr(error.args)
    assert pem.splitlines()[3] not in shown


@pytest.mark.parametrize("kind", ["directory", "not a key"])
def test_robot_key_file_that_cannot_be_loaded(tmp_path, kind):
    if kind == "directory":
        path = tmp_path
    else:
        path = tmp_path / "robot.json"
        path.write_text('{"type": "service_account"}')
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=str(path))).get_client_credentials())
    cause = raised.value.__cause__
    assert isinstance(cause, Exception)
    assert str(raised.value) == (
        f"Failed to load Google robot account credentials from file {str(path)!r}: {cause}. Ensure the file "
        "contains a valid robot account key in JSON format.")


def test_robot_secret_that_is_not_text_fails_in_the_json_decoder():
    store = CountingStore(sa=None)
    with pytest.raises(TypeError, match="JSON object must be str"):
        run(robot(store).get_client_credentials())


def test_robot_lookup_errors_pass_out_unchanged_and_failures_are_not_cached(key_document):
    failure = SecretNotFoundError("sa")
    store = CountingStore(sa=failure)
    provider = robot(store)
    with pytest.raises(SecretNotFoundError) as raised:
        run(provider.get_client_credentials())
    assert raised.value is failure
    store.values["sa"] = json.dumps(key_document)
    assert isinstance(run(provider.get_client_credentials()), service_account.Credentials)
    assert store.lookups == ["sa", "sa"]


BROKEN_DOCUMENTS = {
    "truncated": '{"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----\\nMIIEvQ-TOPSECRET',
    "padded": '\n\t {"private_key": "TOPSECRET-KEY", "client_email": "robot@x" ,, }',
    "multiline": '{\n  "type": "service_account",\n  "private_key": "TOPSECRET\n"\n}',
    "bad escape": '{"private_key": "TOPSECRET\\q"}',
    "bytes": b' {"private_key": "TOPSECRET',
    "bytearray": bytearray(b'{"private_key": "TOPSECRET'),
    "byte-order mark": '\ufeff{"private_key": "TOPSECRET-KEY", "client_email": "robot@x"}',
    "utf-8 bytes with a byte-order mark": '\ufeff {"private_key": "TOPSECRET'.encode("utf-8"),
    "utf-16 bytes": '{"private_key": "TOPSECRET'.encode("utf-16"),
}


@pytest.mark.parametrize("document", BROKEN_DOCUMENTS.values(), ids=BROKEN_DOCUMENTS.keys())
def test_robot_key_document_that_does_not_parse_is_never_quoted(document):
    # A value whose first non-blank character is "{" is a key document: a
    # broken one is reported by position only, never taken as a path (whose
    # error would quote the whole document, private key included).
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa=document)).get_client_credentials())
    error = raised.value
    try:
        json.loads(document)
    except json.JSONDecodeError as decode_error:
        where = f"line {decode_error.lineno}, column {decode_error.colno}"
    assert str(error) == (
        "Google robot account JSON (secret 'sa') is invalid or missing required fields: the document is "
        f"not valid JSON ({where})")
    assert error.__cause__ is None and error.__context__ is None
    shown = "".join(traceback.format_exception(error)) + repr(error.args)
    assert "TOPSECRET" not in shown


def test_robot_other_unparsable_values_are_still_paths():
    with pytest.raises(ValueError) as raised:
        run(robot(CountingStore(sa="[not json")).get_client_credentials())
    assert str(raised.value).startswith("Google robot account file not found at path '[not json'.")


def test_robot_without_google_auth_raises_the_install_hint_before_reading_the_secret(monkeypatch, key_document):
    monkeypatch.setitem(sys.modules, "google.oauth2.service_account", None)
    store = CountingStore(sa=json.dumps(key_document))
    provider = robot(store)
    with pytest.raises(ImportError) as raised:
        run(provider.get_client_credentials())
    assert str(raised.value) == (
        "RobotAccountAuthProvider requires 'google-auth'. Install it with: pip install google-auth")
    assert isinstance(raised.value.__cause__, ImportError)
    assert store.lookups == []
    monkeypatch.undo()
    assert isinstance(run(provider.get_client_credentials()), service_account.Credentials)


def test_robot_build_credentials_is_a_plain_method_that_leaves_the_cache_alone(key_document):
    provider = robot(CountingStore(sa=json.dumps(key_document)))
    built = provider._build_credentials()
    assert isinstance(built, service_account.Credentials)
    assert run(provider.get_client_credentials()) is not built


# --- both providers -------------------------------------------------------------------------


def finish(coroutine):
    """Drives a coroutine that never suspends to its end, as the event loop would."""
    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    return done.value.value


LOOKUPS = {
    "urlkey": (lambda store: urlkey(store, key="sa"), "get_query_params"),
    "robot": (lambda store: robot(store), "get_client_credentials"),
}


@pytest.mark.parametrize("kind", LOOKUPS)
def test_a_store_that_reenters_the_provider_during_the_lookup(kind, key_document):
    make, lookup = LOOKUPS[kind]

    class Reentrant(SecretProvider):
        depth = 0
        endless = False

        def get_secret(self, key):
            self.depth += 1
            try:
                if self.endless or self.depth == 1:
                    inner = finish(getattr(provider, lookup)())  # fills the cache, then is overwritten
                    assert finish(provider.refresh()) is None
                    self.inner = inner
                    return json.dumps({**key_document, "client_email": "outer@x"})
                return json.dumps({**key_document, "client_email": "inner@x"})
            finally:
                self.depth -= 1

    store = Reentrant()
    provider = make(store)
    outer = finish(getattr(provider, lookup)())
    assert finish(getattr(provider, lookup)()) == outer  # the outer lookup's store is the last one
    assert outer != store.inner
    store.endless = True
    assert finish(provider.refresh()) is None
    with pytest.raises(RecursionError):
        finish(getattr(provider, lookup)())
    assert finish(provider.refresh()) is None
    store.endless = False
    assert finish(getattr(provider, lookup)())


@pytest.mark.parametrize(("kind", "method"), [
    ("urlkey", "get_headers"), ("urlkey", "get_query_params"), ("urlkey", "refresh"),
    ("robot", "get_headers"), ("robot", "get_client_credentials"), ("robot", "refresh"),
])
def test_a_provider_in_a_cycle_with_its_pending_coroutine_is_collected(kind, method):
    provider = LOOKUPS[kind][0](CountingStore())
    provider.pending = getattr(provider, method)()  # provider -> coroutine -> provider
    alive = weakref.ref(provider)
    del provider
    gc.collect()
    assert alive() is None
