# make test: build the native modules into .venv and run the tests.
# make demo: run the example application against the built package.
# make test-asan: the same tests against a build with AddressSanitizer and
#   UndefinedBehaviorSanitizer (its own build tree and install folder).
# make nomem: each module's operations with one allocation failing at a
#   time, every point (make nomem-smoke: a sample of each, as CI runs it).
# make test-lowest: the tests in .venv-lowest, against the lowest versions
#   that pyproject.toml admits.
# make lock: move both locks to what pyproject.toml admits now (newest
#   versions in locks/dev.txt, lowest in locks/lowest.txt).

VENV        := .venv
PY          := $(VENV)/bin/python
# pyenv selects 3.12 through .python-version; elsewhere python3.12 is on PATH.
BOOTSTRAP   ?= $(shell command -v python3.12 2>/dev/null || command -v python3 2>/dev/null)
STAMP       := $(VENV)/.deps-stamp

# Every tool and package of the development environment comes from a lock:
# uv resolves pyproject.toml's ranges into it (make lock), and the targets
# below install exactly what it holds, so a release published after the last
# green run changes nothing until the lock is moved on purpose. A user's
# `pip install .` keeps pyproject.toml's ranges.
UV_VERSION    := 0.14.0
UV            := $(VENV)/bin/uv
UV_STAMP      := $(VENV)/.uv-$(UV_VERSION)
LOCK          := locks/dev.txt
LOWEST_LOCK   := locks/lowest.txt
LOCK_EXTRAS   := test amzn vault goog bench fuzz
LOWEST_EXTRAS := test amzn vault goog
# make lock moves every pin to the newest admitted version; LOCK_FLAGS= keeps
# the pins that still fit (after a change to pyproject.toml, say). The dev
# lock holds every platform's markers; the lowest one is CI's, resolved for
# CPython 3.12 on the machine that runs `make lock`, where a universal
# resolution would split on later Pythons and keep older transitive releases.
LOCK_FLAGS    ?= --upgrade
LOCK_COMPILE   = $(UV) pip compile --quiet --python-version 3.12 $(LOCK_FLAGS) --custom-compile-command "make lock"

.PHONY: test demo install bench clean asan-install test-asan fuzz fuzz-smoke leaks nomem nomem-smoke system-deps \
        lock test-lowest

$(PY):
	$(BOOTSTRAP) -c 'import sys; assert sys.version_info >= (3, 12), "Python 3.12 or newer is required"'
	$(BOOTSTRAP) -m venv $(VENV)

$(UV_STAMP): | $(PY)
	$(PY) -m pip install --quiet "uv==$(UV_VERSION)"
	touch $@

# Build tools and every dependency, exactly as the lock pins them.
$(STAMP): $(LOCK) $(UV_STAMP)
	$(UV) pip install --quiet --python $(PY) -r $(LOCK)
	touch $@

lock: $(UV_STAMP)
	$(PY) tools/requirements.py $(LOCK_EXTRAS) | $(LOCK_COMPILE) --universal -o $(LOCK) -
	$(PY) tools/requirements.py $(LOWEST_EXTRAS) | $(LOCK_COMPILE) --resolution lowest-direct -o $(LOWEST_LOCK) -

# OpenSSL's headers, for the key derivation that links the libcrypto the
# interpreter's hashlib uses; on Debian-like machines they are installed here.
system-deps:
	@if ! echo '#include <openssl/evp.h>' | $(CXX) -E -x c++ - >/dev/null 2>&1; then \
	  if command -v apt-get >/dev/null 2>&1; then \
	    sudo=; if [ "$$(id -u)" != 0 ]; then sudo="sudo -n"; fi; \
	    $$sudo apt-get update -qq && \
	    $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libssl-dev; \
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

# The same tests in an environment of their own, against the lowest
# versions of every dependency, built in a tree of its own.
LOWEST_VENV  := .venv-lowest
LOWEST_PY    := $(LOWEST_VENV)/bin/python
LOWEST_STAMP := $(LOWEST_VENV)/.deps-stamp

$(LOWEST_PY):
	$(BOOTSTRAP) -m venv $(LOWEST_VENV)

$(LOWEST_STAMP): $(LOWEST_LOCK) $(UV_STAMP) | $(LOWEST_PY)
	$(UV) pip install --quiet --python $(LOWEST_PY) -r $(LOWEST_LOCK)
	touch $@

test-lowest: system-deps $(LOWEST_STAMP)
	$(LOWEST_PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall -C build-dir=build/lowest .
	$(LOWEST_PY) -m pytest

# The benchmarks' peers (the bench extra) come with the lock.
bench: install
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

# make fuzz: every fuzz target (fuzz/) for FUZZ_SECONDS each, against the
# sanitizer build. libFuzzer's coverage hooks (atheris ships them as an
# archive) go into a library of their own, preloaded ahead of libasan, whose
# placeholder hooks would otherwise win.
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 2
FUZZ_HOOKS  := build/fuzz/libfuzzer_hooks.so

# atheris (the fuzz extra) comes with the lock.
$(FUZZ_HOOKS): $(STAMP)
	mkdir -p $(dir $@)
	$(CXX) -shared -o $@ -Wl,--whole-archive \
	    "$$($(PY) -c 'import atheris, pathlib; print(pathlib.Path(atheris.__file__).parent.parent / "libclang_rt.fuzzer_no_main.a")')" \
	    -Wl,--no-whole-archive -lpthread

fuzz fuzz-smoke: ASAN_EXTRA = verify_asan_link_order=0
fuzz: asan-install $(FUZZ_HOOKS)
	$(ASAN_ENV) LD_PRELOAD="$(abspath $(FUZZ_HOOKS)) $(ASAN_LIBS)" $(PY) fuzz/run.py --seconds $(FUZZ_SECONDS)

# A short run of each target, as CI does it.
fuzz-smoke: asan-install $(FUZZ_HOOKS)
	$(ASAN_ENV) LD_PRELOAD="$(abspath $(FUZZ_HOOKS)) $(ASAN_LIBS)" $(PY) fuzz/run.py --seconds $(FUZZ_SMOKE_SECONDS)

# Hot paths a million times over, and coroutines dropped mid-await, against
# the normal build (resident memory means nothing under the sanitizers).
LEAK_CALLS ?= 1000000
leaks: install
	$(PY) fuzz/leaks.py --calls $(LEAK_CALLS)

# Each allocation of each operation failed in turn, one process per point
# (fuzz/nomem.py), against the normal build: the sanitizer build's allocator
# is not the one the interpreter's hooks count. The smoke pass samples at
# most NOMEM_SMOKE_POINTS points of each operation, spread across all of it.
NOMEM_WORKERS      ?= 6
NOMEM_SMOKE_POINTS ?= 60
nomem: install
	$(PY) fuzz/nomem.py --workers $(NOMEM_WORKERS)

nomem-smoke: install
	$(PY) fuzz/nomem.py --workers $(NOMEM_WORKERS) --max-points $(NOMEM_SMOKE_POINTS)

clean:
	rm -rf build $(VENV) $(LOWEST_VENV)
