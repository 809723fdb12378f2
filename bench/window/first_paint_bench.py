#!/usr/bin/env python3
"""Exec to first paint: the control window beside a bare Qt main window of the
same size, started in turns on one X display, each timed from just before its
exec to its first paint.

    bench/window/first_paint_bench.py [BUILD_DIR] [ROUNDS]

Needs an X display: run it under xvfb-run (scripts/first-paint-bench.sh does).
Prints min/median/max of each and of the ratio of the pairs."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build-test"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
probe = os.path.abspath(os.path.join(build, "bench", "window", "first_paint"))
window_folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "window")


def start(args, env):
    """Milliseconds from just before exec to the first paint, and the window's size."""
    before = time.monotonic_ns()
    done = subprocess.run([probe] + args, cwd=window_folder, env=env, capture_output=True, text=True, timeout=60)
    words = done.stdout.split()
    if done.returncode != 0 or len(words) < 4 or words[0] != "painted":
        sys.exit(f"first_paint {' '.join(args)} failed: {done.stdout} {done.stderr}")
    return (int(words[1]) - before) / 1e6, words[3]


def summary(values):
    return f"min {min(values):7.1f}  median {statistics.median(values):7.1f}  max {max(values):7.1f}"


with tempfile.TemporaryDirectory() as home:
    # A user of its own: an empty config and state folder, as at a first start.
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_STATE_HOME=os.path.join(home, "state"))
    env.pop("QT_QPA_PLATFORM", None)
    _, size = start([], env)  # the window's size, and a first start that warms the caches
    start(["--bare", size], env)
    window, bare, ratio = [], [], []
    for n in range(rounds):
        # Interleaved, in alternating order.
        if n % 2 == 0:
            w, _ = start([], env)
            b, _ = start(["--bare", size], env)
        else:
            b, _ = start(["--bare", size], env)
            w, _ = start([], env)
        window.append(w)
        bare.append(b)
        ratio.append(w / b)
    print(f"exec to first paint, ms, {rounds} interleaved rounds, window {size}")
    print(f"  kvtrn5 window      {summary(window)}")
    print(f"  bare QMainWindow   {summary(bare)}")
    print(f"  ratio              min {min(ratio):.2f}  median {statistics.median(ratio):.2f}  max {max(ratio):.2f}")
