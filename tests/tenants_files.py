"""Tenants files shaped as real ones share data: one CA chain aliased from
many configurations, one defaults block merged into them. The tests and the
benchmarks build them alike."""

from __future__ import annotations

import json

# A module-level tuple of OAuth scopes, as a connector package holds one and
# hands it to every configuration it creates.
SCOPES = tuple(f"https://api.example.com/auth/scope-{n}.readonly" for n in range(10))

CA_CHAIN = "-----BEGIN CERTIFICATE-----\n" + ("MIIF" + "A" * 60 + "\n") * 80 + "-----END CERTIFICATE-----\n"


def ca_chain_file(tenants: int) -> str:
    """One CA chain, anchored once and aliased from each of 4 configurations
    of every tenant."""
    lines = ["tenants:"]
    for tenant in range(tenants):
        lines += [f"  tenant-{tenant}:", "    salesforce:"]
        for config in range(4):
            value = f"&ca {json.dumps(CA_CHAIN)}" if tenant == config == 0 else "*ca"
            lines += [f"    - name: cfg-{config}", "      config:", f"        ca_bundle: {value}"]
    return "\n".join(lines) + "\n"


def defaults_file(tenants: int, defaults: dict, configs: int = 4) -> str:
    """A defaults block merged into each of `configs` configurations of every tenant."""
    block = ", ".join(f"{key}: {json.dumps(value)}" for key, value in defaults.items())
    lines = [f"defaults: &defaults {{{block}}}", "tenants:"]
    for tenant in range(tenants):
        lines += [f"  tenant-{tenant}:", "    salesforce:"]
        lines += [f"    - {{name: cfg-{config}, config: {{<<: *defaults, slot: {config}}}}}" for config in range(configs)]
    return "\n".join(lines) + "\n"
