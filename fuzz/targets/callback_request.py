"""The callback listener's reading of whatever a browser (or anyone) sends it."""

import asyncio

import atheris
from common import run

from quorbin_runtime.mcp_client.callback_listener import LoopbackCallbackListener

LOOP = asyncio.new_event_loop()


class Writer:
    def __init__(self) -> None:
        self.data = bytearray()

    def write(self, data: bytes) -> None:
        self.data += data

    async def drain(self) -> None:
        pass

    def close(self) -> None:
        pass

    async def wait_closed(self) -> None:
        pass


async def exchange(data: bytes) -> bytes:
    listener = LoopbackCallbackListener()
    await listener.start()
    try:
        reader = asyncio.StreamReader()
        reader.feed_data(data)
        reader.feed_eof()
        writer = Writer()
        try:
            await listener._handle(reader, writer)
        except (ValueError, UnicodeError, asyncio.LimitOverrunError, asyncio.IncompleteReadError):
            pass
        try:
            await listener.wait_for_callback(0)
        except Exception:  # noqa: BLE001 - no callback, a timeout or a refusal: all answers
            pass
        return bytes(writer.data)
    finally:
        await listener.close()


def test_one_input(data: bytes) -> None:
    answer = LOOP.run_until_complete(exchange(data))
    assert answer == b"" or answer.startswith(b"HTTP/1.1 "), answer[:40]


if __name__ == "__main__":
    run(test_one_input)
