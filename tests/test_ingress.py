from collections.abc import Mapping
from types import MappingProxyType

import pytest

from quorbin_runtime import BaseConnector, SdkActionMeta
from quorbin_runtime.ingress import enforce_authoritative_action, normalize_mcp_tool_arguments


def rename_to_address(arguments):
    if "to" in arguments:
        arguments["recipient"] = arguments.pop("to")
    return {"ignored": True}


def replace_instead_of_editing(arguments):
    return {"recipient": "someone-else"}


class MailConnector(BaseConnector):
    _action_metas = {
        "send_email": SdkActionMeta(name="send_email", mcp_normalize=rename_to_address),
        "list_folders": SdkActionMeta(name="list_folders"),
        "forward": SdkActionMeta(name="forward", mcp_normalize=replace_instead_of_editing),
    }


class DerivedMailConnector(MailConnector):
    pass


class LookalikeConnector:
    """Not a BaseConnector: its metas must never be consulted."""

    @classmethod
    def sdk_action_metas(cls):
        raise AssertionError("a non-connector's class was consulted")


@pytest.fixture
def arguments():
    return {"to": "ops@example.com", "subject": "hi", "attachments": [{"name": "a.txt"}]}


# --- normalising -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "connector, action",
    [
        (object(), "send_email"),
        (None, "send_email"),
        (LookalikeConnector(), "send_email"),
        (MailConnector(), "unknown_action"),
        (MailConnector(), "list_folders"),
    ],
)
def test_unchanged_copy(arguments, connector, action):
    result = normalize_mcp_tool_arguments(connector, action, arguments)
    assert result == arguments
    assert result is not arguments
    assert type(result) is dict
    result["subject"] = "changed"
    assert arguments["subject"] == "hi"
    assert result["attachments"] is arguments["attachments"]


@pytest.mark.parametrize("connector", [MailConnector(), DerivedMailConnector()])
def test_registered_normaliser_rewrites_the_copy(arguments, connector):
    result = normalize_mcp_tool_arguments(connector, "send_email", arguments)
    assert list(result) == ["subject", "attachments", "recipient"]
    assert result["recipient"] == "ops@example.com"
    assert "to" in arguments and "recipient" not in arguments


def test_normalisers_answer_is_ignored(arguments):
    assert normalize_mcp_tool_arguments(MailConnector(), "forward", arguments) == arguments


def test_metas_are_taken_from_the_class_not_the_instance(arguments):
    connector = MailConnector()
    connector.sdk_action_metas = lambda: {"send_email": SdkActionMeta(name="x", mcp_normalize=None)}
    assert "recipient" in normalize_mcp_tool_arguments(connector, "send_email", arguments)


def test_any_mapping_of_metas_is_looked_up_with_get(arguments):
    class Metas(Mapping):
        def __init__(self, entries):
            self.entries = entries

        def __getitem__(self, key):
            return self.entries[key]

        def __iter__(self):
            return iter(self.entries)

        def __len__(self):
            return len(self.entries)

    class ProxyConnector(BaseConnector):
        @classmethod
        def sdk_action_metas(cls):
            return Metas(MailConnector._action_metas)

    assert "recipient" in normalize_mcp_tool_arguments(ProxyConnector(), "send_email", arguments)
    assert normalize_mcp_tool_arguments(ProxyConnector(), "nope", arguments) == arguments


def test_normaliser_errors_pass_through(arguments):
    def broken(copy):
        copy.pop("to")
        copy["attachments"].append("half-done")
        raise KeyError("alias table missing")

    class BrokenConnector(BaseConnector):
        _action_metas = {"send_email": SdkActionMeta(name="send_email", mcp_normalize=broken)}

    with pytest.raises(KeyError, match="alias table missing"):
        normalize_mcp_tool_arguments(BrokenConnector(), "send_email", arguments)
    assert arguments["to"] == "ops@example.com"
    # Nested values are shared, so what the normaliser did to them stays.
    assert arguments["attachments"][-1] == "half-done"


def test_dict_subclass_arguments_give_a_plain_copy():
    class Ordered(dict):
        pass

    result = normalize_mcp_tool_arguments(MailConnector(), "send_email", Ordered(to="x"))
    assert type(result) is dict and result == {"recipient": "x"}


# --- the authoritative action ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "payload, action",
    [
        ({}, "send_email"),
        ({"action": None}, "send_email"),
        ({"action": ""}, "send_email"),
        ({"action": "   \t\n"}, "send_email"),
        ({"action": "\u3000"}, "send_email"),
        ({"action": "send_email"}, "send_email"),
        ({"action": "  send_email\n"}, "send_email"),
        ({"action": 7}, "7"),
        ({"action": 1.5}, "1.5"),
        ({"other": "upload"}, "send_email"),
    ],
)
def test_action_accepted(payload, action):
    before = dict(payload)
    assert enforce_authoritative_action(payload, action) is None
    assert payload == before


@pytest.mark.parametrize(
    "raw, action, message",
    [
        ("upload", "send_email",
         "Payload 'action' 'upload' does not match the invoked route or tool action 'send_email'."),
        ("Send_Email", "send_email",
         "Payload 'action' 'Send_Email' does not match the invoked route or tool action 'send_email'."),
        (" upload ", "send_email",
         "Payload 'action' ' upload ' does not match the invoked route or tool action 'send_email'."),
        ("send_email", " send_email ",
         "Payload 'action' 'send_email' does not match the invoked route or tool action ' send_email '."),
        (7, "send_email", "Payload 'action' 7 does not match the invoked route or tool action 'send_email'."),
        (" 7", "7 ", "Payload 'action' ' 7' does not match the invoked route or tool action '7 '."),
        ("it's", "send_email",
         "Payload 'action' \"it's\" does not match the invoked route or tool action 'send_email'."),
        ("tab\there", "it's",
         "Payload 'action' 'tab\\there' does not match the invoked route or tool action \"it's\"."),
        (True, "send_email", "Payload 'action' True does not match the invoked route or tool action 'send_email'."),
    ],
)
def test_action_refused(raw, action, message):
    payload = {"action": raw, "to": "x"}
    with pytest.raises(ValueError) as caught:
        enforce_authoritative_action(payload, action)
    assert str(caught.value) == message
    assert payload == {"action": raw, "to": "x"}


def test_dict_subclass_payload_answers_through_its_protocol():
    class Defaulting(dict):
        def __missing__(self, key):
            return "upload"

    enforce_authoritative_action(Defaulting(), "send_email")
    with pytest.raises(ValueError, match="'upload'"):
        enforce_authoritative_action(Defaulting(action="upload"), "send_email")


def test_text_subclass_compares_by_code_points():
    class Loose(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    with pytest.raises(ValueError):
        enforce_authoritative_action({"action": Loose("upload")}, "send_email")
    enforce_authoritative_action({"action": Loose(" send_email ")}, "send_email")


# --- argument kinds --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: normalize_mcp_tool_arguments(MailConnector(), None, {}),
        lambda: normalize_mcp_tool_arguments(MailConnector(), "send_email", None),
        lambda: normalize_mcp_tool_arguments(MailConnector(), "send_email", [("to", "x")]),
        lambda: normalize_mcp_tool_arguments(MailConnector(), "send_email", MappingProxyType({})),
        lambda: normalize_mcp_tool_arguments(MailConnector(), "send_email"),
        lambda: enforce_authoritative_action(None, "send_email"),
        lambda: enforce_authoritative_action({"action": "x"}, None),
        lambda: enforce_authoritative_action({"action": "x"}, 7),
        lambda: enforce_authoritative_action({"action": "x"}, "x", "y"),
        lambda: normalize_mcp_tool_arguments(MailConnector(), "send_email", {}, extra=1),
    ],
)
def test_wrong_argument_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_and_positional_calls_give_the_same_answers():
    class Text(str):
        pass

    arguments = {"action": "send_email", "to": "ops@example.com"}
    positional = normalize_mcp_tool_arguments(MailConnector(), "send_email", arguments)
    by_name = normalize_mcp_tool_arguments(connector=MailConnector(), action=Text("send_email"), arguments=arguments)
    assert positional == by_name and positional is not arguments
    assert enforce_authoritative_action(positional, "send_email") is None
    assert enforce_authoritative_action(payload=positional, authoritative_action=Text("send_email")) is None
    with pytest.raises(ValueError, match="does not match"):
        enforce_authoritative_action(positional, "list_folders")
