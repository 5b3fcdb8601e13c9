#!/usr/bin/python3
"""A network link between a mail sender and its server, for the benchmarks.

Usage: delaylink.py LISTEN_ADDRESS LISTEN_PORT SERVER_ADDRESS SERVER_PORT DELAY_MS

Every connection taken on LISTEN_ADDRESS:LISTEN_PORT is joined to one made
to SERVER_ADDRESS:SERVER_PORT, and what either side sends reaches the other
DELAY_MS milliseconds later, in order; an end of the connection travels as
late.  The TCP handshake itself is not delayed.  Prints "ready" once
listening.
"""
import asyncio
import sys


def deliver(writer, data):
    if not writer.is_closing():
        writer.write(data)


def finish(writer):
    if not writer.is_closing():
        writer.close()


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            loop.call_later(delay, deliver, writer, data)
    except ConnectionError:
        pass
    loop.call_later(delay, finish, writer)


async def main():
    listen_address, listen_port, server_address, server_port, delay_ms = sys.argv[1:6]
    delay = int(delay_ms) / 1000.0

    async def joined(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(server_address, int(server_port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay))

    server = await asyncio.start_server(joined, listen_address, int(listen_port), backlog=128)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
