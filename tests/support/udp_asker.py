#!/usr/bin/python3
"""Sends one UDP datagram per case from a chosen source address and says
whether anything came back (run on the lab's peer host).

  udp_asker.py TARGET_IP CASE...   CASE is SOURCE_IP:PORT:HEX_PAYLOAD
prints "REPLY <source> <port>" or "NONE <source> <port>" per case, in order.
"""
import socket
import sys

target = sys.argv[1]
for case in sys.argv[2:]:
    source, port, payload = case.split(":")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(1.0)
    s.sendto(bytes.fromhex(payload), (target, int(port)))
    try:
        s.recv(9000)
        print("REPLY", source, port, flush=True)
    except (socket.timeout, ConnectionRefusedError):
        print("NONE", source, port, flush=True)
    s.close()
