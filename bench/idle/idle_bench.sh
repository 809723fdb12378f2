#!/usr/bin/env bash
# Wake-ups of a connected, idle program, beside a process that only sleeps,
# and how soon it notices a line that hangs up:
#   bench/idle/idle_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS]
# Each round starts a simulated controller and, in turn, kvtrn5-server and the
# window (offscreen), both connected and left alone for SECONDS; the context
# switches of all their threads are counted, as are those of `sleep`. Then
# the controller's line is hung up and the time until the program says so is
# taken. Prints min/median/max over the rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-test}
rounds=${2:-5}
seconds=${3:-10}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen

switches() {  # the context switches of every thread of process $1 so far
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}

wait_for() {  # wait_for FILE PATTERN: until FILE holds a line matching PATTERN (20 s at most)
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "idle_bench: no '$2' in $1" >&2
  return 1
}

now_ms() { date +%s%3N; }

# One program connected and idle: prints "WAKEUPS NOTICED_MS", or "- -" when
# it did not connect. It runs in a subshell of its own, so it ends what it
# started itself.
measure() {  # measure server|window
  local out=$work/$1.out sim_out=$work/sim.out
  "$build"/sim/kvtrn5-sim >"$sim_out" 2>&1 &
  local sim=$!
  pids+=("$sim")
  wait_for "$sim_out" '^/dev/'
  local port
  port=$(head -1 "$sim_out")
  if [ "$1" = server ]; then
    "$build"/server/kvtrn5-server --port "$port" --no-journal --remote-listen 127.0.0.1:0 >"$out" 2>&1 &
  else
    # The window's log lines go to its journal, where they are watched.
    out=$work/window.journal
    rm -f "$out"
    (cd window && exec ../"$build"/window/kvtrn5 --port "$port" --journal "$out" --remote-listen 127.0.0.1:0 \
       >"$work/window.stdout" 2>&1) &
  fi
  local program=$!
  pids+=("$program")
  give_up() { kill "$program" "$sim" 2>/dev/null || true; echo "- -"; }
  if [ "$1" = window ]; then
    # The window connects as a remote client asks it to, over loopback; the
    # client then leaves, and the window is left alone.
    wait_for "$work/window.stdout" 'remote control on port' || { give_up; return; }
    local tcp
    tcp=$(sed -n 's/.*remote control on port \([0-9]*\).*/\1/p' "$work/window.stdout")
    exec 3<>/dev/tcp/127.0.0.1/"$tcp"
    echo "SYST:CONN" >&3
    exec 3>&-
  fi
  wait_for "$out" 'Device Connected!' || { give_up; return; }
  sleep 1  # the connect's own traffic settles
  local before after
  before=$(switches "$program")
  sleep "$seconds"
  after=$(switches "$program")
  local start
  start=$(now_ms)
  kill -KILL "$sim"
  wait_for "$out" 'Communication Error' || true
  local noticed=$(( $(now_ms) - start ))
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  echo "$((after - before)) $noticed"
}

reference() {  # the context switches of a process that only sleeps
  sleep $((seconds + 5)) &
  local pid=$!
  pids+=("$pid")
  sleep 1
  local before after
  before=$(switches "$pid")
  sleep "$seconds"
  after=$(switches "$pid")
  kill "$pid"
  echo $((after - before))
}

# min, median and max of the rounds that connected; a round that did not ("-") is counted apart.
stats() {
  sort -n | awk '$1 == "-" { failed++; next } { v[++n] = $1 }
    END { printf "min %s median %s max %s", v[1], v[int((n + 1) / 2)], v[n]; if (failed) printf " (%d rounds did not connect)", failed }'
}

for name in server window sleep; do : >"$work/$name.w"; : >"$work/$name.n"; done
for round in $(seq "$rounds"); do
  for program in server window; do
    read -r w n < <(measure "$program")
    echo "$w" >>"$work/$program.w"
    echo "$n" >>"$work/$program.n"
    echo "round $round: $program $w wake-ups in ${seconds} s, hang-up noticed after $n ms" >&2
  done
  reference >>"$work/sleep.w"
done
echo "wake-ups in ${seconds} s, connected and idle:"
echo "  kvtrn5-server     $(stats <"$work/server.w")"
echo "  kvtrn5 (window)   $(stats <"$work/window.w")"
echo "  sleep (reference) $(stats <"$work/sleep.w")"
echo "hang-up of the idle line noticed after (ms, to within the 100 ms this script looks):"
echo "  kvtrn5-server     $(stats <"$work/server.n")"
echo "  kvtrn5 (window)   $(stats <"$work/window.n")"
