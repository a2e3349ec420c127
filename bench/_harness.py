"""The benchmarks' shared measuring: ours beside a peer, in one process.

A bench file declares its rows in a `rows(bench)` function:

    def rows(bench: Bench) -> None:
        bench.compare("resolve, named", ours=lambda: mine.resolve("t", "c", "a"),
                      peer=lambda: theirs.resolve("t", "c", "a"), target=faster(3))
        bench.compare_async("egress check", ours=..., peer=..., around=loopback_server)

and ends with `if __name__ == "__main__": run_file(rows)`. `bench/run.py`
runs every file's rows and prints one table (`make bench`).

How a row is measured:
- both sides are first called once and their answers compared (`check`
  names another pair of answers to compare when return values say nothing);
- each side is calibrated on its own to a round of about ROUND seconds;
- rounds alternate between the two sides, the side that goes first
  alternating too, so drift and warm-up weigh on both alike;
- the figure of a side is the median of its rounds' time per call (not the
  best run), with the garbage collector off during a round, as timeit does.

The ratio is the peer's time over ours: above 1 we are faster. A target is a
lower bound on that ratio (`faster(3)`, `never_slower()`, `within(1.3)`).
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import statistics
import sys
import time
from collections.abc import Awaitable, Callable, Generator, Sequence
from dataclasses import dataclass, field
from typing import Any

ROUND = 0.02
ROUNDS = 15
PREPARED_BATCH = 32


@dataclass(frozen=True)
class Target:
    """A lower bound on peer time / our time, and how it reads in the table."""

    minimum: float
    text: str

    def met(self, ratio: float) -> bool:
        return ratio >= self.minimum


def faster(times: float) -> Target:
    """Ours at least `times` as fast as the peer."""
    return Target(times, f">= {times:g}x")


def never_slower() -> Target:
    return Target(1.0, ">= 1x")


def within(times: float) -> Target:
    """Ours at most `times` as slow as the peer."""
    return Target(1.0 / times, f"within {times:g}x")


@dataclass
class Result:
    name: str
    ours: float  # seconds per call (median)
    peer: float | None
    target: Target | None = None
    note: str = ""

    @property
    def ratio(self) -> float | None:
        if self.peer is None or self.ours <= 0:
            return None
        return self.peer / self.ours


@dataclass
class _Row:
    name: str
    ours: Callable[..., Any]
    peer: Callable[..., Any] | None
    target: Target | None
    check: Callable[[], Any] | None
    prepare: Callable[[], Any] | None
    is_async: bool = False
    around: Callable[[], contextlib.AbstractAsyncContextManager[Any]] | None = None
    derive: Callable[[dict[str, Result]], tuple[float, float]] | None = None
    sync_around: Callable[[], contextlib.AbstractContextManager[Any]] | None = None
    rounds: int | None = None


class AnswersDiffer(AssertionError):
    pass


def _same(name: str, ours: Any, peer: Any) -> None:
    if ours != peer:
        raise AnswersDiffer(f"{name}: ours answered {ours!r}, the peer {peer!r}")


@dataclass
class Bench:
    """The rows one bench file declares, in the order they are printed."""

    title: str
    rows: list[_Row] = field(default_factory=list)

    def compare(self, name: str, *, ours: Callable[..., Any], peer: Callable[..., Any] | None,
                target: Target | None = None, check: Callable[[], tuple[Any, Any]] | None = None,
                prepare: Callable[[], Any] | None = None,
                around: Callable[[], contextlib.AbstractContextManager[Any]] | None = None,
                rounds: int | None = None) -> None:
        """A synchronous call of each side. With `prepare`, each call gets a
        fresh argument made outside the timed loop (a log record, say). The
        answers compared are both sides' return values, or the pair `check`
        returns. `peer=None` measures ours alone (a reference figure).
        `around` is a context (a stand-in patched in, say) entered for this
        row alone. `rounds` takes fewer rounds for a call that lasts seconds."""
        self.rows.append(_Row(name, ours, peer, target, check, prepare, sync_around=around, rounds=rounds))

    def compare_async(self, name: str, *, ours: Callable[[], Awaitable[Any]],
                      peer: Callable[[], Awaitable[Any]] | None, target: Target | None = None,
                      check: Callable[[], Awaitable[tuple[Any, Any]]] | None = None,
                      around: Callable[[], contextlib.AbstractAsyncContextManager[Any]] | None = None) -> None:
        """Awaited calls of each side, both on one event loop; `around` is an
        async context (a loopback server, say) entered on that loop first."""
        self.rows.append(_Row(name, ours, peer, target, check, None, True, around))

    def derived(self, name: str, compute: Callable[[dict[str, Result]], tuple[float, float]],
                target: Target | None = None) -> None:
        """A row computed from this file's earlier rows: `compute` gets them by
        name and returns (ours, peer) in seconds per call."""
        self.rows.append(_Row(name, lambda: None, None, target, None, None, derive=compute))


# --- measuring -----------------------------------------------------------------------------------

# A schedule asks for rounds: it yields (side, calls) and is sent the
# seconds those calls took. One schedule serves the sync and async drivers.
_Schedule = Generator[tuple[str, int], float, tuple[float, float | None]]


def _schedule(sides: Sequence[str], rounds: int, round_time: float) -> _Schedule:
    counts: dict[str, int] = {}
    for side in sides:
        count = 1
        while True:
            elapsed = yield side, count
            if elapsed >= round_time / 4 or count >= 1 << 24:
                break
            count *= 4 if elapsed < round_time / 40 else 2
        counts[side] = max(1, round(count * round_time / max(elapsed, 1e-9)))
    per_call: dict[str, list[float]] = {side: [] for side in sides}
    for index in range(rounds):
        order = sides if index % 2 == 0 else tuple(reversed(sides))
        for side in order:
            elapsed = yield side, counts[side]
            per_call[side].append(elapsed / counts[side])
    ours = statistics.median(per_call["ours"])
    peer = statistics.median(per_call["peer"]) if "peer" in per_call else None
    return ours, peer


def _sync_round(function: Callable[..., Any], prepare: Callable[[], Any] | None, count: int) -> float:
    clock = time.perf_counter
    if prepare is None:
        calls = range(count)
        gc.disable()
        try:
            start = clock()
            for _ in calls:
                function()
            return clock() - start
        finally:
            gc.enable()
    # Arguments are made in small batches just before their calls, so each
    # call meets its argument still in the cache, as a log record is just
    # after it was made; a whole round's worth made at once would measure
    # cache misses instead.
    elapsed = 0.0
    gc.disable()
    try:
        while count > 0:
            arguments = [prepare() for _ in range(min(count, PREPARED_BATCH))]
            count -= len(arguments)
            start = clock()
            for argument in arguments:
                function(argument)
            elapsed += clock() - start
        return elapsed
    finally:
        gc.enable()


async def _async_round(function: Callable[[], Awaitable[Any]], count: int) -> float:
    clock = time.perf_counter
    gc.disable()
    try:
        start = clock()
        for _ in range(count):
            await function()
        return clock() - start
    finally:
        gc.enable()


def _sides(row: _Row) -> dict[str, Callable[..., Any]]:
    return {"ours": row.ours} if row.peer is None else {"ours": row.ours, "peer": row.peer}


def _measure_sync(row: _Row, rounds: int, round_time: float) -> tuple[float, float | None]:
    sides = _sides(row)
    if row.check is not None:
        _same(row.name, *row.check())
    elif row.peer is not None:
        arguments = () if row.prepare is None else (row.prepare(),)
        answers = row.ours(*arguments), row.peer(*(() if row.prepare is None else (row.prepare(),)))
        _same(row.name, *answers)
    schedule = _schedule(tuple(sides), rounds, round_time)
    request = next(schedule)
    try:
        while True:
            side, count = request
            request = schedule.send(_sync_round(sides[side], row.prepare, count))
    except StopIteration as done:
        return done.value


async def _measure_async(row: _Row, rounds: int, round_time: float) -> tuple[float, float | None]:
    sides = _sides(row)
    async with row.around() if row.around is not None else contextlib.nullcontext():
        if row.check is not None:
            _same(row.name, *(await row.check()))
        elif row.peer is not None:
            _same(row.name, await row.ours(), await row.peer())
        schedule = _schedule(tuple(sides), rounds, round_time)
        request = next(schedule)
        try:
            while True:
                side, count = request
                request = schedule.send(await _async_round(sides[side], count))
        except StopIteration as done:
            return done.value


def measure(bench: Bench, rounds: int = ROUNDS, round_time: float = ROUND) -> list[Result]:
    results: dict[str, Result] = {}
    for row in bench.rows:
        gc.collect()
        if row.derive is not None:
            ours, peer = row.derive(results)
        elif row.is_async:
            ours, peer = asyncio.run(_measure_async(row, rounds, round_time))
        else:
            with row.sync_around() if row.sync_around is not None else contextlib.nullcontext():
                ours, peer = _measure_sync(row, row.rounds or rounds, round_time)
        results[row.name] = Result(row.name, ours, peer, row.target)
    return list(results.values())


# --- the table -----------------------------------------------------------------------------------


def _duration(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("ns", 1e-9), ("us", 1e-6), ("ms", 1e-3)):
        if abs(seconds) < scale * 1000:
            return f"{seconds / scale:.3g} {unit}" if abs(seconds) < scale * 100 else f"{seconds / scale:.0f} {unit}"
    return f"{seconds:.3g} s"


def _cells(result: Result) -> list[str]:
    ratio = result.ratio
    if result.target is None:
        target = ""
    else:
        target = result.target.text + ("" if ratio is None else "  ok" if result.target.met(ratio) else "  MISSED")
    return [result.name, _duration(result.ours), _duration(result.peer),
            "-" if ratio is None else f"{ratio:.2f}x", target]


HEADER = ["operation", "ours", "peer", "ratio", "target"]


def format_table(sections: Sequence[tuple[str, Sequence[Result]]]) -> str:
    """A Markdown table, aligned so that it reads as well in a terminal."""
    lines = [[*HEADER]]
    for title, results in sections:
        lines.append([f"**{title}**", "", "", "", ""])
        lines.extend(_cells(result) for result in results)
    widths = [max(len(line[column]) for line in lines) for column in range(len(HEADER))]
    right = {1, 2, 3}

    def render(line: list[str]) -> str:
        cells = [cell.rjust(width) if column in right else cell.ljust(width)
                 for column, (cell, width) in enumerate(zip(line, widths))]
        return "| " + " | ".join(cells) + " |"

    rule = "|" + "|".join("-" * (w + 1) + ":" if c in right else "-" * (w + 2)
                          for c, w in enumerate(widths)) + "|"
    return "\n".join([render(lines[0]), rule, *(render(line) for line in lines[1:])])


def collect(title: str, declare: Callable[[Bench], None]) -> Bench:
    bench = Bench(title)
    declare(bench)
    return bench


def run_file(declare: Callable[[Bench], None], title: str | None = None) -> None:
    """The entry point of one bench file run on its own."""
    module = sys.modules.get(declare.__module__)
    name = title or getattr(module, "TITLE", declare.__module__)
    print(format_table([(name, measure(collect(name, declare)))]), flush=True)
