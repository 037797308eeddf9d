#!/usr/bin/python3
"""A phone of the Tidelink protocol (the sending role) for the receiver's tests.

Reads one command per line on stdin and prints what happened on stdout, one
line per event. Its formats are laid out here byte by byte from the
protocol's description, independently of the receiver's code:

  control frame: 4-byte big-endian length, then UTF-8 text
  video frame:   pts u64, length u32 (= 4 + payload), flags u32 (bit 31 key
                 frame, bits 0-30 sequence), then one Annex-B access unit
  audio frame:   kind u8 (3 = AudioSpecificConfig, 1 = AAC frame), pts u64,
                 length u32 (= 4 + payload), sequence u32, then the payload

Commands:
  source IP                every later connection and datagram leaves from IP
  negotiate HOST PORT [PATH [JSON]]  POST the request; "REPLY <status> <body>"
  control [SOURCE_IP]      connect to the control port of the last reply;
                           every frame read prints "FRAME <text>", the end
                           "CONTROL_CLOSED" (the phone's n-th connection, n > 1,
                           prints "FRAME<n> <text>" and "CONTROL<n>_CLOSED");
                           later commands use the newest connection
  hello [SESSION_ID]       the phone's HELLO (default: the negotiated id)
  send TEXT                one control frame with this text
  raw HEX                  these bytes on the control connection
  deep N                   one control frame of N "[" characters
  udp TEXT                 one datagram to the control port; answers print
                           "UDP <text>"
  video FILE COUNT [SOURCE_IP]   stream COUNT access units of an Annex-B
                           file (0: all); "VIDEO_SENT <n> <fnv64>"
  paced_video FILE COUNT FPS [JUMP_AT JUMP_LEN JUMP_US]  like video, but one
                           access unit per 1/FPS s with pts i*1e6/FPS; units
                           JUMP_AT .. JUMP_AT+JUMP_LEN-1 carry JUMP_US more
  synth_video COUNT SIZE [SOURCE_IP]  COUNT made-up access units of SIZE bytes
  audio FILE COUNT         the config, then COUNT frames of an ADTS file
                           (headers taken off); "AUDIO_SENT <n> <fnv64>"
  media_raw video|audio HEX [SOURCE_IP]   these bytes on a new connection;
                           prints "<KIND>_CLOSED" when the receiver closes it
                           (or "<KIND>_REFUSED" when it never opened)
  close control|video|audio
  wait_closed video|audio  waits (5 s) for the receiver to close the connection
  sleep MS
Each command ends with "OK <name>" or "ERR <name> <reason>".
"""
import http.client
import json
import socket
import struct
import sys
import threading
import time

out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def fnv64(h, data):
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


FNV_START = 0xCBF29CE484222325


def frame_hash(h, pts, payload):
    return fnv64(fnv64(h, struct.pack(">Q", pts)), payload)


# ---- H.264 Annex-B: cut the stream into access units ----------------------------

def nal_units(data):
    """(start of the NAL header, end) for each NAL unit behind a start code."""
    starts = []
    i = 0
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while e > s and data[e - 1] == 0:  # the zero of a 4-byte start code
            e -= 1
        units.append((s, e))
    return units


def access_units(data):
    """Lists of NAL units (bytes, start code included), one list per access unit."""
    aus, cur, cur_has_vcl = [], [], False
    for s, e in nal_units(data):
        if e <= s:
            continue
        t = data[s] & 0x1F
        first_slice = t in (1, 5) and e > s + 1 and (data[s + 1] & 0x80) != 0
        starts_au = (t == 9) or (t in (6, 7, 8) and cur_has_vcl) or (first_slice and cur_has_vcl)
        if starts_au and cur:
            aus.append(cur)
            cur, cur_has_vcl = [], False
        cur.append(b"\x00\x00\x00\x01" + data[s:e])
        if t in (1, 5):
            cur_has_vcl = True
    if cur:
        aus.append(cur)
    return aus


def is_key(au):
    return any((nal[4] & 0x1F) == 5 for nal in au)


# ---- AAC in ADTS: the raw frames and the AudioSpecificConfig ------------------------

def adts_frames(data):
    frames, config = [], None
    i = 0
    while i + 7 <= len(data):
        if data[i] != 0xFF or (data[i + 1] & 0xF0) != 0xF0:
            raise ValueError("no ADTS sync at %d" % i)
        protection_absent = data[i + 1] & 1
        profile = (data[i + 2] >> 6) & 3
        freq = (data[i + 2] >> 2) & 0xF
        channels = ((data[i + 2] & 1) << 2) | (data[i + 3] >> 6)
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        header = 7 if protection_absent else 9
        if config is None:
            asc = ((profile + 1) << 11) | (freq << 7) | (channels << 3)
            config = struct.pack(">H", asc)
        frames.append(data[i + header:i + length])
        i += length
    return config, frames


class Phone:
    def __init__(self):
        self.reply = None
        self.control = None
        self.controls = 0
        self.udp = None
        self.media = {}
        self.kept = []
        self.source = None

    # -- negotiation
    def negotiate(self, host, port, path="/cast/request", body=None):
        if body is None:
            body = json.dumps({
                "protocolVersion": 1, "deviceName": "Fake Phone", "transport": "tcp",
                "video": {"codec": "H264", "width": 1080, "height": 2400, "fps": 60, "targetFps": 60,
                          "minFps": 15, "maxFps": 60, "bitrateKbps": 8000, "maxBitrateKbps": 12000,
                          "bitrateMode": "cbr", "preferIntraRefresh": True, "senderControlled": True},
                "audio": {"enable": True, "codec": "aac", "bitrateKbps": 128},
                "control": {"supportBackpressure": True, "supportAdaptiveTargetFps": True,
                            "supportTransportHealthFeedback": True, "playoutMode": "low_latency"}})
        # http.client directly: it can send from a chosen source address, and
        # nothing of the environment's proxy settings applies.
        conn = http.client.HTTPConnection(host, int(port), timeout=5,
                                          source_address=(self.source, 0) if self.source else None)
        try:
            conn.request("POST", path, body=body.encode(), headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            status, text = r.status, r.read().decode()
        finally:
            conn.close()
        self.host = host
        if status == 200:
            doc = json.loads(text)
            if doc.get("status") == "accept":
                self.reply = doc
        say("REPLY %d %s" % (status, text))

    def port(self, kind):
        return self.reply["ports"][kind]

    def connect(self, kind, source=None):
        # A channel opened again leaves the earlier connection open, as a
        # phone's stale connection after a network glitch stays.
        if kind in self.media:
            self.kept.append(self.media[kind])
        source = source or self.source
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:
            s.bind((source, 0))
        s.settimeout(5)
        s.connect((self.host, self.port(kind)))
        s.settimeout(None)
        return s

    # -- control channel
    def open_control(self, source=None):
        self.control = self.connect("control", source)
        self.controls += 1
        tag = "" if self.controls == 1 else str(self.controls)
        threading.Thread(target=self.read_control, args=(self.control, tag), daemon=True).start()

    def read_control(self, s, tag=""):
        buf = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                say("CONTROL%s_CLOSED" % tag)
                return
            buf += chunk
            while len(buf) >= 4:
                n = struct.unpack(">I", buf[:4])[0]
                if len(buf) < 4 + n:
                    break
                say("FRAME%s %s" % (tag, buf[4:4 + n].decode("utf-8")))
                buf = buf[4 + n:]

    def send_frame(self, text):
        data = text.encode("utf-8")
        self.control.sendall(struct.pack(">I", len(data)) + data)

    def hello(self, sid=None):
        if sid is None:
            sid = self.reply["sessionId"]
        self.send_frame("HELLO|role=phone|transport=tcp|video=1080x2400|fps=60|targetFps=60|bitrateKbps=8000"
                        "|maxBitrateKbps=12000|audio=1|audioCodec=aac|playMode=low_latency|sessionId=" + sid +
                        "|protoVersion=1")

    def send_udp(self, text):
        if self.udp is None:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((self.control.getsockname()[0] if self.control else (self.source or "0.0.0.0"), 0))
            threading.Thread(target=self.read_udp, daemon=True).start()
        self.udp.sendto(text.encode("utf-8"), (self.host, self.port("control")))

    def read_udp(self):
        while True:
            data, _ = self.udp.recvfrom(65536)
            say("UDP " + data.decode("utf-8", "replace"))

    # -- media channels
    def stream_video(self, aus, source=None):
        s = self.connect("video", source)
        self.media["video"] = s
        h = FNV_START
        for i, au in enumerate(aus):
            payload = b"".join(au) if isinstance(au, list) else au
            key = is_key(au) if isinstance(au, list) else (i == 0)
            pts = i * 16667
            flags = (0x80000000 if key else 0) | (i & 0x7FFFFFFF)
            s.sendall(struct.pack(">QII", pts, 4 + len(payload), flags) + payload)
            h = frame_hash(h, pts, payload)
        say("VIDEO_SENT %d %016x" % (len(aus), h))

    def stream_paced(self, aus, fps, jump_at=-1, jump_len=0, jump_us=0):
        s = self.connect("video")
        self.media["video"] = s
        start = time.monotonic()
        for i, au in enumerate(aus):
            payload = b"".join(au)
            pts = int(i * 1000000 / fps)
            if jump_at <= i < jump_at + jump_len:
                pts += jump_us
            flags = (0x80000000 if is_key(au) else 0) | (i & 0x7FFFFFFF)
            delay = start + i / fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            s.sendall(struct.pack(">QII", pts, 4 + len(payload), flags) + payload)
        say("VIDEO_SENT %d" % len(aus))

    def stream_audio(self, config, frames, source=None):
        s = self.connect("audio", source)
        self.media["audio"] = s
        s.sendall(struct.pack(">BQII", 3, 0, 4 + len(config), 0) + config)
        h = frame_hash(FNV_START, 0, config)
        for i, f in enumerate(frames):
            pts = i * 21333
            s.sendall(struct.pack(">BQII", 1, pts, 4 + len(f), i + 1) + f)
            h = frame_hash(h, pts, f)
        say("AUDIO_SENT %d %016x" % (len(frames), h))

    def media_raw(self, kind, data, source=None):
        try:
            s = self.connect(kind, source)
        except OSError as e:
            say("%s_REFUSED %s" % (kind.upper(), e))
            return
        try:
            s.sendall(data)
        except OSError:
            pass
        self.wait_closed(kind, s)

    def wait_closed(self, kind, s=None):
        s = s or self.media[kind]
        s.settimeout(5)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
            say("%s_CLOSED" % kind.upper())
        except ConnectionResetError:
            say("%s_CLOSED" % kind.upper())
        except OSError as e:
            say("%s_OPEN %s" % (kind.upper(), e))


def main():
    phone = Phone()
    say("READY")
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        name, _, rest = line.partition(" ")
        args = rest.split(" ") if rest else []
        try:
            if name == "negotiate":
                host, port = args[0], args[1]
                path = args[2] if len(args) > 2 else "/cast/request"
                body = rest.split(" ", 3)[3] if len(args) > 3 else None
                phone.negotiate(host, port, path, body)
            elif name == "control":
                phone.open_control(args[0] if args else None)
            elif name == "hello":
                phone.hello(args[0] if args else None)
            elif name == "send":
                phone.send_frame(rest)
            elif name == "source":
                phone.source = args[0]
            elif name == "deep":
                phone.send_frame("[" * int(args[0]))
            elif name == "raw":
                phone.control.sendall(bytes.fromhex(rest))
            elif name == "udp":
                phone.send_udp(rest)
            elif name == "video":
                with open(args[0], "rb") as f:
                    aus = access_units(f.read())
                count = int(args[1])
                phone.stream_video(aus[:count] if count else aus, args[2] if len(args) > 2 else None)
            elif name == "paced_video":
                with open(args[0], "rb") as f:
                    aus = access_units(f.read())
                count = int(args[1])
                jump = [int(a) for a in args[3:6]] if len(args) >= 6 else [-1, 0, 0]
                phone.stream_paced(aus[:count] if count else aus, float(args[2]), *jump)
            elif name == "synth_video":
                count, size = int(args[0]), int(args[1])
                aus = [bytes([0, 0, 0, 1, 0x65 if i == 0 else 0x41]) + bytes((i + k) & 0xFF for k in range(size))
                       for i in range(count)]
                phone.stream_video(aus, args[2] if len(args) > 2 else None)
            elif name == "audio":
                with open(args[0], "rb") as f:
                    config, frames = adts_frames(f.read())
                count = int(args[1])
                phone.stream_audio(config, frames[:count] if count else frames)
            elif name == "media_raw":
                phone.media_raw(args[0], bytes.fromhex(args[1]), args[2] if len(args) > 2 else None)
            elif name == "close":
                s = phone.control if args[0] == "control" else phone.media.get(args[0])
                if s:
                    s.shutdown(socket.SHUT_RDWR)
                    s.close()
            elif name == "wait_closed":
                phone.wait_closed(args[0])
            elif name == "sleep":
                time.sleep(int(args[0]) / 1000.0)
            else:
                raise ValueError("unknown command")
            say("OK " + name)
        except Exception as e:  # the test reads the reason
            say("ERR %s %s" % (name, e))


if __name__ == "__main__":
    main()
