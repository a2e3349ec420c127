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
    assert repr(again.export_all()) == repr(snapshot)


if __name__ == "__main__":
    run(test_one_input)
