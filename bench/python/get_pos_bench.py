"""Python's Motor.get_pos beside C++ Motor::send_cmd("b10"), in turns, in the same run.

Each side talks to a responder of its own that answers at once on a
pseudo-terminal; one process serves both (send_cmd_peer serve). Each side runs
in a worker process of its own, the C++ one (send_cmd_peer time) and the
Python one (this script with --worker), woken alike by a line on its input to
time a batch of single calls, so both see the machine alike however its load
changes: the ratio is what the Python module adds to the link per call. Each
round gathers COUNT calls a side, BATCH at a time in turns, and takes the
medians; the figure is the ratio of the medians, with its min, median and max
over the rounds. Beside it, the ratio of the processor time each worker
process used for its calls (user and system, its threads included), which
other load on the machine does not inflate.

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
    """The Python worker: answers "get_pos N" with the processor time used for N single
    get_pos calls, then each call's time, microseconds."""
    import kvtrn5

    with contextlib.redirect_stdout(io.StringIO()):
        motor = kvtrn5.Motor(port, 3, settle_wait=0)
    clock = time.perf_counter_ns
    get_pos = motor.get_pos
    print("ready", flush=True)
    for line in sys.stdin:
        took = []
        cpu_before = time.process_time_ns()
        for _ in range(int(line.split()[1])):
            start = clock()
            get_pos(0)
            took.append(clock() - start)
        cpu = time.process_time_ns() - cpu_before
        print(" ".join(f"{ns / 1000.0:.3f}" for ns in [cpu] + took), flush=True)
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
        """The processor time used for `count` calls, and each call's time, microseconds."""
        self.process.stdin.write(f"{self.verb} {count}\n")
        self.process.stdin.flush()
        cpu, *took = [float(us) for us in self.process.stdout.readline().split()]
        return cpu, took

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
            python_cpu = cpp_cpu = 0.0
            while len(python_us) < options.count:
                cpu, took = python.times_us(options.batch)
                python_cpu, python_us = python_cpu + cpu, python_us + took
                cpu, took = cpp.times_us(options.batch)
                cpp_cpu, cpp_us = cpp_cpu + cpu, cpp_us + took
            python_median, cpp_median = statistics.median(python_us), statistics.median(cpp_us)
            rounds.append((python_median, cpp_median, python_median / cpp_median, python_cpu / cpp_cpu))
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

    for number, (python_us, cpp_us, ratio, cpu_ratio) in enumerate(rounds, 1):
        print(f"round {number}: get_pos {python_us:.1f} us, send_cmd {cpp_us:.1f} us, ratio {ratio:.3f}; "
              f"processor time ratio {cpu_ratio:.3f}")
    for what, column in (("get_pos / send_cmd, medians", 2), ("processor time a call", 3)):
        ratios = sorted(r[column] for r in rounds)
        print(f"{what} of {options.count} calls a side, turns every {options.batch}, {options.rounds} rounds: "
              f"min {ratios[0]:.3f}, median {statistics.median(ratios):.3f}, max {ratios[-1]:.3f}")
    print(f"get_pos median {statistics.median(r[0] for r in rounds):.1f} us, "
          f"send_cmd median {statistics.median(r[1] for r in rounds):.1f} us")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}; {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
