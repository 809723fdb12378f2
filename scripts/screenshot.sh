#!/usr/bin/env bash
# Remakes docs/screenshot.png (or the PNG file named): the demo window on a
# virtual X display, connected to its simulated controller: after Motor1 has
# moved by 30 degrees, Motor2 goes to 45 degrees at the controller's own pace
# with a Save_all waiting, and the picture shows the status bar counting that
# move down. Installs Xvfb if it is missing; builds the demo in `build`.
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-docs/screenshot.png}")

scripts/install-deps.sh xvfb xauth
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kvtrn5-demo
mkdir -p "$(dirname "$output")"

# The window looks for its icon in the working directory. The demo saves the
# picture itself (QWidget::grab), so the display only has to be a real one.
cd window
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  env -u QT_QPA_PLATFORM QT_SCALE_FACTOR=1 ../build/window/kvtrn5-demo --screenshot "$output"
