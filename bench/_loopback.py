"""A loopback HTTP/1.1 server in a child process, for benchmarks of calls
that go out over a real socket (one process of its own, so that serving
costs the measured process nothing but the socket work).

    async with loopback_http_server(b'{"ok": true}') as base_url:
        ...

Every request, whatever its method and path, gets the same 200 answer;
connections are kept alive as a client asks.
"""

from __future__ import annotations

import asyncio
import contextlib
import sys
from collections.abc import AsyncIterator

_SERVER = r'''
import asyncio, sys

BODY = sys.argv[1].encode()
HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: " + sys.argv[2].encode()
        + b"\r\nContent-Length: " + str(len(BODY)).encode() + b"\r\n")

async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length, close = 0, False
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"connection" and value.strip().lower() == b"close":
                    close = True
            if length:
                await reader.readexactly(length)
            writer.write(HEAD + (b"Connection: close\r\n\r\n" if close else b"\r\n") + BODY)
            await writer.drain()
            if close:
                break
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
'''


@contextlib.asynccontextmanager
async def loopback_http_server(body: bytes = b'{"ok": true}',
                               content_type: str = "application/json") -> AsyncIterator[str]:
    """Starts the server and yields its base URL (http://127.0.0.1:port);
    the server ends when its standard input closes."""
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", _SERVER, body.decode(), content_type,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    try:
        assert child.stdout is not None
        port = int(await child.stdout.readline())
        yield f"http://127.0.0.1:{port}"
    finally:
        if child.stdin is not None:
            child.stdin.close()
        try:
            await asyncio.wait_for(child.wait(), 5)
        except TimeoutError:
            child.kill()
            await child.wait()
