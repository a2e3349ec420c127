"""What every fuzz target shares: coverage for the Python code it drives,
values built from the fuzzer's bytes, and the start-up."""

from __future__ import annotations

import inspect
import logging
import sys
import types
from collections.abc import Callable

import atheris

# Texts that the modules treat specially, so the fuzzer meets them often.
WORDS = ["name", "default", "config", "auth", "auth_schemes", "exposed_via", "password", "token_value",
         "x_value", "private_key_value", "_secret_value", "api_key", "Authorization", "msg", "args", "extra",
         "", " ", "a", "\u0130", "\x00", "\n"]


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
