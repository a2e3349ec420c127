"""Bearer challenges of WWW-Authenticate headers (RFC 6750, RFC 9728)."""

from __future__ import annotations

import re
from dataclasses import dataclass

__all__ = ["BearerChallenge", "parse_www_authenticate"]

# One lexical item of a challenge list: a quoted string, a token (token68
# characters included), "=" or ",". A quoted string that is never closed
# runs to the end of the header. Each character is scanned a bounded number
# of times: an unclosed quote is not rescanned from each of its characters,
# and white space is skipped once, not again before every character that
# fails to start an item.
_ITEM = re.compile(r'"((?:[^"\\]|\\.)*+)(?:"|\\?\Z)|([!#$%&\'*+\-.^_`|~0-9A-Za-z/]+)|(=+)|(,)', re.DOTALL)
_NOT_SPACE = re.compile(r"\S")
_ESCAPE = re.compile(r"\\(.)", re.DOTALL)


@dataclass(frozen=True)
class BearerChallenge:
    """The parameters of one Bearer challenge."""

    error: str | None = None
    error_description: str | None = None
    scope: tuple[str, ...] = ()
    resource_metadata: str | None = None
    realm: str | None = None

    @property
    def is_insufficient_scope(self) -> bool:
        return self.error == "insufficient_scope"


def _items(header: str) -> list[tuple[str, str]]:
    items: list[tuple[str, str]] = []
    position = 0
    end = len(header.rstrip())  # what follows is white space only
    while position < end:
        if (start := _NOT_SPACE.search(header, position)) is not None:
            position = start.start()
        match = _ITEM.match(header, position)
        if match is None:
            # Not a challenge list: skip the offending character.
            position += 1
            continue
        position = match.end()
        quoted, token, equals, comma = match.groups()
        if quoted is not None:
            items.append(("value", _ESCAPE.sub(r"\1", quoted)))
        elif token is not None:
            items.append(("token", token))
        elif equals is not None:
            items.append(("=", equals))
        elif comma is not None:
            items.append((",", comma))
    return items


def _challenges(header: str) -> list[tuple[str, dict[str, str]]]:
    challenges: list[tuple[str, dict[str, str]]] = []
    items = _items(header)
    index = 0
    while index < len(items):
        kind, text = items[index]
        if kind != "token":
            index += 1
            continue
        if index + 1 < len(items) and items[index + 1][0] == "=" and challenges:
            # name = value, a parameter of the challenge being read.
            value_index = index + 2
            if value_index < len(items) and items[value_index][0] in ("token", "value"):
                challenges[-1][1].setdefault(text.lower(), items[value_index][1])
                index = value_index + 1
            else:
                index = value_index
            continue
        challenges.append((text.lower(), {}))
        index += 1
    return challenges


def parse_www_authenticate(header: str | None) -> BearerChallenge | None:
    """The Bearer challenge of a WWW-Authenticate value, or none when it has none."""
    if not header:
        return None
    for scheme, parameters in _challenges(header):
        if scheme != "bearer":
            continue
        return BearerChallenge(
            error=parameters.get("error"),
            error_description=parameters.get("error_description"),
            scope=tuple(parameters.get("scope", "").split()),
            resource_metadata=parameters.get("resource_metadata"),
            realm=parameters.get("realm"),
        )
    return None
