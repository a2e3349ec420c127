// quorbin_runtime.egress_safety: which outbound destinations may be contacted.
#include <vector>

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "core/module_setup.hpp"
#include "egress_safety/addresses.hpp"
#include "egress_safety/destination.hpp"
#include "egress_safety/names.hpp"
#include "egress_safety/policy.hpp"
#include "egress_safety/urls.hpp"

namespace nb = nanobind;
using namespace qb::egress_safety;

namespace {

// Awaits `awaitable` and completes with its result: a probe of the coroutine
// bridge for the tests, with no policy of its own.
qb::Coroutine relay(nb::object awaitable) {
  nb::object result = co_await awaitable;
  co_return result;
}

// Keeps `count` results of make() (in a vector, which moves them as it
// grows) across an await of `awaitable`, and completes with them as a list:
// a probe of the bridge's traced locals and arguments.
qb::Coroutine hold(qb::Traced<> make, int count, nb::object awaitable) {
  std::vector<qb::Traced<>> held;
  for (int i = 0; i < count; ++i) held.emplace_back(make());
  co_await awaitable;
  nb::list result = qb::new_list();
  for (const qb::Traced<>& value : held) result.append(value);
  co_return result;
}

// Awaits each awaitable of `awaitables` in turn and completes with the last
// result (None for none): a probe of the bridge's cost per await.
qb::Coroutine await_each(nb::object awaitables) {
  qb::Traced<> iterator = nb::steal(PyObject_GetIter(awaitables.ptr()));
  if (!iterator) throw nb::python_error();
  qb::Traced<> result = nb::none();
  while (PyObject* awaitable = PyIter_Next(iterator.ptr())) result = co_await nb::steal(awaitable);
  if (PyErr_Occurred()) throw nb::python_error();
  co_return result;
}

}  // namespace

NB_MODULE(egress_safety, m) {
  qb::prepare_module();
  m.doc() = "Egress policy of outbound HTTP calls: blocked destinations, the allowlist, the proxy switch and log-safe URLs.";

  init_names(m);
  init_address_tables();
  m.attr("_BLOCKED_HOSTNAMES") = names().blocked_hostnames.object();
  m.attr("_ALLOWED_HOSTS_ENV") = kAllowedHostsEnv;
  m.attr("_TRUST_ENV_ENV") = kTrustEnvEnv;

  m.def("load_rest_allowed_hosts", &load_rest_allowed_hosts, nb::sig("def load_rest_allowed_hosts() -> frozenset[str]"),
        "The host names of QB_REST_ALLOWED_HOSTS; empty when no allowlist is configured.");
  m.def("rest_trust_env", &rest_trust_env,
        "Whether outbound HTTP clients honour the proxy settings of the environment (QB_REST_TRUST_ENV).");
  m.def("is_blocked_ip", &is_blocked_ip, nb::arg("ip_obj"),
        nb::sig("def is_blocked_ip(ip_obj: ipaddress.IPv4Address | ipaddress.IPv6Address) -> bool"),
        "True when the address is local, private, reserved or a cloud metadata service.");
  m.def("_is_blocked_ip_literal", &is_blocked_ip_literal, nb::arg("host"),
        nb::sig("def _is_blocked_ip_literal(host: str) -> bool"),
        "True when `host` is the text of a blocked IP address.");
  m.attr("_native_address_classification") = nb::bool_(native_classification_ready());
  m.def(
      "_split_plain_url",
      [](nb::handle url) -> nb::object {
        std::optional<PlainUrl> plain = split_plain_url(url);
        if (!plain) return nb::none();
        return nb::make_tuple(with_trailing_dots(plain->host, plain->trailing_dots), plain->port, plain->https);
      },
      nb::arg("url").none(), nb::sig("def _split_plain_url(url: object) -> tuple[str, int, bool] | None"),
      "(host with its trailing dots, port or 0, https) of a URL the egress check reads without urlsplit; "
      "None for any other.");
  m.def("sanitize_url_for_log", &sanitize_url_for_log, nb::arg("raw_url").none(),
        nb::sig("def sanitize_url_for_log(raw_url: str) -> str"),
        "The URL reduced to scheme, host, port and path; never raises.");
  qb::def_coroutine(m, "assert_safe_destination", &assert_safe_destination,
                    "async def assert_safe_destination(url: str) -> None: ...", nb::arg("url").none(),
                    "Refuse (SsrfBlockedError) a destination that must not be contacted.");
  qb::def_coroutine(m, "_relay", &relay, "async def _relay(awaitable: object) -> object: ...",
                    nb::arg("awaitable").none(), "Await `awaitable` and return its result (a probe of the coroutine bridge).");
  qb::def_coroutine(m, "_hold", &hold, "async def _hold(make: object, count: int, awaitable: object) -> list[object]: ...",
                    nb::arg("make"), nb::arg("count"), nb::arg("awaitable").none(),
                    "Keep `count` results of make() across an await of `awaitable` and return them "
                    "(a probe of the coroutine bridge).");
  qb::def_coroutine(m, "_await_each", &await_each, "async def _await_each(awaitables: object) -> object: ...",
                    nb::arg("awaitables"),
                    "Await each of `awaitables` in turn and return the last result (a probe of the coroutine bridge).");
}
