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


def locked_pins(name: str) -> dict[str, str]:
    """The pins of one of the committed locks, by canonical package name."""
    from packaging.utils import canonicalize_name

    pins = {}
    for line in (ROOT / "locks" / name).read_text().splitlines():
        requirement = line.split(";")[0].split("#")[0].strip()
        if "==" in requirement:
            package, version = requirement.split("==")
            pins[canonicalize_name(package)] = version
    return pins


@pytest.mark.parametrize(
    "lock, extras, at_the_bound",
    [
        ("dev.txt", ["test", "amzn", "vault", "goog", "bench", "fuzz"], False),
        ("lowest.txt", ["test", "amzn", "vault", "goog"], True),
    ],
)
def test_the_locks_hold_what_pyproject_asks_for(lock, extras, at_the_bound):
    # A range changed in pyproject.toml without `make lock` would leave the
    # tests running against versions that pyproject no longer admits.
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name
    from packaging.version import Version

    listed = subprocess.run([sys.executable, "tools/requirements.py", *extras], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.split()
    pins = locked_pins(lock)
    for line in listed:
        requirement = Requirement(line)
        name = canonicalize_name(requirement.name)
        assert name in pins, f"{lock} has no pin for {requirement}"
        assert requirement.specifier.contains(pins[name], prereleases=True), f"{lock}: {name}=={pins[name]}"
        if at_the_bound:
            # The lowest lock tries each lower bound itself, or the first
            # release above it where the bound names none.
            bounds = [Version(s.version) for s in requirement.specifier if s.operator == ">="]
            if bounds:
                bound, pinned = min(bounds), Version(pins[name])
                assert pinned.release[: len(bound.release)] == bound.release, f"{name}=={pinned}, bound {bound}"
