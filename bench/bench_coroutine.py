"""The coroutine bridge's own cost beside the same awaits in an async def.

Per await inside a body: a native body awaiting, one after the other, N
awaitables that finish without suspending, beside an async def doing the
same awaits. Per call: an async def awaiting one native call that finishes
at once, beside it awaiting an async def that does the same.
"""

from __future__ import annotations

import asyncio

from _harness import Bench, run_file, within

from quorbin_runtime import egress_safety

TITLE = "coroutine bridge"

AWAITS = 100


async def py_await_each(awaitables):
    result = None
    for awaitable in awaitables:
        result = await awaitable
    return result


async def py_relay(awaitable):
    return await awaitable


async def finished(value):
    return value


class Ready:
    """An awaitable whose __await__ iterator is exhausted at once."""

    def __await__(self):
        return iter(())


def done_future(value):
    future = asyncio.get_running_loop().create_future()
    future.set_result(value)
    return future


def each(await_each, make):
    async def run():
        return await await_each(make())

    return run


def relay(function, make):
    async def run():
        return await function(make())

    return run


def per_await(bench: Bench, label: str, total: str) -> None:
    bench.derived(label, lambda results: (results[total].ours / AWAITS, results[total].peer / AWAITS),
                  target=within(1.2))


def rows(bench: Bench) -> None:
    futures: list[asyncio.Future] = []

    def ready_futures():
        if not futures:
            futures.extend(done_future((index,)) for index in range(AWAITS))
        return futures

    # Lists, so that both sides iterate alike (an async def's for loop runs a
    # generator inline, which a native body cannot).
    def coroutines():
        return [finished((index,)) for index in range(AWAITS)]

    def native_coroutines():
        return [egress_safety._await_each(()) for _ in range(AWAITS)]

    def ready():
        return [Ready()] * AWAITS

    for label, make in (("a done future", ready_futures), ("an async def", coroutines),
                        ("a native coroutine", native_coroutines), ("an exhausted iterator", ready)):
        total = f"{AWAITS} awaits of {label}"
        bench.compare_async(total, ours=each(egress_safety._await_each, make), peer=each(py_await_each, make))
        per_await(bench, f"  per await of {label}", total)

    one_future: list[asyncio.Future] = []

    def one_done_future():
        if not one_future:
            one_future.append(done_future((1, 2)))
        return one_future[0]

    bench.compare_async("await of a call awaiting a done future", ours=relay(egress_safety._relay, one_done_future),
                        peer=relay(py_relay, one_done_future), target=within(1.2))
    bench.compare_async("await of a call returning at once", ours=relay(egress_safety._await_each, tuple),
                        peer=relay(py_await_each, tuple), target=within(1.2))


if __name__ == "__main__":
    run_file(rows)
