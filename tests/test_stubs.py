"""The installed package's type stubs, as a type checker reads them."""

import importlib.util
import pathlib
import subprocess
import sys


def test_installed_stubs_type_check(tmp_path):
    installed = pathlib.Path(importlib.util.find_spec("quorbin_runtime").origin).parent
    assert sorted(installed.glob("*.pyi")), "no stubs were installed"
    # Run from an empty folder so the installed package is checked, not src/.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "-p", "quorbin_runtime"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
