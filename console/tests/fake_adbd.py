#!/usr/bin/python3
"""A fake Android TV for tests: the device side of the ADB protocol over TCP.

Usage: fake_adbd.py PORT ANSWERS.json
Listens on 127.0.0.1:PORT, answers the host's CNXN without authentication
and serves "shell:<command line>" streams from ANSWERS ({"echo ok": "ok\n",
...}; unknown command lines answer "/system/bin/sh: <cmd>: not found\n").
With "__unauthorized__": true in ANSWERS the TV never accepts the host's
key: it asks for a signature again and again, as a TV whose user has not
allowed USB debugging does. Prints "ready" once listening. Messages: 24-byte header (command, arg0,
arg1, length, checksum, magic) and the payload.
"""
import json
import socket
import struct
import sys
import threading

A_CNXN, A_OPEN, A_OKAY, A_CLSE, A_WRTE, A_AUTH = (
    0x4E584E43, 0x4E45504F, 0x59414B4F, 0x45534C43, 0x45545257, 0x48545541)
VERSION = 0x01000000
MAX_PAYLOAD = 4096


def send(conn, cmd, arg0, arg1, data=b""):
    header = struct.pack("<6I", cmd, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF, cmd ^ 0xFFFFFFFF)
    conn.sendall(header + data)


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        part = conn.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return buf


def serve(conn, answers):
    next_id = 1
    refuse = answers.get("__unauthorized__", False)
    try:
        while True:
            cmd, arg0, arg1, length, _check, _magic = struct.unpack("<6I", recv_exact(conn, 24))
            data = recv_exact(conn, length) if length else b""
            if cmd == A_CNXN and refuse:
                send(conn, A_AUTH, 1, 0, bytes(20))  # TOKEN: sign this
            elif cmd == A_AUTH:
                if arg0 == 2:  # a signature: not one we accept
                    send(conn, A_AUTH, 1, 0, bytes(20))
                # a public key (3) waits for the user, who never answers
            elif cmd == A_CNXN:
                banner = b"device::ro.product.name=fake;ro.product.model=FakeTV;ro.product.device=fake;features=cmd\0"
                send(conn, A_CNXN, VERSION, MAX_PAYLOAD, banner)
            elif cmd == A_OPEN:
                service = data.rstrip(b"\0").decode()
                mine, theirs = next_id, arg0
                next_id += 1
                if not service.startswith("shell:"):
                    send(conn, A_CLSE, 0, theirs)
                    continue
                line = service[len("shell:"):]
                out = answers.get(line, "/system/bin/sh: %s: not found\n" % line.split(" ")[0])
                send(conn, A_OKAY, mine, theirs)
                if out:
                    send(conn, A_WRTE, mine, theirs, out.encode())
                send(conn, A_CLSE, mine, theirs)
            # OKAY and CLSE of the host need no answer here.
    except (EOFError, ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        answers = json.load(f)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, answers), daemon=True).start()


main()
