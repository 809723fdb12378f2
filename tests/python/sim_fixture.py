"""A simulated controller paced like the real line, and Motors connected to it."""
import contextlib
import io
import os
import subprocess
import sys
import time
import unittest

import kvtrn5

TYPES = ["TS-HLQ", "RBX-ONK", "TS-HLQ"]


def wait_for(condition, timeout=10.0):
    """Polls `condition` until it holds; False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def printed(call, *args, **kwargs):
    """What `call` printed on sys.stdout, with its result."""
    with contextlib.redirect_stdout(io.StringIO()) as out:
        result = call(*args, **kwargs)
    return out.getvalue(), result


def run_python(*args, cwd=None):
    """Runs Debian's python3 with this environment (the module's PYTHONPATH, the sanitizer's preload)."""
    return subprocess.run([sys.executable, *args], cwd=cwd, env=os.environ.copy(), capture_output=True,
                          text=True, timeout=120)


class MotorOverSimulator(unittest.TestCase):
    """A simulator on a pseudo-terminal, replying at 9600 baud like the controller, and
    Motors connected to it without the 3 s settle wait. Moves run `speedup` times faster.
    A Motor closes, storing the positions, when its test lets go of it."""

    speedup = 1000.0

    def setUp(self):
        self.sim = kvtrn5.Simulator(speedup=self.speedup, baud=9600)
        self.addCleanup(self.sim.close)

    def connect(self, types=TYPES, mnum=3):
        """A Motor on the simulator; what it printed while connecting is in self.connect_report."""
        self.connect_report, motor = printed(kvtrn5.Motor, self.sim.port, mnum, types, settle_wait=0)
        return motor

    def new_commands(self, call, *args, **kwargs):
        """The commands `call` sent, with its result."""
        before = len(self.sim.commands)
        result = call(*args, **kwargs)
        return self.sim.commands[before:], result
