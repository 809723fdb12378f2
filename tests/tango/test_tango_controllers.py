"""One kvtrn5-tango serving two simulated controllers, as a facility runs it:
the devices and their properties in Tango's file database (-file), each
controller on its own line, connected by the server itself, driven by a
PyTango client."""
import os
import queue
import sys
import threading
import time
import unittest

import tango

from tango_fixture import SIM, TangoTest, file_database, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from line_tap import LineTap  # noqa: E402

ON, OFF, INIT, MOVING, FAULT = (tango.DevState.ON, tango.DevState.OFF, tango.DevState.INIT,
                                tango.DevState.MOVING, tango.DevState.FAULT)
NAMES = ("a", "b")
TYPES = {"a": ["TS-HLQ", "TS-HLQ", "TS-HLQ"], "b": ["RBX-ONK", "TS-HLQ", "TS-HLQ"]}


def controller(name):
    return f"test/{name}/ctrl"


def motor(name, channel):
    return f"test/{name}/m{channel}"


class StateTimes:
    """When each State event of a device came, by value."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.times = queue.Queue()
        self.id = proxy.subscribe_event("State", tango.EventType.CHANGE_EVENT, self.push)

    def push(self, event):
        if not event.err:
            self.times.put((event.attr_value.value, time.monotonic()))

    def first(self, state, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            value, when = self.times.get(timeout=max(0.01, deadline - time.monotonic()))
            if value == state:
                return when

    def close(self):
        self.proxy.unsubscribe_event(self.id)


class TwoControllers(TangoTest):
    """Controller a has soft limits -10 to 30 on channel 1, in the database;
    its line can be unplugged, or held back by a tap."""

    def setUp(self):
        super().setUp()
        self.sims, self.transcripts, self.links = {}, {}, {}
        for name in NAMES:
            self.links[name] = os.path.join(self.folder, f"tty-{name}")
            self.plug_in(name)
        self.tap = LineTap(self.links["a"])
        self.addCleanup(self.tap.close)
        database = os.path.join(self.folder, "devices.db")
        properties = {controller("a"): {"Port": self.tap.path},
                      controller("b"): {"Port": self.links["b"], "Types": TYPES["b"]}}
        for name in NAMES:
            for channel in (1, 2, 3):
                properties[motor(name, channel)] = {"Controller": controller(name)}
        file_database(database, "kvtrn5-tango/two",
                      {"Kvtrn5Controller": [controller(name) for name in NAMES],
                       "Kvtrn5Motor": [motor(name, channel) for name in NAMES for channel in (1, 2, 3)]},
                      properties,
                      {(motor("a", 1), "Position"): {"min_value": -10, "max_value": 30}})
        self.start_server_file("two", database)
        self.ctrl = {name: self.proxy(controller(name)) for name in NAMES}
        self.motors = {name: [self.proxy(motor(name, channel)) for channel in (1, 2, 3)] for name in NAMES}
        for name in NAMES:
            self.wait_state(self.ctrl[name], ON)

    def plug_in(self, name, speedup=5):
        """A simulated controller behind the link of controller `name`."""
        self.transcripts[name] = os.path.join(self.folder, f"transcript-{name}-{len(self.sims)}")
        sim = self.start([SIM, "--speedup", str(speedup), "--baud", "9600", "--transcript", self.transcripts[name]])
        self.sims[name] = sim
        port = sim.stdout.readline().strip()
        if os.path.lexists(self.links[name]):
            os.remove(self.links[name])
        os.symlink(port, self.links[name])

    def unplug(self, name):
        self.sims[name].kill()
        self.sims[name].wait()

    def sent_to(self, name):
        self.transcript = self.transcripts[name]
        return self.sent()

    def test_both_connect_at_start_and_move_at_the_same_time(self):
        a1, b1 = self.motors["a"][0], self.motors["b"][0]
        watched = [StateTimes(a1), StateTimes(b1)]
        for watch in watched:
            self.addCleanup(watch.close)
            watch.first(ON)
        a1.MoveRelative(25.0)
        b1.MoveRelative(200.0)
        started = [watch.first(MOVING) for watch in watched]
        ended = [watch.first(ON) for watch in watched]
        # Each move began before the other ended.
        self.assertLess(max(started), min(ended))
        self.assertAlmostEqual(a1.read_attribute("Position").value, 25.0, delta=0.01)
        self.assertAlmostEqual(b1.read_attribute("Position").value, 200.0, delta=0.02)
        self.assertEqual(b1.read_attribute("UnitType").value, "RBX-ONK")

    def test_limits_from_the_database_guard_their_channel_only_and_change_at_run_time(self):
        a1, b1 = self.motors["a"][0], self.motors["b"][0]
        config = a1.get_attribute_config("Position")
        self.assertEqual((config.min_value, config.max_value), ("-10", "30"))
        before = self.sent_to("a")
        self.assertRefused("KVTRN5_OutOfRange", lambda: a1.MoveRelative(40.0), "lies outside its limits")
        self.assertRefused("API_WAttrOutsideLimit", lambda: a1.write_attribute("Position", -20.0))
        self.assertEqual(self.sent_to("a"), before)
        b1.MoveRelative(40.0)
        self.wait_state(b1, ON)

        config.max_value = "50"
        a1.set_attribute_config(config)
        a1.MoveRelative(40.0)
        self.wait_state(a1, ON)
        self.assertAlmostEqual(a1.read_attribute("Position").value, 40.0, delta=0.01)

    def test_stop_never_fails_and_stop_all_stops_a_jog(self):
        ctrl, (a1, a2, a3) = self.ctrl["a"], self.motors["a"]
        a2.MoveRelative(300.0)
        ctrl.ClearPositions()  # waits behind the move; it would zero channel 2 too
        a2.Stop()
        self.assertIn("stops after the current move", a2.status())
        a1.Stop()  # nothing to stop
        self.wait_state(ctrl, ON)
        self.assertAlmostEqual(a2.read_attribute("Position").value, 300.0, delta=0.02,
                               msg="the move ended where it was going, and the waiting zeroing was dropped")

        for stop in (ctrl.StopAll, ctrl.Abort, a3.Abort, a3.Stop):
            a3.JogForward()
            self.assertEqual(a3.state(), MOVING)
            stop()
            self.assertEqual(a3.state(), ON)
        self.assertEqual(self.ctrl["b"].state(), ON)

    def test_a_lost_line_is_one_controllers_fault_and_it_comes_back_by_itself(self):
        b, b1 = self.ctrl["b"], self.motors["b"][0]
        a1 = self.motors["a"][0]
        self.unplug("b")
        self.wait_state(b, FAULT)
        wait_until(lambda: "trying again at" in b.status(), what="the next attempt in Status")
        self.assertIn("Connecting to " + self.links["b"] + " failed", b.status())
        self.assertEqual(b1.state(), FAULT)
        # The other controller goes on meanwhile.
        a1.MoveRelative(10.0)
        self.wait_state(a1, ON)
        self.plug_in("b")
        self.wait_state(b, ON, timeout=60)
        b1.MoveRelative(10.0)
        self.wait_state(b1, ON)

    def test_a_slow_line_never_holds_up_another_controller(self):
        a, b1 = self.ctrl["a"], self.motors["b"][0]
        watch = StateTimes(b1)
        self.addCleanup(watch.close)
        watch.first(ON)
        self.tap.hold()
        stuck = threading.Thread(target=a.SavePositions)
        stuck.start()
        self.addCleanup(stuck.join)
        wait_until(lambda: "Save_all" in a.status(), what="controller a busy")
        b1.MoveRelative(20.0)
        watch.first(MOVING)
        watch.first(ON)
        # Controller b's move went out and ended, its events came, while a's
        # line still held its reply back.
        self.assertIn("The link is busy with Save_all", a.status())
        self.tap.release()
        wait_until(lambda: "Save_all" not in a.status(), what="controller a's reply let through")

    def test_archive_events_come_without_polling(self):
        a, a1 = self.ctrl["a"], self.motors["a"][0]
        received = queue.Queue()
        subscriptions = []
        for device, attribute in ((a1, "Position"), (a1, "Steps"), (a1, "State"), (a, "State"), (a, "SpeedLevel")):
            subscriptions.append((device, device.subscribe_event(
                attribute, tango.EventType.ARCHIVE_EVENT,
                lambda event, key=(device.dev_name(), attribute): received.put((key, event)))))
        for device, subscription in subscriptions:
            self.addCleanup(device.unsubscribe_event, subscription)
        seen = {}
        a1.MoveRelative(10.0)
        a.write_attribute("SpeedLevel", 0)
        deadline = time.monotonic() + 30
        while len([key for key, values in seen.items() if len(set(values)) > 1]) < 5:
            (key, event) = received.get(timeout=max(0.01, deadline - time.monotonic()))
            self.assertFalse(event.err, event.errors)
            seen.setdefault(key, []).append(event.attr_value.value)
        self.assertIn(MOVING, seen[(a1.dev_name(), "State")])
        self.assertAlmostEqual(seen[(a1.dev_name(), "Position")][-1], 10.0, delta=0.01)


if __name__ == "__main__":
    unittest.main()
