"""The README's usage examples, each run as a new user would run it."""

from __future__ import annotations

import ast
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest
from typecheck import run_mypy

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


def block_line(where: str) -> int:
    return int(where.rpartition(":")[2])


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


def imported_modules(code: str) -> set[str]:
    """The runtime's modules an example imports, by their dotted names."""
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module)
            names.update(f"{node.module}.{alias.name}" for alias in node.names)
    return names


def test_the_settings_reference_names_every_setting_the_sources_read():
    root = README.parent
    sources = [path for folder in ("native", "src") for path in (root / folder).rglob("*")
               if path.suffix in (".cpp", ".hpp", ".py")]
    read = {name for path in sources for name in re.findall(r'"(QB_[A-Z0-9_]+)"', path.read_text(encoding="utf-8"))}
    text = README.read_text(encoding="utf-8")
    assert "\n## Settings\n" in text
    reference = text[text.index("\n## Settings\n"):]
    reference = reference[:reference.index("\n## ", 1)]
    assert sorted(name for name in read if f"`{name}`" not in reference) == []


def test_every_native_module_has_an_example():
    package = pathlib.Path(importlib.util.find_spec("quorbin_runtime").origin).parent
    native = {
        ".".join(("quorbin_runtime", *path.relative_to(package).parent.parts, path.name.split(".")[0]))
        for path in package.rglob("*.so")
    }
    shown = set().union(*(imported_modules(code) for _, code, _ in examples()))
    assert sorted(native - shown) == []


def test_every_block_type_checks_strictly(tmp_path, mypy_cache):
    # One run over every block, each a module of its own named by its line.
    for where, code, _ in examples():
        (tmp_path / f"readme_line_{block_line(where)}.py").write_text(code, encoding="utf-8")
    # boto3 ships no type information of its own; the example does not claim any.
    result = run_mypy(tmp_path, ".", cache=mypy_cache, config="[mypy-boto3.*]\nignore_missing_imports = True\n")
    # Errors read as README positions: readme_line_43.py:3 is README.md:45.
    report = re.sub(
        r"readme_line_(\d+)\.py:(\d+)",
        lambda found: f"README.md:{int(found.group(1)) + int(found.group(2)) - 1}",
        result.stdout + result.stderr,
    )
    assert result.returncode == 0, report
