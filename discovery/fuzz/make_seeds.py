#!/usr/bin/python3
"""Writes the fuzzer's seed packets into the folder given as the argument.

The packets are laid out byte by byte here, with name compression where real
responders use it, so the seeds do not depend on our own encoder.
"""
import os
import struct
import sys

QD, AN, NS, AR = range(4)
A, PTR, TXT, AAAA, SRV, NSEC, ANY = 1, 12, 16, 28, 33, 47, 255
IN, TOP = 1, 0x8000


class Packet:
    def __init__(self, ident=0, flags=0):
        self.ident, self.flags = ident, flags
        self.counts = [0, 0, 0, 0]
        self.body = bytearray()
        self.names = {}  # dotted suffix -> offset in the packet

    def offset(self):
        return 12 + len(self.body)

    def name(self, dotted):
        """Appends a name, pointing at the longest suffix written before."""
        labels = dotted.split(".") if dotted else []
        for i in range(len(labels)):
            suffix = ".".join(labels[i:])
            if suffix in self.names:
                self.body += struct.pack(">H", 0xC000 | self.names[suffix])
                return
            self.names[suffix] = self.offset()
            raw = labels[i].encode()
            self.body += bytes([len(raw)]) + raw
        self.body += b"\0"

    def question(self, dotted, qtype, unicast=False):
        self.name(dotted)
        self.body += struct.pack(">HH", qtype, IN | (TOP if unicast else 0))
        self.counts[QD] += 1

    def record(self, section, dotted, rtype, ttl, rdata, flush=False):
        self.name(dotted)
        self.body += struct.pack(">HHIH", rtype, IN | (TOP if flush else 0), ttl, 0)
        len_at = len(self.body) - 2
        rdata(self) if callable(rdata) else self.body.extend(rdata)
        size = len(self.body) - len_at - 2
        self.body[len_at:len_at + 2] = struct.pack(">H", size)
        self.counts[section] += 1

    def bytes(self):
        return struct.pack(">HH4H", self.ident, self.flags, *self.counts) + bytes(self.body)


def txt(*strings):
    return b"".join(bytes([len(s)]) + s.encode() for s in strings)


def srv(port, target):
    return lambda p: (p.body.extend(struct.pack(">HHH", 0, 0, port)), p.name(target))


def ptr(target):
    return lambda p: p.name(target)


def service_response(ttl=4500, flags=0x8400):
    inst = "Peer Box._webdav._tcp.local"
    p = Packet(flags=flags)
    p.record(AN, "_webdav._tcp.local", PTR, ttl, ptr(inst))
    p.record(AR, inst, SRV, 120 if ttl else 0, srv(5990, "peerbox.local"), flush=True)
    p.record(AR, inst, TXT, ttl, txt("device_type=tv", "service_role=file_transfer", "platform=linux"), flush=True)
    p.record(AR, "peerbox.local", A, 120 if ttl else 0, bytes([10, 231, 7, 2]), flush=True)
    return p


def seeds():
    q = Packet()
    q.question("_webdav._tcp.local", PTR)
    yield "query-ptr", q

    q = Packet()
    q.question("_vumbra._udp.local", PTR, unicast=True)
    q.question("_webdav._tcp.local", PTR, unicast=True)
    q.question("Quorvane_Service_pc._vumbra._udp.local", ANY)
    yield "query-qu-compressed", q

    # A query carrying its known answers (suppression).
    q = Packet()
    q.question("_webdav._tcp.local", PTR)
    q.record(AN, "_webdav._tcp.local", PTR, 4000, ptr("Peer Box._webdav._tcp.local"))
    yield "query-known-answer", q

    # A legacy unicast query from a port other than 5353 carries an id.
    q = Packet(ident=0x1234)
    q.question("peerbox.local", A)
    yield "query-legacy-unicast", q

    yield "response-service", service_response()
    yield "response-goodbye", service_response(ttl=0)

    r = Packet(flags=0x8400)
    r.record(AN, "peerbox.local", A, 120, bytes([10, 231, 7, 2]), flush=True)
    r.record(AN, "peerbox.local", AAAA, 120, bytes(range(16)), flush=True)
    # NSEC as responders send it for a host with only A and AAAA.
    r.record(AR, "peerbox.local", NSEC, 120,
             lambda p: (p.name("peerbox.local"), p.body.extend(b"\x00\x04\x40\x00\x00\x08")), flush=True)
    r.record(AR, "peerbox.local", TXT, 4500, b"\x00")  # the empty TXT
    yield "response-host", r

    # A probe: question plus the proposed records in the authority section.
    p = Packet()
    p.question("quorvane-pc.local", ANY, unicast=True)
    p.record(NS, "quorvane-pc.local", A, 120, bytes([10, 231, 7, 1]))
    yield "probe-authority", p

    # Another host probing for the media share's names, and one answering for
    # them: what the responder's tie and conflict checks read.
    p = Packet()
    p.question("Quorvane_Media._webdav._tcp.local", ANY, unicast=True)
    p.question("Quorvane_Media.local", ANY, unicast=True)
    p.record(NS, "Quorvane_Media._webdav._tcp.local", SRV, 120, srv(8296, "Quorvane_Media.local"))
    p.record(NS, "Quorvane_Media._webdav._tcp.local", TXT, 4500, txt("service_role=share"))
    p.record(NS, "Quorvane_Media.local", A, 120, bytes([192, 168, 1, 9]))
    yield "probe-our-names", p

    r = Packet(flags=0x8400)
    r.record(AN, "Quorvane_Media._webdav._tcp.local", SRV, 120, srv(5990, "Quorvane_Media.local"), flush=True)
    r.record(AR, "Quorvane_Media.local", A, 120, bytes([192, 168, 1, 5]), flush=True)
    r.record(AR, "Quorvane_Media.local", AAAA, 120, bytes(range(16)), flush=True)
    yield "response-our-names", r


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, packet in seeds():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(packet.bytes())


if __name__ == "__main__":
    main()
