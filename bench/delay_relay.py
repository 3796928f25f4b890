#!/usr/bin/env python3
"""A TCP relay that delays every byte by a fixed time in each direction.

    delay_relay.py TARGET_PORT ONE_WAY_MS

Listens on 127.0.0.1 on a free port, prints "listening PORT" on standard
output, and relays each accepted connection to 127.0.0.1:TARGET_PORT. Bytes
read from either side are written to the other ONE_WAY_MS later, in order,
so a request and its reply each take one round trip of 2 x ONE_WAY_MS more
than on loopback; a connect takes one round trip too (the relay answers the
client's connect only once its own connect is one way-time old). TLS passes
through untouched. There is no bandwidth limit: the relay reads as fast as a
sender writes, so a long stream costs the delay once, not per window. Ends on
SIGTERM or SIGINT.
"""

import asyncio
import signal
import sys
import time


async def pump(reader, writer, delay):
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(1 << 20)
            queue.put_nowait((time.monotonic() + delay, data or None))
            if not data:
                break
    except (ConnectionError, OSError):
        queue.put_nowait((0, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def relay(client_reader, client_writer, target_port, delay):
    # The client's SYN reaches the far side one way later, its SYN-ACK comes
    # back one way after that.
    await asyncio.sleep(delay)
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.sleep(delay)
    await asyncio.gather(pump(client_reader, up_writer, delay),
                         pump(up_reader, client_writer, delay))
    for w in (client_writer, up_writer):
        w.close()


async def main():
    target_port = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000.0
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target_port, delay), "127.0.0.1", 0, backlog=1024)
    print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
