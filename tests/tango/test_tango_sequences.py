"""kvtrn5-tango's sequence commands on Kvtrn5Controller, driven by PyTango
against the simulator: a run to its end, a pause, an abort (SequenceAbort
and StopAll), refusals with nothing sent, the events of a run, a server
stopped during a run, and a run cut short resumed by the next server."""
import os
import signal
import unittest

import tango

from tango_fixture import Events, TangoTest, wait_until

ON, RUNNING, MOVING = tango.DevState.ON, tango.DevState.RUNNING, tango.DevState.MOVING

# Three points on motor 1, the second with motor 3 too.
THREE_POINTS = """# a short scan
point,motor1,motor2,motor3,speed,dwell
1,10,,,,0
2,20,,5,,0
3,30,,,,0
"""


def points(count, dwell):
    rows = "".join(f"{n},{n * 5},,,,{dwell}\n" for n in range(1, count + 1))
    return "point,motor1,motor2,motor3,speed,dwell\n" + rows


def stood_at(angle):
    """The point of points() whose angle motor 1 stands at; None for none."""
    point = round(angle / 5.0)
    return point if abs(angle - point * 5.0) < 0.01 else None


def log_lines(path, kind):
    with open(path) as f:
        return [line.rstrip("\n").split(",") for line in f if line.startswith(kind + ",")]


class SequenceTest(TangoTest):
    def setUp(self):
        super().setUp()
        # The point logs go under the test's folder.
        saved = os.environ.get("XDG_STATE_HOME")
        os.environ["XDG_STATE_HOME"] = self.folder
        self.addCleanup(lambda: os.environ.__setitem__("XDG_STATE_HOME", saved) if saved is not None
                        else os.environ.pop("XDG_STATE_HOME", None))
        self.port = self.start_simulator()
        self.ctrl, self.motors = self.start_server_nodb(self.port)
        self.connect()

    def state_code(self):
        return self.ctrl.read_attribute("SequenceState").value

    def wait_code(self, code, timeout=60.0):
        wait_until(lambda: self.state_code() == code, timeout, what=f"SequenceState {code}")

    def refusal(self, command, *args):
        with self.assertRaises(tango.DevFailed) as refused:
            self.ctrl.command_inout(command, *args)
        return refused.exception.args[0].reason, refused.exception.args[0].desc


class Runs(SequenceTest):
    def test_a_run_to_its_end_moves_every_point_logs_it_and_shows_running(self):
        self.ctrl.SequenceLoad(THREE_POINTS)
        self.assertEqual(self.state_code(), "IDLE")
        self.ctrl.SequenceRun()
        self.assertEqual(self.ctrl.state(), RUNNING)
        log = self.ctrl.read_attribute("SequenceLog").value
        self.assertTrue(log.startswith(os.path.join(self.folder, "kvtrn5", "runs")), log)
        self.wait_code("DONE")
        self.wait_state(self.ctrl, ON)
        self.assertEqual(self.ctrl.read_attribute("SequencePoint").value, 3)
        self.assertEqual(self.ctrl.read_attribute("SequenceTimeLeft").value, 0.0)
        self.assertIn("Sequence completed 3 of 3", self.ctrl.status())
        m1, _, m3 = self.motors
        self.assertAlmostEqual(m1.read_attribute("Position").value, 30.0, delta=0.01)
        self.assertAlmostEqual(m3.read_attribute("Position").value, 5.0, delta=0.01)
        self.assertEqual([row[2] for row in log_lines(log, "point")], ["1", "2", "3"])
        self.assertEqual(log_lines(log, "outcome")[0][2:5], ["completed", "3", "3"])

    def test_a_pause_stops_between_points_and_continue_goes_on(self):
        self.ctrl.SequenceLoad(points(5, 0.5))
        self.ctrl.SequenceRun()
        self.ctrl.SequencePause()
        self.wait_code("PAUS")
        # Paused, the run is still under way: other motions stay refused.
        self.assertEqual(self.ctrl.state(), RUNNING)
        done = self.ctrl.read_attribute("SequencePoint").value
        self.assertLess(done, 5)
        with self.assertRaises(tango.DevFailed) as refused:
            self.motors[1].MoveRelative(1.0)
        self.assertEqual(refused.exception.args[0].reason, "KVTRN5_Interlocked")
        # Asked again, a pause is no refusal; and nothing was sent meanwhile.
        sent = len(self.sent())
        self.ctrl.SequencePause()
        self.assertEqual(self.state_code(), "PAUS")
        self.assertEqual(self.ctrl.read_attribute("SequencePoint").value, done)
        self.assertEqual(len(self.sent()), sent)
        self.ctrl.SequenceContinue()
        self.wait_code("DONE")
        self.assertEqual(self.ctrl.read_attribute("SequencePoint").value, 5)
        log = self.ctrl.read_attribute("SequenceLog").value
        self.assertEqual([row[2] for row in log_lines(log, "point")], ["1", "2", "3", "4", "5"])

    def test_abort_stop_all_and_a_motors_stop_end_the_run_after_its_move(self):
        stops = [(self.ctrl, "SequenceAbort"), (self.ctrl, "StopAll"), (self.ctrl, "Abort"),
                 (self.motors[1], "Stop"), (self.motors[0], "Abort")]
        for device, command in stops:
            with self.subTest(device=device.dev_name(), command=command):
                self.ctrl.SequenceLoad(points(6, 0.5))
                self.ctrl.SequenceRun()
                wait_until(lambda: self.ctrl.read_attribute("SequencePoint").value >= 1, 30,
                           what="a point done")
                device.command_inout(command)
                self.wait_code("ABOR")
                self.wait_state(self.ctrl, ON)
                done = self.ctrl.read_attribute("SequencePoint").value
                self.assertLess(done, 6)
                log = self.ctrl.read_attribute("SequenceLog").value
                outcome = log_lines(log, "outcome")[0]
                self.assertEqual(outcome[2:5], ["aborted", str(done), "6"])
                # The last point logged, or the one whose move was under way
                # (its move ended; it counts as not done).
                self.assertIn(stood_at(self.motors[0].read_attribute("Position").value), (done, done + 1))
                # Back to the start for the next round.
                self.motors[0].write_attribute("Position", 0.0)
                self.wait_state(self.motors[0], ON)

    def test_events_of_a_run_arrive_without_polling(self):
        states = Events(self.ctrl, "SequenceState")
        done = Events(self.ctrl, "SequencePoint")
        archived = []
        archive_id = self.ctrl.subscribe_event(
            "SequenceState", tango.EventType.ARCHIVE_EVENT,
            lambda event: archived.append(None if event.err else event.attr_value.value))
        self.addCleanup(self.ctrl.unsubscribe_event, archive_id)
        left = Events(self.ctrl, "SequenceTimeLeft")
        device_states = Events(self.ctrl, "State")
        self.ctrl.SequenceLoad(THREE_POINTS)
        self.ctrl.SequenceRun()
        seen = [value for value, _ in states.until(lambda event: event[0] == "DONE", timeout=60)]
        self.assertEqual(seen[0], "IDLE")
        self.assertIn("RUN", seen)
        self.assertLess(seen.index("RUN"), seen.index("DONE"))
        counts = [value for value, _ in done.until(lambda event: event[0] == 3, timeout=10)]
        self.assertEqual(counts, [0, 1, 2, 3])
        device_states.until(lambda event: event[0] == RUNNING)
        device_states.until(lambda event: event[0] == ON)
        wait_until(lambda: "DONE" in archived, 10, what="the archive event of DONE")
        self.assertIn("RUN", archived)
        # The time left came while running and ends at 0.
        self.assertEqual(left.until(lambda event: event[0] == 0.0 and event[1] == tango.AttrQuality.ATTR_VALID,
                                    timeout=10)[-1][0], 0.0)
        for events in (states, done, left, device_states):
            events.close()


class Refusals(SequenceTest):
    def test_a_move_beyond_the_limits_refuses_the_run_naming_point_and_channel_and_sends_nothing(self):
        m1 = self.motors[0]
        config = m1.get_attribute_config("Position")
        config.min_value, config.max_value = "-10", "25"
        m1.set_attribute_config(config)
        self.ctrl.SequenceLoad(THREE_POINTS)
        sent = len(self.sent())
        reason, why = self.refusal("SequenceRun")
        self.assertEqual(reason, "KVTRN5_OutOfRange")
        self.assertIn("point 3", why)
        self.assertIn("motor 1", why)
        self.assertEqual(len(self.sent()), sent)
        self.assertEqual(self.state_code(), "IDLE")
        self.assertEqual(self.ctrl.state(), ON)

    def test_what_cannot_be_done_is_refused_with_one_reason(self):
        cases = [
            ("SequenceLoad", "point,motor1\n1,abc\n", "KVTRN5_BadSequence", "line 2"),
            ("SequenceLoad", "", "KVTRN5_BadSequence", ""),
            ("SequenceRun", None, "KVTRN5_Refused", "no points"),
            ("SequencePause", None, "KVTRN5_Refused", "no run is under way"),
            ("SequenceContinue", None, "KVTRN5_Refused", "not paused"),
            ("SequenceAbort", None, "KVTRN5_Refused", "no run is under way"),
            ("SequenceNext", None, "KVTRN5_Refused", "not waiting for a go-ahead"),
            ("SequenceResume", None, "KVTRN5_Refused", "no run cut short"),
        ]
        sent = len(self.sent())
        for command, argument, reason, said in cases:
            with self.subTest(command=command, argument=argument):
                given = () if argument is None else (argument,)
                refused_reason, why = self.refusal(command, *given)
                self.assertEqual(refused_reason, reason, why)
                self.assertIn(said, why)
        self.assertEqual(len(self.sent()), sent)

    def test_no_other_sequence_is_loaded_while_one_runs(self):
        self.ctrl.SequenceLoad(points(4, 0.5))
        self.ctrl.SequenceRun()
        reason, why = self.refusal("SequenceLoad", THREE_POINTS)
        self.assertEqual(reason, "KVTRN5_Refused")
        self.assertIn("a sequence run is under way", why)
        self.ctrl.SequenceAbort()
        self.wait_code("ABOR")


class Stopping(SequenceTest):
    def test_a_server_stopped_during_a_run_ends_it_after_its_move_and_stores_the_positions(self):
        self.ctrl.SequenceLoad(points(8, 0.5))
        self.ctrl.SequenceRun()
        wait_until(lambda: self.ctrl.read_attribute("SequencePoint").value >= 1, 30, what="a point done")
        log = self.ctrl.read_attribute("SequenceLog").value
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=60), 0)
        outcome = log_lines(log, "outcome")[0]
        self.assertEqual(outcome[2], "aborted")
        self.assertIn("the program is closing", outcome[5])
        done = int(outcome[3])
        self.assertLess(done, 8)
        # The positions were stored after the last move: where the last point
        # logged left motor 1, or the next point's move, which ended first.
        last_steps = int(log_lines(log, "point")[-1][7])
        steps_per_degree = 3148 / 30
        self.assertIn(self.stored()[0], (last_steps, int((done + 1) * 5 * steps_per_degree)))

    def test_a_run_cut_short_is_found_by_the_next_server_and_resumed(self):
        # Each point waits for its go-ahead: the server is cut short between moves.
        self.ctrl.SequenceLoad("go-ahead,60\n" + points(5, 0))
        self.ctrl.SequenceRun()
        self.give_go_aheads_until(lambda: (self.ctrl.read_attribute("SequencePoint").value,
                                           self.state_code()) == (2, "WAIT"))
        log = self.ctrl.read_attribute("SequenceLog").value
        self.server.send_signal(signal.SIGKILL)
        self.server.wait(timeout=30)
        self.assertEqual(log_lines(log, "outcome"), [])

        self.ctrl, self.motors = self.start_server_nodb(self.port)
        self.connect()
        self.wait_code("UNF")
        self.assertEqual(self.ctrl.read_attribute("SequencePoint").value, 2)
        self.ctrl.SequenceResume()
        self.give_go_aheads_until(lambda: self.state_code() == "DONE")
        self.assertEqual(self.ctrl.read_attribute("SequenceLog").value, log)
        self.assertEqual(len(log_lines(log, "resumed")), 1)
        self.assertEqual([row[2] for row in log_lines(log, "point")], [str(n) for n in range(1, 6)])
        self.assertEqual(log_lines(log, "outcome")[0][2:5], ["completed", "5", "5"])
        self.assertEqual(stood_at(self.motors[0].read_attribute("Position").value), 5)

    def give_go_aheads_until(self, reached, timeout=60.0):
        def step():
            if reached():
                return True
            if self.state_code() == "WAIT":
                try:
                    self.ctrl.SequenceNext()
                except tango.DevFailed:
                    pass  # it moved on meanwhile
            return False
        wait_until(step, timeout, what="the run's point")

if __name__ == "__main__":
    unittest.main()
