"""Operations with one allocation failing at a time, through the harness in fuzz/nomem.py."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

HARNESS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "nomem.py"

# The harness counts allocations through the interpreter's allocator hooks,
# which the sanitizer build's allocator bypasses.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="allocation failure is injected into the normal build")


def run_harness(*operations: str, points: int) -> str:
    finished = subprocess.run(
        [sys.executable, str(HARNESS), "--workers", "4", "--timeout", "10", "--max-points", str(points), "--only",
         *operations],
        capture_output=True, text=True, timeout=600)
    assert finished.returncode == 0, finished.stdout[-6000:] + finished.stderr[-2000:]
    return finished.stdout


# Each of these crashed before: on a container nanobind built without
# checking its allocation (the registry's copies, the record arguments of
# our logging, the retry loop's keyword and extra dicts), or, at the first
# coroutine of the process, on the coroutine type that the interpreter
# failed to build without saying why.
@pytest.mark.parametrize("operations", [
    ("registry_reads", "registry_writes"),
    ("log_filters", "resilience"),
    ("pace_limits",),
])
def test_operations_survive_every_failed_allocation(operations):
    output = run_harness(*operations, points=400)
    assert "nomem: 0 findings" in output
    for name in operations:
        assert f"nomem {name}: " in output
