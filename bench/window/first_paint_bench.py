#!/usr/bin/env python3
"""Exec to first paint: kvtrn5 itself, the program users start (its icon,
settings, journal, session and port list; a fresh user's folders), beside a
bare Qt main window of the same size, started in turns on one X display, each
timed from just before its exec to its first paint. Both report their first
paint when KVTRN5_REPORT_FIRST_PAINT is set (window/first_paint_report.h).

    bench/window/first_paint_bench.py [BUILD_DIR] [ROUNDS]

Then the same two, left idle for 2 s after their first paint, for their
resident memory: all of it, and the part that is each program's own
(Private_Dirty: written to, not pages of the libraries shared with other
programs).

Last, where the window's resident memory beyond the bare window's lies: both
read from /proc/PID/smaps 2 s after their first paint, grouped by what is
mapped (each library, each font file, the heap and anonymous memory), the
median of 3 interleaved pairs.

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
kvtrn5 = os.path.abspath(os.path.join(build, "window", "kvtrn5"))
bare_window = os.path.abspath(os.path.join(build, "bench", "window", "first_paint"))
window_folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "window")


def command(args):
    """kvtrn5 with `args`, or the bare window for ["--bare", SIZE]."""
    return [bare_window, args[1]] if args[:1] == ["--bare"] else [kvtrn5] + args


def run(args, env, cwd=window_folder):
    before = time.monotonic_ns()
    done = subprocess.run(command(args), cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    words = done.stdout.split()
    if done.returncode != 0 or len(words) < 4 or words[0] != "painted":
        sys.exit(f"{' '.join(command(args))} failed: {done.stdout} {done.stderr}")
    return before, words


# The steps a program marks on its way to the first paint (first_paint_report.h).
STEPS = [("main", "exec to main (loading and linking the libraries)"), ("app", "QApplication built"),
         ("built", "the window built (with journal, settings, session)"), ("shown", "show()"),
         ("painted", "to the first paint")]


def start(args, env, cwd=window_folder):
    """Milliseconds from just before exec to the first paint, the window's size, and
    the milliseconds of each step."""
    before, words = run(args, env, cwd)
    at = dict(zip(words[4::2], (int(word) for word in words[5::2])))
    at["painted"] = int(words[1])
    steps, previous = {}, before
    for step, _ in STEPS:
        steps[step] = (at[step] - previous) / 1e6
        previous = at[step]
    return (int(words[1]) - before) / 1e6, words[3], steps


def resident(args, env):
    """Resident memory and the program's own part of it, MB, 2 s after the first paint."""
    _, words = run(args, dict(env, KVTRN5_RESIDENT_AFTER_MS="2000"))
    at = words.index("resident")
    return int(words[at + 1]) / 1024, int(words[at + 4]) / 1024


def smaps_groups(pid):
    """Rss and Private_Dirty, kB, of each mapped file (by its name) and of anonymous memory."""
    groups = {}
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and ":" not in fields[0]:
                path = fields[5] if len(fields) > 5 else "[anonymous]"
                name = os.path.basename(path) if path.startswith("/") else path
                if name.startswith("[stack") or name.startswith("[v"):
                    name = "[stack, vdso, vvar]"
            elif fields[0] in ("Rss:", "Private_Dirty:"):
                group = groups.setdefault(name, [0, 0])
                group[0 if fields[0] == "Rss:" else 1] += int(fields[1])
    return groups


def resident_by_mapping(args, env):
    """smaps_groups of a program 2 s after its first paint."""
    program = subprocess.Popen(command(args), cwd=window_folder, env=dict(env, KVTRN5_RESIDENT_AFTER_MS="4000"),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if not program.stdout.readline().startswith("painted"):
            sys.exit(f"{' '.join(command(args))} did not paint")
        time.sleep(2)
        return smaps_groups(program.pid)
    finally:
        program.kill()
        program.wait()


def category(name):
    if name.startswith("libQt6"):
        return "Qt libraries"
    if name.endswith((".ttf", ".otf", ".pcf", ".pcf.gz")) or ".cache-" in name:
        return "font files and font caches"
    if name.startswith("lib") or name.startswith("ld-linux"):
        return "other libraries"
    if name in ("[heap]", "[anonymous]"):
        return "heap and anonymous"
    return "the program, stack and the rest"


def summary(values):
    return f"min {min(values):7.1f}  median {statistics.median(values):7.1f}  max {max(values):7.1f}"


def load():
    with open("/proc/loadavg") as average:
        return average.read().split()[0]


print(f"load {load()} at the start")
with tempfile.TemporaryDirectory() as home:
    # A user of its own: an empty config and state folder, as at a first start.
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_STATE_HOME=os.path.join(home, "state"),
               KVTRN5_REPORT_FIRST_PAINT="1")
    env.pop("QT_QPA_PLATFORM", None)
    _, size, _ = start([], env)  # the window's size, and a first start that warms the caches
    start(["--bare", size], env)
    # kvtrn5 as users start it, and without two of the things it does at
    # start: where it finds no icon (KAVRO_logo.ico and the image plugin that
    # reads it), and with --no-journal; then the bare window.
    variants = [("kvtrn5", [], window_folder), ("  without its icon", [], home),
                ("  with --no-journal", ["--no-journal"], window_folder), ("bare QMainWindow", ["--bare", size], window_folder)]
    times = {name: [] for name, _, _ in variants}
    steps = {name: [] for name, _, _ in variants}
    for n in range(rounds):
        # Interleaved, the order turning each round.
        turn = n % len(variants)
        for name, args, cwd in variants[turn:] + variants[:turn]:
            took, _, marked = start(args, env, cwd)
            times[name].append(took)
            steps[name].append(marked)
    print(f"exec to first paint, ms, {rounds} interleaved rounds, window {size}; ratio to the same round's bare window")
    for name, _, _ in variants:
        ratio = [t / b for t, b in zip(times[name], times["bare QMainWindow"])]
        ratios = f"   ratio min {min(ratio):.2f}  median {statistics.median(ratio):.2f}  max {max(ratio):.2f}"
        print(f"  {name:20s} {summary(times[name])}" + (ratios if name != "bare QMainWindow" else ""))
    print("where the time goes, ms, median of each step over the rounds: kvtrn5 / bare")
    for step, what in STEPS:
        window_step = statistics.median(marked[step] for marked in steps["kvtrn5"])
        bare_step = statistics.median(marked[step] for marked in steps["bare QMainWindow"])
        print(f"  {what:52s} {window_step:6.1f} / {bare_step:6.1f}")

    memory = {"window": [], "bare": []}
    for n in range(5):
        for name in (("window", "bare") if n % 2 == 0 else ("bare", "window")):
            memory[name].append(resident([] if name == "window" else ["--bare", size], env))
    print("resident memory 2 s after the first paint, MB, 5 interleaved rounds (all / the program's own)")
    for name, label in (("window", "kvtrn5          "), ("bare", "bare QMainWindow")):
        rss = [m[0] for m in memory[name]]
        own = [m[1] for m in memory[name]]
        print(f"  {label}   {summary(rss)}   /   {summary(own)}")

    pairs = {"window": [], "bare": []}
    for n in range(3):
        for name in (("window", "bare") if n % 2 == 0 else ("bare", "window")):
            pairs[name].append(resident_by_mapping([] if name == "window" else ["--bare", size], env))
    names = set().union(*pairs["window"], *pairs["bare"])

    def median_kb(name, program, field):
        return statistics.median(groups.get(name, [0, 0])[field] for groups in pairs[program])

    rows = [(name, median_kb(name, "window", 0), median_kb(name, "bare", 0), median_kb(name, "window", 1),
             median_kb(name, "bare", 1)) for name in names]
    print("resident memory by mapping, kB, median of 3 interleaved pairs: window / bare (Rss; Private_Dirty)")
    totals = {}
    for name, rss_w, rss_b, dirty_w, dirty_b in rows:
        total = totals.setdefault(category(name), [0, 0, 0, 0])
        for i, value in enumerate((rss_w, rss_b, dirty_w, dirty_b)):
            total[i] += value
    for name, (rss_w, rss_b, dirty_w, dirty_b) in sorted(totals.items(), key=lambda kv: kv[1][1] - kv[1][0]):
        print(f"  {name:36s} Rss {rss_w:8.0f} / {rss_b:8.0f} (+{rss_w - rss_b:6.0f})"
              f"   Private_Dirty {dirty_w:7.0f} / {dirty_b:7.0f} (+{dirty_w - dirty_b:6.0f})")
    print("  the mappings that differ most (Rss, window / bare, kB):")
    for name, rss_w, rss_b, dirty_w, dirty_b in sorted(rows, key=lambda r: r[2] - r[1])[:16]:
        print(f"    {name:40s} {rss_w:8.0f} / {rss_b:8.0f} (+{rss_w - rss_b:6.0f})"
              f"   Private_Dirty {dirty_w:7.0f} / {dirty_b:7.0f}")
print(f"load {load()} at the end")
