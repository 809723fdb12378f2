"""The programs a Tango test talks to, started as processes: the simulated
controller and kvtrn5-tango serving it, without a database (-nodb) or through
one. Clients are PyTango's DeviceProxy, as a facility's scripts use them."""
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import tango

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_waits import free_port, read_line, wait_until  # noqa: E402,F401  (the tests use them)

SIM = os.environ["KVTRN5_SIM"]
SERVER = os.environ["KVTRN5_TANGO"]

CONTROLLER = "test/kvtrn5/ctrl"
MOTORS = ["test/kvtrn5/m1", "test/kvtrn5/m2", "test/kvtrn5/m3"]


def listening_addresses(pid):
    """The local addresses the process listens on, for TCP: ["127.0.0.1", ...]."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    addresses = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in inodes:  # LISTEN
                    addresses.append(ip_text(local.split(":")[0], width))
    return addresses


def ip_text(hex_address, width):
    raw = bytes.fromhex(hex_address)
    # /proc writes each 32-bit word in the machine's order.
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, words)


def file_database(path, server, classes, properties=None, attribute_properties=None):
    """Writes Tango's file database (-file=PATH) for `server` ("kvtrn5-tango/lab1"):
    `classes` maps a class to its device names; `properties` a device to
    {property: value or [values]}; `attribute_properties` (device, attribute)
    to {property: value}."""
    lines = []
    for device_class, names in classes.items():
        lines.append(f"{server}/DEVICE/{device_class}: " + ", ".join(f'"{name}"' for name in names))
    for device, values in (properties or {}).items():
        for name, value in values.items():
            listed = value if isinstance(value, list) else [value]
            lines.append(f"{device}->{name}: " + ", ".join(f'"{item}"' for item in listed))
    for (device, attribute), values in (attribute_properties or {}).items():
        for name, value in values.items():
            lines.append(f"{device}/{attribute}->{name}: {value}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def stop(process, timeout=30):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=timeout)
    if process.stdout:
        process.stdout.close()


class Events:
    """Change events of one subscription, collected by PyTango's thread."""

    def __init__(self, proxy, attribute):
        self.proxy = proxy
        self.received = queue.Queue()
        self.id = proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self.push)

    def push(self, event):
        if event.err:
            self.received.put(("error", event.errors[0].reason))
        else:
            self.received.put((event.attr_value.value, event.attr_value.quality))

    def next(self, timeout=20.0):
        return self.received.get(timeout=timeout)

    def until(self, predicate, timeout=20.0):
        """The events up to and with the first one `predicate` accepts. A
        subscriber may be sent the same value twice in a row (Tango does so
        with the first event after a subscription): repeats are left out."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            event = self.received.get(timeout=max(0.01, deadline - time.monotonic()))
            if not seen or event != seen[-1]:
                seen.append(event)
            if predicate(event):
                return seen

    def close(self):
        self.proxy.unsubscribe_event(self.id)


class TangoTest(unittest.TestCase):
    """Starts the simulator and kvtrn5-tango, and ends them with the test."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.eeprom = os.path.join(self.folder, "eeprom")
        self.transcript = os.path.join(self.folder, "transcript")

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **kwargs)
        self.addCleanup(stop, process)
        return process

    def start_simulator(self, *options, speedup=20):
        """The simulated controller at 9600 baud; its serial port's path."""
        sim = self.start([SIM, "--speedup", str(speedup), "--baud", "9600", "--eeprom", self.eeprom,
                          "--transcript", self.transcript, *options])
        return sim.stdout.readline().strip()

    def start_server_nodb(self, port, *options, types="TS-HLQ,RBX-ONK,TS-HLQ", stderr=None):
        """kvtrn5-tango without a database, its devices named on the command
        line; proxies to its controller and motors."""
        self.orb_port = free_port()
        devices = f"Kvtrn5Controller::{CONTROLLER}," + ",".join(f"Kvtrn5Motor::{m}" for m in MOTORS)
        self.server = self.start([SERVER, "--port", port, "--types", types, "--no-journal", *options,
                                  "test", "-nodb", "-dlist", devices,
                                  "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.orb_port}"], stderr=stderr)
        self.read_until_serving()
        self.ctrl = self.proxy(CONTROLLER)
        self.motors = [self.proxy(name) for name in MOTORS]
        return self.ctrl, self.motors

    def start_server_file(self, instance, database, *options, stderr=None):
        """kvtrn5-tango with Tango's file database `database`; its process."""
        self.orb_port = free_port()
        self.server = self.start([SERVER, "--no-journal", *options, instance, f"-file={database}",
                                  "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.orb_port}"], stderr=stderr)
        self.read_until_serving()
        return self.server

    def read_until_serving(self):
        """The server's lines up to the one that says what it serves, kept in
        self.start_lines."""
        self.start_lines = []
        while True:
            line = self.server.stdout.readline()
            if not line:
                raise AssertionError("the server ended before serving:\n" + "".join(self.start_lines))
            self.start_lines.append(line)
            if "kvtrn5-tango: serving" in line:
                return

    def proxy(self, name):
        device = tango.DeviceProxy(f"tango://127.0.0.1:{self.orb_port}/{name}#dbase=no")
        wait_until(lambda: self.pings(device), what=f"{name} answering")
        return device

    @staticmethod
    def pings(device):
        try:
            device.ping()
            return True
        except tango.DevFailed:
            return False

    def connect(self, ctrl=None):
        ctrl = ctrl or self.ctrl
        ctrl.Connect()
        wait_until(lambda: ctrl.state() == tango.DevState.ON, what="State ON after Connect")

    def wait_state(self, device, state, timeout=20.0):
        wait_until(lambda: device.state() == state, timeout, what=f"State {state} of {device.dev_name()}")

    def sent(self):
        """The commands the simulator has received, in order."""
        if not os.path.exists(self.transcript):
            return []
        with open(self.transcript) as f:
            return [line.split(None, 2)[2] for line in f if line.split(None, 2)[1:2] == ["<"]]

    def stored(self):
        with open(self.eeprom) as f:
            return [int(x) for x in f.read().split()]

    def assertRefused(self, reason, action, description=None):
        """`action` raises DevFailed with `reason`; the description is returned."""
        with self.assertRaises(tango.DevFailed) as caught:
            action()
        error = caught.exception.args[0]
        self.assertEqual(error.reason, reason, error.desc)
        if description is not None:
            self.assertIn(description, error.desc)
        return error.desc
