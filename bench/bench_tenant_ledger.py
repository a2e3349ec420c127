"""Secret writes of the tenant ledger beside a plain-Python peer of the same
rules (shape gate, cleaning, required and format checks, mirror and overlay
update), measured in the same run."""

from __future__ import annotations

import os
import re
import threading
from functools import partial

from _harness import Bench, never_slower, run_file

from quorbin_runtime import tenant_ledger as ledger
from quorbin_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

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


if __name__ == "__main__":
    run_file(rows)
