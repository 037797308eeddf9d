#!/usr/bin/python3
"""Mirroring as a viewer sees it: the application's web-view cast against ffmpeg.

Usage (inside the lab, with its peer host):
  scripts/lab run -- bench/mirror_cast_bench.py BUILD_DIR [SECONDS] [ROUNDS] [CASES|all] [moving]

A private 1920x1080 Xvfb shows the mirroring test screen (bench/screen_counter:
four quadrants and a 24-bit clock in ms, redrawn every 5 ms; with "moving", stripes
of new colours over all of it at each redraw, but for the clock and a square
where the TV checks each quadrant). On the peer host
the fake TV (tests/fake_tv/webrtc_tv.py, python3-aiortc) answers the launch
datagram, joins the relay room, answers the offer and decodes every frame,
reading the drawn clock off each one; both hosts share one clock. Each round
runs every case in turn, with a fresh application for each cast:

  std1080p30  mode "custom" 1920x1080 30 fps 8000 kbps (letterbox, standard)
  std720p60   mode "custom" 1280x720 60 fps 8000 kbps (letterbox, standard)
  game720p60  mode "game" (its preset here: 1280x720 60 fps 8000 kbps, no letterbox)
  stream1080p30  std1080p30 with the web engine's own capture refused, so the
              frames come from the display stream (the fallback)
  ffmpeg      ffmpeg -f x11grab 1920x1080 30 fps, libx264 ultrafast zerolatency
              8000 kbps, MPEG-TS over UDP to bench/mirror_anchor_tv.py on the peer

Figures per case and round, over SECONDS after a 4 s settling time: frames
decoded at the TV per s, distinct pictures per s (distinct clock values),
latency from drawing to decoding (median, p95), CPU seconds of the sender
(every process of the application, the web engine's included, or ffmpeg) per
delivered frame, and the start: seconds from the click to the first frame and
to the first frame at the cast's size. Prints one JSON line per case and round,
then the best and median of each figure.
"""
import asyncio
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TCK = os.sysconf("SC_CLK_TCK")
PY = "/usr/bin/python3"
IDENTIFIER = "tv.brellin.tessaly.cast.pc"
ANCHOR_PORT = 5004

CASES = {
    "std1080p30": {"mode": "custom", "resolution": "1920x1080", "fps": 30, "bitrate": 8000, "size": (1920, 1080)},
    "std720p60": {"mode": "custom", "resolution": "1280x720", "fps": 60, "bitrate": 8000, "size": (1280, 720)},
    "game720p60": {"mode": "game", "size": (1280, 720)},
    # std1080p30 with the web engine's own capture refused: the display stream's way.
    "stream1080p30": {"mode": "custom", "resolution": "1920x1080", "fps": 30, "bitrate": 8000, "size": (1920, 1080),
                      "stream": True},
    "ffmpeg": {"size": (1920, 1080)},
}


def group_cpu(pgid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            total += int(fields[11]) + int(fields[12])
    return total / TCK


def group_cpu_by_process(pgid):
    """CPU seconds per kind of process in a group: the application, the web engine's renderer, ..."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if int(fields[2]) != pgid:
            continue
        kind = next((a.split(b"=", 1)[1].decode() for a in argv if a.startswith(b"--type=")), "application")
        out[kind] = out.get(kind, 0) + (int(fields[11]) + int(fields[12])) / TCK
    return out


def group_threads(pgid):
    """CPU seconds per thread name (kind of process / thread) in a group."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[2]) != pgid:
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        kind = next((a.split(b"=", 1)[1].decode() for a in argv if a.startswith(b"--type=")), "application")
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            key = f"{kind}/{re.sub(r'[0-9]+$', '', name)}"
            out[key] = out.get(key, 0) + (int(fields[11]) + int(fields[12])) / TCK
    return out


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Events:
    """JSON lines of a child's stdout, each with its arrival time."""

    def __init__(self, proc):
        self.items = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.items.append((time.time(), e))

    def since(self, t0, kind="frame"):
        with self.lock:
            return [(t, e) for t, e in self.items if t >= t0 and e.get("event") == kind]

    def wait(self, test, timeout):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                for t, e in self.items:
                    if test(e):
                        return t, e
            time.sleep(0.05)
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def _evaluate(ws_url, expression):
    async with websockets.connect(ws_url, max_size=2 ** 24) as ws:
        await ws.send(json.dumps({"id": 1, "method": "Runtime.evaluate",
                                  "params": {"expression": expression, "returnByValue": True, "awaitPromise": True}}))
        while True:
            msg = json.loads(await ws.recv())
            if msg.get("id") == 1:
                result = msg.get("result", {})
                if "exceptionDetails" in result:
                    raise RuntimeError(f"page: {json.dumps(result['exceptionDetails'])[:400]}")
                return result.get("result", {}).get("value")


def evaluate(ws_url, expression):
    return asyncio.run(_evaluate(ws_url, expression))


def main_page(port, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=3) as r:
                for t in json.load(r):
                    if re.match(r"^corvel://localhost/index\.html(#/?)?$", t.get("url", "")):
                        return t["webSocketDebuggerUrl"]
        except OSError:
            pass
        time.sleep(0.3)
    raise RuntimeError("the main window's page did not come")


# The page's peer connections, kept so that the sender's own account can be read.
WATCH_PEERS = """(() => {
  if (window.__qvPeers) return
  const Native = window.RTCPeerConnection
  window.__qvPeers = []
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args)
    window.__qvPeers.push(pc)
    return pc
  }
  window.RTCPeerConnection.prototype = Native.prototype
})()"""

# Why the encoder holds back (cpu, bandwidth), what it encodes with and how long a
# frame takes, and the bandwidth estimate.
SENDER_STATS = """(async () => {
  const pc = (window.__qvPeers || []).at(-1)
  if (!pc) return null
  const videoCodecs = (sdp) => {
    const lines = (sdp || '').split(String.fromCharCode(13, 10))
    const m = lines.find((l) => l.startsWith('m=video'))
    return m ? m.split(' ').slice(3, 6).map((pt) => (lines.find((l) => l.startsWith(`a=rtpmap:${pt} `)) || pt).slice(9)) : []
  }
  const out = { offered: videoCodecs(pc.localDescription && pc.localDescription.sdp),
    answered: videoCodecs(pc.remoteDescription && pc.remoteDescription.sdp) }
  for (const r of (await pc.getStats()).values()) {
    if (r.type === 'outbound-rtp' && r.kind === 'video') {
      Object.assign(out, { limitation: r.qualityLimitationReason, durations: r.qualityLimitationDurations,
        encoder: r.encoderImplementation, size: `${r.frameWidth}x${r.frameHeight}`, fps: r.framesPerSecond,
        encode_ms: r.framesEncoded ? Math.round(1000 * r.totalEncodeTime / r.framesEncoded * 10) / 10 : null,
        resolution_changes: r.qualityLimitationResolutionChanges, frames_encoded: r.framesEncoded,
        frames_sent: r.framesSent })
    }
    if (r.type === 'media-source' && r.kind === 'video') out.source_frames = r.frames
    if (r.type === 'candidate-pair' && r.nominated && r.availableOutgoingBitrate)
      out.bwe_kbps = Math.round(r.availableOutgoingBitrate / 1000)
  }
  return out
})()"""


def summary(frames, t0, t1, cpu):
    inside = [e for t, e in frames if t0 <= t < t1 and e.get("pattern")]
    seconds = t1 - t0
    lat = sorted(e["latency_ms"] for e in inside if e["latency_ms"] < 60_000)
    q = (lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]) if lat else (lambda p: None)
    return {
        "fps": round(len(inside) / seconds, 1),
        "distinct_per_s": round(len({e["counter_ms"] for e in inside}) / seconds, 1),
        "median_ms": q(0.5),
        "p95_ms": q(0.95),
        "cpu_ms_per_frame": round(1000 * cpu / len(inside), 2) if inside else None,
        "sizes": sorted({f"{e['width']}x{e['height']}" for e in inside}),
    }


def run_app(build, case, display, peer, tv, seconds):
    cfg = CASES[case]
    home = tempfile.mkdtemp(prefix="qv-mirror-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state",
               XDG_RUNTIME_DIR=f"{home}/run", DISPLAY=display, QT_QPA_PLATFORM="offscreen",
               QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu")
    os.makedirs(f"{home}/run", mode=0o700)
    os.makedirs(f"{home}/.local/share/{IDENTIFIER}")
    settings = {k: cfg[k] for k in ("mode", "resolution", "fps", "bitrate") if k in cfg}
    settings.update(audio=False, audioWindows=False, fitMode="contain")
    with open(f"{home}/.local/share/{IDENTIFIER}/store.json", "w") as f:
        json.dump({"last_device": {"id": f"remote-{peer}", "name": "实验室电视", "ip": peer, "status": "online",
                                   "raw": {"id": "tv-lab", "ip": peer, "port": 52358, "name": "实验室电视"}},
                   "mirror_webview_webrtc_settings": settings}, f)
    port = free_port()
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{port}"
    app = subprocess.Popen([f"{build}/core/quorvane-desktop"], env=env, start_new_session=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        page = main_page(port)
        end = time.time() + 40
        while not evaluate(page, "!!document.querySelector('[data-testid=\"mirror-start\"]') && "
                                 "!!document.querySelector('[data-testid=\"panel-device\"]')"):
            if time.time() > end:
                raise RuntimeError("no start button with the restored TV")
            time.sleep(0.3)
        time.sleep(1.0)
        evaluate(page, WATCH_PEERS)
        if cfg.get("stream"):
            evaluate(page, "Object.getPrototypeOf(navigator.mediaDevices).getDisplayMedia = "
                           "() => Promise.reject(new DOMException('bench: the display stream', 'NotReadableError')); 1")
        click = time.time()
        evaluate(page, "document.querySelector('[data-testid=\"mirror-start\"]').click()")
        before, threads, counts = {}, {}, {}

        def at_start():
            before.update(group_cpu_by_process(app.pid))
            threads.update(group_threads(app.pid))
            counts.update(evaluate(page, SENDER_STATS) or {}, at=time.time())
        out = measure(tv, click, cfg["size"], seconds, lambda: group_cpu(app.pid), at_start)
        after = group_cpu_by_process(app.pid)
        threads_after = group_threads(app.pid)
        frames = out["fps"] * seconds
        if frames:
            out["cpu_ms_per_frame_by_process"] = {k: round(1000 * (v - before.get(k, 0)) / frames, 1)
                                                  for k, v in after.items()}
            # The busiest threads, in ms of CPU per frame at the TV.
            busy = sorted(((v - threads.get(k, 0), k) for k, v in threads_after.items()), reverse=True)[:12]
            out["cpu_ms_per_frame_by_thread"] = {k: round(1000 * v / frames, 1) for v, k in busy if v > 0}
        sender = evaluate(page, SENDER_STATS) or {}
        # Frames per second at each step of the sender over the measured span: the track's
        # frames reaching the peer connection, encoded, sent.
        span = time.time() - counts.get("at", time.time())
        if span > 0:
            sender["rates"] = {k: round((sender[k] - counts[k]) / span, 1)
                               for k in ("source_frames", "frames_encoded", "frames_sent")
                               if isinstance(sender.get(k), (int, float)) and isinstance(counts.get(k), (int, float))}
        out["sender"] = sender
        return out
    finally:
        os.killpg(app.pid, signal.SIGTERM)
        try:
            app.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        subprocess.run(["rm", "-rf", home])


def measure(tv, click, size, seconds, cpu_of, at_start=lambda: None):
    t_first = None
    t_full = None
    # The first frame of this cast: frame events after the click.
    end = time.time() + 40
    while time.time() < end and t_first is None:
        f = tv.since(click)
        if f:
            t_first = f[0][0]
        else:
            time.sleep(0.05)
    if t_first is None:
        raise RuntimeError(f"no frame at the TV (last events: {tv.items[-5:]})")
    time.sleep(4.0)
    at_start()
    c0, t0 = cpu_of(), time.time()
    time.sleep(seconds)
    c1, t1 = cpu_of(), time.time()
    frames = tv.since(click)
    for t, e in frames:
        if (e["width"], e["height"]) == size:
            t_full = t
            break
    out = summary(frames, t0, t1, c1 - c0)
    out["first_frame_s"] = round(t_first - click, 2)
    out["full_size_s"] = round(t_full - click, 2) if t_full else None
    return out


def run_ffmpeg(display, peer, anchor, seconds):
    click = time.time()
    ff = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size",
                           "1920x1080", "-i", display, "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                           "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "8000k", "-maxrate", "8000k",
                           "-bufsize", "1000k", "-g", "30", "-muxdelay", "0", "-flush_packets", "1", "-f", "mpegts",
                           f"udp://{peer}:{ANCHOR_PORT}?pkt_size=1316"],
                          start_new_session=True, stdin=subprocess.DEVNULL)
    try:
        return measure(anchor, click, (1920, 1080), seconds, lambda: group_cpu(ff.pid))
    finally:
        os.killpg(ff.pid, signal.SIGTERM)
        ff.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cases = sys.argv[4].split(",") if len(sys.argv) > 4 and sys.argv[4] != "all" else list(CASES)
    screen = sys.argv[5:6]  # "moving": every pixel changes at each redraw
    peer, peer_ns = os.environ["NETLAB_PEER_IP"], os.environ["NETLAB_PEER_NS"]
    procs = []

    def start(args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        procs.append(p)
        return p

    results = {c: [] for c in cases}
    try:
        xvfb = start(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                     stdout=subprocess.PIPE)
        display = ":" + xvfb.stdout.readline().decode().strip()
        start([f"{build}/bench/qv_screen_counter", "0", *screen], env=dict(os.environ, DISPLAY=display))
        tv_proc = start(["ip", "netns", "exec", peer_ns, PY, f"{SRC}/tests/fake_tv/webrtc_tv.py", "--pattern",
                         "--small", "--frames", "1000000000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        text=True)
        tv = Events(tv_proc)
        anchor_proc = start(["ip", "netns", "exec", peer_ns, PY, f"{SRC}/bench/mirror_anchor_tv.py",
                             str(ANCHOR_PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        anchor = Events(anchor_proc)
        if not tv.wait(lambda e: e.get("event") == "listening", 20):
            raise RuntimeError("the fake TV did not start")
        for r in range(rounds):
            for case in cases:
                l0 = load()
                try:
                    if case == "ffmpeg":
                        res = run_ffmpeg(display, peer, anchor, seconds)
                    else:
                        res = run_app(build, case, display, peer, tv, seconds)
                except RuntimeError as error:
                    res = {"error": str(error)[:300]}
                res.update(case=case, round=r + 1, load=round((l0 + load()) / 2, 1))
                print(json.dumps(res, ensure_ascii=False), flush=True)
                results[case].append(res)
                time.sleep(1.0)
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
    print("case        fps best/med   distinct/s best/med   median ms best/med   p95 ms best/med   "
          "CPU ms/frame best/med   full size after s (med)")
    for case, rs in results.items():
        ok = [r for r in rs if "error" not in r and r.get("median_ms") is not None]
        if not ok:
            print(f"{case:11s} no result")
            continue

        def bm(key, high=True):
            v = [r[key] for r in ok if r.get(key) is not None]
            if not v:
                return "-"
            return f"{(max(v) if high else min(v))}/{statistics.median(v)}"
        full = [r["full_size_s"] for r in ok if r.get("full_size_s") is not None]
        print(f"{case:11s} {bm('fps'):>14s} {bm('distinct_per_s'):>20s} {bm('median_ms', False):>19s} "
              f"{bm('p95_ms', False):>17s} {bm('cpu_ms_per_frame', False):>22s} "
              f"{statistics.median(full) if full else '-'}")


if __name__ == "__main__":
    main()
