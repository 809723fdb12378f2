#!/usr/bin/env bash
# The soak runs: a long randomized session of the window against the
# simulator with faults now and then (tests/window/window_soak.cpp), then
# moves at the serial line's own pace (tests/window/window_line_soak.cpp).
#   scripts/soak.sh [OPERATIONS] [SEED]     defaults: 100000 operations, seed 1
#   LINE_MOVES=N scripts/soak.sh            moves of the second run (2000)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cd window
QT_QPA_PLATFORM=offscreen ../build/tests/window/window_soak "${1:-100000}" "${2:-1}" 2>&1 \
  | grep -v -E '^(Motor |Save Position|KV-TRN5|v1\.0|Positions not stored|kvtrn5: controller)'

# Then moves at the serial line's own pace (9600 baud, real move times):
# LINE_MOVES of them, 2000 by default (about half an hour).
QT_QPA_PLATFORM=offscreen ../build/tests/window/window_line_soak "${LINE_MOVES:-2000}" "${2:-1}" 2>&1 \
  | grep -v -E '^(Motor |Save Position|KV-TRN5|v1\.0|QStandardPaths)'
