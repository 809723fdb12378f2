"""How kvtrn5-tango is set up in Tango's file database: the devices describe
themselves as Tango's tools show them, AutoConnect, a port that cannot be
opened at start, and the set-ups that stop the server with a reason."""
import os
import subprocess
import unittest

import tango

from tango_fixture import SERVER, SIM, TangoTest, file_database, free_port, wait_until

ON, OFF, INIT, FAULT = tango.DevState.ON, tango.DevState.OFF, tango.DevState.INIT, tango.DevState.FAULT
CONTROLLER = "test/setup/ctrl"
MOTORS = [f"test/setup/m{channel}" for channel in (1, 2, 3)]
SERVER_NAME = "kvtrn5-tango/setup"


class Setup(TangoTest):
    def database(self, port, controller_properties=None, motor_properties=None, controllers=None, name="devices"):
        """A file database of one controller on `port` and its three motors."""
        path = os.path.join(self.folder, name + ".db")
        properties = {CONTROLLER: {"Port": port, **(controller_properties or {})}}
        for name in MOTORS:
            properties[name] = dict(motor_properties.get(name, {})) if motor_properties else {}
        file_database(path, SERVER_NAME,
                      {"Kvtrn5Controller": controllers or [CONTROLLER], "Kvtrn5Motor": MOTORS}, properties)
        return path

    def start_devices(self, database):
        self.start_server_file("setup", database)
        return self.proxy(CONTROLLER), [self.proxy(name) for name in MOTORS]

    def refused_at_start(self, *arguments):
        """The server's output and exit status when it will not start."""
        done = subprocess.run([SERVER, "--no-journal", *arguments, "-ORBendPoint", f"giop:tcp:127.0.0.1:{free_port()}"],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_devices_describe_themselves(self):
        ctrl, (m1, m2, _) = self.start_devices(self.database(self.start_simulator()))
        self.assertIn("KV-TRN5 stepper-motor controller", ctrl.description())
        self.assertIn("One channel of a KV-TRN5 controller", m1.description())
        self.assertEqual(ctrl.info().doc_url.split()[-1], "file:///usr/share/doc/kvtrn5/docs/tango.md")
        for device in (ctrl, m1):
            for command in device.command_list_query():
                with self.subTest(device=device.dev_name(), command=command.cmd_name):
                    self.assertNotIn("Uninitialised", command.in_type_desc + command.out_type_desc)

        position, steps = m2.get_attribute_config("Position"), m2.get_attribute_config("Steps")
        self.assertEqual(position.label, "Motor 2 position")
        self.assertEqual(m1.get_attribute_config("Position").label, "Motor 1 position")
        self.assertEqual((position.unit, position.display_unit, position.format), ("deg", "deg", "%.3f"))
        # Degrees are no SI unit: no standard unit.
        self.assertEqual(position.standard_unit, "No standard unit")
        self.assertEqual((steps.label, steps.unit), ("Motor 2 steps", "steps"))
        self.assertNotEqual(ctrl.get_attribute_config("SpeedLevel").label, "SpeedLevel")

        admin = self.proxy(f"dserver/{SERVER_NAME}")
        wizard = admin.QueryWizardDevProperty("Kvtrn5Controller")
        described = dict(zip(wizard[0::3], zip(wizard[1::3], wizard[2::3])))
        self.assertEqual(sorted(described), ["AutoConnect", "Port", "Types"])
        self.assertEqual(described["AutoConnect"][1], "true")
        self.assertIn("1 s to 30 s", described["AutoConnect"][0])
        self.assertEqual(admin.QueryWizardDevProperty("Kvtrn5Motor")[0::3], ["Controller", "Channel"])
        self.assertIn("AutoConnect", admin.QueryWizardClassProperty("Kvtrn5Controller"))

    def test_autoconnect_false_waits_for_connect(self):
        ctrl, _ = self.start_devices(self.database(self.start_simulator(), {"AutoConnect": "false"}))
        self.assertEqual(ctrl.state(), OFF)
        self.assertEqual(self.sent(), [])
        self.connect(ctrl)

    def test_a_port_that_cannot_be_opened_is_a_fault_and_tried_again(self):
        link = os.path.join(self.folder, "ttyLate")
        ctrl, (m1, _, _) = self.start_devices(self.database(link))
        self.wait_state(ctrl, FAULT)
        self.assertEqual(m1.state(), FAULT)
        wait_until(lambda: "Connecting to " + link + " failed" in ctrl.status(), what="the attempts in Status")
        self.assertIn("trying again at", ctrl.status())
        # The adapter is plugged in.
        os.symlink(self.start_simulator(), link)
        self.wait_state(ctrl, ON, timeout=60)

        # Disconnect stops trying; during the greeting it waits for its end.
        ctrl.Disconnect()
        self.assertEqual(ctrl.state(), OFF)
        ctrl.Connect()
        self.assertEqual(ctrl.state(), INIT)
        ctrl.Disconnect()
        wait_until(lambda: ctrl.status() == "Device Disconnect!", what="disconnected after the greeting")
        self.assertEqual(ctrl.state(), OFF)

    def test_set_ups_that_cannot_be_told_stop_the_server_with_the_reason(self):
        port = self.start_simulator()
        second = os.path.join(self.folder, "second.db")
        file_database(second, SERVER_NAME, {"Kvtrn5Controller": [CONTROLLER, "test/other/ctrl"]},
                      {CONTROLLER: {"Port": port}, "test/other/ctrl": {"Port": port}})
        nodb = f"Kvtrn5Controller::{CONTROLLER},Kvtrn5Controller::test/other/ctrl"
        cases = [
            ("two motors on one channel",
             ["setup", "-file=" + self.database(port, motor_properties={MOTORS[0]: {"Channel": "2"}}, name="twice")],
             "test/setup/m2 and test/setup/m1 both drive channel 2"),
            ("a channel that is not one", ["setup", "-file=" + self.database(port, motor_properties={
                MOTORS[2]: {"Channel": "third"}}, name="third")], "property Channel is 'third', not a whole number"),
            ("two controllers on one port", ["setup", "-file=" + second], "both name the port"),
            ("two controllers without a database", ["--port", port, "setup", "-nodb", "-dlist", nodb],
             "without a database a server serves one controller"),
        ]
        for name, arguments, says in cases:
            with self.subTest(name):
                status, output = self.refused_at_start(*arguments)
                self.assertEqual(status, 1, output)
                self.assertIn("KVTRN5_NotConfigured", output)
                self.assertIn(says, output)
                # Refused before any port is opened.
                self.assertNotIn("Connecting", output)


if __name__ == "__main__":
    unittest.main()
