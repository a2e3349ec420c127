import asyncio
import collections
import contextvars
import gc
import logging
import threading

import httpx
import pytest

from quorbin_runtime import log_scrubbing as ls
from quorbin_runtime.log_scrubbing import (
    REDACTED,
    ConnectorIdLogFilter,
    SanitizingLogFilter,
    connector_id_from_tool_name,
    fhir_log_extra,
    get_log_connector_id,
    install_sanitizing_log_filter,
    is_sensitive_key,
    log_http_status_error,
    reset_log_connector_id,
    sanitize_log_record,
    sanitize_mapping,
    sanitize_value,
    set_log_connector_id,
)


class Capture(logging.Handler):
    """Keeps every record that reaches the root logger's handlers, with its text."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.messages = []

    def emit(self, record):
        self.records.append(record)
        self.messages.append(record.getMessage())

    @property
    def last(self):
        return self.records[-1]


@pytest.fixture
def bare_root():
    """The root logger without filters; what the test attaches is removed afterwards."""
    root = logging.getLogger()
    saved_filters, saved_level = list(root.filters), root.level
    root.filters[:] = []
    root.setLevel(logging.DEBUG)
    capture = Capture()
    root.addHandler(capture)
    try:
        yield root, capture
    finally:
        root.removeHandler(capture)
        root.filters[:] = saved_filters
        root.setLevel(saved_level)


@pytest.fixture
def logged(bare_root):
    """Both filters installed on the root logger; yields the capturing handler."""
    install_sanitizing_log_filter()
    return bare_root[1]


@pytest.fixture
def no_bound_id():
    token = set_log_connector_id(None)
    yield
    reset_log_connector_id(token)


def log_extra(capture, **extra):
    logging.info("event", extra=extra)
    return capture.last


# --- keys ------------------------------------------------------------------


def test_constants():
    assert REDACTED == "***REDACTED***" and len(REDACTED) == 14
    assert ls._SENSITIVE_SUBSTRINGS == {
        "patient", "ssn", "secret", "password", "email", "phone", "dob", "encounter", "resourceid"}
    assert ls._CREDENTIAL_SUBSTRINGS == {"token", "authorization", "apikey", "credential"}
    assert ls._ALWAYS_REDACT_KEYS == {
        "search_params", "query_params", "body", "params", "payload", "raw_body", "given_name", "family_name",
        "birthdate", "name"}
    for constant in (ls._SENSITIVE_SUBSTRINGS, ls._ALWAYS_REDACT_KEYS, ls._LOG_RECORD_STANDARD_KEYS):
        assert isinstance(constant, frozenset)
    # Every attribute a fresh record carries, plus the message a formatter adds.
    record = logging.LogRecord("n", logging.INFO, "p", 1, "m", (), None)
    assert ls._LOG_RECORD_STANDARD_KEYS == set(vars(record)) | {"message"}
    assert "asctime" not in ls._LOG_RECORD_STANDARD_KEYS


@pytest.mark.parametrize(("key", "normalized"), [
    ("Patient-ID", "patientid"),
    ("E Mail", "email"),
    ("e.mail", "e.mail"),
    ("a_b-c d\te", "abcd\te"),
    ("", ""),
    ("ÄPFEL_Straße", "äpfelstraße"),
    ("TO\u212AEN", "token"),  # the Kelvin sign lower-cases to an ASCII k
])
def test_normalize_key(key, normalized):
    assert ls._normalize_key(key) == normalized


SENSITIVE = [
    "birthdate", "BirthDate", "name", "Name", "NAME", "given_name", "family_name", "body", "params", "payload",
    "raw_body", "search_params", "Query_Params", "patient_id", "PatientId", "patient", "encounter_ref",
    "resource_id", "e_mail", "E-Mail", "phone_number", "client_secret", "password_hash", "SSN", "DOB",
    "class_name", "business_name", "adobe_id",
    # credential names
    "token", "access_token", "refresh-token", "Authorization", "proxy_authorization", "api_key", "API-Key",
    "apikey", "x_api_key", "credentials", "Credential",
    # text outside ASCII goes through str.lower
    "Patiënt_email", "TO\u212AEN", "Émail_ssn",
]
NOT_SENSITIVE = [
    "birth_date", "givenName", "first_name", "full_name", "Search-Params", "trace_id", "connector_id", "mode",
    "count", "meta", "items", "e.mail", "api", "key", "auth", "1", "", "status_code", "Patiënt",
    "to\u212Ae", "naïve_name",
]


@pytest.mark.parametrize("key", SENSITIVE)
def test_sensitive_keys(key):
    assert is_sensitive_key(key)


@pytest.mark.parametrize("key", NOT_SENSITIVE)
def test_keys_that_are_not_sensitive(key):
    assert not is_sensitive_key(key)


def python_is_sensitive(key):
    normalized = key.lower().replace("_", "").replace("-", "").replace(" ", "")
    substrings = ls._SENSITIVE_SUBSTRINGS | ls._CREDENTIAL_SUBSTRINGS
    return key.lower() in ls._ALWAYS_REDACT_KEYS or any(s in normalized for s in substrings)


class Text(str):
    pass


def test_key_checks_match_python_for_every_kind_of_text():
    # The in-place ASCII check and the str.lower path must agree with the
    # rule as Python states it, for long keys and str subclasses too.
    keys = SENSITIVE + NOT_SENSITIVE + [
        "x" * 200 + "_Pass_Word", "y" * 300, "-" * 129 + "ssn", "p a t i e n t", "ph one", "Ph-One-Number",
        "\U0001f600token", "\U0001f600tok", "İname", "\u0130", "ſsn",
    ]
    for key in keys + [Text(key) for key in keys]:
        assert is_sensitive_key(key) == python_is_sensitive(key), key
        assert ls._normalize_key(key) == key.lower().replace("_", "").replace("-", "").replace(" ", ""), key


@pytest.mark.parametrize("call", [
    lambda: is_sensitive_key(1),
    lambda: ls._normalize_key(b"name"),
    lambda: sanitize_value(None, 1),
    lambda: ls._redact_sensitive_string_arg(5),
    lambda: sanitize_mapping([("a", 1)]),
])
def test_functions_refuse_the_wrong_types(call):
    with pytest.raises(TypeError):
        call()


# --- values ----------------------------------------------------------------


@pytest.mark.parametrize("value", [None, 0, "x", {"a": 1}, [1, 2], ("a",), {1, 2}])
def test_sensitive_key_hides_any_value(value):
    assert sanitize_value("patient", value) == REDACTED


def test_values_are_rebuilt_never_changed():
    Point = collections.namedtuple("Point", "x y")
    shared = {1}
    value = {
        "email": "a@b.c",
        "count": 3,
        "items": [{"ssn": "1", "n": 1}, {"k": "v"}],
        "pair": Point({"phone": "5"}, 2),
        "tags": shared,
        7: {"name": "Ann"},
        ("a", "b"): "tuple key",
    }
    before = repr(value)
    clean = sanitize_value("meta", value)
    assert repr(value) == before
    assert clean == {
        "email": REDACTED,
        "count": 3,
        "items": [{"ssn": REDACTED, "n": 1}, {"k": "v"}],
        "pair": ({"phone": REDACTED}, 2),
        "tags": shared,
        7: {"name": REDACTED},
        ("a", "b"): "tuple key",
    }
    assert type(clean["pair"]) is tuple and clean["tags"] is shared
    assert clean["items"][1] is not value["items"][1]
    assert list(clean) == list(value)


def test_subclasses_give_plain_containers_in_their_own_order():
    ordered = collections.OrderedDict([("a", 1), ("password", "p"), ("b", 2)])
    ordered.move_to_end("a")

    class Items(list):
        pass

    clean = sanitize_mapping(ordered)
    assert type(clean) is dict and list(clean.items()) == [("password", REDACTED), ("b", 2), ("a", 1)]
    listed = sanitize_value("x", Items([{"email": 1}]))
    assert type(listed) is list and listed == [{"email": REDACTED}]
    assert sanitize_value("x", collections.defaultdict(int, ssn=1)) == {"ssn": REDACTED}


def test_keys_are_judged_by_their_text_and_kept():
    class Key:
        def __str__(self):
            return "Patient"

    key = Key()
    clean = sanitize_mapping({key: "x", 1: "y", True: "z", 2.5: "w"})
    assert clean == {key: REDACTED, 1: "y", True: "z", 2.5: "w"}


def test_cycles_are_cut_with_the_marker():
    looped = {"a": 1}
    looped["self"] = looped
    listed = [1]
    listed.append(listed)
    through_tuple = ([],)
    through_tuple[0].append(through_tuple)
    assert sanitize_mapping(looped) == {"a": 1, "self": REDACTED}
    assert sanitize_value("x", listed) == [1, REDACTED]
    assert sanitize_value("x", through_tuple) == ([REDACTED],)
    # Shared but not cyclic: kept whole wherever it stands, never cut.
    shared = {"n": 1}
    assert sanitize_value("x", [shared, shared]) == [{"n": 1}, {"n": 1}]


def test_a_tuple_being_rebuilt_is_out_of_the_collectors_sight():
    # The caller's code runs while the new tuple is filled; what it can find
    # through the collector must be whole (an unfilled slot would crash it).
    class Peeking:
        def __str__(self):
            for found in gc.get_objects():
                if type(found) is tuple and len(found) == 2:
                    list(found)
            return "k"

    key = Peeking()
    assert sanitize_value("x", ({key: 1}, "second")) == ({key: 1}, "second")


def test_shared_containers_are_rebuilt_once(logged):
    # Each level holds the one below twice: walking every path would take
    # 2**64 steps, so a shared container must be rebuilt once and shared.
    inner = {"email": "e", "n": 1}
    value = [inner, (inner,)]
    clean = sanitize_value("x", value)
    assert clean == [{"email": REDACTED, "n": 1}, ({"email": REDACTED, "n": 1},)]
    assert clean[0] is clean[1][0] and clean[0] is not inner
    for _ in range(64):
        value = [value, value]
    clean = sanitize_value("x", value)
    assert clean[0] is clean[1] and clean is not value
    record = log_extra(logged, a=value, b=(value,))
    assert record.a is record.b[0]


def nested(levels):
    value = leaf = {}
    for _ in range(levels - 1):
        child = {}
        leaf["k"] = child
        leaf = child
    leaf["email"] = "e"
    return value


def depth_of(value):
    depth = 0
    while isinstance(value, dict):
        value = value.get("k", value.get("email"))
        depth += 1
    return depth, value


def innermost(value, levels):
    for _ in range(levels - 1):
        value = value["k"]
    return value


def test_deep_nesting_is_cut_at_the_limit():
    kept = sanitize_value("x", nested(100))
    assert depth_of(kept) == (100, REDACTED) and innermost(kept, 100) == {"email": REDACTED}
    cut = sanitize_value("x", nested(5000))
    assert depth_of(cut) == (100, REDACTED) and innermost(cut, 100) == {"k": REDACTED}


def test_errors_while_walking_propagate():
    class Broken:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        sanitize_mapping({Broken(): 1})

    grown = {}

    class Grower:
        def __str__(self):
            grown["new"] = 1
            return "k"

    grown[Grower()] = 1
    with pytest.raises(RuntimeError, match="changed size"):
        sanitize_mapping(grown)


@pytest.mark.parametrize(("text", "redacted"), [
    ("a" * 100, False),
    ("a" * 101, True),
    ("é" * 100, False),
    ("é" * 101, True),
    ("see PHI_MARKER here", True),
    ("phi_marker", True),
    ("Phi_Marker\u00e9", True),
    ("PHI_MAR\u212AER", True),  # lower-cases to the marker word
    ("phi marker", False),
    ("Alice", False),
    ("", False),
])
def test_string_argument_rule(text, redacted):
    assert ls._redact_sensitive_string_arg(text) == (REDACTED if redacted else text)
    assert ls._redact_sensitive_string_arg(Text(text)) == (REDACTED if redacted else text)


# --- records through the root logger -----------------------------------------


def test_extras_are_redacted_by_key(logged):
    patient = {"id": "p-1", "name": "Ann"}
    record = log_extra(logged, email=None, patient=patient, trace_id="t-1", note="n" * 150)
    assert (record.email, record.patient, record.trace_id) == (REDACTED, REDACTED, "t-1")
    assert record.note == "n" * 150  # the length rule is for message arguments only
    assert patient == {"id": "p-1", "name": "Ann"}


def test_key_table_through_a_record(logged):
    extra = {key: f"value of {key}" for key in SENSITIVE + NOT_SENSITIVE if key not in ls._LOG_RECORD_STANDARD_KEYS}
    record = log_extra(logged, **extra)
    for key in extra:
        assert vars(record)[key] == (REDACTED if key in SENSITIVE else extra[key]), key


@pytest.mark.parametrize("key", ["authorization", "access_token", "api_key", "credentials", "Authorization"])
def test_credential_extras_are_hidden(logged, key):
    record = log_extra(logged, **{key: "Bearer abc.def"})
    assert getattr(record, key) == REDACTED


def test_nested_extras_are_new_containers(logged):
    meta = {"email": "a@b.c", "count": 2}
    items = [{"phone": "1", "ok": True}, {"ok": False}]
    pair = ({"dob": "2000"}, "x")
    tags = {"a", "b"}
    numbered = {1: "one", 2: {"ssn": "x"}}
    record = log_extra(logged, meta=meta, items=items, pair=pair, tags=tags, numbered=numbered)
    assert record.meta == {"email": REDACTED, "count": 2} and record.meta is not meta
    assert meta == {"email": "a@b.c", "count": 2}
    assert record.items == [{"phone": REDACTED, "ok": True}, {"ok": False}]
    assert all(new is not old for new, old in zip(record.items, items))
    assert record.pair == ({"dob": REDACTED}, "x") and type(record.pair) is tuple
    assert record.tags is tags
    assert record.numbered == {1: "one", 2: {"ssn": REDACTED}}


def test_single_mapping_argument(logged):
    args = {"ssn": "123-45-6789", "count": 4}
    logging.info("ssn=%(ssn)s count=%(count)s", args)
    assert logged.messages[-1] == f"ssn={REDACTED} count=4"
    assert args["ssn"] == "123-45-6789"


def test_positional_arguments(logged):
    inner = {"ssn": "1"}
    logging.info("%s|%s|%s|%s|%s|%s", "a" * 100, "b" * 101, "has PHI_MARKER", "Alice", 42, inner)
    assert logged.last.args == ("a" * 100, REDACTED, REDACTED, "Alice", 42, inner)
    assert logged.last.args[5] is inner  # a dict among several arguments is not inspected


def test_what_redaction_does_not_touch(logged):
    logging.info("password=hunter2")
    logging.info("no args %s", ())
    assert logged.records[0].getMessage() == "password=hunter2"
    assert logged.records[1].args == ((),)
    record = logging.LogRecord("n", logging.INFO, "p", 1, "m", (), None)
    sanitize_log_record(record)
    assert record.args == ()


def test_extras_that_nest_or_loop_never_fail_the_call(logged):
    looped = {"a": 1}
    looped["again"] = looped
    record = log_extra(logged, looped=looped, deep=nested(3000))
    assert record.looped == {"a": 1, "again": REDACTED}
    assert depth_of(record.deep) == (100, REDACTED)


def test_an_error_while_sanitising_fails_the_logging_call(logged):
    class Broken:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        logging.info("event", extra={"meta": {Broken(): 1}})
    assert logged.records == []


def test_filter_always_passes_the_record():
    record = logging.LogRecord("n", logging.INFO, "p", 1, "plain %s", ("x",), None)
    assert SanitizingLogFilter().filter(record) is True
    assert ConnectorIdLogFilter().filter(record) is True
    assert record.args == ("x",)


@pytest.mark.parametrize("cls", [ConnectorIdLogFilter, SanitizingLogFilter])
def test_filter_takes_every_call_shape_of_a_method(cls, no_bound_id):
    def record():
        return logging.LogRecord("n", logging.INFO, "p", 1, "plain %s", ("x",), None)

    instance = cls()
    bound = instance.filter
    assert bound(record()) is True
    assert instance.filter(record=record()) is True
    assert cls.filter(instance, record()) is True
    assert cls.filter(self=instance, record=record()) is True
    assert bound.__self__ is instance and cls.filter.__name__ == "filter"
    assert "record" in cls.filter.__doc__
    for call in (lambda: instance.filter(), lambda: instance.filter(record(), record()),
                 lambda: instance.filter(None), lambda: instance.filter(rec=record())):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


# --- connector-id context ---------------------------------------------------


@pytest.mark.parametrize(("given", "bound"), [
    ("  fhir_epic\t", "fhir_epic"),
    ("custom-id", "custom-id"),
    ("", None),
    ("   ", None),
    (None, None),
])
def test_set_log_connector_id(given, bound):
    outer = set_log_connector_id("outer")
    token = set_log_connector_id(given)
    assert isinstance(token, contextvars.Token)
    assert get_log_connector_id() == bound
    reset_log_connector_id(token)
    assert get_log_connector_id() == "outer"
    reset_log_connector_id(outer)


def test_nested_bindings_restore_in_reverse(no_bound_id):
    first = set_log_connector_id("salesforce")
    second = set_log_connector_id("slack")
    assert get_log_connector_id() == "slack"
    reset_log_connector_id(second)
    assert get_log_connector_id() == "salesforce"
    reset_log_connector_id(first)
    assert get_log_connector_id() is None


def test_tokens_are_checked_by_the_interpreter(no_bound_id):
    token = set_log_connector_id("stripe")
    reset_log_connector_id(token)
    with pytest.raises(RuntimeError):
        reset_log_connector_id(token)
    foreign = contextvars.copy_context().run(set_log_connector_id, "smtp")
    with pytest.raises(ValueError):
        reset_log_connector_id(foreign)
    with pytest.raises(TypeError):
        reset_log_connector_id("not a token")
    assert get_log_connector_id() is None


def test_variable_is_created_at_load():
    assert isinstance(ls._log_connector_id_ctx, contextvars.ContextVar)
    assert ls._log_connector_id_ctx.name == "qb_log_connector_id"


def test_each_task_and_thread_has_its_own_id(no_bound_id, logged):
    async def call(connector, seen):
        token = set_log_connector_id(connector)
        await asyncio.sleep(0)
        logging.info("in %s", connector)
        seen.append(get_log_connector_id())
        reset_log_connector_id(token)

    async def main():
        token = set_log_connector_id("salesforce")
        inherited = await asyncio.create_task(asyncio.to_thread(get_log_connector_id))
        child_seen = []

        async def child():
            child_seen.append(get_log_connector_id())
            set_log_connector_id("slack")

        await asyncio.create_task(child())
        parent_after = get_log_connector_id()
        seen = []
        await asyncio.gather(*(call(c, seen) for c in ("stripe", "smtp", "fhir_epic")))
        reset_log_connector_id(token)
        return inherited, child_seen, parent_after, sorted(seen)

    inherited, child_seen, parent_after, seen = asyncio.run(main())
    assert inherited == "salesforce" and child_seen == ["salesforce"] and parent_after == "salesforce"
    assert seen == ["fhir_epic", "smtp", "stripe"]
    assert {(m, r.connector_id) for m, r in zip(logged.messages, logged.records) if r.name == "root"} == {
        ("in stripe", "stripe"), ("in smtp", "smtp"), ("in fhir_epic", "fhir_epic")}

    result = []
    thread = threading.Thread(target=lambda: result.append(get_log_connector_id()))
    token = set_log_connector_id("google_drive")
    thread.start()
    thread.join()
    reset_log_connector_id(token)
    assert result == [None]


def test_records_are_stamped_with_the_bound_id(logged, no_bound_id):
    logging.info("unbound")
    assert not hasattr(logged.last, "connector_id")
    logging.info("unbound, empty", extra={"connector_id": ""})
    assert logged.last.connector_id == ""
    token = set_log_connector_id("salesforce")
    try:
        logging.info("own id", extra={"connector_id": "slack"})
        assert logged.last.connector_id == "slack"
        logging.info("empty id", extra={"connector_id": ""})
        assert logged.last.connector_id == "salesforce"
        logging.info("no id")
        assert logged.last.connector_id == "salesforce"
    finally:
        reset_log_connector_id(token)


def test_filters_are_logging_filters():
    for cls in (ConnectorIdLogFilter, SanitizingLogFilter):
        assert issubclass(cls, logging.Filter) and cls.__module__ == "quorbin_runtime.log_scrubbing"
        instance = cls()
        assert instance.name == ""
    assert ConnectorIdLogFilter.filter is not logging.Filter.filter


def test_install_is_idempotent(bare_root):
    root, _ = bare_root
    install_sanitizing_log_filter()
    install_sanitizing_log_filter()
    assert [type(f) for f in root.filters] == [ConnectorIdLogFilter, SanitizingLogFilter]


def test_install_keeps_filters_already_there(bare_root):
    root, capture = bare_root

    class OwnSanitizer(SanitizingLogFilter):
        pass

    root.addFilter(OwnSanitizer())
    install_sanitizing_log_filter()
    assert [type(f) for f in root.filters] == [OwnSanitizer, ConnectorIdLogFilter]
    # Redaction now runs before stamping: the stamped id is not seen by it.
    token = set_log_connector_id("stripe")
    try:
        logging.info("event", extra={"email": "e"})
    finally:
        reset_log_connector_id(token)
    assert (capture.last.email, capture.last.connector_id) == (REDACTED, "stripe")


def test_named_loggers_pass_neither_filter(logged):
    token = set_log_connector_id("stripe")
    try:
        logging.getLogger("runtime.rest").info("event", extra={"email": "e"})
        named = logged.last
        logging.info("event", extra={"email": "e"})
        rooted = logged.last
    finally:
        reset_log_connector_id(token)
    assert named.email == "e" and not hasattr(named, "connector_id")
    assert rooted.email == REDACTED and rooted.connector_id == "stripe"


@pytest.mark.parametrize(("tool_name", "connector_id"), [
    ("", None),
    ("   ", None),
    (None, None),
    ("qb_select_tenant", None),
    ("QB_Select_Config", None),
    ("qb.list_tenants", None),
    ("qbx_tool", None),
    ("fhir_epic.search_patients", "fhir_epic"),
    ("stripe.refunds.create", "stripe"),
    ("fhir_epic.", "fhir_epic"),
    ("  salesforce.query \n", "salesforce"),
    ("salesforce", "salesforce"),
    ("salesforce_query", "salesforce"),
    ("google_drive_list_files", "google_drive"),
    ("http_generic_get", "http_generic"),
    ("smtp_send", "smtp"),
    ("slack_", "slack"),
    ("fhir_cerner_x.y", "fhir_cerner"),
    ("fhir_epic_v2.read", "fhir_epic"),
    ("Salesforce_query", None),
    ("SLACK.post_message", None),
    ("salesforcequery", None),
    ("smtp-send", None),
    ("fhir.epic", None),
    (".fhir_epic", None),
    ("other.tool", None),
    ("slack_é", "slack"),
    ("stripe.créer", "stripe"),
    ("qb_\U0001f600", None),
    ("\U0001f600slack", None),
])
def test_connector_id_from_tool_name(tool_name, connector_id):
    assert connector_id_from_tool_name(tool_name) == connector_id


def test_known_connector_ids():
    ids = ls._KNOWN_CONNECTOR_IDS
    assert ids == ("google_drive", "http_generic", "fhir_cerner", "salesforce", "fhir_epic", "stripe", "slack", "smtp")
    assert [len(i) for i in ids] == sorted((len(i) for i in ids), reverse=True)


# --- logging helpers ----------------------------------------------------------


@pytest.mark.parametrize(("bound", "given", "expected"), [
    (None, None, None),
    ("fhir_epic", None, "fhir_epic"),
    ("fhir_epic", "  fhir_cerner ", "fhir_cerner"),
    ("fhir_epic", "   ", None),
    ("fhir_epic", "", "fhir_epic"),
    (None, " x ", "x"),
])
def test_fhir_log_extra(no_bound_id, bound, given, expected):
    token = set_log_connector_id(bound)
    try:
        extra = fhir_log_extra("t-1", mode="  read ", connector_id=given)
    finally:
        reset_log_connector_id(token)
    wanted = {"trace_id": "t-1", "mode": "  read "}
    if expected is not None:
        wanted["connector_id"] = expected
    assert extra == wanted and list(extra) == list(wanted)


def test_helpers_require_their_keywords():
    with pytest.raises(TypeError):
        fhir_log_extra("t-1")
    with pytest.raises(TypeError):
        fhir_log_extra("t-1", "read")
    with pytest.raises(TypeError):
        log_http_status_error(logging.getLogger("x"), "m", None)


def status_error(status, body):
    def answer(request):
        return httpx.Response(status, text=body) if body is not None else httpx.Response(status)

    with httpx.Client(transport=httpx.MockTransport(answer)) as client:
        response = client.get("https://fhir.example.com/Patient?name=Ann")
    with pytest.raises(httpx.HTTPStatusError) as raised:
        response.raise_for_status()
    return raised.value


@pytest.mark.parametrize(("body", "length"), [
    ("x" * 1234, 1234),
    ("", 0),
    (None, 0),
    ("Ünïcödé ✓", 9),
])
def test_log_http_status_error(logged, no_bound_id, body, length):
    error = status_error(404, body)
    token = set_log_connector_id("fhir_epic")
    try:
        log_http_status_error(logging.getLogger(), "Search failed", error, trace_id="t-9")
    finally:
        reset_log_connector_id(token)
    record = logged.last
    assert record.levelno == logging.ERROR and record.exc_info is None
    assert logged.messages[-1] == f"Search failed | status=404 | body_length={length}"
    assert (record.trace_id, record.connector_id) == ("t-9", "fhir_epic")
    if body:
        assert all(body not in repr(value) for value in vars(record).values())


def test_log_http_status_error_without_connector_id(logged, no_bound_id):
    log_http_status_error(logging.getLogger(), "Read failed", status_error(500, "boom"), trace_id="t-1",
                          connector_id="  ")
    assert logged.messages[-1] == "Read failed | status=500 | body_length=4"
    assert logged.last.trace_id == "t-1" and not hasattr(logged.last, "connector_id")
    assert not hasattr(logged.last, "mode")


def test_log_http_status_error_message_passes_the_argument_rule(logged, no_bound_id):
    log_http_status_error(logging.getLogger(), "m" * 101, status_error(502, "x"), trace_id="t",
                          connector_id="stripe")
    assert logged.messages[-1] == f"{REDACTED} | status=502 | body_length=1"
    assert logged.last.connector_id == "stripe"


def test_log_http_status_error_on_a_named_logger(bare_root, no_bound_id):
    _, capture = bare_root
    log_http_status_error(logging.getLogger("connector.fhir"), "Search failed", status_error(404, "b"),
                          trace_id="t", connector_id="fhir_epic")
    assert capture.last.name == "connector.fhir"
    assert capture.messages[-1] == "Search failed | status=404 | body_length=1"


def test_unread_body_propagates_and_logs_nothing(logged):
    request = httpx.Request("GET", "https://fhir.example.com/Patient")
    response = httpx.Response(503, request=request, stream=httpx.ByteStream(b"never read"))
    error = httpx.HTTPStatusError("unavailable", request=request, response=response)
    with pytest.raises(httpx.ResponseNotRead):
        log_http_status_error(logging.getLogger(), "m", error, trace_id="t")
    assert logged.records == []
