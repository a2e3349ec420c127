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
$(STAMP): pyproject.toml tools/requirements.py | $(PY)
	$(PY) tools/requirements.py test amzn vault goog > $(VENV)/requirements.txt
	$(PY) -m pip install --quiet cmake ninja -r $(VENV)/requirements.txt
	touch $@

# The build tree under build/ is kept, so this recompiles only what changed.
install: $(STAMP)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .

test: install
	$(PY) -m pytest

demo: install
	$(PY) examples/demo.py

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
