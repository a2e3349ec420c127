"""The egress check beside a plain-Python implementation of the same rules.

Both run on one event loop whose resolver answers at once, so the figure is
the check's own cost: URL splitting, the name, literal and allowlist rules,
and the classification of every resolved address.
"""

from __future__ import annotations

import asyncio
import contextlib
import ipaddress
import os
import re
import socket
from functools import partial
from urllib.parse import urlsplit, urlunsplit

import idna

from _harness import Bench, faster, never_slower, run_file

from quorbin_runtime import egress_safety

TITLE = "egress safety"

BLOCKED = frozenset({"localhost", "metadata", "metadata.google.internal"})
SHARED_ADDRESS_SPACE = ipaddress.ip_network("100.64.0.0/10")


class Refused(ValueError):
    pass


def py_allowed_hosts() -> frozenset[str]:
    raw = os.environ.get("QB_REST_ALLOWED_HOSTS", "")
    if not raw.strip():
        return frozenset()
    return frozenset(p.strip().lower().rstrip(".") for p in re.split(r"[\s,]+", raw) if p.strip())


def py_own_verdict(ip) -> bool:
    if ip.is_loopback or ip.is_private or ip.is_link_local or ip.is_multicast or ip.is_reserved or ip.is_unspecified:
        return True
    if ip in SHARED_ADDRESS_SPACE:
        return True
    return str(ip) in ("169.254.169.254", "fd00:ec2::254")


def py_is_blocked_ip(ip) -> bool:
    if isinstance(ip, ipaddress.IPv6Address):
        if ip.ipv4_mapped is not None:
            return py_own_verdict(ip.ipv4_mapped)
        if ip.sixtofour is not None and py_own_verdict(ip.sixtofour):
            return True
    return py_own_verdict(ip)


def py_is_blocked_literal(host: str) -> bool:
    try:
        return py_is_blocked_ip(ipaddress.ip_address(host))
    except ValueError:
        return False


async def py_assert_safe_destination(url: str) -> None:
    parts = urlsplit(url)
    lowered = (parts.hostname or "").strip().lower()
    host = lowered.rstrip(".")
    if not host:
        raise Refused("url host is missing")
    if host in BLOCKED:
        raise Refused("url host is blocked by outbound security policy")
    if py_is_blocked_literal(host):
        raise Refused("url host resolves to a blocked network target")
    allowed = py_allowed_hosts()
    if allowed and host not in allowed:
        raise Refused("url host is not on the egress allowlist")
    # The name httpx dials, trailing dots included.
    name = lowered
    if not host.isascii() and ":" not in host:
        try:
            name = idna.encode(lowered).decode("ascii")
        except idna.IDNAError:
            raise Refused("url host is not a valid IDNA host name") from None
        if name.rstrip(".") in BLOCKED:
            raise Refused("url host is blocked by outbound security policy")
        if py_is_blocked_literal(name.rstrip(".")):
            raise Refused("url host resolves to a blocked network target")
    port = parts.port or (443 if parts.scheme == "https" else 80)
    infos = await asyncio.get_running_loop().getaddrinfo(name, port, type=socket.SOCK_STREAM)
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


@contextlib.asynccontextmanager
async def instant_resolution():
    """The running loop's resolver answers at once: what is measured is the
    check's own work."""
    loop = asyncio.get_running_loop()
    loop.getaddrinfo = instant_resolver
    try:
        yield
    finally:
        del loop.getaddrinfo


def refusal(check, url: str):
    """The check's outcome: None when allowed, else the refusal's text."""
    async def run():
        try:
            await check(url)
        except ValueError as error:
            return str(error)
        return None
    return run


def rows(bench: Bench) -> None:
    os.environ["QB_REST_ALLOWED_HOSTS"] = "api.example.com, billing.example.com other.example"
    ours = egress_safety.assert_safe_destination
    for label, url in (("allowed, resolved at once", "https://api.example.com/v1/items?page=2"),
                       ("allowed absolute name", "https://api.example.com./v1/items?page=2"),
                       ("blocked name", "http://LOCALHOST./admin"),
                       ("blocked literal", "http://10.0.0.7:8080/admin")):
        bench.compare_async(f"egress check: {label}", ours=refusal(ours, url),
                            peer=refusal(py_assert_safe_destination, url), target=faster(3),
                            around=instant_resolution)
    # Our figure here is mostly the idna package's own encoding.
    os.environ["QB_REST_ALLOWED_HOSTS"] += " b\u00fccher.example"
    url = "https://B\u00fccher.example/v1/items"
    bench.compare_async("egress check: IDNA host, allowed", ours=refusal(ours, url),
                        peer=refusal(py_assert_safe_destination, url), around=instant_resolution)
    for label, text in (("IPv4", "93.184.216.34"), ("IPv4-mapped IPv6", "::ffff:93.184.216.34"),
                        ("IPv6", "2606:2800:220:1::1"), ("6to4 IPv6", "2002:5db8:d822::1")):
        address = ipaddress.ip_address(text)
        bench.compare(f"is_blocked_ip: {label}", ours=partial(egress_safety.is_blocked_ip, address),
                      peer=partial(py_is_blocked_ip, address), target=never_slower())
    bench.compare("load_rest_allowed_hosts", ours=egress_safety.load_rest_allowed_hosts, peer=py_allowed_hosts,
                  target=never_slower())
    url = "https://user:pw@API.Example.com:8443/v1/items?token=x#frag"
    bench.compare("sanitize_url_for_log", ours=partial(egress_safety.sanitize_url_for_log, url),
                  peer=partial(py_sanitize, url), target=never_slower())


if __name__ == "__main__":
    run_file(rows)
