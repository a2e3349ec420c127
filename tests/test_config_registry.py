import copy
import gc
import threading
import weakref

import pytest

from quorbin_runtime import config_registry as cr
from quorbin_runtime.config_registry import (
    DEFAULT_TENANT,
    SECRET_FIELD_MARKERS,
    ConfigNameConflictError,
    ConfigNotFoundError,
    ConfigRecord,
    ConfigRegistryError,
    ConnectorConfigRegistry,
    DefaultDeletionError,
    redact,
)

MASK = "\u2022" * 8


class RecordingFactory:
    def __init__(self):
        self.calls = []

    def invalidate_configs(self, tenant_id, connector_id, names):
        self.calls.append((tenant_id, connector_id, list(names)))


@pytest.fixture
def factory():
    return RecordingFactory()


@pytest.fixture
def registry(factory):
    reg = ConnectorConfigRegistry()
    reg.attach_factory(factory)
    return reg


def names_in(registry, tenant="t", connector="c"):
    return [(view["name"], view["default"]) for view in registry.list(tenant, connector)]


# --- module surface -------------------------------------------------------


def test_constants_and_error_family():
    assert DEFAULT_TENANT == "__default__"
    assert list(SECRET_FIELD_MARKERS) == ["_value", "_secret_value", "password", "token_value", "private_key_value"]
    assert cr._REDACTION_MASK == MASK and len(MASK.encode()) == 24
    assert issubclass(ConfigRegistryError, Exception) and not issubclass(ConfigRegistryError, ValueError)
    for error in (ConfigNotFoundError, ConfigNameConflictError, DefaultDeletionError):
        assert issubclass(error, ConfigRegistryError)
    assert ConfigRegistryError.__module__ == "quorbin_runtime.config_registry"


def test_config_record_is_a_mutable_keyword_record():
    raw = {"name": "n"}
    record = ConfigRecord(tenant_id="t", connector_id="c", name="n", default=False, raw=raw)
    other = ConfigRecord(tenant_id="t", connector_id="c", name="n", default=False, raw=raw)
    assert record.exposed_via == [] and record.exposed_via is not other.exposed_via
    assert record == other and record != "n"
    record.default = True
    record.exposed_via = ["mcp"]
    assert (record.default, record.exposed_via) == (True, ["mcp"])
    assert record != other
    assert repr(record).startswith("ConfigRecord(tenant_id='t', connector_id='c', name='n', default=True")
    with pytest.raises(TypeError):
        hash(record)


# --- validation -----------------------------------------------------------

NAME_ERROR = "config document requires a non-empty string 'name'"


@pytest.mark.parametrize(
    "doc, message",
    [
        ([], "config document must be a JSON object"),
        ("name", "config document must be a JSON object"),
        (None, "config document must be a JSON object"),
        ({}, NAME_ERROR),
        ({"name": "   "}, NAME_ERROR),
        ({"name": "\u2003\n"}, NAME_ERROR),
        ({"name": 5}, NAME_ERROR),
        ({"name": None}, NAME_ERROR),
        ({"name": "", "default": "yes"}, NAME_ERROR),
        ({"name": "a", "default": 1}, "config 'default' must be a boolean"),
        ({"name": "a", "default": 0}, "config 'default' must be a boolean"),
        ({"name": "a", "default": None}, "config 'default' must be a boolean"),
        ({"name": "a", "default": "true"}, "config 'default' must be a boolean"),
        ({"name": "a", "config": None}, "config 'config' block must be a JSON object"),
        ({"name": "a", "config": []}, "config 'config' block must be a JSON object"),
        ({"name": "a", "auth": "x"}, "config 'auth' block must be a JSON object"),
        ({"name": "a", "config": [], "auth": "x"}, "config 'config' block must be a JSON object"),
        ({"name": "a", "auth_schemes": []}, "config 'auth_schemes' block must be a JSON object"),
        ({"name": "a", "auth_schemes": {"ok": {}, " ": 3}}, "config 'auth_schemes' keys must be non-empty strings"),
        ({"name": "a", "auth_schemes": {1: {}}}, "config 'auth_schemes' keys must be non-empty strings"),
        ({"name": "a", "auth_schemes": {"oauth": []}}, "config 'auth_schemes['oauth']' must be a JSON object"),
        ({"name": "a", "auth_schemes": {"it's": 1}}, "config 'auth_schemes[\"it's\"]' must be a JSON object"),
        ({"name": "a", "auth_schemes": {"a\tb": 1}}, "config 'auth_schemes['a\\tb']' must be a JSON object"),
    ],
)
def test_validation_rules_in_order(doc, message):
    with pytest.raises(ConfigRegistryError) as caught:
        cr._validate_doc(doc)
    assert type(caught.value) is ConfigRegistryError
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "doc",
    [
        {"name": " a "},
        {"name": "a", "default": True, "config": {}, "auth": {}, "auth_schemes": {}},
        {"name": "a", "default": False, "exposed_via": 3, "extra": object()},
        {"name": "a", "auth_schemes": {"oauth": {"x": [1, 2]}}},
    ],
)
def test_valid_documents_are_returned_as_given(doc):
    assert cr._validate_doc(doc) is doc


def nested(depth):
    doc = {"name": "deep"}
    node = doc
    for _ in range(depth - 1):
        node["child"] = {}
        node = node["child"]
    return doc


def test_nesting_limit_and_self_reference_are_refused():
    assert cr._validate_doc(nested(200))
    with pytest.raises(ConfigRegistryError, match="nests deeper than 200 levels"):
        cr._validate_doc(nested(201))
    looped = {"name": "loop", "config": {"items": []}}
    looped["config"]["items"].append(looped["config"])
    with pytest.raises(ConfigRegistryError, match="must not contain itself"):
        cr._validate_doc(looped)
    with pytest.raises(ConfigRegistryError):
        redact(looped)
    shared = [1, 2]
    assert cr._validate_doc({"name": "shared", "a": shared, "b": shared})


def test_shared_branches_are_checked_once(registry):
    # YAML anchors give documents whose branches are shared many times over;
    # checking them costs their size in memory, not the size written out.
    node = ["leaf"]
    for _ in range(64):
        node = [node, node]
    doc = {"name": "shared", "config": {"tree": node}}
    assert cr._validate_doc(doc) is doc
    stored = registry.create("t", "c", doc)
    assert stored.raw["config"]["tree"][0] is stored.raw["config"]["tree"][1]
    tree = registry.get("t", "c", "shared")["config"]["tree"]
    assert tree is not node and tree[0] is tree[1]
    secret = {"name": "s", "token_value": {"a": node}, "plain": {"a": node}}
    masked = redact(secret)

    def leftmost(branch):
        while isinstance(branch, list):
            assert branch is not node
            branch = branch[0]
        return branch

    assert leftmost(masked["plain"]["a"]) == "leaf"
    assert leftmost(masked["token_value"]["a"]) == MASK
    too_deep = ["leaf"]
    for _ in range(199):
        too_deep = [too_deep, too_deep]
    with pytest.raises(ConfigRegistryError, match="nests deeper than 200 levels"):
        cr._validate_doc({"name": "deep", "tree": too_deep})
    branch = too_deep[0]
    at_limit = {"name": "edge", "tree": branch, "again": branch}
    assert cr._validate_doc(at_limit) is at_limit
    # A branch first met where it fits is still refused where it nests deeper.
    with pytest.raises(ConfigRegistryError, match="nests deeper than 200 levels"):
        cr._validate_doc({"name": "edge", "tree": branch, "deeper": [branch]})


def test_deep_documents_never_crash_the_registry(registry):
    with pytest.raises(ConfigRegistryError):
        registry.create("t", "c", nested(100_000))
    assert registry.list_tenants() == []


# --- redaction ------------------------------------------------------------


@pytest.mark.parametrize(
    "doc, expected",
    [
        ({"api_key_value": "k", "password": None, "count_value": 3, "enabled_value": False},
         {"api_key_value": MASK, "password": MASK, "count_value": MASK, "enabled_value": MASK}),
        ({"PASSWORD": "p", "Password": "p", "DB_PASSWORD": "p", "Api_Key_VALUE": "k"},
         {"PASSWORD": MASK, "Password": MASK, "DB_PASSWORD": MASK, "Api_Key_VALUE": MASK}),
        ({"passwords": "p", "value": "v", "db_password": "p", "_value": "v"},
         {"passwords": "p", "value": "v", "db_password": MASK, "_value": MASK}),
        ({"client_secret_value": {"a": "x", "token_value": "t", "n": [1, {"deep": True}]}},
         {"client_secret_value": {"a": MASK, "token_value": MASK, "n": [MASK, {"deep": MASK}]}}),
        ({"token_value": ["t1", "t2"]}, {"token_value": [MASK, MASK]}),
        ({"tokens": ["t1", {"secret_value": "s", "id": 1}]}, {"tokens": ["t1", {"secret_value": MASK, "id": 1}]}),
        ({1: "one", None: "x", "client_secret": "logical-name"}, {1: "one", None: "x", "client_secret": "logical-name"}),
        ({"Ünïcode_PASSWORD": "p", "straße_value": 1}, {"Ünïcode_PASSWORD": MASK, "straße_value": MASK}),
        ("text", "text"),
        (7, 7),
        (None, None),
        ({}, {}),
        ([], []),
    ],
)
def test_redact(doc, expected):
    original = copy.deepcopy(doc)
    result = redact(doc)
    assert result == expected
    assert doc == original


def test_redact_shares_nothing_changeable():
    doc = {"config": {"list": [{"x": 1}]}, "empty": []}
    result = redact(doc)
    assert result["config"] is not doc["config"]
    assert result["config"]["list"][0] is not doc["config"]["list"][0]
    result["config"]["list"][0]["x"] = 2
    result["empty"].append(1)
    assert doc == {"config": {"list": [{"x": 1}]}, "empty": []}


def test_public_view_order_and_masking():
    record = ConfigRecord(
        tenant_id="t", connector_id="conn", name="n", default=False,
        raw={"name": "n", "default": True, "config": {"password": "p"}},
    )
    view = ConnectorConfigRegistry._public_view(record)
    assert list(view.items()) == [("name", "n"), ("default", False), ("config", {"password": MASK}),
                                  ("connector_id", "conn")]
    record.raw = {"connector_id": "stale", "x_value": "s", "exposed_via": ["mcp"]}
    view = ConnectorConfigRegistry._public_view(record)
    assert list(view) == ["connector_id", "x_value", "exposed_via", "name", "default"]
    assert view["connector_id"] == "conn" and view["x_value"] == MASK
    with pytest.raises(TypeError):
        ConnectorConfigRegistry._public_view({"name": "n"})


# --- writes ---------------------------------------------------------------


@pytest.mark.parametrize(
    "exposed, expected",
    [
        (None, []), (False, []), (0, []), ("", []), ([], []), ({}, []),
        (["mcp", "rest"], ["mcp", "rest"]), ("ab", ["a", "b"]), ({"mcp": 1, "grpc": 2}, ["mcp", "grpc"]),
    ],
)
def test_exposure_lists(registry, exposed, expected):
    doc = {"name": "a", "exposed_via": exposed}
    record = registry.create("t", "c", doc)
    assert record.exposed_via == expected
    if isinstance(exposed, list):
        assert record.exposed_via is not exposed


@pytest.mark.parametrize("exposed", [True, 3])
def test_unlistable_exposure_fails_and_leaves_nothing_behind(registry, factory, exposed):
    with pytest.raises(TypeError):
        registry.create("new-tenant", "c", {"name": "a", "exposed_via": exposed})
    assert registry.list_tenants() == [] and registry.export_all() == {}
    registry.create("t", "c", {"name": "a"})
    with pytest.raises(TypeError):
        registry.create("t", "other", {"name": "b", "exposed_via": exposed})
    assert registry.export_all() == {"t": {"c": [{"name": "a", "default": True}]}}
    with pytest.raises(TypeError):
        registry.update("t", "c", "a", {"name": "a", "exposed_via": exposed, "config": {"x": 1}})
    assert registry.resolve("t", "c", "a").raw == {"name": "a"}
    assert factory.calls == [("t", "c", ["a"])]


def test_create_moves_the_default(registry, factory):
    first = registry.create("t", "c", {"name": "a", "default": False})
    assert first.default is True and first.raw == {"name": "a", "default": False}
    registry.create("t", "c", {"name": "b"})
    assert names_in(registry) == [("a", True), ("b", False)]
    registry.create("t", "c", {"name": "z", "default": True})
    assert names_in(registry) == [("a", False), ("b", False), ("z", True)]
    assert first.default is False and first.raw == {"name": "a", "default": False}
    assert factory.calls == [("t", "c", ["a"]), ("t", "c", ["b"]), ("t", "c", ["z", "a"])]


def test_create_keeps_its_own_copy_and_refuses_duplicates(registry, factory):
    doc = {"name": "a", "config": {"k": [1]}}
    record = registry.create("t", "c", doc)
    doc["config"]["k"].append(2)
    assert record.raw == {"name": "a", "config": {"k": [1]}}
    with pytest.raises(ConfigNameConflictError) as caught:
        registry.create("t", "c", {"name": "a"})
    assert str(caught.value) == "config 'a' already exists for 't'/'c'"
    registry.create("t", "c2", {"name": "a"})
    registry.create("t2", "c", {"name": "a"})
    assert registry.list_tenants() == ["t", "t2"]
    assert len(factory.calls) == 3


def test_update_replaces_the_document_in_place(registry, factory):
    registry.create("t", "c", {"name": "a"})
    registry.create("t", "c", {"name": "b"})
    held = registry.resolve("t", "c", "b")
    old_raw = held.raw
    updated = registry.update("t", "c", "b", {"name": "b", "default": True, "config": {"v": 1}, "exposed_via": ["mcp"]})
    assert updated is held
    assert held.raw == {"name": "b", "default": True, "config": {"v": 1}, "exposed_via": ["mcp"]}
    assert old_raw == {"name": "b"} and held.exposed_via == ["mcp"]
    assert names_in(registry) == [("a", True), ("b", False)]
    assert factory.calls[-1] == ("t", "c", ["b"])


@pytest.mark.parametrize(
    "tenant, connector, name, doc, error, message",
    [
        ("t", "c", "a", {"name": "A"}, ConfigRegistryError,
         "config name is immutable: cannot rename 'a' to 'A' (delete + create instead)"),
        ("nope", "c", "a", {"name": "a "}, ConfigRegistryError,
         "config name is immutable: cannot rename 'a' to 'a ' (delete + create instead)"),
        ("t", "c", "zz", {"name": "zz"}, ConfigNotFoundError, "no config 'zz' for 't'/'c'"),
        ("t", "x", "a", {"name": "a"}, ConfigNotFoundError, "no config 'a' for 't'/'x'"),
        ("t", "c", "a", {"name": "a", "auth": []}, ConfigRegistryError, "config 'auth' block must be a JSON object"),
    ],
)
def test_update_errors(registry, factory, tenant, connector, name, doc, error, message):
    registry.create("t", "c", {"name": "a"})
    with pytest.raises(error) as caught:
        registry.update(tenant, connector, name, doc)
    assert type(caught.value) is error and str(caught.value) == message
    assert registry.resolve("t", "c", "a").raw == {"name": "a"}
    assert factory.calls == [("t", "c", ["a"])]


def test_set_default(registry, factory):
    for name in "abc":
        registry.create("t", "c", {"name": name})
    registry.set_default("t", "c", "b")
    factory.calls.clear()
    registry.set_default("t", "c", "a")
    assert names_in(registry) == [("a", True), ("b", False), ("c", False)]
    assert factory.calls == [("t", "c", ["a", "b"])]
    registry.set_default("t", "c", "a")
    assert factory.calls == [("t", "c", ["a", "b"])]
    with pytest.raises(ConfigNotFoundError, match=r"^no config 'q' for 't'/'c'$"):
        registry.set_default("t", "c", "q")


def test_delete_and_nomination(registry, factory):
    registry.create("t", "c", {"name": "a"})
    registry.create("t", "c", {"name": "b"})
    registry.create("t", "c", {"name": "c"})
    factory.calls.clear()

    registry.delete("t", "c", "c", new_default="no-such-config")
    assert factory.calls == [("t", "c", ["c"])]
    with pytest.raises(DefaultDeletionError) as caught:
        registry.delete("t", "c", "a")
    assert str(caught.value) == "config 'a' is the default for 't'/'c'; provide new_default to nominate a replacement"
    for bad in ("a", "missing"):
        with pytest.raises(ConfigNotFoundError) as caught:
            registry.delete("t", "c", "a", new_default=bad)
        assert str(caught.value) == f"new_default '{bad}' is not a config for 't'/'c'"
    held = registry.resolve("t", "c", "a")
    registry.delete("t", "c", "a", "b")
    assert names_in(registry) == [("b", True)]
    assert held.default is True
    assert factory.calls[-1] == ("t", "c", ["a", "b"])


def test_delete_of_the_last_record_removes_empty_maps(registry, factory):
    registry.create("t", "c", {"name": "a"})
    registry.create("t", "d", {"name": "x"})
    registry.delete("t", "c", "a", new_default="ignored")
    assert registry.export_all() == {"t": {"d": [{"name": "x", "default": True}]}}
    registry.delete("t", "d", "x")
    assert registry.export_all() == {} and registry.list_tenants() == []
    registry.init({"t": {"c": [{"name": "a"}], "empty": []}})
    registry.delete("t", "c", "a")
    assert registry.export_all() == {"t": {"empty": []}}
    with pytest.raises(ConfigNotFoundError, match=r"^no config 'a' for 't'/'empty'$"):
        registry.delete("t", "empty", "a")


@pytest.mark.parametrize("operation", ["set_default", "delete", "update"])
@pytest.mark.parametrize("tenant, connector", [("missing", "c"), ("t", "missing"), ("t", "empty")])
def test_unknown_scope_reads_like_unknown_name(operation, tenant, connector):
    registry = ConnectorConfigRegistry()
    registry.init({"t": {"c": [{"name": "a"}], "empty": []}})
    args = (tenant, connector, "a") + (({"name": "a"},) if operation == "update" else ())
    with pytest.raises(ConfigNotFoundError) as caught:
        getattr(registry, operation)(*args)
    assert str(caught.value) == f"no config 'a' for {tenant!r}/{connector!r}"


def test_quoted_ids_in_messages(registry):
    registry.create("it's", "c\\d", {"name": 'say "hi"'})
    with pytest.raises(ConfigNameConflictError) as caught:
        registry.create("it's", "c\\d", {"name": 'say "hi"'})
    assert str(caught.value) == "config 'say \"hi\"' already exists for \"it's\"/'c\\\\d'"


def test_factory_attach_replace_and_detach(registry, factory):
    second = RecordingFactory()
    registry.attach_factory(second)
    registry.create("t", "c", {"name": "a"})
    registry.attach_factory(None)
    registry.create("t", "c", {"name": "b"})
    assert factory.calls == [] and second.calls == [("t", "c", ["a"])]


def test_factory_error_keeps_the_change_and_frees_the_lock(registry):
    class Failing:
        def invalidate_configs(self, tenant_id, connector_id, names):
            raise RuntimeError(f"cannot drop {names}")

    registry.create("t", "c", {"name": "a"})
    registry.create("t", "c", {"name": "b"})
    registry.attach_factory(Failing())
    with pytest.raises(RuntimeError, match=r"cannot drop \['a', 'b'\]"):
        registry.delete("t", "c", "a", new_default="b")
    assert names_in(registry) == [("b", True)]
    seen = []
    worker = threading.Thread(target=lambda: seen.append(registry.has_config("t", "c")))
    worker.start()
    worker.join(timeout=10)
    assert seen == [True]


def test_factory_may_call_back_into_the_registry(registry):
    class Reentrant:
        def __init__(self):
            self.seen = []

        def invalidate_configs(self, tenant_id, connector_id, names):
            record = registry.resolve(tenant_id, connector_id, None)
            self.seen.append((list(names), record.name, registry.get(tenant_id, connector_id, names[0])))

    reentrant = Reentrant()
    registry.attach_factory(reentrant)
    registry.create("t", "c", {"name": "a", "password": "p"})
    registry.init({"t": {"c": [{"name": "b"}]}})
    assert reentrant.seen == [
        (["a"], "a", {"name": "a", "password": MASK, "default": True, "connector_id": "c"}),
        (["a"], "b", None),
    ]


def test_registry_and_factory_cycle_is_collected():
    registry = ConnectorConfigRegistry()

    class Factory:
        def __init__(self, owner):
            self.owner = owner

        def invalidate_configs(self, tenant_id, connector_id, names):
            pass

    registry.attach_factory(Factory(registry))
    record = registry.create("t", "c", {"name": "a"})
    record.raw["self"] = record
    probe, record_probe = weakref.ref(registry), weakref.ref(record)
    del registry, record
    gc.collect()
    assert probe() is None and record_probe() is None


# --- bulk load and reads ----------------------------------------------------


def test_init_replaces_everything_and_invalidates_the_old(registry, factory):
    registry.create("t", "c", {"name": "a"})
    registry.create("t", "c", {"name": "b"})
    registry.create("u", "d", {"name": "x"})
    factory.calls.clear()
    registry.init({"u": {"d": [{"name": "x"}, {"name": "new", "default": True}]}, "v": {}})
    assert factory.calls == [("t", "c", ["a"]), ("t", "c", ["b"]), ("u", "d", ["x"])]
    assert registry.list_tenants() == ["u", "v"]
    assert names_in(registry, "u", "d") == [("x", False), ("new", True)]
    factory.calls.clear()
    registry.init({})
    assert factory.calls == [("u", "d", ["x"]), ("u", "d", ["new"])]
    assert registry.export_all() == {}


@pytest.mark.parametrize(
    "payload, error, message",
    [
        ([], ConfigRegistryError, "init payload must be a JSON object"),
        ({"ok": {}, "bad": []}, ConfigRegistryError, "init payload for tenant 'bad' must be a JSON object"),
        ({"t": {"c": {}}}, ConfigRegistryError, "init payload for 't'/'c' must be a list"),
        ({"t": {"c": [{"name": ""}]}}, ConfigRegistryError, NAME_ERROR),
        ({"t": {"c": [{"name": "a"}, {"name": "a", "default": True}, {"name": "b", "default": True}]}},
         ConfigNameConflictError, "duplicate config name 'a' for 't'/'c'"),
        ({"t": {"c": [{"name": "a"}, {"name": "b", "default": True}, {"name": "c"}, {"name": "d", "default": True}]}},
         ConfigRegistryError, "more than one default config for 't'/'c' ('b' and 'd')"),
        ({"t": {"c": [{"name": "a", "exposed_via": True}]}}, TypeError, None),
    ],
)
def test_init_payload_errors_change_nothing(registry, factory, payload, error, message):
    registry.create("keep", "c", {"name": "a"})
    factory.calls.clear()
    with pytest.raises(error) as caught:
        registry.init(payload)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert registry.list_tenants() == ["keep"] and factory.calls == []


def test_init_factory_error_stops_the_invalidations(registry):
    calls = []

    class StopsOnSecond:
        def invalidate_configs(self, tenant_id, connector_id, names):
            calls.append(names)
            if len(calls) == 2:
                raise KeyError("boom")

    for name in "abc":
        registry.create("t", "c", {"name": name})
    registry.attach_factory(StopsOnSecond())
    with pytest.raises(KeyError):
        registry.init({"n": {"c": [{"name": "z"}]}})
    assert calls == [["a"], ["b"]]
    assert registry.list_tenants() == ["n"]


def test_bulk_default_and_empty_levels():
    registry = ConnectorConfigRegistry()
    registry.init({"t": {"c": [{"name": "a"}, {"name": "b"}], "empty": []}, "bare": {}})
    first = registry.resolve("t", "c", None)
    assert first.name == "a" and first.default is True and "default" not in first.raw
    assert registry.get("t", "c", "a")["default"] is True
    assert registry.export_all()["t"]["c"][0] == {"name": "a", "default": True}
    for tenant, connector in [("t", "empty"), ("bare", "c"), ("missing", "c")]:
        assert registry.has_config(tenant, connector) is False
        assert registry.get(tenant, connector, "a") is None
        assert registry.list(tenant, connector) == []
        with pytest.raises(ConfigNotFoundError) as caught:
            registry.resolve(tenant, connector, None)
        assert str(caught.value) == f"no config for tenant {tenant!r} / connector {connector!r}"
    assert registry.list_tenants() == ["bare", "t"]
    assert registry.export_all() == {
        "t": {"c": [{"name": "a", "default": True}, {"name": "b", "default": False}], "empty": []},
        "bare": {},
    }


def test_build_scope_is_used_by_init_only_and_shares_nothing():
    docs = [{"name": "a", "config": {"k": 1}}]
    scope = ConnectorConfigRegistry._build_scope("t", "c", docs)
    assert list(scope) == ["a"] and scope["a"].default is True
    docs[0]["config"]["k"] = 2
    assert scope["a"].raw == {"name": "a", "config": {"k": 1}}


def test_resolve_default_and_named(registry):
    registry.create("t", "c", {"name": "a", "password": "p"})
    registry.create("t", "c", {"name": "b", "default": True})
    assert registry.resolve("t", "c", None).name == "b"
    named = registry.resolve("t", "c", "a")
    assert named.raw["password"] == "p"
    assert named is registry.resolve("t", "c", "a")
    with pytest.raises(ConfigNotFoundError) as unknown_name:
        registry.resolve("t", "c", "nope")
    with pytest.raises(ConfigNotFoundError) as unknown_scope:
        registry.resolve("t", "nope", "a")
    assert str(unknown_name.value) == "no config for tenant 't' / connector 'c'"
    assert str(unknown_scope.value) == "no config for tenant 't' / connector 'nope'"


def expected_default(registry, tenant="t", connector="c"):
    """What resolve(..., None) must answer: the first flagged record, else the first."""
    records = [registry.resolve(tenant, connector, view["name"]) for view in registry.list(tenant, connector)]
    return next((r for r in records if r.default), records[0])


def test_resolving_the_default_follows_every_change(registry):
    steps = [
        lambda: registry.create("t", "c", {"name": "a"}),
        lambda: registry.create("t", "c", {"name": "b"}),
        lambda: registry.create("t", "c", {"name": "c", "default": True}),
        lambda: registry.set_default("t", "c", "b"),
        lambda: registry.update("t", "c", "b", {"name": "b", "x": 1}),
        lambda: registry.delete("t", "c", "b", new_default="a"),
        lambda: registry.create("t", "c", {"name": "b"}),
        # Flags written by hand on the shared records count too.
        lambda: setattr(registry.resolve("t", "c", "a"), "default", False),
        lambda: setattr(registry.resolve("t", "c", "b"), "default", True),
        lambda: setattr(registry.resolve("t", "c", "b"), "default", False),
        lambda: setattr(registry.resolve("t", "c", "c"), "default", True),
        lambda: registry.delete("t", "c", "a"),
        lambda: registry.init({"t": {"c": [{"name": "x"}, {"name": "y", "default": True}]}}),
        lambda: registry.delete("t", "c", "y", new_default="x"),
    ]
    for step in steps:
        step()
        answer = registry.resolve("t", "c", None)
        assert answer is expected_default(registry)
        assert registry.resolve("t", "c", None) is answer
    registry.delete("t", "c", "x")
    with pytest.raises(ConfigNotFoundError):
        registry.resolve("t", "c", None)
    registry.create("t", "c", {"name": "z"})
    assert registry.resolve("t", "c", None).name == "z"


def test_reads_take_every_call_shape(registry):
    class Text(str):
        pass

    record = registry.create("t", "c", {"name": "a"})
    for call in (lambda: registry.resolve("t", "c", None), lambda: registry.resolve(Text("t"), "c", "a"),
                 lambda: registry.resolve(tenant_id="t", connector_id="c", name=None),
                 lambda: ConnectorConfigRegistry.resolve(registry, "t", Text("c"), None)):
        assert call() is record
    assert registry.has_config(Text("t"), "c") and registry.has_config(tenant_id="t", connector_id="c")
    assert registry.get("t", "c", name="a") == registry.get("t", Text("c"), "a")
    for wrong in (lambda: registry.resolve(None, "c", None), lambda: registry.resolve("t", "c"),
                  lambda: registry.resolve("t", "c", 5), lambda: registry.has_config("t", b"c"),
                  lambda: registry.get("t", "c", None), lambda: ConnectorConfigRegistry.has_config(object(), "t", "c")):
        with pytest.raises(TypeError):
            wrong()


def test_a_kept_default_does_not_keep_its_scope_alive(registry):
    registry.create("t", "c", {"name": "a"})
    record = weakref.ref(registry.resolve("t", "c", None))
    registry.delete("t", "c", "a")
    gc.collect()
    assert record() is None
    registry.create("t", "c", {"name": "b"})
    kept = weakref.ref(registry.resolve("t", "c", None))
    registry.init({})
    gc.collect()
    assert kept() is None


def test_reads_are_redacted_copies(registry):
    registry.create("t", "c", {"name": "a", "auth": {"client_secret_value": "s"}, "x": [1]})
    registry.create("t", "d", {"name": "b"})
    view = registry.get("t", "c", "a")
    assert view == {"name": "a", "auth": {"client_secret_value": MASK}, "x": [1], "default": True,
                    "connector_id": "c"}
    view["x"].append(2)
    view["auth"]["client_secret_value"] = "changed"
    assert registry.get("t", "c", "a") == {**view, "x": [1], "auth": {"client_secret_value": MASK}}
    assert [v["name"] for v in registry.list("t")] == ["a", "b"]
    assert [v["name"] for v in registry.list("t", "d")] == ["b"]
    assert registry.list("t", "zzz") == [] and registry.list("nobody") == []


def test_list_tenants_sorts_by_code_point():
    registry = ConnectorConfigRegistry()
    for tenant in ["beta", DEFAULT_TENANT, "Zeta", "alpha"]:
        registry.create(tenant, "c", {"name": "a"})
    assert registry.list_tenants() == ["Zeta", "__default__", "alpha", "beta"]


def test_snapshot_round_trips(registry):
    registry.create("t", "c", {"name": "a", "default": True, "config": {"password": "p"}})
    registry.create("t", "c", {"name": "b"})
    registry.create("u", "d", {"name": "x", "exposed_via": "mcp"})
    registry.set_default("t", "c", "b")
    snapshot = registry.export_all()
    assert snapshot["t"]["c"] == [
        {"name": "a", "default": False, "config": {"password": "p"}},
        {"name": "b", "default": True},
    ]

    restored = ConnectorConfigRegistry()
    restored.init(snapshot)
    assert restored.export_all() == snapshot
    one_by_one = ConnectorConfigRegistry()
    for tenant, connectors in snapshot.items():
        for connector, docs in connectors.items():
            for doc in docs:
                one_by_one.create(tenant, connector, doc)
    assert one_by_one.export_all() == snapshot
    assert one_by_one.resolve("u", "d", "x").exposed_via == ["m", "c", "p"]


def test_threads_writing_and_reading_at_once():
    registry = ConnectorConfigRegistry()
    factory = RecordingFactory()
    registry.attach_factory(factory)
    registry.create("t", "c", {"name": "anchor"})
    errors = []
    per_thread = 200

    def writer(index):
        try:
            for i in range(per_thread):
                name = f"w{index}-{i}"
                registry.create("t", "c", {"name": name, "default": i % 3 == 0, "password": "p"})
                if i % 5 == 0:
                    registry.update("t", "c", name, {"name": name, "config": {"i": i}})
                if i % 7 == 0:
                    registry.delete("t", "c", name, new_default="anchor")
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def reader():
        try:
            for _ in range(per_thread * 2):
                views = registry.list("t", "c")
                if views:
                    assert sum(view["default"] for view in views) == 1
                    assert all(view.get("password", MASK) == MASK for view in views)
                registry.has_config("t", "c")
                registry.export_all()
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
    threads += [threading.Thread(target=reader) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert errors == []
    views = registry.list("t", "c")
    assert sum(view["default"] for view in views) == 1
    assert len(views) == 1 + 3 * (per_thread - len(range(0, per_thread, 7)))


def test_waiting_for_the_registry_lets_other_threads_run(registry):
    entered, release = threading.Event(), threading.Event()

    class Slow:
        def invalidate_configs(self, tenant_id, connector_id, names):
            entered.set()
            release.wait(10)

    registry.attach_factory(Slow())
    writer = threading.Thread(target=registry.create, args=("t", "c", {"name": "a"}))
    writer.start()
    assert entered.wait(10)
    results = []
    reader = threading.Thread(target=lambda: results.append(registry.has_config("t", "c")))
    reader.start()
    reader.join(timeout=0.2)
    # The reader is parked on the registry; this thread still runs Python.
    assert sum(range(10_000)) == 49_995_000
    assert reader.is_alive() and results == []
    release.set()
    writer.join(timeout=10)
    reader.join(timeout=10)
    assert results == [True]


# --- caller code that runs in the middle of an operation ------------------
#
# Deep copies, truth tests, hashes and comparisons may run the caller's code,
# which may change the document or call back into the registry. None of it
# may leave the registry holding a dangling reference or a torn record.


def test_uninitialised_record_is_refused_not_read():
    blank = ConfigRecord.__new__(ConfigRecord)
    with pytest.raises(TypeError):
        ConnectorConfigRegistry._public_view(blank)



def test_deep_copy_that_empties_the_scope_during_create(registry):
    registry.create("t", "c", {"name": "a"})

    class EmptiesTheScope:
        def __deepcopy__(self, memo):
            registry.delete("t", "c", "a")
            gc.collect()
            return "copied"

    record = registry.create("t", "c", {"name": "b", "x": EmptiesTheScope()})
    assert record.default is True
    assert names_in(registry) == [("b", True)]
    assert registry.export_all() == {"t": {"c": [{"name": "b", "x": "copied", "default": True}]}}


def test_deep_copy_that_adds_the_same_name_during_create(registry):
    class AddsTheName:
        def __deepcopy__(self, memo):
            registry.create("t", "c", {"name": "a"})
            return None

    with pytest.raises(ConfigNameConflictError):
        registry.create("t", "c", {"name": "a", "x": AddsTheName()})
    assert names_in(registry) == [("a", True)]


@pytest.mark.parametrize("write", ["create", "init"])
def test_deep_copy_that_renames_the_document(registry, write):
    doc = {"name": "".join(["a", "b"])}

    class Renames:
        def __deepcopy__(self, memo):
            doc["name"] = "".join(["other", "name"])
            gc.collect()
            return None

    doc["x"] = Renames()
    if write == "create":
        registry.create("t", "c", doc)
    else:
        registry.init({"t": {"c": [doc]}})
    record = registry.resolve("t", "c", "ab")
    assert record.name == "ab"
    assert [view["name"] for view in registry.list("t", "c")] == ["ab"]


def test_truth_test_that_drops_the_exposure_entry(registry):
    doc = {"name": "a"}

    class DropsItself:
        def __bool__(self):
            del doc["exposed_via"]
            gc.collect()
            return True

        def __iter__(self):
            return iter(["mcp"])

        def __deepcopy__(self, memo):
            return None

    doc["exposed_via"] = DropsItself()
    assert registry.create("t", "c", doc).exposed_via == ["mcp"]


def test_redact_survives_a_key_whose_hash_drops_it():
    class DropsItself:
        def __init__(self, owner):
            self.owner = owner
            self.armed = False

        def __hash__(self):
            if self.armed:
                self.armed = False
                del self.owner[self]
                gc.collect()
            return 1

    for _ in range(20):
        doc = {}
        key = DropsItself(doc)
        doc[key] = {"inner": ["x" * 3]}
        key.armed = True
        del key
        result = redact(doc)
        assert [value for value in result.values()] == [{"inner": ["xxx"]}]


def test_record_comparison_survives_fields_replaced_while_comparing():
    class Replaces:
        def __eq__(self, other):
            left.raw = {}
            right.raw = {}
            gc.collect()
            return True

        __hash__ = None

    for _ in range(20):
        left = ConfigRecord(tenant_id="t", connector_id="c", name="n", default=True, raw={"k": Replaces()})
        right = ConfigRecord(tenant_id="t", connector_id="c", name="n", default=True, raw={"k": Replaces()})
        assert left == right


def test_init_takes_mapping_subclasses_and_refuses_a_payload_changed_while_loading():
    from collections import OrderedDict

    registry = ConnectorConfigRegistry()
    registry.init(OrderedDict(t=OrderedDict(c=[{"name": "a"}])))
    assert registry.export_all() == {"t": {"c": [{"name": "a", "default": True}]}}

    payload = {"t": {"c": []}}

    class Grows:
        def __deepcopy__(self, memo):
            payload["later"] = {}
            return self

    payload["t"]["c"].append({"name": "a", "x": Grows()})
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        registry.init(payload)
    assert registry.list_tenants() == ["t"]


# --- callers' code that calls back into the registry -------------------------
#
# Ids and names may be str subclasses and document keys any hashable; their
# __eq__/__hash__ run inside the registry's own lookups, under its re-entrant
# lock, and may change the very maps being searched.


def name_class(fire_on, action):
    """A str subclass whose `fire_on`-th comparison runs `action` first."""
    calls = 0

    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            nonlocal calls
            calls += 1
            if calls == fire_on:
                try:
                    action()
                except ConfigRegistryError:
                    pass
            return str.__eq__(self, other)

    return Name


def three_configs():
    registry = ConnectorConfigRegistry()
    registry.attach_factory(RecordingFactory())
    for name in "abc":
        registry.create("t", "c", {"name": name, "config": {"n": name}})
    registry.create("t", "d", {"name": "a"})
    return registry


def assert_consistent(registry):
    snapshot = registry.export_all()
    for tenant, connectors in snapshot.items():
        assert registry.list_tenants().count(tenant) == 1
        for connector, docs in connectors.items():
            assert docs, "an emptied scope is removed"
            assert sum(doc["default"] for doc in docs) <= 1
            assert registry.resolve(tenant, connector, None).name in [doc["name"] for doc in docs]


REENTRANT_OPERATIONS = {
    "resolve": lambda reg, N: reg.resolve("t", "c", N("a")),
    "resolve-default": lambda reg, N: reg.resolve(N("t"), N("c"), None),
    "get": lambda reg, N: reg.get(N("t"), N("c"), N("b")),
    "has_config": lambda reg, N: reg.has_config(N("t"), N("c")),
    "list-scope": lambda reg, N: reg.list(N("t"), N("c")),
    "list-tenant": lambda reg, N: reg.list(N("t")),
    "set_default": lambda reg, N: reg.set_default(N("t"), N("c"), N("b")),
    "delete-default": lambda reg, N: reg.delete(N("t"), N("c"), N("a"), new_default=N("b")),
    "delete-other": lambda reg, N: reg.delete(N("t"), N("c"), N("b")),
    "delete-last": lambda reg, N: reg.delete(N("t"), N("d"), N("a")),
    "update": lambda reg, N: reg.update(N("t"), N("c"), N("b"), {"name": N("b"), "x": 1}),
    "create": lambda reg, N: reg.create(N("t"), N("c"), {"name": N("e"), "default": True}),
    "init": lambda reg, N: reg.init({N("t"): {N("c"): [{"name": N("a")}, {"name": N("b")}]}}),
}

REENTRANT_ACTIONS = {
    "init-empty": lambda reg: reg.init({}),
    "init-other": lambda reg: reg.init({"t": {"c": [{"name": "z"}]}}),
    "delete-nominee": lambda reg: reg.delete("t", "c", "b"),
    "delete-scope": lambda reg: [reg.delete("t", "d", "a")],
    "create": lambda reg: reg.create("t", "c", {"name": "f", "default": True}),
}


@pytest.mark.parametrize("action", REENTRANT_ACTIONS.values(), ids=REENTRANT_ACTIONS.keys())
@pytest.mark.parametrize("operation", REENTRANT_OPERATIONS.values(), ids=REENTRANT_OPERATIONS.keys())
def test_ids_and_names_that_change_the_registry_while_compared(operation, action):
    for fire_on in range(1, 7):
        registry = three_configs()
        Name = name_class(fire_on, lambda: action(registry))
        try:
            operation(registry, Name)
        except (ConfigRegistryError, RuntimeError):  # a map changed size while walked
            pass
        assert_consistent(registry)


def test_nominee_deleted_while_the_default_is_deleted():
    registry = ConnectorConfigRegistry()
    for name in "abc":
        registry.create("t", "c", {"name": name})
    Name = name_class(3, lambda: registry.delete("t", "c", "b"))
    registry.delete("t", "c", Name("a"), new_default="b")
    assert [view["name"] for view in registry.list("t", "c")] == ["c"]
    assert registry.resolve("t", "c", None).name == "c"


@pytest.mark.parametrize("operation", ["resolve", "delete", "get"])
def test_name_that_replaces_every_map_while_looked_up(operation):
    registry = ConnectorConfigRegistry()
    registry.create("t", "c", {"name": "a"})
    registry.create("t", "c", {"name": "b"})

    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            registry.init({})
            gc.collect()
            return str.__eq__(self, other)

    if operation == "delete":
        registry.delete("t", "c", Name("b"))
    else:
        getattr(registry, operation)("t", "c", Name("a"))
    assert registry.export_all() == {}


class CollidingKey:
    """Document keys that all hash alike, so storing one compares it with the others."""

    armed = None

    def __init__(self, label):
        self.label = label

    def __hash__(self):
        return 7

    def __eq__(self, other):
        action, CollidingKey.armed = CollidingKey.armed, None
        if action:
            action()
            gc.collect()
        return isinstance(other, CollidingKey) and self.label == other.label


@pytest.mark.parametrize(
    "read",
    [
        lambda reg: reg.list("t", "c"),
        lambda reg: reg.list("t"),
        lambda reg: reg.get("t", "c", "a"),
        lambda reg: reg.export_all(),
    ],
    ids=["list-scope", "list-tenant", "get", "export_all"],
)
@pytest.mark.parametrize(
    "action",
    [lambda reg: reg.init({}), lambda reg: reg.delete("t", "c", "b"), lambda reg: reg.set_default("t", "c", "b")],
    ids=["init", "delete", "set_default"],
)
def test_document_keys_that_change_the_registry_while_redacted(read, action):
    registry = ConnectorConfigRegistry()
    for name in "abc":
        registry.create("t", "c", {"name": name, "config": {CollidingKey(i): i for i in range(4)}})
    CollidingKey.armed = lambda: action(registry)
    try:
        read(registry)
    except RuntimeError:  # a map changed size while walked
        pass
    finally:
        CollidingKey.armed = None
    assert_consistent(registry)


def test_stored_names_that_change_the_registry_during_set_default():
    registry = ConnectorConfigRegistry()
    Name = name_class(2, lambda: registry.init({}))
    for name in "abc":
        registry.create("t", "c", {"name": Name(name)})
    registry.set_default("t", "c", "b")
    assert_consistent(registry)


def test_document_that_changes_itself_while_validated():
    registry = ConnectorConfigRegistry()
    doc = {}

    class DropsTheName:
        # Collides with "name" and "default", so both lookups compare with it.
        def __hash__(self):
            return hash("default")

        def __eq__(self, other):
            doc.pop("name", None)
            gc.collect()
            return False

    doc["name"] = "".join(["a", "b"])
    doc[DropsTheName()] = 1
    record = registry.create("t", "c", doc)
    assert record.name == "ab"
    assert registry.resolve("t", "c", "ab") is record
