#!/usr/bin/env bash
# Runs bench/window/first_paint_bench.py on a virtual X display (Xvfb):
#   scripts/first-paint-bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
scripts/install-deps.sh xvfb xauth
cmake --build "$build" --target kvtrn5 first_paint
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  python3 bench/window/first_paint_bench.py "$build" "${2:-15}"
