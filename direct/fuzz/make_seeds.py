#!/usr/bin/python3
"""Seeds for the sender fuzzer: replies (selector 0) and control texts (1)."""
import os
import sys

out = sys.argv[1]
seeds = {
    "reply_accept": b"\x00" + b'{"protocolVersion":1,"status":"accept","sessionId":"s","ports":{"video":27183,'
    b'"audio":27184,"control":27185},"tvInfo":{"sdkInt":30,"versionRelease":"11","ip":"10.0.0.2",'
    b'"mac":"00:11:22:33:44:55","network":"wifi"},"video":{"targetFps":60,"maxTier":3,'
    b'"maxBitrateKbps":12000,"bitrateMode":"cbr","disableAbr":false},"proto":{"features":["x"]}}',
    "reply_reject": b"\x00" + b'{"status":"reject","rejectReason":"busy","message":"x"}',
    "reply_bad_port": b"\x00" + b'{"status":"accept","ports":{"video":27184.0,"audio":1,"control":2}}',
    "health": b"\x01" + b"HEALTH_REPORT|fps=30|rttMs=120|lossPercent=2.5|overloaded=0|recvVideoFps=30|"
    b"renderFps=29.5|videoCodec=h264|avDeltaUs=-250|videoDropTotal=7\nHEALTH_REPORT|rttMs=5000",
    "abr": b"\x01" + b"ABR_ACTION|type=set_bitrate|bps=2500000",
    "abr_fps": b"\x01" + b"ABR_ACTION|type=set_fps_cap|fps=+15|fps=x",
    "keyframe": b"\x01" + b"REQUEST_KEYFRAME|\nPING|t=1\nHELLO|role=tv",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
