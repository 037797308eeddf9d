#!/usr/bin/python3
"""UDP discovery responders of a TV and a desktop on the peer host.

Answers the probe {"type":1} from port 52358 and 5990 (a TV) and from 8297 (a
file-transfer desktop announcing webdav_port 49152). Prints "READY", then one
"PROBE <port>" per probe; ends when stdin closes.
"""
import json, select, socket, sys

ip = sys.argv[1]
replies = {
    52358: {"type": 1, "data": {"id": "tv-1", "name": "Lab TV", "device_type": " TV "}},
    5990: {"type": 1, "data": {"id": "tv-1", "name": "Lab TV"}},
    8297: {"type": 1, "data": {"id": "pc-1", "name": "Lab PC", "webdav_port": 49152,
                               "service_role": "file_transfer", "platform": "Darwin"}},
}
socks = {}
for port in replies:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    socks[s] = port
print("READY", flush=True)
while True:
    ready, _, _ = select.select(list(socks) + [sys.stdin], [], [])
    for s in ready:
        if s is sys.stdin:
            if not sys.stdin.readline():
                sys.exit(0)
            continue
        data, peer = s.recvfrom(2048)
        if data != b'{"type":1}':
            continue
        port = socks[s]
        print("PROBE %d" % port, flush=True)
        s.sendto(json.dumps(replies[port]).encode(), peer)
