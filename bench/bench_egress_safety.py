"""The egress check beside a plain-Python implementation of the same rules.

Both run on one event loop whose resolver answers at once, so the figure is
the check's own cost: URL splitting, the name, literal and allowlist rules,
and the classification of every resolved address.
"""

from __future__ import annotations

import asyncio
import ipaddress
import os
import re
import socket
import time
from urllib.parse import urlsplit, urlunsplit

from quorbin_runtime import egress_safety

BLOCKED = frozenset({"localhost", "metadata", "metadata.google.internal"})


class Refused(ValueError):
    pass


def py_allowed_hosts() -> frozenset[str]:
    raw = os.environ.get("QB_REST_ALLOWED_HOSTS", "")
    if not raw.strip():
        return frozenset()
    return frozenset(p.strip().lower().rstrip(".") for p in re.split(r"[\s,]+", raw) if p.strip())


def py_is_blocked_ip(ip) -> bool:
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    if ip.is_loopback or ip.is_private or ip.is_link_local or ip.is_multicast or ip.is_reserved or ip.is_unspecified:
        return True
    return str(ip) in ("169.254.169.254", "fd00:ec2::254")


def py_is_blocked_literal(host: str) -> bool:
    try:
        return py_is_blocked_ip(ipaddress.ip_address(host))
    except ValueError:
        return False


async def py_assert_safe_destination(url: str) -> None:
    parts = urlsplit(url)
    host = (parts.hostname or "").strip().lower().rstrip(".")
    if not host:
        raise Refused("url host is missing")
    if host in BLOCKED:
        raise Refused("url host is blocked by outbound security policy")
    if py_is_blocked_literal(host):
        raise Refused("url host resolves to a blocked network target")
    allowed = py_allowed_hosts()
    if allowed and host not in allowed:
        raise Refused("url host is not on the egress allowlist")
    port = parts.port or (443 if parts.scheme == "https" else 80)
    infos = await asyncio.get_running_loop().getaddrinfo(host, port, type=socket.SOCK_STREAM)
    if not infos:
        raise Refused(f"url host could not be resolved: {host}")
    for info in infos:
        if py_is_blocked_ip(ipaddress.ip_address(info[4][0])):
            raise Refused("url host resolves to a blocked network target")


def py_sanitize(raw_url: str) -> str:
    try:
        parts = urlsplit(raw_url)
        host = parts.hostname or ""
        if ":" in host and not host.startswith("["):
            host = f"[{host}]"
        netloc = host if parts.port is None else f"{host}:{parts.port}"
        return urlunsplit((parts.scheme, netloc, parts.path, "", ""))
    except Exception:
        return "<invalid-url>"


ANSWER = [(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("93.184.216.34", 443)),
          (socket.AF_INET6, socket.SOCK_STREAM, 6, "", ("2606:2800:220:1::1", 443, 0, 0))]


async def instant_resolver(host, port, **kwargs):
    return ANSWER


def measure_check(check, count: int) -> float:
    async def run() -> float:
        asyncio.get_running_loop().getaddrinfo = instant_resolver
        start = time.perf_counter()
        for _ in range(count):
            await check("https://api.example.com/v1/items?page=2")
            try:
                await check("http://LOCALHOST./admin")
            except ValueError:
                pass
        return time.perf_counter() - start

    return min(asyncio.run(run()) for _ in range(3))


def measure(function, argument, count: int) -> float:
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(count):
            function(argument)
        best = min(best, time.perf_counter() - start)
    return best


def interleaved(run_ours, run_peer) -> tuple[float, float]:
    """Best of alternating rounds, so drift weighs on both sides alike."""
    ours = peer = float("inf")
    for _ in range(3):
        ours, peer = min(ours, run_ours()), min(peer, run_peer())
    return ours, peer


def report(name: str, ours: float, peer: float, count: int) -> None:
    print(f"{name:<28} ours {ours / count * 1e6:8.2f} us   plain Python {peer / count * 1e6:8.2f} us   "
          f"ratio {peer / ours:5.2f}x")


def main() -> None:
    os.environ["QB_REST_ALLOWED_HOSTS"] = "api.example.com, billing.example.com other.example"
    count = 20000
    report("assert_safe_destination", *interleaved(lambda: measure_check(egress_safety.assert_safe_destination, count),
                                                   lambda: measure_check(py_assert_safe_destination, count)), count)
    address = ipaddress.ip_address("::ffff:93.184.216.34")
    report("is_blocked_ip", *interleaved(lambda: measure(egress_safety.is_blocked_ip, address, count),
                                         lambda: measure(py_is_blocked_ip, address, count)), count)
    report("load_rest_allowed_hosts",
           *interleaved(lambda: measure(lambda _: egress_safety.load_rest_allowed_hosts(), None, count),
                        lambda: measure(lambda _: py_allowed_hosts(), None, count)), count)
    url = "https://user:pw@API.Example.com:8443/v1/items?token=x#frag"
    report("sanitize_url_for_log", *interleaved(lambda: measure(egress_safety.sanitize_url_for_log, url, count),
                                                lambda: measure(py_sanitize, url, count)), count)

if __name__ == "__main__":
    main()
