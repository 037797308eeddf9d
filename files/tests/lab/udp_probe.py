#!/usr/bin/python3
"""Discovery probes from the lab's peer host.

  udp_probe.py HOST PORT TEXT...   sends each TEXT (UTF-8) from one socket to HOST:PORT and
                                   prints "REPLY <ip>:<port> <hex>" for every datagram that
                                   comes back within a second, then "END"
"""
import socket, sys, time

host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
for text in sys.argv[3:]:
    s.sendto(text.encode(), (host, port))
    deadline = time.monotonic() + 1.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, (ip, sport) = s.recvfrom(65536)
        except socket.timeout:
            break
        except ConnectionRefusedError:
            continue  # nothing listens there: the ICMP answer, not a reply
        print("REPLY %s:%d %s" % (ip, sport, data.hex()), flush=True)
    print("END", flush=True)
