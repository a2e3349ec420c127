"""Classification of connector failures into a code and an ErrorCategory."""

from __future__ import annotations

from dataclasses import dataclass

import httpx
import pybreaker

from quorbin_runtime.models import ErrorCategory

__all__ = ["ErrorMapper", "MappedError", "ResponseTooLargeError"]

# Answers that a later attempt may well get right.
_RETRYABLE_STATUS = frozenset({408, 429, 500, 502, 503, 504})


class ResponseTooLargeError(ValueError):
    """An answer whose body passed the size limit of its reader.

    The read stopped at the limit and the connection was closed; nothing of
    the answer was used. Its message names the limit and the setting that
    holds it. Another attempt would meet the same answer, so it is not
    retried.
    """


@dataclass(frozen=True)
class MappedError:
    """What a failure means: a short stable code and its category."""

    code: str
    category: ErrorCategory
    connector_id: str = ""


class ErrorMapper:
    """Maps an exception raised by a connector call to a ``MappedError``."""

    @staticmethod
    def resolve(error: BaseException, *, connector_id: str = "") -> MappedError:
        code, category = ErrorMapper._classify(error)
        return MappedError(code, category, connector_id)

    @staticmethod
    def _classify(error: BaseException) -> tuple[str, ErrorCategory]:
        retryable, permanent = ErrorCategory.RETRYABLE, ErrorCategory.NON_RETRYABLE
        # An open breaker answers for a while; retrying within one call only
        # prolongs the refusal.
        if isinstance(error, pybreaker.CircuitBreakerError):
            return "circuit_open", permanent
        if isinstance(error, ResponseTooLargeError):
            return "response_too_large", permanent
        if isinstance(error, httpx.HTTPStatusError):
            status = error.response.status_code
            if status == 429:
                return "rate_limited", retryable
            return f"http_{status}", retryable if status in _RETRYABLE_STATUS else permanent
        if isinstance(error, (httpx.TimeoutException, TimeoutError)):
            return "timeout", retryable
        # Transport errors of a request that no later attempt can send either:
        # an unsupported scheme, or a request malformed on our side.
        if isinstance(error, (httpx.UnsupportedProtocol, httpx.LocalProtocolError)):
            return "request_error", permanent
        if isinstance(error, (httpx.TransportError, ConnectionError)):
            return "connection_error", retryable
        return "internal_error", permanent
