#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, when they are missing:
#   install-deps.sh [--tests] [PACKAGE...]
# Without --tests, what the programs need (./run); with it, what the tests,
# benchmarks and the Python module need too. Works as root or through sudo;
# does nothing when everything is there.
set -euo pipefail

# dpkg-dev: dpkg-buildflags, which gives the build Debian's hardening flags.
packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  qt6-base-dev qt6-serialport-dev libgl-dev libx11-dev fonts-dejavu-core
  # The sequence editor's plot; Charts' CMake files look for the OpenGL ones.
  qt6-charts-dev libqt6opengl6-dev
)
if [ "${1:-}" = "--tests" ]; then
  shift
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    python3-dev pybind11-dev
    # The real client the remote tests drive the programs with, and ip(8)
    # for the network namespace of the test of clients beyond loopback.
    python3-pyvisa python3-pyvisa-py iproute2
    # A private X server and key events through XTEST, for the keys on a
    # real desktop (tests/window/on_xvfb.sh).
    xvfb xdotool
  )
fi
# Extra packages named on the command line (e.g. xvfb for screenshots).
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Missing packages: ${missing[*]}"
source "$(dirname "$0")/as-root.sh"

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
