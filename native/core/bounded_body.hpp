// Reading the body of an httpx answer within a size limit.
//
// httpx's own read (aread) keeps the whole body and inflates each read of
// the raw stream in one go: one 64 KiB read of a gzip bomb becomes some
// 64 MiB at once, one brotli or zstd slice of a few KiB can become
// gigabytes, and a coding stacked on itself ("gzip, gzip") multiplies that
// again before anything could look at the size. So the answer is sent with
// stream=True and read here instead: the raw stream through aiter_raw,
// decoded as httpx decodes it (the Content-Encoding codings it knows, in the
// header's order reversed), but only through decoder calls whose output is
// bounded, each piece passed on at once: zlib's decompress(data,
// max_length), brotli's process(data, output_buffer_limit) with
// can_accept_more_data(), and zstandard's stream reader (read1) across
// frames. A coding that httpx would decode with a decoder offering no such
// bound (brotli before 1.2, brotlicffi, a decoder added to httpx's table) is
// refused with httpx.DecodingError, never decoded unbounded.
//
// The limit is the decoded body's. Every stage before the last is bounded
// on its own, at what the stages after it may put out plus what a coding
// may add (a 64th and 4 KiB), and so are the bytes read off the wire: a
// stream that inflates to little cannot keep the loop busy. Once the
// outermost zlib stream has ended whatever follows would be ignored, so the
// reading stops there.
//
// Within the limit the decoded body is stored on the response as aread
// stores it, so `content`, `text` and `json()` answer exactly as after
// aread, decoding errors included (httpx.DecodingError, with the request).
// A charset that names a codec which is no text encoding (zlib, base64: the
// codec registry holds them beside the text encodings), or a text encoding
// that never decodes with errors replaced (idna), is treated as httpx treats
// a charset it does not know.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb {
namespace nb = nanobind;

// Awaitable of 0 when the body of `response` (sent with stream=True) was read
// within `limit` bytes; otherwise of the bound that was passed: `limit`
// itself for the decoded body, a larger one for the coded stream or one of
// its stages. The response is closed on every way out, so its connection is
// not reused. An answer that was read already is only measured.
Coroutine read_body_within(nb::object response, Py_ssize_t limit);

}  // namespace qb
