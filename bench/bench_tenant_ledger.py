"""Secret writes of the tenant ledger beside a plain-Python peer of the same
rules (shape gate, cleaning, required and format checks, mirror and overlay
update), measured in the same run; and the tenants file's load and save
beside PyYAML's own share of them."""

from __future__ import annotations

import contextlib
import os
import re
import tempfile
import sys
import threading
import unittest.mock
from functools import partial
from pathlib import Path

import yaml

from _harness import Bench, never_slower, run_file

from quorbin_runtime import tenant_ledger as ledger
from quorbin_runtime.config_registry import ConnectorConfigRegistry
from quorbin_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

# The shaped tenants files are built as the tests build them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from tenants_files import SCOPES, ca_chain_file, defaults_file  # noqa: E402

TITLE = "tenant ledger"

PEM = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----"
SECRETS = {"EPIC_CLIENT_ID": "client-1", "EPIC_PRIVATE_KEY": PEM, "EPIC_KID": " kid-1 "}


class PythonPeer:
    """The same write, as a Python module would do it."""

    _PEM_RE = re.compile(r"-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----[\s\S]+?"
                         r"-----END (?:RSA |EC |OPENSSH )?PRIVATE KEY-----")
    _KID_RE = re.compile(r"[A-Za-z0-9._-]{1,128}")

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.mirror: dict = {}
        self.declared = set(ledger._DECLARED_SECRET_SHAPES)
        self.validators = {
            "pem_private_key": self._pem, "jwt_kid": self._kid, "opaque_secret": self._opaque}

    def _pem(self, value: str) -> None:
        if not self._PEM_RE.search(value.replace("\\n", "\n").strip()):
            raise ValueError("expected PEM private key (BEGIN/END PRIVATE KEY block)")

    def _kid(self, value: str) -> None:
        if not self._KID_RE.fullmatch(value.strip()):
            raise ValueError("bad kid")

    def _opaque(self, value: str) -> None:
        text = value.strip()
        if not text or "\n" in text or "\r" in text:
            raise ValueError("bad opaque")

    def upsert(self, tenant_id, connector_id, logical_secrets, *, config_name):
        name = config_name.strip()
        if not name:
            raise ValueError("config_name is required for tenant secrets")
        if connector_id not in self.declared:
            raise ValueError("undeclared")
        overlay = OverlaySecretProvider.instance()
        merged = {}
        for key, value in logical_secrets.items():
            if key is None or value is None or not str(key).strip() or not str(value).strip():
                continue
            merged[str(key).strip()] = str(value)
        with self.lock:
            existing = dict(self.mirror.get(tenant_id, {}).get(connector_id, {}).get(name, {}))
            for env_key, logical_key in ledger.SHARED_ENV_BY_CONNECTOR.get(connector_id, []):
                if logical_key in merged or logical_key in existing:
                    continue
                host = os.environ.get(env_key)
                if host is None:
                    host = os.environ.get(env_key.lower())
                if host is not None and host.strip():
                    merged[logical_key] = host.strip()
            effective = {**existing, **merged}
            missing = [k for k in ledger.REQUIRED_SECRETS_BY_CONNECTOR.get(connector_id, [])
                       if not str(effective.get(k) or "").strip()]
            if missing:
                raise ValueError("missing required secrets")
            formats = ledger.SECRET_FORMAT_BY_CONNECTOR.get(connector_id) or {}
            failures = []
            for key, value in merged.items():
                kind = formats.get(str(key))
                text = str(value).strip()
                if kind and text and kind in self.validators:
                    try:
                        self.validators[kind](text)
                    except ValueError as error:
                        failures.append(f"{key}: {error}")
            if failures:
                raise ValueError("; ".join(failures))
            flat = {}
            level = self.mirror.setdefault(tenant_id, {}).setdefault(connector_id, {}).setdefault(name, {})
            for key, value in merged.items():
                flat[tenant_scoped_secret_key(tenant_id, connector_id, key, config_name=name)] = value
                level[key] = value
            if flat:
                overlay.set_many(flat)
            return sorted(level)


def rows(bench: Bench) -> None:
    peer = PythonPeer()
    bench.compare("upsert_tenant_secrets",
                  ours=partial(ledger.upsert_tenant_secrets, "acme", "fhir_epic", SECRETS, config_name="prod"),
                  peer=partial(peer.upsert, "acme", "fhir_epic", SECRETS, config_name="prod"), target=never_slower())

    declared = peer.declared

    def python_gate(connector_id, _declared=declared):
        if connector_id not in _declared:
            raise ValueError("undeclared")

    bench.compare("shape gate (declared)", ours=partial(ledger.require_declared_secret_shape, "fhir_epic"),
                  peer=partial(python_gate, "fhir_epic"), target=never_slower())

    for tenants in TENANT_COUNTS:
        tenants_file_rows(bench, tenants)
    shaped_file_rows(bench)


TENANT_COUNTS = (10, 1_000, 10_000)
# What the ledger itself hands PyYAML: libyaml's safe loader and dumper where
# PyYAML was built with it.
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
DUMPER = getattr(yaml, "CSafeDumper", yaml.SafeDumper)


def filled_registry(tenants: int) -> ConnectorConfigRegistry:
    """`tenants` tenants, each with two configurations of one connector and
    a secret for the default one, the secrets kept in the ledger's mirror."""
    ledger.declare_secret_shape("bench_crm", required=["API_KEY"], formats={"API_KEY": "opaque_secret"})
    registry = ConnectorConfigRegistry()
    for index in range(tenants):
        tenant = f"t-{index}"
        registry.create(tenant, "bench_crm", {"name": "prod", "config": {"region": "eu", "page_size": 100}})
        registry.create(tenant, "bench_crm", {"name": "staging", "config": {"region": "us"}, "default": False})
        ledger.upsert_tenant_secrets(tenant, "bench_crm", {"API_KEY": f"k-{index:010d}"}, config_name="prod")
    return registry


@contextlib.contextmanager
def tenants_path():
    """QB_TENANTS_PATH pointed at a file in a folder of its own for the
    block, the secrets mirror emptied of what earlier rows filled it with
    (an empty file's load does that); yields the path."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "tenants.yaml")
        with unittest.mock.patch.dict(os.environ, QB_TENANTS_PATH=path):
            with open(path, "w", encoding="utf-8"):
                pass
            ledger.load_tenants(ConnectorConfigRegistry())
            yield path


@contextlib.contextmanager
def tenants_file(tenants: int):
    """A tenants file of `tenants` tenants, pointed at by QB_TENANTS_PATH for
    the row; yields (registry, path)."""
    with tenants_path() as path:
        registry = filled_registry(tenants)
        ledger.save_tenants(registry)
        yield registry, path


def tenants_file_rows(bench: Bench, tenants: int) -> None:
    """load_tenants and save_tenants beside PyYAML's part of each alone (the
    safe load of the same text, the safe dump of the same data): the ratio is
    the share of the whole that PyYAML takes, not a race."""
    state: dict = {}

    @contextlib.contextmanager
    def around():
        with tenants_file(tenants) as (registry, path):
            with open(path, encoding="utf-8") as stream:
                text = stream.read()
            payload = {"tenants": registry.export_all(), "secrets": ledger._export_secrets_mirror()}
            state.update(registry=registry, text=text, payload=payload, path=path)
            yield

    def yaml_load(_fresh_registry):
        return yaml.load(state["text"], Loader=LOADER)

    def save():
        ledger.save_tenants(state["registry"])
        with open(state["path"], encoding="utf-8") as stream:
            return yaml.load(stream, Loader=LOADER)

    def yaml_dump():
        return yaml.load(yaml.dump(state["payload"], Dumper=DUMPER, default_flow_style=False, allow_unicode=True,
                                   sort_keys=False), Loader=LOADER)

    def same_load():
        loaded = ConnectorConfigRegistry()
        ledger.load_tenants(loaded)
        return loaded.export_all(), yaml_load(None)["tenants"]

    count = f"{tenants:,} tenants"
    # A call of the largest file takes seconds: fewer rounds keep make bench
    # to minutes, and the median of five is still a median.
    rounds = 5 if tenants >= 10_000 else None
    bench.compare(f"load_tenants, {count} (peer: PyYAML's safe load of the file alone)", ours=ledger.load_tenants,
                  peer=yaml_load, prepare=ConnectorConfigRegistry, check=same_load, around=around, rounds=rounds)
    bench.compare(f"save_tenants, {count} (peer: PyYAML's safe dump of the data alone)",
                  ours=lambda: ledger.save_tenants(state["registry"]),
                  peer=lambda: yaml.dump(state["payload"], Dumper=DUMPER, default_flow_style=False,
                                         allow_unicode=True, sort_keys=False),
                  check=lambda: (save(), yaml_dump()), around=around, rounds=rounds)


# Files shaped as real ones share data, at the sizes where the load's bound
# once refused them: what the load copies is measured, not the file spelt out.
DEFAULTS = {f"setting_{n:02d}": f"value-{n}-" + "x" * 12 for n in range(24)}  # some 720 characters


def scopes_text(tenants: int) -> str:
    """What save_tenants writes for a module-level tuple of scopes in 4
    configurations of every tenant."""
    registry = ConnectorConfigRegistry()
    for tenant in range(tenants):
        for config in range(4):
            registry.create(f"tenant-{tenant}", "google", {"name": f"cfg-{config}", "config": {"scopes": SCOPES}})
    with tenants_path() as path:
        ledger.save_tenants(registry)
        with open(path, encoding="utf-8") as stream:
            return stream.read()


def shaped_file_rows(bench: Bench) -> None:
    """load_tenants of each shaped file beside PyYAML's safe load of it alone."""
    shapes = [
        ("a CA chain aliased into 4 configurations of each of 10,000 tenants", partial(ca_chain_file, 10_000)),
        ("a defaults block merged into the configuration of each of 100,000 tenants",
         partial(defaults_file, 100_000, DEFAULTS, 1)),
        ("a saved tuple of scopes in 4 configurations of each of 10,000 tenants", partial(scopes_text, 10_000)),
    ]
    for label, build in shapes:
        state: dict = {}

        @contextlib.contextmanager
        def around(build=build, state=state):
            state["text"] = build()
            with tenants_path() as path:
                with open(path, "w", encoding="utf-8") as stream:
                    stream.write(state["text"])
                yield

        def yaml_load(_fresh_registry, state=state):
            return yaml.load(state["text"], Loader=LOADER)

        def same_load(state=state):
            loaded = ConnectorConfigRegistry()
            ledger.load_tenants(loaded)
            return len(loaded.list_tenants()), len(yaml.load(state["text"], Loader=LOADER)["tenants"])

        # One call takes seconds: a single round of each side.
        bench.compare(f"load_tenants, {label} (peer: PyYAML's safe load of the file alone)", ours=ledger.load_tenants,
                      peer=yaml_load, prepare=ConnectorConfigRegistry, check=same_load, around=around, rounds=1)


if __name__ == "__main__":
    run_file(rows)
