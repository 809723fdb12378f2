#!/usr/bin/env bash
# Builds build-tsan under ThreadSanitizer and runs the link and simulator
# tests there; any report fails the run.
#
# The window tests are left out: the window hands work to its link thread
# through Qt's event queue and joins it with QThread::wait(). Debian's Qt is
# not instrumented and synchronises through its own futex-based mutexes, so
# ThreadSanitizer sees none of those hand-offs and reports every one of them,
# with our frames on both sides; no suppression confined to Qt's own frames
# silences that.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

scripts/install-deps.sh --tests

# Only what these tests need: the window, the remote control and the Python
# module are left unbuilt here.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVTRN5_TSAN=ON -DKVTRN5_BUILD_BENCH=OFF \
  -DKVTRN5_BUILD_PYTHON=OFF >/dev/null
cmake --build build-tsan --target link_tests link_line_tests controller_sim_tests sim_program_tests \
  motor_over_sim_tests journal_tests kvtrn5-sim

# Building motor_lib as another project's subproject does not involve threads
# and would be built without the sanitizer anyway.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan --output-on-failure --timeout 300 -j2 \
    -R '^(link|sim|journal)\.' -E '^link\.builds_as_a_subproject$'
