#!/usr/bin/python3
"""The TV's receiver app in a signalling room (python3-websockets).

Usage: ws_member.py WS_URL REPLY
Joins the room, prints "OPEN", prints every text message it receives; after
the first message that is not its own reply it sends REPLY, and it ends once
it has heard its own reply back.
"""
import asyncio
import sys

import websockets


async def main(url, reply):
    async with websockets.connect(url) as ws:
        print("OPEN", flush=True)
        replied = False
        async for message in ws:
            print(message, flush=True)
            if message == reply:
                return
            if not replied:
                replied = True
                await ws.send(reply)


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 20))
