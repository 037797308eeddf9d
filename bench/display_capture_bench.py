#!/usr/bin/python3
"""The display-capture stand-in against ffmpeg's x11grab, on one private X screen.

Usage (inside the lab: Chromium must reach nothing but loopback):
  netlab run -- bench/display_capture_bench.py BUILD_DIR [SECONDS]

Both grab the same 1920x1080 Xvfb screen (the mirroring test pattern, redrawn
every 5 ms) at 30 fps into I420. The stand-in's cost is its own process (grab,
conversion, loopback WebSocket) plus every process of the headless Chromium
whose page turns the frames into a MediaStream and plays it; ffmpeg's is
`ffmpeg -f x11grab ... -pix_fmt yuv420p -f null -`. CPU seconds per second of
wall time, from /proc and wait4.
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

TCK = os.sysconf("SC_CLK_TCK")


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
        if int(fields[2]) == pgid:  # pgrp
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TCK


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    work = tempfile.mkdtemp(prefix="qv-display-bench-")
    procs = []

    def start(args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        procs.append(p)
        return p

    try:
        xvfb = start(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                     stdout=subprocess.PIPE)
        display = ":" + xvfb.stdout.readline().decode().strip()
        env = dict(os.environ, DISPLAY=display)
        start([f"{build}/bench/qv_screen_counter", "0"], env=env)

        frames = []
        errors = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=work, **kw)

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.startswith("/frames?n="):
                    frames.append((time.monotonic(), int(self.path.split("=")[1])))
                    self.send_response(204)
                    self.end_headers()
                elif self.path.startswith("/error"):
                    errors.append(self.path)
                    self.send_response(204)
                    self.end_headers()
                else:
                    super().do_GET()

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()

        bench = start([f"{build}/bench/qv_display_bench", f"http://127.0.0.1:{port}", work, str(seconds)],
                      env=env, stdout=subprocess.PIPE, text=True)
        assert bench.stdout.readline().strip() == "ready"
        chrome = start(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--autoplay-policy=no-user-gesture-required", f"--user-data-dir={work}/profile",
                        f"http://127.0.0.1:{port}/bench.html"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        line = bench.stdout.readline().strip()
        if line != "measuring":
            raise SystemExit(f"bench: {line} {errors}")
        c0, n0 = group_cpu(chrome.pid), (frames[-1][1] if frames else 0)
        t0 = time.monotonic()
        result = json.loads(bench.stdout.readline())
        wall = time.monotonic() - t0
        c1, n1 = group_cpu(chrome.pid), frames[-1][1]
        page_cpu = (c1 - c0) / wall
        standin = {"frames_sent_per_s": result["fps"], "frames_played_per_s": round((n1 - n0) / wall, 1),
                   "server_cpu_per_s": round(result["cpu_per_s"], 3), "page_cpu_per_s": round(page_cpu, 3),
                   "total_cpu_per_s": round(result["cpu_per_s"] + page_cpu, 3)}
        for p in (chrome, bench):
            os.killpg(p.pid, 15)

        t0 = time.monotonic()
        ff = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "30",
                               "-video_size", "1920x1080", "-i", display, "-t", str(seconds + 2),
                               "-pix_fmt", "yuv420p", "-f", "null", "-"], env=env)
        _, status, usage = os.wait4(ff.pid, 0)
        wall = time.monotonic() - t0
        ffmpeg = {"cpu_per_s": round((usage.ru_utime + usage.ru_stime) / wall, 3), "exit": status}
        print(json.dumps({"standin": standin, "ffmpeg_x11grab": ffmpeg,
                          "ratio": round(standin["total_cpu_per_s"] / ffmpeg["cpu_per_s"], 2)}, indent=2))
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, 15)
            except ProcessLookupError:
                pass
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
