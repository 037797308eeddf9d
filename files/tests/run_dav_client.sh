#!/usr/bin/env bash
# Runs a real WebDAV client against qv_dav_serve on 127.0.0.1.
#   run_dav_client.sh <qv_dav_serve> litmus|litmus-auth|rclone
set -euo pipefail
serve=$1
mode=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root"
args=()
if [ "$mode" = litmus-auth ]; then args=(--variant media --user litmus --password 'pa:ss wörd'); fi
"$serve" "$work/root" --app-data "$work/data" "${args[@]}" > "$work/serve.out" 2> "$work/serve.err" &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$work/serve.out" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$work/serve.out")
[ -n "$port" ] || { echo "server did not start"; cat "$work/serve.err"; exit 1; }
url="http://127.0.0.1:$port/"

case "$mode" in
  litmus|litmus-auth)
    creds=()
    [ "$mode" = litmus-auth ] && creds=(litmus 'pa:ss wörd')
    set +e
    # litmus writes its debug.log and child.log into the working folder.
    (cd "$work" && TESTS="basic copymove props http" timeout 300 litmus -k "$url" "${creds[@]}" > "$work/litmus.out" 2>&1)
    rc=$?
    set -e
    cat "$work/litmus.out"
    summaries=$(grep -c '^<- summary' "$work/litmus.out" || true)
    if [ "$rc" -ne 0 ] || [ "$summaries" -ne 4 ] || grep -E '^<- summary.* [1-9][0-9]* failed' "$work/litmus.out"; then
      echo "litmus failed (exit $rc)"
      exit 1
    fi
    ;;
  rclone)
    export RCLONE_CONFIG="$work/rclone.conf"
    : > "$RCLONE_CONFIG"
    src="$work/src"
    mkdir -p "$src/sub/deeper" "$src/with space" "$src/中文目录"
    head -c 3145728 /dev/urandom > "$src/big.bin"
    head -c 1 /dev/urandom > "$src/one.bin"
    : > "$src/empty"
    printf 'hello\n' > "$src/sub/a.txt"
    head -c 70001 /dev/urandom > "$src/sub/deeper/odd.dat"
    printf 'é' > "$src/with space/naïve #1?.txt"
    printf '%s' '{"k": 1}' > "$src/中文目录/数据 (1).json"
    remote=":webdav,url='$url':tree"
    rclone copy "$src" "$remote" --retries 1
    rclone copy "$remote" "$work/back" --retries 1
    diff -r "$src" "$work/back"
    # The server side holds the same bytes too.
    diff -r "$src" "$work/root/tree"
    # Through the prefix that phones and TVs use, listings included.
    rclone copy "$src" ":webdav,url='${url}nv_files/':viaprefix" --retries 1
    rclone copy ":webdav,url='${url}nv_files/':viaprefix" "$work/back2" --retries 1
    diff -r "$src" "$work/back2"
    echo "rclone round trips: identical"
    ;;
  *)
    echo "unknown mode $mode"; exit 2 ;;
esac

# The server must end cleanly on SIGTERM: a crash at exit (or a sanitizer
# report) fails the test even when the client was content.
kill -TERM "$server_pid"
set +e
wait "$server_pid"
server_rc=$?
set -e
server_pid=
if [ "$server_rc" -ne 0 ]; then
  echo "qv_dav_serve ended with status $server_rc"
  cat "$work/serve.err"
  exit 1
fi
