#!/usr/bin/python3
"""A TCP proxy on loopback that makes a server look far away.

    delay_proxy.py --upstream HOST:PORT [--delay-ms 25] [--connect-rtts 1]
                   [--port-file FILE] [--log FILE] [--http]

Every byte is held --delay-ms each way (so a request and its answer take one
round trip of twice that), without limiting the rate: what is read at t is
written at t + delay, in order. A new connection pays --connect-rtts further
round trips before its first byte goes on, as TCP's handshake would at that
distance (connect() itself returns at once on loopback). The TLS handshake and
anything else above TCP pay their own round trips through the delay.

The log gets one line per accepted connection ("conn N") and, with --http,
one per HTTP/1.x request line seen from the client ("req N METHOD TARGET"),
flushed as they happen, so that a benchmark can count what one run sent. With
TLS the bytes are opaque: only connections are counted.
"""

import argparse
import asyncio
import os
import re
import signal
import sys

REQUEST_LINE = re.compile(rb"^([A-Z]+) (\S+) HTTP/1\.[01]\r?$")
CHUNK = 256 * 1024


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else None

    def line(self, text):
        if self.out:
            self.out.write(text + "\n")


class RequestLines:
    """Finds request lines in one connection's client-to-server bytes."""

    def __init__(self, log, conn):
        self.log, self.conn, self.rest = log, conn, b""

    def feed(self, data):
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        if len(self.rest) > 8192:  # a body without line ends: no request line there
            self.rest = b""
        for line in lines:
            m = REQUEST_LINE.match(line)
            if m:
                self.log.line("req %d %s %s" % (self.conn, m.group(1).decode(), m.group(2).decode()))


async def pump(reader, writer, delay, not_before, watch=None):
    """Copies reader to writer, each chunk delivered delay seconds after it
    was read (and not before not_before); EOF travels the same way."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    delivering = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if watch and data:
                watch.feed(data)
            queue.put_nowait((max(loop.time(), not_before) + delay, data or None))
            if not data:
                break
        await delivering
    except (ConnectionError, OSError):
        pass
    finally:
        delivering.cancel()


async def serve(args, log):
    host, port = args.upstream.rsplit(":", 1)
    delay = args.delay_ms / 1000.0
    count = 0

    async def handle(c_reader, c_writer):
        nonlocal count
        count += 1
        conn = count
        log.line("conn %d" % conn)
        loop = asyncio.get_running_loop()
        # The client's first bytes wait out the handshake's round trips.
        opened = loop.time() + args.connect_rtts * 2 * delay
        try:
            s_reader, s_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            c_writer.close()
            return
        watch = RequestLines(log, conn) if args.http else None
        try:
            await asyncio.gather(
                pump(c_reader, s_writer, delay, opened, watch),
                pump(s_reader, c_writer, delay, opened),
            )
        finally:
            for w in (s_writer, c_writer):
                w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port, backlog=256)
    bound = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % bound)
        os.replace(args.port_file + ".tmp", args.port_file)
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    async with server:
        await stop


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--upstream", required=True, help="HOST:PORT of the real server")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    p.add_argument("--port-file", help="where to write the port listened on")
    p.add_argument("--delay-ms", type=float, default=25.0, help="delay each way")
    p.add_argument("--connect-rtts", type=float, default=1.0,
                   help="round trips a new connection waits before its first byte")
    p.add_argument("--log", help="file for the connection and request lines")
    p.add_argument("--http", action="store_true", help="count HTTP/1.x request lines")
    args = p.parse_args()
    log = Log(args.log)
    try:
        asyncio.run(serve(args, log))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
