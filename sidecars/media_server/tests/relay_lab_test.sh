#!/usr/bin/env bash
# The relay with the real ffmpeg: a publisher on this host, players on the
# lab's peer host over TCP and UDP, the API listing both; a publisher from the
# LAN and a wrong API secret are refused. Runs inside netlab.
set -euo pipefail
bin=$1
: "${NETLAB_PEER_NS:?run inside the lab (scripts/test)}"
peer() { ip netns exec "$NETLAB_PEER_NS" "$@"; }
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- media server output:" >&2
  tail -n 50 "$dir/ms.out" >&2 || true
  exit 1
}

secret=0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0
printf '[api]\nsecret=%s\n[http]\nip=127.0.0.1\nport=39345\n[rtsp]\nport=8554\nrtp_port=0\n' "$secret" > "$dir/config.ini"
"$bin" -c "$dir/config.ini" --log-dir "$dir/log" -l 0 -m 3 > "$dir/ms.out" 2>&1 &
pids+=($!)

api() { curl -sS --max-time 2 "http://127.0.0.1:39345/index/api/$1"; }
json() { /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
wait_for() {  # wait_for <seconds> <command...>: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}

wait_for 10 api "getMediaList?secret=$secret" >/dev/null 2>&1 || fail "API did not come up"
[ "$(api "getMediaList?secret=wrong" | json 'd["code"]')" = "-100" ] || fail "wrong secret accepted"
[ "$(api "getMediaList" | json 'd["code"]')" = "-100" ] || fail "missing secret accepted"

# No duration: the publisher must still be there when the second one tries,
# however slowly a loaded machine runs the steps between (cleanup ends it).
ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=32000 \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -c:a aac -b:a 64k \
  -f rtsp -rtsp_transport tcp rtsp://127.0.0.1:8554/live/t > "$dir/pub.out" 2>&1 &
pids+=($!)
published() { [ "$(api "getMediaList?secret=$secret&schema=rtsp&app=live&stream=t" | json 'len(d["data"])')" = 1 ]; }
wait_for 15 published || fail "stream not listed after publishing"
tracks=$(api "getMediaList?secret=$secret&schema=rtsp&app=live&stream=t" | json '",".join(t["codec_id_name"] for t in d["data"][0]["tracks"])')
[ "$tracks" = "H264,AAC" ] || fail "tracks: $tracks"
echo "published live/t ($tracks)"

url="rtsp://$NETLAB_SELF_IP:8554/live/t"
for transport in tcp udp; do
  codecs=$(peer ffprobe -v error -rtsp_transport "$transport" -show_entries stream=codec_name -of csv=p=0 "$url" | sort | tr '\n' ' ')
  [ "$codecs" = "aac h264 " ] || fail "ffprobe over $transport read: '$codecs'"
  peer ffmpeg -hide_banner -nostdin -v error -rtsp_transport "$transport" -i "$url" -t 4 -f null - > "$dir/read.out" 2>&1 &
  reader=$!
  listed() {
    api "getMediaPlayerList?secret=$secret&schema=rtsp&vhost=__defaultVhost__&app=live&stream=t" |
      json '" ".join(p["peer_ip"] for p in d["data"])' | grep -qx "$NETLAB_PEER_IP"
  }
  wait_for 10 listed || fail "player over $transport not listed"
  wait "$reader" || fail "reading over $transport failed: $(cat "$dir/read.out")"
  frames=$(peer ffprobe -v error -rtsp_transport "$transport" -select_streams v -count_packets -read_intervals '%+2' \
    -show_entries stream=nb_read_packets -of csv=p=0 "$url")
  [ "${frames:-0}" -gt 10 ] || fail "only '$frames' video packets over $transport"
  echo "read over $transport: $codecs, $frames packets in 2 s"
done
gone() { [ -z "$(api "getMediaPlayerList?secret=$secret&schema=rtsp&vhost=__defaultVhost__&app=live&stream=t" | json '" ".join(p["peer_ip"] for p in d["data"])')" ]; }
wait_for 10 gone || fail "players still listed after they left"

# Publishing is for this machine only; a second publisher of a live path is refused.
if peer ffmpeg -hide_banner -nostdin -v error -re -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v libx264 \
  -f rtsp -rtsp_transport tcp "rtsp://$NETLAB_SELF_IP:8554/live/lan" > "$dir/lan.out" 2>&1; then
  fail "publisher from the LAN accepted"
fi
grep -q "refused publisher from $NETLAB_PEER_IP" "$dir/ms.out" || fail "no refusal logged"
[ "$(api "getMediaList?secret=$secret&app=live&stream=lan" | json 'len(d["data"])')" = 0 ] || fail "LAN stream listed"
published || fail "the first publisher of live/t left early: $(cat "$dir/pub.out")"
if ffmpeg -hide_banner -nostdin -v error -re -f lavfi -i testsrc -t 2 -c:v libx264 -f rtsp -rtsp_transport tcp \
  rtsp://127.0.0.1:8554/live/t > "$dir/dup.out" 2>&1; then
  fail "second publisher of live/t accepted"
fi
published || fail "live/t lost its publisher to the refused one"
# The secret never reaches the log.
if grep -rq "$secret" "$dir/ms.out" "$dir/log"; then fail "secret logged"; fi

# A parent killed with SIGKILL takes the server with it, even when it asked
# for no parent-death signal: the server watches its parent and frees its ports.
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
sh -c '"$1" -c "$2/config.ini" --log-dir "$2/log" -l 0 -m 3 > "$2/orphan.out" 2>&1 & echo $! > "$2/orphan.pid"; exec sleep 300' \
  sh "$bin" "$dir" &
parent=$!
pids+=($parent)
wait_for 10 test -s "$dir/orphan.pid" || fail "orphan server not started"
orphan=$(cat "$dir/orphan.pid")
pids+=($orphan)
wait_for 10 api "getMediaList?secret=$secret" >/dev/null 2>&1 || fail "orphan server's API did not come up"
kill -9 "$parent"
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
wait_for 10 ended "$orphan" || fail "the server outlived its parent"
grep -q "the parent process ended" "$dir/orphan.out" || fail "no line for the parent's end: $(cat "$dir/orphan.out")"
# (as a server binds: SO_REUSEADDR, so closed connections waiting out their time do not count)
/usr/bin/python3 -c '
import socket
for port in (8554, 39345):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(); s.close()
' || fail "ports still taken after the server ended"
echo PASS
