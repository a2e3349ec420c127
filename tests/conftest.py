"""Fixtures shared by the test modules.

The process-wide meter provider is installed here, before any test module
imports a native module that creates counters on the meter "runtime": the
OpenTelemetry API accepts one provider per process.
"""

from __future__ import annotations

import pathlib
import threading
from collections.abc import Callable, Iterator
from http.server import BaseHTTPRequestHandler

import pytest
from loopback import LoopbackHTTPServer
from opentelemetry import metrics
from opentelemetry.sdk.metrics import Counter, MeterProvider
from opentelemetry.sdk.metrics.export import AggregationTemporality, InMemoryMetricReader

# Delta temporality: each collection holds only what was counted since the
# previous one, so a test sees its own increments and nothing of earlier tests.
METRIC_READER = InMemoryMetricReader(preferred_temporality={Counter: AggregationTemporality.DELTA})
metrics.set_meter_provider(MeterProvider(metric_readers=[METRIC_READER]))

CounterPoints = list[tuple[dict[str, object], float]]


def collect_counters() -> dict[str, CounterPoints]:
    """Counter name -> [(attributes, increment)] counted since the last collection."""
    collected: dict[str, CounterPoints] = {}
    data = METRIC_READER.get_metrics_data()
    if data is None:
        return collected
    for resource_metrics in data.resource_metrics:
        for scope_metrics in resource_metrics.scope_metrics:
            for metric in scope_metrics.metrics:
                points = collected.setdefault(metric.name, [])
                for point in metric.data.data_points:
                    if point.value:
                        points.append((dict(point.attributes or {}), point.value))
    return collected


@pytest.fixture
def counted() -> Callable[[], dict[str, CounterPoints]]:
    """A function answering what counters recorded since the fixture was set up
    (each call answers what came since the previous call)."""
    collect_counters()
    return collect_counters



@pytest.fixture
def loopback_http() -> Iterator[Callable[[type[BaseHTTPRequestHandler]], LoopbackHTTPServer]]:
    """Serves a handler class on a free loopback port in a daemon thread; every server started
    through it is shut down when the test ends."""
    servers: list[LoopbackHTTPServer] = []

    def serve(handler: type[BaseHTTPRequestHandler]) -> LoopbackHTTPServer:
        server = LoopbackHTTPServer(handler)
        threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
        servers.append(server)
        return server

    yield serve
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """One mypy cache for the session: each run then analyses the standard
    library and the dependencies' types only once."""
    return tmp_path_factory.mktemp("mypy_cache")
