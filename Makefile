# make test: build the native modules into .venv and run the tests.
# make demo: run the example application against the built package.
# make test-asan: the same tests against a build with AddressSanitizer and
#   UndefinedBehaviorSanitizer (its own build tree and install folder).

VENV        := .venv
PY          := $(VENV)/bin/python
# pyenv selects 3.12 through .python-version; elsewhere python3.12 is on PATH.
BOOTSTRAP   ?= $(shell command -v python3.12 2>/dev/null || command -v python3 2>/dev/null)
STAMP       := $(VENV)/.deps-stamp
BENCH_STAMP := $(VENV)/.bench-stamp

.PHONY: test demo install bench clean asan-install test-asan system-deps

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

# The peers the benchmarks measure against: the bench extra.
$(BENCH_STAMP): pyproject.toml tools/requirements.py | $(STAMP)
	$(PY) tools/requirements.py bench > $(VENV)/bench-requirements.txt
	$(PY) -m pip install --quiet -r $(VENV)/bench-requirements.txt
	touch $@

bench: install $(BENCH_STAMP)
	$(PY) bench/run.py

# The sanitizer build lives in build/asan: its own CMake tree, and the package
# installed into a folder of its own that goes ahead of .venv's on PYTHONPATH,
# so the normal build is never touched.
ASAN_TREE   := build/asan/tree
ASAN_SITE   := build/asan/site
CXX         ?= g++
ASAN_LIBS    = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
# The interpreter leaks by design at exit, hence no leak detection.
ASAN_ENV     = PYTHONPATH=$(abspath $(ASAN_SITE)) PYTHONMALLOC=malloc \
               ASAN_OPTIONS=detect_leaks=0:abort_on_error=1$(if $(ASAN_EXTRA),:$(ASAN_EXTRA)) \
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan-install: system-deps $(STAMP)
	tools/ensure_sanitizers.sh $(CXX)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
	    -C build-dir=$(ASAN_TREE) -C cmake.build-type=Debug -C cmake.define.QB_SANITIZE=ON .

test-asan: asan-install
	$(ASAN_ENV) LD_PRELOAD="$(ASAN_LIBS)" $(PY) -m pytest -p no:cacheprovider -q

clean:
	rm -rf build $(VENV)
