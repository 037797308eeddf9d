#!/usr/bin/python3
"""The smallest useful signalling relay on python3-websockets, the yardstick
of relay_bench: every text message goes to every member of its room.
Prints its port, serves until stdin closes."""
import asyncio
import sys

import websockets

rooms = {}


async def member(ws, path):
    room = rooms.setdefault(path, set())
    room.add(ws)
    try:
        async for message in ws:
            if isinstance(message, str):
                websockets.broadcast(room, message)
    except websockets.ConnectionClosed:
        pass
    finally:
        room.discard(ws)


async def main():
    async with websockets.serve(member, "127.0.0.1", 0, max_queue=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
