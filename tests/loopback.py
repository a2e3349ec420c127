"""Loopback HTTP peers for tests: a server on 127.0.0.1, a handler base that answers JSON, and a hostile peer."""

from __future__ import annotations

import functools
import gzip
import json
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackHTTPServer(ThreadingHTTPServer):
    """A peer on a free port of 127.0.0.1; `url` is its base address."""

    daemon_threads = True

    def __init__(self, handler: type[BaseHTTPRequestHandler]):
        super().__init__(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.server_address[1]


class JsonHandler(BaseHTTPRequestHandler):
    """A quiet handler whose answers are JSON documents."""

    def answer_json(self, status: int, document: object) -> None:
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


def squeezed_zeros(size: int, compress, finish) -> bytes:
    """`size` zero bytes through a compressor's `compress` and `finish`, a MiB at a time."""
    block = bytes(1 << 20)
    parts = [compress(block) for _ in range(size >> 20)]
    parts.append(compress(bytes(size & ((1 << 20) - 1))))
    parts.append(finish())
    return b"".join(parts)


@functools.cache
def brotli_bomb(size: int) -> bytes:
    """`size` zero bytes in brotli: a couple of KiB for a GiB."""
    import brotli

    squeeze = brotli.Compressor(quality=5)
    return squeezed_zeros(size, squeeze.process, squeeze.finish)


@functools.cache
def zstd_bomb(size: int) -> bytes:
    """`size` zero bytes in one zstd frame: some 32 KiB for a GiB."""
    import zstandard

    squeeze = zstandard.ZstdCompressor(level=19).compressobj()
    return squeezed_zeros(size, squeeze.compress, squeeze.flush)


@functools.cache
def gzip_bomb(size: int, *, layers: int = 1) -> bytes:
    """`size` zero bytes, gzip-compressed `layers` times over: a body of a few
    hundred KiB (or far less, stacked) that inflates to `size`."""
    if layers > 1:
        return gzip.compress(gzip_bomb(size, layers=layers - 1), 9)
    squeeze = zlib.compressobj(9, zlib.DEFLATED, zlib.MAX_WBITS | 16)
    return squeezed_zeros(size, squeeze.compress, squeeze.flush)


class HostilePeer:
    """A loopback HTTP peer with answers no client should take whole.

    `answer` serves a fixed body under any headers (a bomb behind its
    Content-Encoding); `endless` serves a chunked body, in chunks of
    `chunk_size` bytes or so (`head`, then `filler` over and over, under the given
    headers), that never ends on its own, bounded here by `cap` bytes and
    `deadline` seconds. For the latest endless answer the peer
    records how much it sent and whether the client cut it off; `finished`
    is set when such an answer's handler is done.
    """

    def __init__(self) -> None:
        self.routes: dict[str, tuple[int, bytes, dict[str, str]]] = {}
        self.endless_routes: dict[str, tuple[int, float, int, bytes, bytes, dict[str, str]]] = {}
        self.sent = 0
        self.cut_off = False
        self.finished = threading.Event()
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:
                if self.path in peer.endless_routes:
                    self.stream_endlessly(*peer.endless_routes[self.path])
                    return
                status, body, headers = peer.routes.get(self.path, (200, b"{}", {"Content-Type": "application/json"}))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            do_POST = do_GET

            def stream_endlessly(self, cap: int, deadline: float, chunk_size: int, head: bytes, filler: bytes,
                                 headers: dict[str, str]) -> None:
                piece = filler * max(1, chunk_size // len(filler))
                chunks = max(1, 65536 // chunk_size)  # per write
                block = b"%x\r\n%s\r\n" % (len(piece), piece) * chunks
                self.send_response(200)
                for name, value in {"Content-Type": "application/octet-stream", **headers}.items():
                    self.send_header(name, value)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                ends = time.monotonic() + deadline
                peer.sent, peer.cut_off = 0, False
                try:
                    if head:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(head), head))
                    while peer.sent < cap and time.monotonic() < ends:
                        self.wfile.write(block)
                        peer.sent += len(piece) * chunks
                except OSError:
                    peer.cut_off = True
                finally:
                    self.close_connection = True
                    peer.finished.set()

            def log_message(self, format: str, *args: object) -> None:
                pass

        class Server(LoopbackHTTPServer):
            def handle_error(self, request: object, client_address: object) -> None:
                pass  # clients that hang up on these answers are the point

        self.server = Server(Handler)
        self.url = self.server.url
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()

    @staticmethod
    def _header_fields(headers: dict[str, str]) -> dict[str, str]:
        """Keyword names as header names: content_type stands for content-type."""
        return {name.replace("_", "-"): value for name, value in headers.items()}

    def answer(self, path: str, body: bytes, status: int = 200, **headers: str) -> None:
        self.routes[path] = (status, body, self._header_fields(headers))

    def endless(self, path: str, *, cap: int, deadline: float = 30.0, chunk_size: int = 65536, head: bytes = b"",
                filler: bytes = b"x", **headers: str) -> None:
        self.endless_routes[path] = (cap, deadline, chunk_size, head, filler,
                                     self._header_fields(headers))

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def run_fresh(script: str, *arguments: str) -> list[str]:
    """The lines a fresh interpreter prints running `script`, which must succeed."""
    finished = subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True, text=True,
                              timeout=120, check=False)
    assert finished.returncode == 0, finished.stderr
    return finished.stdout.splitlines()
