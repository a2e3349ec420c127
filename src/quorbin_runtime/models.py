"""Shared models of the platform: how a failure is classified."""

from __future__ import annotations

from enum import Enum

__all__ = ["ErrorCategory"]


class ErrorCategory(str, Enum):
    """Whether a failed connector call is worth another attempt.

    The resilience decorator retries exactly the failures whose category is
    the member ``RETRYABLE`` itself.
    """

    RETRYABLE = "retryable"
    NON_RETRYABLE = "non_retryable"
