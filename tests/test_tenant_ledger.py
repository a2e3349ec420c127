"""Tests of quorbin_runtime.tenant_ledger: secret shapes and the gate, format
validators, the secrets mirror and the tenants file."""

from __future__ import annotations

import copy
import json
import logging
import os
import re
import stat
import threading
import time

import pytest
import yaml

from quorbin_runtime import tenant_ledger as ledger
from quorbin_runtime.config_registry import ConfigNotFoundError, ConnectorConfigRegistry
from quorbin_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key
from tenants_files import CA_CHAIN, SCOPES, ca_chain_file, defaults_file

LOGGER = "runtime.tenant_ledger"
HOST_VARIABLES = [
    "EPIC_FHIR_BASE_URL", "EPIC_TOKEN_URL", "CERNER_FHIR_BASE_URL", "CERNER_TOKEN_URL",
    "SALESFORCE_TOKEN_URL", "SALESFORCE_INSTANCE_URL",
]
GATE_TEXT = "Tenant secrets submitted for a connector with no declared secret shape"

PEM_KEY = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----"
PEM_PUBLIC = "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkq\n-----END PUBLIC KEY-----"
PEM_CERT = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+g\n-----END CERTIFICATE-----"
EPIC_SECRETS = {"EPIC_CLIENT_ID": "client-1", "EPIC_PRIVATE_KEY": PEM_KEY, "EPIC_KID": "kid-1"}


@pytest.fixture(autouse=True)
def clean_ledger(monkeypatch, caplog):
    """Each test starts from the built-in shapes, an empty mirror, an empty
    overlay store and no ledger variables; whatever it declares is undone."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    tables = [ledger.SHARED_ENV_BY_CONNECTOR, ledger.REQUIRED_SECRETS_BY_CONNECTOR, ledger.SECRET_FORMAT_BY_CONNECTOR]
    saved_tables = [copy.deepcopy(table) for table in tables]
    saved_declared = set(ledger._DECLARED_SECRET_SHAPES)
    for name in ["QB_SECRET_SHAPE_POLICY", "QB_TENANTS_PATH", "QB_PLAYGROUND_TENANTS_PATH", *HOST_VARIABLES]:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    ledger._nested_secrets_mirror = {}
    OverlaySecretProvider.instance().replace_all({})
    yield
    for table, saved in zip(tables, saved_tables):
        table.clear()
        table.update(saved)
    ledger._DECLARED_SECRET_SHAPES.clear()
    ledger._DECLARED_SECRET_SHAPES.update(saved_declared)
    ledger._nested_secrets_mirror = {}
    OverlaySecretProvider.instance().replace_all({})


def ledger_records(caplog, level=logging.WARNING):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == level]


def gate_warnings(caplog):
    return [r for r in ledger_records(caplog) if r.getMessage().startswith(GATE_TEXT)]


def replacement_warnings(caplog):
    return [r for r in ledger_records(caplog) if r.getMessage() == "Replacing an existing secret-shape declaration"]


# ---------------------------------------------------------------------------
# Secret shapes and the write gate


def test_built_in_shapes_and_constants():
    assert ledger.SECRET_SHAPE_POLICY_ENV == "QB_SECRET_SHAPE_POLICY"
    assert (ledger.SECRET_SHAPE_POLICY_WARN, ledger.SECRET_SHAPE_POLICY_ENFORCE) == ("warn", "enforce")
    assert logging.getLogger(LOGGER) is ledger.logger
    assert isinstance(ledger._lock, type(threading.RLock()))
    assert issubclass(ledger.SecretShapeNotDeclaredError, ValueError)
    assert ledger._DECLARED_SECRET_SHAPES == {
        "fhir_epic", "fhir_cerner", "salesforce", "google_drive", "slack", "stripe", "smtp", "http_generic"}
    assert ledger._NO_TENANT_SECRETS == frozenset({"http_generic"})
    assert list(ledger._FORMAT_VALIDATORS) == [
        "pem_private_key", "jwt_kid", "google_sa_json", "slack_bot_token", "stripe_secret_key", "opaque_secret",
        "scopes_space_separated"]
    assert ledger.SHARED_ENV_BY_CONNECTOR == {
        "fhir_epic": [("EPIC_FHIR_BASE_URL", "epic_fhir_base_url"), ("EPIC_TOKEN_URL", "EPIC_TOKEN_URL")],
        "fhir_cerner": [("CERNER_FHIR_BASE_URL", "cerner_fhir_base_url"), ("CERNER_TOKEN_URL", "CERNER_TOKEN_URL"),
                        ("CERNER_TOKEN_URL", "cerner_token_url")],
        "salesforce": [("SALESFORCE_TOKEN_URL", "SALESFORCE_TOKEN_URL"),
                       ("SALESFORCE_INSTANCE_URL", "salesforce_instance_url")],
    }
    assert list(ledger.REQUIRED_SECRETS_BY_CONNECTOR.items()) == [
        ("google_drive", ["GOOGLE_DRIVE_SA_JSON"]),
        ("fhir_epic", ["EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY", "EPIC_KID"]),
        ("fhir_cerner", ["CERNER_CLIENT_ID", "CERNER_PRIVATE_KEY", "CERNER_KID"]),
        ("slack", ["SLACK_BOT_TOKEN"]),
        ("stripe", ["stripe_api_key"]),
        ("salesforce", ["SALESFORCE_CLIENT_ID", "SALESFORCE_CLIENT_SECRET", "SALESFORCE_REFRESH_TOKEN"]),
    ]
    formats = ledger.SECRET_FORMAT_BY_CONNECTOR
    assert list(formats) == ["google_drive", "fhir_epic", "fhir_cerner", "slack", "stripe", "salesforce", "smtp"]
    assert list(formats["fhir_cerner"].items()) == [
        ("CERNER_CLIENT_ID", "opaque_secret"), ("CERNER_PRIVATE_KEY", "pem_private_key"),
        ("CERNER_KID", "jwt_kid"), ("CERNER_SCOPES", "scopes_space_separated")]
    assert formats["smtp"] == {"SMTP_USERNAME": "opaque_secret", "SMTP_PASSWORD": "opaque_secret"}


@pytest.mark.parametrize(
    ("value", "expected"),
    [(None, "warn"), ("", "warn"), ("   ", "warn"), ("WARN", "warn"), ("  Enforce \t", "enforce"),
     ("enforce", "enforce"), ("disabled", "enforce"), ("off\r\nx", "enforce")],
)
def test_secret_shape_policy(monkeypatch, caplog, value, expected):
    if value is not None:
        monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", value)
    assert ledger.secret_shape_policy() == expected
    records = ledger_records(caplog)
    if value is None or value.strip().lower() in ("", "warn", "enforce"):
        assert records == []
    else:
        (record,) = records
        assert record.msg == "Invalid %s=%r; falling back to %r"
        folded = value.strip().lower().replace("\r", "").replace("\n", "")
        assert record.args == ("QB_SECRET_SHAPE_POLICY", folded, "enforce")
        assert record.getMessage() == f"Invalid QB_SECRET_SHAPE_POLICY={folded!r}; falling back to 'enforce'"


def test_secret_shape_policy_is_read_at_each_call(monkeypatch):
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "warn")
    assert ledger.secret_shape_policy() == "warn"
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "enforce")
    assert ledger.secret_shape_policy() == "enforce"


@pytest.mark.parametrize(
    ("value", "expected"),
    [("a\r\nb", "ab"), ("\ra\nb\n", "ab"), ("tab\tstays", "tab\tstays"), (42, "42"), ("plain", "plain")],
)
def test_log_safe(value, expected):
    assert ledger._log_safe(value) == expected


def test_declaration_stores_a_copy_under_the_trimmed_id(caplog):
    required = ["K1", "K2", "K1"]
    formats = {"K1": "opaque_secret", 7: "jwt_kid"}
    ledger.declare_secret_shape("  acme_crm \n", required=required, formats=formats,
                                shared_env=[("ACME_URL", "acme_url")])
    required.append("later")
    assert ledger.REQUIRED_SECRETS_BY_CONNECTOR["acme_crm"] == ["K1", "K2", "K1"]
    assert ledger.SECRET_FORMAT_BY_CONNECTOR["acme_crm"] == {"K1": "opaque_secret", "7": "jwt_kid"}
    assert ledger.SHARED_ENV_BY_CONNECTOR["acme_crm"] == [("ACME_URL", "acme_url")]
    assert "acme_crm" in ledger._DECLARED_SECRET_SHAPES
    assert replacement_warnings(caplog) == []
    # The gate matches ids exactly as given.
    ledger.require_declared_secret_shape("acme_crm")
    assert gate_warnings(caplog) == []
    ledger.require_declared_secret_shape("  acme_crm \n")
    assert len(gate_warnings(caplog)) == 1
    assert ledger.require_declared_secret_shape(connector_id="acme_crm") is None
    gate = ledger.require_declared_secret_shape
    assert (gate.__name__, gate.__module__) == ("require_declared_secret_shape", "quorbin_runtime.tenant_ledger")
    assert len(gate_warnings(caplog)) == 1
    for wrong in (lambda: ledger.require_declared_secret_shape(None), lambda: ledger.require_declared_secret_shape(),
                  lambda: ledger.require_declared_secret_shape(b"acme_crm"),
                  lambda: ledger.require_declared_secret_shape("acme_crm", "x")):
        with pytest.raises(TypeError):
            wrong()


def test_declaring_only_the_id_empties_the_shape(caplog):
    ledger.declare_secret_shape("slack")
    assert "slack" not in ledger.REQUIRED_SECRETS_BY_CONNECTOR
    assert "slack" not in ledger.SECRET_FORMAT_BY_CONNECTOR
    assert "slack" in ledger._DECLARED_SECRET_SHAPES
    assert len(replacement_warnings(caplog)) == 1
    ledger.validate_required_secrets("slack", {})
    ledger.validate_secret_formats("slack", {"SLACK_BOT_TOKEN": "not-a-token"})


@pytest.mark.parametrize(
    ("declaration", "warns"),
    [
        # Same shape, format map in another order: nothing to report.
        (dict(required=["EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY", "EPIC_KID"],
              formats={"EPIC_KID": "jwt_kid", "EPIC_CLIENT_ID": "opaque_secret", "EPIC_PRIVATE_KEY": "pem_private_key"},
              shared_env=[("EPIC_FHIR_BASE_URL", "epic_fhir_base_url"), ("EPIC_TOKEN_URL", "EPIC_TOKEN_URL")]), False),
        # Required keys in another order differ.
        (dict(required=["EPIC_KID", "EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY"],
              formats={"EPIC_CLIENT_ID": "opaque_secret", "EPIC_PRIVATE_KEY": "pem_private_key", "EPIC_KID": "jwt_kid"},
              shared_env=[("EPIC_FHIR_BASE_URL", "epic_fhir_base_url"), ("EPIC_TOKEN_URL", "EPIC_TOKEN_URL")]), True),
        # Without shared_env: its pairs go, and that is a change.
        (dict(required=["EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY", "EPIC_KID"],
              formats={"EPIC_CLIENT_ID": "opaque_secret", "EPIC_PRIVATE_KEY": "pem_private_key",
                       "EPIC_KID": "jwt_kid"}), True),
    ],
)
def test_redeclaring_fhir_epic(caplog, declaration, warns):
    ledger.declare_secret_shape("fhir_epic", **declaration)
    records = replacement_warnings(caplog)
    assert len(records) == (1 if warns else 0)
    if warns:
        assert records[0].connector_id == "fhir_epic"
    if "shared_env" not in declaration:
        assert "fhir_epic" not in ledger.SHARED_ENV_BY_CONNECTOR


def test_redeclaring_an_empty_shape_logs_nothing(caplog):
    ledger.declare_secret_shape("http_generic")
    ledger.declare_secret_shape("brand_new")
    ledger.declare_secret_shape("brand_new")
    assert replacement_warnings(caplog) == []
    ledger.declare_secret_shape("brand\r\nnew", required=["X"])
    ledger.declare_secret_shape("brand\r\nnew", required=["Y"])
    (record,) = replacement_warnings(caplog)
    assert record.connector_id == "brandnew"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (("  \t",), {}, "connector_id is required to declare a secret shape"),
        (("acme",), {"formats": {"A": "uuid", "B": "pem", "C": "uuid", "D": "jwt_kid"}},
         "unknown secret format kind(s) for acme: pem, uuid. Known kinds: google_sa_json, jwt_kid, opaque_secret, "
         "pem_private_key, scopes_space_separated, slack_bot_token, stripe_secret_key"),
    ],
)
def test_refused_declarations_change_nothing(args, kwargs, message):
    with pytest.raises(ValueError) as caught:
        ledger.declare_secret_shape(*args, **kwargs)
    assert str(caught.value) == message
    assert "acme" not in ledger._DECLARED_SECRET_SHAPES
    assert "acme" not in ledger.SECRET_FORMAT_BY_CONNECTOR


def test_shared_env_pair_changed_while_it_is_read():
    # Turning one item into text may run code that empties the pair itself.
    pair = []

    class EmptiesThePair:
        def __str__(self):
            pair.clear()
            return "acme_url"

    pair.extend(["ACME_URL", EmptiesThePair()])
    ledger.declare_secret_shape("acme", shared_env=[pair])
    assert ledger.SHARED_ENV_BY_CONNECTOR["acme"] == [("ACME_URL", "acme_url")]


def test_declaration_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        ledger.declare_secret_shape("acme", ["A"])  # type: ignore[misc]
    with pytest.raises((TypeError, ValueError)):
        ledger.declare_secret_shape("acme", shared_env=[("ONLY_ONE",)])
    assert "acme" not in ledger._DECLARED_SECRET_SHAPES


@pytest.mark.parametrize("policy", [None, "warn", "enforce", "bogus"])
def test_gate_for_an_undeclared_connector(monkeypatch, caplog, policy):
    if policy is not None:
        monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", policy)
    effective = "warn" if policy in (None, "warn") else "enforce"
    if effective == "enforce":
        with pytest.raises(ledger.SecretShapeNotDeclaredError) as caught:
            ledger.require_declared_secret_shape("acme\nx")
        assert str(caught.value) == "connector 'acme\\nx' is unknown or not configured to accept tenant secrets"
    else:
        assert ledger.require_declared_secret_shape("acme\nx") is None
    (record,) = gate_warnings(caplog)
    assert record.args == (effective, 8)
    assert record.getMessage().endswith(f"(policy={effective}, declared_count=8)")
    assert record.connector_id == "acmex"
    assert record.secret_shape_policy == effective


def test_gate_passes_declared_connectors_silently(monkeypatch, caplog):
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "bogus")
    for connector_id in sorted(ledger._DECLARED_SECRET_SHAPES):
        ledger.require_declared_secret_shape(connector_id)
    assert ledger_records(caplog) == []


def test_gate_error_for_the_empty_id_and_quotes(monkeypatch):
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ledger.SecretShapeNotDeclaredError, match=r"^connector '' is unknown"):
        ledger.require_declared_secret_shape("")
    with pytest.raises(ledger.SecretShapeNotDeclaredError, match=r"""^connector "o'neil" is unknown"""):
        ledger.require_declared_secret_shape("o'neil")


@pytest.mark.parametrize(
    ("connector_id", "secrets", "message"),
    [
        ("fhir_epic", {"EPIC_CLIENT_ID": "c", "EPIC_KID": "  \n"},
         "missing required secrets for fhir_epic: EPIC_PRIVATE_KEY, EPIC_KID"),
        ("fhir_epic", {"EPIC_CLIENT_ID": None, "EPIC_PRIVATE_KEY": "", "EPIC_KID": "k"},
         "missing required secrets for fhir_epic: EPIC_CLIENT_ID, EPIC_PRIVATE_KEY"),
        ("fhir_epic", dict(EPIC_SECRETS), None),
        ("smtp", {}, None),
        ("unknown_one", {}, None),
    ],
)
def test_validate_required_secrets(connector_id, secrets, message):
    if message is None:
        ledger.validate_required_secrets(connector_id, secrets)
    else:
        with pytest.raises(ValueError) as caught:
            ledger.validate_required_secrets(connector_id, secrets)
        assert str(caught.value) == message


def test_validate_required_secrets_reports_duplicates_and_applies_the_gate(monkeypatch):
    ledger.declare_secret_shape("dup", required=["A", "B", "A"])
    with pytest.raises(ValueError, match=r"^missing required secrets for dup: A, B, A$"):
        ledger.validate_required_secrets("dup", {})
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ledger.SecretShapeNotDeclaredError):
        ledger.validate_required_secrets("nobody", {})


def test_undeclared_persisted_connectors():
    assert ledger.undeclared_persisted_connectors() == []
    ledger._nested_secrets_mirror = {
        "t1": {"slack": {"prod": {"SLACK_BOT_TOKEN": "x"}}, "zeta": {"a": {"k": "v"}}},
        "t2": {"zeta": {"b": {"k": "v"}}, "alpha": {"c": {"k": "v"}}},
        "t3": "not a map",
    }
    assert ledger.undeclared_persisted_connectors() == ["alpha", "zeta"]
    with ledger._lock:
        assert ledger._undeclared_in_mirror() == ["alpha", "zeta"]
    ledger.declare_secret_shape("zeta")
    assert ledger.undeclared_persisted_connectors() == ["alpha"]


def test_declarations_wait_for_a_holder_of_the_ledger_mutex():
    done = threading.Event()

    def declare():
        ledger.declare_secret_shape("threaded", required=["K"])
        done.set()

    with ledger._lock:
        worker = threading.Thread(target=declare)
        worker.start()
        assert not done.wait(0.2)
        assert "threaded" not in ledger._DECLARED_SECRET_SHAPES
    worker.join(5)
    assert done.is_set()
    assert ledger.REQUIRED_SECRETS_BY_CONNECTOR["threaded"] == ["K"]


# ---------------------------------------------------------------------------
# Secret format validators

PEM_MSG = "expected PEM private key (BEGIN/END PRIVATE KEY block)"
KID_MSG = "expected kid as 1\u2013128 chars of A\u2013Z, a\u2013z, 0\u20139, '.', '_', or '-'"
SA_TYPE_MSG = 'expected JSON with "type": "service_account"'
SLACK_MSG = "expected Slack bot token starting with xoxb-"
STRIPE_MSG = "expected Stripe secret key (sk_test_\u2026 or sk_live_\u2026)"

VALIDATOR_CASES = [
    # pem_private_key
    ("pem_private_key", PEM_KEY, None),
    ("pem_private_key", "  " + PEM_KEY.replace("\n", "\\n") + "  ", None),
    ("pem_private_key", PEM_CERT + "\n" + PEM_KEY, None),
    ("pem_private_key", PEM_PUBLIC + "\n" + PEM_KEY, None),
    ("pem_private_key", "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END EC PRIVATE KEY-----", None),
    ("pem_private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nx-----END OPENSSH PRIVATE KEY-----", None),
    ("pem_private_key", "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----", PEM_MSG),
    ("pem_private_key", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----", None),
    ("pem_private_key", PEM_PUBLIC, "expected a PEM private key, not a public key"),
    ("pem_private_key", PEM_PUBLIC.replace("PUBLIC", "RSA PUBLIC"), "expected a PEM private key, not a public key"),
    ("pem_private_key", PEM_CERT, "expected a PEM private key, not a certificate"),
    ("pem_private_key", PEM_KEY.lower(), PEM_MSG),
    ("pem_private_key", "-----BEGIN DSA PRIVATE KEY-----\nx\n-----END DSA PRIVATE KEY-----", PEM_MSG),
    ("pem_private_key", "not a key", PEM_MSG),
    # jwt_kid
    ("jwt_kid", "a" * 128, None),
    ("jwt_kid", "a" * 129, KID_MSG),
    ("jwt_kid", "  key-1.v2_A  ", None),
    ("jwt_kid", "key 1", KID_MSG),
    ("jwt_kid", "key/1", KID_MSG),
    ("jwt_kid", "cl\u00e9", KID_MSG),
    ("jwt_kid", "kid\n", None),
    ("jwt_kid", "", KID_MSG),
    # google_sa_json
    ("google_sa_json", '{"type": "service_account", "project_id": "p"}', None),
    ("google_sa_json", '[{"type": "service_account"}]', "expected a JSON object for robot account"),
    ("google_sa_json", '{"type": "Service_Account"}', SA_TYPE_MSG),
    ("google_sa_json", '{"project_id": "p"}', SA_TYPE_MSG),
    ("google_sa_json", '{"type": ["service_account"]}', SA_TYPE_MSG),
    # slack_bot_token
    ("slack_bot_token", " xoxb-123-abc-DEF ", None),
    ("slack_bot_token", "xoxb-", SLACK_MSG),
    ("slack_bot_token", "XOXB-123", SLACK_MSG),
    ("slack_bot_token", "xoxp-123", SLACK_MSG),
    ("slack_bot_token", "xoxb-12_3", SLACK_MSG),
    # stripe_secret_key
    ("stripe_secret_key", "sk_test_abc123", None),
    ("stripe_secret_key", " sk_live_ABC ", None),
    ("stripe_secret_key", "sk_live_", STRIPE_MSG),
    ("stripe_secret_key", "sk_test_ab_c", STRIPE_MSG),
    ("stripe_secret_key", "sk_test_ab-c", STRIPE_MSG),
    ("stripe_secret_key", "SK_TEST_abc", STRIPE_MSG),
    ("stripe_secret_key", "pk_test_abc", STRIPE_MSG),
    # opaque_secret
    ("opaque_secret", "s3cr3t value", None),
    ("opaque_secret", "line\n", None),
    ("opaque_secret", "two\nlines", "must be a single-line value"),
    ("opaque_secret", "two\rlines", "must be a single-line value"),
    ("opaque_secret", "two\u2028lines", None),
    ("opaque_secret", " \t\n", "expected a non-empty value"),
    # scopes_space_separated
    ("scopes_space_separated", "launch", None),
    ("scopes_space_separated", "a,b,c", None),
    ("scopes_space_separated", "a\tb\nc", None),
    ("scopes_space_separated", " \u3000\n", "expected one or more scopes separated by spaces"),
]


@pytest.mark.parametrize(("kind", "value", "message"), VALIDATOR_CASES)
def test_format_validators(kind, value, message):
    validator = ledger._FORMAT_VALIDATORS[kind]
    if message is None:
        assert validator(value) is None
    else:
        with pytest.raises(ValueError) as caught:
            validator(value)
        assert type(caught.value) is ValueError
        assert str(caught.value) == message
        assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    ("value", "description"),
    [("{not json", "Expecting property name enclosed in double quotes"), ("", "Expecting value"),
     ('{"type": "service_account"} trailing', "Extra data")],
)
def test_google_key_document_that_is_not_json(value, description):
    with pytest.raises(ValueError) as caught:
        ledger._validate_google_sa_json(value)
    assert str(caught.value) == f"expected JSON robot account: {description}"
    assert type(caught.value.__cause__).__name__ == "JSONDecodeError"


def test_google_key_error_chains_like_raise_from_inside_a_handler():
    # Called while the caller handles another error, the parse error stays
    # both cause and context, as `raise ... from error` would leave it.
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(ValueError) as caught:
            ledger._validate_google_sa_json("{not json")
    error = caught.value
    assert type(error.__cause__).__name__ == "JSONDecodeError"
    assert error.__context__ is error.__cause__
    assert error.__suppress_context__ is True


def test_google_key_document_nested_too_deeply_is_a_value_error():
    with pytest.raises(ValueError, match=r"^expected JSON robot account: ") as caught:
        ledger._validate_google_sa_json("[" * 100_000 + "]" * 100_000)
    assert isinstance(caught.value.__cause__, RecursionError)


def test_patterns_and_pem_normalisation():
    assert ledger._normalize_pem("  a\\nb\\n ") == "a\nb"
    assert ledger._JWT_KID_RE.fullmatch("k" * 128)
    assert ledger._SLACK_BOT_RE.fullmatch("xoxb-1")
    assert ledger._STRIPE_SECRET_RE.fullmatch("sk_live_1")
    assert ledger._PEM_PRIVATE_RE.search("x " + PEM_KEY + " y")


def test_validate_secret_formats_collects_every_failure_in_order():
    with pytest.raises(ValueError) as caught:
        ledger.validate_secret_formats("fhir_epic", {
            "EPIC_KID": "bad kid", "EPIC_CLIENT_ID": "fine", "EPIC_PRIVATE_KEY": PEM_PUBLIC, "OTHER": "\n\n"})
    assert str(caught.value) == (
        f"EPIC_KID: {KID_MSG}; EPIC_PRIVATE_KEY: expected a PEM private key, not a public key")


@pytest.mark.parametrize(
    ("connector_id", "secrets"),
    [
        ("fhir_cerner", {"CERNER_SCOPES": "   ", "CERNER_KID": "", "CERNER_CLIENT_ID": "\n"}),
        ("fhir_epic", {"NOT_LISTED": "two\nlines"}),
        ("smtp", {"SMTP_PASSWORD": "  padded  "}),
        ("http_generic", {"anything": "two\nlines"}),
        ("fhir_epic", {"EPIC_KID": "  kid-1  "}),
    ],
)
def test_validate_secret_formats_skips_what_it_need_not_check(connector_id, secrets):
    ledger.validate_secret_formats(connector_id, secrets)


def test_validate_secret_formats_checks_trimmed_text_and_the_key_as_text():
    ledger.declare_secret_shape("acme", formats={"1": "opaque_secret", "tok": "slack_bot_token"})
    ledger.SECRET_FORMAT_BY_CONNECTOR["acme"]["off"] = ""
    with pytest.raises(ValueError, match=r"^1: must be a single-line value$"):
        ledger.validate_secret_formats("acme", {1: " a\nb ", "tok": " xoxb-ok ", "off": "x\ny"})


def test_validate_secret_formats_gate_comes_first(monkeypatch, caplog):
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ledger.SecretShapeNotDeclaredError):
        ledger.validate_secret_formats("nobody", {"k": "v"})
    assert len(gate_warnings(caplog)) == 1


def test_validate_secret_formats_passes_other_errors_through(monkeypatch):
    def broken(value):
        raise RuntimeError("validator broke")

    monkeypatch.setitem(ledger._FORMAT_VALIDATORS, "opaque_secret", broken)
    with pytest.raises(RuntimeError, match="validator broke"):
        ledger.validate_secret_formats("smtp", {"SMTP_USERNAME": "u", "SMTP_PASSWORD": "p"})


# ---------------------------------------------------------------------------
# The secrets mirror and the overlay store


def overlay_content():
    return OverlaySecretProvider.instance().export()


def scoped(tenant_id, connector_id, key, config_name):
    return tenant_scoped_secret_key(tenant_id, connector_id, key, config_name=config_name)


@pytest.fixture
def store_calls(monkeypatch):
    """Records every call the ledger makes on the overlay store."""
    store = OverlaySecretProvider.instance()
    calls = []
    for name in ("set_many", "export", "replace_all", "logical_keys_for"):
        original = getattr(store, name)

        def spy(*args, _name=name, _original=original, **kwargs):
            calls.append(_name)
            return _original(*args, **kwargs)

        monkeypatch.setattr(store, name, spy)
    return calls


def test_upsert_stores_in_the_mirror_and_the_overlay(store_calls):
    keys = ledger.upsert_tenant_secrets(
        "acme", "fhir_epic", {" EPIC_KID ": " kid-1 ", "EPIC_CLIENT_ID": "c", "EPIC_PRIVATE_KEY": PEM_KEY},
        config_name="  prod  ")
    assert store_calls == ["set_many"]
    assert keys == ["EPIC_CLIENT_ID", "EPIC_KID", "EPIC_PRIVATE_KEY"]
    stored = {"EPIC_KID": " kid-1 ", "EPIC_CLIENT_ID": "c", "EPIC_PRIVATE_KEY": PEM_KEY}
    assert ledger._nested_secrets_mirror == {"acme": {"fhir_epic": {"prod": stored}}}
    assert list(ledger.existing_logical_secrets("acme", "fhir_epic", "prod").items()) == list(stored.items())
    assert ledger.existing_logical_secrets("acme", "fhir_epic", "  prod  ") == {}
    assert ledger.list_secret_logical_keys("acme", "fhir_epic", "  prod  ") == keys
    assert overlay_content() == {scoped("acme", "fhir_epic", k, "prod"): v for k, v in stored.items()}
    assert OverlaySecretProvider.instance().get_secret(scoped("acme", "fhir_epic", "EPIC_KID", "prod")) == " kid-1 "


def test_upsert_is_a_merge(store_calls):
    ledger.upsert_tenant_secrets("acme", "fhir_epic", EPIC_SECRETS, config_name="prod")
    keys = ledger.upsert_tenant_secrets(
        "acme", "fhir_epic", {"EPIC_KID": "  ", "EPIC_CLIENT_ID": None, None: "x", "  ": "y", "extra": 12},
        config_name="prod")
    assert keys == ["EPIC_CLIENT_ID", "EPIC_KID", "EPIC_PRIVATE_KEY", "extra"]
    assert ledger.existing_logical_secrets("acme", "fhir_epic", "prod") == {**EPIC_SECRETS, "extra": "12"}
    # Nothing to write: the gate and the required check run, the store is not written.
    store_calls.clear()
    assert ledger.upsert_tenant_secrets("acme", "fhir_epic", {}, config_name="prod") == keys
    assert store_calls == []


def test_later_duplicate_key_wins_in_the_first_position():
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "first", "a": "1", " SMTP_USERNAME": "second"},
                                 config_name="mail")
    assert list(ledger.existing_logical_secrets("acme", "smtp", "mail").items()) == [
        ("SMTP_USERNAME", "second"), ("a", "1")]


@pytest.mark.parametrize("config_name", ["", "   ", "\n\t"])
def test_blank_config_name_is_refused_before_the_gate(monkeypatch, caplog, config_name):
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ValueError) as caught:
        ledger.upsert_tenant_secrets("acme", "nobody", {"k": "v"}, config_name=config_name)
    assert type(caught.value) is ValueError
    assert str(caught.value) == "config_name is required for tenant secrets"
    assert ledger_records(caplog) == []
    assert ledger.list_secret_logical_keys("acme", "nobody", config_name) == []
    ledger.clear_config_secrets("acme", "nobody", config_name)
    assert ledger._nested_secrets_mirror == {} and overlay_content() == {}


def test_config_name_is_required_by_name():
    with pytest.raises(TypeError):
        ledger.upsert_tenant_secrets("acme", "smtp", {"a": "b"})  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        ledger.upsert_tenant_secrets("acme", "smtp", None, config_name="c")  # type: ignore[arg-type]
    assert ledger._nested_secrets_mirror == {}


@pytest.mark.parametrize(
    ("secrets", "message"),
    [
        ({"EPIC_CLIENT_ID": "c"}, "missing required secrets for fhir_epic: EPIC_PRIVATE_KEY, EPIC_KID"),
        # Both checks would fail: the required-key error is the one raised.
        ({"EPIC_CLIENT_ID": "c", "EPIC_KID": "bad kid"},
         "missing required secrets for fhir_epic: EPIC_PRIVATE_KEY"),
        ({**EPIC_SECRETS, "EPIC_KID": "bad kid", "EPIC_PRIVATE_KEY": PEM_CERT},
         f"EPIC_PRIVATE_KEY: expected a PEM private key, not a certificate; EPIC_KID: {KID_MSG}"),
    ],
)
def test_refused_writes_change_nothing(store_calls, secrets, message):
    with pytest.raises(ValueError) as caught:
        ledger.upsert_tenant_secrets("acme", "fhir_epic", secrets, config_name="prod")
    assert str(caught.value) == message
    assert ledger._nested_secrets_mirror == {}
    assert store_calls == []


def test_required_check_counts_only_this_configuration():
    ledger.upsert_tenant_secrets("acme", "fhir_epic", EPIC_SECRETS, config_name="prod")
    with pytest.raises(ValueError, match="^missing required secrets for fhir_epic: EPIC_CLIENT_ID, "):
        ledger.upsert_tenant_secrets("acme", "fhir_epic", {}, config_name="sandbox")
    assert ledger.upsert_tenant_secrets("acme", "fhir_epic", {}, config_name="sandbox", require_varying=False) == []
    assert ledger.upsert_tenant_secrets("acme", "fhir_epic", {"EPIC_KID": "k2"}, config_name="sandbox",
                                        require_varying=False) == ["EPIC_KID"]
    assert "sandbox" in ledger._nested_secrets_mirror["acme"]["fhir_epic"]


def test_environment_fill_from_upper_and_lower_case_variables(monkeypatch):
    monkeypatch.setenv("CERNER_TOKEN_URL", "  https://auth.example/token  ")
    monkeypatch.setenv("cerner_fhir_base_url", " https://fhir.example/r4 ")
    monkeypatch.setenv("EPIC_FHIR_BASE_URL", "https://unused.example")
    keys = ledger.upsert_tenant_secrets("acme", "fhir_cerner", {}, config_name="prod", require_varying=False)
    assert keys == ["CERNER_TOKEN_URL", "cerner_fhir_base_url", "cerner_token_url"]
    assert ledger.existing_logical_secrets("acme", "fhir_cerner", "prod") == {
        "cerner_fhir_base_url": "https://fhir.example/r4",
        "CERNER_TOKEN_URL": "https://auth.example/token",
        "cerner_token_url": "https://auth.example/token",
    }
    assert overlay_content()[scoped("acme", "fhir_cerner", "cerner_token_url", "prod")] == "https://auth.example/token"


@pytest.mark.parametrize(
    ("environment", "supplied", "stored", "auto", "expected"),
    [
        # A set but blank variable hides its lower-case twin.
        ({"CERNER_FHIR_BASE_URL": "  ", "cerner_fhir_base_url": "https://lower"}, {}, {}, True, {}),
        # A supplied value wins; a stored key blocks the fill even when blank in the call.
        ({"CERNER_TOKEN_URL": "https://env"}, {"CERNER_TOKEN_URL": "https://mine"}, {"cerner_token_url": "old"}, True,
         {"CERNER_TOKEN_URL": "https://mine", "cerner_token_url": "old"}),
        ({"CERNER_TOKEN_URL": "https://env"}, {}, {}, False, {}),
        ({"CERNER_TOKEN_URL": "https://env"}, {}, {"cerner_token_url": "old"}, True,
         {"cerner_token_url": "old", "CERNER_TOKEN_URL": "https://env"}),
    ],
)
def test_environment_fill_rules(monkeypatch, environment, supplied, stored, auto, expected):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    if stored:
        ledger.upsert_tenant_secrets("acme", "fhir_cerner", stored, config_name="prod", require_varying=False,
                                     auto_shared_env=False)
    ledger.upsert_tenant_secrets("acme", "fhir_cerner", supplied, config_name="prod", require_varying=False,
                                 auto_shared_env=auto)
    assert ledger.existing_logical_secrets("acme", "fhir_cerner", "prod") == expected


@pytest.mark.parametrize("entry", [5, [5], [("ONLY_ONE",)]])
def test_unusable_shared_env_entry_is_a_type_error(monkeypatch, entry):
    # The table is public: an application may put anything in it.
    ledger.SHARED_ENV_BY_CONNECTOR["fhir_epic"] = entry
    with pytest.raises(TypeError):
        ledger.upsert_tenant_secrets("acme", "fhir_epic", {"EPIC_KID": "k"}, config_name="c", require_varying=False)
    assert ledger._nested_secrets_mirror == {}
    assert overlay_content() == {}


def test_filled_values_pass_the_format_check(monkeypatch):
    ledger.declare_secret_shape("acme_crm", formats={"crm_url": "opaque_secret"},
                                shared_env=[("ACME_CRM_URL", "crm_url")])
    monkeypatch.setenv("ACME_CRM_URL", "a\nb")
    with pytest.raises(ValueError, match="^crm_url: must be a single-line value$"):
        ledger.upsert_tenant_secrets("t", "acme_crm", {}, config_name="c")
    assert ledger._nested_secrets_mirror == {}


def test_undeclared_connector_under_warn_and_enforce(monkeypatch, caplog):
    keys = ledger.upsert_tenant_secrets("acme", "mystery", {"k": "v"}, config_name="c")
    assert keys == ["k"]
    # The write's gate, then the required check and the format check apply it again.
    assert len(gate_warnings(caplog)) == 3
    assert ledger.undeclared_persisted_connectors() == ["mystery"]
    caplog.clear()
    monkeypatch.setenv("QB_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ledger.SecretShapeNotDeclaredError):
        ledger.upsert_tenant_secrets("acme", "mystery", {"k": "v2"}, config_name="c")
    assert len(gate_warnings(caplog)) == 1
    assert ledger.existing_logical_secrets("acme", "mystery", "c") == {"k": "v"}


def test_failing_scoped_key_leaves_the_mirror_unchanged(monkeypatch):
    import quorbin_runtime.secrets as secrets

    calls = []

    def flaky(*args, **kwargs):
        calls.append(args)
        if len(calls) == 2:
            raise RuntimeError("key function failed")
        return tenant_scoped_secret_key(*args, **kwargs)

    monkeypatch.setattr(secrets, "tenant_scoped_secret_key", flaky)
    with pytest.raises(RuntimeError, match="key function failed"):
        ledger.upsert_tenant_secrets("acme", "smtp", {"a": "1", "b": "2"}, config_name="mail")
    assert ledger._nested_secrets_mirror == {} and overlay_content() == {}


def test_clear_config_secrets():
    store = OverlaySecretProvider.instance()
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u2"}, config_name="other")
    # The store may hold keys the mirror does not know (set by someone else).
    store.set_many({scoped("acme", "smtp", "stray", "mail"): "s", "unrelated": "x"})
    ledger.clear_config_secrets("acme", "smtp", " mail ")
    assert ledger._nested_secrets_mirror == {"acme": {"smtp": {"other": {"SMTP_USERNAME": "u2"}}}}
    assert store.export() == {scoped("acme", "smtp", "SMTP_USERNAME", "other"): "u2", "unrelated": "x"}
    ledger.clear_config_secrets("acme", "smtp", "other")
    assert ledger._nested_secrets_mirror == {}
    assert store.export() == {"unrelated": "x"}


def test_clear_of_an_unknown_configuration_still_asks_the_store(store_calls):
    OverlaySecretProvider.instance().set_many({scoped("acme", "smtp", "k", "ghost"): "v", "keep": "1"})
    store_calls.clear()
    ledger.clear_config_secrets("acme", "smtp", "ghost")
    assert store_calls == ["export", "logical_keys_for", "replace_all"]
    assert overlay_content() == {"keep": "1"}


def test_clear_tenant_connector_secrets(store_calls):
    store = OverlaySecretProvider.instance()
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_PASSWORD": "p"}, config_name="backup")
    ledger.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": "xoxb-1"}, config_name="ws")
    store.set_many({scoped("acme", "smtp", "stray", "backup"): "s", scoped("acme", "smtp", "k", "unlisted"): "u"})
    ledger.clear_tenant_connector_secrets("acme", "smtp")
    assert ledger._nested_secrets_mirror == {"acme": {"slack": {"ws": {"SLACK_BOT_TOKEN": "xoxb-1"}}}}
    # Only the configurations the mirror held are asked about.
    assert store.export() == {scoped("acme", "slack", "SLACK_BOT_TOKEN", "ws"): "xoxb-1",
                              scoped("acme", "smtp", "k", "unlisted"): "u"}
    store_calls.clear()
    ledger.clear_tenant_connector_secrets("acme", "nothing")
    assert store_calls == ["export", "replace_all"]
    ledger.clear_tenant_connector_secrets("acme", "slack")
    assert ledger._nested_secrets_mirror == {}


def test_any_mapping_is_accepted():
    from types import MappingProxyType

    secrets = MappingProxyType({"EPIC_CLIENT_ID": "c", "EPIC_KID": "k"})
    with pytest.raises(ValueError, match="^missing required secrets for fhir_epic: EPIC_PRIVATE_KEY$"):
        ledger.validate_required_secrets("fhir_epic", secrets)
    with pytest.raises(ValueError, match="^EPIC_KID: "):
        ledger.validate_secret_formats("fhir_epic", MappingProxyType({"EPIC_KID": "k k"}))
    assert ledger.upsert_tenant_secrets("acme", "smtp", MappingProxyType({"SMTP_USERNAME": "u"}),
                                        config_name="mail") == ["SMTP_USERNAME"]
    with pytest.raises(TypeError, match="logical_secrets must be a mapping"):
        ledger.upsert_tenant_secrets("acme", "smtp", [("SMTP_PASSWORD", "p")], config_name="mail")


def test_exported_copies_share_nothing_with_the_mirror():
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    existing = ledger.existing_logical_secrets("acme", "smtp", "mail")
    existing["SMTP_USERNAME"] = "changed"
    with ledger._lock:
        exported = ledger._export_secrets_mirror()
    assert exported == ledger._nested_secrets_mirror
    exported["acme"]["smtp"]["mail"]["SMTP_PASSWORD"] = "p"
    exported["acme"]["new"] = {}
    assert ledger._nested_secrets_mirror == {"acme": {"smtp": {"mail": {"SMTP_USERNAME": "u"}}}}


def test_scoped_keys_keep_parts_apart():
    keys = {scoped("a/b", "c", "d", "e"), scoped("a", "b/c", "d", "e"), scoped("a", "b", "c/d", "e"),
            scoped("a%2Fb", "c", "d", "e")}
    assert len(keys) == 4
    store = OverlaySecretProvider.instance()
    store.set_many({scoped("t", "c", "k/1", "n"): "v", scoped("t", "c", "k2", "n/x"): "w"})
    assert store.logical_keys_for("t", "c", config_name="n") == ["k/1"]
    from quorbin_runtime.secrets import SecretNotFoundError
    with pytest.raises(SecretNotFoundError) as caught:
        store.get_secret("absent")
    assert caught.value.args == ("absent",)


def test_secrets_package_loads_no_cloud_provider():
    import subprocess
    import sys

    code = ("import sys, quorbin_runtime.secrets, quorbin_runtime.tenant_ledger; "
            "print([m for m in ('boto3', 'hvac', 'google.cloud.secretmanager', 'quorbin_runtime.secrets.amzn', "
            "'quorbin_runtime.secrets.vault', 'quorbin_runtime.secrets.goog') if m in sys.modules])")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


def test_concurrent_writes_from_many_threads():
    def writer(index):
        for round_ in range(20):
            ledger.upsert_tenant_secrets("acme", "smtp", {f"k{index}": f"v{round_}"}, config_name="mail")
            ledger.list_secret_logical_keys("acme", "smtp", "mail")

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    expected = {f"k{i}": "v19" for i in range(8)}
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == expected
    assert overlay_content() == {scoped("acme", "smtp", k, "mail"): v for k, v in expected.items()}


# ---------------------------------------------------------------------------
# The tenants file


@pytest.fixture
def paths(tmp_path, monkeypatch):
    """Points the default and legacy paths into a temporary tree."""
    default = tmp_path / "config" / "tenants.yaml"
    legacy = tmp_path / "config" / "playground_tenants.yaml"
    monkeypatch.setattr(ledger, "DEFAULT_TENANTS_PATH", default)
    monkeypatch.setattr(ledger, "_LEGACY_TENANTS_PATH", legacy)
    return default, legacy


@pytest.fixture
def tenants_file(tmp_path, monkeypatch):
    path = tmp_path / "state" / "tenants.yaml"
    monkeypatch.setenv("QB_TENANTS_PATH", str(path))
    return path


def write_yaml(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


class RecordingFactory:
    def __init__(self):
        self.calls = []

    def invalidate_configs(self, tenant_id, connector_id, names):
        self.calls.append((tenant_id, connector_id, list(names)))


def test_fixed_paths_follow_the_module_location():
    import pathlib

    own = pathlib.Path(ledger.__file__).resolve()
    assert ledger._REPO_ROOT == own.parent.parent.parent
    assert ledger.DEFAULT_TENANTS_PATH == ledger._REPO_ROOT / "config" / "tenants.yaml"
    assert ledger._LEGACY_TENANTS_PATH == ledger._REPO_ROOT / "config" / "playground_tenants.yaml"


def test_default_and_legacy_paths(paths, caplog):
    default, legacy = paths
    assert ledger.tenants_path() == default
    write_yaml(legacy, "tenants:\n  acme:\n    smtp:\n    - name: mail\nsecrets: {}\n")
    assert ledger.tenants_path() == legacy
    assert ledger.tenants_path(for_write=True) == default
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    assert [c["name"] for c in registry.list("acme")] == ["mail"]
    ledger.save_tenants(registry)
    assert default.is_file()
    assert ledger.tenants_path() == default
    assert legacy.read_text() == "tenants:\n  acme:\n    smtp:\n    - name: mail\nsecrets: {}\n"
    wrote = [r for r in ledger_records(caplog, logging.INFO) if r.getMessage() == "Wrote tenants file"]
    assert [r.path for r in wrote] == [str(default)]


def test_override_variables(paths, monkeypatch, tmp_path):
    monkeypatch.setenv("QB_TENANTS_PATH", "   ")
    monkeypatch.setenv("QB_PLAYGROUND_TENANTS_PATH", f"  {tmp_path}/play.yaml \n")
    assert ledger.tenants_path() == tmp_path / "play.yaml"
    assert ledger.tenants_path(for_write=True) == tmp_path / "play.yaml"
    monkeypatch.setenv("QB_TENANTS_PATH", "relative/t.yaml")
    assert str(ledger.tenants_path()) == "relative/t.yaml"


def test_missing_override_file_loads_nothing_and_save_creates_it(paths, tmp_path, monkeypatch):
    default, legacy = paths
    write_yaml(default, "tenants:\n  acme:\n    smtp:\n    - name: mail\n")
    target = tmp_path / "deep" / "er" / "tenants.yaml"
    monkeypatch.setenv("QB_TENANTS_PATH", str(target))
    registry = ConnectorConfigRegistry()
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    ledger.load_tenants(registry)
    assert registry.list_tenants() == []
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}
    ledger.save_tenants(registry)
    assert yaml.safe_load(target.read_text()) == {"tenants": {}, "secrets": {"acme": {"smtp": {"mail": {
        "SMTP_USERNAME": "u"}}}}}


def test_saving_empty_state_writes_both_sections(tenants_file):
    ledger.save_tenants(ConnectorConfigRegistry())
    assert tenants_file.read_text(encoding="utf-8") == "tenants: {}\nsecrets: {}\n"


@pytest.mark.parametrize(
    ("name", "temporary"),
    [("tenants.yaml", "tenants.yaml.tmp"), ("data.json", "data.yaml.tmp"), ("tenants", "tenants.yaml.tmp"),
     (".hidden", ".hidden.yaml.tmp"), ("a.b.", "a.b..yaml.tmp"), ("x.tar.gz", "x.tar.yaml.tmp")],
)
def test_temporary_sibling_names(tmp_path, monkeypatch, name, temporary):
    target = tmp_path / name
    monkeypatch.setenv("QB_TENANTS_PATH", str(target))
    # A leftover of the expected temporary name is rewritten and renamed onto
    # the target, so nothing else is left beside it.
    (tmp_path / temporary).write_text("leftover")
    ledger.save_tenants(ConnectorConfigRegistry())
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
    assert target.read_text() == "tenants: {}\nsecrets: {}\n"


def test_replaced_default_path_whose_name_is_not_text(tmp_path, monkeypatch):
    # The module's path constants may be replaced; a replacement whose name
    # is not text is refused before anything is written.
    class OddPath:
        name = 12345
        parent = tmp_path

        def is_file(self):
            return False

        def with_name(self, name):
            return tmp_path / name

        def __fspath__(self):
            return str(tmp_path / "tenants.yaml")

    monkeypatch.setattr(ledger, "DEFAULT_TENANTS_PATH", OddPath())
    with pytest.raises(TypeError):
        ledger.save_tenants(ConnectorConfigRegistry())
    assert list(tmp_path.iterdir()) == []


def test_file_is_owner_only_even_over_a_leftover_temporary(tenants_file):
    tenants_file.parent.mkdir(parents=True)
    leftover = tenants_file.with_name("tenants.yaml.tmp")
    leftover.write_text("x" * 10_000)
    leftover.chmod(0o666)
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_PASSWORD": "hunter2"}, config_name="mail")
    ledger.save_tenants(ConnectorConfigRegistry())
    assert stat.S_IMODE(tenants_file.stat().st_mode) == 0o600
    assert not leftover.exists()
    assert yaml.safe_load(tenants_file.read_text()) == {
        "tenants": {}, "secrets": {"acme": {"smtp": {"mail": {"SMTP_PASSWORD": "hunter2"}}}}}


def test_a_symlinked_temporary_is_not_followed(tenants_file, tmp_path):
    tenants_file.parent.mkdir(parents=True)
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    tenants_file.with_name("tenants.yaml.tmp").symlink_to(victim)
    with pytest.raises(OSError):
        ledger.save_tenants(ConnectorConfigRegistry())
    assert victim.read_text() == "precious"
    assert not tenants_file.exists()
    # The mutex was released on the way out.
    assert ledger._lock.acquire(blocking=False)
    ledger._lock.release()


def test_failed_saves_leave_the_file_as_it_was(tenants_file):
    registry = ConnectorConfigRegistry()
    ledger.save_tenants(registry)
    before = tenants_file.read_text()
    # A value the writer cannot represent.
    registry.create("acme", "smtp", {"name": "mail", "config": {"when": object()}})
    with pytest.raises(yaml.YAMLError):
        ledger.save_tenants(registry)
    assert tenants_file.read_text() == before
    # The target is a directory: the rename fails.
    os.remove(tenants_file)
    tenants_file.mkdir()
    with pytest.raises(OSError):
        ledger.save_tenants(ConnectorConfigRegistry())
    assert tenants_file.is_dir()


class Text(str):
    """A str subclass with hooks of its own: the ledger must write its
    characters, never call its __str__, and keep one entry per plain text
    even though it hashes differently from its equal str."""

    def __str__(self):
        raise AssertionError("__str__ of a str subclass ran")

    def __hash__(self):
        return str.__hash__(self) + 1

    __eq__ = str.__eq__


class Number(int):
    pass


class Ratio(float):
    pass


class Items(list):
    pass


class Document(dict):
    pass


class Members(set):
    pass


class Blob(bytes):
    pass


def mirror_key_types(mirror):
    return {type(key) for tenant_id, connectors in mirror.items() for key in [tenant_id, *connectors]
            for configs in connectors.values() for key in [key, *configs]}


@pytest.mark.parametrize("subclassed", ["tenant_id", "connector_id", "config_name"])
def test_subclass_ids_of_secrets_are_kept_and_saved_as_plain_text(tenants_file, subclassed):
    ids = {"tenant_id": "acme", "connector_id": "smtp", "config_name": "mail"}
    given = {**ids, subclassed: Text(ids[subclassed])}
    ledger.upsert_tenant_secrets(given["tenant_id"], given["connector_id"], {Text(" SMTP_PASSWORD "): Text("pw")},
                                 config_name=given["config_name"])
    # A write under the plain ids lands in the same entry.
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "me"}, config_name="mail")
    stored = {"SMTP_PASSWORD": "pw", "SMTP_USERNAME": "me"}
    assert ledger._nested_secrets_mirror == {"acme": {"smtp": {"mail": stored}}}
    assert mirror_key_types(ledger._nested_secrets_mirror) == {str}
    secrets = ledger.existing_logical_secrets(*given.values())
    assert secrets == stored and {type(v) for v in secrets.values()} == {str}
    assert ledger.list_secret_logical_keys(*given.values()) == ["SMTP_PASSWORD", "SMTP_USERNAME"]
    assert overlay_content() == {scoped("acme", "smtp", k, "mail"): v for k, v in stored.items()}

    ledger.save_tenants(ConnectorConfigRegistry())
    assert yaml.safe_load(tenants_file.read_text())["secrets"] == {"acme": {"smtp": {"mail": stored}}}
    ledger.clear_config_secrets(*given.values())
    assert ledger._nested_secrets_mirror == {} and overlay_content() == {}
    ledger.upsert_tenant_secrets(given["tenant_id"], given["connector_id"], stored, config_name=given["config_name"])
    ledger.clear_tenant_connector_secrets(given["tenant_id"], given["connector_id"])
    assert ledger._nested_secrets_mirror == {} and overlay_content() == {}


def test_a_mirror_holding_subclass_text_is_saved_as_plain_text(tenants_file):
    ledger._nested_secrets_mirror = {Text("acme"): {Text("smtp"): {Text("mail"): {Text("SMTP_PASSWORD"): Text("pw")}}}}
    ledger.save_tenants(ConnectorConfigRegistry())
    assert yaml.safe_load(tenants_file.read_text())["secrets"] == {"acme": {"smtp": {"mail": {"SMTP_PASSWORD": "pw"}}}}


def test_registry_contents_of_subclass_types_are_saved_as_plain_data(tenants_file):
    registry = ConnectorConfigRegistry()
    config = Document({
        Text("host"): Text("smtp.example"), "port": Number(587), "ratio": Ratio(0.5), Number(7): "seven",
        "hosts": Items([Text("a"), ("b", Number(2))]), "tags": Members({Text("t")}), "raw": Blob(b"\x00\xff"),
    })
    registry.create(Text("acme"), Text("smtp"), {"name": Text("mail"), "config": config, "exposed_via": ("mcp",)})
    ledger.save_tenants(registry)

    written = yaml.safe_load(tenants_file.read_text())["tenants"]
    assert written == {"acme": {"smtp": [{
        "name": "mail", "exposed_via": ["mcp"], "default": True,
        "config": {"host": "smtp.example", "port": 587, "ratio": 0.5, 7: "seven", "hosts": ["a", ["b", 2]],
                   "tags": {"t"}, "raw": b"\x00\xff"},
    }]}}
    # The registry keeps what it was given.
    ((tenant_id, connectors),) = registry.export_all().items()
    ((connector_id, documents),) = connectors.items()
    assert (type(tenant_id), type(connector_id), type(documents[0]["config"])) == (Text, Text, Document)

    target = ConnectorConfigRegistry()
    ledger.load_tenants(target)
    assert target.resolve("acme", "smtp", "mail").name == "mail"


class SnapshotStore:
    """Stands in for the registry: save_tenants only asks for a snapshot."""

    def __init__(self, snapshot):
        self.snapshot = snapshot

    def export_all(self):
        return self.snapshot


def nested(levels, value=None):
    value = [] if value is None else value
    for _ in range(levels):
        value = [value]
    return value


def self_containing():
    loop = []
    loop.append(loop)
    return loop


def shared_at_two_depths():
    """One branch held twice: within the nesting bound where it is met first,
    beyond it where it is met again."""
    branch = nested(380)
    return {"near": branch, "far": nested(30, branch)}


@pytest.mark.parametrize("config, message", [
    ({"when": object()}, "cannot hold a value of type object"),
    ({"tags": frozenset({"a"})}, "cannot hold a value of type frozenset"),
    ({(1, 2): "pair"}, "cannot hold a key of type tuple"),
    ({"tags": {("a", 1)}}, "cannot hold a set member of type tuple"),
    ({Text("host"): 1, "host": 2}, "two keys of the tenants file's data read as 'host'"),
    ({"deep": nested(5000)}, "nests deeper than"),
    ({"loop": self_containing()}, "nests deeper than"),
    (shared_at_two_depths(), "nests deeper than"),
])
def test_data_the_file_cannot_hold_is_refused_and_the_file_kept(tenants_file, config, message):
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_PASSWORD": "pw"}, config_name="mail")
    ledger.save_tenants(ConnectorConfigRegistry())
    before = tenants_file.read_text()
    with pytest.raises(yaml.YAMLError, match=message):
        ledger.save_tenants(SnapshotStore({"acme": {"smtp": [{"name": "mail", "config": config}]}}))
    assert tenants_file.read_text() == before
    assert sorted(p.name for p in tenants_file.parent.iterdir()) == ["tenants.yaml"]


def doubling_anchors(levels):
    """A document whose configuration shares one list through anchors, each
    level holding the one before twice: a few hundred bytes that spell out to
    2**levels texts."""
    lines = ["tenants:", "  acme:", "    smtp:", "    - name: mail", "      config:", "        a0: &a0 [x]"]
    lines += [f"        a{level}: &a{level} [*a{level - 1}, *a{level - 1}]" for level in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def test_a_save_after_an_alias_sharing_load_keeps_the_sharing(tenants_file):
    text = doubling_anchors(18)
    assert len(text) < 700
    write_yaml(tenants_file, text)
    loaded = ConnectorConfigRegistry()
    ledger.load_tenants(loaded)

    started = time.perf_counter()
    ledger.save_tenants(loaded)
    assert time.perf_counter() - started < 1.0
    # Written with anchors and aliases, not spelt out.
    assert tenants_file.stat().st_size < 4 * len(text)

    again = ConnectorConfigRegistry()
    ledger.load_tenants(again)
    assert again.export_all() == loaded.export_all()


def test_each_save_copies_shared_data_as_it_stands(tenants_file):
    shared = ["a"]
    store = SnapshotStore({"acme": {"smtp": [{"name": "mail", "config": {"one": shared, "two": shared}}]}})
    ledger.save_tenants(store)
    shared.append("b")
    ledger.save_tenants(store)
    config = yaml.safe_load(tenants_file.read_text())["tenants"]["acme"]["smtp"][0]["config"]
    assert config == {"one": ["a", "b"], "two": ["a", "b"]}
    assert config["one"] is config["two"]


def populate(registry):
    registry.create("acme", "salesforce", {"name": "prod", "config": {"instance_url": "https://acme.example"},
                                           "auth": {"client_secret_value": "s3cr3t"}, "exposed_via": ["mcp"]})
    registry.create("acme", "salesforce", {"name": "sandbox", "config": {"note": "Zürich – 東京", "n": 3,
                                                                         "flag": False, "none": None}})
    registry.set_default("acme", "salesforce", "sandbox")
    registry.create("acme", "smtp", {"name": "mail", "config": {"host": "smtp.example", "port": 587}})
    registry.create("globex", "slack", {"name": "true", "config": {"literal": "123", "empty": ""}})
    ledger.upsert_tenant_secrets("acme", "salesforce", {
        "SALESFORCE_CLIENT_ID": "cid", "SALESFORCE_CLIENT_SECRET": "sécret ✓", "SALESFORCE_REFRESH_TOKEN": "r"},
        config_name="prod", auto_shared_env=False)
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_PASSWORD": "123", "SMTP_USERNAME": "yes"},
                                 config_name="mail")
    ledger.upsert_tenant_secrets("globex", "slack", {"SLACK_BOT_TOKEN": "xoxb-9"}, config_name="true")


def test_save_and_load_round_trip(tenants_file, caplog):
    source = ConnectorConfigRegistry()
    populate(source)
    saved_snapshot = source.export_all()
    saved_mirror = copy.deepcopy(ledger._nested_secrets_mirror)
    saved_store = overlay_content()
    ledger.save_tenants(source)
    text = tenants_file.read_text(encoding="utf-8")
    assert "Zürich – 東京" in text and "sécret ✓" in text
    assert text.index("tenants:") < text.index("secrets:")
    # libyaml and the pure-Python reader see the same document.
    assert yaml.load(text, Loader=yaml.SafeLoader) == yaml.load(text, Loader=getattr(yaml, "CSafeLoader",
                                                                                       yaml.SafeLoader))

    ledger._nested_secrets_mirror = {}
    OverlaySecretProvider.instance().replace_all({"stale": "gone"})
    factory = RecordingFactory()
    target = ConnectorConfigRegistry()
    target.attach_factory(factory)
    caplog.clear()
    ledger.load_tenants(target)

    assert target.export_all() == saved_snapshot
    assert list(target.export_all()) == list(saved_snapshot)
    assert target.resolve("acme", "salesforce", None).name == "sandbox"
    assert ledger._nested_secrets_mirror == saved_mirror
    assert [list(c) for t in ledger._nested_secrets_mirror.values() for c in t.values()] == [
        list(c) for t in saved_mirror.values() for c in t.values()]
    assert list(ledger.existing_logical_secrets("acme", "smtp", "mail")) == ["SMTP_PASSWORD", "SMTP_USERNAME"]
    assert overlay_content() == saved_store
    (loaded,) = [r for r in ledger_records(caplog, logging.INFO) if r.getMessage() == "Loaded tenants file"]
    assert (loaded.path, loaded.tenants) == (str(tenants_file), 2)
    assert ("acme", "salesforce", ["prod"]) in factory.calls


def test_round_trip_of_many_tenants(tenants_file):
    source = ConnectorConfigRegistry()
    for index in range(300):
        tenant = f"tenant-{index:03d}"
        source.create(tenant, "smtp", {"name": f"cfg-{index}", "config": {"i": index}})
        ledger.upsert_tenant_secrets(tenant, "smtp", {"SMTP_USERNAME": f"user-{index}"}, config_name=f"cfg-{index}")
    ledger.save_tenants(source)
    mirror = copy.deepcopy(ledger._nested_secrets_mirror)
    ledger._nested_secrets_mirror = {}
    target = ConnectorConfigRegistry()
    ledger.load_tenants(target)
    assert target.export_all() == source.export_all()
    assert ledger._nested_secrets_mirror == mirror
    assert len(overlay_content()) == 300


def test_a_second_load_updates_and_replaces_secrets(tenants_file):
    registry = ConnectorConfigRegistry()
    populate(registry)
    ledger.save_tenants(registry)
    registry.set_default("acme", "salesforce", "prod")
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "unsaved"}, config_name="mail")
    ledger.clear_tenant_connector_secrets("globex", "slack")
    ledger.load_tenants(registry)
    # update keeps the position and default flag; unsaved secret changes are gone.
    assert registry.resolve("acme", "salesforce", None).name == "prod"
    assert ledger.existing_logical_secrets("acme", "smtp", "mail")["SMTP_USERNAME"] == "yes"
    assert ledger.list_secret_logical_keys("globex", "slack", "true") == ["SLACK_BOT_TOKEN"]


@pytest.mark.parametrize("text", ["", "null\n", "~\n", "false\n", "0\n", "''\n", "[]\n", "{}\n"])
def test_empty_files_clear_the_secrets_only(tenants_file, caplog, text):
    registry = ConnectorConfigRegistry()
    registry.create("acme", "smtp", {"name": "mail"})
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    write_yaml(tenants_file, text)
    ledger.load_tenants(registry)
    assert [c["name"] for c in registry.list("acme")] == ["mail"]
    assert ledger._nested_secrets_mirror == {} and overlay_content() == {}
    (loaded,) = [r for r in ledger_records(caplog, logging.INFO) if r.getMessage() == "Loaded tenants file"]
    assert loaded.tenants == 0


@pytest.mark.parametrize("text", ["- a\n- b\n", "just text\n", "42\n"])
def test_invalid_top_level_changes_nothing(tenants_file, caplog, text):
    registry = ConnectorConfigRegistry()
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    write_yaml(tenants_file, text)
    ledger.load_tenants(registry)
    (record,) = ledger_records(caplog)
    assert record.getMessage() == "Ignoring invalid tenants file"
    assert record.path == str(tenants_file)
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}
    assert len(overlay_content()) == 1


@pytest.mark.parametrize(
    ("text", "error"),
    [("tenants: [\n", yaml.YAMLError), ("tenants: !!python/object:os.system {}\n", yaml.YAMLError)],
)
def test_unreadable_yaml_passes_its_error(tenants_file, text, error):
    write_yaml(tenants_file, text)
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    with pytest.raises(error) as caught:
        ledger.load_tenants(ConnectorConfigRegistry())
    assert f'in "{tenants_file}", line ' in str(caught.value)
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}


def alias_bomb(levels, section):
    """A few hundred bytes whose aliases, spelt out, make 9**levels texts."""
    lines = ['a0: &a0 ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]']
    for level in range(1, levels):
        lines.append(f"a{level}: &a{level} [" + ",".join([f"*a{level - 1}"] * 9) + "]")
    if section == "secrets":
        body = "secrets:\n  t:\n    c:\n      cfg:\n" + "".join(f"        {line}\n" for line in lines)
    else:
        # The load takes the text form of a document's name.
        body = "tenants:\n  t:\n    c:\n    - config:\n" + "".join(f"        {line}\n" for line in lines)
        body += f"      name: *a{levels - 1}\n"
    return body


def shared_across_documents(items, documents):
    """One list aliased from many documents: the registry copies each
    document on its own, so the load copies the list once per document."""
    values = ", ".join(str(n) for n in range(items))
    lines = ["tenants:", "  t:", "    c:", f"    - {{name: d0, config: {{v: &big [{values}]}}}}"]
    lines += [f"    - {{name: d{n}, config: {{v: *big}}}}" for n in range(1, documents)]
    return "\n".join(lines) + "\n"


def fan_out(section, width):
    """Each level of a section aliasing one map (or list) for all its
    entries: a few kilobytes that the load walks width**levels times over."""
    if section == "tenants":
        levels = ["[" + ", ".join(["{name: a}"] * width) + "]"]
    else:
        levels = ["{" + ", ".join(f"k{n}: v" for n in range(width)) + "}"] * 2
    lines = [f"l0: &l0 {levels[0]}"]
    for level in range(1, len(levels) + 1):
        lines.append(f"l{level}: &l{level} {{" + ", ".join(f"e{n}: *l{level - 1}" for n in range(width)) + "}")
    lines.append(f"{section}:")
    lines += [f"  t{n}: *l{len(levels)}" for n in range(width)]
    return "\n".join(lines) + "\n"


def long_scope_name(length, width):
    """One configuration name of `length` characters under every connector
    of every tenant, through aliases: the overlay store's key of each secret
    spells it out, so a few kilobytes make width**3 keys that long."""
    entries = "{" + ", ".join(f"k{n}: v" for n in range(width)) + "}"
    lines = [f"s: &s {entries}", "c: &c", f"  ? {'n' * length}", "  : *s",
             "t: &t {" + ", ".join(f"c{n}: *c" for n in range(width)) + "}",
             "secrets: {" + ", ".join(f"t{n}: *t" for n in range(width)) + "}"]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("text", [alias_bomb(9, "secrets"), alias_bomb(9, "tenants"),
                                  shared_across_documents(10_000, 2_000), fan_out("tenants", 300),
                                  fan_out("secrets", 100), long_scope_name(2_000, 30)],
                         ids=["secret-value", "document-name", "copied-per-document", "tenants-levels",
                              "secrets-levels", "secret-store-keys"])
def test_aliases_that_expand_far_beyond_any_file_are_refused(tenants_file, text):
    registry = ConnectorConfigRegistry()
    registry.create("acme", "smtp", {"name": "mail"})
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    assert len(text) < 200_000
    write_yaml(tenants_file, text)
    with pytest.raises(yaml.YAMLError) as caught:
        ledger.load_tenants(registry)
    assert str(caught.value).startswith(f"tenants file {tenants_file}: its YAML aliases expand to more than ")
    assert str(caught.value).endswith("nothing was loaded")
    assert registry.list_tenants() == ["acme"]
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}
    assert len(overlay_content()) == 1


def test_aliases_of_real_files_load(tenants_file):
    # Shared blocks and a few levels of aliases, as hand-written files use them.
    write_yaml(tenants_file, alias_bomb(4, "secrets") + """tenants:
  t:
    c:
    - &base {name: one, config: {region: eu, retries: 3}}
    - {<<: *base, name: two}
""")
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    assert [c["name"] for c in registry.list("t", "c")] == ["one", "two"]
    secrets = ledger.existing_logical_secrets("t", "c", "cfg")
    assert secrets["a3"] == str([[[["lol"] * 9] * 9] * 9] * 9)


def recursive_merge(keys, mappings):
    """A mapping merging the mapping that holds it, merged again by many
    mappings: each merge copies all the keys of the one that holds it."""
    inner = ", ".join(f"k{n}: {n}" for n in range(keys))
    lines = [f"x: &B {{a: &A {{<<: *B}}, {inner}}}", "y:"] + ["- {<<: *A}"] * mappings
    return "\n".join(lines) + "\n"


def recursive_text(long_text, fan_out):
    """A node holding itself through another, whose text form spells the
    holder out once for every alias of it."""
    lines = ["secrets:", "  t:", "    c:", "      cfg:",
             f"        a: &A [{'x' * long_text}, &B [" + ", ".join(["*A"] * fan_out) + "]]",
             "        b: [" + ", ".join(["*B"] * 30) + "]"]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("text, line", [
    ("secrets:\n  t: {c: {cfg: {loop: &loop [x, *loop]}}}\n", 2),
    ("tenants:\n  t:\n    c:\n    - &doc {name: n, config: {self: *doc}}\n", 4),
    (recursive_merge(6000, 6000), 1),
    (recursive_text(1000, 1000), 5),
], ids=["list", "document", "merge-of-its-holder", "text-form"])
def test_a_node_used_inside_itself_is_refused_before_it_is_built(tenants_file, text, line):
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    write_yaml(tenants_file, text)
    registry = ConnectorConfigRegistry()
    with pytest.raises(yaml.YAMLError) as caught:
        ledger.load_tenants(registry)
    assert re.fullmatch(rf"tenants file {re.escape(str(tenants_file))}: the YAML node at line {line}, column \d+ is "
                        "used inside itself through an alias; nothing was loaded", str(caught.value))
    assert registry.list_tenants() == []
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}


def merge_chain(lines):
    """Each mapping merging the one before it: resolving the merges writes
    1 + 2 + ... + lines entries."""
    chain = ["a0: &a0 {k0: 0}"] + [f"a{n}: &a{n} {{<<: *a{n - 1}, k{n}: {n}}}" for n in range(1, lines)]
    return "\n".join(chain) + "\n"


def nested_merges(levels, width):
    """Mappings each merging the one written inside it, without an alias:
    every level copies all the entries below it."""
    inner = "{" + ", ".join(f"k{n}: {n}" for n in range(width)) + "}"
    return "x: " + "{<<: " * levels + inner + ", z: 1}" * levels + "\n"


@pytest.mark.parametrize("text", [merge_chain(6500), nested_merges(450, 3000)], ids=["merge-chain", "nested-merges"])
def test_documents_that_flatten_far_beyond_the_file_are_refused_before_they_are_built(tenants_file, text):
    registry = ConnectorConfigRegistry()
    registry.create("acme", "smtp", {"name": "mail"})
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    write_yaml(tenants_file, text)
    started = time.perf_counter()
    yaml.compose(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    reading = time.perf_counter() - started
    started = time.perf_counter()
    with pytest.raises(yaml.YAMLError) as caught:
        ledger.load_tenants(registry)
    # Refused at about the cost of reading the file (well under a second on
    # a release build): what resolving the merges would cost never starts.
    assert time.perf_counter() - started < 1.0 + 2 * reading
    assert str(caught.value).startswith(f"tenants file {tenants_file}: its YAML merge keys copy more than ")
    assert " merged entries; " in str(caught.value)
    assert str(caught.value).endswith("nothing was loaded")
    assert registry.export_all() == {"acme": {"smtp": [{"name": "mail", "default": True}]}}
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}
    assert len(overlay_content()) == 1


ORDINARY_MERGES = """
tenants:
  t:
    c:
    - &base {name: one, config: &cfg {region: eu, retries: 3, tags: [a, b]}}
    - {<<: *base, name: two}
    - <<: [*base, {config: {region: us}, note: kept}]
      name: three
    - name: four
      config: {<<: *cfg, retries: 5}
secrets:
  t:
    c:
      one: &shared {USER: u, PASSWORD: p}
      two: {<<: *shared, PASSWORD: q}
"""


def test_a_file_with_a_few_merge_keys_loads_as_the_safe_loader_reads_it(tenants_file):
    write_yaml(tenants_file, ORDINARY_MERGES)
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    expected = yaml.load(ORDINARY_MERGES, Loader=yaml.SafeLoader)
    documents = [{k: v for k, v in doc.items() if k != "default"} for doc in registry.export_all()["t"]["c"]]
    assert documents == expected["tenants"]["t"]["c"]
    assert documents[2] == {"name": "three", "config": {"region": "eu", "retries": 3, "tags": ["a", "b"]},
                            "note": "kept"}
    assert ledger._nested_secrets_mirror == expected["secrets"]


def test_a_shared_text_costs_nothing_at_load(tenants_file):
    # 5,260 characters aliased 40,000 times: one str object in memory.
    write_yaml(tenants_file, ca_chain_file(10_000))
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    assert len(registry.list_tenants()) == 10_000
    last = registry.resolve("tenant-9999", "salesforce", "cfg-3").raw["config"]["ca_bundle"]
    assert last == CA_CHAIN


def test_a_merged_block_costs_its_entries_not_its_spelt_size(tenants_file):
    # The block spells out to 100 KB and has 24 entries; merged into 4,000
    # configurations it spells out to far more than the bound, while the
    # constructor copies 96,000 entries. The full-size case, a defaults block
    # merged into every configuration of 100,000 tenants, is in the bench.
    defaults = {f"setting_{n}": ("v" * 4_000 if n < 20 else n) for n in range(24)}
    text = defaults_file(1_000, defaults)
    write_yaml(tenants_file, text)
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    config = registry.resolve("tenant-999", "salesforce", "cfg-3").raw["config"]
    assert config == {**defaults, "slot": 3}


def shared_branches(levels):
    """A configuration whose lists share branches `levels` deep: each level
    holds the one below twice."""
    branch = ["leaf"]
    for _ in range(levels):
        branch = [branch, branch]
    return {"name": "deep", "config": {"tree": branch}}


def same_shape(left, right, seen=None):
    """Equality that walks each shared pair of branches once."""
    seen = set() if seen is None else seen
    if type(left) is not type(right):
        return False
    if not isinstance(left, (list, tuple, dict)):
        return left == right
    if (id(left), id(right)) in seen:
        return True
    seen.add((id(left), id(right)))
    if isinstance(left, dict):
        return list(left) == list(right) and all(same_shape(left[k], right[k], seen) for k in left)
    return len(left) == len(right) and all(same_shape(a, b, seen) for a, b in zip(left, right))


def test_sharing_inside_one_document_loads_back(tenants_file):
    # 2**26 leaves spelt out, in a file of a few kilobytes: the registry
    # copies the document with its sharing, so the load costs what the file does.
    source = ConnectorConfigRegistry()
    source.create("acme", "smtp", shared_branches(26))
    ledger.save_tenants(source)
    text = tenants_file.read_text()
    assert len(text) < 4_000
    loaded = ConnectorConfigRegistry()
    ledger.load_tenants(loaded)
    assert same_shape(loaded.export_all(), source.export_all())
    ledger.save_tenants(loaded)
    assert tenants_file.read_text() == text
    # As a hand-written file, far deeper.
    write_yaml(tenants_file, doubling_anchors(70))
    ledger.load_tenants(ConnectorConfigRegistry())


def block_of(text, tenant):
    """The lines of one tenant's block in a saved file, and the file without them."""
    lines = text.splitlines(keepends=True)
    start = lines.index(f"  {tenant}:\n")
    end = next(i for i in range(start + 1, len(lines)) if not lines[i].startswith("   "))
    return "".join(lines[start:end]), "".join(lines[:start] + lines[end:])


def test_a_save_shares_nothing_between_documents(tenants_file):
    # A module-level tuple in every configuration (and the empty tuple) was
    # one anchor for the whole file: a file that the load's bound could
    # refuse, and whose blocks could not be taken apart. The full-size case,
    # 10,000 tenants with 4 configurations each, is in the bench.
    source = ConnectorConfigRegistry()
    for tenant in range(3):
        for config in range(4):
            source.create(f"t{tenant}", "salesforce", {"name": f"cfg-{config}",
                                                       "config": {"scopes": SCOPES, "extra": ()}})
    ledger.save_tenants(source)
    text = tenants_file.read_text()
    assert "&" not in text and "*" not in text
    removed, rest = block_of(text, "t0")
    assert removed.count("- name: ") == 4
    write_yaml(tenants_file, rest)
    loaded = ConnectorConfigRegistry()
    ledger.load_tenants(loaded)
    expected = source.export_all()
    del expected["t0"]
    assert loaded.export_all() == json.loads(json.dumps(expected))


def test_sharing_stays_inside_its_document(tenants_file):
    shared = ["a", "b"]
    source = ConnectorConfigRegistry()
    source.create("t0", "smtp", {"name": "mail", "config": {"one": shared, "two": shared}})
    source.create("t1", "smtp", {"name": "mail", "config": {"one": shared}})
    ledger.save_tenants(source)
    text = tenants_file.read_text()
    first, rest = block_of(text, "t0")
    assert first.count("&") == 1 and first.count("*") == 1
    second, _ = block_of(text, "t1")
    assert "&" not in second and "*" not in second
    write_yaml(tenants_file, rest)
    loaded = ConnectorConfigRegistry()
    ledger.load_tenants(loaded)
    assert loaded.export_all() == {"t1": {"smtp": [{"name": "mail", "config": {"one": ["a", "b"]}, "default": True}]}}


PAIRS_FILE = """
tenants:
  t:
    c:
    - name: n
      config:
        omap: !!omap [{one: 1}, {two: 2}]
        pairs: !!pairs [{a: 1}, {a: 2}, {[k]: {x: 1}}]
        big: 0x{digits}
        negative: -0x{digits}
"""


def test_what_loads_saves_back_equal(tenants_file):
    digits = "f" * 5_000  # beyond the interpreter's 4,300 decimal digits
    write_yaml(tenants_file, PAIRS_FILE.replace("{digits}", digits))
    loaded = ConnectorConfigRegistry()
    ledger.load_tenants(loaded)
    config = loaded.resolve("t", "c", "n").raw["config"]
    assert config["omap"] == [("one", 1), ("two", 2)]
    assert config["pairs"] == [("a", 1), ("a", 2), (["k"], {"x": 1})]
    assert config["big"] == int(digits, 16) and config["negative"] == -int(digits, 16)
    ledger.save_tenants(loaded)
    text = tenants_file.read_text()
    assert "!!pairs" in text and f"0x{digits}" in text and "!!python" not in text
    # Standard YAML: any safe loader reads it as it was.
    assert yaml.load(text, Loader=yaml.SafeLoader)["tenants"] == loaded.export_all()
    again = ConnectorConfigRegistry()
    ledger.load_tenants(again)
    assert again.export_all() == loaded.export_all()
    # A caller's list of pairs is kept as one too; other tuples stay lists.
    source = ConnectorConfigRegistry()
    source.create("t", "c", {"name": "n", "config": {"headers": [("X-A", "1")], "scopes": ("a", "b")}})
    ledger.save_tenants(source)
    ledger.load_tenants(again)
    assert again.resolve("t", "c", "n").raw["config"] == {"headers": [("X-A", "1")], "scopes": ["a", "b"]}


def test_a_secret_without_a_text_form_is_refused_at_load(tenants_file):
    write_yaml(tenants_file, f"secrets:\n  acme:\n    smtp:\n      mail:\n        TOKEN: 0x{'f' * 5_000}\n")
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    with pytest.raises(ValueError) as caught:
        ledger.load_tenants(ConnectorConfigRegistry())
    assert str(caught.value) == ("tenants file: the secret 'TOKEN' of tenant 'acme', connector 'smtp', config 'mail' "
                                 "has no text form")
    assert "digits" in str(caught.value.__cause__)
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}


@pytest.mark.parametrize("secrets", [{"SMTP_PASSWORD": "pw\ud800"}, {"SMTP_\udfffPASSWORD": "pw"}])
def test_a_lone_surrogate_is_refused_at_the_secret_write(tenants_file, secrets):
    with pytest.raises(ValueError, match=r"^tenant secret '.*' of tenant 'acme', connector 'smtp', config 'mail' "
                                         r"holds a lone surrogate, which the tenants file cannot store$"):
        ledger.upsert_tenant_secrets("acme", "smtp", secrets, config_name="mail")
    assert ledger._nested_secrets_mirror == {} and overlay_content() == {}
    ledger.save_tenants(ConnectorConfigRegistry())


def test_a_lone_surrogate_in_a_document_is_refused_by_the_save_naming_where(tenants_file):
    ledger.save_tenants(ConnectorConfigRegistry())
    before = tenants_file.read_text()
    source = ConnectorConfigRegistry()
    source.create("acme", "smtp", {"name": "mail", "config": {"hosts": ["ok", "bad\udc80"]}})
    with pytest.raises(yaml.representer.RepresenterError) as caught:
        ledger.save_tenants(source)
    assert str(caught.value) == ("the tenants file cannot hold text with a lone surrogate, at "
                                 "tenants['acme']['smtp'][0]['config']['hosts'][1]")
    assert tenants_file.read_text() == before


def test_yaml_errors_quote_no_line_of_the_file(tenants_file):
    write_yaml(tenants_file, "secrets:\n  a:\n    smtp:\n      mail:\n        SMTP_PASSWORD: hunter2 [x\n  ]: :\n")
    with pytest.raises(yaml.YAMLError) as caught:
        ledger.load_tenants(ConnectorConfigRegistry())
    assert "hunter2" not in str(caught.value)


def test_invalid_utf8_passes_the_decoder_error(tenants_file):
    tenants_file.parent.mkdir(parents=True)
    tenants_file.write_bytes(b"tenants: {}\nsecrets: \xff\n")
    with pytest.raises(UnicodeDecodeError):
        ledger.load_tenants(ConnectorConfigRegistry())


def test_skipped_entries_and_text_ids(tenants_file, caplog):
    write_yaml(tenants_file, """
tenants:
  123:
    smtp:
    - name: mail
      config: {port: 25}
    - {config: {}}
    - name: null
    - name: ''
    - [not, a, map]
    slack: {name: not-a-list}
  true:
    smtp:
    - name: other
  skipped: text
secrets:
  123:
    smtp:
      mail:
        SMTP_PASSWORD: 42
        SMTP_USERNAME: null
        3.5: yes
      ' spaced ':
        k: v
      empty: {}
      notmap: [1]
    legacy_conn:
      KEY: value
    mixed:
      cfg: {K: V}
      stray: text
    emptyconn: {}
  false: []
""")
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    assert registry.list_tenants() == ["123", "True"]
    assert registry.resolve("123", "smtp", None).raw == {"name": "mail", "config": {"port": 25}}
    assert ledger._nested_secrets_mirror == {"123": {
        "smtp": {"mail": {"SMTP_PASSWORD": "42", "SMTP_USERNAME": "None", "3.5": "True"},
                 " spaced ": {"k": "v"}},
        "mixed": {"cfg": {"K": "V"}},
    }}
    assert ledger.list_secret_logical_keys("123", "smtp", "mail") == ["3.5", "SMTP_PASSWORD", "SMTP_USERNAME"]
    assert overlay_content()[scoped("123", "smtp", "k", " spaced ")] == "v"
    legacy = [r for r in ledger_records(caplog) if r.getMessage().startswith("Skipping legacy")]
    assert [(r.msg, r.args) for r in legacy] == [
        ("Skipping legacy connector-scoped secrets; re-save credentials per named config", ())]
    closing = [r for r in ledger_records(caplog) if r.getMessage().startswith("Loaded persisted secrets")]
    assert [r.args for r in closing] == [(1,)]
    assert ledger.undeclared_persisted_connectors() == ["mixed"]


@pytest.mark.parametrize(
    ("kv", "legacy"),
    [({}, False), ({"K": "v"}, True), ({"K": "v", "L": [1]}, True), ({"cfg": {}, "K": "v"}, False)],
)
def test_is_legacy_connector_secrets(kv, legacy):
    assert ledger._is_legacy_connector_secrets(kv) is legacy


def test_closing_warning_counts_each_undeclared_connector_once(tenants_file, caplog):
    write_yaml(tenants_file, "secrets:\n  a: {crm: {c: {k: v}}}\n  b: {crm: {c: {k: v}}, erp: {c: {k: v}}}\n")
    ledger.load_tenants(ConnectorConfigRegistry())
    closing = [r for r in ledger_records(caplog) if r.getMessage().startswith("Loaded persisted secrets")]
    assert [r.args for r in closing] == [(2,)]
    caplog.clear()
    ledger.declare_secret_shape("crm")
    ledger.declare_secret_shape("erp")
    ledger.load_tenants(ConnectorConfigRegistry())
    assert [r for r in ledger_records(caplog) if r.getMessage().startswith("Loaded persisted secrets")] == []


def test_could_not_load_record_names_the_config(tenants_file, caplog):
    # A new name whose exposure list cannot be built: create and update both refuse.
    write_yaml(tenants_file, """
tenants:
  acme:
    smtp:
    - name: broken
      exposed_via: true
    - name: fine
""")
    registry = ConnectorConfigRegistry()
    ledger.load_tenants(registry)
    (record,) = [r for r in ledger_records(caplog) if r.getMessage() == "Could not load tenant config"]
    assert (record.tenant_id, record.connector_id, record.config_name) == ("acme", "smtp", "broken")
    assert record.name == LOGGER
    assert [c["name"] for c in registry.list("acme")] == ["fine"]
    # Its formatted form never fails on the extra fields.
    logging.Formatter("%(name)s %(config_name)s %(message)s").format(record)


def test_failing_update_ends_the_load_and_keeps_secrets(tenants_file):
    registry = ConnectorConfigRegistry()
    registry.create("acme", "smtp", {"name": "mail"})
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "u"}, config_name="mail")
    write_yaml(tenants_file, """
tenants:
  acme:
    smtp:
    - name: first
    - name: '   '
    - name: after
secrets:
  acme: {smtp: {mail: {SMTP_USERNAME: from-file}}}
""")
    with pytest.raises(Exception) as caught:
        ledger.load_tenants(registry)
    assert str(caught.value) == "config document requires a non-empty string 'name'"
    assert caught.value.__context__ is not None
    assert [c["name"] for c in registry.list("acme")] == ["mail", "first"]
    assert ledger.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}
    assert ledger._lock.acquire(blocking=False)
    ledger._lock.release()


@pytest.mark.parametrize("failure", ["scoped_key", "replace_all"])
def test_a_load_failing_part_way_keeps_the_earlier_state(tenants_file, monkeypatch, failure):
    import quorbin_runtime.secrets as secrets

    registry = ConnectorConfigRegistry()
    ledger.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": "kept"}, config_name="mail")
    before_mirror = copy.deepcopy(ledger._nested_secrets_mirror)
    before_store = overlay_content()
    write_yaml(tenants_file, "secrets:\n  t1: {smtp: {a: {k1: v1, k2: v2}}}\n  t2: {smtp: {b: {k3: v3}}}\n")

    if failure == "scoped_key":
        calls = []

        def flaky(*args, **kwargs):
            calls.append(args)
            if len(calls) == 2:
                raise RuntimeError("simulated failure")
            return tenant_scoped_secret_key(*args, **kwargs)

        monkeypatch.setattr(secrets, "tenant_scoped_secret_key", flaky)
    else:
        def refuse(values):
            raise RuntimeError("simulated failure")

        monkeypatch.setattr(OverlaySecretProvider.instance(), "replace_all", refuse)

    with pytest.raises(RuntimeError, match="simulated failure"):
        ledger.load_tenants(registry)
    monkeypatch.undo()
    monkeypatch.setenv("QB_TENANTS_PATH", str(tenants_file))
    assert ledger._nested_secrets_mirror == before_mirror
    assert overlay_content() == before_store
    # A later save writes the earlier set, not a half-loaded one.
    ledger.save_tenants(registry)
    assert yaml.safe_load(tenants_file.read_text())["secrets"] == before_mirror


def test_load_holds_the_ledger_mutex(tenants_file):
    write_yaml(tenants_file, "secrets:\n  t1: {smtp: {a: {k1: v1}}}\n")
    done = threading.Event()

    def load():
        ledger.load_tenants(ConnectorConfigRegistry())
        done.set()

    with ledger._lock:
        worker = threading.Thread(target=load)
        worker.start()
        assert not done.wait(0.2)
        assert ledger._nested_secrets_mirror == {}
    worker.join(5)
    assert ledger.list_secret_logical_keys("t1", "smtp", "a") == ["k1"]

