"""The egress check of any URL against its rules written in Python: the same
refusal, the same host and port handed to the resolver, and the name httpx
would connect to, trailing dots included."""

import asyncio
import ipaddress
import socket
import urllib.parse

import atheris
import httpx
import idna
from common import blocked, blocked_literal, instrument, run

from quorbin_runtime import egress_safety as egress

instrument(urllib.parse)
LOOP = asyncio.new_event_loop()
asyncio.set_event_loop(LOOP)
# What the resolver stand-in may answer: public, 6to4 around public and
# blocked IPv4 addresses, and a blocked one.
ANSWERS = [["93.184.216.34"], ["2002:5db8:d822::1"], ["2002:7f00:1::"], ["93.184.216.34", "2002:a9fe:a9fe::"],
           ["::ffff:10.0.0.1"]]
BLOCKED_NAMES = {"localhost", "metadata", "metadata.google.internal"}
PIECES = ["http://", "https://", "HTTP://", "hTTps://", "ftp://", "//", "user:pw@", "[", "]", "::1", ":", "%25",
          "127.0.0.1", "100.64.0.1", "example.com", "LOCALHOST", ".", "..", "/", "?", "#", ":443", ":0", ":65536",
          ":08", " ", "\t", "\u0130", "xn--", "@", "metadata", "0x7f.1", "10.0.0.1%eth0",
          "fa\u00df", "\u03c2", "\u200d", "\u200c", "\u094d", "\u0915", "\u3002", "\uff0e", "\uff61", "\u00ad", "_",
          "2002:7f00:1::", "2002:a9fe:a9fe::1", "2002:808:808::"]
BLOCKED_TARGET = ("SsrfBlockedError", "url host resolves to a blocked network target")


def by_name(host: str) -> object:
    if host in BLOCKED_NAMES:
        return ("SsrfBlockedError", "url host is blocked by outbound security policy")
    if blocked_literal(host):
        return BLOCKED_TARGET
    return None


def dialled(host: str) -> str:
    """The name httpx connects to for a trimmed, lower-cased host with its
    trailing dots."""
    if host.isascii() or ":" in host:
        return host
    return idna.encode(host).decode("ascii")


def reference(url: str, answer: list[str], resolved: list[tuple[object, object]]) -> object:
    """What the check decides, as (error type, message) or None."""
    try:
        parts = urllib.parse.urlsplit(url)
        lowered = (parts.hostname or "").strip().lower()
        host = lowered.rstrip(".")
        if not host:
            return ("SsrfBlockedError", "url host is missing")
        if refusal := by_name(host):
            return refusal
        try:
            name = dialled(lowered)
        except idna.IDNAError:
            return ("SsrfBlockedError", "url host is not a valid IDNA host name")
        if refusal := by_name(name.rstrip(".")):
            return refusal
        port = parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError as error:
        return ("ValueError", str(error))
    resolved.append((name, port))
    if any(blocked(ipaddress.ip_address(address)) for address in answer):
        return BLOCKED_TARGET
    return None


def httpx_host(url: str) -> str | None:
    """The name httpx connects to for `url`; None where it would connect to none."""
    try:
        host = httpx.URL(url).raw_host.decode("ascii")
    except (httpx.InvalidURL, ValueError, UnicodeError):
        return None
    return host or None


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    answer = fdp.PickValueInList(ANSWERS)
    if fdp.ConsumeBool():
        url = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 80))
    else:
        url = "".join(fdp.PickValueInList(PIECES) if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(3)
                      for _ in range(fdp.ConsumeIntInRange(1, 8)))
    seen: list[tuple[object, object]] = []

    async def getaddrinfo(host: object, port: object, **kwargs: object) -> object:
        seen.append((host, port))
        return [(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_STREAM, 6, "", (a, port))
                for a in answer]

    LOOP.getaddrinfo = getaddrinfo  # type: ignore[method-assign]
    try:
        LOOP.run_until_complete(egress.assert_safe_destination(url))
        outcome = None
    except (egress.SsrfBlockedError, ValueError) as error:
        outcome = (type(error).__name__, str(error))
    expected_seen: list[tuple[object, object]] = []
    expected = reference(url, answer, expected_seen)
    assert outcome == expected, (url, outcome, expected)
    assert [(h, int(p)) for h, p in seen] == expected_seen, (url, seen, expected_seen)  # type: ignore[call-overload]
    # A host that is not ASCII is resolved as the name httpx dials, wherever
    # httpx takes the URL at all; an ASCII host, which httpx reads by rules
    # of its own, at least with the same trailing dots where it reads the
    # same name.
    if seen:
        dialled_by_httpx = httpx_host(url)
        if dialled_by_httpx is not None:
            if not urllib.parse.urlsplit(url).hostname.isascii():  # type: ignore[union-attr]
                assert seen[0][0] == dialled_by_httpx, (url, seen, dialled_by_httpx)
            elif str(seen[0][0]).rstrip(".") == dialled_by_httpx.rstrip("."):
                assert seen[0][0] == dialled_by_httpx, (url, seen, dialled_by_httpx)


if __name__ == "__main__":
    run(test_one_input)
