"""Rules of the native sources that are easy to break and hard to see in review."""

import pathlib
import re

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "native"
SOURCES = sorted(p for p in NATIVE.rglob("*") if p.suffix in {".cpp", ".hpp"})
LOCK_HEADER = NATIVE / "core" / "lock.hpp"


def source_id(path):
    return str(path.relative_to(NATIVE))


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_recursion_guards_are_paired(path):
    text = path.read_text()
    assert text.count("Py_EnterRecursiveCall(") == text.count("Py_LeaveRecursiveCall(")


@pytest.mark.parametrize("path", [p for p in SOURCES if p != LOCK_HEADER], ids=source_id)
def test_mutexes_go_through_the_gil_safe_lock(path):
    # A bare std mutex taken with the GIL held deadlocks against a thread that
    # holds it and waits for the GIL; core/lock.hpp waits with the GIL released.
    assert not re.search(r"std::(recursive_|timed_|shared_)?mutex\b", path.read_text())
