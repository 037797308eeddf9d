#!/usr/bin/env python3
"""A hostile host on the LAN, for the lab tests: what it does to our servers
is what any device on the same network could do. Each command prints one
JSON line with what it saw, then (for the holding ones) waits for stdin to
close before it lets go.

  rtsp-flood HOST PORT SECONDS         connect and drop, as fast as it can
  rtsp-pipeline HOST PORT COUNT        COUNT GET_PARAMETERs on one connection, never reading
  rtsp-hold HOST PORT N [URL]          N connections answered OPTIONS (and PLAY of URL over
                                       TCP, then never read); counts those refused
  ws-rooms HOST PORT N                 N WebSocket upgrades, each into a room of its own
  http HOST PORT TARGET HOSTHEADER     one GET with that Host; prints the status
  udp-spread HOST PORT HEX EACH SRC... EACH datagrams HEX from each source address SRC,
                                       then counts the replies that come back to them

SOURCE_IP in the environment picks the address connections come from.
"""
import base64
import json
import os
import socket
import sys
import time


def connect(host, port, timeout):
    source = os.environ.get("SOURCE_IP")
    return socket.create_connection((host, int(port)), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def out(**kw):
    print(json.dumps(kw), flush=True)


def hold_until_stdin_closes():
    try:
        sys.stdin.read()
    except Exception:
        pass


def rtsp_flood(host, port, seconds):
    end = time.monotonic() + float(seconds)
    made = 0
    while time.monotonic() < end:
        try:
            s = connect(host, port, 2)
            s.close()
            made += 1
        except OSError:
            time.sleep(0.001)
    out(connections=made)


def rtsp_pipeline(host, port, count):
    s = connect(host, port, 5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    req = b"".join(b"GET_PARAMETER rtsp://%s/ RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (host.encode(), i)
                   for i in range(int(count)))
    sent = 0
    closed = False
    s.settimeout(10)
    try:
        while sent < len(req):
            sent += s.send(req[sent:sent + 65536])
    except OSError:
        closed = True
    # Whether the server has let go of us: reading to the end finds out.
    if not closed:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        try:
            s.settimeout(20)
            while s.recv(65536):
                pass
            closed = True
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
    out(bytes=len(req), sent=sent, closed=closed)


def rtsp_request(s, method, url, cseq, extra=""):
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        rest += s.recv(4096)
    return head.decode(errors="replace"), rest.decode(errors="replace")


def rtsp_hold(host, port, n, url=None):
    held, refused = [], 0
    for i in range(int(n)):
        try:
            s = connect(host, port, 5)
            rtsp_request(s, "OPTIONS", "rtsp://%s:%s/" % (host, port), 1)
            if url:
                _, sdp = rtsp_request(s, "DESCRIBE", url, 2, "Accept: application/sdp\r\n")
                controls = [l[len("a=control:"):].strip() for l in sdp.splitlines()
                            if l.startswith("a=control:") and l.strip() != "a=control:*"]
                session = ""
                for t, control in enumerate(controls):
                    head, _ = rtsp_request(s, "SETUP", url + "/" + control, 3 + t,
                                           "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s"
                                           % (2 * t, 2 * t + 1, session))
                    for line in head.split("\r\n"):
                        if line.lower().startswith("session:"):
                            session = "Session: %s\r\n" % line.split(":", 1)[1].strip().split(";")[0]
                head, _ = rtsp_request(s, "PLAY", url, 9, session)
                if not head.startswith("RTSP/1.0 200"):
                    raise ConnectionError(head.split("\r\n")[0])
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            held.append(s)
        except OSError:
            refused += 1
    out(held=len(held), refused=refused)
    hold_until_stdin_closes()


def ws_rooms(host, port, n):
    held, refused = [], 0
    for i in range(int(n)):
        try:
            s = connect(host, port, 5)
            key = base64.b64encode(os.urandom(16)).decode()
            room = os.urandom(16).hex()
            s.sendall(("GET /ws/%s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (room, host, port, key)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            if head.startswith(b"HTTP/1.1 101"):
                held.append(s)
            else:
                refused += 1
                s.close()
        except OSError:
            refused += 1
    out(held=len(held), refused=refused)
    hold_until_stdin_closes()


def http_get(host, port, target, host_header):
    s = connect(host, port, 5)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, host_header)).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    body = data.partition(b"\r\n\r\n")[2].decode(errors="replace")
    out(status=status, body=body)


def udp_spread(host, port, payload_hex, each, *sources):
    payload = bytes.fromhex(payload_hex)
    socks = []
    for src in sources:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((src, 0))
        u.setblocking(False)
        socks.append(u)
    sent = 0
    for _ in range(int(each)):
        for u in socks:
            u.sendto(payload, (host, int(port)))
            sent += 1
    replies = reply_bytes = 0
    end = time.monotonic() + 2.0
    import select
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select(socks, [], [], left)
        for u in ready:
            try:
                data = u.recv(65536)
                replies += 1
                reply_bytes += len(data)
            except OSError:
                pass
    out(sent=sent, sent_bytes=sent * len(payload), replies=replies, reply_bytes=reply_bytes)


COMMANDS = {"rtsp-flood": rtsp_flood, "rtsp-pipeline": rtsp_pipeline, "rtsp-hold": rtsp_hold,
            "ws-rooms": ws_rooms, "http": http_get, "udp-spread": udp_spread}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
