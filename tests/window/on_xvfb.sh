#!/usr/bin/env bash
# Runs a command on a private X server of its own: on_xvfb.sh COMMAND [ARG...].
# Xvfb picks a free display number itself (-displayfd), listens on no
# network, and repeats a held key after 150 ms every 25 ms, as a desktop
# does only faster, so that a short hold brings many repeats. The server
# ends with the command.
set -euo pipefail

for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "on_xvfb.sh: $tool is missing: scripts/install-deps.sh --tests xvfb xdotool installs it" >&2
    exit 1
  fi
done

workdir=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

mkfifo "$workdir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -ardelay 150 -arinterval 25 \
  3>"$workdir/display" 2>"$workdir/xvfb.log" &
server=$!
# The server writes its display number once it takes clients.
if ! read -r -t 30 number <"$workdir/display"; then
  echo "on_xvfb.sh: Xvfb did not start:" >&2
  cat "$workdir/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$number"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
"$@"
