#!/usr/bin/python3
"""Writes the fuzzer's seeds into the folder given as the argument.

Byte 0 picks the reader: 0 negotiation body, 1 control stream before the
HELLO, 2 control stream after it, 3 datagram / frame header / feature list,
4 a JSON text for the depth-bounded reader.
The documents and frames are written out here from the protocol's
description, not by our own encoders.
"""
import json
import os
import struct
import sys


def frame(text):
    data = text.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def main(folder):
    seeds = {}
    bodies = [
        "", "x", '{"protocolVersion":1,"deviceName":"Phone","transport":"tcp","video":{"codec":"H264","width":1080,'
        '"height":2400,"fps":60},"audio":{"enable":true,"codec":"aac","bitrateKbps":128}}',
        '{"proto":{"version":1,"minVersion":1,"features":["touch","text_state",5]}}',
        '{"proto":{"version":0,"minVersion":5}}', '{"protocolVersion":99999999999}', '{"proto":[1]}',
    ]
    for i, b in enumerate(bodies):
        seeds["negotiation_%d" % i] = b"\x00" + b.encode()
    messages = [
        "HELLO|role=phone|sessionId=riftcast_dt_1|protoVersion=1|features=touch,key_nav",
        "PING|t=1700000000000", "PING|", "AUDIO_READY|codec=aac|sampleRate=48000|channels=2",
        json.dumps({"type": "control_status", "accessibilityEnabled": True, "remoteEnabled": True}),
        json.dumps({"type": "control_ack", "operation": "touch", "seq": 3, "ok": True, "path": "/x"}),
        json.dumps({"type": "touch_result", "seq": 4, "phase": "cancelled", "ok": False}),
        json.dumps({"type": "text_state", "focused": True, "text": "你好", "cursor": -4}),
        json.dumps({"type": "display_info", "frameWidth": 1080, "frameHeight": 2400, "contentX": 0,
                    "contentY": 100, "contentWidth": 1080, "contentHeight": 2200}),
        json.dumps({"type": "touch", "seq": 1}), "[1,2]",
    ]
    stream = b"".join(frame(m) for m in messages)
    seeds["control_before"] = b"\x01" + stream
    seeds["control_after"] = b"\x02" + stream
    seeds["control_bad_length"] = b"\x02" + b"\x00\x10\x00\x00"
    seeds["control_bad_utf8"] = b"\x02" + struct.pack(">I", 2) + b"\xc3\x28"
    seeds["udp_ping"] = b"\x03PING|x=1|t=5"
    seeds["udp_bind"] = b"\x03UDP_BIND"
    seeds["video_header"] = b"\x03" + struct.pack(">QII", 16667, 4 + 5, 0x80000001) + b"\x00\x00\x00\x01\x65"
    seeds["audio_header"] = b"\x03" + struct.pack(">BQII", 3, 0, 6, 0) + b"\x11\x90"
    seeds["features"] = b"\x03 touch ,,key_nav,\xe3\x80\x80text_set"
    seeds["json_flat"] = b"\x04" + messages[4].encode()
    seeds["json_at_bound"] = b"\x04" + b'{"a":[{"b":[1]}]}'
    seeds["json_too_deep"] = b"\x04" + b"[" * 64 + b"]" * 64
    seeds["json_deep_unclosed"] = b"\x04" + b'{"x":' * 8
    seeds["control_deep"] = b"\x02" + frame("[" * 4000)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
