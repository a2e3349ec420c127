"""mypy run as a user runs it: against the installed package and its stubs."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

# The sanitizer suite preloads its runtime into this interpreter; mypy's own
# compiled modules are not built for it and have nothing to gain from it.
SANITIZER_SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def mypy_environment() -> dict[str, str]:
    # PYTHONPATH stays: the sanitizer suite installs the package there, and a
    # type checker must see the package the tests import.
    return {
        name: value
        for name, value in os.environ.items()
        if name not in SANITIZER_SETTINGS and name != "MYPYPATH" and not name.startswith("QB_")
    }


def run_mypy(
    folder: pathlib.Path, *arguments: str, cache: pathlib.Path, config: str = ""
) -> subprocess.CompletedProcess[str]:
    """mypy --strict over `folder`'s modules, run from inside it.

    Run from there, `quorbin_runtime` resolves to the installed package, never
    to the source tree of a checkout.
    """
    (folder / "mypy.ini").write_text("[mypy]\n" + config, encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini", "--cache-dir", str(cache),
         *arguments],
        cwd=folder, env=mypy_environment(), capture_output=True, text=True, timeout=600,
    )
