#!/usr/bin/env bash
# A test run ended early, each way a runner or a CI job ends one, leaves
# nothing: no process of the test, no lab made for it, no X server's lock.
#
#   stop_test.sh LAUNCHER LAB
#
# Runs inside a lab (NETLAB_NAME): the labs the cases make are named after it.
# The "runner" stands for ctest: a process group of its own, the launcher its
# child. The test it runs starts a process in its group, one in a session of
# its own and one on the lab's peer host, and waits.
set -uo pipefail
launcher=$1
lab=$2
[ -n "${NETLAB_NAME:-}" ] || { echo "run it inside the lab (scripts/lab run)" >&2; exit 2; }
token="qvstop$$x$RANDOM"
work=$(mktemp -d)
# Generous on a loaded machine, where a lab takes seconds to make; what is left
# for good stays past any limit.
factor=${QV_TEST_TIME_FACTOR:-1}
start_limit=$((120 * factor))
gone_limit=$((60 * factor))
trap 'kill_leftovers; rm -rf "$work"' EXIT

fixture='
  token=$1 ready=$2 stubborn=$3
  (exec -a "$token-grouped" sleep 300) &
  setsid bash -c "exec -a $token-detached sleep 300" &
  # One that only KILL ends.
  [ "$stubborn" != yes ] || setsid bash -c "trap \"\" TERM; exec -a $token-stubborn sleep 300" &
  [ -z "${NETLAB_PEER_NS:-}" ] || ip netns exec "$NETLAB_PEER_NS" setsid bash -c "exec -a $token-peer sleep 300" &
  echo "${DISPLAY:-}" >"$ready"
  wait'

# "PID command line" of every process whose command line holds the token.
leftovers() {
  local p args
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != "$$" ] || continue
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    [[ "${args[*]}" == *"$token"* ]] && echo "${p#/proc/} ${args[*]}"
  done
}

kill_leftovers() {
  local pids
  pids=$(leftovers | cut -d' ' -f1)
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
}

# Count of the fixture's sleeps (its own processes have started).
sleepers() { leftovers | grep -c " $token-[a-z]* 300\$"; }

# "PID PARENT" of the launcher processes below PID.
launcher_comm=$(basename "$launcher")
launcher_comm=${launcher_comm:0:15}
launchers_below() {
  local -A parent comm
  local p stat rest
  for p in /proc/[0-9]*; do
    read -r stat 2>/dev/null <"$p/stat" || continue
    rest=${stat##*) }
    parent[${p#/proc/}]=$(cut -d' ' -f2 <<<"$rest")
    comm[${p#/proc/}]=${stat#*(}
    comm[${p#/proc/}]=${comm[${p#/proc/}]%%)*}
  done
  local -A below=([$1]=1)
  local grew=1
  while [ "$grew" = 1 ]; do
    grew=0
    for p in "${!parent[@]}"; do
      if [ -z "${below[$p]:-}" ] && [ -n "${below[${parent[$p]}]:-}" ]; then
        below[$p]=1
        grew=1
      fi
    done
  done
  for p in "${!below[@]}"; do
    [ "$p" != "$1" ] && [ "${comm[$p]:-}" = "$launcher_comm" ] && echo "$p ${parent[$p]}"
  done
}

labs() { compgen -G "/run/netns/qvlab-$NETLAB_NAME.*"; compgen -G "/etc/netns/qvlab-$NETLAB_NAME.*"; }

# name | launcher options | how the test runs | a process only KILL ends | what is killed | signal
cases=(
  "runner killed|-|run|no|runner|KILL"
  "runner's group terminated|-|run|no|group|TERM"
  "runner's group killed|-|run|no|group|KILL"
  "launcher killed (X server, loopback only)|--x-screen 640x480x24|alone|yes|launcher|KILL"
  "both launcher processes killed, the outer lab removed|-|nested|no|launchers|KILL"
  "a lab run's group terminated, no launcher (as scripts/test runs ctest)|-|lab|no|group|TERM"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name options network stubborn target sig <<<"$c"
  started=$SECONDS
  opts=()
  [ "$options" = - ] || read -ra opts <<<"$options"
  ready="$work/ready"
  rm -f "$ready"
  before=$(labs)
  run=("$launcher" "${opts[@]}" -- "$lab" "${network/nested/run}" -- bash -c "$fixture" "fixture-$token" "$token" "$ready" "$stubborn")
  # A lab whose command is the launcher: its removal is all that is left to end the inner lab.
  [ "$network" != nested ] || run=("$lab" run -- "${run[@]}")
  # The lab's own shell must end too, with no launcher to end it.
  [ "$network" != lab ] || run=("$lab" run -- bash -c "$fixture" "fixture-$token" "$token" "$ready" "$stubborn")
  set -m
  bash -c '"$@"; exit $?' "runner-$token" "${run[@]}" >"$work/output" 2>&1 &
  runner=$!
  set +m
  want=2
  [ "$network" = alone ] || want=$((want + 1))
  [ "$stubborn" != yes ] || want=$((want + 1))
  deadline=$((SECONDS + start_limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -s "$ready" ] && [ "$(sleepers)" -ge "$want" ] && break
    sleep 0.1
  done
  if [ ! -s "$ready" ]; then
    echo "FAIL $name: the test did not start"
    cat "$work/output"
    failed=1
    kill -KILL -- "-$runner" 2>/dev/null
    kill_leftovers
    continue
  fi
  display=$(cat "$ready")
  killed=$SECONDS
  case "$target" in
    runner) kill "-$sig" "$runner" ;;
    group) kill "-$sig" -- "-$runner" ;;
    launcher) # the runner's child, not a launcher's
      found=$(launchers_below "$runner")
      kill "-$sig" $(awk 'NR == FNR { l[$1] = 1; next } !($2 in l) { print $1 }' <(echo "$found") <(echo "$found")) ;;
    launchers) kill "-$sig" $(launchers_below "$runner" | cut -d' ' -f1) ;;
  esac
  # The launcher's stop takes up to about ten seconds, a lab's removal fifteen.
  left=""
  deadline=$((SECONDS + gone_limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    left=$(leftovers)
    now=$(comm -13 <(sort <<<"$before") <(labs | sort))
    lock=""
    [ -z "$display" ] || [ ! -e "/tmp/.X${display#:}-lock" ] || lock="/tmp/.X${display#:}-lock"
    [ -z "$left$now$lock" ] && break
    sleep 0.1
  done
  if [ -n "$left$now$lock" ]; then
    echo "FAIL $name: left behind:"
    for l in $lock $now; do echo "  $l"; done
    [ -z "$left" ] || sed 's/^/  /' <<<"$left"
    echo "  its output:"
    sed 's/^/    /' "$work/output"
    failed=1
    kill_leftovers
  else
    echo "ok   $name (started in $((killed - started)) s, all gone in $((SECONDS - killed)) s)"
  fi
  wait "$runner" 2>/dev/null
done
exit "$failed"
