"""URL reduction for logs and the host checks, against the rules written in Python."""

import ipaddress
import urllib.parse

import atheris
from common import instrument, run

from quorbin_runtime import egress_safety as egress

instrument(urllib.parse, ipaddress)
CHECKS = ("is_loopback", "is_private", "is_link_local", "is_multicast", "is_reserved", "is_unspecified")
SHARED = ipaddress.ip_network("100.64.0.0/10")


def blocked_literal(host: str) -> bool:
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    address = getattr(address, "ipv4_mapped", None) or address
    return (any(getattr(address, check) for check in CHECKS) or address in SHARED
            or str(address) in ("169.254.169.254", "fd00:ec2::254"))


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    text = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 120))
    reduced = egress.sanitize_url_for_log(text)
    assert isinstance(reduced, str)
    if reduced != "<invalid-url>":
        # The reduction is for reading, not always parseable again (a path
        # that starts with "//" reads back as a host), so it is checked as text.
        assert "?" not in reduced and "#" not in reduced, reduced
        given = urllib.parse.urlsplit(text)
        if given.password:
            assert f"{given.username}:{given.password}@" not in reduced, reduced
    host = text if fdp.ConsumeBool() else ".".join(str(fdp.ConsumeIntInRange(0, 300)) for _ in range(4))
    assert egress._is_blocked_ip_literal(host) is blocked_literal(host), host


if __name__ == "__main__":
    run(test_one_input)
