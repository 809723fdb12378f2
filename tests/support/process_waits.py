"""Waiting on the programs a Python test or benchmark starts as processes:
a free loopback port, a condition polled with a deadline, a line of output."""
import re
import socket
import time


def free_port():
    """A TCP port on loopback that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=20.0, what="the condition"):
    """Polls `condition` until it holds and returns its value; fails (AssertionError)
    after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"{what} did not come within {timeout} s")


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
