#!/usr/bin/python3
"""The relay with python3-websockets clients, on 127.0.0.1.

Usage: relay_websockets_test.py RELAY_SERVE_PROGRAM
Starts the relay with a 4096-byte message limit and prints
"N passed, N failed" at the end.
"""
import asyncio
import subprocess
import sys

import websockets

LIMIT = 4096
results = {"passed": 0, "failed": 0}


def check(name, condition, detail=""):
    if condition:
        results["passed"] += 1
    else:
        results["failed"] += 1
        print(f"FAILED {name} {detail}", flush=True)


async def echo_two_members_late_join(url):
    async with websockets.connect(url + "/ws/py-room") as a:
        await a.send("first")
        check("echo to the sender", await a.recv() == "first")
        async with websockets.connect(url + "/ws/py-room") as b:
            await asyncio.sleep(0.1)
            await a.send("second")
            check("sender hears it", await a.recv() == "second")
            check("late member hears only what follows its join", await b.recv() == "second")
            await b.send("third")
            check("two members: a", await a.recv() == "third")
            check("two members: b", await b.recv() == "third")
        async with websockets.connect(url + "/ws/PY-ROOM") as other:
            await other.send("elsewhere")
            check("rooms differ by case", await other.recv() == "elsewhere")
        await a.send("fourth")
        check("nothing from the other room", await a.recv() == "fourth")


async def origins(url):
    # A TV app may send "null" or an origin of its own; all of them join one room.
    async with websockets.connect(url + "/ws/o", origin="corvel://localhost") as app, \
            websockets.connect(url + "/ws/o", origin="null") as null_tv, \
            websockets.connect(url + "/ws/o", origin="http://tv.example") as other:
        await asyncio.sleep(0.1)
        await app.send("ok")
        check("every origin joins", [await m.recv() for m in (app, null_tv, other)] == ["ok"] * 3)


async def oversized(url):
    async with websockets.connect(url + "/ws/big") as big, websockets.connect(url + "/ws/big") as other:
        await asyncio.sleep(0.1)
        await big.send("x" * (LIMIT + 1))
        try:
            await asyncio.wait_for(big.recv(), 5)
            check("oversized message closes the socket", False, "got a message")
        except websockets.exceptions.ConnectionClosed as e:
            check("oversized message closes the socket", e.rcvd is not None and e.rcvd.code == 1009, str(e))
        await other.send("still")
        check("the other member stays", await other.recv() == "still")


async def slow_reader(url):
    payload = "y" * 4000
    count = 3000
    async with websockets.connect(url + "/ws/slow", max_queue=1) as slow, \
            websockets.connect(url + "/ws/slow", max_queue=None) as flooder:
        await asyncio.sleep(0.1)

        # The flooder keeps within the lag limit itself: batches of 50, each
        # heard back before the next.
        heard = 0
        for _ in range(count // 50):
            for _ in range(50):
                await flooder.send(payload)
            for _ in range(50):
                if await asyncio.wait_for(flooder.recv(), 10) == payload:
                    heard += 1
        check("the flooder hears all of it", heard == count, str(heard))
        got = 0
        try:
            while True:
                await asyncio.wait_for(slow.recv(), 5)
                got += 1
        except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError) as e:
            check("the slow reader is dropped", isinstance(e, websockets.exceptions.ConnectionClosed) and got < count,
                  f"{type(e).__name__} after {got}")
        await flooder.send("alive")
        check("the flooder stays", await flooder.recv() == "alive")


async def main(port):
    url = f"ws://127.0.0.1:{port}"
    for test in (echo_two_members_late_join, origins, oversized, slow_reader):
        try:
            await asyncio.wait_for(test(url), 60)
        except Exception as e:  # a broken case must not hide the others
            check(test.__name__, False, repr(e))


if __name__ == "__main__":
    relay = subprocess.Popen([sys.argv[1], str(LIMIT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(relay.stdout.readline())
        asyncio.run(main(port))
    finally:
        relay.stdin.close()
        relay.wait(10)
    print(f"{results['passed']} passed, {results['failed']} failed")
    sys.exit(1 if results["failed"] else 0)
