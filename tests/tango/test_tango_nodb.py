"""kvtrn5-tango without a database, driven by a real Tango client (PyTango)
against the simulated controller, as a facility's scan script would drive it."""
import json
import math
import os
import signal
import subprocess
import tempfile
import unittest

import tango

from tango_fixture import SERVER, Events, TangoTest, wait_until

ON, OFF, INIT, MOVING, FAULT = (tango.DevState.ON, tango.DevState.OFF, tango.DevState.INIT,
                                tango.DevState.MOVING, tango.DevState.FAULT)
VALID, CHANGING, INVALID = (tango.AttrQuality.ATTR_VALID, tango.AttrQuality.ATTR_CHANGING,
                            tango.AttrQuality.ATTR_INVALID)
FAST = 0  # SpeedLevel's labels: Fast, Median, Slow


class NoDatabase(TangoTest):
    def setUp(self):
        super().setUp()
        self.ctrl, self.motors = self.start_server_nodb(self.start_simulator())

    def test_a_whole_session(self):
        ctrl, (m1, m2, m3) = self.ctrl, self.motors
        self.assertEqual(ctrl.state(), OFF)
        self.assertEqual(m1.state(), OFF)
        self.assertEqual(ctrl.read_attribute("Port").value, self.sim_port())
        self.assertEqual([m.read_attribute("UnitType").value for m in self.motors], ["TS-HLQ", "RBX-ONK", "TS-HLQ"])
        self.assertEqual(m1.read_attribute("Position").quality, INVALID)

        # Connect returns at once; the controller greets after 3 s.
        ctrl.Connect()
        self.assertEqual(ctrl.state(), INIT)
        self.wait_state(ctrl, ON)
        self.assertEqual(ctrl.status(), "Device Connected!")
        self.assertEqual(m1.state(), ON)

        # Writing Position is an absolute move; it returns as it starts.
        m1.write_attribute("Position", 30.0)
        self.assertEqual(m1.state(), MOVING)
        self.assertEqual(ctrl.state(), MOVING)
        self.assertEqual(m1.read_attribute("Position").quality, CHANGING)
        self.wait_state(m1, ON)
        self.assertEqual(m1.read_attribute("Steps").value, 3148)
        position = m1.read_attribute("Position")
        self.assertAlmostEqual(position.value, 30.0, delta=0.01)
        self.assertEqual(position.quality, VALID)
        self.assertEqual(ctrl.state(), ON)

        # A relative move on an RBX-ONK unit, and Reset back by the angle stored.
        m2.MoveRelative(30.0)
        self.wait_state(m2, ON)
        self.assertEqual(m2.read_attribute("Steps").value, 2012)
        m2.Reset()
        self.wait_state(m2, ON)
        self.assertEqual(m2.read_attribute("Steps").value, 0)

        # A jog runs until Stop.
        m3.JogForward()
        self.assertEqual(m3.state(), MOVING)
        m3.Stop()
        self.assertEqual(m3.state(), ON)
        self.assertGreater(m3.read_attribute("Steps").value, 0)
        m3.JogBackward()
        m3.Stop()
        self.assertEqual(m3.state(), ON)

        ctrl.write_attribute("SpeedLevel", FAST)
        self.assertEqual(ctrl.read_attribute("SpeedLevel").value, FAST)
        self.assertEqual(ctrl.read_attribute("PulseDuration").value, 80)

        ctrl.SavePositions()
        steps = [m.read_attribute("Steps").value for m in self.motors]
        self.assertEqual(self.stored(), steps)
        ctrl.ClearPositions()
        self.assertEqual([m.read_attribute("Steps").value for m in self.motors], [0, 0, 0])
        self.assertEqual(m1.read_attribute("Position").value, 0.0)

        ctrl.Disconnect()
        self.assertEqual(ctrl.state(), OFF)
        self.assertEqual(self.stored(), [0, 0, 0])
        self.assertEqual(m1.read_attribute("Position").quality, INVALID)

    def test_events_follow_a_whole_move_without_polling(self):
        self.connect()
        m1 = self.motors[0]
        state, position = Events(m1, "State"), Events(m1, "Position")
        self.addCleanup(state.close)
        self.addCleanup(position.close)
        controller_state = Events(self.ctrl, "State")
        self.addCleanup(controller_state.close)
        # A subscription starts with the value as it is.
        self.assertEqual(state.next(), (ON, VALID))
        self.assertEqual(position.next(), (0.0, VALID))
        self.assertEqual(controller_state.next()[0], ON)

        m1.write_attribute("Position", 45.0)
        states = [value for value, _ in state.until(lambda e: e[0] == ON)]
        self.assertEqual(states[0], MOVING)
        self.assertEqual(states[-1], ON)
        moves = position.until(lambda e: e[1] == VALID)
        self.assertEqual(moves[0], (0.0, CHANGING))
        self.assertAlmostEqual(moves[-1][0], 45.0, delta=0.01)
        self.assertEqual([value for value, _ in controller_state.until(lambda e: e[0] == ON)], [MOVING, ON])

    def test_refusals_send_nothing_to_the_controller(self):
        ctrl, (m1, m2, m3) = self.ctrl, self.motors
        nan = float("nan")

        def refused(reason, action, description=None):
            before = len(self.sent())
            text = self.assertRefused(reason, action, description)
            self.assertEqual(len(self.sent()), before, f"{reason}: sent {self.sent()[before:]}")
            return text

        refused("KVTRN5_NotConnected", lambda: m1.write_attribute("Position", 10.0), "No Device Connect!")
        refused("KVTRN5_NotConnected", lambda: m2.MoveRelative(10.0), "No Device Connect!")
        refused("KVTRN5_NotConnected", ctrl.SavePositions, "No Device Connect!")
        self.connect()

        for degrees in [720.5, -721.0, math.inf]:
            with self.subTest(move=degrees):
                refused("KVTRN5_OutOfRange" if math.isfinite(degrees) else "KVTRN5_NotANumber",
                        lambda: m1.MoveRelative(degrees))
        refused("KVTRN5_OutOfRange", lambda: m1.write_attribute("Position", 1000.0), "Range is From -720 to 720!")
        refused("KVTRN5_NotANumber", lambda: m1.MoveRelative(nan), "Please input digital!")
        # Tango itself takes no NaN for a number attribute.
        refused("API_WAttrOutsideLimit", lambda: m1.write_attribute("Position", nan))
        refused("API_WAttrOutsideLimit", lambda: ctrl.write_attribute("SpeedLevel", 7))

        # While a channel jogs, the others are interlocked, as the window's buttons are.
        m1.JogForward()
        self.assertIn("Motor 1", refused("KVTRN5_Interlocked", lambda: m2.write_attribute("Position", 10.0)))
        refused("KVTRN5_Interlocked", m3.JogBackward)
        refused("KVTRN5_Interlocked", m2.Reset)
        m1.Stop()

        # The controller cannot stop a positioning move.
        m2.MoveRelative(700.0)
        refused("KVTRN5_Interlocked", m2.Stop, "cannot stop a positioning move")
        refused("KVTRN5_Interlocked", m1.Stop, "cannot stop a positioning move")
        refused("KVTRN5_Interlocked", lambda: m1.MoveRelative(1.0))
        self.wait_state(m2, ON)
        self.assertEqual(self.ctrl.state(), ON)

    def test_a_hung_up_line_is_a_fault_and_connect_works_again(self):
        ctrl, m1 = self.ctrl, self.motors[0]
        self.connect()
        self.unplug()
        self.wait_state(ctrl, FAULT)
        self.assertEqual(m1.state(), FAULT)
        self.assertIn("positions not stored in EEPROM", ctrl.status())
        self.assertIn("Communication Error", m1.status())
        self.assertRefused("KVTRN5_NotConnected", lambda: m1.MoveRelative(5.0))

        self.plug_in_another()
        self.connect()
        m1.MoveRelative(30.0)
        self.wait_state(m1, ON)
        self.assertEqual(m1.read_attribute("Steps").value, 3148)

    def test_sigterm_lets_the_move_end_and_stores_the_positions(self):
        self.connect()
        self.motors[0].MoveRelative(-30.0)
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=30), 0)
        self.assertEqual(self.stored(), [-3148, 0, 0])

    # The serial port is a link the test points at one simulator or another,
    # as an adapter is unplugged and another plugged in under the same name.
    def start_simulator(self, *options, speedup=5):
        self.link = os.path.join(self.folder, "ttyKV")
        self.sim = self.start_sim_process(speedup, *options)
        os.symlink(self.sim_pty, self.link)
        return self.link

    def start_sim_process(self, speedup, *options):
        sim = self.start([os.environ["KVTRN5_SIM"], "--speedup", str(speedup), "--baud", "9600",
                          "--eeprom", self.eeprom, "--transcript", self.transcript, *options])
        self.sim_pty = sim.stdout.readline().strip()
        return sim

    def sim_port(self):
        return self.link

    def unplug(self):
        self.sim.kill()
        self.sim.wait()

    def plug_in_another(self):
        self.transcript = os.path.join(self.folder, "transcript2")
        self.sim = self.start_sim_process(20)
        os.remove(self.link)
        os.symlink(self.sim_pty, self.link)


class SoftLimits(TangoTest):
    """Limits kept in the settings file (set in the window, say) guard the
    Tango clients' moves too."""

    def setUp(self):
        super().setUp()
        port = self.start_simulator()
        settings = os.path.join(self.folder, "settings.json")
        key = port.lstrip("/").replace("/", "_")
        with open(settings, "w") as f:
            json.dump({"limits": {key: {"motor1": {"low": -10.0, "high": 30.0, "enabled": True}}}}, f)
        self.ctrl, self.motors = self.start_server_nodb(port, "--settings", settings)
        self.connect()

    def test_a_move_beyond_a_limit_and_a_jog_are_refused_and_nothing_is_sent(self):
        m1 = self.motors[0]
        before = self.sent()
        self.assertRefused("KVTRN5_OutOfRange", lambda: m1.write_attribute("Position", 45.0),
                           "Motor 1: 45.000 degrees lies outside its limits (-10.000 to 30.000 degrees)")
        self.assertRefused("KVTRN5_OutOfRange", lambda: m1.MoveRelative(-10.5), "lies outside its limits")
        self.assertRefused("KVTRN5_Refused", m1.JogForward, "Motor 1 has limits set")
        self.assertEqual(self.sent(), before)
        self.assertEqual(m1.state(), ON)

    def test_a_move_to_the_limit_itself_is_made(self):
        m1 = self.motors[0]
        m1.write_attribute("Position", 30.0)
        self.wait_state(m1, ON)
        self.assertAlmostEqual(m1.read_attribute("Position").value, 30.0, delta=0.01)


class SettingsPathRefused(unittest.TestCase):
    """A settings path that cannot hold settings ends the server before Tango
    starts, in one line and with status 2; a FIFO never holds it up."""

    def test_a_fifo_a_folder_and_a_device(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo, subfolder = os.path.join(folder, "fifo"), os.path.join(folder, "folder")
            os.mkfifo(fifo)
            os.mkdir(subfolder)
            for path, said in [(fifo, "a FIFO"), (subfolder, "a folder"), ("/dev/null", "a device")]:
                with self.subTest(path=path):
                    ended = subprocess.run([SERVER, "--port", "/dev/ttyUSB97", "--settings", path, "test", "-nodb",
                                            "-dlist", "Kvtrn5Controller::test/kvtrn5/refused"],
                                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                    self.assertEqual(ended.returncode, 2, ended.stderr)
                    self.assertEqual(ended.stderr.splitlines(),
                                     [f"kvtrn5-tango: {path} is {said}, not a regular file; "
                                      "the settings are kept only in a regular file"])


if __name__ == "__main__":
    unittest.main()
