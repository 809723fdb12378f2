#!/usr/bin/env bash
# Redraws the window icon window/KAVRO_logo.ico and the desktop icons
# (window/kvtrn5.png, 256 pixels, and window/icons/kvtrn5-SIZE.png) from
# scripts/draw_icon.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target draw_icon
export QT_QPA_PLATFORM=offscreen
build/scripts/draw_icon window/KAVRO_logo.ico 64
build/scripts/draw_icon window/kvtrn5.png 256
mkdir -p window/icons
for size in 16 32 48 64 128; do
  build/scripts/draw_icon "window/icons/kvtrn5-$size.png" "$size"
done
echo "Drew window/KAVRO_logo.ico, window/kvtrn5.png and window/icons/kvtrn5-*.png"
