"""The programs a lab script talks to, started as processes for a test: the
simulated controller, and a program serving remote clients beside it."""
import os
import re
import subprocess
import time
import unittest

import pyvisa

SIM = os.environ["KVTRN5_SIM"]


def read_line(process, pattern, timeout=20.0):
    """The match of the first line of `process`'s output that matches `pattern`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        found = re.search(pattern, line)
        if found:
            return found
    raise AssertionError(f"no line matching {pattern!r}")


def wait_for(condition, timeout=20.0, what="the condition"):
    """Polls `condition` until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up after {timeout} s waiting for {what}")
        time.sleep(0.05)


def stop(process):
    if process.poll() is None:
        process.terminate()
        process.wait(timeout=20)
    for pipe in (process.stdout, process.stderr):
        if pipe:
            pipe.close()


class ProgramTest(unittest.TestCase):
    """Starts processes that end with the test, and opens a VISA session to a server."""

    def start(self, command, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        process = subprocess.Popen(command, text=True, **kwargs)
        self.addCleanup(stop, process)
        return process

    def start_simulator(self, *options, speedup=200):
        """The simulated controller; its serial port's path."""
        self.sim = self.start([SIM, "--speedup", str(speedup), "--baud", "9600", *options])
        return self.sim.stdout.readline().strip()

    def open_visa(self, tcp_port):
        """A PyVISA session on the raw-socket resource, newline-terminated."""
        manager = pyvisa.ResourceManager("@py")
        self.addCleanup(manager.close)
        instrument = manager.open_resource(f"TCPIP::127.0.0.1::{tcp_port}::SOCKET",
                                           read_termination="\n", write_termination="\n", timeout=20000)
        self.addCleanup(instrument.close)
        return instrument
