"""The MCP client's token store: one token record per partition.

A partition is a (user, MCP server, issuer) triple. The file store keeps its
records in one JSON document readable by its owner only, replaced whole on
each write through a synced temporary sibling and an atomic rename. Writers in
every process take an advisory lock on a sidecar file ("<path>.lock") across
each read-modify-replace, so that none loses another's record; and the store
reads only a regular file of its own user, private to that user and of
bounded size, never following a link planted at its path.
"""

from __future__ import annotations

import abc
import contextlib
import errno
import fcntl
import json
import math
import os
import stat
import tempfile
import threading
import time
from collections.abc import Iterator
from dataclasses import asdict, dataclass, field
from typing import Any

from quorbin_runtime.mcp_client.config import McpClientConfig

__all__ = [
    "FileTokenStore",
    "MemoryTokenStore",
    "StoredOAuthTokens",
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


def _write_owner_only(path: str, data: bytes) -> None:
    # A new sibling of a name no one can foresee, created exclusively (a
    # planted file, link or pipe of any name is never opened) with the owner's
    # permissions only, and removed again whenever the write does not finish.
    absolute = os.path.abspath(path)
    descriptor, temporary = tempfile.mkstemp(
        prefix=f".{os.path.basename(absolute)}.", suffix=".tmp", dir=os.path.dirname(absolute)
    )
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view):]
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    except OSError:
        # Some file systems cannot sync a directory; the rename stands.
        pass
    finally:
        os.close(directory)


class UnsafeTokenFileError(OSError):
    """What stands at a token store's path (or its lock's) is not a file the store may trust."""


# The largest token file the store reads: far above any real set of records,
# and a bound on what a planted file can make the process hold.
_MAX_STORE_BYTES = 16 * 1024 * 1024
# How long a write waits for another process to release the file's lock
# before it gives up; a writer holds it for one read and one replace.
_LOCK_WAIT_SECONDS = 10.0
_LOCK_SUFFIX = ".lock"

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


def _read_bounded(descriptor: int, path: str) -> bytes:
    if os.fstat(descriptor).st_size > _MAX_STORE_BYTES:
        raise UnsafeTokenFileError(f"Token store {path!r} is larger than {_MAX_STORE_BYTES} bytes; refusing to read it")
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
        raise UnsafeTokenFileError(f"Token store {path!r} is larger than {_MAX_STORE_BYTES} bytes; refusing to read it")
    return b"".join(chunks)


@contextlib.contextmanager
def _locked_across_processes(path: str) -> Iterator[None]:
    """Holds the exclusive advisory lock of the store at ``path`` (on its sidecar lock file)."""
    lock_path = path + _LOCK_SUFFIX
    descriptor = _open_trusted(lock_path, os.O_RDWR | os.O_CREAT, "Token store lock")
    try:
        # The store's operations are synchronous and run on their caller's
        # thread, often an event loop's: the wait is bounded, so a process
        # that keeps the lock stalls its peers for seconds, never for good.
        deadline = time.monotonic() + _LOCK_WAIT_SECONDS
        pause = 0.001
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise TimeoutError(
                        f"Token store {path!r}: another process has held {lock_path!r} "
                        f"for over {_LOCK_WAIT_SECONDS:g} seconds"
                    ) from None
                time.sleep(pause)
                pause = min(pause * 2, 0.05)
        yield
    finally:
        # Closing the descriptor releases the lock.
        os.close(descriptor)


# One lock per token file in this process, shared by every store of that file
# (each manager of a server builds its own store): a write reads, changes and
# replaces the whole document, so two writers at once would lose a record.
# The advisory lock orders writers of different processes; this one orders
# this process's threads before they reach it.
_FILE_LOCKS: dict[tuple[str, str], threading.Lock] = {}
_FILE_LOCKS_GUARD = threading.Lock()


def _lock_of_file(path: str) -> threading.Lock:
    absolute = os.path.abspath(path)
    key = (os.path.realpath(os.path.dirname(absolute)), os.path.basename(absolute))
    with _FILE_LOCKS_GUARD:
        return _FILE_LOCKS.setdefault(key, threading.Lock())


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
        document = json.loads(data.decode("utf-8"))
        if not isinstance(document, dict) or not all(isinstance(entry, dict) for entry in document.values()):
            raise ValueError(f"Token store {self._path!r} does not hold a JSON object of records")
        return document

    def _replace(self, document: dict[str, dict[str, Any]]) -> None:
        _write_owner_only(self._path, json.dumps(document, ensure_ascii=False).encode("utf-8"))

    def get(self, key: str) -> StoredOAuthTokens | None:
        # A reader takes no lock: every write replaces the file whole, by rename.
        with self._lock:
            entry = self._read().get(key)
        if entry is None:
            return None
        try:
            return StoredOAuthTokens(**entry)
        except TypeError as error:
            raise ValueError(f"Token store {self._path!r} holds a malformed record") from error

    def save(self, tokens: StoredOAuthTokens) -> None:
        key = _key_of(tokens)
        with self._lock, _locked_across_processes(self._path):
            document = self._read()
            document[key] = asdict(tokens)
            self._replace(document)

    def delete(self, key: str) -> None:
        with self._lock:
            # Nothing to forget needs no lock (nor a lock file).
            if key not in self._read():
                return
            with _locked_across_processes(self._path):
                document = self._read()
                if document.pop(key, None) is None:
                    return
                self._replace(document)


def make_token_store(config: McpClientConfig) -> TokenStore:
    """The store that ``config`` names: a file store at ``auth.token.store_path``, else memory."""
    path = config.auth.token.store_path
    if path:
        return FileTokenStore(path)
    return MemoryTokenStore()
