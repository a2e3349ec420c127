import asyncio
import collections.abc
import gc
import os
import re
import subprocess
import sys
import threading
import weakref

import pytest

import quorbin_runtime.identity
from quorbin_runtime import tenant_focus
from quorbin_runtime.config_registry import DEFAULT_TENANT
from quorbin_runtime.tenant_focus import (
    MISSING_TENANT_SELECT_MESSAGE,
    PIN_LOCKED_MESSAGE,
    TenantFocusOverlay,
    allowed_tenants_from_env,
    pin_locked_from_env,
)

PIN_ENV = "QB_MCP_TENANT_PIN_LOCKED"
ALLOW_ENV = "QB_MCP_ALLOWED_TENANTS"


def unknown(tenant):
    return f"Unknown tenant {tenant!r}. Call qb_list_tenants, then qb_select_tenant."


def not_allowed(tenant):
    return f"Tenant {tenant!r} is not allowed on this MCP server."


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    monkeypatch.delenv(PIN_ENV, raising=False)
    monkeypatch.delenv(ALLOW_ENV, raising=False)


class Platform:
    """The MCP server's side: a tenant store and the configurations of each tenant's connectors."""

    def __init__(self, tenants=("acme", "globex", DEFAULT_TENANT), configs=None):
        self.tenants = set(tenants)
        # tenant -> connector -> configuration names
        self.configs = configs if configs is not None else {
            "acme": {"salesforce": {"prod", "sandbox"}, "slack": {"prod"}},
            "globex": {"salesforce": {"sandbox"}},
        }
        self.calls = []

    def store_has_tenant(self, tenant_id):
        self.calls.append(("store", tenant_id))
        return tenant_id in self.tenants

    def config_coverage(self, tenant_id, config_name):
        self.calls.append(("coverage", tenant_id, config_name))
        connectors = self.configs.get(tenant_id, {})
        have = [c for c, names in connectors.items() if config_name in names]
        missing = [c for c, names in connectors.items() if config_name not in names]
        return have, missing


@pytest.fixture
def platform():
    return Platform()


@pytest.fixture
def overlay(platform):
    return TenantFocusOverlay(store_has_tenant=platform.store_has_tenant, config_coverage=platform.config_coverage)


def resolver_answering(value):
    return lambda: value


def resolver_raising(error):
    def resolve():
        raise error

    return resolve


def NO_PIN():
    raise ValueError("no QB_TENANT_ID")


# --- the environment guardrails ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, locked",
    [(None, False), ("", False), ("1", True), (" TRUE ", True), ("On", True), ("yes", True), ("2", False),
     ("enabled", False), ("false", False), ("0", False)],
)
def test_pin_locked_from_env(monkeypatch, value, locked):
    if value is not None:
        monkeypatch.setenv(PIN_ENV, value)
    assert pin_locked_from_env() is locked


@pytest.mark.parametrize(
    "value, allowed",
    [(None, None), ("", None), ("  \t ", None), (" a , B,, a ,", {"a", "B"}), (", ,\t,", set()), ("acme", {"acme"})],
)
def test_allowed_tenants_from_env(monkeypatch, value, allowed):
    if value is not None:
        monkeypatch.setenv(ALLOW_ENV, value)
    assert allowed_tenants_from_env() == allowed


def test_environment_is_read_at_each_check(monkeypatch, overlay):
    overlay.select_tenant("acme")
    monkeypatch.setenv(PIN_ENV, "true")
    with pytest.raises(ValueError, match=f"^{re.escape(PIN_LOCKED_MESSAGE)}$"):
        overlay.select_tenant("globex")
    monkeypatch.setenv(PIN_ENV, "false")
    monkeypatch.setenv(ALLOW_ENV, "acme")
    with pytest.raises(ValueError) as caught:
        overlay.select_tenant("globex")
    assert str(caught.value) == not_allowed("globex")
    monkeypatch.delenv(ALLOW_ENV)
    overlay.select_tenant("globex")
    assert overlay.selected_tenant_id == "globex"


def test_allowlist_is_exact_and_case_sensitive(monkeypatch, platform, overlay):
    platform.tenants |= {"a", "B", "b"}
    monkeypatch.setenv(ALLOW_ENV, " a , B,, a ,")
    overlay.assert_tenant_allowed("B")
    with pytest.raises(ValueError) as caught:
        overlay.assert_tenant_allowed("b")
    assert str(caught.value) == not_allowed("b")


def test_empty_allowlist_admits_nobody(monkeypatch, overlay):
    monkeypatch.setenv(ALLOW_ENV, ", , ")
    with pytest.raises(ValueError, match="is not allowed"):
        overlay.assert_tenant_allowed("acme")
    assert overlay.filter_allowed_tenants(["acme", "globex"]) == []


class RecordingGet:
    """A `get` that answers from its own table, to see which route a read took."""

    def __init__(self, table):
        self.table = table

    def __call__(self, key, default=None):
        return self.table.get(key, default)


@pytest.mark.parametrize(
    "patch, allowed, locked",
    [
        pytest.param(lambda mp: None, {"real"}, True, id="stock-os-environ"),
        pytest.param(lambda mp: mp.setattr(os, "environ", {ALLOW_ENV: "swapped", PIN_ENV: "no"}), {"swapped"},
                     False, id="os-environ-replaced-by-a-dict"),
        # Set in the instance's dict, so that undoing it removes it again (pytest
        # before 8.1 would put the class's bound get back on the instance).
        pytest.param(lambda mp: mp.setitem(os.environ.__dict__, "get", RecordingGet({ALLOW_ENV: "instance"})),
                     {"instance"}, False, id="get-set-on-the-instance"),
        pytest.param(lambda mp: mp.setattr(os._Environ, "__getitem__", lambda self, key: "patched-class"),
                     {"patched-class"}, False, id="class-getitem-patched"),
        pytest.param(lambda mp: mp.setattr(collections.abc.Mapping, "get",
                                           lambda self, key, default=None: "mapping-get"),
                     {"mapping-get"}, False, id="mapping-get-patched"),
        pytest.param(lambda mp: mp.setattr(os.environ, "decodevalue", lambda value: "decoded"), {"decoded"},
                     False, id="decodevalue-replaced"),
    ],
)
def test_environment_reads_answer_what_os_environ_get_answers(monkeypatch, patch, allowed, locked):
    monkeypatch.setenv(ALLOW_ENV, "real")
    monkeypatch.setenv(PIN_ENV, "on")
    patch(monkeypatch)
    assert allowed_tenants_from_env() == allowed
    assert pin_locked_from_env() is locked
    assert pin_locked_from_env() is (os.environ.get(PIN_ENV, "false").strip().lower() in {"1", "true", "yes", "on"})
    monkeypatch.undo()
    # Once the patches are gone the ordinary answers come back.
    monkeypatch.setenv(ALLOW_ENV, "again")
    assert allowed_tenants_from_env() == {"again"}


@pytest.mark.parametrize(
    "patch, answer",
    [
        ("collections.abc.Mapping.get = lambda self, key, default=None: 'mapping-get'", {"mapping-get"}),
        ("os._Environ.__getitem__ = lambda self, key: 'patched-class'", {"patched-class"}),
        # functools.wraps gives a wrapper the original's module and qualified
        # name: only the function object of the standard module is the original.
        ("import functools\n"
         "@functools.wraps(collections.abc.Mapping.get)\n"
         "def wrapper(self, key, default=None): return 'wrapped-get'\n"
         "collections.abc.Mapping.get = wrapper", {"wrapped-get"}),
        ("import functools\n"
         "@functools.wraps(os._Environ.__getitem__)\n"
         "def wrapper(self, key): return 'wrapped-class'\n"
         "os._Environ.__getitem__ = wrapper", {"wrapped-class"}),
    ],
)
def test_a_method_replaced_before_the_first_read_is_never_taken_for_the_original(patch, answer):
    # The first read looks the standard methods up; a replacement in place at
    # that moment must not become what later reads compare against.
    script = f"""
import collections.abc, os
os.environ[{ALLOW_ENV!r}] = "real"
stock = collections.abc.Mapping.get, os._Environ.__getitem__
{patch}
from quorbin_runtime.tenant_focus import allowed_tenants_from_env
print(sorted(allowed_tenants_from_env()))
collections.abc.Mapping.get, os._Environ.__getitem__ = stock
print(sorted(allowed_tenants_from_env()))
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    assert run.stdout.splitlines() == [repr(sorted(answer)), "['real']"]


def test_key_errors_of_the_environment_read_as_unset(monkeypatch):
    encodekey = os.environ.encodekey

    def refuse_ours(key):
        if key == ALLOW_ENV:
            raise KeyError(key)
        return encodekey(key)

    monkeypatch.setenv(ALLOW_ENV, "acme")
    monkeypatch.setattr(os.environ, "encodekey", refuse_ours)
    assert os.environ.get(ALLOW_ENV) is None
    assert allowed_tenants_from_env() is None
    monkeypatch.undo()


def test_repeated_reads_follow_every_change_of_the_environment(monkeypatch):
    monkeypatch.setenv(ALLOW_ENV, "acme")
    assert allowed_tenants_from_env() == {"acme"}
    assert allowed_tenants_from_env() == {"acme"}
    monkeypatch.setitem(os.environb, os.fsencode(ALLOW_ENV), b"globex")
    assert allowed_tenants_from_env() == {"globex"}
    monkeypatch.setenv(ALLOW_ENV, "globex")
    assert allowed_tenants_from_env() == {"globex"}
    # The same stored bytes, read through a different decodevalue or
    # encodekey, give what those give.
    monkeypatch.setattr(os.environ, "decodevalue", lambda value: "decoded")
    assert allowed_tenants_from_env() == {"decoded"}
    monkeypatch.undo()
    monkeypatch.setenv(ALLOW_ENV, "acme")
    assert allowed_tenants_from_env() == {"acme"}
    encodekey = os.environ.encodekey
    monkeypatch.setenv("QB_OTHER_TENANTS", "other")
    monkeypatch.setattr(os.environ, "encodekey",
                        lambda key: encodekey("QB_OTHER_TENANTS" if key == ALLOW_ENV else key))
    assert allowed_tenants_from_env() == {"other"}
    monkeypatch.undo()
    monkeypatch.delenv(ALLOW_ENV, raising=False)
    assert allowed_tenants_from_env() is None


@pytest.mark.parametrize("value", [5, b"acme", ["acme"]])
def test_non_text_environment_values_are_type_errors(monkeypatch, value):
    monkeypatch.setattr(os, "environ", {ALLOW_ENV: value, PIN_ENV: value})
    with pytest.raises(TypeError):
        allowed_tenants_from_env()
    with pytest.raises(TypeError):
        pin_locked_from_env()


def test_undecodable_environment_bytes_round_trip(monkeypatch):
    monkeypatch.setenv(ALLOW_ENV, "acme,caf\udce9")
    assert allowed_tenants_from_env() == {"acme", "caf\udce9"}
    assert os.environb[os.fsencode(ALLOW_ENV)] == b"acme,caf\xe9"


# --- guards ---------------------------------------------------------------------------------------------------


def test_unknown_tenant_is_reported_before_the_allowlist(platform):
    asked = []
    overlay = TenantFocusOverlay(
        store_has_tenant=platform.store_has_tenant,
        config_coverage=platform.config_coverage,
        allowed_tenants=lambda: asked.append(1) or {"acme"},
    )
    with pytest.raises(ValueError) as caught:
        overlay.assert_tenant_allowed("initech")
    assert str(caught.value) == unknown("initech")
    assert asked == []


@pytest.mark.parametrize("tenant", ["it's", 'say "hi"', "it's \"both\"", "tab\there", "back\\slash", "ünï"])
def test_ids_are_quoted_in_messages(overlay, tenant):
    with pytest.raises(ValueError) as caught:
        overlay.assert_tenant_allowed(tenant)
    assert str(caught.value) == unknown(tenant)


def test_filter_allowed_tenants(platform):
    allowlist = None
    overlay = TenantFocusOverlay(
        store_has_tenant=platform.store_has_tenant,
        config_coverage=platform.config_coverage,
        allowed_tenants=lambda: allowlist,
    )
    given = ["c", "a", "b", "a"]
    assert overlay.filter_allowed_tenants(given) is given
    allowlist = {"a", "c"}
    assert overlay.filter_allowed_tenants(given) == ["c", "a", "a"]
    assert given == ["c", "a", "b", "a"]


def test_truthiness_of_callable_answers_counts(platform):
    overlay = TenantFocusOverlay(
        store_has_tenant=lambda tenant: 1 if tenant == "acme" else [],
        config_coverage=platform.config_coverage,
        pin_locked=lambda: 0,
        allowed_tenants=lambda: ["acme"],
    )
    overlay.select_tenant("acme")
    with pytest.raises(ValueError, match="Unknown tenant"):
        overlay.select_tenant("globex")


# --- selection ------------------------------------------------------------------------------------------------


def test_select_tenant_while_locked_touches_nothing(monkeypatch, platform, overlay):
    overlay.select_tenant("acme")
    platform.calls.clear()
    monkeypatch.setenv(PIN_ENV, "1")
    with pytest.raises(ValueError) as caught:
        overlay.select_tenant("globex")
    assert str(caught.value) == PIN_LOCKED_MESSAGE
    assert platform.calls == []
    assert overlay.selected_tenant_id == "acme"


@pytest.mark.parametrize(
    "selected_config, tenant, kept",
    [("prod", "globex", None), ("sandbox", "globex", "sandbox"), ("prod", "acme", "prod")],
)
def test_select_tenant_clears_a_configuration_it_lacks(overlay, selected_config, tenant, kept):
    overlay.set_selected_config(selected_config)
    overlay.select_tenant(tenant)
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == (tenant, kept)


@pytest.mark.parametrize("selected_config", [None, ""])
def test_no_coverage_lookup_without_a_selected_configuration(platform, overlay, selected_config):
    overlay.set_selected_config(selected_config)
    overlay.select_tenant("acme")
    assert [call for call in platform.calls if call[0] == "coverage"] == []
    assert overlay.selected_config_name == selected_config


def test_set_selected_tenant_keeps_the_configuration(overlay):
    overlay.set_selected_config("prod")
    overlay.set_selected_tenant("globex")
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("globex", "prod")
    overlay.set_selected_tenant(None)
    assert overlay.selected_tenant_id is None


def test_refused_tenant_leaves_both_selections(overlay):
    overlay.select_tenant("acme")
    overlay.set_selected_config("prod")
    with pytest.raises(ValueError, match="Unknown tenant"):
        overlay.select_tenant("initech")
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("acme", "prod")


def test_coverage_failure_during_select_tenant_keeps_the_new_tenant(platform):
    def broken_coverage(tenant_id, config_name):
        raise ConnectionError("store down")

    overlay = TenantFocusOverlay(store_has_tenant=platform.store_has_tenant, config_coverage=broken_coverage)
    overlay.set_selected_config("prod")
    with pytest.raises(ConnectionError):
        overlay.select_tenant("globex")
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("globex", "prod")
    with pytest.raises(ConnectionError):
        overlay.clear_config_if_missing("globex")
    assert overlay.selected_config_name == "prod"


def test_select_config_answers_the_coverage_lists(platform):
    have, missing = ["salesforce"], ["slack"]
    overlay = TenantFocusOverlay(
        store_has_tenant=platform.store_has_tenant, config_coverage=lambda tenant, name: (have, missing)
    )
    overlay.set_selected_tenant("acme")
    answer = overlay.select_config("globex", "sandbox")
    assert answer == (have, missing)
    assert answer[0] is have and answer[1] is missing
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("acme", "sandbox")


def test_select_config_refuses_an_unknown_name(overlay):
    overlay.select_config("acme", "prod")
    with pytest.raises(ValueError) as caught:
        overlay.select_config("globex", "it's")
    assert str(caught.value) == "Unknown config \"it's\" for tenant 'globex'."
    assert overlay.selected_config_name == "prod"


@pytest.mark.parametrize(
    "answer, error",
    [(None, TypeError), (([],), ValueError), (([], [], []), ValueError), (iter([["x"], []]), None)],
)
def test_coverage_answer_must_be_a_pair(platform, answer, error):
    overlay = TenantFocusOverlay(store_has_tenant=platform.store_has_tenant, config_coverage=lambda t, n: answer)
    if error is None:
        assert overlay.select_config("acme", "prod") == (["x"], [])
        return
    with pytest.raises(error):
        overlay.select_config("acme", "prod")
    assert overlay.selected_config_name is None


def test_env_pin_is_stored_only(overlay):
    overlay.set_env_pin("acme")
    assert overlay.env_pin == "acme"
    assert overlay.effective_tenant_id(resolve_from_request=resolver_answering("from-resolver")) == "from-resolver"
    overlay.set_env_pin(None)
    assert overlay.env_pin is None


# --- the tenant of a tool call -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tenant_arg, request_tenant, selected, resolver, store_default, expected",
    [
        pytest.param("globex", "acme", "acme", NO_PIN, True, "globex", id="tool-argument"),
        pytest.param("", "acme", "globex", NO_PIN, True, "acme", id="empty-tool-argument"),
        pytest.param(None, "initech", "globex", NO_PIN, True, "initech", id="request-unchecked"),
        pytest.param(None, "", "globex", NO_PIN, True, "globex", id="session"),
        pytest.param(None, None, "", resolver_answering("pin"), True, "pin", id="resolver"),
        pytest.param(None, None, None, resolver_answering(""), True, "", id="resolver-empty-answer"),
        pytest.param(None, None, None, NO_PIN, True, DEFAULT_TENANT, id="default-tenant"),
        pytest.param(None, None, None, NO_PIN, False, MISSING_TENANT_SELECT_MESSAGE, id="nothing"),
        pytest.param(None, None, None, resolver_raising(UnicodeError("x")), True, DEFAULT_TENANT,
                     id="value-error-subclass"),
    ],
)
def test_effective_tenant_precedence(platform, overlay, tenant_arg, request_tenant, selected, resolver,
                                     store_default, expected):
    if not store_default:
        platform.tenants.discard(DEFAULT_TENANT)
    overlay.set_selected_tenant(selected)
    if expected == MISSING_TENANT_SELECT_MESSAGE:
        with pytest.raises(ValueError) as caught:
            overlay.effective_tenant_id(tenant_arg=tenant_arg, request_tenant_id=request_tenant,
                                        resolve_from_request=resolver)
        assert str(caught.value) == expected
        assert overlay.pinned_tenant_id_or_none(request_tenant_id=request_tenant, resolve_from_request=resolver) is None
        return
    answer = overlay.effective_tenant_id(
        tenant_arg=tenant_arg, request_tenant_id=request_tenant, resolve_from_request=resolver
    )
    assert answer == expected
    assert overlay.selected_tenant_id == selected
    if not tenant_arg:
        assert overlay.pinned_tenant_id_or_none(request_tenant_id=request_tenant, resolve_from_request=resolver) == expected


@pytest.mark.parametrize(
    "tenant_arg, message",
    [("initech", unknown("initech")), ("globex", not_allowed("globex"))],
)
def test_tool_argument_is_checked(monkeypatch, overlay, tenant_arg, message):
    monkeypatch.setenv(ALLOW_ENV, "acme")
    with pytest.raises(ValueError) as caught:
        overlay.effective_tenant_id(tenant_arg=tenant_arg, request_tenant_id="acme", resolve_from_request=NO_PIN)
    assert str(caught.value) == message


def test_pin_lock_refuses_any_tool_argument(monkeypatch, platform, overlay):
    overlay.set_selected_tenant("acme")
    monkeypatch.setenv(PIN_ENV, "yes")
    with pytest.raises(ValueError) as caught:
        overlay.effective_tenant_id(tenant_arg="acme", request_tenant_id="acme", resolve_from_request=NO_PIN)
    assert str(caught.value) == PIN_LOCKED_MESSAGE
    assert platform.calls == []
    # Without a tool argument the lock does not apply.
    assert overlay.effective_tenant_id(resolve_from_request=NO_PIN) == "acme"
    assert overlay.pinned_tenant_id_or_none(request_tenant_id="globex", resolve_from_request=NO_PIN) == "globex"


def test_request_tenant_is_held_to_the_allowlist(monkeypatch, platform, overlay):
    monkeypatch.setenv(ALLOW_ENV, "acme, initech")
    # The allowlist alone decides: the store is not asked about a request's tenant.
    assert overlay.effective_tenant_id(request_tenant_id="initech", resolve_from_request=NO_PIN) == "initech"
    assert platform.calls == []
    with pytest.raises(ValueError) as caught:
        overlay.effective_tenant_id(request_tenant_id="globex", resolve_from_request=NO_PIN)
    assert str(caught.value) == not_allowed("globex")
    assert overlay.pinned_tenant_id_or_none(request_tenant_id="globex", resolve_from_request=NO_PIN) is None


def test_selected_and_resolved_tenants_are_not_rechecked(monkeypatch, platform, overlay):
    overlay.set_selected_tenant("initech")
    monkeypatch.setenv(ALLOW_ENV, "acme")
    assert overlay.effective_tenant_id(resolve_from_request=NO_PIN) == "initech"
    overlay.set_selected_tenant(None)
    assert overlay.effective_tenant_id(resolve_from_request=resolver_answering("globex")) == "globex"
    assert platform.calls == []


@pytest.mark.parametrize("allowlist", [set(), {"acme"}])
def test_default_tenant_needs_the_allowlist(monkeypatch, platform, allowlist):
    overlay = TenantFocusOverlay(
        store_has_tenant=platform.store_has_tenant,
        config_coverage=platform.config_coverage,
        allowed_tenants=lambda: allowlist,
    )
    with pytest.raises(ValueError, match=f"^{re.escape(MISSING_TENANT_SELECT_MESSAGE)}$"):
        overlay.effective_tenant_id(resolve_from_request=NO_PIN)
    assert platform.calls == [("store", DEFAULT_TENANT), ("store", DEFAULT_TENANT)]


def test_final_error_keeps_the_resolvers_error_as_context(platform, overlay):
    platform.tenants.discard(DEFAULT_TENANT)
    resolver_error = ValueError("no pin")
    with pytest.raises(ValueError) as caught:
        overlay.effective_tenant_id(resolve_from_request=resolver_raising(resolver_error))
    assert caught.value.__context__ is resolver_error
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__ is False


def test_discarded_default_refusal_is_not_attached(monkeypatch, overlay):
    monkeypatch.setenv(ALLOW_ENV, "acme")
    resolver_error = ValueError("no pin")
    with pytest.raises(ValueError) as caught:
        overlay.effective_tenant_id(resolve_from_request=resolver_raising(resolver_error))
    assert caught.value.__context__ is resolver_error
    assert resolver_error.__context__ is None


def test_handled_exception_is_restored(platform, overlay):
    platform.tenants.discard(DEFAULT_TENANT)
    try:
        raise KeyError("outer")
    except KeyError as error:
        outer = error
        with pytest.raises(ValueError) as caught:
            overlay.effective_tenant_id(resolve_from_request=NO_PIN)
        assert sys.exception() is outer
    assert sys.exception() is None
    # The resolver's error arose while `outer` was handled; the final one while the resolver's was.
    assert caught.value.__context__.__context__ is outer


def test_handled_exception_is_restored_inside_a_coroutine(platform, overlay):
    platform.tenants.discard(DEFAULT_TENANT)

    async def handler():
        try:
            raise KeyError("outer")
        except KeyError as error:
            with pytest.raises(ValueError):
                overlay.effective_tenant_id(resolve_from_request=NO_PIN)
            assert sys.exception() is error
            await asyncio.sleep(0)
            assert sys.exception() is error
        assert sys.exception() is None
        return "done"

    assert asyncio.run(handler()) == "done"


def test_callables_may_change_the_selection_midway(platform):
    overlay = None

    def coverage(tenant_id, config_name):
        # Replaces the selection the overlay is working on, dropping the last
        # reference to the old name.
        overlay.set_selected_config("".join(["re", "placed"]))
        overlay.set_selected_tenant(None)
        return [], ["salesforce"]

    overlay = TenantFocusOverlay(store_has_tenant=platform.store_has_tenant, config_coverage=coverage)
    overlay.set_selected_config("".join(["pr", "od"]))
    overlay.select_tenant("acme")
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == (None, None)


def test_resolver_errors_of_other_kinds_pass_through_without_a_default(platform, overlay):
    with pytest.raises(PermissionError):
        overlay.effective_tenant_id(resolve_from_request=resolver_raising(PermissionError("denied")))
    with pytest.raises(PermissionError):
        overlay.pinned_tenant_id_or_none(resolve_from_request=resolver_raising(PermissionError("denied")))
    assert platform.calls == []


@pytest.mark.parametrize(
    "failing, error, discarded",
    [
        ("store", ConnectionError("store down"), False),
        ("allowlist", ConnectionError("allowlist down"), False),
        ("allowlist", ValueError("allowlist broken"), True),
    ],
)
def test_errors_while_checking_the_default_tenant(failing, error, discarded):
    def fail(*args):
        raise error

    overlay = TenantFocusOverlay(
        store_has_tenant=fail if failing == "store" else (lambda tenant: True),
        config_coverage=lambda tenant, name: ([], []),
        allowed_tenants=fail if failing == "allowlist" else (lambda: None),
    )
    resolver_error = ValueError("no pin")
    with pytest.raises(Exception) as caught:
        overlay.effective_tenant_id(resolve_from_request=resolver_raising(resolver_error))
    if discarded:
        assert str(caught.value) == MISSING_TENANT_SELECT_MESSAGE
    else:
        assert caught.value is error
        # Raised while the resolver's error was being handled, as in an except block.
        assert error.__context__ is resolver_error
        with pytest.raises(type(error)):
            overlay.pinned_tenant_id_or_none(resolve_from_request=NO_PIN)


def test_default_environment_allowlist_errors_are_handled_like_any_allowlists(monkeypatch, platform):
    class BrokenEnviron(dict):
        def get(self, name, default=None):
            if name == ALLOW_ENV:
                raise ValueError("environment broken")
            return default

    through_python = TenantFocusOverlay(
        store_has_tenant=platform.store_has_tenant,
        config_coverage=platform.config_coverage,
        allowed_tenants=lambda: allowed_tenants_from_env(),
    )
    default = TenantFocusOverlay(store_has_tenant=platform.store_has_tenant, config_coverage=platform.config_coverage)
    monkeypatch.setattr(os, "environ", BrokenEnviron())
    for overlay in (through_python, default):
        with pytest.raises(ValueError, match=re.escape(MISSING_TENANT_SELECT_MESSAGE)):
            overlay.effective_tenant_id(resolve_from_request=NO_PIN)
        assert overlay.pinned_tenant_id_or_none(resolve_from_request=NO_PIN) is None


# --- the configuration of a tool call ------------------------------------------------------------------------


def test_effective_config_name_goes_through_resolve_config_name(monkeypatch, overlay):
    seen = []

    def resolve(name):
        seen.append(name)
        return f"resolved:{name}"

    assert tenant_focus.resolve_config_name is quorbin_runtime.identity.resolve_config_name
    monkeypatch.setattr(tenant_focus, "resolve_config_name", resolve)
    assert overlay.effective_config_name() == "resolved:None"
    overlay.set_selected_config("prod")
    assert overlay.effective_config_name(config_arg="") == "resolved:prod"
    assert overlay.effective_config_name(config_arg="sandbox") == "resolved:sandbox"
    assert seen == [None, "prod", "sandbox"]


@pytest.mark.parametrize("selected, config_arg, expected", [(None, None, None), ("prod", None, "prod"),
                                                            ("prod", "sandbox", "sandbox"), ("", "", None)])
def test_effective_config_name(overlay, selected, config_arg, expected):
    overlay.set_selected_config(selected)
    assert overlay.effective_config_name(config_arg=config_arg) == expected


def test_resolve_config_name():
    resolve = quorbin_runtime.identity.resolve_config_name
    assert [resolve(None), resolve(""), resolve("prod"), resolve(" prod ")] == [None, None, "prod", " prod "]
    with pytest.raises(TypeError):
        resolve(5)


# --- surface ---------------------------------------------------------------------------------------------------


def test_messages():
    assert MISSING_TENANT_SELECT_MESSAGE == (
        "No tenant is pinned. Call qb_list_tenants, then qb_select_tenant with a tenant_id from that list."
    )
    assert PIN_LOCKED_MESSAGE == (
        "Tenant switch is disabled (QB_MCP_TENANT_PIN_LOCKED). "
        "Use QB_TENANT_ID (stdio) or X-Tenant-ID (HTTP) to pin the tenant."
    )
    assert tenant_focus.DEFAULT_TENANT == "__default__"


def test_defaults_and_initial_state(platform, overlay):
    assert overlay._pin_locked is pin_locked_from_env
    assert overlay._allowed_tenants is allowed_tenants_from_env
    assert overlay._store_has_tenant == platform.store_has_tenant
    assert (overlay.env_pin, overlay.selected_tenant_id, overlay.selected_config_name) == (None, None, None)
    with pytest.raises(AttributeError):
        overlay.selected_tenant_id = "acme"


@pytest.mark.parametrize(
    "call",
    [
        lambda o, p: TenantFocusOverlay(p.store_has_tenant, p.config_coverage),
        lambda o, p: TenantFocusOverlay(store_has_tenant=p.store_has_tenant),
        lambda o, p: TenantFocusOverlay(store_has_tenant="acme", config_coverage=p.config_coverage),
        lambda o, p: o.effective_tenant_id(None, None, NO_PIN),
        lambda o, p: o.effective_tenant_id(),
        lambda o, p: o.effective_tenant_id(tenant_arg=1, resolve_from_request=NO_PIN),
        lambda o, p: o.effective_tenant_id(resolve_from_request=None),
        lambda o, p: o.effective_tenant_id(resolve_from_request=NO_PIN, tenant=None),
        lambda o, p: TenantFocusOverlay.effective_tenant_id(object(), resolve_from_request=NO_PIN),
        lambda o, p: o.effective_config_name(config_arg=b"prod"),
        lambda o, p: o.pinned_tenant_id_or_none(None, NO_PIN),
        lambda o, p: o.effective_config_name("prod"),
        lambda o, p: o.select_tenant(None),
        lambda o, p: o.select_config("acme", None),
        lambda o, p: o.set_selected_tenant(5),
        lambda o, p: o.assert_tenant_allowed(b"acme"),
    ],
)
def test_wrong_calls_are_type_errors(overlay, platform, call):
    with pytest.raises(TypeError):
        call(overlay, platform)
    assert overlay.selected_tenant_id is None


def test_every_call_shape_gives_the_same_tenant(overlay):
    class Text(str):
        pass

    def runtime_name(*parts):
        return "".join(parts)  # a keyword that is not the interned name

    expected = "acme"
    calls = [
        lambda: overlay.effective_tenant_id(tenant_arg="acme", resolve_from_request=NO_PIN),
        lambda: overlay.effective_tenant_id(resolve_from_request=NO_PIN, tenant_arg=Text("acme")),
        lambda: overlay.effective_tenant_id(**{runtime_name("tenant", "_arg"): "acme",
                                               runtime_name("resolve_from", "_request"): NO_PIN}),
        lambda: TenantFocusOverlay.effective_tenant_id(overlay, tenant_arg="acme", request_tenant_id=None,
                                                       resolve_from_request=NO_PIN),
        lambda: overlay.effective_tenant_id(request_tenant_id="acme", resolve_from_request=NO_PIN),
    ]
    bound = overlay.effective_tenant_id
    calls.append(lambda: bound(tenant_arg="acme", resolve_from_request=NO_PIN))
    assert [call() for call in calls] == [expected] * len(calls)
    assert overlay.effective_config_name() is None
    assert overlay.effective_config_name(config_arg=Text("prod")) == "prod"


def test_one_overlay_serves_many_threads(monkeypatch, platform, overlay):
    monkeypatch.setenv(ALLOW_ENV, "acme, globex")
    failures = []

    def session(tenant):
        try:
            for i in range(300):
                overlay.select_tenant(tenant)
                overlay.set_selected_config("prod" if i % 2 else None)
                assert overlay.effective_tenant_id(request_tenant_id=tenant, resolve_from_request=NO_PIN) == tenant
                assert overlay.effective_tenant_id(resolve_from_request=NO_PIN) in {"acme", "globex"}
                assert overlay.pinned_tenant_id_or_none(request_tenant_id="initech", resolve_from_request=NO_PIN) is None
        except Exception as error:  # reported below, with the thread's tenant
            failures.append((tenant, error))

    threads = [threading.Thread(target=session, args=(t,)) for t in ("acme", "globex") * 3]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_overlay_in_a_reference_cycle_is_collected():
    overlay = None
    overlay = TenantFocusOverlay(store_has_tenant=lambda t: overlay is not None, config_coverage=lambda t, n: ([], []))
    overlay.select_tenant("acme")
    ref = weakref.ref(overlay)
    del overlay
    gc.collect()
    assert ref() is None
