"""quorbin_runtime.egress_safety, and the native coroutine bridge through its coroutines."""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import ipaddress
import socket
import subprocess
import sys
import tracemalloc
import types
import urllib.parse
import warnings
import weakref

import httpx
import idna
import pytest
from loopback import JsonHandler

from quorbin_runtime import egress_safety
from quorbin_runtime.egress_safety import SsrfBlockedError, assert_safe_destination

BLOCKED_TARGET = "url host resolves to a blocked network target"


class FakeResolver:
    """Stands in for the running loop's getaddrinfo and records each call.

    `answer` is a list of address texts, an exception to raise, or a callable
    returning either.
    """

    def __init__(self, answer=None):
        self.answer = ["93.184.216.34"] if answer is None else answer
        self.calls: list[tuple] = []

    async def __call__(self, host, port, *args, **kwargs):
        self.calls.append((host, port, args, kwargs))
        await asyncio.sleep(0)
        answer = self.answer(host) if callable(self.answer) else self.answer
        if isinstance(answer, BaseException):
            raise answer
        return [(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_STREAM, 6, "", (a, port)) for a in answer]


def check(url: str, resolver: FakeResolver | None = None):
    """Runs assert_safe_destination(url) on a new loop whose resolver is faked."""

    async def main():
        if resolver is not None:
            asyncio.get_running_loop().getaddrinfo = resolver
        return await assert_safe_destination(url)

    return asyncio.run(main())


def refusal(url: str, resolver: FakeResolver):
    """The check's SsrfBlockedError for `url` (of exactly that class), or None
    when it lets the URL through."""
    try:
        assert check(url, resolver) is None
    except SsrfBlockedError as error:
        assert type(error) is SsrfBlockedError
        return error
    return None


def message_of(error: BaseException | None) -> str | None:
    return None if error is None else str(error)


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    monkeypatch.delenv("QB_REST_ALLOWED_HOSTS", raising=False)
    monkeypatch.delenv("QB_REST_TRUST_ENV", raising=False)


# --- the checks, in their order ------------------------------------------------


@pytest.mark.parametrize(
    ("url", "allowlist", "answer", "message", "resolved"),
    [
        ("http://LOCALHOST./x", None, None, "url host is blocked by outbound security policy", False),
        ("http://metadata/computeMetadata", None, None, "url host is blocked by outbound security policy", False),
        ("http://Metadata.Google.Internal../", "metadata.google.internal", None,
         "url host is blocked by outbound security policy", False),
        ("http://[::ffff:127.0.0.1]:8080/", "example.com", None, BLOCKED_TARGET, False),
        ("http://169.254.169.254/latest/meta-data", None, None, BLOCKED_TARGET, False),
        ("http://[fd00:ec2::254]/", None, None, BLOCKED_TARGET, False),
        ("http://10.1.2.3/", "10.1.2.3", None, BLOCKED_TARGET, False),
        ("/only/a/path", None, None, "url host is missing", False),
        ("http://user:pw@/", None, None, "url host is missing", False),
        ("http://.../", None, None, "url host is missing", False),
        ("https://api.example.com/v1", "API.Example.com.", ["93.184.216.34"], None, True),
        ("https://sub.api.example.com/v1", "api.example.com", None, "url host is not on the egress allowlist", False),
        ("https://8.8.8.8/", "example.com", None, "url host is not on the egress allowlist", False),
        ("https://8.8.8.8/", "example.com 8.8.8.8", ["8.8.8.8"], None, True),
        ("https://api.example.com/", "api.example.com", ["10.0.0.5"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["93.184.216.34", "192.168.1.1"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["2606:2800:220:1::1", "::1"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["::ffff:10.0.0.1"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["169.254.169.254"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["224.0.0.1"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["0.0.0.0"], BLOCKED_TARGET, True),
        ("http://100.64.0.1/", None, None, BLOCKED_TARGET, False),
        ("http://[::ffff:100.100.100.200]/", None, None, BLOCKED_TARGET, False),
        ("https://api.example.com/", None, ["93.184.216.34", "100.100.100.200"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["::ffff:100.64.0.1"], BLOCKED_TARGET, True),
        # 6to4 carries an IPv4 address in bits 16..48, and is judged by it too.
        ("http://[2002:a9fe:a9fe::1]/latest/meta-data", None, None, BLOCKED_TARGET, False),
        ("http://[2002:7f00:1::]:8080/", "2002:7f00:1::", None, BLOCKED_TARGET, False),
        ("https://api.example.com/", None, ["93.184.216.34", "2002:a00:1::1"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["2002:6464:64c8::"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["2002:808:808::1"], None, True),
        ("http://[2002:5db8:d822::1]/", None, ["2002:5db8:d822::1"], None, True),
        ("http://app.localhost/", None, ["127.0.0.1"], BLOCKED_TARGET, True),
        ("https://api.example.com/", None, ["93.184.216.34", "2606:2800:220:1::1"], None, True),
    ],
)
def test_checks_and_messages(monkeypatch, url, allowlist, answer, message, resolved):
    if allowlist is not None:
        monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", allowlist)
    resolver = FakeResolver(answer)
    refused = refusal(url, resolver)
    assert message_of(refused) == message
    assert refused is None or refused.__cause__ is None
    assert bool(resolver.calls) is resolved


def test_blocked_error_is_a_value_error():
    assert issubclass(SsrfBlockedError, ValueError)
    assert egress_safety._BLOCKED_HOSTNAMES == frozenset({"localhost", "metadata", "metadata.google.internal"})
    assert egress_safety._ALLOWED_HOSTS_ENV == "QB_REST_ALLOWED_HOSTS"
    assert egress_safety._TRUST_ENV_ENV == "QB_REST_TRUST_ENV"


@pytest.mark.parametrize(
    ("url", "port"),
    [
        ("https://example.com:0/", 443),
        ("https://example.com/", 443),
        ("HTTPS://example.com/", 443),
        ("http://example.com/", 80),
        ("ftp://example.com/", 80),
        ("http://example.com:0/", 80),
        ("https://example.com:8443/", 8443),
    ],
)
def test_resolution_host_port_and_socket_type(url, port):
    resolver = FakeResolver()
    check(url, resolver)
    assert resolver.calls == [("example.com", port, (), {"type": socket.SOCK_STREAM})]


@pytest.mark.parametrize(
    ("url", "dialled"),
    [
        ("http://Example.COM.:81/", "example.com."),
        ("http://user@Example.COM..:81/", "example.com.."),
        ("http://Example.COM.:81/caf\u00e9", "example.com."),
        ("http://example.com:81/", "example.com"),
    ],
)
def test_a_trailing_dot_is_resolved_as_httpx_dials_it(url, dialled):
    # An absolute name is looked up as it stands; without its dot the
    # resolver's search list would be tried first.
    resolver = FakeResolver()
    check(url, resolver)
    assert resolver.calls[0][:2] == (dialled, 81)
    assert httpx.URL(url).raw_host.decode("ascii") == dialled


def test_out_of_range_port_fails_with_the_splitters_error_after_the_name_checks(monkeypatch):
    with pytest.raises(ValueError) as caught:
        check("http://example.com:70000/", FakeResolver())
    assert type(caught.value) is ValueError
    with pytest.raises(SsrfBlockedError, match="blocked by outbound"):
        check("http://localhost:70000/")
    monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", "other.example")
    with pytest.raises(SsrfBlockedError, match="allowlist"):
        check("http://example.com:70000/")


def test_malformed_bracketed_host_fails_in_the_splitter():
    with pytest.raises(ValueError) as caught:
        check("http://[::1/")
    assert not isinstance(caught.value, SsrfBlockedError)


def test_resolution_error_becomes_the_cause():
    failure = socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    with pytest.raises(SsrfBlockedError) as caught:
        check("https://nowhere.example/", FakeResolver(failure))
    assert str(caught.value) == "url host could not be resolved: nowhere.example"
    assert caught.value.__cause__ is failure
    assert caught.value.__suppress_context__ is True


def test_empty_answer_has_no_cause():
    with pytest.raises(SsrfBlockedError) as caught:
        check("https://Nowhere.Example./", FakeResolver([]))
    assert str(caught.value) == "url host could not be resolved: nowhere.example"
    assert caught.value.__cause__ is None
    assert caught.value.__context__ is None


def test_unparsable_address_keeps_the_parse_error_as_context():
    with pytest.raises(SsrfBlockedError) as caught:
        check("https://api.example.com/", FakeResolver(["93.184.216.34", "not-an-ip"]))
    assert str(caught.value) == "url host resolved to an unparsable address: not-an-ip"
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__ is False
    assert type(caught.value.__context__) is ValueError
    assert "not-an-ip" in str(caught.value.__context__)


def test_other_resolver_errors_pass_unchanged():
    failure = OSError(99, "resolver broke")
    with pytest.raises(OSError) as caught:
        check("https://api.example.com/", FakeResolver(failure))
    assert caught.value is failure
    assert not isinstance(caught.value, SsrfBlockedError)


def test_resolution_uses_the_real_loop_resolver_for_literals():
    # A public literal passes every name check and is resolved by the loop itself.
    assert check("http://93.184.216.34:8080/") is None


def test_outside_a_running_loop_the_check_fails_like_asyncio():
    coroutine = assert_safe_destination("https://api.example.com/")
    with pytest.raises(RuntimeError, match="no running event loop"):
        coroutine.send(None)


# --- the name that is dialled -------------------------------------------------------


# A zone that answers the two encodings of one name differently, behind a
# resolver that encodes text as the interpreter's own does (IDNA 2003), as
# the system resolver under loop.getaddrinfo would.
SPLIT_ZONE = {
    "fass.evil.test": "93.184.216.34",  # IDNA 2003 of faß
    "xn--fa-hia.evil.test": "127.0.0.2",  # IDNA 2008 of faß
    "xn--4xa.evil.test": "93.184.216.34",  # IDNA 2003 of ς (as σ)
    "xn--3xa.evil.test": "10.0.0.3",  # IDNA 2008 of ς
    "xn--11b6i.evil.test": "93.184.216.34",  # IDNA 2003 of क्<ZWJ> (the joiner dropped)
    "xn--11b6iy14e.evil.test": "192.168.0.4",  # IDNA 2008 of क्<ZWJ>
    "example.com": "93.184.216.34",
}


def split_zone(host):
    name = host.encode("idna").decode("ascii").removesuffix(".")  # an absolute name is the zone's own
    if name in SPLIT_ZONE:
        return [SPLIT_ZONE[name]]
    return socket.gaierror(socket.EAI_NONAME, "Name or service not known")


def dialled_by_httpx(url):
    return httpx.URL(url).raw_host.decode("ascii")


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("http://fa\u00df.evil.test:8080/", BLOCKED_TARGET),
        ("http://FA\u00df.Evil.Test./", BLOCKED_TARGET),
        ("http://fa\u00df.evil.test\u3002/", BLOCKED_TARGET),
        ("https://example\u3002com\uff0e/", None),
        ("https://\u03c2.evil.test/", BLOCKED_TARGET),
        ("https://\u0915\u094d\u200d.evil.test/", BLOCKED_TARGET),
        ("https://fass.evil.test/", None),
        ("https://example\u3002com/", None),
    ],
)
def test_the_name_resolved_is_the_name_httpx_dials(url, message):
    resolver = FakeResolver(split_zone)
    assert message_of(refusal(url, resolver)) == message
    assert [call[0] for call in resolver.calls] == [dialled_by_httpx(url)]


@pytest.mark.parametrize(
    "host",
    ["a\u200db.evil.test", "a_b.fa\u00df.test", "\u0661\u0662.fa\u00df", "fass\u00ad.test",
     "fa\u00df.evil..test", "\u00e9" + "a" * 63 + ".test", "fa\u00df.evil.test..", "fa\u00df.evil.test\u3002."],
)
def test_a_host_httpx_cannot_encode_is_refused_before_resolution(host):
    url = f"https://{host}/"
    with pytest.raises(httpx.InvalidURL):
        httpx.URL(url)
    resolver = FakeResolver()
    with pytest.raises(SsrfBlockedError) as caught:
        check(url, resolver)
    assert str(caught.value) == "url host is not a valid IDNA host name"
    assert caught.value.__cause__ is None
    assert isinstance(caught.value.__context__, idna.IDNAError)
    assert resolver.calls == []


@pytest.mark.parametrize(
    ("host", "message"),
    [
        ("metadata\u3002google\u3002internal", "url host is blocked by outbound security policy"),
        ("localhost\uff0e", "url host is blocked by outbound security policy"),
        ("metadata\u3002google\u3002internal\u3002", "url host is blocked by outbound security policy"),
        ("127\u30020\u30020\u30021", BLOCKED_TARGET),
        ("169\uff0e254\uff61169\u3002254", BLOCKED_TARGET),
    ],
)
def test_the_dialled_name_meets_the_name_rules(host, message):
    # Ideographic and full-width full stops separate labels for httpx, so
    # these hosts are dialled as a blocked name or a blocked literal.
    url = f"http://{host}/"
    assert dialled_by_httpx(url).rstrip(".") in {"metadata.google.internal", "localhost", "127.0.0.1", "169.254.169.254"}
    resolver = FakeResolver()
    with pytest.raises(SsrfBlockedError) as caught:
        check(url, resolver)
    assert str(caught.value) == message
    assert resolver.calls == []


@pytest.mark.parametrize(
    ("allowlist", "message"),
    [("fa\u00df.evil.test", None), ("xn--fa-hia.evil.test", "url host is not on the egress allowlist")],
)
def test_the_allowlist_still_matches_the_host_as_written(monkeypatch, allowlist, message):
    monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", allowlist)
    resolver = FakeResolver()
    assert message_of(refusal("https://fa\u00df.evil.test/", resolver)) == message
    assert [call[0] for call in resolver.calls] == ([] if message else ["xn--fa-hia.evil.test"])


# A resolver configured with `search corp.test` and `options ndots:5`, where
# a wildcard under corp.test answers with a public address: a relative name
# with fewer than five dots meets the search list first and gets that
# answer; an absolute name (a trailing dot) is looked up as it stands.
SEARCH_ZONE = {"api.evil.test": "127.0.0.2", "xn--fa-hia.evil.test": "127.0.0.3"}
SEARCH_WILDCARD = "93.184.216.34"


def search_list(host):
    if not host.endswith(".") and host.count(".") < 5:
        return [SEARCH_WILDCARD]  # host + ".corp.test"
    name = host.removesuffix(".")
    if name in SEARCH_ZONE:
        return [SEARCH_ZONE[name]]
    return socket.gaierror(socket.EAI_NONAME, "Name or service not known")


@pytest.mark.parametrize(
    ("url", "dialled"),
    [
        ("http://api.evil.test.:8080/", "api.evil.test."),
        ("http://API.Evil.Test.:8080/x?y#z", "api.evil.test."),
        ("http://user@api.evil.test./caf\u00e9", "api.evil.test."),
        ("http://api.evil.test\u3002:8080/", "api.evil.test."),
        ("http://fa\u00df.evil.test./", "xn--fa-hia.evil.test."),
        ("http://FA\u00df.evil.test\uff0e/", "xn--fa-hia.evil.test."),
    ],
)
def test_an_absolute_name_is_resolved_without_the_search_list(url, dialled):
    resolver = FakeResolver(search_list)
    assert message_of(refusal(url, resolver)) == BLOCKED_TARGET
    assert [call[0] for call in resolver.calls] == [dialled] == [dialled_by_httpx(url)]


@pytest.mark.parametrize(
    ("url", "allowlist", "message", "resolved"),
    [
        ("http://api.evil.test./", "api.evil.test", BLOCKED_TARGET, True),
        ("http://api.evil.test./", "API.evil.test.", BLOCKED_TARGET, True),
        ("http://api.evil.test/", "api.evil.test.", None, True),
        ("http://api.evil.test./", "api.evil.test.corp.test", "url host is not on the egress allowlist", False),
        ("http://localhost./", "localhost", "url host is blocked by outbound security policy", False),
        ("http://metadata.google.internal.../", None, "url host is blocked by outbound security policy", False),
        ("http://localhost\u3002/", None, "url host is blocked by outbound security policy", False),
        ("http://127.0.0.1./", None, BLOCKED_TARGET, False),
    ],
)
def test_the_name_rules_still_read_the_host_without_its_dots(monkeypatch, url, allowlist, message, resolved):
    if allowlist is not None:
        monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", allowlist)
    resolver = FakeResolver(search_list)
    assert message_of(refusal(url, resolver)) == message
    assert [call[0] for call in resolver.calls] == ([dialled_by_httpx(url)] if resolved else [])


def test_an_unresolvable_absolute_name_is_named_without_its_dot():
    with pytest.raises(SsrfBlockedError) as caught:
        check("https://api.nowhere.test./", FakeResolver(search_list))
    assert str(caught.value) == "url host could not be resolved: api.nowhere.test"
    assert isinstance(caught.value.__cause__, socket.gaierror)


def system_resolver(zone, asked, wildcard=None):
    """socket.getaddrinfo playing `zone`: text is encoded as the interpreter's
    resolver encodes it; the answer is numeric, so nothing is looked up. An
    absolute name is the zone's own; with `wildcard`, the resolver has a
    search list as search_list() has, whose wildcard answers `wildcard`."""
    real = socket.getaddrinfo

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        name = host.decode("ascii") if isinstance(host, bytes) else host.encode("idna").decode("ascii")
        asked.append(name)
        if wildcard is not None and not name.endswith(".") and name.count(".") < 5:
            return real(wildcard, port, family, type, proto, flags)
        name = name.removesuffix(".")
        if name not in zone:
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return real(zone[name], port, family, type, proto, flags)

    return getaddrinfo


@pytest.mark.parametrize(
    ("host", "zone", "wildcard", "dialled"),
    [
        # The interpreter's own encoding of faß has a public answer.
        ("fa\u00df.evil.test", {"fass.evil.test": "93.184.216.34", "xn--fa-hia.evil.test": "127.0.0.1"}, None,
         "xn--fa-hia.evil.test"),
        # Behind the search list the relative name has a public answer.
        ("api.evil.test.", {"api.evil.test": "127.0.0.1"}, SEARCH_WILDCARD, "api.evil.test."),
        ("api.evil.test\u3002", {"api.evil.test": "127.0.0.1"}, SEARCH_WILDCARD, "api.evil.test."),
        ("fa\u00df.evil.test.", {"xn--fa-hia.evil.test": "127.0.0.1"}, SEARCH_WILDCARD, "xn--fa-hia.evil.test."),
    ],
)
def test_the_check_asks_the_resolver_for_the_name_httpx_connects_to(monkeypatch, loopback_http, host, zone,
                                                                    wildcard, dialled):
    reached = []

    class Handler(JsonHandler):
        def do_GET(self):
            reached.append(self.path)
            self.answer_json(200, {})

    port = loopback_http(Handler).server_address[1]
    asked = []
    monkeypatch.setattr(socket, "getaddrinfo", system_resolver(zone, asked, wildcard))
    url = f"http://{host}:{port}/reached"

    async def main():
        with pytest.raises(SsrfBlockedError, match=BLOCKED_TARGET):
            await assert_safe_destination(url)
        judged = asked[:]
        asked.clear()
        async with httpx.AsyncClient(trust_env=False) as client:
            response = await client.get(url)
        return judged, response.status_code

    judged, status = asyncio.run(main())
    assert judged == asked == [dialled]
    assert status == 200 and reached == ["/reached"]


def test_an_unresolvable_international_host_is_named_as_written():
    with pytest.raises(SsrfBlockedError) as caught:
        check("https://fa\u00df.nowhere.test/", FakeResolver(split_zone))
    assert str(caught.value) == "url host could not be resolved: fa\u00df.nowhere.test"


# --- environment -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, frozenset()),
        ("", frozenset()),
        ("  \t ", frozenset()),
        (" , ,, \n", frozenset()),
        ("api.example.com", {"api.example.com"}),
        ("API.Example.com.., other.example\tthird.example\n,fourth.example", {
            "api.example.com", "other.example", "third.example", "fourth.example"}),
        ("https://api.example.com *.example.com host:8443", {"https://api.example.com", "*.example.com", "host:8443"}),
        ("\u00c4pi.example\u2003b.example", {"\u00e4pi.example", "b.example"}),
    ],
)
def test_load_rest_allowed_hosts(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", value)
    hosts = egress_safety.load_rest_allowed_hosts()
    assert type(hosts) is frozenset
    assert hosts == frozenset(expected)


def test_allowlist_is_read_at_each_call(monkeypatch):
    monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", "a.example")
    with pytest.raises(SsrfBlockedError, match="allowlist"):
        check("https://b.example/", FakeResolver())
    monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", "a.example,b.example")
    assert check("https://b.example/", FakeResolver()) is None


@pytest.mark.parametrize(
    ("value", "expected"),
    [(None, False), ("", False), ("1", True), ("  TRUE \n", True), ("Yes", True), ("on", False),
     ("0", False), ("false", False), ("y", False)],
)
def test_rest_trust_env(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("QB_REST_TRUST_ENV", value)
    assert egress_safety.rest_trust_env() is expected


# --- address classification and URL reduction -------------------------------------


@pytest.mark.parametrize(
    ("address", "blocked"),
    [
        ("127.0.0.1", True), ("10.0.0.1", True), ("172.16.0.1", True), ("192.168.0.1", True),
        ("169.254.169.254", True), ("169.254.1.1", True), ("224.0.0.1", True), ("240.0.0.1", True),
        ("0.0.0.0", True), ("93.184.216.34", False), ("8.8.8.8", False),
        # The shared address space (carrier-grade NAT), which ipaddress calls
        # neither private nor global, and its neighbours.
        ("100.64.0.1", True), ("100.100.100.200", True), ("100.127.255.255", True), ("::ffff:100.64.0.1", True),
        ("100.63.255.255", False), ("100.128.0.0", False),
        ("::1", True), ("::", True), ("fe80::1", True), ("fd00:ec2::254", True), ("fc00::1", True),
        ("::ffff:127.0.0.1", True), ("::ffff:8.8.8.8", False), ("ff02::1", True),
        ("2606:2800:220:1::1", False), ("2001:4860:4860::8888", False),
        # 6to4: the embedded IPv4 address decides, a public one keeps the verdict of the IPv6 address.
        ("2002:a9fe:a9fe::1", True), ("2002:7f00:1::", True), ("2002:a00:1:ffff::", True), ("2002:6440:1::", True),
        ("2002::", True), ("2002:ffff:ffff::1", True), ("2002:808:808::1", False), ("2002:5db8:d822::", False),
    ],
)
def test_is_blocked_ip(address, blocked):
    assert egress_safety.is_blocked_ip(ipaddress.ip_address(address)) is blocked
    assert egress_safety._is_blocked_ip_literal(address) is blocked


@pytest.mark.parametrize("attribute", ["ipv4_mapped", "sixtofour"])
def test_is_blocked_ip_lets_errors_of_the_embedded_address_through(attribute):
    def refused(self):
        raise LookupError("refused read")

    refusing = type("Refusing", (ipaddress.IPv6Address,), {attribute: property(refused)})
    with pytest.raises(LookupError, match="refused read"):
        egress_safety.is_blocked_ip(refusing("2606:2800:220:1::1"))


def test_a_6to4_address_that_embeds_itself_is_judged_once():
    class Itself(ipaddress.IPv6Address):
        @property
        def sixtofour(self):
            return self

    assert egress_safety.is_blocked_ip(Itself("2606:2800:220:1::1")) is False
    assert egress_safety.is_blocked_ip(Itself("::1")) is True


@pytest.mark.parametrize("host", ["example.com", "", "[::1]", "127.0.0.1.", "localhost", "1.2.3"])
def test_non_literals_are_not_blocked_literals(host):
    assert egress_safety._is_blocked_ip_literal(host) is False


@pytest.mark.parametrize(
    "host",
    ["127.0.0.1", "127.0.0.1 ", " 10.0.0.1", "10.0.0.1%eth0", "\uff11\uff10.0.0.1", "\u0661\u0660.0.0.1", "0x7f.0.0.1",
     "127.1", "010.0.0.1", "fe80::1%eth0", "::ffff:10.0.0.1", "1.2.3.4.5", "a.b.c.d", "...", "10..0.1", "+1.2.3.4"],
)
def test_literal_check_agrees_with_ipaddress(host):
    try:
        expected = egress_safety.is_blocked_ip(ipaddress.ip_address(host))
    except ValueError:
        expected = False
    assert egress_safety._is_blocked_ip_literal(host) is expected


# --- the native classification and readings, against the Python modules -----------------------


def reference_blocked(address) -> bool:
    """The verdict from ipaddress's own properties, as a Python module would give it."""
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    embedded = getattr(address, "sixtofour", None)
    return own_verdict(address) or (embedded is not None and own_verdict(embedded))


def own_verdict(address) -> bool:
    if (address.is_loopback or address.is_private or address.is_link_local or address.is_multicast
            or address.is_reserved or address.is_unspecified):
        return True
    if address in ipaddress.ip_network("100.64.0.0/10"):
        return True
    return str(address) in ("169.254.169.254", "fd00:ec2::254")


def reference_literal(text) -> bool:
    try:
        return reference_blocked(ipaddress.ip_address(text))
    except ValueError:
        return False


def special_networks():
    """Every range ipaddress's properties are made of, on this interpreter."""
    networks = [ipaddress.ip_network("100.64.0.0/10"), ipaddress.ip_network("::ffff:0:0/96"),
                ipaddress.ip_network("2002::/16")]
    for constants in (ipaddress.IPv4Address._constants, ipaddress.IPv6Address._constants):
        for value in vars(constants).values():
            for item in value if isinstance(value, list) else [value]:
                if isinstance(item, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
                    networks.append(item)
    return networks


def edge_addresses():
    for network in special_networks():
        cls, top = type(network.network_address), 2 ** network.max_prefixlen - 1
        first, last = int(network.network_address), int(network.broadcast_address)
        for value in (first - 1, first, first + 1, last - 1, last, last + 1):
            if 0 <= value <= top:
                yield cls(value)
                if cls is ipaddress.IPv4Address:
                    yield ipaddress.IPv6Address(0xFFFF00000000 | value)
                    yield ipaddress.IPv6Address((0x2002 << 112) | (value << 80) | 1)


def test_the_native_classification_is_in_use():
    assert egress_safety._native_address_classification is True


def test_every_range_edge_is_judged_as_ipaddress_judges_it():
    edges = list(edge_addresses())
    assert len(edges) > 100
    for address in edges:
        expected = reference_blocked(address)
        assert egress_safety.is_blocked_ip(address) is expected, address
        assert egress_safety._is_blocked_ip_literal(str(address)) is expected, address
        assert egress_safety._is_blocked_ip_literal(address.exploded) is expected, address


def test_a_large_random_sample_is_judged_as_ipaddress_judges_it():
    import random

    rng = random.Random(20260419)
    networks = special_networks()
    samples = []
    for _ in range(10_000):
        samples.append(ipaddress.IPv4Address(rng.getrandbits(32)))
        samples.append(ipaddress.IPv6Address(rng.getrandbits(128)))
        # Inside a special range, where the verdicts differ most.
        network = rng.choice(networks)
        offset = rng.getrandbits(network.max_prefixlen - network.prefixlen) if network.prefixlen < network.max_prefixlen else 0
        samples.append(type(network.network_address)(int(network.network_address) + offset))
        samples.append(ipaddress.IPv6Address(0xFFFF00000000 | rng.getrandbits(32)))
        samples.append(ipaddress.IPv6Address((0x2002 << 112) | rng.getrandbits(112)))
    for address in samples:
        expected = reference_blocked(address)
        assert egress_safety.is_blocked_ip(address) is expected, address
        assert egress_safety._is_blocked_ip_literal(str(address)) is expected, address


def test_zones_subclasses_and_metadata_texts_take_the_ipaddress_answer():
    class Flagged(ipaddress.IPv4Address):
        @property
        def is_private(self):
            return True

    assert egress_safety.is_blocked_ip(Flagged("8.8.8.8")) is True
    for text in ("fd00:ec2::254", "fd00:ec2::254%eth0", "fe80::1%2", "2606:2800:220:1::1%eth0", "::ffff:169.254.169.254"):
        address = ipaddress.ip_address(text)
        assert egress_safety.is_blocked_ip(address) is reference_blocked(address), text
        assert egress_safety._is_blocked_ip_literal(text) is reference_literal(text), text


@pytest.mark.parametrize(
    "text",
    ["::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8", "1:2:3:4:5:6:7:8:9",
     "1:2:3:4:5:6:7", ":1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:", "1::2::3", ":::", "1:::2", "12345::", "::fffff",
     "FE80::1", "Fe80:0:0:0:0:0:0:1", "00000::", "0000::", "::ffff:0a00:0001", "1:2", ":", "", "1.2.3.4",
     "255.255.255.255", "256.1.1.1", "1.2.3", "01.2.3.4", "0.0.0.0", "00.0.0.0", "1.2.3.04", "1..2.3", ".1.2.3",
     "1.2.3.4.", "abc", "a.b", "1.2.3.a", "::1.2.3.4", "ff02::1:ff00:1", "2001:db8::", "2001:db8:0:0:0:0:0:0"],
)
def test_literal_texts_are_read_as_ipaddress_reads_them(text):
    assert egress_safety._is_blocked_ip_literal(text) is reference_literal(text)


def test_random_literal_texts_are_read_as_ipaddress_reads_them():
    import random

    rng = random.Random(7)
    alphabet = "0123456789abcdefABCDEF:."
    for _ in range(30_000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 20)))
        assert egress_safety._is_blocked_ip_literal(text) is reference_literal(text), text


def reference_split(url):
    parts = urllib.parse.urlsplit(url)
    host = (parts.hostname or "").strip().lower()
    return host, parts.port or 0, parts.scheme == "https"


@pytest.mark.parametrize(
    "url, taken",
    [
        ("https://api.example.com/v1/items?page=2", True), ("HTTP://LOCALHOST./admin", True),
        ("https://user:pw@API.Example.com:8443/v1?x#frag", True), ("http://a@b@host:80", True),
        ("https://host:", True), ("https://host:0/x", True), ("https://host:65535", True), ("https:///path", True),
        ("http://...", True), ("https://10.0.0.7:8080?q", True), ("https://h#frag:99", True),
        ("https://host:65536", False), ("https://host:+80", False), ("https://host:8_0", False),
        ("https://host:1:2", False), ("https://[::1]:443/", False), ("https://host%25zone/", False),
        ("ftp://host/", False), ("https:/host", False), ("https://ho st/", False), ("https://ho\tst/", False),
        (" https://host/", False), ("https://h\u00e9st/", False), ("//host/", False), ("host:80", False),
    ],
)
def test_plain_urls_are_read_as_urlsplit_reads_them(url, taken):
    read = egress_safety._split_plain_url(url)
    assert (read is not None) is taken
    if read is not None:
        assert read == reference_split(url)


def test_random_urls_are_read_as_urlsplit_reads_them():
    import random

    rng = random.Random(11)
    pieces = ["http", "https", "HTTPS", "://", ":", "/", "?", "#", "@", ".", "[", "]", "%", "a", "B", "9", "80",
              "65536", "host", "example.com", " ", "\t", "x"]
    for _ in range(30_000):
        url = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 10)))
        read = egress_safety._split_plain_url(url)
        if read is not None:
            assert read == reference_split(url), url


def test_an_unchanged_allowlist_is_parsed_once_and_a_changed_one_again(monkeypatch):
    monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", "a.example, B.example.")
    first = egress_safety.load_rest_allowed_hosts()
    assert first == {"a.example", "b.example"} and egress_safety.load_rest_allowed_hosts() is first
    monkeypatch.setenv("QB_REST_ALLOWED_HOSTS", "c.example")
    assert egress_safety.load_rest_allowed_hosts() == {"c.example"}
    monkeypatch.delenv("QB_REST_ALLOWED_HOSTS")
    assert egress_safety.load_rest_allowed_hosts() == frozenset()


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        ("https://user:secret@API.Example.com:8443/v1/items?token=abc#frag", "https://api.example.com:8443/v1/items"),
        ("http://[2001:DB8::1]:8080/p?q=1", "http://[2001:db8::1]:8080/p"),
        ("http://[::1]/", "http://[::1]/"),
        ("http://example.com:99999/", "<invalid-url>"),
        ("http://example.com:port/", "<invalid-url>"),
        ("http://[::1/", "<invalid-url>"),
        ("/relative/path?x=1", "/relative/path"),
        ("file:///etc/hosts", "file:///etc/hosts"),
        ("mailto:someone@example.com", "mailto:someone@example.com"),
        ("http://user@/x?y", "http:///x"),
        ("", ""),
    ],
)
def test_sanitize_url_for_log(url, expected):
    assert egress_safety.sanitize_url_for_log(url) == expected


@pytest.mark.parametrize("value", [None, 42, b"http://[::1/", object()])
def test_sanitize_url_for_log_never_raises(value):
    egress_safety.sanitize_url_for_log(value)


# --- the coroutine bridge -----------------------------------------------------------


class Awaitable:
    """An awaitable whose __await__ generator yields `yields`, then returns `result`.

    It records what it is sent and thrown, and can answer a throw with a value.
    """

    def __init__(self, yields=("token",), result=None, answer_throw=None):
        self.yields = yields
        self.result = result
        self.answer_throw = answer_throw
        self.received: list[object] = []
        self.closed = False

    def __await__(self):
        try:
            for value in self.yields:
                try:
                    self.received.append((yield value))
                except Exception as error:  # noqa: BLE001 - recorded for the test
                    self.received.append(error)
                    if self.answer_throw is None:
                        raise
                    return self.answer_throw
            return self.result
        except GeneratorExit:
            self.closed = True
            raise


def test_coroutine_protocol():
    coroutine = assert_safe_destination("http://localhost/")
    try:
        assert asyncio.iscoroutine(coroutine)
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert isinstance(coroutine, collections.abc.Awaitable)
        assert coroutine.__await__() is coroutine
        assert inspect.isawaitable(coroutine)
        assert callable(coroutine.send) and callable(coroutine.throw) and callable(coroutine.close)
    finally:
        coroutine.close()
    for function in (assert_safe_destination, egress_safety._relay):
        assert inspect.iscoroutinefunction(function)
        assert asyncio.iscoroutinefunction(function)
    assert assert_safe_destination.__name__ == "assert_safe_destination"
    assert assert_safe_destination.__module__ == "quorbin_runtime.egress_safety"
    assert "SsrfBlockedError" in assert_safe_destination.__doc__
    assert str(inspect.signature(assert_safe_destination)) == "(url: 'str') -> 'None'"


def test_bound_as_a_method_it_is_still_a_coroutine_function():
    class Holder:
        relay = egress_safety._relay

    method = Holder().relay
    assert isinstance(method, types.MethodType)
    assert inspect.iscoroutinefunction(method)

    async def main():
        return await method()  # the instance is the awaitable: not awaitable itself

    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(main())


def test_results_pass_back_unchanged_tuples_included():
    async def produce(value):
        await asyncio.sleep(0)
        return value

    async def main():
        values = [(1, 2), (), ("single",), None, [3], {"k": "v"}, StopIteration("as a value")]
        for value in values:
            assert await egress_safety._relay(produce(value)) is value
        nested = await egress_safety._relay(egress_safety._relay(produce((4, 5))))
        task = await asyncio.create_task(egress_safety._relay(produce((6,))))
        return nested, task

    assert asyncio.run(main()) == ((4, 5), (6,))
    assert asyncio.run(egress_safety._relay(Awaitable(yields=(), result=(7, 8)))) == (7, 8)


def test_stop_iteration_carries_a_tuple_result_whole():
    coroutine = egress_safety._relay(Awaitable(yields=("first",), result=(1, 2)))
    assert coroutine.send(None) == "first"
    with pytest.raises(StopIteration) as caught:
        coroutine.send("reply")
    assert caught.value.value == (1, 2) and caught.value.args == ((1, 2),)
    with pytest.raises(StopIteration) as caught:
        next(egress_safety._relay(Awaitable(yields=(), result=(3,))))
    assert caught.value.value == (3,) and caught.value.args == ((3,),)
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


def test_yields_go_up_unchanged_and_sends_come_down():
    sentinel = object()
    awaitable = Awaitable(yields=(sentinel, None, "third"), result="done")
    coroutine = egress_safety._relay(awaitable)
    assert coroutine.send(None) is sentinel
    assert coroutine.send("a") is None
    assert next(coroutine) == "third"
    with pytest.raises(StopIteration) as caught:
        coroutine.send("c")
    assert caught.value.value == "done"
    assert awaitable.received == ["a", None, "c"]


def test_send_rules_of_a_just_started_coroutine():
    coroutine = egress_safety._relay(Awaitable())
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coroutine.send(1)
    assert coroutine.send(None) == "token"
    coroutine.close()


def test_throw_reaches_the_awaited_iterator():
    awaitable = Awaitable(yields=("wait",), answer_throw="recovered")
    coroutine = egress_safety._relay(awaitable)
    coroutine.send(None)
    error = KeyError("thrown")
    with pytest.raises(StopIteration) as caught:
        coroutine.throw(error)
    assert caught.value.value == "recovered"
    assert awaitable.received == [error]


def test_thrown_exception_propagates_with_identity_when_not_handled():
    awaitable = Awaitable(yields=("wait",))
    coroutine = egress_safety._relay(awaitable)
    coroutine.send(None)
    error = LookupError("thrown")
    with pytest.raises(LookupError) as caught:
        coroutine.throw(error)
    assert caught.value is error
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)


def raised_traceback():
    try:
        raise KeyError("for its traceback")
    except KeyError as error:
        return error.__traceback__


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        ((KeyError,), KeyError()),
        ((KeyError, "text"), KeyError("text")),
        ((KeyError, ("a", "b")), KeyError("a", "b")),
        ((KeyError, KeyError("same")), KeyError("same")),
        ((KeyError, None, raised_traceback()), KeyError()),
    ],
)
@pytest.mark.parametrize("awaited", ["generator", "iterator without throw"])
def test_throw_with_a_class_and_the_three_argument_form(arguments, expected, awaited):
    # As for a Python coroutine: the exception is made from the class and
    # value, keeps a given traceback, and the deprecated form warns once.
    class Bare:
        def __iter__(self):
            return self

        def __next__(self):
            return "wait"

    class Await:
        def __await__(self):
            return Bare() if awaited == "iterator without throw" else Awaitable().__await__()

    coroutine = egress_safety._relay(Await())
    coroutine.send(None)
    with warnings.catch_warnings(record=True) as caught_warnings:
        warnings.simplefilter("always")
        with pytest.raises(KeyError) as caught:
            coroutine.throw(*arguments)
    assert type(caught.value) is KeyError and caught.value.args == expected.args
    if len(arguments) > 2:
        assert arguments[2] in {id(tb): tb for tb in iterate_traceback(caught.value.__traceback__)}.values()
    assert [w.category for w in caught_warnings] == [DeprecationWarning] * (len(arguments) > 1)


def iterate_traceback(traceback):
    while traceback is not None:
        yield traceback
        traceback = traceback.tb_next


def test_throw_into_an_unstarted_coroutine_never_runs_it():
    awaitable = Awaitable()
    coroutine = egress_safety._relay(awaitable)
    with pytest.raises(ValueError, match="early"):
        coroutine.throw(ValueError("early"))
    assert awaitable.received == []
    with pytest.raises(TypeError, match="exceptions must be"):
        egress_safety._relay(Awaitable()).throw(42)


def test_exception_identity_and_chaining_from_awaited_code():
    async def fail():
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise ConnectionError("outer") from inner

    async def main():
        with pytest.raises(ConnectionError) as caught:
            await egress_safety._relay(fail())
        error = caught.value
        assert isinstance(error.__cause__, KeyError) and error.__suppress_context__
        assert error.__traceback__ is not None
        return error

    asyncio.run(main())


def test_close_closes_the_awaited_iterator_and_releases_the_frame():
    awaitable = Awaitable(yields=("wait",))
    alive = weakref.ref(awaitable)
    coroutine = egress_safety._relay(awaitable)
    coroutine.send(None)
    del awaitable
    coroutine.close()
    assert alive() is None  # the frame's reference went with it, no collection needed
    coroutine.close()  # closing again is harmless
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)


def test_a_plain_iterators_stop_iteration_value_is_the_result():
    class Countdown:
        def __init__(self):
            self.left = 2

        def __await__(self):
            return self

        def __next__(self):
            if self.left:
                self.left -= 1
                return "tick"
            raise StopIteration((1, 2))

    coroutine = egress_safety._relay(Countdown())
    assert [coroutine.send(None), coroutine.send(None)] == ["tick", "tick"]
    with pytest.raises(StopIteration) as caught:
        coroutine.send(None)
    assert caught.value.value == (1, 2)


def test_dropping_a_suspended_coroutine_releases_what_it_awaits():
    awaitable = Awaitable(yields=("wait",))
    generator_alive = weakref.ref(awaitable)
    coroutine = egress_safety._relay(awaitable)
    assert coroutine.send(None) == "wait"
    coroutine_alive = weakref.ref(coroutine)
    del awaitable, coroutine  # no cycle: released at once, without a collection
    assert coroutine_alive() is None and generator_alive() is None


def test_a_coroutine_awaited_elsewhere_is_refused_like_await_does():
    async def inner():
        await asyncio.sleep(0.01)
        return "result"

    async def main():
        shared = inner()
        first = asyncio.ensure_future(egress_safety._relay(shared))
        await asyncio.sleep(0)
        second = asyncio.ensure_future(egress_safety._relay(shared))
        return await asyncio.gather(first, second, return_exceptions=True)

    result, refusal = asyncio.run(main())
    assert result == "result"
    assert isinstance(refusal, RuntimeError) and str(refusal) == "coroutine is being awaited already"


def test_close_before_start_and_reentrant_use():
    coroutine = egress_safety._relay(Awaitable())
    coroutine.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)

    holder = {}

    class Reentrant:
        def __await__(self):
            with pytest.raises(ValueError, match="coroutine already executing"):
                holder["coroutine"].send(None)
            return (yield "ok")

    holder["coroutine"] = egress_safety._relay(Reentrant())
    assert holder["coroutine"].send(None) == "ok"
    holder["coroutine"].close()


def test_garbage_collection_breaks_cycles_through_the_awaited_future():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        coroutine = egress_safety._relay(future)
        assert coroutine.send(None) is future
        future.add_done_callback(lambda _, kept=coroutine: None)  # future -> coroutine -> future
        alive = weakref.ref(coroutine)
        del coroutine, future
        gc.collect()
        return alive

    alive = asyncio.run(main())
    gc.collect()
    assert alive() is None


def test_garbage_collection_sees_the_bodys_arguments():
    class Holder:
        def __await__(self):
            return (yield "never started")

    holder = Holder()
    holder.coroutine = egress_safety._relay(holder)  # holder -> coroutine -> frame argument -> holder
    alive = weakref.ref(holder.coroutine)
    del holder
    gc.collect()
    assert alive() is None


def test_coroutine_objects_made_after_others_died_are_whole():
    # Finished coroutine objects and frames are recycled: a new one must not
    # carry anything of an earlier one (weak references, state, tracking).
    for _ in range(3):
        earlier = [egress_safety._relay(Awaitable()) for _ in range(200)]
        for coroutine in earlier[::2]:
            assert coroutine.send(None) == "token"
        probes = [weakref.ref(coroutine) for coroutine in earlier]
        del earlier, coroutine
        assert all(probe() is None for probe in probes)
        fresh = egress_safety._relay(Awaitable(result=(5,)))
        assert gc.is_tracked(fresh) and weakref.getweakrefcount(fresh) == 0
        assert fresh.send(None) == "token"
        with pytest.raises(StopIteration) as caught:
            fresh.send(None)
        assert caught.value.value == (5,)
        with pytest.raises(RuntimeError, match="cannot reuse"):
            fresh.send(None)


def test_deeply_nested_native_coroutines_end_in_a_recursion_error():
    def chain(depth):
        coroutine = Awaitable(yields=(), result="bottom")
        for _ in range(depth):
            coroutine = egress_safety._relay(coroutine)
        return coroutine

    assert asyncio.run(chain(50)) == "bottom"
    deep = chain(100_000)
    with pytest.raises(RecursionError):
        asyncio.run(deep)
    del deep  # released level by level, not by recursing 100000 frames deep
    chain(100_000)  # never started, dropped at once


class Kept:
    """What a body keeps in a local; it may refer back to the coroutine."""

    coroutine: object = None


@pytest.fixture
def pending_future():
    loop = asyncio.new_event_loop()
    yield loop.create_future()
    loop.close()


class Maker(Kept):
    def __init__(self):
        self.made = []

    def __call__(self):
        self.made.append(Kept())
        return self.made[-1]


@pytest.mark.parametrize("count", [1, 9])  # nine: the body's vector moves them as it grows
@pytest.mark.parametrize("linked", ["locals", "argument"])
def test_garbage_collection_sees_what_a_body_keeps_across_an_await(pending_future, count, linked):
    make = Maker()
    coroutine = egress_safety._hold(make, count, pending_future)
    assert coroutine.send(None) is pending_future
    # kept -> coroutine -> the body's local (or argument) -> kept
    kept = make.made if linked == "locals" else [make]
    for each in kept:
        each.coroutine = coroutine
    alive = [weakref.ref(each) for each in (make, *make.made, coroutine)]
    if linked == "locals":
        make.made = []  # the body's locals are their only holders
    del coroutine, make, kept, each
    gc.collect()
    assert [probe() for probe in alive] == [None] * (count + 2)


def test_what_a_body_keeps_is_handed_back_and_released_without_a_collection(pending_future):
    made = [Kept() for _ in range(9)]
    coroutine = egress_safety._hold(iter(made).__next__, len(made), pending_future)
    assert coroutine.send(None) is pending_future
    pending_future.set_result(None)
    with pytest.raises(StopIteration) as caught:
        coroutine.send(None)
    assert caught.value.value == made

    alive = [weakref.ref(kept) for kept in made]
    coroutine = egress_safety._hold(iter(made).__next__, len(made), Awaitable())
    assert coroutine.send(None) == "token"
    del made, caught
    gc.disable()
    try:
        del coroutine  # dropped while it awaits: its frame lets go of all it kept
        assert [probe() for probe in alive] == [None] * 9
    finally:
        gc.enable()


def test_cancellation_during_getaddrinfo_reaches_the_resolver():
    seen = []

    async def hanging_resolver(host, port, **kwargs):
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        asyncio.get_running_loop().getaddrinfo = hanging_resolver
        task = asyncio.create_task(assert_safe_destination("https://api.example.com/"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert seen == ["cancelled"]


def test_wait_for_times_out_a_slow_resolution():
    seen = []

    async def slow_resolver(host, port, **kwargs):
        try:
            await asyncio.sleep(3600)
        finally:
            seen.append("left")

    async def main():
        asyncio.get_running_loop().getaddrinfo = slow_resolver
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(assert_safe_destination("https://api.example.com/"), timeout=0.05)
        resolver = FakeResolver()
        asyncio.get_running_loop().getaddrinfo = resolver
        assert await asyncio.wait_for(assert_safe_destination("https://api.example.com/"), timeout=5) is None

    asyncio.run(main())
    assert seen == ["left"]


def test_thousands_of_concurrent_checks_under_gather():
    resolver = FakeResolver(lambda host: ["10.0.0.1"] if host.startswith("private") else ["93.184.216.34"])

    async def main():
        asyncio.get_running_loop().getaddrinfo = resolver
        hosts = [f"{'private' if i % 7 == 0 else 'public'}{i}.example" for i in range(5000)]
        results = await asyncio.gather(*(assert_safe_destination(f"https://{h}/") for h in hosts),
                                       return_exceptions=True)
        return hosts, results

    hosts, results = asyncio.run(main())
    for host, result in zip(hosts, results, strict=True):
        if host.startswith("private"):
            assert isinstance(result, SsrfBlockedError) and str(result) == BLOCKED_TARGET
        else:
            assert result is None
    assert len(resolver.calls) == 5000


def test_memory_stays_flat_over_a_long_loop_of_awaits():
    resolver = FakeResolver()

    async def loop_of_checks(count):
        for index in range(count):
            await assert_safe_destination("https://api.example.com/")
            with pytest.raises(SsrfBlockedError):
                await assert_safe_destination("http://localhost/")
            await egress_safety._relay(asyncio.sleep(0, (index,)))

    async def main():
        asyncio.get_running_loop().getaddrinfo = resolver
        await loop_of_checks(500)
        resolver.calls.clear()
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            await loop_of_checks(5000)
            resolver.calls.clear()
            gc.collect()
            return tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()

    growth = asyncio.run(main())
    assert growth < 64 * 1024, growth


FIRST_COROUTINES_OF_SEVERAL_THREADS = """
import sys, threading
sys.setswitchinterval(1e-6)
from quorbin_runtime import egress_safety
start = threading.Barrier(8)

def first_coroutine():
    start.wait()
    egress_safety._relay(None).close()

threads = [threading.Thread(target=first_coroutine) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


def test_threads_creating_the_first_coroutines_at_once_do_not_deadlock():
    # The coroutine type is built on first use, which runs Python code (the
    # ABC registration) and so may hand the GIL to a thread that is waiting
    # for that same type. A fresh interpreter per round makes each one a
    # first use.
    for _ in range(4):
        finished = subprocess.run([sys.executable, "-c", FIRST_COROUTINES_OF_SEVERAL_THREADS],
                                  capture_output=True, text=True, timeout=30, check=False)
        assert finished.returncode == 0, finished.stderr
