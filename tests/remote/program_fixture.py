"""The programs a lab script talks to, started as processes for a test: the
simulated controller, and a program serving remote clients beside it."""
import os
import subprocess
import sys
import unittest

import pyvisa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_waits import read_line, wait_until as wait_for  # noqa: E402,F401  (the tests use both)

SIM = os.environ["KVTRN5_SIM"]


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
