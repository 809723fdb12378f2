#!/usr/bin/env python3
"""Exec to first paint: the control window beside a bare Qt main window of the
same size, started in turns on one X display, each timed from just before its
exec to its first paint.

    bench/window/first_paint_bench.py [BUILD_DIR] [ROUNDS]

Then the same two, left idle for 2 s after their first paint, for their
resident memory: all of it, and the part that is each program's own
(Private_Dirty: written to, not pages of the libraries shared with other
programs).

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


def run(args, env):
    before = time.monotonic_ns()
    done = subprocess.run([probe] + args, cwd=window_folder, env=env, capture_output=True, text=True, timeout=60)
    words = done.stdout.split()
    if done.returncode != 0 or len(words) < 4 or words[0] != "painted":
        sys.exit(f"first_paint {' '.join(args)} failed: {done.stdout} {done.stderr}")
    return before, words


def start(args, env):
    """Milliseconds from just before exec to the first paint, and the window's size."""
    before, words = run(args, env)
    return (int(words[1]) - before) / 1e6, words[3]


def resident(args, env):
    """Resident memory and the program's own part of it, MB, 2 s after the first paint."""
    _, words = run(args, dict(env, KVTRN5_RESIDENT_AFTER_MS="2000"))
    return int(words[5]) / 1024, int(words[8]) / 1024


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

    memory = {"window": [], "bare": []}
    for n in range(5):
        for name in (("window", "bare") if n % 2 == 0 else ("bare", "window")):
            memory[name].append(resident([] if name == "window" else ["--bare", size], env))
    print("resident memory 2 s after the first paint, MB, 5 interleaved rounds (all / the program's own)")
    for name, label in (("window", "kvtrn5 window   "), ("bare", "bare QMainWindow")):
        rss = [m[0] for m in memory[name]]
        own = [m[1] for m in memory[name]]
        print(f"  {label}   {summary(rss)}   /   {summary(own)}")
