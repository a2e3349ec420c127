"""The installed package's type stubs, as a type checker reads them."""

import ast
import importlib.util
import pathlib

import pytest
from typecheck import run_mypy

INSTALLED = pathlib.Path(importlib.util.find_spec("quorbin_runtime").origin).parent
STUBS = sorted(INSTALLED.rglob("*.pyi"))


def test_stubs_were_installed():
    assert STUBS, "no stubs were installed"


def test_installed_package_type_checks_strictly(tmp_path, mypy_cache):
    result = run_mypy(tmp_path, "-p", "quorbin_runtime", cache=mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


def stub_id(stub: pathlib.Path) -> str:
    return stub.relative_to(INSTALLED).as_posix()


@pytest.mark.parametrize("stub", STUBS, ids=stub_id)
def test_every_public_coroutine_function_keeps_its_docstring(stub):
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    declared = [node for node in ast.walk(tree) if isinstance(node, ast.AsyncFunctionDef)]
    # Of a set of overloads, one carries the documentation.
    documented = {node.name for node in declared if ast.get_docstring(node)}
    undocumented = {node.name for node in declared if not node.name.startswith("_")} - documented
    assert sorted(undocumented) == []


@pytest.mark.parametrize("stub", STUBS, ids=stub_id)
def test_all_is_a_list_of_public_names(stub):
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.target.id == "__all__":
            assert ast.unparse(node.annotation) == "list[str]"
            names = ast.literal_eval(node.value)
            assert [name for name in names if name.startswith("_")] == []


# What typed code may rely on where it meets the API every day, and what it
# must be refused. Each refusal carries the error code mypy must report: an
# ignore that is not needed is itself an error under --strict.
USAGE = '''
import asyncio
from typing import Any, assert_type

import google.oauth2.service_account
import pybreaker
from pydantic import BaseModel

from quorbin_runtime.auth.robot_account import RobotAccountAuthProvider
from quorbin_runtime.auth.urlkey_query import UrlkeyQueryAuthProvider
from quorbin_runtime.config_registry import ConfigRecord, ConnectorConfigRegistry, redact
from quorbin_runtime.resilience import with_resilience
from quorbin_runtime.rest import RestConnector, RestResponseOutput
from quorbin_runtime.secrets import OverlaySecretProvider


class Factory:
    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None: ...


registry = ConnectorConfigRegistry()
registry.attach_factory(Factory())
registry.attach_factory(None)
registry.attach_factory(object())  # type: ignore[arg-type]
record = registry.resolve("acme", "acme_crm", None)
assert_type(record.tenant_id, str)
assert_type(record.connector_id, str)
assert_type(record.name, str)
assert_type(record.default, bool)
assert_type(record.raw, dict[str, Any])
assert_type(record.exposed_via, list[str])
record.name = 3  # type: ignore[assignment]
ConfigRecord("acme", "acme_crm", "prod", True, {"name": "prod"}, ["mcp"])

assert_type(redact({"name": "prod", "token": "t"}), dict[str, Any])
assert_type(redact([{"token": "t"}]), list[Any])
assert_type(redact("plain"), str)


class Contact(BaseModel):
    email: str


class Envelope(RestResponseOutput):
    pass


async def call(connector: RestConnector, params: BaseModel) -> None:
    answer = await connector.execute_rest("GET", "/", params, output_model=RestResponseOutput, trace_id="t")
    assert_type(answer, RestResponseOutput)
    assert_type(answer.body, Any)
    # A class derived from the envelope still gets the plain envelope.
    derived = await connector.execute_rest("GET", "/", params, output_model=Envelope, trace_id="t")
    assert_type(derived, RestResponseOutput)
    contact = await connector.execute_rest("GET", "/", params, output_model=Contact, trace_id="t")
    assert_type(contact, Contact)
    await connector.execute_rest("GET", "/", params, output_model=dict, trace_id="t")  # type: ignore[arg-type]


secrets = OverlaySecretProvider.instance()
RestConnector(auth_provider=UrlkeyQueryAuthProvider(secret_provider=secrets, secret_key="k", name="key"),
              secret_provider=secrets)
RestConnector(auth_provider="api-key")  # type: ignore[arg-type]
RestConnector(secret_provider={"k": "v"})  # type: ignore[arg-type]


async def credentials(provider: RobotAccountAuthProvider) -> None:
    assert_type(await provider.get_client_credentials(), google.oauth2.service_account.Credentials)


breaker = pybreaker.CircuitBreaker()


class State:
    name = "closed"

    def before_call(self, func: object, *args: object, **kwargs: object) -> None: ...
    def _handle_error(self, exc: BaseException, reraise: bool = True) -> None: ...
    def _handle_success(self) -> None: ...


class BreakerLike:
    state = State()
    listeners: tuple[pybreaker.CircuitBreakerListener, ...] = ()


async def fetch(email: str) -> dict[str, str]:
    return {"email": email}

assert_type(asyncio.run(with_resilience(breaker)(fetch)("ann@example.com")), dict[str, str])
with_resilience(lambda: breaker)
with_resilience(BreakerLike())
with_resilience(lambda: BreakerLike())
with_resilience(3)  # type: ignore[arg-type]
'''


def test_typed_code_relies_on_precise_stubs(tmp_path, mypy_cache):
    (tmp_path / "usage.py").write_text(USAGE, encoding="utf-8")
    result = run_mypy(tmp_path, "usage.py", cache=mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr
