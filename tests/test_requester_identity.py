import copy
import gc
import json
import logging
import os
import pickle
import re
import sys
import time
import warnings
import weakref

import jwt
import pytest

from quorbin_runtime import requester_identity as ri
from signing import loaded_key
from quorbin_runtime.requester_identity import (
    JwtVerificationNotConfigured,
    RequesterIdentity,
    api_key_matches,
    build_requester_identity,
    decode_binding_jwt,
    load_jwt_audience_issuer_from_env,
    parse_api_key_scopes_from_env,
    verify_bearer_token_and_identity,
)

SECRET = "a-shared-hs256-secret-long-enough-for-every-hmac-algorithm-0123456789"
AUDIENCE = "quorbin-bindings"
ISSUER = "https://issuer.example"
SCOPES_ENV = "QB_TEST_API_KEY_SCOPES"
LOGGER = "runtime.requester_identity"


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in ("QB_JWT_AUDIENCE", "QB_JWT_ISSUER", SCOPES_ENV):
        monkeypatch.delenv(name, raising=False)
    ri._reset_jwt_audience_issuer_warning()
    yield
    ri._reset_jwt_audience_issuer_warning()


@pytest.fixture
def jwt_configured(monkeypatch):
    monkeypatch.setenv("QB_JWT_AUDIENCE", AUDIENCE)
    monkeypatch.setenv("QB_JWT_ISSUER", ISSUER)


@pytest.fixture
def decode_calls(monkeypatch):
    """Records every call of PyJWT's decode while still running it."""
    calls = []
    real = jwt.decode

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(jwt, "decode", spy)
    return calls


def mint(drop=(), secret=SECRET, algorithm="HS256", **claims):
    now = int(time.time())
    payload = {"sub": "user-1", "aud": AUDIENCE, "iss": ISSUER, "iat": now, "exp": now + 300}
    payload.update(claims)
    for name in drop:
        payload.pop(name)
    return jwt.encode(payload, None if algorithm == "none" else loaded_key(secret, algorithm), algorithm=algorithm)


def verify(token, *, api_key=None, jwt_secret=None, auth_type="api_key"):
    return verify_bearer_token_and_identity(
        token, api_key=api_key, jwt_secret=jwt_secret, api_key_scopes_env=SCOPES_ENV, api_key_auth_type=auth_type
    )


# --- the shared API key --------------------------------------------------------------------------


@pytest.mark.parametrize("key", ["the-key", "k.e.y", "ключ-✓"])
def test_api_key_accepted_before_any_jwt_check(monkeypatch, jwt_configured, decode_calls, key):
    monkeypatch.setenv(SCOPES_ENV, "read, write")
    accepted, identity = verify(key, api_key=key, jwt_secret=SECRET, auth_type="mcp-api-key")
    assert accepted is True
    assert identity == RequesterIdentity(
        principal="api-key-user",
        tenant_id=None,
        scopes=("read", "write"),
        claims={"sub": "api-key-user", "tenant_id": None, "scopes": ["read", "write"]},
        auth_type="mcp-api-key",
    )
    assert list(identity.claims) == ["sub", "tenant_id", "scopes"]
    assert decode_calls == []


@pytest.mark.parametrize(
    "token, api_key, jwt_secret",
    [
        ("wrong-key", "the-key", None),
        ("the-ke", "the-key", None),
        ("the-key ", "the-key", None),
        ("", "", None),
        ("", None, None),
        ("anything", "", ""),
        ("a.b.c", None, None),
        ("a.b.c", "", ""),
        ("ключ", "kljuch", None),
    ],
)
def test_api_key_refused(token, api_key, jwt_secret):
    assert verify(token, api_key=api_key, jwt_secret=jwt_secret) == (False, None)


def test_scopes_variable_is_read_only_after_a_match(monkeypatch):
    monkeypatch.setenv(SCOPES_ENV, "[not json")
    assert verify("wrong", api_key="the-key") == (False, None)
    with pytest.raises(json.JSONDecodeError):
        verify("the-key", api_key="the-key")


@pytest.mark.parametrize(
    "token, key, expected",
    [
        ("secret", "secret", True),
        ("secret", "secreT", False),
        ("secret", "secret2", False),
        ("", "", True),
        ("", "x", False),
        ("pässwörd", "pässwörd", True),
        ("pässwörd", "passwort", False),
        ("\U0001f511key", "\U0001f511key", True),
        ("\ud800", "\ud800", True),
        ("\ud800", "\ud801", False),
        ("\ud800", "\ufffd", False),
    ],
)
def test_api_key_matches(token, key, expected):
    assert api_key_matches(token, key) is expected
    assert api_key_matches(key, token) is expected


# --- JWTs --------------------------------------------------------------------------------------------


def test_valid_jwt_gives_its_identity(jwt_configured, decode_calls):
    token = mint(sub="user-42", tenant_id="acme", scope="read  write")
    accepted, identity = verify(token, api_key="the-key", jwt_secret=SECRET)
    assert accepted is True
    assert identity.principal == "user-42"
    assert identity.tenant_id == "acme"
    assert identity.scopes == ("read", "write")
    assert identity.auth_type == "jwt"
    [(args, kwargs)] = decode_calls
    assert identity.claims == jwt.decode(token, loaded_key(SECRET), algorithms=["HS256"], audience=AUDIENCE,
                                         issuer=ISSUER)
    [presented, key] = args
    assert presented == token
    if hasattr(jwt, "Key"):
        # The secret's UTF-8 bytes, bound to HS256: what the text would have given.
        assert isinstance(key, jwt.Key) and key.algorithm_name == "HS256" and key.prepared == SECRET.encode()
    else:
        assert key == SECRET
    assert kwargs == {
        "algorithms": ["HS256"],
        "audience": AUDIENCE,
        "issuer": ISSUER,
        "options": {"require": ["exp", "iat"]},
    }


def test_audience_may_be_one_of_several(jwt_configured):
    accepted, identity = verify(mint(aud=["other", AUDIENCE]), jwt_secret=SECRET)
    assert accepted and identity.principal == "user-1"


@pytest.mark.parametrize(
    "token",
    [
        pytest.param(mint(exp=int(time.time()) - 60), id="expired"),
        pytest.param(mint(aud="someone-else"), id="wrong-audience"),
        pytest.param(mint(iss="https://evil.example"), id="wrong-issuer"),
        pytest.param(mint(algorithm="HS512"), id="wrong-algorithm"),
        pytest.param(mint(algorithm="none", secret=None), id="unsigned"),
        pytest.param(mint(secret=SECRET[::-1]), id="wrong-signature"),
        pytest.param(mint(drop=["exp"]), id="no-exp"),
        pytest.param(mint(drop=["iat"]), id="no-iat"),
        pytest.param(mint(drop=["aud"]), id="no-aud"),
        pytest.param("not.a.jwt", id="malformed"),
        pytest.param(mint()[:-3] + "abc", id="tampered"),
    ],
)
def test_bad_jwt_refused(jwt_configured, token):
    assert verify(token, api_key="the-key", jwt_secret=SECRET) == (False, None)
    with pytest.raises(jwt.PyJWTError):
        decode_binding_jwt(token, SECRET)


@pytest.mark.parametrize(
    "token, accepted",
    [
        pytest.param(mint(), True, id="accepted"),
        pytest.param(mint(secret=SECRET[::-1]), False, id="bad-signature"),
        pytest.param(mint(exp=int(time.time()) - 60), False, id="expired"),
        pytest.param("not.a.jwt", False, id="malformed"),
    ],
)
def test_no_call_warns(jwt_configured, token, accepted):
    # PyJWT deprecates decoding with a raw key; an embedder running with
    # warnings as errors must get the same verdicts.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert verify(token, jwt_secret=SECRET)[0] is accepted
        if accepted:
            assert decode_binding_jwt(token, SECRET)["sub"] == "user-1"
        else:
            with pytest.raises(jwt.PyJWTError):
                decode_binding_jwt(token, SECRET)


class LyingSecret(str):
    """Equal to everything, with one hash: a key map trusting either would mix secrets up."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


def test_loaded_keys_follow_the_secrets_text(jwt_configured):
    secrets = [f"{SECRET}-{n}" for n in range(40)]
    tokens = [mint(secret=s) for s in secrets]
    for round_ in range(2):
        for n, secret in enumerate(secrets):
            assert verify(tokens[n], jwt_secret=secret)[0] is True
            assert verify(tokens[n], jwt_secret=secrets[n - 1]) == (False, None)
    assert verify(tokens[0], jwt_secret=secrets[0])[0] is True
    assert verify(tokens[0], jwt_secret=LyingSecret(secrets[1])) == (False, None)
    assert verify(tokens[1], jwt_secret=LyingSecret(secrets[1]))[0] is True


PEM_SHAPED = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n"


@pytest.mark.parametrize("token", [mint(), "not.a.jwt"])
def test_a_secret_pyjwt_will_not_use_refuses_every_token(jwt_configured, token):
    assert verify(token, jwt_secret=PEM_SHAPED) == (False, None)
    with pytest.raises(jwt.PyJWTError):
        decode_binding_jwt(token, PEM_SHAPED)
    # An empty secret means no JWT check at all; decoding with it is PyJWT's refusal.
    assert verify(token, jwt_secret="") == (False, None)
    with pytest.raises(jwt.PyJWTError):
        decode_binding_jwt(token, "")


@pytest.mark.parametrize("token", [mint(), "not.a.jwt"])
def test_a_secret_without_utf8_form_is_a_clear_error_that_does_not_carry_it(jwt_configured, token):
    secret = "hidden-secret-\udfff-text"
    for call in (lambda: verify(token, jwt_secret=secret), lambda: decode_binding_jwt(token, secret)):
        with pytest.raises(ValueError, match=r"^JWT secret cannot be encoded as UTF-8 \(a lone surrogate at position 14\)$") as caught:
            call()
        assert not isinstance(caught.value, UnicodeError)
        assert caught.value.__context__ is None and caught.value.__cause__ is None
        assert "hidden" not in repr(caught.value.args)


@pytest.mark.parametrize("token", ["nodots", "one.dot", "three.dots.in.it", mint() + ".extra"])
def test_only_two_dot_tokens_are_decoded(jwt_configured, decode_calls, token):
    assert verify(token, jwt_secret=SECRET) == (False, None)
    assert decode_calls == []


def test_non_ascii_token_goes_on_to_the_jwt_step(jwt_configured, decode_calls):
    assert verify("ä.b.c", api_key="a.b.c", jwt_secret=SECRET) == (False, None)
    assert len(decode_calls) == 1


@pytest.mark.parametrize("token", ["a.b.\ud800", "\udcff.b.c"])
def test_token_without_a_utf8_form_is_refused(jwt_configured, decode_calls, token):
    # A lone surrogate has no UTF-8 encoding, so the text cannot be a JWT.
    assert verify(token, api_key="a.b.c", jwt_secret=SECRET) == (False, None)
    assert decode_calls == []
    assert verify(token, api_key=token, jwt_secret=SECRET)[0] is True


def test_errors_other_than_pyjwt_pass_through(jwt_configured, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("decoder crashed")

    monkeypatch.setattr(jwt, "decode", broken)
    with pytest.raises(RuntimeError, match="decoder crashed"):
        verify(mint(), jwt_secret=SECRET)


@pytest.mark.parametrize("missing", ["QB_JWT_AUDIENCE", "QB_JWT_ISSUER"])
def test_jwt_not_configured_warns_once_and_refuses(monkeypatch, caplog, decode_calls, missing):
    monkeypatch.setenv("QB_JWT_AUDIENCE", AUDIENCE)
    monkeypatch.setenv("QB_JWT_ISSUER", ISSUER)
    monkeypatch.setenv(missing, "   ")
    caplog.set_level(logging.WARNING, logger=LOGGER)

    assert verify(mint(), jwt_secret=SECRET) == (False, None)
    assert verify(mint(), jwt_secret=SECRET) == (False, None)
    with pytest.raises(jwt.PyJWTError) as caught:
        decode_binding_jwt(mint(), SECRET)

    assert decode_calls == []
    assert type(caught.value) is JwtVerificationNotConfigured
    assert isinstance(caught.value, jwt.InvalidTokenError)
    assert str(caught.value) == "QB_JWT_AUDIENCE and QB_JWT_ISSUER must be set when JWT authentication is enabled"
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.WARNING
    assert record.msg == "JWT secret is configured but %s and %s are not set; JWT verification will fail"
    assert record.args == ("QB_JWT_AUDIENCE", "QB_JWT_ISSUER")
    # API-key callers are unaffected.
    assert verify("the-key", api_key="the-key", jwt_secret=SECRET)[0] is True


def test_warning_memo_is_process_wide(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    for _ in range(3):
        ri.warn_jwt_audience_issuer_not_configured()
    assert len([r for r in caplog.records if r.name == LOGGER]) == 1


@pytest.mark.parametrize(
    "audience, issuer, expected",
    [
        (None, None, None),
        (AUDIENCE, None, None),
        (None, ISSUER, None),
        ("", ISSUER, None),
        (AUDIENCE, " \t\n", None),
        (f"  {AUDIENCE} ", f"\t{ISSUER}\n", (AUDIENCE, ISSUER)),
    ],
)
def test_load_jwt_audience_issuer_from_env(monkeypatch, audience, issuer, expected):
    for name, value in (("QB_JWT_AUDIENCE", audience), ("QB_JWT_ISSUER", issuer)):
        if value is not None:
            monkeypatch.setenv(name, value)
    assert load_jwt_audience_issuer_from_env() == expected


def test_variable_name_constants_are_read_at_each_call(monkeypatch):
    assert (ri.JWT_AUDIENCE_ENV, ri.JWT_ISSUER_ENV) == ("QB_JWT_AUDIENCE", "QB_JWT_ISSUER")
    monkeypatch.setattr(ri, "JWT_AUDIENCE_ENV", "QB_TEST_OTHER_AUDIENCE")
    monkeypatch.setattr(ri, "JWT_ISSUER_ENV", "QB_TEST_OTHER_ISSUER")
    monkeypatch.setenv("QB_TEST_OTHER_AUDIENCE", "aud")
    monkeypatch.setenv("QB_TEST_OTHER_ISSUER", "iss")
    assert load_jwt_audience_issuer_from_env() == ("aud", "iss")
    monkeypatch.delenv("QB_TEST_OTHER_ISSUER")
    with pytest.raises(JwtVerificationNotConfigured, match="^QB_TEST_OTHER_AUDIENCE and QB_TEST_OTHER_ISSUER must"):
        decode_binding_jwt(mint(), SECRET)


# --- identities from claims -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "claims, principal",
    [
        ({"sub": "alice", "client_id": "app"}, "alice"),
        ({"sub": "", "client_id": "app"}, "app"),
        ({"sub": None, "client_id": "app"}, "app"),
        ({"sub": 0, "client_id": 0}, "unknown"),
        ({"client_id": "app"}, "app"),
        ({}, "unknown"),
        ({"sub": [], "client_id": {}}, "unknown"),
        ({"sub": 12345}, "12345"),
        ({"sub": 1.5}, "1.5"),
    ],
)
def test_principal(claims, principal):
    assert build_requester_identity(claims, "jwt").principal == principal


@pytest.mark.parametrize(
    "claims, tenant_id",
    [({}, None), ({"tenant_id": None}, None), ({"tenant_id": ""}, ""), ({"tenant_id": "acme"}, "acme"),
     ({"tenant_id": 7}, "7")],
)
def test_tenant_id(claims, tenant_id):
    assert build_requester_identity(claims, "jwt").tenant_id == tenant_id


@pytest.mark.parametrize(
    "claims, scopes",
    [
        ({"scope": "read  write"}, ("read", "write")),
        ({"scope": " read write "}, ("read", "write")),
        ({"scope": "read\twrite\nadmin x"}, ("read\twrite\nadmin", "x")),
        ({"scopes": "", "scope": "read"}, ()),
        ({"scopes": [], "scope": "read"}, ()),
        ({"scopes": None, "scope": "read"}, ("read",)),
        ({"scopes": ["read", " ", " write", 3]}, ("read", " write", "3")),
        ({"scopes": ("a", "b", "a")}, ("a", "b", "a")),
        ({"scopes": {"only"}}, ("only",)),
        ({"scopes": 5}, ()),
        ({"scopes": True}, ()),
        ({"scopes": {"read": True}}, ()),
        ({"scopes": b"read"}, ()),
        ({}, ()),
    ],
)
def test_scopes_from_claims(claims, scopes):
    assert build_requester_identity(claims, "jwt").scopes == scopes


def test_claims_are_a_shallow_plain_copy():
    class Claims(dict):
        pass

    nested = {"roles": ["a"]}
    given = Claims(z=1, sub="u", extra=nested)
    identity = build_requester_identity(given, "custom")
    assert type(identity.claims) is dict
    assert list(identity.claims.items()) == [("z", 1), ("sub", "u"), ("extra", nested)]
    assert identity.claims["extra"] is nested
    given["sub"] = "changed"
    assert identity.claims["sub"] == "u"
    assert identity.auth_type == "custom"


def test_any_mapping_is_accepted():
    from types import MappingProxyType

    assert build_requester_identity(MappingProxyType({"sub": "m"}), "jwt").principal == "m"
    with pytest.raises(TypeError, match="mapping"):
        build_requester_identity([("sub", "x")], "jwt")


# --- the API key's scopes variable ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, scopes",
    [
        (None, []),
        ("", []),
        (" \t\n ", []),
        ("read, write\tadmin", ["read", "write", "admin"]),
        (",,read,,write,", ["read", "write"]),
        ("Read read READ read", ["Read", "read", "READ", "read"]),
        ('{"a": 1}', ['{"a":', "1}"]),
        ('  [" read ", "", 5, "write"]  ', ["read", "5", "write"]),
        ("[]", []),
    ],
)
def test_parse_api_key_scopes_from_env(monkeypatch, value, scopes):
    if value is not None:
        monkeypatch.setenv(SCOPES_ENV, value)
    assert parse_api_key_scopes_from_env(SCOPES_ENV) == scopes


def test_environment_is_read_through_the_current_os_environ(monkeypatch):
    monkeypatch.setattr(os, "environ", {SCOPES_ENV: "a b", "QB_JWT_AUDIENCE": " aud ", "QB_JWT_ISSUER": "iss"})
    assert parse_api_key_scopes_from_env(SCOPES_ENV) == ["a", "b"]
    assert load_jwt_audience_issuer_from_env() == ("aud", "iss")
    monkeypatch.setattr(os, "environ", {SCOPES_ENV: 7})
    with pytest.raises(TypeError):
        parse_api_key_scopes_from_env(SCOPES_ENV)


def test_malformed_json_scopes_raise_the_parsers_error(monkeypatch):
    monkeypatch.setenv(SCOPES_ENV, '["read", ')
    with pytest.raises(ValueError) as caught:
        parse_api_key_scopes_from_env(SCOPES_ENV)
    with pytest.raises(ValueError) as expected:
        json.loads('["read",')
    assert str(caught.value) == str(expected.value)


def test_separators_are_exactly_regex_white_space_and_commas(monkeypatch):
    spaces = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace() or re.match(r"\s", chr(c)))
    value = "a" + spaces + "b,\u200bc" + ",".join(spaces) + "d"
    monkeypatch.setenv(SCOPES_ENV, value)
    assert parse_api_key_scopes_from_env(SCOPES_ENV) == [p for p in re.split(r"[\s,]+", value.strip()) if p]
    assert parse_api_key_scopes_from_env(SCOPES_ENV) == ["a", "b", "\u200bc", "d"]


# --- the record ------------------------------------------------------------------------------------------


def make_identity(**changes):
    fields = dict(principal="u", tenant_id="t", scopes=("a",), claims={"sub": "u"}, auth_type="jwt")
    fields.update(changes)
    return RequesterIdentity(**fields)


def test_identity_is_frozen_and_compared_by_value():
    identity = make_identity()
    assert identity == RequesterIdentity("u", "t", ("a",), {"sub": "u"}, "jwt")
    assert hash(identity) == hash(make_identity())
    assert len({identity, make_identity()}) == 1
    for field, other in [("principal", "v"), ("tenant_id", None), ("scopes", ()), ("claims", {}), ("auth_type", "k")]:
        assert identity != make_identity(**{field: other})
        with pytest.raises(AttributeError):
            setattr(identity, field, other)
    with pytest.raises(AttributeError):
        identity.extra = 1
    assert identity != ("u", "t", ("a",), {"sub": "u"}, "jwt")
    match identity:
        case RequesterIdentity(principal, tenant, scopes, claims, auth_type):
            assert (principal, tenant, auth_type) == ("u", "t", "jwt")


def test_identity_requires_every_field():
    with pytest.raises(TypeError):
        RequesterIdentity("u", "t", ("a",), {})


@pytest.mark.parametrize("value", [None, 7, ["a"]])
def test_identity_fields_are_not_validated(value):
    identity = RequesterIdentity(value, value, value, value, value)
    assert identity.principal is identity.scopes is identity.claims is identity.auth_type is value
    assert identity == RequesterIdentity(value, value, value, value, value)


def test_identity_copies_and_pickles():
    identity = make_identity(claims={"sub": "u", "nested": {"x": [1]}})
    for clone in (copy.copy(identity), copy.deepcopy(identity), pickle.loads(pickle.dumps(identity))):
        assert clone == identity
    assert "principal='u'" in repr(identity)


def test_identity_is_collected_with_a_cycle_through_its_claims():
    claims = {}
    identity = build_requester_identity(claims, "jwt")
    identity.claims["me"] = identity
    ref = weakref.ref(identity)
    del identity, claims
    gc.collect()
    assert ref() is None


# --- argument kinds --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: verify(None, api_key="k"),
        lambda: verify(b"k", api_key="k"),
        lambda: verify("k", api_key=b"k"),
        lambda: verify("k", jwt_secret=1),
        lambda: verify_bearer_token_and_identity(
            "k", api_key="k", jwt_secret=None, api_key_scopes_env=None, api_key_auth_type="x"
        ),
        lambda: verify_bearer_token_and_identity(
            "k", api_key="k", jwt_secret=None, api_key_scopes_env=SCOPES_ENV, api_key_auth_type=None
        ),
        lambda: verify_bearer_token_and_identity("k", api_key="k", jwt_secret=None, api_key_scopes_env=SCOPES_ENV),
        lambda: verify_bearer_token_and_identity("k", "k", None, SCOPES_ENV, "x"),
        lambda: api_key_matches(None, "k"),
        lambda: api_key_matches("k", b"k"),
        lambda: parse_api_key_scopes_from_env(None),
        lambda: decode_binding_jwt(None, SECRET),
        lambda: decode_binding_jwt("a.b.c", None),
        lambda: build_requester_identity({}, None),
        lambda: build_requester_identity(None, "jwt"),
    ],
)
def test_wrong_argument_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()
