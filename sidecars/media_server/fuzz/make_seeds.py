#!/usr/bin/python3
# Seeds: a publisher's and a player's exchanges as ffmpeg sends them, and API requests.
import os
import sys

out = sys.argv[1]
sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n"
       "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/32000/2\r\na=control:streamid=1\r\n")
publish = (
    "OPTIONS rtsp://127.0.0.1:8554/live/t RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    f"ANNOUNCE rtsp://127.0.0.1:8554/live/t RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}"
    "SETUP rtsp://127.0.0.1:8554/live/t/streamid=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n"
    "RECORD rtsp://127.0.0.1:8554/live/t RTSP/1.0\r\nCSeq: 4\r\nSession: 0123456789abcdef\r\nRange: npt=0.000-\r\n\r\n"
).encode() + b"$\x00\x00\x0c\x80\x60\x00\x01\x00\x00\x00\x00\x12\x34\x56\x78" + b"$\x01\x00\x04abcd"
play = (
    "DESCRIBE rtsp://10.0.0.1:8554/live/t RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"
    "SETUP rtsp://10.0.0.1:8554/live/t/streamid=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/UDP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
    "PLAY rtsp://10.0.0.1:8554/live/t/ RTSP/1.0\r\nCSeq: 4\r\nSession: 0123456789abcdef\r\n\r\n"
    "TEARDOWN rtsp://10.0.0.1:8554/live/t/ RTSP/1.0\r\nCSeq: 5\r\n\r\n").encode()
api = [b"GET /index/api/getMediaList?secret=7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18&schema=rtsp&app=live&stream=t HTTP/1.1\r\nHost: 127.0.0.1:39345\r\nConnection: close\r\n\r\n",
       b"GET /index/api/getMediaPlayerList?secret=a%2Db&schema=rtsp&vhost=__defaultVhost__&app=live&stream=a%2Fb HTTP/1.1\r\n\r\n"]
for name, data in [("publish", publish), ("play", play), ("api0", api[0]), ("api1", api[1])]:
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
