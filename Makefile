# make test: build the native modules into .venv and run the tests.
# make demo: run the example application against the built package.

VENV        := .venv
PY          := $(VENV)/bin/python
# pyenv selects 3.12 through .python-version; elsewhere python3.12 is on PATH.
BOOTSTRAP   ?= $(shell command -v python3.12 2>/dev/null || command -v python3 2>/dev/null)
STAMP       := $(VENV)/.deps-stamp

.PHONY: test demo install bench clean

$(PY):
	$(BOOTSTRAP) -c 'import sys; assert sys.version_info >= (3, 12), "Python 3.12 or newer is required"'
	$(BOOTSTRAP) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# Build tools and every dependency, refreshed whenever pyproject.toml changes.
# The dependencies go in before the build: stub generation imports the built
# modules, and those import their dependencies (pydantic, httpx) when they load.
$(STAMP): pyproject.toml | $(PY)
	$(PY) -m pip install --quiet cmake ninja $$($(PY) -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
	$(PY) -m pip install --quiet $$($(PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]; print(" ".join(p["dependencies"] + [r for extra in ("test", "amzn", "vault", "goog") for r in p["optional-dependencies"][extra]]))')
	$(PY) -m pip install --quiet --no-build-isolation ".[test,amzn,vault,goog]"
	touch $@

# The build tree under build/ is kept, so this recompiles only what changed.
install: $(STAMP)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .

test: install
	$(PY) -m pytest

demo: install
	$(PY) examples/demo.py

bench: install
	for script in bench/bench_*.py; do $(PY) $$script || exit 1; done

clean:
	rm -rf build $(VENV)
