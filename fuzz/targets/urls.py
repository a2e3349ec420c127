"""URL reduction for logs and the host checks, against the rules written in Python."""

import ipaddress
import urllib.parse

import atheris
from common import blocked_literal, instrument, run

from quorbin_runtime import egress_safety as egress

instrument(urllib.parse, ipaddress)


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
            # The path is kept as written and may hold the same text, so
            # the credentials are looked for ahead of it.
            ahead = reduced[: len(reduced) - len(given.path)] if reduced.endswith(given.path) else reduced
            assert f"{given.username}:{given.password}@" not in ahead, reduced
    host = text if fdp.ConsumeBool() else ".".join(str(fdp.ConsumeIntInRange(0, 300)) for _ in range(4))
    assert egress._is_blocked_ip_literal(host) is blocked_literal(host), host


if __name__ == "__main__":
    run(test_one_input)
