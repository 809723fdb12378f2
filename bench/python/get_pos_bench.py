"""Python's Motor.get_pos beside C++ Motor::send_cmd("b10"), in turns, in the same run.

Each side talks to a responder of its own that answers at once on a
pseudo-terminal; one process serves both (send_cmd_peer serve). Each side runs
in a worker process of its own, the C++ one (send_cmd_peer time) and the
Python one (this script with --worker), woken alike by a line on its input to
time a batch of single calls, so both see the machine alike however its load
changes: the ratio is what the Python module adds to the link per call. Each
round gathers COUNT calls a side, BATCH at a time in turns, and takes the
medians; the figure is the ratio of the medians, with its min, median and max
over the rounds.

    python3 bench/python/get_pos_bench.py [BUILD_DIR] [--rounds N] [--count N] [--batch N]
"""
import argparse
import contextlib
import io
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path


def serve_get_pos(port):
    """The Python worker: answers "time N" with N single get_pos calls' times, microseconds."""
    import kvtrn5

    with contextlib.redirect_stdout(io.StringIO()):
        motor = kvtrn5.Motor(port, 3, settle_wait=0)
    clock = time.perf_counter_ns
    get_pos = motor.get_pos
    print("ready", flush=True)
    for line in sys.stdin:
        took = []
        for _ in range(int(line.split()[1])):
            start = clock()
            get_pos(0)
            took.append(clock() - start)
        print(" ".join(f"{ns / 1000.0:.3f}" for ns in took), flush=True)
    with contextlib.redirect_stdout(io.StringIO()):
        motor.disconnect()


class Worker:
    """A worker process that times a batch of calls for each line it is sent."""

    def __init__(self, command, verb, environment=None):
        self.verb = verb
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=environment)
        if self.process.stdout.readline().strip() != "ready":
            sys.exit(f"{command[0]} did not start")

    def times_us(self, count):
        self.process.stdin.write(f"{self.verb} {count}\n")
        self.process.stdin.flush()
        return [float(us) for us in self.process.stdout.readline().split()]

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def measure(build, options):
    peer = str(build / "bench" / "python" / "send_cmd_peer")
    responders = subprocess.Popen([peer, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    workers = []
    try:
        python_port = responders.stdout.readline().strip()
        cpp_port = responders.stdout.readline().strip()
        if not cpp_port:
            sys.exit("send_cmd_peer serve did not start")
        environment = dict(os.environ, PYTHONPATH=str(build / "python"))
        workers.append(Worker([sys.executable, __file__, "--worker", python_port], "get_pos", environment))
        workers.append(Worker([peer, "time", cpp_port], "send_cmd"))
        python, cpp = workers
        python.times_us(500)  # warm-up of both sides
        cpp.times_us(500)
        rounds = []
        for _ in range(options.rounds):
            python_us, cpp_us = [], []
            while len(python_us) < options.count:
                python_us += python.times_us(options.batch)
                cpp_us += cpp.times_us(options.batch)
            python_median, cpp_median = statistics.median(python_us), statistics.median(cpp_us)
            rounds.append((python_median, cpp_median, python_median / cpp_median))
        return rounds
    finally:
        for worker in workers:
            worker.close()
        responders.stdin.close()
        responders.wait(30)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        serve_get_pos(sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build", help="the build folder (default: build)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds, at least 5 (default: 7)")
    parser.add_argument("--count", type=int, default=1000, help="calls a side in each round (default: 1000)")
    parser.add_argument("--batch", type=int, default=20, help="calls a side between turns (default: 20)")
    options = parser.parse_args()
    if options.rounds < 5:
        parser.error("--rounds must be at least 5")

    load_before = os.getloadavg()
    rounds = measure(Path(options.build).resolve(), options)
    load_after = os.getloadavg()

    for number, (python_us, cpp_us, ratio) in enumerate(rounds, 1):
        print(f"round {number}: get_pos {python_us:.1f} us, send_cmd {cpp_us:.1f} us, ratio {ratio:.3f}")
    ratios = sorted(ratio for _, _, ratio in rounds)
    print(f"get_pos / send_cmd, medians of {options.count} calls a side, turns every {options.batch}, "
          f"{options.rounds} rounds: min {ratios[0]:.3f}, median {statistics.median(ratios):.3f}, "
          f"max {ratios[-1]:.3f}")
    print(f"get_pos median {statistics.median(r[0] for r in rounds):.1f} us, "
          f"send_cmd median {statistics.median(r[1] for r in rounds):.1f} us")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}; {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
