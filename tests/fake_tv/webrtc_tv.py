#!/usr/bin/python3
"""The TV's WebRTC receiver app (python3-aiortc), for the mirroring test.

Usage: webrtc_tv.py [--frames N] [--pattern] [--small]
Listens on the TV command ports 52358 and 52359. On a "start_nv" datagram it
joins the room at the datagram's ws_url, says "ready", answers the desktop's
offer, sends its candidates and decodes the video. It prints one JSON object
per line on stdout:
  {"event": "listening"}
  {"event": "start_nv", "port": P, "ws_url": U}
  {"event": "joined"}  {"event": "offer", "sdp_bytes": N}  {"event": "answered"}
  {"event": "frame", "n": i, "width": W, "height": H, "mean": M, "pattern": bool,
   "counter_ms": C, "latency_ms": L}       (every decoded frame up to N, then every 30th)
  {"event": "nv_cmd", "port": P, "intention": I}
With --pattern, a frame is checked against the test screen drawn by
bench/screen_counter: four coloured quadrants and a row of 24 black/white
blocks carrying the time of drawing in ms (mod 2^24), so the latency from
drawing to decoding is read off each frame.
With --small, each frame is read at 480x270 (cheaper, so the TV keeps up
with 60 fps). An "nv_close" ends the running session, as the TV's app quits.
Runs until stdin closes.
"""
import argparse
import asyncio
import json
import sys
import time

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

PORTS = (52358, 52359)
BLOCKS = 24
BLOCK = 64          # block size on the drawn screen, in pixels
BAND_TOP = 8        # top of the block row
QUADRANTS = {       # expected colour of each quadrant's centre (RGB)
    "tl": (220, 40, 40), "tr": (40, 200, 60), "bl": (40, 60, 220), "br": (230, 230, 230)}


def out(**fields):
    print(json.dumps(fields), flush=True)


def close(a, b, tol=60):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def read_frame(img):
    """Pattern facts of one RGB frame (numpy array HxWx3)."""
    h, w, _ = img.shape
    sx, sy = w / 1920.0, h / 1080.0

    def px(x, y):
        return tuple(int(v) for v in img[min(h - 1, int(y * sy)), min(w - 1, int(x * sx))])

    pattern = all(close(px(x, y), QUADRANTS[q]) for q, (x, y) in
                  {"tl": (480, 300), "tr": (1440, 300), "bl": (480, 810), "br": (1440, 810)}.items())
    value = 0
    for i in range(BLOCKS):
        r, g, b = px(BLOCK * i + BLOCK / 2, BAND_TOP + BLOCK / 2)
        value = (value << 1) | (1 if (r + g + b) / 3 > 128 else 0)
    return pattern, value


def h264_only(sdp):
    """The offer with its video codecs other than H.264 (and their rtx) left out."""
    lines = sdp.split("\r\n")
    kept = set()
    for line in lines:
        if line.startswith("a=rtpmap:") and " H264/" in line:
            kept.add(line[9:].split(" ")[0])
    for line in lines:
        if line.startswith("a=fmtp:") and "apt=" in line:
            pt, params = line[7:].split(" ", 1)
            if dict(p.split("=", 1) for p in params.split(";") if "=" in p).get("apt") in kept:
                kept.add(pt)
    if not kept:
        return sdp
    out, video = [], False
    for line in lines:
        if line.startswith("m="):
            video = line.startswith("m=video")
            if video:
                parts = line.split(" ")
                line = " ".join(parts[:3] + [p for p in parts[3:] if p in kept])
        elif video and line.startswith(("a=rtcp-fb:", "a=fmtp:", "a=rtpmap:")):
            pt = line.split(":", 1)[1].split(" ", 1)[0]
            if pt not in kept and pt != "*":
                continue
        out.append(line)
    return "\r\n".join(out)


class Commands(asyncio.DatagramProtocol):
    def __init__(self, port, queue):
        self.port = port
        self.queue = queue

    def datagram_received(self, payload, addr):
        try:
            envelope = json.loads(payload)
            data = envelope["data"]
        except (ValueError, KeyError, TypeError):
            out(event="bad_datagram", port=self.port)
            return
        self.queue.put_nowait((self.port, data))


async def receive(track, args):
    n = 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        n += 1
        if n > args.frames and n % 30:
            continue
        decoded_ms = time.time() * 1000
        fields = {"event": "frame", "n": n, "width": frame.width, "height": frame.height}
        img = frame.to_ndarray(format="rgb24", width=480, height=270) if args.small else frame.to_ndarray(format="rgb24")
        fields["mean"] = round(float(img.mean()), 1)
        if args.pattern:
            pattern, counter = read_frame(img)
            latency = (int(decoded_ms) - counter) % (1 << BLOCKS)
            fields.update(pattern=pattern, counter_ms=counter, latency_ms=latency)
        out(**fields)


async def session(ws_url, args):
    pc = None
    tasks = []
    try:
        async with websockets.connect(ws_url, max_size=2 ** 22) as ws:
            out(event="joined")
            await ws.send(json.dumps({"type": "ready", "sender": "tv"}))
            async for text in ws:
                msg = json.loads(text)
                if msg.get("sender") != "pc":
                    continue
                if msg.get("type") == "offer":
                    out(event="offer", sdp_bytes=len(msg["sdp"]))
                    if pc:
                        await pc.close()
                    pc = conn = RTCPeerConnection()

                    @conn.on("track")
                    def on_track(track):
                        if track.kind == "video":
                            tasks.append(asyncio.ensure_future(receive(track, args)))

                    # The states of this connection, not of one that came after it.
                    @conn.on("connectionstatechange")
                    async def on_state(conn=conn):
                        out(event="pc_state", state=conn.connectionState)

                    @conn.on("iceconnectionstatechange")
                    async def on_ice_state(conn=conn):
                        out(event="ice_state", state=conn.iceConnectionState)

                    # A TV answers with H.264, which its hardware decodes (aiortc would
                    # pick VP8 whatever the offer prefers).
                    await pc.setRemoteDescription(RTCSessionDescription(sdp=h264_only(msg["sdp"]), type="offer"))
                    answer = await pc.createAnswer()
                    await pc.setLocalDescription(answer)
                    # aiortc gathers before it answers: its candidates are in the SDP;
                    # they also go out one by one, as a TV app sends them.
                    await ws.send(json.dumps({"type": "answer", "sdp": pc.localDescription.sdp, "sender": "tv"}))
                    out(event="answered")
                    for line in pc.localDescription.sdp.splitlines():
                        if line.startswith("a=candidate:"):
                            await ws.send(json.dumps({"type": "candidate", "sender": "tv", "candidate": {
                                "candidate": line[2:], "sdpMid": "0", "sdpMLineIndex": 0}}))
                elif msg.get("type") == "candidate" and pc and msg.get("candidate"):
                    c = msg["candidate"]
                    line = c.get("candidate", "")
                    if not line:
                        continue
                    cand = candidate_from_sdp(line.split(":", 1)[1])
                    cand.sdpMid = c.get("sdpMid")
                    cand.sdpMLineIndex = c.get("sdpMLineIndex")
                    await pc.addIceCandidate(cand)
    finally:
        # Ended by the desktop's close as well: the TV's app quits and its
        # connection goes with it.
        for t in tasks:
            t.cancel()
        if pc:
            await pc.close()


async def main(args):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    for port in PORTS:
        await loop.create_datagram_endpoint(lambda p=port: Commands(p, queue), local_addr=("0.0.0.0", port))
    out(event="listening")
    stdin_closed = loop.create_future()

    def on_stdin():
        if not sys.stdin.readline():
            loop.remove_reader(sys.stdin)
            stdin_closed.set_result(None)
    loop.add_reader(sys.stdin, on_stdin)

    running = None
    while not stdin_closed.done():
        getter = asyncio.ensure_future(queue.get())
        done, _ = await asyncio.wait({getter, stdin_closed}, return_when=asyncio.FIRST_COMPLETED)
        if getter not in done:
            getter.cancel()
            break
        port, data = getter.result()
        action = data.get("action")
        if action == "start_nv":
            url = data.get("args", {}).get("params", {}).get("ws_url", "")
            out(event="start_nv", port=port, ws_url=url, pkg=data.get("pkg"))
            if running is None or running.done():
                running = asyncio.ensure_future(session(url, args))
        elif action == "nv_cmd":
            intention = data.get("args", {}).get("intention")
            out(event="nv_cmd", port=port, intention=intention)
            if intention == "nv_close" and running is not None and not running.done():
                # Once: the close comes on both ports, and a second cancel would
                # cut the session's own clean-up short. A launch after it starts
                # a new session while this one still closes.
                running.cancel()
                running = None
                out(event="closed")
        else:
            out(event="datagram", port=port, action=action)
    if running:
        running.cancel()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--pattern", action="store_true")
    parser.add_argument("--small", action="store_true")
    asyncio.run(main(parser.parse_args()))
