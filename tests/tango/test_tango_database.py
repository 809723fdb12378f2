"""kvtrn5-tango through Tango's database, as a facility runs it: a private
database (scripts/tango-db.sh) on loopback, the server registered with its
properties by Tango's own tools, started by its instance name alone and
driven by device name through TANGO_HOST."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import tango

from tango_fixture import SERVER, TangoTest, listening_addresses, read_line, stop, wait_until

TANGO_DB = os.path.join(os.environ["KVTRN5_SCRIPTS"], "tango-db.sh")
STARTER = "/usr/lib/tango/Starter"

# A Taurus form of the attributes given: each row's label and unit, as JSON.
TAURUS_FORM = """
import json, sys, time
from taurus.qt.qtgui.application import TaurusApplication
from taurus.qt.qtgui.panel import TaurusForm
app = TaurusApplication(sys.argv[:1], cmd_line_parser=None)
form = TaurusForm()
form.setModel(sys.argv[1:])
deadline = time.monotonic() + 30
def shown():
    return [[item.labelWidget().text(), item.unitsWidget().text()] for item in form.getItems()]
while time.monotonic() < deadline and not all(unit for _, unit in shown()):
    app.processEvents()
    time.sleep(0.05)
print(json.dumps(shown()))
"""


def end_process(pid):
    """Ends a server Starter started (not this test's child), if it still runs."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30, what=f"process {pid} ending")


class WithDatabase(TangoTest):
    """One database for the tests of the class; each test registers a server
    instance and devices of its own."""

    @classmethod
    def setUpClass(cls):
        cls.db_folder = tempfile.TemporaryDirectory()
        folder = os.path.join(cls.db_folder.name, "db")
        started = subprocess.run([TANGO_DB, "start", folder], env=dict(os.environ, TANGO_DB_PORT="0"),
                                 capture_output=True, text=True, timeout=300)
        if started.returncode != 0:
            cls.db_folder.cleanup()
            raise AssertionError(f"tango-db.sh start failed: {started.stderr}")
        cls.addClassCleanup(cls.db_folder.cleanup)
        cls.addClassCleanup(subprocess.run, [TANGO_DB, "stop", folder], capture_output=True, timeout=120)
        cls.tango_host = re.search(r"TANGO_HOST=(127\.0\.0\.1:\d+)", started.stdout).group(1)
        cls.environment = dict(os.environ, TANGO_HOST=cls.tango_host)

    def setUp(self):
        super().setUp()
        self.instance = self.id().rsplit(".", 1)[-1][5:25]
        family = self.instance.replace("_", "-")
        self.controller = f"test/{family}/ctrl"
        self.motors = [f"test/{family}/m{channel}" for channel in (1, 2, 3)]

    def admin(self, *args):
        """tango_admin, as the README registers a server with it."""
        done = subprocess.run(["tango_admin", *args], env=self.environment, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def register(self, port):
        server = "kvtrn5-tango/" + self.instance
        self.admin("--add-server", server, "Kvtrn5Controller", self.controller)
        self.admin("--add-server", server, "Kvtrn5Motor", ",".join(self.motors))
        self.admin("--add-property", self.controller, "Port", port)
        self.admin("--add-property", self.controller, "Types", "TS-HLQ,RBX-ONK,TS-HLQ")
        for channel, motor in enumerate(self.motors, start=1):
            self.admin("--add-property", motor, "Controller", self.controller)
            self.admin("--add-property", motor, "Channel", str(channel))

    def server_command(self):
        # Tango's network is the facility's; here it is this machine's loopback.
        return [SERVER, "--no-journal", self.instance, "-ORBendPoint", "giop:tcp:127.0.0.1:"]

    def start_server(self):
        server = self.start(self.server_command(), env=self.environment)
        read_line(server, r"kvtrn5-tango: serving")
        return server

    def device(self, name):
        device = tango.DeviceProxy(f"tango://{self.tango_host}/{name}")
        wait_until(lambda: self.pings(device), what=f"{name} answering")
        return device

    def test_registered_started_by_name_and_found_again_after_a_restart(self):
        port = self.start_simulator()
        self.register(port)
        server = self.start_server()
        self.assertTrue(all(address == "127.0.0.1" for address in listening_addresses(server.pid)),
                        listening_addresses(server.pid))

        ctrl, m2 = self.device(self.controller), self.device(self.motors[1])
        self.assertEqual(ctrl.read_attribute("Port").value, port)
        self.assertEqual(m2.read_attribute("UnitType").value, "RBX-ONK")
        # It connects by itself.
        self.wait_state(ctrl, tango.DevState.ON)
        # What Jive shows of the classes.
        description = self.database().get_class_property("Kvtrn5Motor", ["Description"])["Description"]
        self.assertIn("One channel of a KV-TRN5 controller", " ".join(description))
        m2.write_attribute("Position", 30.0)
        self.wait_state(m2, tango.DevState.ON)
        self.assertEqual(m2.read_attribute("Steps").value, 2012)

        # Stopping stores the positions; the devices are where they were.
        stop(server)
        self.assertEqual(server.returncode, 0)
        self.assertEqual(self.stored(), [0, 2012, 0])
        self.start_server()
        ctrl, m2 = self.device(self.controller), self.device(self.motors[1])
        self.wait_state(ctrl, tango.DevState.ON)
        self.assertAlmostEqual(m2.read_attribute("Position").value, 30.0, delta=0.02)
        self.assertEqual(m2.read_attribute("Steps").value, 2012)

    def database(self):
        host, port = self.tango_host.split(":")
        return tango.Database(host, int(port))

    def test_limits_set_in_the_database_guard_the_motor(self):
        self.register(self.start_simulator())
        self.database().put_device_attribute_property(self.motors[0], {"Position": {"min_value": ["-10"],
                                                                                    "max_value": ["30"]}})
        self.start_server()
        ctrl, m1 = self.device(self.controller), self.device(self.motors[0])
        self.wait_state(ctrl, tango.DevState.ON)
        self.assertRefused("KVTRN5_OutOfRange", lambda: m1.MoveRelative(31.0), "lies outside its limits")
        # Changed at run time, they are kept in the database.
        config = m1.get_attribute_config("Position")
        config.max_value = "40"
        m1.set_attribute_config(config)
        m1.MoveRelative(31.0)
        self.wait_state(m1, tango.DevState.ON)
        stored = self.database().get_device_attribute_property(self.motors[0], ["Position"])["Position"]
        self.assertEqual(list(stored["max_value"]), ["40"])
        # The zero moves: so do the limits, in the database too.
        ctrl.ClearPositions()
        wait_until(lambda: m1.get_attribute_config("Position").max_value != "40", what="the limits moved")
        stored = self.database().get_device_attribute_property(self.motors[0], ["Position"])["Position"]
        self.assertAlmostEqual(float(stored["min_value"][0]), -10.0 - 31.0, delta=0.01)
        self.assertAlmostEqual(float(stored["max_value"][0]), 40.0 - 31.0, delta=0.01)

    def test_a_second_database_on_the_same_port_is_refused_naming_the_first(self):
        folder = os.path.join(self.db_folder.name, "second")
        port = self.tango_host.split(":")[1]
        started = subprocess.run([TANGO_DB, "start", folder], env=dict(os.environ, TANGO_DB_PORT=port),
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(started.returncode, 1, started.stdout + started.stderr)
        self.assertIn(f"port {port} is taken by DataBaseds (process", started.stderr)
        self.assertEqual(started.stdout, "")

    def test_tangos_starter_starts_and_stops_it_on_the_address_it_is_given(self):
        port = self.start_simulator()
        self.register(port)
        database = self.database()
        server = "kvtrn5-tango/" + self.instance
        host = socket.gethostname().split(".")[0]
        info = tango.DbServerInfo()
        info.name, info.host, info.mode, info.level = server, host, 1, 0
        database.put_server_info(info)
        self.admin("--add-server", f"Starter/{host}", "Starter", f"tango/admin/{host}")
        self.admin("--add-property", f"tango/admin/{host}", "StartDsPath", os.path.dirname(SERVER))
        self.admin("--add-property", f"tango/admin/{host}", "LogFileHome", self.folder)
        # Starter's environment reaches the servers it starts: omniORB takes
        # the address to serve on from ORBendPoint there.
        self.start([STARTER, host], env=dict(self.environment, ORBendPoint="giop:tcp:127.0.0.1:"))
        starter = self.device(f"tango/admin/{host}")

        starter.DevStart(server)
        ctrl = self.device(self.controller)
        self.wait_state(ctrl, tango.DevState.ON)
        pid = database.get_device_info(f"dserver/{server}").pid
        self.addCleanup(end_process, pid)
        self.assertTrue(listening_addresses(pid))
        self.assertTrue(all(address == "127.0.0.1" for address in listening_addresses(pid)),
                        listening_addresses(pid))
        m1 = self.device(self.motors[0])
        m1.MoveRelative(30.0)
        self.wait_state(m1, tango.DevState.ON)

        # Starter learns of a server on its host from its first start.
        starter.UpdateServersInfo()
        wait_until(lambda: server in starter.DevGetRunningServers(True), what="Starter seeing the server run")
        starter.DevStop(server)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30, what="the server stopped")
        self.assertEqual(self.stored(), [3148, 0, 0])

    def test_a_taurus_form_of_two_motors_shows_whose_position_each_is(self):
        self.register(self.start_simulator())
        self.start_server()
        self.wait_state(self.device(self.controller), tango.DevState.ON)
        form = subprocess.run([sys.executable, "-c", TAURUS_FORM, f"{self.motors[0]}/Position",
                               f"{self.motors[1]}/Position"],
                              env=dict(self.environment, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.folder),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(form.returncode, 0, form.stderr)
        self.assertEqual(json.loads(form.stdout.splitlines()[-1]),
                         [["Motor 1 position", "deg"], ["Motor 2 position", "deg"]])

    def test_a_motor_of_another_controller_stops_the_server_with_the_reason(self):
        self.register(self.start_simulator())
        self.admin("--add-property", self.motors[2], "Controller", "test/kvtrn5/other")
        server = self.start(self.server_command(), env=self.environment, stderr=subprocess.STDOUT)
        output, _ = server.communicate(timeout=60)
        self.assertNotEqual(server.returncode, 0)
        self.assertIn("KVTRN5_NotConfigured", output)
        self.assertIn("test/kvtrn5/other is not served here", output)


if __name__ == "__main__":
    unittest.main()
