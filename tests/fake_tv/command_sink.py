#!/usr/bin/python3
"""A TV's command ports: prints every UDP datagram it receives.

Usage: command_sink.py PORT...
Prints "READY" once every port is bound, then one line per datagram:
"<port> <payload as hex>". Runs until stdin closes.
"""
import selectors
import socket
import sys


def main():
    sel = selectors.DefaultSelector()
    for port in map(int, sys.argv[1:]):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", port))
        sel.register(s, selectors.EVENT_READ, port)
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    print("READY", flush=True)
    while True:
        for key, _ in sel.select():
            if key.data is None:
                if not sys.stdin.readline():
                    return
                continue
            payload, _ = key.fileobj.recvfrom(65535)
            print(f"{key.data} {payload.hex()}", flush=True)


if __name__ == "__main__":
    main()
