"""The MCP client's token store: one token record per partition.

A partition is a (user, MCP server, issuer) triple. The file store keeps its
records in one JSON document readable by its owner only, replaced whole on
each write through a synced temporary sibling and an atomic rename.
"""

from __future__ import annotations

import abc
import contextlib
import json
import os
import tempfile
import threading
import time
from dataclasses import asdict, dataclass, field
from typing import Any

from quorbin_runtime.mcp_client.config import McpClientConfig

__all__ = [
    "FileTokenStore",
    "MemoryTokenStore",
    "StoredOAuthTokens",
    "TokenStore",
    "make_token_store",
    "stored_from_oauth_response",
    "token_partition_key",
]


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

    def is_expired(self, *, lead_seconds: float = 0.0) -> bool:
        """True once the access token has expired or expires within ``lead_seconds``.

        A token without a lifetime never expires by itself.
        """
        if self.expires_in is None:
            return False
        return time.time() + lead_seconds >= self.obtained_at + self.expires_in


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


# One lock per token file in this process, shared by every store of that file
# (each manager of a server builds its own store): a write reads, changes and
# replaces the whole document, so two writers at once would lose a record.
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
            with open(self._path, encoding="utf-8") as handle:
                document = json.load(handle)
        except FileNotFoundError:
            return {}
        if not isinstance(document, dict) or not all(isinstance(entry, dict) for entry in document.values()):
            raise ValueError(f"Token store {self._path!r} does not hold a JSON object of records")
        return document

    def get(self, key: str) -> StoredOAuthTokens | None:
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
        with self._lock:
            document = self._read()
            document[key] = asdict(tokens)
            _write_owner_only(self._path, json.dumps(document, ensure_ascii=False).encode("utf-8"))

    def delete(self, key: str) -> None:
        with self._lock:
            document = self._read()
            if document.pop(key, None) is None:
                return
            _write_owner_only(self._path, json.dumps(document, ensure_ascii=False).encode("utf-8"))


def make_token_store(config: McpClientConfig) -> TokenStore:
    """The store that ``config`` names: a file store at ``auth.token.store_path``, else memory."""
    path = config.auth.token.store_path
    if path:
        return FileTokenStore(path)
    return MemoryTokenStore()
