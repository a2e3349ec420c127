"""The pace limits beside the libraries an application would pick instead.

- the global bucket's acquire (admitted) against aiolimiter's AsyncLimiter;
- the per-identity consume against the `limits` package's moving window on
  its in-memory storage, with 10, 10,000 and 100,000 keys tracked; every
  key's window is filled first, so each measured call on either side looks
  its key up, prunes its window and refuses, whatever the number of keys
  (and one row where every call is admitted, with a limit no call reaches);
- the principal key against hashlib.sha256, the credential fingerprint
  against hashlib.pbkdf2_hmac itself, and two threads deriving at once
  against one.
"""

from __future__ import annotations

import hashlib
import itertools
import threading

from aiolimiter import AsyncLimiter
from limits import RateLimitItemPerMinute
from limits.storage import MemoryStorage
from limits.strategies import MovingWindowRateLimiter

from _harness import Bench, faster, never_slower, run_file, within

from quorbin_runtime import pace_limit

TITLE = "pace limits"

# Calls per key per minute in the refusal rows: a refused call costs the same
# whatever the limit (both sides look at one entry of the key's window), and
# a small one keeps filling 100,000 windows quick.
PER_MINUTE = 3
SALT = b"bench-process-salt"
TOKEN = "bench-bearer-token-0123456789abcdef"


class QuietMemoryStorage(MemoryStorage):
    """limits' in-memory storage without its background expiry: a timer
    thread, restarted by every hit, that walks every key while holding the
    GIL for much of the walk, and so would slow whichever side is being
    measured. Expiry only trims memory; the moving window's answers read the
    timestamps themselves, so the peer loses nothing but that work."""

    def _MemoryStorage__schedule_expiry(self) -> None:
        pass


def keys(count: int) -> list[str]:
    return [pace_limit.identity_pace_limit_key(f"user-{n}", fallback="") for n in range(count)]


def full_windows(count: int, per_key: int = PER_MINUTE):
    """Both limiters with `count` keys whose windows are full, and a call of
    each that goes round the keys in the same order."""
    names = keys(count)
    ours = pace_limit.InMemoryPaceLimiter(max_requests=per_key, window_seconds=60, max_tracked_keys=count)
    peer = MovingWindowRateLimiter(QuietMemoryStorage())
    item = RateLimitItemPerMinute(per_key)
    for name in names:
        for _ in range(per_key):
            ours.consume(name)
            peer.hit(item, name)
    our_keys, peer_keys = itertools.cycle(names), itertools.cycle(names)

    def our_call() -> bool:
        return ours.consume(next(our_keys)).allowed

    def peer_call() -> bool:
        return peer.hit(item, next(peer_keys))

    return our_call, peer_call


def same_decisions(count: int, per_key: int, calls: int):
    """Both sides' allowed/refused answers for one sequence, on fresh limiters."""
    def check():
        names = keys(count)
        ours = pace_limit.InMemoryPaceLimiter(max_requests=per_key, window_seconds=60, max_tracked_keys=count)
        peer = MovingWindowRateLimiter(QuietMemoryStorage())
        item = RateLimitItemPerMinute(per_key)
        sequence = [names[(n * 7) % count] for n in range(calls)]
        return ([ours.consume(name).allowed for name in sequence], [peer.hit(item, name) for name in sequence])
    return check


def admitted(count: int):
    """Both limiters with `count` keys and room for every call measured."""
    names = keys(count)
    ours = pace_limit.InMemoryPaceLimiter(max_requests=10**6, window_seconds=3600, max_tracked_keys=count)
    peer = MovingWindowRateLimiter(QuietMemoryStorage())
    item = RateLimitItemPerMinute(10**6)
    for name in names:
        ours.consume(name)
        peer.hit(item, name)
    our_keys, peer_keys = itertools.cycle(names), itertools.cycle(names)
    return (lambda: ours.consume(next(our_keys)).allowed), (lambda: peer.hit(item, next(peer_keys)))


def hashlib_fingerprint() -> str:
    return "token:" + hashlib.pbkdf2_hmac("sha256", TOKEN.encode("utf-8"), SALT, 600000).hex()[:16]


def our_fingerprint() -> str:
    return pace_limit.fingerprint_pace_limit_credential(TOKEN, salt=SALT)


def two_threads_deriving() -> list[str]:
    found: list[str] = []
    threads = [threading.Thread(target=lambda: found.append(our_fingerprint())) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return found


def rows(bench: Bench) -> None:
    bucket = pace_limit.TokenBucket(1e15, 1e15)
    leaky = AsyncLimiter(1e15, 1)
    bench.compare_async("TokenBucket.acquire, admitted (vs aiolimiter)", ours=bucket.acquire,
                        peer=leaky.acquire, target=faster(3))

    for count, label in ((10, "10"), (10_000, "10,000"), (100_000, "100,000")):
        ours, peer = full_windows(count)
        bench.compare(f"consume, refused, {label} keys (vs limits)", ours=ours, peer=peer,
                      target=faster(5) if count == 10_000 else None,
                      check=same_decisions(min(count, 50), 3, 400))
    ours, peer = admitted(10_000)
    bench.compare("consume, admitted, 10,000 keys (vs limits)", ours=ours, peer=peer, target=faster(5))
    bench.derived("consume at 100,000 keys (ours) vs at 10 keys (peer column)",
                  lambda r: (r["consume, refused, 100,000 keys (vs limits)"].ours,
                             r["consume, refused, 10 keys (vs limits)"].ours),
                  target=within(1.5))

    bench.compare("identity_pace_limit_key (vs hashlib.sha256)",
                  ours=lambda: pace_limit.identity_pace_limit_key("user-1234", fallback="203.0.113.9"),
                  peer=lambda: "principal:" + hashlib.sha256("user-1234".encode("utf-8")).hexdigest()[:16],
                  target=never_slower())
    bench.compare("fingerprint_pace_limit_credential (vs hashlib.pbkdf2_hmac)", ours=our_fingerprint,
                  peer=hashlib_fingerprint, target=within(1.05))
    bench.compare("two fingerprints on two threads at once", ours=two_threads_deriving, peer=None,
                  check=lambda: (two_threads_deriving(), [hashlib_fingerprint()] * 2))
    bench.derived("two threads at once (ours) vs one derivation (peer column)",
                  lambda r: (r["two fingerprints on two threads at once"].ours,
                             r["fingerprint_pace_limit_credential (vs hashlib.pbkdf2_hmac)"].ours),
                  target=within(1.3))


if __name__ == "__main__":
    run_file(rows)
