#!/usr/bin/env bash
# The remote control under load: eight clients at once against the window and
# the simulator, each sending angle queries and moves (see
# tests/remote/remote_load.cpp).
#   scripts/remote-load.sh [CLIENTS] [QUERIES] [MOVES]    defaults: 8 10000 100
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cd window
QT_QPA_PLATFORM=offscreen ../build/tests/remote/remote_load "${1:-8}" "${2:-10000}" "${3:-100}" 2>&1 \
  | grep -v -E '^(Motor |Save Position|KV-TRN5|v1\.0|QStandardPaths)'
