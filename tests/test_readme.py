"""The README's usage examples, each run as a new user would run it."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
# A ```python block, with the line before it: `<!-- not run: why -->` there
# marks an example that needs a peer this machine cannot offer.
BLOCK = re.compile(r"^(?P<before>[^\n]*)\n```python\n(?P<code>.*?)^```$", re.MULTILINE | re.DOTALL)
NOT_RUN = re.compile(r"<!-- not run: (?P<reason>.+?) -->\s*$")


def examples() -> list:
    text = README.read_text(encoding="utf-8")
    found = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start("code")) + 1
        marks = []
        if skipped := NOT_RUN.search(match.group("before")):
            marks.append(pytest.mark.skip(reason=skipped.group("reason")))
        found.append(pytest.param(match.group("code"), id=f"README.md:{line}", marks=marks))
    return found


def test_every_python_block_is_found():
    assert len(examples()) == README.read_text(encoding="utf-8").count("\n```python\n")


@pytest.mark.parametrize("code", examples())
def test_readme_example_runs(code, tmp_path):
    # A fresh interpreter in an empty folder: the installed package, none of
    # the runtime's settings, and warnings as errors.
    environment = {name: value for name, value in os.environ.items() if not name.startswith("QB_")}
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
