#include "core/bounded_body.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/attributes.hpp"
#include "core/chaining.hpp"
#include "core/dicts.hpp"
#include "core/method_call.hpp"
#include "core/python.hpp"

namespace qb {

namespace {

// What a zlib stage is asked for at most per call: small beside any limit,
// large enough that an ordinary body takes one call.
constexpr Py_ssize_t kPiece = 64 * 1024;
// The slices fed to httpx's own br and zstd decoders, which take no bound.
constexpr Py_ssize_t kSlice = 4 * 1024;

struct BodyNames {
  Immortal aiter_raw, anext, aclose, headers, get_list, split_commas, content_encoding, decompress, decode,
      unconsumed_tail, flush, eof, content, request, identity, gzip, deflate;
  Immortal decompressobj, zlib_error, decoding_error, request_error, supported_decoders;
  long max_wbits = 15;
};

// Built on first use under the GIL, as core/environment.cpp explains: the
// imports may release it, so no C++ static guard waits here.
const BodyNames& body_names() {
  static BodyNames* instance = nullptr;
  if (!instance) {
    auto* built = new BodyNames();
    built->aiter_raw = interned("aiter_raw");
    built->anext = interned("__anext__");
    built->aclose = interned("aclose");
    built->headers = interned("headers");
    built->get_list = interned("get_list");
    built->split_commas = interned("split_commas");
    built->content_encoding = interned("content-encoding");
    built->decompress = interned("decompress");
    built->decode = interned("decode");
    built->unconsumed_tail = interned("unconsumed_tail");
    built->flush = interned("flush");
    built->eof = interned("eof");
    built->content = interned("_content");
    built->request = interned("_request");
    built->identity = interned("identity");
    built->gzip = interned("gzip");
    built->deflate = interned("deflate");
    nb::module_ zlib = nb::module_::import_("zlib");
    built->decompressobj = Immortal(zlib.attr("decompressobj"));
    built->zlib_error = Immortal(zlib.attr("error"));
    built->max_wbits = nb::cast<long>(zlib.attr("MAX_WBITS"));
    built->decoding_error = Immortal(import_attr("httpx", "DecodingError"));
    built->request_error = Immortal(import_attr("httpx", "RequestError"));
    built->supported_decoders = Immortal(import_attr("httpx._decoders", "SUPPORTED_DECODERS"));
    if (!instance) instance = built;
    else delete built;  // its Immortal references are simply never released
  }
  return *instance;
}

Py_ssize_t size_of(nb::handle data) {
  if (PyBytes_Check(data.ptr())) return PyBytes_GET_SIZE(data.ptr());
  const Py_ssize_t size = PyObject_Size(data.ptr());
  if (size < 0) throw nb::python_error();
  return size;
}

nb::object slice(nb::handle data, Py_ssize_t start, Py_ssize_t stop) {
  PyObject* part = PySequence_GetSlice(data.ptr(), start, stop);
  if (!part) throw nb::python_error();
  return nb::steal(part);
}

nb::object new_decompressor(long wbits) {
  return body_names().decompressobj.get()(nb::int_(wbits));
}

enum class Coding { gzip, deflate, other };

struct Stage {
  Coding coding;
  Traced<> decoder;  // a zlib decompressor, or httpx's decoder for `other`
  // deflate: whether the stream is a zlib stream or raw deflate is decided,
  // as httpx decides it, by the first input failing as a zlib stream.
  bool first_attempt = true;
  bool ended = false;  // after the end of a zlib stream further input is ignored, as zlib ignores it
};

// What the stages before the last may produce between them. Their output is
// the compressed form of what follows, so an honest answer's is about the
// body's size at most; past twice the limit it is a stream built to keep the
// loop busy inflating data that comes to nothing.
Py_ssize_t intermediate_limit(Py_ssize_t limit) {
  constexpr Py_ssize_t slack = 64 * 1024;
  return limit > (PY_SSIZE_T_MAX - slack) / 2 ? PY_SSIZE_T_MAX : 2 * limit + slack;
}

// The raw stream decoded as httpx decodes it, each stage and the body
// bounded. Lives in the reading coroutine's frame: its Python references are
// Traced.
class BodyDecoder {
 public:
  BodyDecoder(nb::handle response, Py_ssize_t limit);

  // Feeds one read of the raw stream; false once something passed the limit.
  bool feed(nb::handle raw);
  // The end of the raw stream: what the stages still hold.
  bool finish();
  nb::object body() const;

 private:
  // Counts what stage `index` produced; false past the bound. The last
  // stage's output is the body, counted as it arrives there.
  bool stage_within(size_t index, Py_ssize_t size) {
    if (index + 1 == stages_.size()) return true;
    intermediate_ += size;
    return intermediate_ <= intermediate_limit_;
  }
  // `data` as the input of stage `index`; past the last stage it is body.
  bool push(size_t index, nb::handle data);
  void append(nb::handle data);
  nb::object decompress(Stage& stage, nb::handle data);
  nb::object flush(Stage& stage);
  [[noreturn]] void raise_decoding_error(nb::python_error& error);
  void attach_request(nb::python_error& error);

  std::vector<Stage> stages_;
  // The body so far: the first piece as it came, then a bytearray. A list
  // of pieces would cost far more than the body when a peer sends it a byte
  // per chunk.
  Traced<> body_;
  Traced<> request_;
  Py_ssize_t limit_;
  Py_ssize_t intermediate_limit_;
  Py_ssize_t intermediate_ = 0;
  Py_ssize_t decoded_ = 0;
};

BodyDecoder::BodyDecoder(nb::handle response, Py_ssize_t limit)
    : limit_(limit), intermediate_limit_(intermediate_limit(limit)) {
  const BodyNames& n = body_names();
  nb::object request = optional_attr(response, n.request.get());
  request_ = request.is_valid() ? request : nb::none();
  nb::object headers = nb::borrow(response).attr(n.headers.get());
  nb::object values = headers.attr(n.get_list.get())(n.content_encoding.get(), nb::arg("split_commas") = true);
  for (nb::handle value : values) {
    nb::str coding = lower(strip(value));
    if (coding.equal(n.identity.get())) continue;
    if (coding.equal(n.gzip.get())) {
      stages_.push_back(Stage{Coding::gzip, new_decompressor(n.max_wbits | 16)});
    } else if (coding.equal(n.deflate.get())) {
      stages_.push_back(Stage{Coding::deflate, new_decompressor(n.max_wbits)});
    } else {
      // Codings httpx does not know are passed through undecoded, as httpx does.
      nb::object decoder_class = dict_get(n.supported_decoders.get(), coding);
      if (decoder_class.is_valid()) stages_.push_back(Stage{Coding::other, decoder_class()});
    }
  }
  // The last coding applied is the first one undone.
  std::reverse(stages_.begin(), stages_.end());
}

bool BodyDecoder::feed(nb::handle raw) { return push(0, raw); }

bool BodyDecoder::push(size_t index, nb::handle data) {
  if (index == stages_.size()) {
    const Py_ssize_t size = size_of(data);
    decoded_ += size;
    if (decoded_ > limit_) return false;
    if (size > 0) append(data);
    return true;
  }
  Stage& stage = stages_[index];
  if (stage.ended) return true;
  if (stage.coding == Coding::other) {
    const Py_ssize_t size = size_of(data);
    for (Py_ssize_t start = 0; start < size; start += kSlice) {
      nb::object out;
      try {
        out = call_method(stage.decoder, body_names().decode.get(), slice(data, start, start + kSlice));
      } catch (nb::python_error& error) {
        attach_request(error);
        throw;
      }
      const Py_ssize_t produced = size_of(out);
      if (!stage_within(index, produced)) return false;
      if (produced > 0 && !push(index + 1, out)) return false;
    }
    return true;
  }
  nb::object input = nb::borrow(data);
  for (;;) {
    nb::object out = decompress(stage, input);
    const Py_ssize_t produced = size_of(out);
    if (!stage_within(index, produced)) return false;
    if (produced > 0 && !push(index + 1, out)) return false;
    if (truthy(stage.decoder.attr(body_names().eof.get()))) {
      stage.ended = true;
      return true;
    }
    input = stage.decoder.attr(body_names().unconsumed_tail.get());
    // Without output zlib has taken all of its input.
    if (produced == 0 || size_of(input) == 0) return true;
  }
}

nb::object BodyDecoder::decompress(Stage& stage, nb::handle data) {
  const BodyNames& n = body_names();
  const bool first_attempt = stage.first_attempt;
  stage.first_attempt = false;
  try {
    return call_method(stage.decoder, n.decompress.get(), data, nb::int_(kPiece));
  } catch (nb::python_error& error) {
    if (!error.matches(n.zlib_error.get())) throw;
    if (stage.coding == Coding::deflate && first_attempt) {
      stage.decoder = new_decompressor(-n.max_wbits);
      return decompress(stage, data);
    }
    raise_decoding_error(error);
  }
}

nb::object BodyDecoder::flush(Stage& stage) {
  const BodyNames& n = body_names();
  try {
    return call_method(stage.decoder, n.flush.get());
  } catch (nb::python_error& error) {
    if (stage.coding == Coding::other) {
      attach_request(error);
      throw;
    }
    if (!error.matches(n.zlib_error.get())) throw;
    raise_decoding_error(error);
  }
}

bool BodyDecoder::finish() {
  for (size_t index = 0; index < stages_.size(); ++index) {
    Stage& stage = stages_[index];
    nb::object out = flush(stage);
    const Py_ssize_t produced = size_of(out);
    if (!stage_within(index, produced)) return false;
    if (produced > 0 && !push(index + 1, out)) return false;
  }
  return true;
}

void BodyDecoder::append(nb::handle data) {
  if (!body_) {
    body_ = nb::borrow(data);
    return;
  }
  if (!PyByteArray_CheckExact(body_.ptr())) {
    nb::object gathered = nb::steal(PyByteArray_FromObject(body_.ptr()));
    if (!gathered) throw nb::python_error();
    body_ = std::move(gathered);
  }
  nb::object buffer = nb::borrow(data);
  Py_buffer view;
  if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  const Py_ssize_t held = PyByteArray_GET_SIZE(body_.ptr());
  const int resized = PyByteArray_Resize(body_.ptr(), held + view.len);
  if (resized == 0) std::memcpy(PyByteArray_AS_STRING(body_.ptr()) + held, view.buf, static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  if (resized < 0) throw nb::python_error();
}

nb::object BodyDecoder::body() const {
  PyObject* held = body_.ptr();
  PyObject* bytes = nullptr;
  if (!held) {
    bytes = PyBytes_FromStringAndSize(nullptr, 0);
  } else if (PyByteArray_CheckExact(held)) {
    bytes = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(held), PyByteArray_GET_SIZE(held));
  } else {
    bytes = PyBytes_FromObject(held);
  }
  if (!bytes) throw nb::python_error();
  return nb::steal(bytes);
}

// httpx.DecodingError(str(error), request=...) from the zlib error, as
// httpx's decoders raise it inside the response's request context.
void BodyDecoder::raise_decoding_error(nb::python_error& error) {
  const BodyNames& n = body_names();
  nb::object cause = nb::borrow(error.value());
  nb::object mapped = n.decoding_error.get()(to_str(cause), nb::arg("request") = request_);
  PyException_SetCause(mapped.ptr(), nb::object(cause).release().ptr());
  PyException_SetContext(mapped.ptr(), cause.release().ptr());
  PyErr_SetRaisedException(mapped.release().ptr());
  throw nb::python_error();
}

void BodyDecoder::attach_request(nb::python_error& error) {
  if (request_.is_none() || !error.matches(body_names().request_error.get())) return;
  if (PyObject_SetAttrString(error.value().ptr(), "request", request_.ptr()) < 0) throw nb::python_error();
}

}  // namespace

Coroutine read_body_within(nb::object response, Py_ssize_t limit) {
  const BodyNames& n = body_names();
  if (nb::object content = optional_attr(response, n.content.get()); content.is_valid()) {
    // Read already (an answer made in memory): nothing more to take in.
    const bool fits = size_of(content) <= limit;
    content.reset();
    co_await call_method(response, n.aclose.get());
    co_return nb::bool_(fits);
  }

  Traced<> chunks = call_method(response, n.aiter_raw.get());
  BodyDecoder decoder(response, limit);
  bool fits = true;
  std::optional<nb::python_error> failure;
  try {
    while (fits) {
      nb::object raw;
      try {
        raw = co_await call_method(chunks, n.anext.get());
      } catch (nb::python_error& error) {
        if (!error.matches(PyExc_StopAsyncIteration)) throw;
        break;
      }
      fits = decoder.feed(raw);
    }
    if (fits) fits = decoder.finish();
    if (fits && PyObject_SetAttr(response.ptr(), n.content.ptr(), decoder.body().ptr()) < 0) {
      throw nb::python_error();
    }
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }

  // The failure waits for the closing as an exception the collector sees.
  Traced<> pending = take_failure(failure);
  try {
    // The raw iterator first, so that it lets go of the stream, then the
    // response, which closes a connection left half read.
    co_await call_method(chunks, n.aclose.get());
    co_await call_method(response, n.aclose.get());
  } catch (nb::python_error& error) {
    link_cleanup_error(error, pending);
    throw;
  }
  if (pending) co_return raise_failure(pending);
  co_return nb::bool_(fits);
}

}  // namespace qb
