"""The log filters, which run on every record of the root logger, against a
plain-Python implementation of the same rules (frozensets, one normalisation
per key, the same depth and cycle cut), measured side by side."""

from __future__ import annotations

import contextvars
import gc
import logging
import time

from quorbin_runtime import log_scrubbing as native

REDACTED = "***REDACTED***"
SUBSTRINGS = tuple(native._SENSITIVE_SUBSTRINGS | native._CREDENTIAL_SUBSTRINGS)
ALWAYS = native._ALWAYS_REDACT_KEYS
STANDARD = native._LOG_RECORD_STANDARD_KEYS
MAX_DEPTH = 100


def py_is_sensitive_key(key: str) -> bool:
    lowered = key.lower()
    if lowered in ALWAYS:
        return True
    normalized = lowered.replace("_", "").replace("-", "").replace(" ", "")
    return any(s in normalized for s in SUBSTRINGS)


def py_walk(value, path):
    if not isinstance(value, (dict, list, tuple)):
        return value
    if len(path) == MAX_DEPTH or any(value is p for p in path):
        return REDACTED
    path.append(value)
    try:
        if isinstance(value, dict):
            return {k: REDACTED if py_is_sensitive_key(str(k)) else py_walk(v, path) for k, v in value.items()}
        items = [py_walk(v, path) for v in value]
        return tuple(items) if isinstance(value, tuple) else items
    finally:
        path.pop()


def py_sanitize_value(key, value):
    return REDACTED if py_is_sensitive_key(key) else py_walk(value, [])


def py_string_arg(text: str) -> str:
    return REDACTED if len(text) > 100 or "phi_marker" in text.lower() else text


def py_sanitize_log_record(record: logging.LogRecord) -> None:
    args = record.args
    if args:
        if isinstance(args, dict):
            record.args = py_walk(args, [])
        elif isinstance(args, tuple):
            record.args = tuple(py_string_arg(a) if isinstance(a, str) else a for a in args)
    attributes = record.__dict__
    for name in list(attributes):
        if name not in STANDARD:
            attributes[name] = py_sanitize_value(name, attributes[name])


_py_connector_id = contextvars.ContextVar("py_connector_id", default=None)


class PyConnectorIdLogFilter(logging.Filter):
    def filter(self, record):
        if getattr(record, "connector_id", None):
            return True
        bound = _py_connector_id.get()
        if bound:
            record.connector_id = bound
        return True


class PySanitizingLogFilter(logging.Filter):
    def filter(self, record):
        py_sanitize_log_record(record)
        return True


def make_record(kind: str) -> logging.LogRecord:
    if kind == "plain":
        return logging.LogRecord("root", logging.INFO, __file__, 1, "request done in %sms", (12,), None)
    if kind == "extras":
        record = logging.LogRecord("root", logging.INFO, __file__, 1, "calling %s for %s",
                                   ("search", "tenant-a"), None)
        record.__dict__.update(trace_id="t-1", mode="read", email="a@b.c", status_code=200)
        return record
    record = logging.LogRecord("root", logging.INFO, __file__, 1, "payload", (), None)
    record.__dict__.update(
        trace_id="t-1",
        meta={"patient": {"id": "p-1"}, "count": 3, "tags": ["a", "b"],
              "entries": [{"resource_id": "r", "status": "ok"}, {"code": 1, "display": "x"}]},
    )
    return record


def best_loop(body, count: int, repeat: int) -> float:
    best = float("inf")
    # As timeit does: no collection is charged to whichever side runs then.
    gc.disable()
    try:
        for _ in range(repeat):
            best = min(best, body(count))
    finally:
        gc.enable()
    return best


def time_filters(filters, kind: str, count: int = 20_000, repeat: int = 7) -> float:
    """The filters' cost on a record just made, as in a logging call: each
    record is timed alone, less the cost of reading the clock."""
    clock = time.perf_counter_ns

    def timed(chain):
        def body(n):
            total = 0
            for _ in range(n):
                record = make_record(kind)
                start = clock()
                for f in chain:
                    f.filter(record)
                total += clock() - start
            return total
        return body

    return (best_loop(timed(filters), count, repeat) - best_loop(timed(()), count, repeat)) / count


def elapsed_ns(loop):
    def body(n):
        start = time.perf_counter_ns()
        loop(n)
        return time.perf_counter_ns() - start
    return body


def time_keys(is_sensitive, count: int = 20_000, repeat: int = 5) -> float:
    keys = ["trace_id", "connector_id", "status_code", "patient_id", "Authorization", "mode", "count", "EMail"]

    def loop(n):
        for _ in range(n):
            for key in keys:
                is_sensitive(key)

    return best_loop(elapsed_ns(loop), count, repeat) / (count * len(keys))


def time_logging_call(filters, count: int = 20_000, repeat: int = 5) -> float:
    def loop(n):
        for _ in range(n):
            logging.info("calling %s", "search", extra={"trace_id": "t-1", "email": "a@b.c"})

    root = logging.getLogger()
    saved = list(root.filters), list(root.handlers), root.level
    root.filters[:], root.handlers[:] = list(filters), [logging.NullHandler()]
    root.setLevel(logging.INFO)
    try:
        return best_loop(elapsed_ns(loop), count, repeat) / count
    finally:
        root.filters[:], root.handlers[:] = saved[0], saved[1]
        root.setLevel(saved[2])


def check_same_results(ours, peer) -> None:
    for kind in ("plain", "extras", "nested"):
        mine, theirs = make_record(kind), make_record(kind)
        for f in ours:
            f.filter(mine)
        for f in peer:
            f.filter(theirs)
        skip = {"created", "msecs", "relativeCreated"}
        assert {k: v for k, v in vars(mine).items() if k not in skip} == \
            {k: v for k, v in vars(theirs).items() if k not in skip}, kind


def main() -> None:
    ours = [native.ConnectorIdLogFilter(), native.SanitizingLogFilter()]
    peer = [PyConnectorIdLogFilter(), PySanitizingLogFilter()]
    token = native.set_log_connector_id("salesforce")
    _py_connector_id.set("salesforce")
    check_same_results(ours, peer)
    rows = [
        ("is_sensitive_key", time_keys(native.is_sensitive_key), time_keys(py_is_sensitive_key)),
        ("filters, plain record", time_filters(ours, "plain"), time_filters(peer, "plain")),
        ("filters, 4 extras", time_filters(ours, "extras"), time_filters(peer, "extras")),
        ("filters, nested extra", time_filters(ours, "nested"), time_filters(peer, "nested")),
        ("logging.info end to end", time_logging_call(ours), time_logging_call(peer)),
    ]
    native.reset_log_connector_id(token)
    print(f"{'operation':<26}{'native ns':>12}{'python ns':>12}{'speed-up':>10}")
    for name, mine, theirs in rows:
        print(f"{name:<26}{mine:>12.0f}{theirs:>12.0f}{theirs / mine:>9.1f}x")


if __name__ == "__main__":
    main()
