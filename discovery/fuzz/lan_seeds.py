#!/usr/bin/python3
"""Writes seeds for the LAN text fuzz targets into the folder given as the
argument; the folder's name ("<target>_seeds") says which target."""
import json
import os
import sys

folder = sys.argv[1]
target = os.path.basename(folder.rstrip("/")).removesuffix("_seeds")

deep = "[" * 2000 + "]" * 2000
seeds = {
    "discovery_probe_fuzz": [b'{"type":1}', b'{"type": 1,"from":"tv"}', b'{"type" : 1}', b'{"type":2}',
                             b'\xff\xfe"type":1\x00', b""],
    "discovery_relay_text_fuzz": [b"room-1\x00" + json.dumps({"type": "offer", "sdp": "v=0"}).encode(),
                                  b"%E4%BD%A0%E5%A5%BD\x00{\"type\":1}", b"%zz\x00not json", b"%C3\x00  {",
                                  b"a%2Fb\x00" + deep.encode(), b"\x00{\"type\":\"a\",\"type\":\"b\"}"],
    "discovery_capability_reply_fuzz": [b'{"infraFreq":5745}', b'{"infraFreq":-1}', b'{"infraFreq":1e3}',
                                        b'{"infraFreq":18446744073709551615}', b'{"infraFreq":1,"infraFreq":2}',
                                        b'[5745]', deep.encode()],
    "discovery_search_reply_fuzz": [
        json.dumps({"type": 1, "data": {"device_type": "pc", "id": "pc-8296", "name": "Desk", "platform": "mac",
                                        "service_role": "share"}}, separators=(",", ":")).encode(),
        json.dumps({"type": 1, "data": {"device_type": "pc", "id": "pc-file-transfer-49152", "name": "Desk",
                                        "platform": "mac", "service_role": "file_transfer",
                                        "webdav_port": 49152}}, separators=(",", ":")).encode(),
        b'[1,["id","TV",5990,"tv",null,"android"]]', b'{"type":1,"data":null}', b'{"type":1,"type":1}',
        b'{"type":4294967296}', b'{"type":1,"data":{"webdav_port":70000}}', b'{"type":1,"data":{"name":"\xff"}}',
        deep.encode()],
}[target]
for i, s in enumerate(seeds):
    with open(os.path.join(folder, "seed%02d" % i), "wb") as f:
        f.write(s)
