#!/usr/bin/python3
"""The anchor's TV: decodes an MPEG-TS/H.264 stream from UDP and reads the drawn clock.

Usage: mirror_anchor_tv.py PORT
Prints one JSON object per decoded frame, as tests/fake_tv/webrtc_tv.py does:
  {"event": "frame", "n": i, "width": W, "height": H, "pattern": bool, "counter_ms": C, "latency_ms": L}
Runs until stdin closes or the stream ends.
"""
import json
import os
import sys
import threading
import time

import av

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fake_tv"))
from webrtc_tv import BLOCKS, read_frame  # noqa: E402


def main():
    port = int(sys.argv[1])
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print(json.dumps({"event": "listening"}), flush=True)
    container = av.open(f"udp://0.0.0.0:{port}?overrun_nonfatal=1&fifo_size=500000", format="mpegts",
                        options={"fflags": "nobuffer", "flags": "low_delay", "probesize": "200000",
                                 "analyzeduration": "0"})
    stream = container.streams.video[0]
    stream.thread_type = "SLICE"
    n = 0
    for frame in container.decode(stream):
        n += 1
        decoded_ms = time.time() * 1000
        img = frame.to_ndarray(format="rgb24", width=480, height=270)
        pattern, counter = read_frame(img)
        print(json.dumps({"event": "frame", "n": n, "width": frame.width, "height": frame.height,
                          "pattern": pattern, "counter_ms": counter,
                          "latency_ms": (int(decoded_ms) - counter) % (1 << BLOCKS)}), flush=True)


if __name__ == "__main__":
    main()
