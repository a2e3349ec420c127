"""The egress check of any URL against its rules written in Python: the same
refusal, and the same host and port handed to the resolver."""

import asyncio
import ipaddress
import socket
import urllib.parse

import atheris
from common import instrument, run

from quorbin_runtime import egress_safety as egress

instrument(urllib.parse)
LOOP = asyncio.new_event_loop()
asyncio.set_event_loop(LOOP)
ANSWER = [(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("93.184.216.34", 443))]
BLOCKED_NAMES = {"localhost", "metadata", "metadata.google.internal"}
CHECKS = ("is_loopback", "is_private", "is_link_local", "is_multicast", "is_reserved", "is_unspecified")
SHARED = ipaddress.ip_network("100.64.0.0/10")
PIECES = ["http://", "https://", "HTTP://", "hTTps://", "ftp://", "//", "user:pw@", "[", "]", "::1", ":", "%25",
          "127.0.0.1", "100.64.0.1", "example.com", "LOCALHOST", ".", "..", "/", "?", "#", ":443", ":0", ":65536",
          ":08", " ", "\t", "\u0130", "xn--", "@", "metadata", "0x7f.1", "10.0.0.1%eth0"]


def blocked(address: object) -> bool:
    address = getattr(address, "ipv4_mapped", None) or address
    return (any(getattr(address, check) for check in CHECKS) or address in SHARED
            or str(address) in ("169.254.169.254", "fd00:ec2::254"))


def reference(url: str, resolved: list[tuple[object, object]]) -> object:
    """What the check decides, as (error type, message) or None."""
    try:
        parts = urllib.parse.urlsplit(url)
        host = (parts.hostname or "").strip().lower().rstrip(".")
        if not host:
            return ("SsrfBlockedError", "url host is missing")
        if host in BLOCKED_NAMES:
            return ("SsrfBlockedError", "url host is blocked by outbound security policy")
        try:
            if blocked(ipaddress.ip_address(host)):
                return ("SsrfBlockedError", "url host resolves to a blocked network target")
        except ValueError:
            pass
        port = parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError as error:
        return ("ValueError", str(error))
    resolved.append((host, port))
    return None


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        url = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 80))
    else:
        url = "".join(fdp.PickValueInList(PIECES) if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(3)
                      for _ in range(fdp.ConsumeIntInRange(1, 8)))
    seen: list[tuple[object, object]] = []

    async def getaddrinfo(host: object, port: object, **kwargs: object) -> object:
        seen.append((host, port))
        return ANSWER

    LOOP.getaddrinfo = getaddrinfo  # type: ignore[method-assign]
    try:
        LOOP.run_until_complete(egress.assert_safe_destination(url))
        outcome = None
    except (egress.SsrfBlockedError, ValueError) as error:
        outcome = (type(error).__name__, str(error))
    expected_seen: list[tuple[object, object]] = []
    expected = reference(url, expected_seen)
    assert outcome == expected, (url, outcome, expected)
    assert [(h, int(p)) for h, p in seen] == expected_seen, (url, seen, expected_seen)  # type: ignore[call-overload]


if __name__ == "__main__":
    run(test_one_input)
