// Reading the body of an httpx answer within a size limit.
//
// httpx's own read (aread) keeps the whole body and inflates each read of
// the raw stream in one go: one 64 KiB read of a gzip bomb becomes some
// 64 MiB at once, and a coding stacked on itself ("gzip, gzip") multiplies
// that again before anything could look at the size. So the answer is sent
// with stream=True and read here instead: the raw stream through aiter_raw,
// decoded as httpx decodes it (the Content-Encoding codings it knows, in the
// header's order reversed), but with every zlib stage asked for at most a
// small piece at a time and each piece passed on at once. Reading stops as
// soon as the decoded body passes the limit, so no more than the limit and a
// piece per stage is ever held; the stages before the last (a stacked
// coding) are bounded too, at twice the limit between them, so that a stream
// inflating to nothing cannot keep the loop busy.
//
// br and zstd, which httpx decodes only when their optional packages are
// installed, go through httpx's own decoders fed small slices; their output
// is checked after each slice.
//
// Within the limit the decoded body is stored on the response as aread
// stores it, so `content`, `text` and `json()` answer exactly as after
// aread, decoding errors included (httpx.DecodingError, with the request).
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb {
namespace nb = nanobind;

// Awaitable of True when the body of `response` (sent with stream=True) was
// read within `limit` bytes, False when it passed them; the response is
// closed on every way out, so its connection is not reused. An answer that
// was read already is only measured.
Coroutine read_body_within(nb::object response, Py_ssize_t limit);

}  // namespace qb
