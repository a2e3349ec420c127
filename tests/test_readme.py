"""The README's usage examples, each run as a new user would run it."""

from __future__ import annotations

import ast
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


def examples() -> list[tuple[str, str, str | None]]:
    """(where, code, why it is not run) of each example, in README order."""
    text = README.read_text(encoding="utf-8")
    found = []
    for match in BLOCK.finditer(text):
        where = f"README.md:{text.count(chr(10), 0, match.start('code')) + 1}"
        not_run = NOT_RUN.search(match.group("before"))
        found.append((where, match.group("code"), not_run.group("reason") if not_run else None))
    return found


def run_fresh(code: str, tmp_path: pathlib.Path) -> subprocess.CompletedProcess:
    # A fresh interpreter in an empty folder: the installed package, none of
    # the runtime's settings, and warnings as errors.
    environment = {name: value for name, value in os.environ.items() if not name.startswith("QB_")}
    return subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120,
    )


def test_every_python_block_is_found():
    assert len(examples()) == README.read_text(encoding="utf-8").count("\n```python\n")


@pytest.mark.parametrize(
    "code", [pytest.param(code, id=where) for where, code, not_run in examples() if not_run is None]
)
def test_readme_example_runs(code, tmp_path):
    result = run_fresh(code, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "code", [pytest.param(code, id=where) for where, code, not_run in examples() if not_run is not None]
)
def test_readme_example_that_is_not_run_still_names_what_exists(code, tmp_path):
    # It needs a peer this machine lacks; what it imports must still be there.
    imports = [node for node in ast.parse(code).body if isinstance(node, (ast.Import, ast.ImportFrom))]
    result = run_fresh("\n".join(ast.unparse(node) for node in imports), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
