# make test: build the native modules into .venv and run the tests.
# make demo: run the example application against the built package.

VENV        := .venv
PY          := $(VENV)/bin/python
# pyenv selects 3.12 through .python-version; elsewhere python3.12 is on PATH.
BOOTSTRAP   ?= $(shell command -v python3.12 2>/dev/null || command -v python3 2>/dev/null)
STAMP       := $(VENV)/.deps-stamp

.PHONY: test demo install bench clean system-deps

$(PY):
	$(BOOTSTRAP) -c 'import sys; assert sys.version_info >= (3, 12), "Python 3.12 or newer is required"'
	$(BOOTSTRAP) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# Build tools and every dependency, refreshed whenever pyproject.toml changes.
$(STAMP): pyproject.toml tools/requirements.py | $(PY)
	$(PY) tools/requirements.py test amzn vault goog > $(VENV)/requirements.txt
	$(PY) -m pip install --quiet cmake ninja -r $(VENV)/requirements.txt
	touch $@

# OpenSSL's headers, for the key derivation that links the libcrypto the
# interpreter's hashlib uses; on Debian-like machines they are installed here.
system-deps:
	@if ! echo '#include <openssl/evp.h>' | $(CXX) -E -x c++ - >/dev/null 2>&1; then \
	  if command -v apt-get >/dev/null 2>&1; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libssl-dev; \
	  else \
	    echo "OpenSSL development headers are needed (libssl-dev or openssl-devel)" >&2; exit 1; \
	  fi; \
	fi

# The build tree under build/ is kept, so this recompiles only what changed.
install: system-deps $(STAMP)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .

test: install
	$(PY) -m pytest

demo: install
	$(PY) examples/demo.py

bench: install
	for script in bench/bench_*.py; do $(PY) $$script || exit 1; done

clean:
	rm -rf build $(VENV)
