"""What every fuzz target shares: coverage for the Python code it drives,
values built from the fuzzer's bytes, the egress rules on an address, and
the start-up."""

from __future__ import annotations

import inspect
import ipaddress
import logging
import sys
import types
from collections.abc import Callable

import atheris

# Texts that the modules treat specially, so the fuzzer meets them often.
WORDS = ["name", "default", "config", "auth", "auth_schemes", "exposed_via", "password", "token_value",
         "x_value", "private_key_value", "_secret_value", "api_key", "Authorization", "msg", "args", "extra",
         "", " ", "a", "\u0130", "\x00", "\n"]


# The egress verdict on an address, as the rules read in Python.
CHECKS = ("is_loopback", "is_private", "is_link_local", "is_multicast", "is_reserved", "is_unspecified")
SHARED = ipaddress.ip_network("100.64.0.0/10")


def own_verdict(address: object) -> bool:
    return (any(getattr(address, check) for check in CHECKS) or address in SHARED
            or str(address) in ("169.254.169.254", "fd00:ec2::254"))


def blocked(address: object) -> bool:
    """An IPv4-mapped address is judged as its IPv4 address; a 6to4 address
    is refused also when the IPv4 address it embeds is."""
    address = getattr(address, "ipv4_mapped", None) or address
    embedded = getattr(address, "sixtofour", None)
    return own_verdict(address) or (embedded is not None and own_verdict(embedded))


def blocked_literal(host: str) -> bool:
    try:
        return blocked(ipaddress.ip_address(host))
    except ValueError:
        return False


def instrument(*modules: types.ModuleType) -> None:
    """Coverage for the functions of `modules` (already imported, so the
    import hook cannot see them), methods of their classes included."""
    seen: set[int] = set()

    def add(function: object) -> None:
        if inspect.isfunction(function) and id(function) not in seen:
            seen.add(id(function))
            try:
                atheris.instrument_func(function)
            except Exception:
                pass

    for module in modules:
        for value in vars(module).values():
            if inspect.isclass(value) and value.__module__ == module.__name__:
                for member in vars(value).values():
                    add(getattr(member, "__func__", member))
            elif getattr(value, "__module__", None) == module.__name__:
                add(value)


def value(fdp: atheris.FuzzedDataProvider, depth: int = 0) -> object:
    """A JSON-like value (as YAML or JSON would give), keys from WORDS now and then."""
    kind = fdp.ConsumeIntInRange(0, 9 if depth < 6 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        return fdp.ConsumeInt(8)
    if kind == 3:
        return fdp.ConsumeRegularFloat()
    if kind == 4:
        return fdp.PickValueInList(WORDS)
    if kind == 5:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 24))
    if kind in (6, 7):
        result: dict[object, object] = {}
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            key = fdp.PickValueInList(WORDS) if fdp.ConsumeBool() else value(fdp, 6)
            try:
                result[key] = value(fdp, depth + 1)
            except TypeError:
                pass
        return result
    return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]


def run(test_one_input: Callable[[bytes], None]) -> None:
    logging.disable(logging.CRITICAL)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
