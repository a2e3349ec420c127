"""Configuration documents: validation, redaction and the registry's walks."""

import copy

import atheris
from common import instrument, run, value

from quorbin_runtime import config_registry as cr

instrument(copy)
MASK = cr._REDACTION_MASK


def masked_everywhere(view: object, secret: bool) -> bool:
    if isinstance(view, dict):
        return all(masked_everywhere(item, secret or (isinstance(key, str) and key.lower().endswith(
            tuple(cr.SECRET_FIELD_MARKERS)))) for key, item in view.items())
    if isinstance(view, list):
        return all(masked_everywhere(item, secret) for item in view)
    return not secret or view == MASK


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    doc = value(fdp)
    before = copy.deepcopy(doc)
    try:
        redacted = cr.redact(doc)
        assert masked_everywhere(redacted, False), redacted
    except cr.ConfigRegistryError:
        pass
    assert repr(doc) == repr(before), "redact changed its input"

    if not isinstance(doc, dict):
        doc = {"name": "n", "config": doc}
    elif fdp.ConsumeBool():
        doc["name"] = fdp.ConsumeUnicodeNoSurrogates(8) or "n"
    registry = cr.ConnectorConfigRegistry()
    try:
        cr._validate_doc(doc)
        record = registry.create("t", "c", doc)
    except (cr.ConfigRegistryError, TypeError):
        return
    assert registry.resolve("t", "c", None) is record
    for view in registry.list("t"):
        assert masked_everywhere(view, False), view
    registry.export_all()
    registry.init(registry.export_all())
    assert registry.list("t", "c")[0]["name"] == record.name


if __name__ == "__main__":
    run(test_one_input)
