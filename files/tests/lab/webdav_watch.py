#!/usr/bin/python3
"""python3-zeroconf browsing "_webdav._tcp.local." on the lab's peer host.

  webdav_watch.py IP   prints "WATCHING", then per service
                       "RESOLVED <name> <port> <server> <addrs> <txt json>" and "REMOVED <name>"
                       on its goodbye; closing stdin ends it
"""
import json, sys
from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

zc = Zeroconf(interfaces=[sys.argv[1]])


def out(line):
    print(line, flush=True)


def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        out("REMOVED " + name)
        return
    if state_change is not ServiceStateChange.Added:
        return
    info = zeroconf.get_service_info(service_type, name, timeout=3000)
    if info is None:
        out("UNRESOLVED " + name)
        return
    txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
    out("RESOLVED %s %d %s %s %s" % (name, info.port, info.server, ",".join(info.parsed_addresses()),
                                     json.dumps(txt, sort_keys=True)))


ServiceBrowser(zc, "_webdav._tcp.local.", handlers=[changed])
out("WATCHING")
try:
    sys.stdin.read()
finally:
    zc.close()
