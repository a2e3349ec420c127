#include "pace_limit/keys.hpp"

#include <climits>
#include <string>

#include <openssl/evp.h>

#include "core/python.hpp"

namespace qb::pace_limit {

namespace {

constexpr int kIterations = 600000;
constexpr int kDigestBytes = 32;  // SHA-256
constexpr std::size_t kKeyDigits = 16;

// SHA-256 fetched from the default provider once: the legacy EVP_sha256()
// handle makes OpenSSL 3 look the implementation up again on every use.
const EVP_MD* sha256 = nullptr;

void hex_prefix(const unsigned char* digest, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeyDigits / 2; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
}

nb::str prefixed_digest(const char* prefix, const unsigned char* digest) {
  std::string key(prefix);
  const std::size_t start = key.size();
  key.resize(start + kKeyDigits);
  hex_prefix(digest, key.data() + start);
  return nb::str(key.data(), key.size());
}

[[noreturn]] void raise_openssl(const char* what) {
  PyErr_SetString(PyExc_ValueError, what);
  throw nb::python_error();
}

// The UTF-8 form of a str (a subclass by its text): strict, so a lone
// surrogate fails with the interpreter's UnicodeEncodeError.
nb::bytes utf8(nb::handle text) {
  PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
  if (!encoded) throw nb::python_error();
  return nb::steal<nb::bytes>(encoded);
}

}  // namespace

void init_keys() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
#endif
  if (!sha256) sha256 = EVP_sha256();
  if (!sha256) raise_openssl("SHA-256 is not available from OpenSSL");
}

nb::str fingerprint_credential(nb::str token, nb::handle salt) {
  nb::bytes password = utf8(token);
  // A copy: a bytearray or another writable buffer could change while the
  // derivation runs without the GIL.
  Py_buffer view;
  if (PyObject_GetBuffer(salt.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  std::string salt_bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  if (password.size() > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "password is too long.");
    throw nb::python_error();
  }
  if (salt_bytes.size() > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "salt is too long.");
    throw nb::python_error();
  }

  unsigned char derived[kDigestBytes];
  int ok = 0;
  {
    nb::gil_scoped_release released;
    ok = PKCS5_PBKDF2_HMAC(password.c_str(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt_bytes.data()),
                           static_cast<int>(salt_bytes.size()), kIterations, sha256, kDigestBytes, derived);
  }
  if (ok != 1) raise_openssl("PBKDF2-HMAC-SHA256 failed in OpenSSL");
  return prefixed_digest("token:", derived);
}

nb::object identity_key(nb::handle principal, nb::handle fallback) {
  if (!principal.is_none() && !PyUnicode_Check(principal.ptr())) {
    PyErr_Format(PyExc_TypeError, "principal must be str or None, not %.200s", Py_TYPE(principal.ptr())->tp_name);
    throw nb::python_error();
  }
  const bool absent = principal.is_none() || PyUnicode_GET_LENGTH(principal.ptr()) == 0 ||
                      PyUnicode_CompareWithASCIIString(principal.ptr(), "unknown") == 0;
  if (absent) {
    static PyObject* prefix = nullptr;
    if (!prefix && !(prefix = PyUnicode_InternFromString("addr:"))) throw nb::python_error();
    // str concatenation, with its TypeError for a fallback that is not text.
    PyObject* key = PyUnicode_Concat(prefix, fallback.ptr());
    if (!key) throw nb::python_error();
    return nb::steal(key);
  }
  nb::bytes text = utf8(principal);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.c_str(), text.size(), digest, &length, sha256, nullptr) != 1)
    raise_openssl("SHA-256 failed in OpenSSL");
  return prefixed_digest("principal:", digest);
}

}  // namespace qb::pace_limit
