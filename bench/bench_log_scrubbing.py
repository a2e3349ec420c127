"""The log filters, which run on every record of the root logger, against a
plain-Python implementation of the same rules (frozensets, one normalisation
per key, the same depth and cycle cut), measured side by side."""

from __future__ import annotations

import contextvars
import io
import logging
from functools import partial

from _harness import Bench, faster, never_slower, run_file

from quorbin_runtime import log_scrubbing as native

TITLE = "log scrubbing"

REDACTED = "***REDACTED***"
SUBSTRINGS = tuple(native._SENSITIVE_SUBSTRINGS | native._CREDENTIAL_SUBSTRINGS)
ALWAYS = native._ALWAYS_REDACT_KEYS
STANDARD = native._LOG_RECORD_STANDARD_KEYS
MAX_DEPTH = 100
STREAM_FORMAT = "%(asctime)s %(levelname)s [%(connector_id)s] %(message)s trace=%(trace_id)s email=%(email)s"
STREAM_LIMIT = 1 << 20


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


def record_state(record: logging.LogRecord) -> dict:
    skip = {"created", "msecs", "relativeCreated"}
    return {k: v for k, v in vars(record).items() if k not in skip}


def chain(filters):
    """One call of every filter on a record, as the root logger makes it."""
    if len(filters) == 2:
        first, second = filters[0].filter, filters[1].filter

        def run(record):
            first(record)
            second(record)
        return run
    (only,) = (f.filter for f in filters)
    return only


def same_records(ours, peer, kind):
    def check():
        mine, theirs = make_record(kind), make_record(kind)
        ours(mine)
        peer(theirs)
        return record_state(mine), record_state(theirs)
    return check


def isolated_logger(name: str, filters) -> logging.Logger:
    """A logger of its own with the filters, a level and a null handler, so
    that a logging call runs the whole path a root-logger call would."""
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.filters[:] = list(filters)
    logger.handlers[:] = [logging.NullHandler()]
    logger.setLevel(logging.INFO)
    return logger


KEYS = ("trace_id", "connector_id", "status_code", "patient_id", "Authorization", "mode", "count", "EMail")


def each_key(is_sensitive):
    def run():
        return [is_sensitive(key) for key in KEYS]
    return run


def rows(bench: Bench) -> None:
    ours_filters = [native.ConnectorIdLogFilter(), native.SanitizingLogFilter()]
    peer_filters = [PyConnectorIdLogFilter(), PySanitizingLogFilter()]
    native.set_log_connector_id("salesforce")
    _py_connector_id.set("salesforce")

    bench.compare("is_sensitive_key (8 keys)", ours=each_key(native.is_sensitive_key),
                  peer=each_key(py_is_sensitive_key), target=never_slower())
    ours, peer = chain(ours_filters), chain(peer_filters)
    for kind, label, target in (("plain", "both filters, plain record", faster(5)),
                                ("extras", "both filters, 4 extras", faster(3)),
                                ("nested", "both filters, nested extra", faster(5))):
        bench.compare(label, ours=ours, peer=peer, prepare=partial(make_record, kind), target=target,
                      check=same_records(ours, peer, kind))
    for name, filters in (("connector id filter, plain record", 0), ("sanitizing filter, plain record", 1)):
        mine, theirs = chain(ours_filters[filters:filters + 1]), chain(peer_filters[filters:filters + 1])
        bench.compare(name, ours=mine, peer=theirs, prepare=partial(make_record, "plain"),
                      target=never_slower(), check=same_records(mine, theirs, "plain"))

    ours_logger = isolated_logger("bench.ours", ours_filters)
    peer_logger = isolated_logger("bench.peer", peer_filters)

    def logged(logger):
        def run():
            logger.info("calling %s", "search", extra={"trace_id": "t-1", "email": "a@b.c"})
        return run

    bench.compare("logger.info end to end, 2 extras", ours=logged(ours_logger), peer=logged(peer_logger),
                  target=never_slower())

    # What an application sees: the record formatted and written out by a
    # stream handler, here to memory, so the filters' share of a real
    # logging call shows.
    streams = {}

    def streamed_logger(name, filters):
        logger = isolated_logger(name, filters)
        stream = streams[name] = io.StringIO()
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter(STREAM_FORMAT))
        logger.handlers[:] = [handler]
        return logger

    def last_lines():
        lines = []
        for name, logger in (("bench.ours.stream", ours_streamed), ("bench.peer.stream", peer_streamed)):
            streams[name].seek(0)
            streams[name].truncate()
            logged(logger)()
            # The date and time go; the rest must be the same line.
            lines.append(streams[name].getvalue().split(" ", 2)[2])
        return tuple(lines)

    def emptied(name, run):
        # The stream is emptied now and then, so memory stays flat over a
        # long round; both sides pay for it alike.
        stream = streams[name]

        def call():
            run()
            if stream.tell() > STREAM_LIMIT:
                stream.seek(0)
                stream.truncate()
        return call

    ours_streamed = streamed_logger("bench.ours.stream", ours_filters)
    peer_streamed = streamed_logger("bench.peer.stream", peer_filters)
    bench.compare("logger.info end to end, 2 extras, StreamHandler and Formatter",
                  ours=emptied("bench.ours.stream", logged(ours_streamed)),
                  peer=emptied("bench.peer.stream", logged(peer_streamed)), target=never_slower(),
                  check=last_lines)


if __name__ == "__main__":
    run_file(rows)
