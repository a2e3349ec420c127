"""What a user meets before any module runs: the build's own errors and the
installed distribution's metadata."""

from __future__ import annotations

import importlib.metadata
import pathlib
import shutil
import subprocess
import sys
import tomllib

import pytest

import quorbin_runtime

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_installed_metadata_carries_the_packages_version():
    assert importlib.metadata.version("quorbin-runtime") == quorbin_runtime.__version__


def test_the_version_is_written_only_in_the_package():
    # pyproject.toml reads it from __version__, so the two cannot drift.
    with (ROOT / "pyproject.toml").open("rb") as handle:
        project = tomllib.load(handle)["project"]
    assert "version" not in project
    assert "version" in project["dynamic"]


def build_tool(name: str) -> str:
    """The tool `make` installed beside the interpreter, else one on PATH."""
    found = shutil.which(name, path=str(pathlib.Path(sys.executable).parent)) or shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def test_a_build_without_openssl_names_the_package_to_install(tmp_path):
    # CMAKE_DISABLE_FIND_PACKAGE_OpenSSL makes CMake behave as on a machine
    # without OpenSSL's development files.
    result = subprocess.run(
        [build_tool("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}", f"-DPython_EXECUTABLE={sys.executable}",
         "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert "libssl-dev (Debian, Ubuntu)" in message
    assert "openssl-devel (Fedora, RHEL)" in message
    assert "OPENSSL_ROOT_DIR" in message
