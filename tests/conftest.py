"""Fixtures shared by the test modules.

The process-wide meter provider is installed here, before any test module
imports a native module that creates counters on the meter "runtime": the
OpenTelemetry API accepts one provider per process.
"""

from __future__ import annotations

from collections.abc import Callable

import pytest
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
