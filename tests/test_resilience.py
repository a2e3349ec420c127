"""quorbin_runtime.resilience: connector coroutines through a breaker inside a retry loop."""

from __future__ import annotations

import asyncio
import functools
import gc
import inspect
import logging
import re
import sys
import threading
import weakref
from datetime import UTC, datetime, timedelta

import httpx
import pybreaker
import pytest
import tenacity

from quorbin_runtime import resilience
from quorbin_runtime.errors import ErrorMapper, MappedError
from quorbin_runtime.models import ErrorCategory

RETRIES = "connector.retries"
REJECTIONS = "connector.circuit_breaker_rejections"
LABELS = {"connector.id": "crm", "connector.action": "fetch"}


# --- fakes -----------------------------------------------------------------------------------------


class FakeState:
    """A breaker state that records what the decorator asks of it."""

    def __init__(self, name: str, log: list) -> None:
        self.name = name
        self.log = log

    def before_call(self, fn, *args, **kwargs):
        self.log.append(("before_call", fn, args, kwargs))

    def _handle_error(self, exc, reraise=True):
        self.log.append(("handle_error", exc, reraise))

    def _handle_success(self):
        self.log.append(("handle_success",))


class FakeListener:
    def __init__(self, log: list) -> None:
        self.log = log

    def before_call(self, cb, fn, *args, **kwargs):
        self.log.append(("listener", cb, fn, args, kwargs))


class FakeBreaker:
    """Breaker-like, not a pybreaker breaker: state, and one listener."""

    def __init__(self, name: str = "closed") -> None:
        self.log: list = []
        self.state = FakeState(name, self.log)
        self.listeners = [FakeListener(self.log)]

    def events(self) -> list[str]:
        return [entry[0] for entry in self.log]


class Flaky:
    """A connector action failing with the given errors first, then answering."""

    def __init__(self, *errors: BaseException, answer: object = "answer") -> None:
        self.errors = list(errors)
        self.answer = answer
        self.calls: list[tuple[tuple, dict]] = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.errors:
            raise self.errors.pop(0)
        return self.answer


def run(awaitable):
    return asyncio.run(awaitable)


def decorate(action, breaker=None, **settings):
    settings.setdefault("connector_id", "crm")
    settings.setdefault("action", "fetch")
    return resilience.with_resilience(breaker if breaker is not None else FakeBreaker(), **settings)(action)


def patch_retry_sleep(monkeypatch, sleep):
    """Sends the retry loop's waits to `sleep`. Current tenacity looks
    asyncio.sleep up at each wait; releases before 8.3 bound it as
    AsyncRetrying's default when tenacity was imported."""
    real = asyncio.sleep
    monkeypatch.setattr(asyncio, "sleep", sleep)
    init = tenacity.AsyncRetrying.__init__
    if any(default is real for default in init.__defaults__ or ()):
        monkeypatch.setattr(init, "__defaults__", tuple(sleep if d is real else d for d in init.__defaults__))


@pytest.fixture
def waits(monkeypatch):
    """The retry loop's waits, recorded instead of slept."""
    seen: list[float] = []

    async def sleep(seconds, result=None):
        seen.append(seconds)
        return result

    patch_retry_sleep(monkeypatch, sleep)
    return seen


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="runtime.resilience")

    def resilience_records():
        return [r for r in caplog.records if r.name == "runtime.resilience"]

    return resilience_records


def fields(record, *names):
    return {name: getattr(record, name) for name in names}


# --- the outcomes of a call ------------------------------------------------------------------------


def test_success_at_once_notifies_the_breaker_and_nothing_else(waits, records, counted):
    action = Flaky(answer={"id": 7})
    breaker = FakeBreaker()
    wrapped = decorate(action, breaker)

    assert run(wrapped(1, "two", page=3)) == {"id": 7}
    assert action.calls == [((1, "two"), {"page": 3})]
    assert breaker.log == [
        ("before_call", action, (1, "two"), {"page": 3}),
        ("listener", breaker, action, (1, "two"), {"page": 3}),
        ("handle_success",),
    ]
    assert waits == []
    assert records() == []
    assert counted() == {}


def test_retryable_failures_then_success(waits, records, counted):
    action = Flaky(ConnectionError("reset"), ConnectionError("reset again"), answer=42)
    breaker = FakeBreaker()

    assert run(decorate(action, breaker)(trace_id="t-1")) == 42
    assert len(action.calls) == 3
    assert waits == [0.5, 1.0]
    assert breaker.events().count("handle_error") == 2
    assert breaker.events()[-1] == "handle_success"
    warnings = records()
    assert [r.levelno for r in warnings] == [logging.WARNING, logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["Retryable error during execution; will retry"] * 2
    assert [r.attempt_number for r in warnings] == [1, 2]
    assert fields(warnings[1], "trace_id", "error_code", "error_category", "error_type", "error_message") == {
        "trace_id": "t-1", "error_code": "connection_error", "error_category": "retryable",
        "error_type": "ConnectionError", "error_message": "reset again",
    }
    assert counted() == {RETRIES: [({**LABELS, "error_code": "connection_error"}, 2)]}


def test_exhausted_retries_raise_the_last_attempts_own_exception(waits, records, counted):
    errors = [ConnectionError(f"attempt {n}") for n in (1, 2, 3)]
    action = Flaky(*errors)

    with pytest.raises(ConnectionError) as raised:
        run(decorate(action)())
    assert raised.value is errors[2]
    assert raised.value.__cause__ is None
    assert len(action.calls) == 3
    assert waits == [0.5, 1.0]
    assert [r.attempt_number for r in records()] == [1, 2, 3]
    assert counted() == {RETRIES: [({**LABELS, "error_code": "connection_error"}, 3)]}


def test_waits_grow_exponentially_up_to_the_longest(waits):
    action = Flaky(*(TimeoutError() for _ in range(6)))
    with pytest.raises(TimeoutError):
        run(decorate(action, max_attempts=6, base_wait=1.0, max_wait=5.0)())
    assert waits == [1.0, 2.0, 4.0, 5.0, 5.0]


def test_a_non_retryable_error_ends_the_call_at_once(waits, records, counted):
    error = ValueError("bad input")
    action = Flaky(error, answer="never")

    with pytest.raises(ValueError) as raised:
        run(decorate(action)(trace_id="t-2"))
    assert raised.value is error
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert len(action.calls) == 1
    assert waits == []
    [record] = records()
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "Non-retryable error during execution"
    assert fields(record, "trace_id", "error_code", "error_category", "error_type", "error_message") == {
        "trace_id": "t-2", "error_code": "internal_error", "error_category": "non_retryable",
        "error_type": "ValueError", "error_message": "bad input",
    }
    assert not hasattr(record, "attempt_number")
    assert counted() == {}


def test_a_non_retryable_error_after_retries_ends_the_loop(waits, records, counted):
    error = KeyError("gone")
    action = Flaky(ConnectionError("reset"), error)
    with pytest.raises(KeyError) as raised:
        run(decorate(action)())
    assert raised.value is error
    assert waits == [0.5]
    assert [r.levelno for r in records()] == [logging.WARNING, logging.ERROR]
    assert counted() == {RETRIES: [({**LABELS, "error_code": "connection_error"}, 1)]}


@pytest.mark.parametrize("max_attempts", [1, 0, -2])
def test_a_single_allowed_attempt_is_counted_logged_and_raised(max_attempts, waits, records, counted):
    error = ConnectionError("down")
    action = Flaky(error)
    with pytest.raises(ConnectionError) as raised:
        run(decorate(action, max_attempts=max_attempts)())
    assert raised.value is error
    assert len(action.calls) == 1
    assert waits == []
    assert [r.attempt_number for r in records()] == [1]
    assert counted() == {RETRIES: [({**LABELS, "error_code": "connection_error"}, 1)]}


@pytest.mark.parametrize("answers", [(), (ConnectionError("down"),)])
@pytest.mark.parametrize("max_wait, refusal", [("soon", ValueError), (None, TypeError)])
def test_a_longest_wait_tenacity_refuses_fails_every_call_before_the_action(answers, max_wait, refusal):
    action = Flaky(*answers)
    wrapped = decorate(action, max_wait=max_wait)
    for _ in range(2):
        with pytest.raises(refusal):
            run(wrapped())
    assert action.calls == []


def test_settings_can_be_given_by_position(waits):
    action = Flaky(ConnectionError(), ConnectionError())
    wrapped = resilience.with_resilience(FakeBreaker(), 2, 0.25, 1.0, "crm", "fetch")(action)
    with pytest.raises(ConnectionError):
        run(wrapped())
    assert len(action.calls) == 2
    assert waits == [0.25]


@pytest.mark.parametrize("answer", [None, (1, 2), ("only",), [], 0])
def test_results_come_back_as_they_are(answer):
    assert run(decorate(Flaky(answer=answer))()) == answer


# --- the breaker -----------------------------------------------------------------------------------


def test_an_open_breaker_refuses_without_calling_anything(waits, records, counted):
    breaker = FakeBreaker("open")
    action = Flaky(answer="never")

    with pytest.raises(pybreaker.CircuitBreakerError) as raised:
        run(decorate(action, breaker)(trace_id="t-3"))
    assert str(raised.value) == "Circuit breaker is open"
    assert action.calls == [] and breaker.log == []
    assert waits == []
    opened, refused = records()
    assert (opened.levelno, opened.getMessage()) == (logging.ERROR, "Circuit breaker is OPEN; rejecting call")
    assert fields(opened, "trace_id", "component", "error") == {
        "trace_id": "t-3", "component": "resilience", "error": "circuit open"}
    assert refused.getMessage() == "Non-retryable error during execution"
    assert fields(refused, "error_type", "error_message", "error_code") == {
        "error_type": "CircuitBreakerError", "error_message": "Circuit breaker is open", "error_code": "circuit_open"}
    assert counted() == {REJECTIONS: [(LABELS, 1)]}


def test_refusals_are_retried_when_the_mapper_says_so(monkeypatch, waits, counted):
    def resolve(error, *, connector_id):
        return MappedError("circuit_open", ErrorCategory.RETRYABLE, connector_id)

    monkeypatch.setattr(ErrorMapper, "resolve", staticmethod(resolve))
    with pytest.raises(pybreaker.CircuitBreakerError):
        run(decorate(Flaky(), FakeBreaker("open"))())
    assert waits == [0.5, 1.0]
    assert counted() == {REJECTIONS: [(LABELS, 3)], RETRIES: [({**LABELS, "error_code": "circuit_open"}, 3)]}


def test_errors_the_breaker_raises_are_counted_as_rejections(counted):
    # A pybreaker breaker at its failure threshold opens and raises its own error.
    breaker = pybreaker.CircuitBreaker(fail_max=1, reset_timeout=3600)
    with pytest.raises(pybreaker.CircuitBreakerError, match="Failures threshold reached"):
        run(decorate(Flaky(ConnectionError("down")), breaker)())
    assert breaker.current_state == "open"
    assert counted() == {REJECTIONS: [(LABELS, 1)]}


def tripped_breaker(reset_timeout: float) -> pybreaker.CircuitBreaker:
    breaker = pybreaker.CircuitBreaker(fail_max=1, reset_timeout=reset_timeout)
    breaker.open()
    return breaker


def test_a_pybreaker_breaker_within_its_reset_timeout_refuses():
    breaker = tripped_breaker(3600)
    action = Flaky()
    with pytest.raises(pybreaker.CircuitBreakerError, match="^Circuit breaker is open$"):
        run(decorate(action, breaker)())
    assert action.calls == []
    assert breaker.current_state == "open"


@pytest.mark.parametrize("trial, state_after, raised", [
    (Flaky(answer="ok"), "closed", None),
    (Flaky(ConnectionError("still down")), "open", "Trial call failed, circuit breaker opened"),
])
def test_after_the_reset_timeout_the_attempt_is_the_breakers_trial_call(trial, state_after, raised, waits):
    breaker = tripped_breaker(0)
    changes = []

    class Watch(pybreaker.CircuitBreakerListener):
        def state_change(self, cb, old_state, new_state):
            changes.append((old_state.name, new_state.name))

    breaker.add_listener(Watch())
    wrapped = decorate(trial, breaker, max_attempts=1)
    if raised is None:
        assert run(wrapped()) == "ok"
    else:
        with pytest.raises(pybreaker.CircuitBreakerError, match=raised):
            run(wrapped())
    assert len(trial.calls) == 1
    assert changes == [("open", "half-open"), ("half-open", state_after)]
    assert breaker.current_state == state_after


def test_a_breaker_reopened_by_a_failed_trial_waits_its_timeout_again():
    breaker = pybreaker.CircuitBreaker(fail_max=1, reset_timeout=3600)
    breaker.open()
    breaker._state_storage.opened_at = datetime.now(UTC) - timedelta(seconds=3601)
    action = Flaky(ConnectionError("still down"), answer="ok")
    wrapped = decorate(action, breaker, max_attempts=3, base_wait=0)
    with pytest.raises(pybreaker.CircuitBreakerError):
        run(wrapped())
    # The trial failed and reopened the breaker; the next attempts were refused.
    assert len(action.calls) == 1
    assert breaker.current_state == "open"


@pytest.mark.parametrize("opened_seconds_ago, naive, trial", [
    (120, False, True),
    (120, True, True),  # a storage keeping naive UTC times
    (0, True, False),
    (None, False, True),  # a storage that does not know: the breaker's own rule lets a trial through
])
def test_the_reset_timer_is_read_as_the_breaker_keeps_it(opened_seconds_ago, naive, trial):
    breaker = tripped_breaker(60)
    if opened_seconds_ago is None:
        opened_at = None
    else:
        opened_at = datetime.now(UTC) - timedelta(seconds=opened_seconds_ago)
        if naive:
            opened_at = opened_at.replace(tzinfo=None)
    breaker._state_storage.opened_at = opened_at
    action = Flaky(answer="ok")
    wrapped = decorate(action, breaker, max_attempts=1)
    if trial:
        assert run(wrapped()) == "ok"
        assert breaker.current_state == "closed"
    else:
        with pytest.raises(pybreaker.CircuitBreakerError, match="^Circuit breaker is open$"):
            run(wrapped())
        assert action.calls == []


def test_breaker_like_objects_named_open_always_refuse():
    breaker = FakeBreaker("open")
    breaker.reset_timeout = 0
    breaker.half_open = lambda: pytest.fail("only pybreaker breakers are moved to half-open")
    with pytest.raises(pybreaker.CircuitBreakerError):
        run(decorate(Flaky(), breaker)())


def test_a_factory_breaker_is_resolved_for_every_attempt():
    made: list[FakeBreaker] = []

    def factory():
        made.append(FakeBreaker())
        return made[-1]

    with pytest.raises(ConnectionError):
        run(decorate(Flaky(*(ConnectionError() for _ in range(3))), factory, base_wait=0)())
    assert len(made) == 3
    assert [b.events() for b in made] == [["before_call", "listener", "handle_error"]] * 3


def test_resolve_breaker():
    breaker = pybreaker.CircuitBreaker()  # callable too, as a decorator
    assert resilience._resolve_breaker(breaker) is breaker
    product = FakeBreaker()
    assert resilience._resolve_breaker(lambda: product) is product
    plain = FakeBreaker()
    assert resilience._resolve_breaker(plain) is plain


def test_run_through_breaker_runs_one_attempt():
    breaker = FakeBreaker()
    action = Flaky(answer="done")
    assert run(resilience._run_through_breaker(breaker, action, (1,), {"trace_id": "t"}, "t")) == "done"
    assert action.calls == [((1,), {"trace_id": "t"})]
    assert breaker.events() == ["before_call", "listener", "handle_success"]
    with pytest.raises(TypeError, match="keywords must be strings"):
        run(resilience._run_through_breaker(breaker, action, (), {1: 2}, "t"))


def test_run_through_breaker_reads_its_arguments_when_awaited():
    attempt = resilience._run_through_breaker(FakeBreaker(), Flaky(), 5, {}, "t")
    with pytest.raises(TypeError, match="not iterable"):
        run(attempt)


def test_a_failed_call_is_reported_to_the_breaker_and_reraised():
    error = ConnectionError("down")
    breaker = FakeBreaker()
    with pytest.raises(ConnectionError) as raised:
        run(resilience._run_through_breaker(breaker, Flaky(error), (), {}, "t"))
    assert raised.value is error
    assert breaker.log[-1] == ("handle_error", error, False)


@pytest.mark.parametrize("hook", ["before_call", "listener"])
def test_a_failing_before_call_ends_the_attempt_unreported(hook):
    breaker = FakeBreaker()
    refusal = PermissionError("not now")

    def refuse(*args, **kwargs):
        raise refusal

    if hook == "before_call":
        breaker.state.before_call = refuse
    else:
        breaker.listeners[0].before_call = refuse
    action = Flaky()
    with pytest.raises(PermissionError) as raised:
        run(decorate(action, breaker)())
    assert raised.value is refusal
    assert action.calls == []
    assert "handle_error" not in breaker.events()


def test_an_error_from_handle_success_fails_the_attempt(waits):
    breaker = FakeBreaker()
    successes = []

    def flaky_success():
        successes.append(1)
        if len(successes) == 1:
            raise ConnectionError("could not record")

    breaker.state._handle_success = flaky_success
    action = Flaky(answer="second")
    assert run(decorate(action, breaker)()) == "second"
    assert len(action.calls) == 2
    assert "handle_error" not in breaker.events()


def test_an_error_from_handle_error_replaces_the_calls():
    breaker = FakeBreaker()
    original = ValueError("original")
    replacement = LookupError("storage down")
    seen = []

    def broken(exc, reraise=True):
        seen.append(sys.exc_info()[1])
        raise replacement

    breaker.state._handle_error = broken
    with pytest.raises(LookupError) as raised:
        run(decorate(Flaky(original), breaker)())
    assert raised.value is replacement
    # The breaker is told of the error as an except block would see it.
    assert seen == [original]
    assert replacement.__context__ is original


def test_an_error_while_handling_a_failure_is_retried_unhandled(monkeypatch, waits, records, counted):
    def broken(error, *, connector_id):
        raise RuntimeError("mapper broke")

    monkeypatch.setattr(ErrorMapper, "resolve", staticmethod(broken))
    action = Flaky(ValueError("a"), ValueError("b"), last := ValueError("c"))
    with pytest.raises(RuntimeError, match="mapper broke") as raised:
        run(decorate(action)())
    assert raised.value.__context__ is last
    assert len(action.calls) == 3
    assert waits == [0.5, 1.0]
    assert records() == [] and counted() == {}


def test_the_mapper_is_asked_with_the_connector_id(monkeypatch):
    asked = []
    original = ErrorMapper.resolve

    def resolve(error, *, connector_id):
        asked.append((error, connector_id))
        return original(error, connector_id=connector_id)

    monkeypatch.setattr(ErrorMapper, "resolve", staticmethod(resolve))
    error = ValueError("x")
    with pytest.raises(ValueError):
        run(decorate(Flaky(error), connector_id="billing")())
    assert asked == [(error, "billing")]


# --- trace ids and error texts ---------------------------------------------------------------------


@pytest.mark.parametrize("keywords, shown", [({"trace_id": "abc-123"}, "abc-123"), ({}, "unknown-trace")])
def test_records_carry_the_calls_trace_id(keywords, shown, waits, records):
    action = Flaky(ConnectionError("a"), ValueError("b"))
    with pytest.raises(ValueError):
        run(decorate(action)(**keywords))
    assert [r.trace_id for r in records()] == [shown, shown]
    assert [kwargs for _, kwargs in action.calls] == [keywords, keywords]

    with pytest.raises(pybreaker.CircuitBreakerError):
        run(decorate(Flaky(), FakeBreaker("open"))(**keywords))
    assert {r.trace_id for r in records()} == {shown}


def test_a_trace_id_keyword_of_a_str_subclass_is_read_by_its_text(records):
    class Hostile(str):
        def __eq__(self, other):
            # Parameter binding of Python callees compares names too; only a
            # comparison with the key the decorator looks for is refused.
            if str.__eq__(other, "trace_id") is True:
                raise AssertionError("compared through __eq__")
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    async def action(**kwargs):
        raise ValueError("x")

    with pytest.raises(ValueError):
        run(decorate(action)(**{Hostile("trace_id"): "t-9"}))
    assert [r.trace_id for r in records()] == ["t-9"]


def reference_reduction(text: str) -> str:
    """The reduction of URLs in a text, written with a regular expression."""

    def reduce(match: re.Match) -> str:
        scheme, rest = match.group(1), match.group(2)
        authority_end = re.search(r"[/?#]|$", rest).start()
        authority, tail = rest[:authority_end], rest[authority_end:]
        host = authority.rpartition("@")[2]
        return scheme + host + re.split(r"[?#]", tail, maxsplit=1)[0]

    return re.sub(r"([A-Za-z][A-Za-z0-9+.\-]*://)([^\s'\"]*)", reduce, text)


URL_TEXTS = [
    ("GET https://user:pw@api.example.com:8443/v1/items?token=abc#frag failed",
     "GET https://api.example.com:8443/v1/items failed"),
    ("no url here", "no url here"),
    ("two: http://a@x.io/p?q=1 and 'ftp://b:c@y.io:21/f#top' end", "two: http://x.io/p and 'ftp://y.io:21/f' end"),
    ('quoted "https://k@h/p?x" and end', 'quoted "https://h/p" and end'),
    ("a@b@host/path? in authority: https://a@b@host/path?x", "a@b@host/path? in authority: https://host/path"),
    ("at sign only in the path https://host/p@q?r", "at sign only in the path https://host/p@q"),
    ("bare https://", "bare https://"),
    ("query without path https://h?k=v#f", "query without path https://h"),
    ("fragment first https://h#f?x", "fragment first https://h"),
    ("scheme digits 1http://u@h/x and svn+ssh://me@repo/r?x", "scheme digits 1http://h/x and svn+ssh://repo/r"),
    ("no letter 12://u@h/x", "no letter 12://u@h/x"),
    ("nested https://h/a?u=http://v@w/", "nested https://h/a"),
    ("tab\thttps://u@h/p?x\tafter", "tab\thttps://h/p\tafter"),
    ("unicode space https://u@h/p?x\u2003next and é://u@h/x", "unicode space https://h/p\u2003next and é://u@h/x"),
    ("ipv6 http://u@[::1]:8080/p?q", "ipv6 http://[::1]:8080/p"),
    ("", ""),
]


@pytest.mark.parametrize("text, reduced", URL_TEXTS)
def test_error_messages_in_records_have_their_urls_reduced(text, reduced, records):
    assert reference_reduction(text) == reduced
    error = ValueError(text)
    with pytest.raises(ValueError) as raised:
        run(decorate(Flaky(error))())
    assert str(raised.value) == text
    [record] = records()
    assert record.error_message == reduced


def test_url_reduction_agrees_with_the_reference_on_generated_texts(records):
    import random

    pieces = ["http", "s", "://", "u", ":", "p", "@", "h", ".", "/", "?", "#", "=", " ", "'", '"', "1", "+", "-",
              "x", "\u00e9", "\n", "@@", "://"]
    generator = random.Random(5)
    texts = ["".join(generator.choice(pieces) for _ in range(generator.randrange(0, 25))) for _ in range(300)]
    for text in texts:
        with pytest.raises(ValueError):
            run(decorate(Flaky(ValueError(text)))())
    assert [r.error_message for r in records()] == [reference_reduction(t) for t in texts]


@pytest.mark.parametrize("rendering", ["raises", "not text"])
def test_an_error_whose_text_cannot_be_made_does_not_break_the_call(rendering, waits):
    class Odd(ValueError):
        def __str__(self):
            if rendering == "raises":
                raise RuntimeError("no text for you")
            return 42

    action = Flaky(Odd(), Odd(), Odd())
    with pytest.raises((RuntimeError, TypeError)):
        run(decorate(action)())
    assert len(action.calls) == 3


# --- cancellation ----------------------------------------------------------------------------------


def test_cancellation_during_the_call_passes_through(records, counted):
    breaker = FakeBreaker()
    started = asyncio.Event()

    async def slow():
        started.set()
        await asyncio.sleep(3600)

    async def scenario():
        task = asyncio.create_task(decorate(slow, breaker)())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    [(event, error, reraise)] = [e for e in breaker.log if e[0] == "handle_error"]
    assert isinstance(error, asyncio.CancelledError) and reraise is False
    assert records() == [] and counted() == {}


def test_cancellation_during_a_wait_between_attempts_passes_through(counted):
    action = Flaky(ConnectionError("down"), answer="never")

    async def scenario():
        task = asyncio.create_task(decorate(action, base_wait=3600)())
        while not action.calls:
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    assert len(action.calls) == 1
    assert counted() == {RETRIES: [({**LABELS, "error_code": "connection_error"}, 1)]}


def test_a_cancellation_that_trips_the_breaker_is_still_a_cancellation(waits):
    # pybreaker answers the failure that reaches its threshold with its own
    # error; the task's cancellation must not turn into a retried refusal.
    breaker = pybreaker.CircuitBreaker(fail_max=1, reset_timeout=3600)
    calls = []

    async def cancelled():
        calls.append(1)
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        run(decorate(cancelled, breaker)())
    assert calls == [1]
    assert breaker.current_state == "open"
    assert waits == []


def test_asyncio_timeout_cancels_a_resilient_call():
    async def slow():
        await asyncio.sleep(3600)

    async def scenario():
        async with asyncio.timeout(0.01):
            await decorate(slow)()

    with pytest.raises(TimeoutError):
        run(scenario())


# --- the wrapper as a function ---------------------------------------------------------------------


async def lookup_invoice(invoice_id: str, *, expand: bool = False, trace_id: str = "") -> dict:
    """Fetch one invoice."""
    return {"invoice_id": invoice_id, "expand": expand, "trace_id": trace_id}


lookup_invoice.team = "billing"


def test_the_wrapper_carries_what_functools_wraps_sets():
    wrapped = decorate(lookup_invoice)
    reference = functools.wraps(lookup_invoice)(lambda: None)
    for name in functools.WRAPPER_ASSIGNMENTS:
        assert getattr(wrapped, name) == getattr(reference, name), name
    assert wrapped.__wrapped__ is lookup_invoice
    assert wrapped.team == "billing"
    assert inspect.signature(wrapped) == inspect.signature(lookup_invoice)
    assert inspect.iscoroutinefunction(wrapped)
    assert "lookup_invoice" in repr(wrapped)
    coroutine = wrapped("inv-1")
    assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
    assert run(coroutine) == {"invoice_id": "inv-1", "expand": False, "trace_id": ""}


def test_the_wrapper_binds_as_a_method():
    class Connector:
        def __init__(self, name):
            self.name = name

        @resilience.with_resilience(FakeBreaker())
        async def fetch(self, item, *, trace_id="-"):
            """Fetch an item."""
            return self.name, item, trace_id

    connector = Connector("crm")
    assert inspect.iscoroutinefunction(connector.fetch)
    assert inspect.iscoroutinefunction(Connector.fetch)
    assert connector.fetch.__self__ is connector
    assert Connector.fetch.__doc__ == "Fetch an item."
    assert run(connector.fetch(5, trace_id="t")) == ("crm", 5, "t")
    assert run(Connector.fetch(connector, 6)) == ("crm", 6, "-")


def test_one_decorator_serves_many_functions():
    decorator = resilience.with_resilience(FakeBreaker())
    first, second = decorator(Flaky(answer=1)), decorator(Flaky(answer=2))
    assert (run(first()), run(second())) == (1, 2)


def test_the_decorator_type_refuses_what_it_did_not_make():
    with pytest.raises(TypeError, match="expected a ResilienceDecorator"):
        resilience.ResilienceDecorator.__call__(object(), lookup_invoice)
    with pytest.raises(TypeError):
        resilience.ResilienceDecorator()


def test_calls_from_several_threads_share_one_decorator(waits):
    import threading

    decorator = resilience.with_resilience(FakeBreaker(), base_wait=0)
    results, failures = [], []

    def worker(index):
        try:
            action = decorator(Flaky(ConnectionError("once"), answer=index))
            results.append(run(action()))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and sorted(results) == list(range(8))


def test_a_coroutine_is_made_per_call_and_awaits_once():
    wrapped = decorate(Flaky(answer="x"))

    async def scenario():
        coroutine = wrapped()
        assert await coroutine == "x"
        with pytest.raises(RuntimeError, match="cannot reuse"):
            await coroutine
        return await asyncio.gather(wrapped(), wrapped())

    assert run(scenario()) == ["x", "x"]


def test_a_non_awaitable_result_of_fn_is_a_failed_attempt(waits):
    breaker = FakeBreaker()
    wrapped = decorate(lambda: "not awaitable", breaker)
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        run(wrapped())
    assert "handle_error" in breaker.events()


def test_deeply_nested_resilient_calls_end_in_a_recursion_error():
    @resilience.with_resilience(FakeBreaker(), max_attempts=1)
    async def down(depth):
        return 0 if depth == 0 else await down(depth - 1) + 1

    assert run(down(50)) == 50
    with pytest.raises(RecursionError):
        run(down(100_000))


# --- garbage collection ----------------------------------------------------------------------------


def test_a_deep_chain_of_wrappers_is_freed_without_deep_recursion():
    decorator = resilience.with_resilience(FakeBreaker())
    chain = [Flaky()]
    for _ in range(20_000):
        chain[0] = decorator(chain[0])
        del chain[0].__wrapped__  # the chain then runs through the wrappers alone
    last = weakref.ref(chain[0])
    # Freed on a thread with a small stack, which a recursion through every
    # link would overflow.
    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=chain.clear)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    assert last() is None


class Pending:
    """An awaitable that never completes, optionally keeping an object alive."""

    def __init__(self, keep=None):
        self.keep = keep

    def __await__(self):
        yield self


@pytest.mark.parametrize("cycle_through", ["arguments", "breaker state", "retry wait"])
def test_a_wrapper_and_its_pending_coroutine_in_a_cycle_are_collected(cycle_through, monkeypatch):
    closed = []
    holder = {}

    async def action(*args, **kwargs):
        if cycle_through == "retry wait":
            raise ConnectionError("retry later")
        try:
            await Pending()
        finally:
            closed.append(True)

    breaker = FakeBreaker()
    wrapped = decorate(action, breaker)
    if cycle_through == "breaker state":
        breaker.state.owner = wrapped
    if cycle_through == "retry wait":
        async def sleep(seconds, result=None):
            await Pending(keep=holder["wrapped"])
        patch_retry_sleep(monkeypatch, sleep)
    holder["wrapped"] = wrapped

    coroutine = wrapped(wrapped) if cycle_through == "arguments" else wrapped()
    assert isinstance(coroutine.send(None), Pending)
    wrapped.pending = coroutine
    references = weakref.ref(wrapped), weakref.ref(coroutine)
    del wrapped, coroutine, breaker
    holder.clear()
    monkeypatch.undo()
    gc.collect()
    assert [ref() for ref in references] == [None, None]
    if cycle_through != "retry wait":
        assert closed == [True]


def test_a_decorator_in_a_cycle_with_its_breaker_is_collected():
    breaker = FakeBreaker()
    decorator = resilience.with_resilience(breaker)
    breaker.decorator = decorator
    wrapped = decorator(Flaky())
    breaker.wrapped = wrapped
    references = weakref.ref(breaker), weakref.ref(wrapped)
    del breaker, decorator, wrapped
    gc.collect()
    assert [ref() for ref in references] == [None, None]


# --- the platform's error classification -----------------------------------------------------------


def status_error(status: int) -> httpx.HTTPStatusError:
    request = httpx.Request("GET", "https://api.example.com/x")
    return httpx.HTTPStatusError("failed", request=request, response=httpx.Response(status, request=request))


@pytest.mark.parametrize("error, code, retryable", [
    (ConnectionError("reset"), "connection_error", True),
    (TimeoutError(), "timeout", True),
    (httpx.ConnectTimeout("slow"), "timeout", True),
    (httpx.ConnectError("refused"), "connection_error", True),
    (httpx.RemoteProtocolError("peer closed"), "connection_error", True),
    (httpx.UnsupportedProtocol("ftp"), "request_error", False),
    (httpx.LocalProtocolError("bad header"), "request_error", False),
    (status_error(503), "http_503", True),
    (status_error(429), "rate_limited", True),
    (status_error(404), "http_404", False),
    (pybreaker.CircuitBreakerError("open"), "circuit_open", False),
    (ValueError("bad"), "internal_error", False),
])
def test_error_mapper_classification(error, code, retryable):
    mapped = ErrorMapper.resolve(error, connector_id="crm")
    assert (mapped.code, mapped.category is ErrorCategory.RETRYABLE, mapped.connector_id) == (code, retryable, "crm")
