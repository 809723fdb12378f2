"""The processes the Tango benchmarks run and what they measure of them:
simulated controllers, kvtrn5-tango servers, Debian's TangoTest, a private
Tango database; resident memory and processor time from /proc. Everything
listens on loopback only."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import tango

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from process_waits import free_port  # noqa: E402,F401  (the benchmarks use it)
from process_waits import wait_until as wait_a_while  # noqa: E402


def wait_until(condition, timeout=30.0, what="the condition"):
    """As the tests' wait, with more time: sixteen servers start on two cores."""
    return wait_a_while(condition, timeout, what)
TANGO_TEST = "/usr/lib/tango/TangoTest"
TANGO_DB = os.path.join(ROOT, "scripts", "tango-db.sh")
TICKS = os.sysconf("SC_CLK_TCK")


def programs(build):
    build = os.path.join(ROOT, build) if not os.path.isabs(build) else build
    return os.path.join(build, "sim", "kvtrn5-sim"), os.path.join(build, "tango", "kvtrn5-tango")


def pings(device):
    try:
        device.ping()
        return True
    except tango.DevFailed:
        return False


class Processes:
    """Processes started for a run, stopped (SIGTERM, then SIGKILL) at its end."""

    def __init__(self):
        self.started = []
        # The servers learn speeds into a settings file: one of the run's own,
        # not the user's.
        self.config = tempfile.TemporaryDirectory()
        self.environment = dict(os.environ, XDG_CONFIG_HOME=self.config.name)

    def start(self, command, **kwargs):
        kwargs.setdefault("env", self.environment)
        kwargs.setdefault("stderr", subprocess.DEVNULL if not os.environ.get("BENCH_STDERR") else None)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process, timeout=60):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process.stdout:
            process.stdout.close()

    def close(self):
        for process in reversed(self.started):
            self.stop(process)
        self.config.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def simulator(self, sim, *options):
        process = self.start([sim, *options])
        return process.stdout.readline().strip()

    def read_line(self, process, pattern, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            if re.search(pattern, line):
                return line
        raise RuntimeError(f"no line matching {pattern!r}")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def proportional_mb(pid):
    """The process's share of memory: its own pages, and shared ones (the
    libraries) divided among the processes that map them."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def spread(values):
    """min / median / max, as the README reports them."""
    ordered = sorted(values)
    return ordered[0], ordered[len(ordered) // 2], ordered[-1]
