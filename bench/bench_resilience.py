"""A resilient connector call beside the same decorator written in Python.

The peer is what one writes by hand with the same libraries: tenacity's
AsyncRetrying around an attempt that drives a pybreaker breaker's state.
Both sides use one closed pybreaker breaker and an action that answers at
once, so the figures are the decorator's own cost per call.
"""

from __future__ import annotations

import functools
import logging

import pybreaker
from _harness import Bench, never_slower, run_file
from opentelemetry import metrics
from tenacity import AsyncRetrying, retry_if_exception_type, stop_after_attempt, wait_exponential

from quorbin_runtime import resilience
from quorbin_runtime.errors import ErrorMapper
from quorbin_runtime.models import ErrorCategory

TITLE = "resilience"

peer_logger = logging.getLogger("bench.resilience.peer")
_meter = metrics.get_meter("runtime")
_retries = _meter.create_counter("connector.retries", unit="1", description="Retryable errors")
_rejections = _meter.create_counter("connector.circuit_breaker_rejections", unit="1", description="Rejections")


class _AbortRetry(BaseException):
    def __init__(self, cause: BaseException) -> None:
        super().__init__(str(cause))
        self.cause = cause


def py_resolve_breaker(breaker):
    if isinstance(breaker, pybreaker.CircuitBreaker):
        return breaker
    return breaker() if callable(breaker) else breaker


async def py_run_through_breaker(breaker, fn, args, kwargs, trace_id):
    current = py_resolve_breaker(breaker)
    state = current.state
    if state.name == "open":
        peer_logger.error("Circuit breaker is OPEN; rejecting call",
                          extra={"trace_id": trace_id, "component": "resilience", "error": "circuit open"})
        raise pybreaker.CircuitBreakerError("Circuit breaker is open")
    state.before_call(fn, *args, **kwargs)
    for listener in current.listeners:
        listener.before_call(current, fn, *args, **kwargs)
    try:
        result = await fn(*args, **dict(kwargs))
    except BaseException as exc:
        state._handle_error(exc, reraise=False)
        raise
    state._handle_success()
    return result


def py_with_resilience(breaker, max_attempts=3, base_wait=0.5, max_wait=5.0, connector_id="", action=""):
    metric_attrs = {"connector.id": connector_id, "connector.action": action}

    def decorator(fn):
        @functools.wraps(fn)
        async def wrapper(*args, **kwargs):
            trace_id = kwargs.get("trace_id", "unknown-trace")
            try:
                async for attempt in AsyncRetrying(retry=retry_if_exception_type(Exception),
                                                   stop=stop_after_attempt(max_attempts),
                                                   wait=wait_exponential(multiplier=base_wait, max=max_wait),
                                                   reraise=True):
                    with attempt:
                        try:
                            return await py_run_through_breaker(breaker, fn, args, kwargs, trace_id)
                        except Exception as exc:
                            mapped = ErrorMapper.resolve(exc, connector_id=connector_id)
                            if isinstance(exc, pybreaker.CircuitBreakerError):
                                _rejections.add(1, metric_attrs)
                            if mapped.category is not ErrorCategory.RETRYABLE:
                                peer_logger.error("Non-retryable error during execution",
                                                  extra={"trace_id": trace_id, "error_code": mapped.code})
                                raise _AbortRetry(exc) from None
                            _retries.add(1, {**metric_attrs, "error_code": mapped.code})
                            peer_logger.warning("Retryable error during execution; will retry",
                                                extra={"trace_id": trace_id, "error_code": mapped.code,
                                                       "attempt_number": attempt.retry_state.attempt_number})
                            raise
            except _AbortRetry as abort:
                raise abort.cause from None
            raise RuntimeError("Exhausted retries without success")

        return wrapper

    return decorator


async def get_invoice(invoice_id: str, *, trace_id: str) -> dict:
    return {"invoice_id": invoice_id, "trace_id": trace_id}


class FlakyOnce:
    """Fails every other call with a retryable error."""

    def __init__(self) -> None:
        self.failed = False

    async def __call__(self, invoice_id: str, *, trace_id: str) -> dict:
        self.failed = not self.failed
        if self.failed:
            raise ConnectionError("connection reset")
        return {"invoice_id": invoice_id, "trace_id": trace_id}


def rows(bench: Bench) -> None:
    for name in ("runtime.resilience", peer_logger.name):
        logging.getLogger(name).setLevel(logging.CRITICAL)

    breaker = pybreaker.CircuitBreaker(fail_max=1_000_000, reset_timeout=60)
    settings = {"connector_id": "billing", "action": "get_invoice"}
    ours = resilience.with_resilience(breaker, **settings)(get_invoice)
    peer = py_with_resilience(breaker, **settings)(get_invoice)
    bench.compare_async("decorated call, first attempt succeeds",
                        ours=lambda: ours("inv-42", trace_id="t-1"), peer=lambda: peer("inv-42", trace_id="t-1"),
                        target=never_slower())

    # For reference: once a call fails, tenacity's own loop does the work on
    # both sides (a zero wait still yields to the event loop once).
    quick = {**settings, "base_wait": 0.0}
    ours_retried = resilience.with_resilience(breaker, **quick)(FlakyOnce())
    peer_retried = py_with_resilience(breaker, **quick)(FlakyOnce())
    bench.compare_async("decorated call, one retry then success",
                        ours=lambda: ours_retried("inv-42", trace_id="t-1"),
                        peer=lambda: peer_retried("inv-42", trace_id="t-1"))


if __name__ == "__main__":
    run_file(rows)
