"""The MCP client's token store: one token record per partition.

A partition is a (user, MCP server, issuer) triple. The file store keeps its
records in one ASCII JSON document readable by its owner only, replaced whole
on each write through a synced temporary sibling and an atomic rename, so a
reader needs no lock. Writers in every process take an advisory lock on a
sidecar file ("<path>.lock", entered in turn through "<path>.queue") across
each read-modify-replace, so that none loses another's record; and the store
reads only a regular file of its own user, private to that user and of
bounded size, never following a link planted at its path. Records and the
file are bounded when written as well as when read, so that no server's
answer can make the file one the store refuses.
"""

from __future__ import annotations

import abc
import collections
import contextlib
import dataclasses
import errno
import fcntl
import json
import math
import os
import re
import stat
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import asdict, dataclass, field
from typing import Any

from quorbin_runtime.mcp_client.config import McpClientConfig

__all__ = [
    "CorruptTokenFileError",
    "FileTokenStore",
    "MemoryTokenStore",
    "StoredOAuthTokens",
    "TokenRecordRefusedError",
    "TokenStore",
    "UnsafeTokenFileError",
    "make_token_store",
    "stored_from_oauth_response",
    "token_lifetime_seconds",
    "token_partition_key",
]

# The longest access-token lifetime taken at its word (ten years of 365 days).
# Anything longer, negative, not finite or not a number is unknown: expiry
# arithmetic on it would overflow or make no sense.
_MAX_LIFETIME_SECONDS = 10 * 365 * 24 * 3600


def token_lifetime_seconds(value: object) -> int | float | None:
    """``value`` as an access token's lifetime in seconds, or none when it is unknown.

    Only an integer or floating-point number (not a boolean) from 0 to ten
    years counts; subclasses come back as the plain number they hold.
    """
    if isinstance(value, bool):
        return None
    # The base types' own conversions: a subclass's operators never run.
    if isinstance(value, int):
        seconds: int | float = int.__int__(value)
    elif isinstance(value, float):
        seconds = float.__float__(value)
    else:
        return None
    # A NaN fails both comparisons.
    if not 0 <= seconds <= _MAX_LIFETIME_SECONDS:
        return None
    return seconds


def _finite_instant(value: object) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        instant = int.__float__(value) if isinstance(value, int) else float.__float__(value)
    except OverflowError:
        return None
    return instant if math.isfinite(instant) else None


@dataclass(frozen=True)
class StoredOAuthTokens:
    """One partition's tokens; the token values never appear in its repr."""

    user_id: str
    mcp_server_url: str
    issuer: str
    access_token: str = field(repr=False)
    token_type: str
    expires_in: int | None
    refresh_token: str | None = field(repr=False)
    scope: Any
    # When the tokens were issued (seconds since the epoch): expiry counts from here.
    obtained_at: float = field(default_factory=time.time)

    def __post_init__(self) -> None:
        # A lifetime that cannot be reckoned with is stored as unknown, as a
        # missing one is; this also mends a record read back from an older file.
        object.__setattr__(self, "expires_in", token_lifetime_seconds(self.expires_in))

    def is_expired(self, *, lead_seconds: float = 0.0) -> bool:
        """True once the access token has expired or expires within ``lead_seconds``.

        A token without a lifetime never expires by itself; one whose time of
        issue is not a finite instant counts as expired, so that it is renewed.
        """
        if self.expires_in is None:
            return False
        issued = _finite_instant(self.obtained_at)
        if issued is None:
            return True
        # Both terms are bounded floats, and comparing a number with a float
        # is exact in Python, so no lead, however large, overflows here.
        return lead_seconds >= issued + self.expires_in - time.time()


def token_partition_key(user_id: str, mcp_server_url: str, issuer: str) -> str:
    """The store key of one partition; distinct triples never share a key."""
    return json.dumps([user_id, mcp_server_url, issuer], ensure_ascii=False)


def stored_from_oauth_response(
    *,
    user_id: str,
    mcp_server_url: str,
    issuer: str,
    access_token: str,
    token_type: str,
    expires_in: int | None,
    refresh_token: str | None,
    scope: Any,
) -> StoredOAuthTokens:
    """The record of tokens that were issued now."""
    return StoredOAuthTokens(
        user_id=user_id,
        mcp_server_url=mcp_server_url,
        issuer=issuer,
        access_token=access_token,
        token_type=token_type,
        expires_in=expires_in,
        refresh_token=refresh_token,
        scope=scope,
    )


def _key_of(tokens: StoredOAuthTokens) -> str:
    return token_partition_key(tokens.user_id, tokens.mcp_server_url, tokens.issuer)


class TokenStore(abc.ABC):
    """Synchronous storage of token records by partition key."""

    @abc.abstractmethod
    def get(self, key: str) -> StoredOAuthTokens | None:
        """The record stored under ``key``, or none."""

    @abc.abstractmethod
    def save(self, tokens: StoredOAuthTokens) -> None:
        """Store ``tokens`` under its own partition key, replacing an earlier record."""

    @abc.abstractmethod
    def delete(self, key: str) -> None:
        """Forget the record under ``key``, if any."""


class MemoryTokenStore(TokenStore):
    """Records kept for the life of the process."""

    def __init__(self) -> None:
        self._records: dict[str, StoredOAuthTokens] = {}
        self._lock = threading.Lock()

    def get(self, key: str) -> StoredOAuthTokens | None:
        with self._lock:
            return self._records.get(key)

    def save(self, tokens: StoredOAuthTokens) -> None:
        key = _key_of(tokens)
        with self._lock:
            self._records[key] = tokens

    def delete(self, key: str) -> None:
        with self._lock:
            self._records.pop(key, None)


class UnsafeTokenFileError(OSError):
    """What stands at a token store's path (or its lock's) is not a file the store may trust."""


class CorruptTokenFileError(ValueError):
    """The token file cannot be read as a document of records.

    The message names the path, where the file is broken and how, and never
    any of the file's contents: those are tokens.
    """


class TokenRecordRefusedError(ValueError):
    """A record that the file store will not write; the file stays as it was."""


# The largest token file the store reads: far above any real set of records,
# and a bound on what a planted file can make the process hold. A write never
# takes the file past it, so no answer of a server can lock the store's other
# users out.
_MAX_STORE_BYTES = 16 * 1024 * 1024
# The largest record, as JSON: a real token set takes a few kilobytes.
_MAX_RECORD_BYTES = 64 * 1024
# How long one write may wait for its turn, across this process's other
# writers and every other process's; a writer holds the lock for one read and
# one replace.
_LOCK_WAIT_SECONDS = 10.0
_LOCK_SUFFIX = ".lock"
_QUEUE_SUFFIX = ".queue"

# Never follow a link at the path itself, never block on a pipe or a device
# there, never make a terminal the process's own.
_SAFE_OPEN = os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


def _open_trusted(path: str, flags: int, what: str, mode: int = 0o600) -> int:
    """A descriptor of the regular, owner-only file of this user at ``path``.

    FileNotFoundError when nothing is there. The checks run on the opened
    file itself (fstat), so a name swapped after them changes nothing that
    is read.
    """
    try:
        descriptor = os.open(path, flags | _SAFE_OPEN, mode)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise UnsafeTokenFileError(f"{what} {path!r} is a symbolic link; refusing to use it") from None
        if error.errno in (errno.ENXIO, errno.EISDIR):
            raise UnsafeTokenFileError(f"{what} {path!r} is not a regular file; refusing to use it") from None
        raise
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise UnsafeTokenFileError(f"{what} {path!r} is not a regular file; refusing to use it")
        if status.st_uid != os.geteuid():
            raise UnsafeTokenFileError(
                f"{what} {path!r} belongs to user {status.st_uid}, not to this process's user {os.geteuid()}; "
                "refusing to use it"
            )
        if status.st_mode & 0o077:
            raise UnsafeTokenFileError(
                f"{what} {path!r} is open to its group or others (mode {stat.S_IMODE(status.st_mode):04o}); "
                "refusing to use it until only its owner may read and write it"
            )
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def _too_large(path: str) -> UnsafeTokenFileError:
    return UnsafeTokenFileError(
        f"Token store {path!r} is larger than {_MAX_STORE_BYTES} bytes; refusing to read it: "
        "remove the file (its records are lost) to use the store again"
    )


def _read_bounded(descriptor: int, path: str) -> bytes:
    if os.fstat(descriptor).st_size > _MAX_STORE_BYTES:
        raise _too_large(path)
    chunks: list[bytes] = []
    remaining = _MAX_STORE_BYTES + 1
    while remaining > 0:
        chunk = os.read(descriptor, min(remaining, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        remaining -= len(chunk)
    if remaining <= 0:
        # It grew past the bound after the check.
        raise _too_large(path)
    return b"".join(chunks)


def _parse_document(data: bytes, path: str) -> dict[str, dict[str, Any]]:
    """The document in ``data``.

    The decoders' own errors hold the text they failed on, and every stored
    token with it: the store's own error is raised once their handlers have
    ended, so that none of them is chained to it as a cause or as a context.
    """
    try:
        document = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        fault = f"is not UTF-8 text: {error.reason} at byte {error.start}"
    except json.JSONDecodeError as error:
        fault = f"is not JSON: {error.msg}: line {error.lineno} column {error.colno} (char {error.pos})"
    except RecursionError:
        fault = "nests its JSON too deeply to be read"
    except ValueError:
        # What remains is the interpreter's limit on an integer's digits.
        fault = "holds a JSON number too long to be read"
    else:
        if isinstance(document, dict) and all(isinstance(entry, dict) for entry in document.values()):
            return document
        fault = "does not hold a JSON object of records"
    raise CorruptTokenFileError(f"Token store {path!r} {fault}; remove the file to use the store again")


_RECORD_FIELDS = frozenset(each.name for each in dataclasses.fields(StoredOAuthTokens))
_REQUIRED_FIELDS = frozenset(
    each.name for each in dataclasses.fields(StoredOAuthTokens)
    if each.default is dataclasses.MISSING and each.default_factory is dataclasses.MISSING
)


def _record_from_entry(entry: dict[str, Any], path: str) -> StoredOAuthTokens:
    # The names of a broken record's unknown fields are the file's contents
    # too: only the store's own field names are given.
    missing = sorted(_REQUIRED_FIELDS - entry.keys())
    unknown = len(entry.keys() - _RECORD_FIELDS)
    if missing or unknown:
        raise CorruptTokenFileError(
            f"Token store {path!r} holds a malformed record: "
            f"{len(missing)} missing field(s) {missing}, {unknown} unknown field(s)"
        )
    return StoredOAuthTokens(**entry)


def _encode_record(tokens: StoredOAuthTokens, path: str) -> dict[str, Any]:
    """``tokens`` as a document entry, refused when its JSON is over the record bound."""
    entry = asdict(tokens)
    # ASCII escapes carry any text, a lone surrogate included, and leave
    # nothing for a later encoding to fail on; a reader of the older files
    # (UTF-8) reads these as well.
    size = len(json.dumps(entry))
    if size > _MAX_RECORD_BYTES:
        largest = max(entry, key=lambda name: len(json.dumps(entry[name])))
        raise TokenRecordRefusedError(
            f"Token record is {size} bytes as JSON, more than the {_MAX_RECORD_BYTES} bytes the store takes "
            f"for one record (its largest field is {largest!r}); not saved to {path!r}"
        )
    return entry


def _encode_document(document: dict[str, dict[str, Any]], path: str) -> bytes:
    data = json.dumps(document).encode("ascii")
    if len(data) > _MAX_STORE_BYTES:
        raise TokenRecordRefusedError(
            f"Token store {path!r} would grow to {len(data)} bytes with this record, past the "
            f"{_MAX_STORE_BYTES} bytes it reads; not saved (the file is unchanged)"
        )
    return data


# A temporary copy of the file at "<folder>/<base>" is "<folder>/.<base>.<8 random>.tmp",
# as tempfile.mkstemp names it from this prefix and suffix.
_COPY_SUFFIX = ".tmp"


def _copy_prefix(base: str) -> str:
    return f".{base}."


def _leftover_copy_pattern(base: str) -> re.Pattern[str]:
    return re.compile(rf"{re.escape(_copy_prefix(base))}[a-z0-9_]{{8}}{re.escape(_COPY_SUFFIX)}")


def _remove_leftover_copies(path: str) -> None:
    """Removes the temporary copies that writers killed mid-write left beside ``path``.

    Only a writer that holds the lock writes a copy, so while the caller holds
    it any copy there is a leftover: owner-only, and full of tokens. Only
    regular files of this user with the store's own pattern of names are
    removed; this is housekeeping, and a failure of it stops no write.
    """
    directory, base = os.path.split(os.path.abspath(path))
    pattern = _leftover_copy_pattern(base)
    with contextlib.suppress(OSError), os.scandir(directory) as entries:
        for entry in entries:
            if not pattern.fullmatch(entry.name):
                continue
            with contextlib.suppress(OSError):
                status = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(status.st_mode) and status.st_uid == os.geteuid():
                    os.unlink(entry.path)


def _write_owner_only(path: str, data: bytes, still_locked: Callable[[], bool]) -> bool:
    """Replaces the file at ``path`` with ``data``; false, with nothing written, once the lock is lost."""
    # A new sibling of a name no one can foresee, created exclusively (a
    # planted file, link or pipe of any name is never opened) with the owner's
    # permissions only, and removed again whenever the write does not finish.
    absolute = os.path.abspath(path)
    descriptor, temporary = tempfile.mkstemp(
        prefix=_copy_prefix(os.path.basename(absolute)), suffix=_COPY_SUFFIX, dir=os.path.dirname(absolute)
    )
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view):]
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        # As late as can be: a lock file removed while it was held leaves
        # this writer without the exclusion the read-modify-replace needs.
        if not still_locked():
            # (A writer under the new lock may have removed the copy already.)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
            return False
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    directory = os.open(os.path.dirname(absolute), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    except OSError:
        # Some file systems cannot sync a directory; the rename stands.
        pass
    finally:
        os.close(directory)
    return True


def _is_at(descriptor: int, path: str) -> bool:
    """True while ``path`` names the very file open at ``descriptor``."""
    try:
        named = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(descriptor)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


@dataclass(eq=False)
class _HeldLock:
    """The cross-process lock of one token file, as a writer holds it."""

    descriptor: int
    path: str

    def still_at_path(self) -> bool:
        return _is_at(self.descriptor, self.path)


@dataclass(eq=False)
class _Attempt:
    """One helper thread's taking of a file's cross-process lock."""

    done: threading.Event = field(default_factory=threading.Event)
    held: _HeldLock | None = None
    error: BaseException | None = None
    # Whether a caller still waits for it; one that is no longer waited
    # for releases the lock as soon as it has it.
    claimed: bool = True


class _FileLock:
    """This process's side of the lock of one token file.

    A caller first waits its turn among this process's threads, in the order
    they came (a queue of events; a plain lock lets any waiter in), then for
    the cross-process lock: a blocking ``flock`` on ``<path>.lock``, entered
    through a blocking ``flock`` on ``<path>.queue``. The queue keeps a writer
    that has just released the lock from taking it again ahead of the one
    already waiting for it (the kernel hands a released lock to its waiters
    in turn, but a newcomer may take it first): of all the writers, only the
    one at the head of the queue waits at the lock, so each takes its turn.
    Polling with a non-blocking lock loses that race again and again under
    contention.

    A blocking ``flock`` has no timeout, and a signal to interrupt it would
    take the process's alarm (and only reach the main thread), so a helper
    thread takes it while the caller waits on an event until the call's
    deadline. A caller that gives up leaves the helper waiting: the next
    caller adopts it instead of starting another (there is at most one per
    file), and a helper done with no one waiting releases the lock at once.

    Every descriptor the lock has open is tracked, opened and closed under
    ``_guard``, so that a child forked meanwhile can close its copies: a
    ``flock`` belongs to the open file, which the child shares, and would
    otherwise be held for as long as the child lives.
    """

    def __init__(self) -> None:
        self._reset()

    def _reset(self) -> None:
        self._guard = threading.Lock()
        self._owned = False
        self._turns: collections.deque[threading.Event] = collections.deque()
        self._descriptors: set[int] = set()
        self._pending: _Attempt | None = None

    # --- this process's threads, one after the other, in the order they came

    def _enter(self, deadline: float) -> bool:
        with self._guard:
            if not self._owned:
                self._owned = True
                return True
            turn = threading.Event()
            self._turns.append(turn)
        try:
            turn.wait(max(0.0, deadline - time.monotonic()))
        except BaseException:
            if self._settle_turn(turn):
                self._leave()
            raise
        return self._settle_turn(turn)

    def _settle_turn(self, turn: threading.Event) -> bool:
        with self._guard:
            # A turn handed over just as the wait ended is this caller's.
            if turn.is_set():
                return True
            self._turns.remove(turn)
            return False

    def _leave(self) -> None:
        with self._guard:
            if self._turns:
                # Ownership passes straight to the next in line.
                self._turns.popleft().set()
            else:
                self._owned = False

    # --- the cross-process lock

    def _open(self, path: str) -> int:
        with self._guard:
            descriptor = _open_trusted(path, os.O_RDWR | os.O_CREAT, "Token store lock")
            self._descriptors.add(descriptor)
        return descriptor

    def _close(self, descriptor: int) -> None:
        # Closing the descriptor releases its lock.
        with self._guard:
            self._descriptors.discard(descriptor)
            os.close(descriptor)

    def _take_blocking(self, attempt: _Attempt, store_path: str) -> _HeldLock | None:
        lock_path = store_path + _LOCK_SUFFIX
        queue = self._open(store_path + _QUEUE_SUFFIX)
        try:
            fcntl.flock(queue, fcntl.LOCK_EX)
            while attempt.claimed:
                lock = self._open(lock_path)
                kept = False
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    kept = _is_at(lock, lock_path)
                finally:
                    if not kept:
                        self._close(lock)
                if kept:
                    return _HeldLock(lock, lock_path)
                # The file was removed (or replaced) while this waited: its
                # lock excludes no one who opens the path now.
            return None
        finally:
            # The next in the queue goes on to wait at the lock.
            self._close(queue)

    def _helper(self, attempt: _Attempt, store_path: str) -> None:
        try:
            held = self._take_blocking(attempt, store_path)
        except BaseException as error:
            held, attempt.error = None, error
        with self._guard:
            waited_for = attempt.claimed
            if not waited_for:
                self._pending = None
            attempt.held = held
            attempt.done.set()
        if held is not None and not waited_for:
            self._close(held.descriptor)

    def _take(self, store_path: str, deadline: float) -> _HeldLock | None:
        while True:
            attempt = self._attempt(store_path)
            try:
                attempt.done.wait(max(0.0, deadline - time.monotonic()))
            except BaseException:
                if self._settle_attempt(attempt) and attempt.held is not None:
                    self._close(attempt.held.descriptor)
                raise
            if not self._settle_attempt(attempt):
                return None
            if attempt.error is not None:
                raise attempt.error
            if attempt.held is not None:
                return attempt.held
            # Its helper gave up for a caller that stopped waiting, just as
            # this one adopted it.

    def _attempt(self, store_path: str) -> _Attempt:
        """The helper's attempt still under way, adopted, or a new one."""
        with self._guard:
            if self._pending is not None:
                self._pending.claimed = True
                return self._pending
            attempt = self._pending = _Attempt()
        try:
            threading.Thread(target=self._helper, args=(attempt, store_path),
                             name="token store lock", daemon=True).start()
        except BaseException:
            with self._guard:
                self._pending = None
            raise
        return attempt

    def _settle_attempt(self, attempt: _Attempt) -> bool:
        """Whether ``attempt`` is done; one that is not is no longer waited for."""
        with self._guard:
            if attempt.done.is_set():
                self._pending = None
                return True
            attempt.claimed = False
            return False

    @contextlib.contextmanager
    def holding(self, store_path: str, wait_seconds: float, deadline: float) -> Iterator[_HeldLock]:
        """Holds the lock of the store at ``store_path``; TimeoutError once ``deadline`` passes."""
        if not self._enter(deadline):
            raise _timed_out(store_path, wait_seconds)
        try:
            held = self._take(store_path, deadline)
            if held is None:
                raise _timed_out(store_path, wait_seconds)
            try:
                yield held
            finally:
                self._close(held.descriptor)
        finally:
            self._leave()

    # --- fork

    def _before_fork(self) -> bool:
        # Held only across a system call; the bound is for a fork from a
        # signal handler that interrupted this very thread there.
        return self._guard.acquire(timeout=1.0)

    def _after_fork_in_parent(self, acquired: bool) -> None:
        if acquired:
            self._guard.release()

    def _after_fork_in_child(self) -> None:
        # The threads that held or awaited these live on only in the parent.
        for descriptor in self._descriptors:
            with contextlib.suppress(OSError):
                os.close(descriptor)
        self._reset()


def _timed_out(store_path: str, wait_seconds: float) -> TimeoutError:
    return TimeoutError(
        f"Token store {store_path!r}: another writer has held {store_path + _LOCK_SUFFIX!r} "
        f"for over {wait_seconds:g} seconds"
    )


# One lock per token file in this process, shared by every store of that file
# (each manager of a server builds its own store): a write reads, changes and
# replaces the whole document, so two writers at once would lose a record.
_FILE_LOCKS: dict[tuple[str, str], _FileLock] = {}
_FILE_LOCKS_GUARD = threading.Lock()
_FORK_HELD: list[tuple[_FileLock, bool]] = []


def _lock_of_file(path: str) -> _FileLock:
    absolute = os.path.abspath(path)
    key = (os.path.realpath(os.path.dirname(absolute)), os.path.basename(absolute))
    with _FILE_LOCKS_GUARD:
        return _FILE_LOCKS.setdefault(key, _FileLock())


def _before_fork() -> None:
    _FORK_HELD[:] = [(lock, lock._before_fork()) for lock in list(_FILE_LOCKS.values())]


def _after_fork_in_parent() -> None:
    for lock, acquired in _FORK_HELD:
        lock._after_fork_in_parent(acquired)
    _FORK_HELD.clear()


def _after_fork_in_child() -> None:
    global _FILE_LOCKS_GUARD
    _FILE_LOCKS_GUARD = threading.Lock()
    _FORK_HELD.clear()
    for lock in _FILE_LOCKS.values():
        lock._after_fork_in_child()


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                    after_in_child=_after_fork_in_child)


class FileTokenStore(TokenStore):
    """Records kept in one owner-only JSON file."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._path = os.fspath(path)
        self._lock = _lock_of_file(self._path)

    @property
    def path(self) -> str:
        return self._path

    def _read(self) -> dict[str, dict[str, Any]]:
        try:
            descriptor = _open_trusted(self._path, os.O_RDONLY, "Token store")
        except FileNotFoundError:
            return {}
        try:
            data = _read_bounded(descriptor, self._path)
        finally:
            os.close(descriptor)
        return _parse_document(data, self._path)

    def _rewrite(self, change: Callable[[dict[str, dict[str, Any]]], bool]) -> None:
        """Applies ``change`` to the document under the lock, and writes the result if it says so."""
        wait_seconds = _LOCK_WAIT_SECONDS
        deadline = time.monotonic() + wait_seconds
        while True:
            with self._lock.holding(self._path, wait_seconds, deadline) as held:
                _remove_leftover_copies(self._path)
                document = self._read()
                if not change(document):
                    return
                if _write_owner_only(self._path, _encode_document(document, self._path), held.still_at_path):
                    return
            # The lock file went while this call held it, and another writer
            # may have written since: start again from what is there now.

    def get(self, key: str) -> StoredOAuthTokens | None:
        # A reader takes no lock: every write replaces the file whole, by
        # rename, so a read sees one whole document or the next.
        entry = self._read().get(key)
        if entry is None:
            return None
        return _record_from_entry(entry, self._path)

    def save(self, tokens: StoredOAuthTokens) -> None:
        key = _key_of(tokens)
        entry = _encode_record(tokens, self._path)

        def change(document: dict[str, dict[str, Any]]) -> bool:
            document[key] = entry
            return True

        self._rewrite(change)

    def delete(self, key: str) -> None:
        # Nothing to forget needs no lock (nor a lock file).
        if key not in self._read():
            return
        self._rewrite(lambda document: document.pop(key, None) is not None)


def make_token_store(config: McpClientConfig) -> TokenStore:
    """The store that ``config`` names: a file store at ``auth.token.store_path``, else memory."""
    path = config.auth.token.store_path
    if path:
        return FileTokenStore(path)
    return MemoryTokenStore()
