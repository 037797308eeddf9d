#!/bin/sh
# avahi-daemon as a peer of our responder, for the lab's peer host only: a
# system bus of its own and a private /run for the daemon, so it touches
# neither the machine's bus nor another lab's daemon.
#   avahi_peer.sh TYPE...   prints "READY", then per type the lines of
#                           "avahi-browse -rtpk TYPE" (resolved ones), then "DONE";
#                           ends when stdin closes.
set -eu
dir=$(mktemp -d /tmp/qv-avahi-XXXXXX)
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dev=$(ip -o link show | awk -F': ' '$2 != "lo" {print $2}' | cut -d@ -f1 | head -1)
cat > "$dir/avahi.conf" <<CONF
[server]
host-name=lab-avahi-peer
use-ipv4=yes
use-ipv6=no
allow-interfaces=$dev
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
bus=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
for i in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
unshare -m sh -c "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon &&
  exec avahi-daemon -f '$dir/avahi.conf' --no-drop-root --no-chroot --no-rlimits --no-proc-title" >"$dir/avahi.log" 2>&1 &
daemon=$!
cleanup() { kill "$daemon" "$bus" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
[ -n "${QV_AVAHI_KEEP:-}" ] && trap "cat $dir/avahi.log; cleanup" EXIT
for i in $(seq 100); do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.1; done
echo READY
for t in "$@"; do
  avahi-browse -rtpk "$t" 2>&1 | grep '^=' || true
done
echo DONE
cat >/dev/null
