"""What the interpreter prints as it exits with native objects still referenced."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# The sanitizer build keeps nanobind's report of what is still alive at exit.
SANITIZER_BUILD = "libasan" in os.environ.get("LD_PRELOAD", "")

# Each script leaves native objects referenced where the interpreter's
# teardown does not reach them before nanobind looks: a logging handler, and
# the module that holds a function wrapped by with_resilience.
STILL_REFERENCED_AT_EXIT = {
    "attributes of a logging handler": """
        import logging
        from quorbin_runtime.config_registry import ConnectorConfigRegistry
        from quorbin_runtime.pace_limit import InMemoryPaceLimiter

        handler = logging.StreamHandler()
        handler.record = ConnectorConfigRegistry().create("acme", "crm", {"name": "main"})
        handler.limiter = InMemoryPaceLimiter(max_requests=5, window_seconds=60)
        logging.getLogger().addHandler(handler)
    """,
    "a module-level function with resilience": """
        import asyncio
        import logging
        import decorated

        assert asyncio.run(decorated.fetch()) == 1
        handler = logging.StreamHandler()
        handler.fetch = decorated.fetch
        logging.getLogger().addHandler(handler)
    """,
}

DECORATED_MODULE = """
import pybreaker
from quorbin_runtime.resilience import with_resilience


@with_resilience(pybreaker.CircuitBreaker(), max_attempts=2)
async def fetch():
    return 1
"""


@pytest.mark.skipif(SANITIZER_BUILD, reason="the sanitizer build reports what is alive at exit")
@pytest.mark.parametrize("script", STILL_REFERENCED_AT_EXIT.values(), ids=STILL_REFERENCED_AT_EXIT.keys())
def test_exit_with_native_objects_referenced_prints_nothing(script, tmp_path):
    (tmp_path / "decorated.py").write_text(DECORATED_MODULE)
    search_path = [str(tmp_path), *filter(None, [os.environ.get("PYTHONPATH")])]
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(search_path)}
    finished = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                              timeout=60, env=environment)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == ""
