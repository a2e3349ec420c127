import asyncio
import collections
import fractions
import gc
import hashlib
import inspect
import json
import logging
import math
import os
import pickle
import random
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from quorbin_runtime import pace_limit
from quorbin_runtime.pace_limit import (
    InMemoryPaceLimiter,
    PaceLimitExceeded,
    PaceLimitResult,
    TokenBucket,
    fingerprint_pace_limit_credential,
    get_per_identity_pace_limiter,
    identity_pace_limit_key,
    per_identity_pace_limit_config,
    per_identity_pace_limit_enabled,
)

LOGGER = "runtime.pace_limit"
REFUSAL = "Global pace limit exceeded. Please try again later."
LEGACY_WARNING = (
    "QB_REST_PACE_LIMIT_ENABLED is deprecated; set QB_PACE_LIMIT_PER_IDENTITY_ENABLED=true instead "
    "(now applies to MCP and gRPC too, not just REST)."
)
PER_IDENTITY_VARIABLES = [
    f"{prefix}_{name}"
    for prefix in ("QB_PACE_LIMIT_PER_IDENTITY", "QB_REST_PACE_LIMIT")
    for name in ("ENABLED", "MAX_REQUESTS", "WINDOW_SECONDS", "MAX_TRACKED_KEYS", "KEY_TTL_SECONDS")
]


class Clock:
    """A monotonic clock the test moves by hand."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture
def clock():
    fake = Clock()
    pace_limit._set_monotonic_clock(fake)
    yield fake
    pace_limit._set_monotonic_clock(None)


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in PER_IDENTITY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    pace_limit._reset_legacy_rest_pace_limit_flag_warning()
    yield
    pace_limit._reset_legacy_rest_pace_limit_flag_warning()


def run(coroutine):
    return asyncio.run(coroutine)


async def outcomes(bucket, count, amount=1):
    """'ok' or the refusal message for each of `count` calls in a row."""
    results = []
    for _ in range(count):
        try:
            await bucket.acquire(amount)
            results.append("ok")
        except PaceLimitExceeded as refusal:
            results.append(str(refusal))
    return results


def python_script(code, **env):
    """Runs `code` in a fresh interpreter with `env` added; its stdout as JSON."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("QB_PACE_LIMIT")}
    environment.update(env)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                            capture_output=True, text=True, timeout=120)
    return result


# --- the token bucket ----------------------------------------------------------------------------


def test_new_bucket_is_full_and_converts_to_float(clock):
    bucket = TokenBucket(50, refill_rate=10)
    assert (bucket.capacity, bucket.refill_rate, bucket.tokens) == (50.0, 10.0, 50.0)
    assert all(type(v) is float for v in (bucket.capacity, bucket.refill_rate, bucket.tokens))
    assert bucket.last_refill == clock.now
    assert type(bucket._lock) is asyncio.Lock
    assert TokenBucket("2.5", 1).capacity == 2.5  # float() of whatever it is given
    with pytest.raises(TypeError):
        TokenBucket(1)
    with pytest.raises(ValueError):
        TokenBucket("lots", 1)


def test_acquire_is_a_coroutine_function():
    bucket = TokenBucket(1, 1)
    assert inspect.iscoroutinefunction(TokenBucket.acquire)
    assert inspect.iscoroutinefunction(bucket.acquire)
    pending = bucket.acquire()
    assert asyncio.iscoroutine(pending)
    pending.close()
    assert bucket.tokens == 1.0  # nothing runs until it is awaited


def test_burst_then_one_call_per_refill_interval(clock):
    bucket = TokenBucket(50, 10.0)
    results = run(outcomes(bucket, 51))
    assert results == ["ok"] * 50 + [REFUSAL]
    clock.advance(0.125)  # a little over 0.1 s, held exactly
    assert run(outcomes(bucket, 2)) == ["ok", REFUSAL]


def test_refusal_keeps_the_refill_time(clock):
    # Steps that binary floating point holds exactly.
    bucket = TokenBucket(1, 8.0)
    assert run(outcomes(bucket, 1)) == ["ok"]
    clock.advance(0.0625)
    assert run(outcomes(bucket, 1)) == [REFUSAL]
    assert bucket.tokens == 0.5
    assert bucket.last_refill == clock.now
    clock.advance(0.0625)
    assert run(outcomes(bucket, 1)) == ["ok"]
    assert bucket.tokens == 0.0


def test_level_never_exceeds_capacity(clock):
    bucket = TokenBucket(3, 100.0)
    clock.advance(3600)
    assert run(outcomes(bucket, 4)) == ["ok"] * 3 + [REFUSAL]


@pytest.mark.parametrize(
    "amount, expected, level",
    [
        (0, "ok", 5.0),
        (5, "ok", 0.0),
        (6, REFUSAL, 5.0),
        (10**30, REFUSAL, 5.0),
        (2.5, "ok", 2.5),
        (fractions.Fraction(1, 2), "ok", 4.5),
        (True, "ok", 4.0),
    ],
)
def test_amounts(clock, amount, expected, level):
    bucket = TokenBucket(5, 1.0)
    assert run(outcomes(bucket, 1, amount)) == [expected]
    assert bucket.tokens == level


def test_acquire_arguments(clock):
    bucket = TokenBucket(5, 1.0)
    run(bucket.acquire(amount=2))
    run(TokenBucket.acquire(bucket, 1))
    assert bucket.tokens == 2.0
    for call, message in [
        (lambda: bucket.acquire(1, 2), "takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: bucket.acquire(count=1), "got an unexpected keyword argument 'count'"),
        (lambda: bucket.acquire(1, amount=1), "got multiple values for argument 'amount'"),
        (lambda: TokenBucket.acquire(), "missing 1 required positional argument: 'self'"),
        (lambda: TokenBucket.acquire(object()), "needs a TokenBucket, not object"),
    ]:
        # The interpreter's own texts for a Python method of that name.
        with pytest.raises(TypeError, match=rf"^TokenBucket\.acquire\(\) {message}$"):
            call()


def test_more_than_the_capacity_is_refused_however_long_the_bucket_rests(clock):
    bucket = TokenBucket(2, 1.0)
    for _ in range(3):
        clock.advance(1000)
        assert run(outcomes(bucket, 1, 3)) == [REFUSAL]


def test_a_bad_amount_fails_and_leaves_the_lock_free(clock):
    bucket = TokenBucket(2, 1.0)
    with pytest.raises(TypeError):
        run(bucket.acquire("one"))
    assert not bucket._lock.locked()
    assert run(outcomes(bucket, 1)) == ["ok"]


@pytest.mark.parametrize(
    "capacity, rate, calls, expected",
    [
        (math.inf, math.inf, 1000, ["ok"] * 1000),
        (math.nan, 10.0, 2, [REFUSAL] * 2),  # a burst of nan refuses everything
        (2, math.nan, 5, ["ok"] * 5),  # a rate of nan refills to full at every call
        (0, 10.0, 1, [REFUSAL]),
        (-1, 10.0, 1, [REFUSAL]),
    ],
)
def test_settings_without_a_range_check(clock, capacity, rate, calls, expected):
    bucket = TokenBucket(capacity, rate)
    assert run(outcomes(bucket, calls)) == expected


def test_infinite_bucket_stays_infinite():
    bucket = TokenBucket(math.inf, math.inf)
    run(outcomes(bucket, 3))
    assert bucket.tokens == math.inf


def test_concurrent_tasks_share_one_bucket(clock):
    bucket = TokenBucket(50, 1.0)

    async def flood():
        return await asyncio.gather(*(bucket.acquire() for _ in range(60)), return_exceptions=True)

    results = run(flood())
    assert sum(r is None for r in results) == 50
    assert all(isinstance(r, PaceLimitExceeded) for r in results if r is not None)
    assert not bucket._lock.locked()


def test_acquire_waits_for_a_lock_held_elsewhere(clock):
    bucket = TokenBucket(1, 1.0)
    order = []

    async def scenario():
        await bucket._lock.acquire()
        waiting = asyncio.ensure_future(bucket.acquire())
        await asyncio.sleep(0)
        order.append(("waiting", waiting.done(), bucket.tokens))
        bucket._lock.release()
        await waiting
        order.append(("taken", bucket.tokens, bucket._lock.locked()))
        with pytest.raises(PaceLimitExceeded, match="Please try again later"):
            await bucket.acquire()
        order.append(("refused", bucket._lock.locked()))

    run(scenario())
    assert order == [("waiting", False, 1.0), ("taken", 0.0, False), ("refused", False)]


def test_cancelling_a_waiting_acquire_takes_nothing(clock):
    bucket = TokenBucket(1, 1.0)

    async def scenario():
        await bucket._lock.acquire()
        waiting = asyncio.ensure_future(bucket.acquire())
        await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        bucket._lock.release()
        await bucket.acquire()

    run(scenario())
    assert bucket.tokens == 0.0


class RecordingLock:
    """An async context manager in place of the bucket's lock."""

    def __init__(self):
        self.events = []

    async def __aenter__(self):
        self.events.append("enter")

    async def __aexit__(self, kind, error, traceback):
        self.events.append(("exit", kind))
        return False


class CountingLock(asyncio.Lock):
    entered = 0

    async def acquire(self):
        CountingLock.entered += 1
        return await super().acquire()


def test_any_async_lock_is_entered_with_async_with(clock):
    bucket = TokenBucket(1, 1.0)
    bucket._lock = RecordingLock()
    assert run(outcomes(bucket, 2)) == ["ok", REFUSAL]
    assert bucket._lock.events == ["enter", ("exit", None), "enter", ("exit", PaceLimitExceeded)]

    bucket._lock = CountingLock()
    CountingLock.entered = 0
    clock.advance(1)
    assert run(outcomes(bucket, 1)) == ["ok"]
    assert CountingLock.entered == 1 and not bucket._lock.locked()


@pytest.mark.parametrize("name", ["acquire", "release", "_wake_up_first"])
def test_lock_methods_replaced_on_the_instance_are_honoured(name):
    # The real clock and no refill: the path an application's calls take.
    bucket = TokenBucket(1, 0.0)
    calls = []
    real = getattr(bucket._lock, name)

    if inspect.iscoroutinefunction(real):
        async def spy():
            calls.append(name)
            return await real()
    else:
        def spy():
            calls.append(name)
            return real()

    setattr(bucket._lock, name, spy)
    assert run(outcomes(bucket, 2)) == ["ok", REFUSAL]
    assert calls == [name, name] and not bucket._lock.locked()


def test_the_lock_is_held_while_the_clock_is_read(clock):
    bucket = TokenBucket(1, 1.0)
    seen = []

    def watching_clock():
        seen.append(bucket._lock.locked())
        return clock.now

    pace_limit._set_monotonic_clock(watching_clock)
    run(outcomes(bucket, 1))
    assert seen == [True] and not bucket._lock.locked()


def test_a_failing_clock_fails_the_call_and_frees_the_lock(clock):
    bucket = TokenBucket(1, 1.0)

    def broken():
        raise RuntimeError("clock stopped")

    pace_limit._set_monotonic_clock(broken)
    with pytest.raises(RuntimeError, match="clock stopped"):
        run(bucket.acquire())
    assert not bucket._lock.locked()


def test_a_release_that_fails_after_a_refusal_has_the_refusal_as_context(clock):
    # As with `async with`: the refusal is raised inside the section, and the
    # exit's own error is raised while it is being handled.
    bucket = TokenBucket(0, 0.0)

    def releasing_clock():
        bucket._lock.release()
        return clock.now

    pace_limit._set_monotonic_clock(releasing_clock)
    with pytest.raises(RuntimeError, match="^Lock is not acquired.$") as caught:
        run(bucket.acquire())
    assert isinstance(caught.value.__context__, PaceLimitExceeded)
    assert str(caught.value.__context__) == REFUSAL


def test_refusal_inside_an_except_block_keeps_the_handled_error_as_context(clock):
    bucket = TokenBucket(0, 0.0)

    async def scenario():
        try:
            raise KeyError("outer")
        except KeyError:
            try:
                await bucket.acquire()
            except PaceLimitExceeded as refusal:
                return refusal

    refusal = run(scenario())
    assert isinstance(refusal.__context__, KeyError) and refusal.__cause__ is None


def test_a_bucket_in_a_cycle_is_collected():
    bucket = TokenBucket(1, 1.0)
    bucket._lock = [bucket]
    alive = weakref.ref(bucket)
    del bucket
    gc.collect()
    assert alive() is None


def test_a_waiter_that_arrives_inside_the_section_is_woken(clock):
    bucket = TokenBucket(2, 0.0)
    waiting = []

    def clock_that_queues_a_call():
        if not waiting:
            pending = bucket.acquire()
            waiting.append((pending, pending.send(None)))  # suspended on the held lock
        return clock.now

    async def scenario():
        pace_limit._set_monotonic_clock(clock_that_queues_a_call)
        await bucket.acquire()
        pending, future = waiting[0]
        assert future.done() and not bucket._lock.locked()  # release() woke it
        with pytest.raises(StopIteration):
            pending.send(None)
        assert bucket.tokens == 0.0 and not bucket._lock.locked()

    run(scenario())


def test_a_pending_acquire_dropped_or_in_a_cycle_is_collected():
    async def scenario():
        bucket = TokenBucket(1, 0.0)
        await bucket._lock.acquire()
        pending = bucket.acquire()
        pending.send(None)
        del pending
        gc.collect()
        assert not bucket._lock._waiters  # closing it withdrew its wait
        bucket._lock.release()
        await bucket.acquire()
        assert bucket.tokens == 0.0

        cyclic = TokenBucket(1, 0.0)
        await cyclic._lock.acquire()
        pending = cyclic.acquire()
        pending.send(None)
        cyclic._lock.pending = pending  # lock -> coroutine -> bucket -> lock
        alive = weakref.ref(cyclic)
        del pending, cyclic
        gc.collect()
        assert alive() is None

    run(scenario())


def test_module_state_after_load():
    assert isinstance(pace_limit.global_pace_limiter, TokenBucket)
    assert type(pace_limit.burst) is float and type(pace_limit.rate) is float
    assert pace_limit.logger is logging.getLogger(LOGGER)
    assert issubclass(PaceLimitExceeded, Exception) and PaceLimitExceeded.__bases__ == (Exception,)


def test_environment_changes_after_load_do_not_touch_the_global_bucket(monkeypatch):
    before = (pace_limit.global_pace_limiter.capacity, pace_limit.global_pace_limiter.refill_rate)
    monkeypatch.setenv("QB_PACE_LIMIT_BURST", "1")
    monkeypatch.setenv("QB_PACE_LIMIT_DISABLED", "true")
    assert (pace_limit.global_pace_limiter.capacity, pace_limit.global_pace_limiter.refill_rate) == before


LOAD_SCRIPT = """
    import json, math
    from quorbin_runtime import pace_limit as p
    b = p.global_pace_limiter
    show = lambda x: repr(x)
    print(json.dumps([show(p.burst), show(p.rate), show(b.capacity), show(b.refill_rate), show(b.tokens)]))
"""


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, ["50.0", "10.0", "50.0", "10.0", "50.0"]),
        ({"QB_PACE_LIMIT_BURST": " 20 ", "QB_PACE_LIMIT_REFILL_RATE": "2"}, ["20.0", "2.0", "20.0", "2.0", "20.0"]),
        ({"QB_PACE_LIMIT_BURST": "inf"}, ["inf", "10.0", "inf", "10.0", "inf"]),
        ({"QB_PACE_LIMIT_BURST": "-3", "QB_PACE_LIMIT_REFILL_RATE": "0"}, ["-3.0", "0.0", "-3.0", "0.0", "-3.0"]),
        ({"QB_PACE_LIMIT_DISABLED": "FALSE"}, ["50.0", "10.0", "50.0", "10.0", "50.0"]),
        ({"QB_PACE_LIMIT_DISABLED": "No"}, ["50.0", "10.0", "50.0", "10.0", "50.0"]),
        ({"QB_PACE_LIMIT_DISABLED": "0"}, ["50.0", "10.0", "50.0", "10.0", "50.0"]),
        ({"QB_PACE_LIMIT_DISABLED": "true"}, ["50.0", "10.0", "inf", "inf", "inf"]),
        ({"QB_PACE_LIMIT_DISABLED": "1"}, ["50.0", "10.0", "inf", "inf", "inf"]),
        ({"QB_PACE_LIMIT_DISABLED": "off"}, ["50.0", "10.0", "inf", "inf", "inf"]),
        ({"QB_PACE_LIMIT_DISABLED": ""}, ["50.0", "10.0", "inf", "inf", "inf"]),
        ({"QB_PACE_LIMIT_DISABLED": " false"}, ["50.0", "10.0", "inf", "inf", "inf"]),
        ({"QB_PACE_LIMIT_DISABLED": "false "}, ["50.0", "10.0", "inf", "inf", "inf"]),
    ],
)
def test_load_time_settings(env, expected):
    result = python_script(LOAD_SCRIPT, **env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected


@pytest.mark.parametrize(
    "env",
    [
        {"QB_PACE_LIMIT_BURST": "abc"},
        {"QB_PACE_LIMIT_BURST": "abc", "QB_PACE_LIMIT_DISABLED": "true"},
        {"QB_PACE_LIMIT_REFILL_RATE": "fast", "QB_PACE_LIMIT_DISABLED": "yes"},
        {"QB_PACE_LIMIT_BURST": ""},
    ],
)
def test_a_setting_that_is_not_a_number_fails_the_import(env):
    result = python_script("import quorbin_runtime.pace_limit", **env)
    assert result.returncode != 0
    assert "ValueError: could not convert string to float" in result.stderr


COUNTER_SCRIPT = """
    import asyncio, json
    from opentelemetry import metrics
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader

    reader = InMemoryMetricReader()
    metrics.set_meter_provider(MeterProvider(metric_readers=[reader]))
    from quorbin_runtime import pace_limit as p

    async def main():
        outcomes = []
        for amount in (1, 1, 1, 5, 0):
            try:
                await p.global_pace_limiter.acquire(amount)
                outcomes.append("ok")
            except p.PaceLimitExceeded as refusal:
                outcomes.append(str(refusal))
        spare = p.TokenBucket(float("inf"), float("inf"))
        for _ in range(100):
            await spare.acquire()
        return outcomes

    outcomes = asyncio.run(main())
    found = []
    data = reader.get_metrics_data()
    for resource in data.resource_metrics if data else []:
        for scope in resource.scope_metrics:
            for metric in scope.metrics:
                points = [(point.value, dict(point.attributes)) for point in metric.data.data_points]
                found.append([scope.scope.name, metric.name, metric.unit, metric.description, points])
    print(json.dumps({"outcomes": outcomes, "metrics": found}))
"""


def test_refusals_are_counted_on_the_runtime_meter():
    result = python_script(COUNTER_SCRIPT, QB_PACE_LIMIT_BURST="2", QB_PACE_LIMIT_REFILL_RATE="0")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["outcomes"] == ["ok", "ok", REFUSAL, REFUSAL, "ok"]
    assert report["metrics"] == [[
        "runtime", "connector.pace_limit_rejections", "1",
        "Requests rejected by the global token-bucket pace limiter", [[2, {}]],
    ]]


def test_the_infinite_global_bucket_never_counts():
    result = python_script(COUNTER_SCRIPT, QB_PACE_LIMIT_DISABLED="true", QB_PACE_LIMIT_BURST="0")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["outcomes"] == ["ok"] * 5
    assert report["metrics"] == []


# --- the per-identity limiter --------------------------------------------------------------------


def limiter(clock_=None, **settings):
    settings.setdefault("max_requests", 2)
    settings.setdefault("window_seconds", 60)
    return InMemoryPaceLimiter(**settings)


def consume_at(clock, limiter_, moments, key="k"):
    answers = []
    for moment in moments:
        clock.now = moment
        result = limiter_.consume(key)
        answers.append((result.allowed, result.retry_after_seconds))
    return answers


@pytest.mark.parametrize(
    "max_requests, moments, expected",
    [
        (2, [100.0, 110.0, 130.5, 160.0], [(True, 0), (True, 0), (False, 30), (True, 0)]),
        (1, [0.0, 10.0, 60.0], [(True, 0), (False, 50), (True, 0)]),
        # Refusals append nothing: every retry-after comes from the same front entry.
        (1, [0.0, 1.0, 30.0, 59.0, 59.9, 59.999], [(True, 0), (False, 59), (False, 30), (False, 1), (False, 1),
                                                    (False, 1)]),
    ],
)
def test_sliding_window_boundaries(clock, max_requests, moments, expected):
    assert consume_at(clock, limiter(max_requests=max_requests), moments) == expected


def test_keys_have_separate_windows(clock):
    limited = limiter(max_requests=1)
    assert limited.consume("a").allowed and limited.consume("b").allowed
    assert not limited.consume("a").allowed
    assert limited.tracked_key_count == 2


def test_a_caller_that_keeps_calling_while_refused_is_never_idle(clock):
    limited = limiter(max_requests=1, window_seconds=100, key_ttl_seconds=30)
    assert consume_at(clock, limited, [0.0, 25.0, 50.0, 75.0]) == [(True, 0), (False, 75), (False, 50), (False, 25)]


def test_an_idle_key_is_dropped_with_its_history(clock):
    limited = limiter(max_requests=1, window_seconds=60, key_ttl_seconds=10)
    assert consume_at(clock, limited, [0.0, 5.0]) == [(True, 0), (False, 55)]
    # Idle for exactly the TTL: dropped, so the next call starts a fresh window.
    assert consume_at(clock, limited, [15.0]) == [(True, 0)]


def test_idle_keys_count_until_the_next_consume(clock):
    limited = limiter(key_ttl_seconds=10)
    for key in "abc":
        limited.consume(key)
    clock.advance(10)
    assert limited.tracked_key_count == 3
    limited.consume("d")
    assert limited.tracked_key_count == 1


@pytest.mark.parametrize(
    "sequence, tracked_after, fresh",
    [
        ("abc", 2, "a"),  # a, the least recently used, was dropped
        ("abac", 2, "b"),
    ],
)
def test_least_recently_used_keys_go_first(clock, sequence, tracked_after, fresh):
    limited = limiter(max_requests=1, max_tracked_keys=2)
    for key in sequence:
        assert limited.consume(key).allowed or key == "a"
    assert limited.tracked_key_count == tracked_after
    survivors = set(sequence) - {fresh}
    # A surviving key is still refused in its window; the dropped one starts afresh.
    assert all(not limited.consume(key).allowed for key in sorted(survivors) if sequence.count(key) == 1)
    assert limited.consume(fresh).allowed


def test_a_refused_call_runs_no_lru_eviction(clock):
    limited = limiter(max_requests=1, max_tracked_keys=1)
    assert limited.consume("a").allowed
    assert not limited.consume("a").allowed
    assert limited.tracked_key_count == 1


class PythonLimiter:
    """The limiter's rules written plainly: a full scan for idle keys."""

    def __init__(self, max_requests, window_seconds, max_tracked_keys, key_ttl_seconds):
        self.max_requests, self.window = max_requests, float(window_seconds)
        self.max_keys, self.ttl = max_tracked_keys, float(key_ttl_seconds)
        self.buckets = collections.OrderedDict()

    def consume(self, key, now):
        cutoff = now - self.window
        idle_cutoff = now - self.ttl
        for idle in [k for k, (_, seen) in self.buckets.items() if seen <= idle_cutoff]:
            del self.buckets[idle]
        if key in self.buckets:
            self.buckets[key][1] = now
            self.buckets.move_to_end(key)
        else:
            self.buckets[key] = [collections.deque(), now]
        times = self.buckets[key][0]
        while times and times[0] <= cutoff:
            times.popleft()
        if len(times) >= self.max_requests:
            return False, max(1, math.ceil(times[0] + self.window - now))
        times.append(now)
        while len(self.buckets) > self.max_keys:
            self.buckets.popitem(last=False)
        return True, 0


@pytest.mark.parametrize("seed", range(6))
def test_same_answers_as_a_full_scan(clock, seed):
    # Times mostly move on, sometimes a little back: callers on other threads
    # read the clock before they wait for the mutex.
    rng = random.Random(seed)
    settings = dict(max_requests=rng.randint(1, 4), window_seconds=rng.randint(1, 12),
                    max_tracked_keys=rng.randint(1, 6), key_ttl_seconds=rng.randint(1, 15))
    ours, model = InMemoryPaceLimiter(**settings), PythonLimiter(**settings)
    now = 0.0
    for step in range(3000):
        now += rng.choice([0.0, 0.25, 0.5, 1.0, 2.0, 7.0]) - (0.1 if rng.random() < 0.1 else 0.0)
        clock.now = now
        key = rng.choice("abcdefgh")
        got = ours.consume(key)
        assert (got.allowed, got.retry_after_seconds) == model.consume(key, now), (step, key, now)
        assert ours.tracked_key_count == len(model.buckets)


def test_many_keys_churn_through_a_small_cap(clock):
    limited = limiter(max_requests=1, max_tracked_keys=100, key_ttl_seconds=50)
    for round_ in range(5):
        for i in range(1000):
            clock.advance(0.01)
            assert limited.consume(f"key-{round_}-{i}").allowed
        assert limited.tracked_key_count == 100
    clock.advance(50)
    limited.consume("last")
    assert limited.tracked_key_count == 1


class Awkward(str):
    deleted = 0

    def __eq__(self, other):
        raise RuntimeError("no comparing")

    def __hash__(self):
        raise RuntimeError("no hashing")

    def __del__(self):
        Awkward.deleted += 1


def test_keys_are_compared_by_their_text(clock):
    limited = limiter(max_requests=1)
    Awkward.deleted = 0
    assert limited.consume(Awkward("caller")).allowed
    assert not limited.consume("caller").allowed
    assert not limited.consume(Awkward("caller")).allowed
    assert Awkward.deleted == 2  # the limiter keeps a plain copy of the text, not the caller's object
    assert limited.consume("\ud800").allowed  # any text, even one without a UTF-8 form
    assert not limited.consume("\ud800").allowed
    assert limited.consume("caller\N{SNOWMAN}").allowed
    assert limited.tracked_key_count == 3


def test_a_clock_that_calls_back_into_the_limiter(clock):
    # The clock is read before the limiter's mutex is taken, so code it runs
    # may use the same limiter.
    limited = limiter(max_requests=1)
    inner = []

    def meddling_clock():
        if not inner:
            inner.append(None)
            inner[0] = limited.consume("from-the-clock")
        return clock.now

    pace_limit._set_monotonic_clock(meddling_clock)
    assert limited.consume("caller").allowed
    assert inner[0].allowed and limited.tracked_key_count == 2


@pytest.mark.parametrize("key", [None, b"bytes", 5])
def test_keys_must_be_text(key):
    with pytest.raises(TypeError):
        limiter().consume(key)


def test_many_threads_share_one_limiter():
    limited = InMemoryPaceLimiter(max_requests=500, window_seconds=3600, max_tracked_keys=50)
    admitted = collections.Counter()
    lock = threading.Lock()
    start = threading.Barrier(8)

    def worker(offset):
        start.wait()
        mine = collections.Counter()
        for i in range(4000):
            key = f"key-{(i + offset) % 40}"
            if limited.consume(key).allowed:
                mine[key] += 1
        with lock:
            admitted.update(mine)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert admitted == {f"key-{k}": 500 for k in range(40)}
    assert limited.tracked_key_count == 40


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(max_requests=0, window_seconds=0), "max_requests must be > 0"),
        (dict(max_requests=5, window_seconds=0), "window_seconds must be > 0"),
        (dict(max_requests=5, window_seconds=-1), "window_seconds must be > 0"),
        (dict(max_requests=5, window_seconds=60, max_tracked_keys=0), "max_tracked_keys must be > 0"),
        (dict(max_requests=5, window_seconds=60, key_ttl_seconds=-1), "key_ttl_seconds must be > 0"),
    ],
)
def test_constructor_refuses_non_positive_numbers(settings, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        InMemoryPaceLimiter(**settings)


def test_constructor_arguments():
    built = InMemoryPaceLimiter(max_requests=5, window_seconds=60)
    assert (built._max_requests, built._window_seconds, built._max_tracked_keys, built._key_ttl_seconds) == (
        5, 60.0, 10000, 3600.0)
    assert type(built._window_seconds) is float and built.tracked_key_count == 0
    huge = InMemoryPaceLimiter(max_requests=10**40, window_seconds=10**6, max_tracked_keys=10**40)
    assert huge.consume("a").allowed and huge._max_requests == 10**40
    with pytest.raises(TypeError):
        InMemoryPaceLimiter(5, 60)  # keyword-only
    with pytest.raises(TypeError):
        InMemoryPaceLimiter(max_requests=5)
    with pytest.raises(TypeError):
        InMemoryPaceLimiter(max_requests=1.5, window_seconds=60)
    with pytest.raises(OverflowError):
        InMemoryPaceLimiter(max_requests=1, window_seconds=10**400)


def test_pace_limit_result_is_a_frozen_value():
    allowed, refused = PaceLimitResult(True), PaceLimitResult(allowed=False, retry_after_seconds=30)
    assert allowed.retry_after_seconds == 0
    assert allowed == PaceLimitResult(True, 0) and refused == PaceLimitResult(False, 30)
    assert refused != PaceLimitResult(False, 31) and allowed != (True, 0)
    assert len({allowed, PaceLimitResult(True, 0), refused}) == 2
    assert repr(refused) == "PaceLimitResult(allowed=False, retry_after_seconds=30)"
    assert pickle.loads(pickle.dumps(refused)) == refused
    with pytest.raises(AttributeError):
        refused.allowed = True
    match refused:
        case PaceLimitResult(False, seconds):
            assert seconds == 30


# --- settings and the shared instance ------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [(None, False), ("", False), ("1", True), (" TRUE ", True), ("yes", True), ("On", True), ("off", False),
     ("2", False), ("y", False)],
)
def test_truthy(value, expected):
    assert pace_limit._truthy(value) is expected


@pytest.mark.parametrize(
    "value, expected",
    [(None, 7), ("", 7), ("   ", 7), (" 42 ", 42), ("+7", 7), ("4_2", 42), ("-3", -3), ("0", 0), ("1.5", 7),
     ("ten", 7), ("0x10", 7), ("99999999999999999999999", 99999999999999999999999)],
)
def test_env_int(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("QB_TEST_PACE_INT", value)
    assert pace_limit._env_int("QB_TEST_PACE_INT", 7) == expected


def test_defaults(monkeypatch):
    assert per_identity_pace_limit_enabled() is False
    assert per_identity_pace_limit_config() == (120, 60, 10000, 3600)
    shared = get_per_identity_pace_limiter()
    assert (shared._max_requests, shared._window_seconds, shared._max_tracked_keys, shared._key_ttl_seconds) == (
        120, 60.0, 10000, 3600.0)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS": "abc", "QB_REST_PACE_LIMIT_MAX_REQUESTS": "10"}, 120),
        ({"QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS": "  ", "QB_REST_PACE_LIMIT_MAX_REQUESTS": "10"}, 10),
        ({"QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS": "42", "QB_REST_PACE_LIMIT_MAX_REQUESTS": "10"}, 42),
        ({"QB_REST_PACE_LIMIT_MAX_REQUESTS": "10"}, 10),
        ({"QB_REST_PACE_LIMIT_MAX_REQUESTS": "ten"}, 120),
        ({"QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS": "-5"}, -5),
    ],
)
def test_canonical_names_win_over_aliases(monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert per_identity_pace_limit_config()[0] == expected


def test_each_setting_resolves_on_its_own(monkeypatch):
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_WINDOW_SECONDS", "30")
    monkeypatch.setenv("QB_REST_PACE_LIMIT_MAX_TRACKED_KEYS", "50")
    monkeypatch.setenv("QB_REST_PACE_LIMIT_KEY_TTL_SECONDS", "5")
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_KEY_TTL_SECONDS", "900")
    assert per_identity_pace_limit_config() == (120, 30, 50, 900)


@pytest.mark.parametrize(
    "env, enabled, warned",
    [
        ({"QB_PACE_LIMIT_PER_IDENTITY_ENABLED": "", "QB_REST_PACE_LIMIT_ENABLED": "true"}, False, False),
        ({"QB_PACE_LIMIT_PER_IDENTITY_ENABLED": "on", "QB_REST_PACE_LIMIT_ENABLED": "true"}, True, False),
        ({"QB_PACE_LIMIT_PER_IDENTITY_ENABLED": "false", "QB_REST_PACE_LIMIT_ENABLED": "true"}, False, False),
        ({"QB_REST_PACE_LIMIT_ENABLED": " Yes "}, True, True),
        ({"QB_REST_PACE_LIMIT_ENABLED": "false"}, False, False),
        ({}, False, False),
    ],
)
def test_enabled_and_the_deprecation_warning(monkeypatch, caplog, env, enabled, warned):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert per_identity_pace_limit_enabled() is enabled
        assert per_identity_pace_limit_enabled() is enabled
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelno, r.getMessage(), r.args) for r in records] == ([(logging.WARNING, LEGACY_WARNING, ())]
                                                                      if warned else [])


def test_the_warning_is_written_once_per_process(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for _ in range(3):
            pace_limit._warn_legacy_rest_pace_limit_flag_once()
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [LEGACY_WARNING]


def test_the_shared_instance_is_rebuilt_when_its_configuration_changes(monkeypatch):
    first = get_per_identity_pace_limiter()
    assert get_per_identity_pace_limiter() is first
    first.consume("someone")
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_ENABLED", "true")
    assert get_per_identity_pace_limiter() is first  # the on/off switch rebuilds nothing
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_MAX_TRACKED_KEYS", "77")
    second = get_per_identity_pace_limiter()
    assert second is not first and second.tracked_key_count == 0 and second._max_tracked_keys == 77
    assert first.tracked_key_count == 1  # the old instance is left as it was
    monkeypatch.delenv("QB_PACE_LIMIT_PER_IDENTITY_MAX_TRACKED_KEYS")
    third = get_per_identity_pace_limiter()
    assert third is not first and third is not second


def test_a_bad_number_fails_every_call_and_keeps_the_previous_instance(monkeypatch):
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS", "9")
    before = get_per_identity_pace_limiter()
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_WINDOW_SECONDS", "0")
    assert per_identity_pace_limit_config()[1] == 0
    for _ in range(2):
        with pytest.raises(ValueError, match="^window_seconds must be > 0$"):
            get_per_identity_pace_limiter()
    monkeypatch.delenv("QB_PACE_LIMIT_PER_IDENTITY_WINDOW_SECONDS")
    assert get_per_identity_pace_limiter() is before


def test_threads_asking_at_once_get_one_instance(monkeypatch):
    monkeypatch.setenv("QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS", "31")
    found = []
    start = threading.Barrier(8)

    def ask():
        start.wait()
        found.extend(get_per_identity_pace_limiter() for _ in range(200))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({id(instance) for instance in found}) == 1


# --- keys ----------------------------------------------------------------------------------------


def sha_key(principal):
    return "principal:" + hashlib.sha256(principal.encode("utf-8")).hexdigest()[:16]


def pbkdf2_key(token, salt):
    return "token:" + hashlib.pbkdf2_hmac("sha256", token.encode("utf-8"), bytes(salt), 600000).hex()[:16]


@pytest.mark.parametrize(
    "principal, fallback, expected",
    [
        (None, "10.0.0.7", "addr:10.0.0.7"),
        ("unknown", "10.0.0.7", "addr:10.0.0.7"),
        ("", "10.0.0.7", "addr:10.0.0.7"),
        (None, "", "addr:"),
        ("abc", "10.0.0.7", "principal:ba7816bf8f01cfea"),
        ("abc", "", "principal:ba7816bf8f01cfea"),
        ("Unknown", "x", sha_key("Unknown")),
        (" unknown", "x", sha_key(" unknown")),
        ("   ", "x", sha_key("   ")),
        ("api-key-user", "x", sha_key("api-key-user")),
        ("jos\N{LATIN SMALL LETTER E WITH ACUTE}", "x", sha_key("jos\N{LATIN SMALL LETTER E WITH ACUTE}")),
    ],
)
def test_identity_keys(principal, fallback, expected):
    assert identity_pace_limit_key(principal, fallback=fallback) == expected


def test_identity_key_kinds_never_collide():
    digest = sha_key("abc")[len("principal:"):]
    assert identity_pace_limit_key(None, fallback=digest) == "addr:" + digest
    assert identity_pace_limit_key(None, fallback=digest) != identity_pace_limit_key("abc", fallback="")
    assert len(identity_pace_limit_key("abc", fallback="")) == 26


class Token(str):
    def encode(self, *args):
        raise AssertionError("a text subclass is keyed by its text")


# Each derivation takes a noticeable fraction of a second: few, but each a
# different kind of input.
@pytest.mark.parametrize(
    "token, salt",
    [
        ("bearer-token-1", b"process-salt"),
        ("", b""),
        (Token("t\N{SNOWMAN}ken"), bytes(range(64))),
    ],
    ids=["plain", "empty", "subclass-non-ascii"],
)
def test_fingerprint_vectors(token, salt):
    key = fingerprint_pace_limit_credential(token, salt=salt)
    assert key == pbkdf2_key(str(token), salt)
    assert len(key) == 22


def test_fingerprints_depend_on_the_salt_and_take_any_bytes_like_salt():
    one = fingerprint_pace_limit_credential("api-key", salt=b"one")
    assert one != fingerprint_pace_limit_credential("api-key", salt=b"two")
    assert fingerprint_pace_limit_credential("api-key", salt=bytearray(b"one")) == one
    assert fingerprint_pace_limit_credential("api-key", salt=memoryview(b"xoney")[1:4]) == one


def test_a_lone_surrogate_has_no_key():
    with pytest.raises(UnicodeEncodeError):
        identity_pace_limit_key("\ud800", fallback="x")
    with pytest.raises(UnicodeEncodeError):
        fingerprint_pace_limit_credential("\udfff", salt=b"s")
    assert identity_pace_limit_key(None, fallback="\ud800") == "addr:\ud800"


def test_key_arguments():
    with pytest.raises(TypeError):
        fingerprint_pace_limit_credential("token")
    with pytest.raises(TypeError):
        fingerprint_pace_limit_credential("token", b"salt")
    with pytest.raises(TypeError):
        fingerprint_pace_limit_credential("token", salt="text")
    with pytest.raises(TypeError):
        identity_pace_limit_key("abc")
    with pytest.raises(TypeError):
        identity_pace_limit_key(42, fallback="x")
    with pytest.raises(TypeError, match="can only concatenate str"):
        identity_pace_limit_key(None, fallback=None)
    # The fallback is only looked at when it is used.
    assert identity_pace_limit_key("abc", fallback=None) == "principal:ba7816bf8f01cfea"


def test_text_subclasses_are_keyed_by_their_text():
    assert identity_pace_limit_key(Token("abc"), fallback="") == "principal:ba7816bf8f01cfea"
    assert identity_pace_limit_key(Token("unknown"), fallback="f") == "addr:f"


def test_the_derivation_lets_other_threads_run():
    done = threading.Event()
    result = []

    def derive():
        result.append(fingerprint_pace_limit_credential("long-lived-api-key", salt=b"salt"))
        done.set()

    thread = threading.Thread(target=derive)
    thread.start()
    spins = 0
    while not done.is_set():
        spins += 1
    thread.join()
    assert len(result) == 1 and result[0].startswith("token:")
    # Holding the GIL for the whole derivation would leave this thread a few
    # switch intervals at most.
    assert spins > 10_000
