#include "core/ssl_context.hpp"

#include <optional>

#include "core/dicts.hpp"
#include "core/environment.hpp"
#include "core/python.hpp"

namespace qb {

namespace {

// Beyond this many shapes (the CA settings changed again and again) the
// cache starts over rather than growing.
constexpr Py_ssize_t kMaxShapes = 8;

struct Contexts {
  Immortal create;  // httpx.create_ssl_context
  Immortal by_shape;  // dict: shape -> SSLContext
  Immortal default_shape;
};

// Built on first use under the GIL, without a C++ static guard (the import
// may release the GIL); two threads may both build, the first one wins.
Contexts& contexts() {
  static Contexts* instance = nullptr;
  if (!instance) {
    auto* built = new Contexts{Immortal(import_attr("httpx", "create_ssl_context")), Immortal(new_dict()),
                               interned("certifi")};
    if (!instance) instance = built;
    else delete built;
  }
  return *instance;
}

std::optional<nb::str> non_empty_env(const char* name) {
  std::optional<nb::str> value = env_get(name);
  if (value && PyUnicode_GET_LENGTH(value->ptr()) == 0) return std::nullopt;
  return value;
}

}  // namespace

nb::object shared_ssl_context(bool trust_env) {
  Contexts& c = contexts();
  // What httpx reads: SSL_CERT_FILE first, then SSL_CERT_DIR, and only when
  // the environment is trusted; otherwise certifi's bundle.
  nb::object shape = c.default_shape.object();
  if (trust_env) {
    if (std::optional<nb::str> file = non_empty_env("SSL_CERT_FILE")) {
      shape = nb::make_tuple("SSL_CERT_FILE", *file);
    } else if (std::optional<nb::str> directory = non_empty_env("SSL_CERT_DIR")) {
      shape = nb::make_tuple("SSL_CERT_DIR", *directory);
    }
  }
  nb::handle cache = c.by_shape.get();
  if (nb::object kept = dict_get(cache, shape); kept.is_valid()) return kept;

  // Without a setting to honour, the trusted and untrusted contexts are the
  // same one; httpx reads the settings again itself when it builds.
  const bool honour_settings = !shape.is(c.default_shape.get());
  nb::object context = c.create.get()(nb::arg("verify") = true, nb::arg("trust_env") = honour_settings);
  if (PyDict_GET_SIZE(cache.ptr()) >= kMaxShapes) PyDict_Clear(cache.ptr());
  dict_set(cache, shape, context);
  return context;
}

}  // namespace qb
