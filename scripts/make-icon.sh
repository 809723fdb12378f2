#!/usr/bin/env bash
# Redraws the window icon window/KAVRO_logo.ico (and a PNG for the desktop)
# from scripts/draw_icon.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target draw_icon
QT_QPA_PLATFORM=offscreen build/scripts/draw_icon window/KAVRO_logo.ico 64
QT_QPA_PLATFORM=offscreen build/scripts/draw_icon window/kvtrn5.png 256
echo "Drew window/KAVRO_logo.ico and window/kvtrn5.png"
