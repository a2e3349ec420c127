"""Loading a tenants file of any content, and saving what it loaded."""

import os
import tempfile

import atheris
import yaml
from common import instrument, run

import yaml.composer
import yaml.constructor
import yaml.resolver

from quorbin_runtime import tenant_ledger as ledger
from quorbin_runtime.config_registry import ConnectorConfigRegistry

instrument(yaml.constructor, yaml.resolver, yaml.composer)
FOLDER = tempfile.mkdtemp(prefix="qb-fuzz-tenants-")
PATH = os.path.join(FOLDER, "tenants.yaml")
os.environ["QB_TENANTS_PATH"] = PATH


def same(left: object, right: object, seen: set[tuple[int, int]]) -> bool:
    """Equality that walks each shared pair of branches once (a document's
    aliases load as shared branches, which a repr would spell out) and takes
    a NaN as equal to itself."""
    if type(left) is not type(right):
        return False
    if isinstance(left, float):
        return left == right or (left != left and right != right)
    if not isinstance(left, (list, tuple, dict, set)):
        return left == right
    if (id(left), id(right)) in seen:
        return True
    seen.add((id(left), id(right)))
    if isinstance(left, set):
        return left == right
    if isinstance(left, dict):
        return list(left) == list(right) and all(same(left[key], right[key], seen) for key in left)
    return len(left) == len(right) and all(same(a, b, seen) for a, b in zip(left, right))


def test_one_input(data: bytes) -> None:
    with open(PATH, "wb") as handle:
        handle.write(data)
    registry = ConnectorConfigRegistry()
    try:
        ledger.load_tenants(registry)
    except (yaml.YAMLError, UnicodeDecodeError, ValueError, TypeError, RecursionError):
        return
    except Exception as error:  # noqa: BLE001 - a document's own refusal ends the load
        if type(error).__module__ != "quorbin_runtime.config_registry":
            raise
        return
    # What loaded saves and loads again to the same state.
    snapshot = registry.export_all()
    try:
        ledger.save_tenants(registry)
    except yaml.representer.RepresenterError:
        return
    again = ConnectorConfigRegistry()
    ledger.load_tenants(again)
    assert same(again.export_all(), snapshot, set())


if __name__ == "__main__":
    run(test_one_input)
