"""Seeds for the reply fuzzer: replies as a media server sends them, with
interleaved RTCP frames ahead, bodies, and a few broken ones."""
import os
import sys

out = sys.argv[1]
seeds = {
    "ok": b"RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 12345678;timeout=60\r\n\r\n",
    "setup": b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
    "body": b"RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 12\r\n\r\nhello world!",
    "frames": b"$\x01\x00\x08\x80\xc8\x00\x06abcd$\x03\x00\x00RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n",
    "two": b"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\nRTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n\r\n",
    "bad": b"RTSP/1.0 abc OK\r\n\r\n",
    "nolen": b"RTSP/1.0 200 OK\r\nContent-length: x\r\n\r\n",
}
for name, body in seeds.items():
    for step in (0, 7, 63):
        with open(os.path.join(out, f"{name}-{step}"), "wb") as f:
            f.write(bytes([step]) + body)
