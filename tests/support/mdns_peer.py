#!/usr/bin/python3
"""python3-zeroconf as the peer of our mDNS responders (run on the lab's peer host).

  mdns_peer.py watch TYPE IP     print "WATCHING", then per service
                                 "RESOLVED <name> <port> <server> <addrs> <txt json>"
                                 and "REMOVED <name>" on its goodbye
  mdns_peer.py publish TYPE IP [NAME SERVER]
                                 publish NAME ("PeerBox") of TYPE on IP port 5990 with the
                                 host name SERVER ("peerbox.local."), print "READY"
"""
import json, socket, sys, threading
from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

mode, stype, ip = sys.argv[1:4]
zc = Zeroconf(interfaces=[ip])


# The browser's handlers print from its threads: each line is written whole
# (print writes the text and its end separately) and none before "WATCHING".
out_lock = threading.RLock()


def out(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


if mode == "watch":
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

    with out_lock:
        ServiceBrowser(zc, stype, handlers=[changed])
        out("WATCHING")
else:
    name, server = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else ("PeerBox", "peerbox.local.")
    info = ServiceInfo(stype, name + "." + stype, addresses=[socket.inet_aton(ip)], port=5990,
                       properties={"device_type": "tv", "service_role": "file_transfer"},
                       server=server)
    zc.register_service(info)
    out("READY")
try:
    sys.stdin.read()  # the test closes our stdin to end us
finally:
    zc.close()
