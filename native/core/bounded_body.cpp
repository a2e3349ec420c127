#include "core/bounded_body.hpp"

#include <algorithm>
#include <cstdint>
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

// What a stage is asked for at most per call: small beside any limit, large
// enough that an ordinary body takes one call.
constexpr Py_ssize_t kPiece = 64 * 1024;
// The most codings decoded one inside another. Servers send one, seldom
// two; a header of thousands would hold as many decoders, each with its
// window, and let the bounds before the body grow out of reach.
constexpr size_t kMostCodings = 8;

struct BodyNames {
  Immortal aiter_raw, anext, aclose, headers, get_list, split_commas, content_encoding, decompress, unconsumed_tail,
      flush, eof, content, request, identity, gzip, deflate, br, zstd;
  Immortal process, can_accept_more_data, is_finished, decompressor_class, error, read1, stream_reader,
      zstd_decompressor, zstd_error, brotli_module, zstandard_module, encoding, default_encoding,
      is_text_encoding, get, content_type, charset;
  Immortal decompressobj, zlib_error, decoding_error, decoders_module, supported_decoders,
      codecs_lookup, simple_namespace, empty_bytes, utf_8, incrementaldecoder, replace, decode;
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
    built->unconsumed_tail = interned("unconsumed_tail");
    built->flush = interned("flush");
    built->eof = interned("eof");
    built->content = interned("_content");
    built->request = interned("_request");
    built->identity = interned("identity");
    built->gzip = interned("gzip");
    built->deflate = interned("deflate");
    built->br = interned("br");
    built->zstd = interned("zstd");
    built->process = interned("process");
    built->can_accept_more_data = interned("can_accept_more_data");
    built->is_finished = interned("is_finished");
    built->decompressor_class = interned("Decompressor");
    built->error = interned("error");
    built->read1 = interned("read1");
    built->stream_reader = interned("stream_reader");
    built->zstd_decompressor = interned("ZstdDecompressor");
    built->zstd_error = interned("ZstdError");
    built->brotli_module = interned("brotli");
    built->zstandard_module = interned("zstandard");
    built->get = interned("get");
    built->content_type = interned("content-type");
    built->charset = interned("charset");
    built->encoding = interned("encoding");
    built->default_encoding = interned("default_encoding");
    built->is_text_encoding = interned("_is_text_encoding");
    built->incrementaldecoder = interned("incrementaldecoder");
    built->replace = interned("replace");
    built->decode = interned("decode");
    nb::module_ zlib = nb::module_::import_("zlib");
    built->decompressobj = Immortal(zlib.attr("decompressobj"));
    built->zlib_error = Immortal(zlib.attr("error"));
    built->max_wbits = nb::cast<long>(zlib.attr("MAX_WBITS"));
    built->decoding_error = Immortal(import_attr("httpx", "DecodingError"));
    built->decoders_module = Immortal(nb::module_::import_("httpx._decoders"));
    built->supported_decoders = Immortal(import_attr("httpx._decoders", "SUPPORTED_DECODERS"));
    built->codecs_lookup = Immortal(import_attr("codecs", "lookup"));
    built->simple_namespace = Immortal(import_attr("types", "SimpleNamespace"));
    built->empty_bytes = Immortal(checked(PyBytes_FromStringAndSize(nullptr, 0)));
    built->utf_8 = interned("utf-8");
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

nb::object new_decompressor(long wbits) {
  return body_names().decompressobj.get()(nb::int_(wbits));
}

// The source of a zstd stage's stream reader: its `read` hands over the
// input that has come, then says, by BlockingIOError, that there is none yet;
// an entry None marks the end of the input, after which it reads b"".
PyObject* read_pending(PyObject* pending, PyObject* /* size */) {
  if (PyList_GET_SIZE(pending) == 0) {
    PyErr_SetNone(PyExc_BlockingIOError);
    return nullptr;
  }
  nb::object first = nb::borrow(PyList_GET_ITEM(pending, 0));
  if (first.is_none()) return Py_NewRef(body_names().empty_bytes.ptr());
  if (PySequence_DelItem(pending, 0) < 0) return nullptr;
  return first.release().ptr();
}

PyMethodDef read_pending_method = {"read", read_pending, METH_O, nullptr};

// The body's size bound, grown by what one coding may add to the data it
// codes: headers, trailers and the framing of stored blocks come to well
// under 1/64 of the data and a few KiB.
Py_ssize_t with_coding_overhead(Py_ssize_t bound) {
  constexpr Py_ssize_t slack = 4096;
  const Py_ssize_t overhead = bound / 64 + slack;
  return bound > PY_SSIZE_T_MAX - overhead ? PY_SSIZE_T_MAX : bound + overhead;
}

// Where a zstd stream's frames begin and end, read off their headers
// alone, for what the stream reader does not tell: whether the input ended
// within a frame, which httpx reports as "Zstandard data is incomplete".
// Input that is no zstd frame is left for the decoder to refuse.
class ZstdFrames {
 public:
  void scan(const unsigned char* data, size_t size);
  bool ended_within_a_frame() const { return !lost_ && (part_ != Part::magic || held_ != 0); }

 private:
  enum class Part { magic, skippable_size, descriptor, header_rest, block_header, skip };
  void enter(Part part, size_t want) {
    part_ = part;
    want_ = want;
  }
  void skip_then(uint64_t count, Part next) {
    skip_ = count;
    after_skip_ = next;
    if (count == 0) enter(next, next == Part::magic ? 4 : 3);
    else part_ = Part::skip;
  }
  uint32_t little_endian(size_t count) const {
    uint32_t value = 0;
    for (size_t i = count; i-- > 0;) value = value << 8 | field_[i];
    return value;
  }

  Part part_ = Part::magic;
  Part after_skip_ = Part::magic;
  unsigned char field_[16] = {};
  size_t want_ = 4;
  size_t held_ = 0;
  uint64_t skip_ = 0;
  bool checksum_ = false;
  bool lost_ = false;  // not a zstd stream: the decoder says why
};

void ZstdFrames::scan(const unsigned char* data, size_t size) {
  while (size > 0 && !lost_) {
    if (part_ == Part::skip) {
      const uint64_t taken = std::min<uint64_t>(skip_, size);
      skip_ -= taken;
      data += taken;
      size -= static_cast<size_t>(taken);
      if (skip_ == 0) enter(after_skip_, after_skip_ == Part::magic ? 4 : 3);
      continue;
    }
    const size_t taken = std::min(want_ - held_, size);
    std::memcpy(field_ + held_, data, taken);
    held_ += taken;
    data += taken;
    size -= taken;
    if (held_ < want_) return;
    held_ = 0;
    switch (part_) {
      case Part::magic: {
        const uint32_t magic = little_endian(4);
        if (magic == 0xFD2FB528u) enter(Part::descriptor, 1);
        else if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) enter(Part::skippable_size, 4);
        else lost_ = true;
        break;
      }
      case Part::skippable_size:
        skip_then(little_endian(4), Part::magic);
        break;
      case Part::descriptor: {
        const unsigned descriptor = field_[0];
        const bool single_segment = descriptor & 0x20;
        checksum_ = descriptor & 0x04;
        static constexpr size_t dictionary_id_size[] = {0, 1, 2, 4};
        static constexpr size_t content_size_size[] = {0, 2, 4, 8};
        size_t rest = (single_segment ? 0 : 1) + dictionary_id_size[descriptor & 3];
        const unsigned content_size_flag = descriptor >> 6;
        rest += content_size_flag == 0 ? (single_segment ? 1 : 0) : content_size_size[content_size_flag];
        if (rest == 0) enter(Part::block_header, 3);
        else enter(Part::header_rest, rest);
        break;
      }
      case Part::header_rest:
        enter(Part::block_header, 3);
        break;
      case Part::block_header: {
        const uint32_t header = little_endian(3);
        const bool last = header & 1;
        const unsigned type = (header >> 1) & 3;
        if (type == 3) {
          lost_ = true;
          break;
        }
        const uint64_t content = type == 1 ? 1 : header >> 3;  // RLE: one byte, repeated
        skip_then(content + (last && checksum_ ? 4 : 0), last ? Part::magic : Part::block_header);
        break;
      }
      case Part::skip:
        break;
    }
  }
}

enum class Coding { gzip, deflate, brotli, zstd, unbounded };

struct Stage {
  Stage(Coding coding, nb::object decoder) : coding(coding), decoder(std::move(decoder)) {}

  Coding coding;
  Traced<> decoder;  // the decompressor; for zstd, its stream reader; for `unbounded`, the coding's name
  Traced<> pending;  // zstd: the reader's input not yet handed over (see read_pending)
  Traced<> error;    // brotli and zstd: the error class of the decoder's package
  // deflate: whether the stream is a zlib stream or raw deflate is decided,
  // as httpx decides it, by the first input failing as a zlib stream.
  bool first_attempt = true;
  bool ended = false;  // after the end of a zlib stream further input is ignored, as zlib ignores it
  ZstdFrames frames;   // zstd: the frames its input has begun and ended
  Py_ssize_t bound = 0;     // the most this stage may put out
  Py_ssize_t produced = 0;  // what it has put out
};

// The text of a zstd error as httpx's decoder gives it: zstandard's stream
// reader words its errors "zstd decompress error: ...", the decompressobj
// that httpx uses "zstd decompressor error: ...".
nb::object zstd_message(nb::handle error) {
  static constexpr char reader_prefix[] = "zstd decompress error: ";
  nb::str text = to_str(error);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw nb::python_error();
  constexpr Py_ssize_t prefix_size = sizeof reader_prefix - 1;
  if (size < prefix_size || std::memcmp(utf8, reader_prefix, prefix_size) != 0) return text;
  return format("zstd decompressor error: %s", utf8 + prefix_size);
}

// The raw stream decoded as httpx decodes it, each stage and the body
// bounded. Lives in the reading coroutine's frame: its Python references are
// Traced.
class BodyDecoder {
 public:
  BodyDecoder(nb::handle response, Py_ssize_t limit);

  // Feeds one read of the raw stream; false once something passed its bound.
  bool feed(nb::handle raw);
  // The end of the raw stream: what the stages still hold.
  bool finish();
  // Whether the rest of the raw stream would be ignored: the outermost
  // coding is a zlib stream that has ended.
  bool input_ended() const {
    return !stages_.empty() && stages_.front().ended && stages_.front().coding != Coding::brotli;
  }
  // The bound that was passed, once feed or finish said false.
  Py_ssize_t passed_bound() const { return passed_bound_; }
  nb::object body() const;

 private:
  // Counts what stage `index` produced; false past its bound.
  bool stage_within(size_t index, Py_ssize_t size) {
    Stage& stage = stages_[index];
    stage.produced += size;
    if (stage.produced <= stage.bound) return true;
    passed_bound_ = stage.bound;
    return false;
  }
  // Hands what stage `index` produced on to the next stage, or to the body.
  bool pass_on(size_t index, nb::handle out) {
    const Py_ssize_t produced = size_of(out);
    if (!stage_within(index, produced)) return false;
    return produced == 0 || push(index + 1, out);
  }
  // `data` as the input of stage `index`; past the last stage it is body.
  bool push(size_t index, nb::handle data);
  bool push_zlib(size_t index, nb::handle data);
  bool push_brotli(size_t index, nb::handle data);
  bool drain_brotli(size_t index);
  bool drain_zstd(size_t index);
  void append(nb::handle data);
  nb::object decompress(Stage& stage, nb::handle data);
  nb::object flush(Stage& stage);
  nb::object new_zstd_reader(Stage& stage);
  nb::object brotli_process(Stage& stage, nb::handle data);
  [[noreturn]] void raise_decoding(nb::handle message);
  [[noreturn]] void refuse_unbounded(const Stage& stage);
  [[noreturn]] void raise_incomplete();
  [[noreturn]] void refuse_stack();
  [[noreturn]] void raise_decoding_error(nb::python_error& error, nb::object message = nb::object());

  std::vector<Stage> stages_;
  // The body so far: the first piece as it came, then a bytearray. A list
  // of pieces would cost far more than the body when a peer sends it a byte
  // per chunk.
  Traced<> body_;
  Traced<> request_;
  Py_ssize_t limit_;
  Py_ssize_t decoded_ = 0;
  Py_ssize_t wire_bound_;
  Py_ssize_t wire_ = 0;
  Py_ssize_t passed_bound_ = 0;
  size_t codings_ = 0;  // every coding the header names that httpx would decode
};

BodyDecoder::BodyDecoder(nb::handle response, Py_ssize_t limit) : limit_(limit) {
  const BodyNames& n = body_names();
  nb::object request = optional_attr(response, n.request.get());
  request_ = request.is_valid() ? request : nb::none();
  nb::object headers = nb::borrow(response).attr(n.headers.get());
  nb::object values = headers.attr(n.get_list.get())(n.content_encoding.get(), nb::arg("split_commas") = true);
  for (nb::handle value : values) {
    nb::str coding = lower(strip(value));
    if (coding.equal(n.identity.get())) continue;
    const bool gzip = coding.equal(n.gzip.get()), deflate = !gzip && coding.equal(n.deflate.get());
    // Codings httpx does not know are passed through undecoded, as httpx
    // does; br and zstd it knows only while their packages are installed.
    if (!gzip && !deflate && !dict_get(n.supported_decoders.get(), coding).is_valid()) continue;
    // Past the most that are decoded, they are only counted.
    if (++codings_ > kMostCodings) continue;
    if (gzip) {
      stages_.push_back(Stage{Coding::gzip, new_decompressor(n.max_wbits | 16)});
      continue;
    }
    if (deflate) {
      stages_.push_back(Stage{Coding::deflate, new_decompressor(n.max_wbits)});
      continue;
    }
    if (coding.equal(n.br.get())) {
      // The package httpx decodes br with (brotli or brotlicffi): from
      // brotli 1.2 its decoder bounds the output of each call; one without
      // that bound is never fed.
      nb::object brotli = optional_attr(n.decoders_module.get(), n.brotli_module.get());
      if (brotli.is_valid() && !brotli.is_none()) {
        nb::object decompressor = brotli.attr(n.decompressor_class.get())();
        if (optional_attr(decompressor, n.can_accept_more_data.get()).is_valid()) {
          Stage stage{Coding::brotli, decompressor};
          stage.error = brotli.attr(n.error.get());
          stages_.push_back(std::move(stage));
          continue;
        }
      }
    } else if (coding.equal(n.zstd.get())) {
      Stage stage{Coding::zstd, nb::none()};
      stage.pending = new_list();
      nb::object reader = new_zstd_reader(stage);
      if (reader.is_valid()) {
        stage.decoder = reader;
        stages_.push_back(std::move(stage));
        continue;
      }
    }
    stages_.push_back(Stage{Coding::unbounded, coding});
  }
  // The last coding applied is the first one undone.
  std::reverse(stages_.begin(), stages_.end());
  // Each stage's output is the coded form of what the stages after it put
  // out, and the last one's is the body.
  Py_ssize_t bound = limit;
  for (auto stage = stages_.rbegin(); stage != stages_.rend(); ++stage) {
    stage->bound = bound;
    bound = with_coding_overhead(bound);
  }
  wire_bound_ = bound;
}

// zstandard's stream reader across frames, as httpx decodes one frame after
// another; its read1 puts out at most what it is asked for. None when the
// installed zstandard has no such reader.
nb::object BodyDecoder::new_zstd_reader(Stage& stage) {
  const BodyNames& n = body_names();
  nb::object zstandard = optional_attr(n.decoders_module.get(), n.zstandard_module.get());
  if (!zstandard.is_valid() || zstandard.is_none()) return nb::object();
  stage.error = zstandard.attr(n.zstd_error.get());
  nb::object read = checked(PyCFunction_New(&read_pending_method, stage.pending.ptr()));
  nb::object source = n.simple_namespace.get()(nb::arg("read") = read);
  nb::object decompressor = zstandard.attr(n.zstd_decompressor.get())();
  try {
    return decompressor.attr(n.stream_reader.get())(source, nb::arg("read_across_frames") = true,
                                                   nb::arg("closefd") = false);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_TypeError)) throw;
    return nb::object();
  }
}

bool BodyDecoder::feed(nb::handle raw) {
  if (codings_ > kMostCodings && size_of(raw) > 0) refuse_stack();
  if (!stages_.empty()) {
    wire_ += size_of(raw);
    if (wire_ > wire_bound_) {
      passed_bound_ = wire_bound_;
      return false;
    }
  }
  return push(0, raw);
}

bool BodyDecoder::push(size_t index, nb::handle data) {
  if (index == stages_.size()) {
    const Py_ssize_t size = size_of(data);
    decoded_ += size;
    if (decoded_ > limit_) {
      passed_bound_ = limit_;
      return false;
    }
    if (size > 0) append(data);
    return true;
  }
  Stage& stage = stages_[index];
  switch (stage.coding) {
    case Coding::gzip:
    case Coding::deflate:
      return push_zlib(index, data);
    case Coding::brotli:
      return push_brotli(index, data);
    case Coding::zstd: {
      Py_buffer view;
      if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
      stage.frames.scan(static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len));
      const bool empty = view.len == 0;
      PyBuffer_Release(&view);
      if (empty) return true;
      if (PyList_Append(stage.pending.ptr(), data.ptr()) < 0) throw nb::python_error();
      return drain_zstd(index);
    }
    case Coding::unbounded:
      if (size_of(data) == 0) return true;
      refuse_unbounded(stage);
  }
  return true;
}

bool BodyDecoder::push_zlib(size_t index, nb::handle data) {
  Stage& stage = stages_[index];
  if (stage.ended) return true;
  nb::object input = nb::borrow(data);
  for (;;) {
    nb::object out = decompress(stage, input);
    const Py_ssize_t produced = size_of(out);
    if (!pass_on(index, out)) return false;
    if (truthy(stage.decoder.attr(body_names().eof.get()))) {
      stage.ended = true;
      return true;
    }
    input = stage.decoder.attr(body_names().unconsumed_tail.get());
    // Without output zlib has taken all of its input.
    if (produced == 0 || size_of(input) == 0) return true;
  }
}

// brotli's process(data, output_buffer_limit) stops at about the limit and
// keeps the rest of its input; until can_accept_more_data() it is called
// again with no input. Input after the end of the stream is fed as httpx
// feeds it, and fails as it fails there.
bool BodyDecoder::push_brotli(size_t index, nb::handle data) {
  if (size_of(data) == 0) return true;  // as httpx, which never feeds it nothing
  if (!pass_on(index, brotli_process(stages_[index], data))) return false;
  return drain_brotli(index);
}

// can_accept_more_data() and is_finished() only report the decoder's state.
bool BodyDecoder::drain_brotli(size_t index) {
  const BodyNames& n = body_names();
  Stage& stage = stages_[index];
  while (!truthy(call_method(stage.decoder, n.can_accept_more_data.get()))) {
    nb::object out = brotli_process(stage, n.empty_bytes.get());
    if (size_of(out) == 0) break;  // nothing more to come without input
    if (!pass_on(index, out)) return false;
  }
  stage.ended = truthy(call_method(stage.decoder, n.is_finished.get()));
  return true;
}

// At most a piece of output from brotli, its own error raised as httpx's.
nb::object BodyDecoder::brotli_process(Stage& stage, nb::handle data) {
  try {
    return call_method(stage.decoder, body_names().process.get(), data, nb::int_(kPiece));
  } catch (nb::python_error& error) {
    if (!error.matches(stage.error)) throw;
    raise_decoding_error(error);
  }
}

bool BodyDecoder::drain_zstd(size_t index) {
  const BodyNames& n = body_names();
  Stage& stage = stages_[index];
  for (;;) {
    nb::object out;
    try {
      out = call_method(stage.decoder, n.read1.get(), nb::int_(kPiece));
    } catch (nb::python_error& error) {
      if (error.matches(PyExc_BlockingIOError)) return true;  // it has taken all the input there is
      if (!error.matches(stage.error)) throw;
      raise_decoding_error(error, zstd_message(error.value()));
    }
    if (size_of(out) == 0) return true;  // the input has ended, and with it the output
    if (!pass_on(index, out)) return false;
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
    if (!error.matches(n.zlib_error.get())) throw;
    raise_decoding_error(error);
  }
}

bool BodyDecoder::finish() {
  for (size_t index = 0; index < stages_.size(); ++index) {
    Stage& stage = stages_[index];
    switch (stage.coding) {
      case Coding::gzip:
      case Coding::deflate:
        if (!pass_on(index, flush(stage))) return false;
        break;
      case Coding::brotli:
        // What the decoder still holds comes out without input; httpx's
        // flush, for this package, adds nothing and checks nothing.
        while (!stage.ended) {
          nb::object out = brotli_process(stage, body_names().empty_bytes.get());
          stage.ended = truthy(call_method(stage.decoder, body_names().is_finished.get()));
          if (size_of(out) == 0) break;
          if (!pass_on(index, out)) return false;
        }
        break;
      case Coding::zstd:
        if (PyList_Append(stage.pending.ptr(), Py_None) < 0) throw nb::python_error();
        if (!drain_zstd(index)) return false;
        if (stage.frames.ended_within_a_frame()) raise_incomplete();
        break;
      case Coding::unbounded:
        break;
    }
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

// A coding httpx's table holds but whose installed decoder puts out all that
// a call's input inflates to, however much: it is refused, not decoded.
// httpx.DecodingError(message, request=...), as httpx's decoders raise it
// inside the response's request context.
void BodyDecoder::raise_decoding(nb::handle message) {
  nb::object mapped = body_names().decoding_error.get()(message, nb::arg("request") = request_);
  PyErr_SetRaisedException(mapped.release().ptr());
  throw nb::python_error();
}

void BodyDecoder::refuse_unbounded(const Stage& stage) {
  raise_decoding(
      format("Content-Encoding %R is not decoded: its installed decoder has no bound on its output (brotli 1.2 or "
             "newer bounds br, zstandard 0.22 or newer bounds zstd)",
             stage.decoder.ptr()));
}

void BodyDecoder::refuse_stack() {
  raise_decoding(format("Content-Encoding stacks %zu codings; at most %zu are decoded", codings_, kMostCodings));
}

// What httpx's zstd decoder says of input that ends within a frame.
void BodyDecoder::raise_incomplete() { raise_decoding(nb::str("Zstandard data is incomplete")); }

// The same from a decoder's error: str(error), unless a message is given,
// with the error as cause and context.
void BodyDecoder::raise_decoding_error(nb::python_error& error, nb::object message) {
  const BodyNames& n = body_names();
  nb::object cause = nb::borrow(error.value());
  if (!message.is_valid()) message = to_str(cause);
  nb::object mapped = n.decoding_error.get()(message, nb::arg("request") = request_);
  PyException_SetCause(mapped.ptr(), nb::object(cause).release().ptr());
  PyException_SetContext(mapped.ptr(), cause.release().ptr());
  PyErr_SetRaisedException(mapped.release().ptr());
  throw nb::python_error();
}

// The charset a text decoding will use, when it names a codec that is no
// text encoding (zlib, base64, rot13: the codec registry holds them beside
// the text encodings) is treated as httpx treats a charset it does not know.
void settle_text_encoding(nb::handle response, nb::handle content) {
  const BodyNames& n = body_names();
  auto is_text_encoding = [&](nb::handle name) {
    nb::object info;
    try {
      info = n.codecs_lookup.get()(name);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_LookupError)) throw;
      return true;  // unknown: httpx falls back by itself
    }
    nb::object flag = optional_attr(info, n.is_text_encoding.get());
    if (flag.is_valid() && !truthy(flag)) return false;
    // A text encoding must also decode as httpx decodes text, replacing
    // what it cannot read: idna and "undefined" refuse to whatever the
    // input, and their UnicodeError would be the answer's.
    nb::object decoder_class = optional_attr(info, n.incrementaldecoder.get());
    if (!decoder_class.is_valid() || decoder_class.is_none()) return false;
    try {
      nb::object decoder = decoder_class(n.replace.get());
      call_method(decoder, n.decode.get(), n.empty_bytes.get(), nb::handle(Py_True));
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_UnicodeError)) throw;
      return false;
    }
    return true;
  };
  // Without a charset parameter the client's own default applies.
  nb::object content_type = nb::borrow(response).attr(n.headers.get()).attr(n.get.get())(n.content_type.get());
  if (!PyUnicode_Check(content_type.ptr())) return;
  const Py_ssize_t found = PyUnicode_Find(lower(content_type).ptr(), n.charset.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (found == -2) throw nb::python_error();
  if (found < 0) return;
  nb::object encoding = nb::borrow(response).attr(n.encoding.get());
  if (!PyUnicode_Check(encoding.ptr()) || is_text_encoding(encoding)) return;
  nb::object fallback = nb::borrow(response).attr(n.default_encoding.get());
  if (!PyUnicode_Check(fallback.ptr())) fallback = fallback(content);
  if (!truthy(fallback) || !PyUnicode_Check(fallback.ptr()) || !is_text_encoding(fallback)) {
    fallback = n.utf_8.object();
  }
  nb::borrow(response).attr(n.encoding.get()) = fallback;
}

}  // namespace

Coroutine read_body_within(nb::object response, Py_ssize_t limit) {
  const BodyNames& n = body_names();
  if (nb::object content = optional_attr(response, n.content.get()); content.is_valid()) {
    // Read already (an answer made in memory): nothing more to take in.
    const Py_ssize_t passed = size_of(content) <= limit ? 0 : limit;
    content.reset();
    co_await call_method(response, n.aclose.get());
    co_return nb::int_(passed);
  }

  Traced<> chunks = call_method(response, n.aiter_raw.get());
  Py_ssize_t passed = 0;
  std::optional<nb::python_error> failure;
  try {
    BodyDecoder decoder(response, limit);
    bool fits = true;
    while (fits && !decoder.input_ended()) {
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
    if (fits) {
      nb::object body = decoder.body();
      if (PyObject_SetAttr(response.ptr(), n.content.ptr(), body.ptr()) < 0) throw nb::python_error();
      settle_text_encoding(response, body);
    } else {
      passed = decoder.passed_bound();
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
  co_return nb::int_(passed);
}

}  // namespace qb
